// Voice notes from the composer's microphone button. Press and hold: recording starts after a quarter of
// a second, letting go sends, sliding left cancels and sliding up locks it hands-free. Tap: a hands-free
// recording with Pause, Stop and listen, and Delete, which the button (now a send button) sends. While a
// recording runs, is being finished or waits as a clip, the composer shows this object's bars in place
// of its writing row and keeps the microphone button.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>

#include "core/media/voice_fx.h"
#include "core/media/voice_rec.h"

class ClockTimer;
class QWidget;
class RecordingBar;
class RoundIconButton;
class Session;
class VoiceDraftBar;
class VoicePrepBar;

class VoiceRecording : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHoldDelay{250};
    static constexpr qreal kCancelLeft = 100;
    static constexpr qreal kLockUp = 80;
    static constexpr std::chrono::milliseconds kShortestHeld{1000};
    static constexpr std::chrono::milliseconds kPrepDelay{400};
    // How far the pointer may wander before the long press starts without it being one.
    static constexpr qreal kSlop = 18;

    // Takes over the microphone button's pointer and taps; the bars are made as children of `barParent`.
    VoiceRecording(Session* session, qint64 chatId, RoundIconButton* mic, QWidget* barParent, QObject* parent);
    // Closing the screen: a running recording is dropped, the recording activity switched off, and the
    // player stopped when it plays the waiting clip.
    ~VoiceRecording() override;

    RecordingBar* recordingBar() const { return m_recordingBar; }
    VoicePrepBar* prepBar() const { return m_prepBar; }
    VoiceDraftBar* draftBar() const { return m_draftBar; }
    RoundIconButton* micButton() const { return m_mic; }

    // One of the bars replaces the writing row.
    bool coversInput() const { return recording() || m_clip.has_value() || (m_prepShown && !recording()); }
    // The microphone button stays in place of Send.
    bool holdsMic() const { return recording() || m_clip.has_value() || m_preparing || m_prepShown; }

    bool recording() const { return m_rec != nullptr; }
    VoiceRec* recorder() const { return m_rec.get(); }
    bool held() const { return m_held; }
    bool paused() const { return m_paused; }
    bool pressing() const { return m_pressing; }
    bool preparing() const { return m_preparing; }
    bool prepShown() const { return m_prepShown; }
    const std::optional<VoiceClip>& clip() const { return m_clip; }
    VoiceEffect effect() const { return m_effect; }
    void setEffect(VoiceEffect effect);

    QCoro::Task<void> startVoice(bool held = false);
    QCoro::Task<void> stopVoice(bool send = true);
    QCoro::Task<std::optional<VoiceClip>> endRecording(bool keep = true);
    QCoro::Task<void> sendVoice();
    void sendDraft(VoiceClip clip);
    QCoro::Task<void> listenBack();
    QCoro::Task<void> togglePause();
    QCoro::Task<void> discardDraft();
    // The voice changer sheet; a choice sets the effect of the next recordings.
    QCoro::Task<void> pickVoice();

    void holdStart();
    void holdMove(QPointF offset);
    void holdEnd();
    void holdCancel();
    // The button's tap as the table of its states has it.
    void tap();

    // The effect's label ("My voice", "Deep", … "Monotone robot").
    static QString effectLabel(VoiceEffect effect);
    static QString effectKey(VoiceEffect effect);

signals:
    // Anything shown changed: the composer lays itself out again.
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void styleMic();
    void postActivity(bool on);
    QCoro::Task<void> full(std::shared_ptr<VoiceRec> recorder);
    void showToast(const QString& text);

    QPointer<Session> m_session;
    qint64 m_chatId;
    RoundIconButton* m_mic;
    QWidget* m_fxDot;
    RecordingBar* m_recordingBar;
    VoicePrepBar* m_prepBar;
    VoiceDraftBar* m_draftBar;

    std::shared_ptr<VoiceRec> m_rec;
    VoiceEffect m_effect = VoiceEffect::none;
    bool m_held = false;
    bool m_paused = false;
    bool m_pressing = false;
    std::optional<VoiceClip> m_clip;
    bool m_preparing = false;
    bool m_prepShown = false;
    ClockTimer* m_prepTimer = nullptr;

    // The pointer on the button.
    ClockTimer* m_holdTimer;
    bool m_down = false;
    bool m_longPress = false;
    QPointF m_pressAt;
};
