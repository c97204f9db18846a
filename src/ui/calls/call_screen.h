// The full-screen page of a one-to-one voice or video call. It shows what the session's call engine says
// (status, flags, renderers) and every control runs one engine operation. Of its own it keeps the ring and
// ring-back sound, the choice of the picture shown big, keeping the display awake, and, after an outgoing
// call nobody answered, recording and sending a voice message to the chat.
//
// The same file holds the pieces the group call screen shares: the round call control and the row that
// wraps them, the recording pill and the count of screens that keep the display awake.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "core/calls/call_status.h"
#include "core/media/voice_rec.h"
#include "ui/calls/call_pics.h"
#include "ui/theme/app_icons.h"

class AppLifecycle;
class CallManager;
class ClockTimer;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class TextLabel;
class VideoView;

// The count of screens that keep the display on; the platform's requests do nothing on this desktop.
class ScreenAwake {
public:
    static void hold();
    // Never below 0.
    static void release();
    static int count() { return s_count; }

private:
    static inline int s_count = 0;
};

// "● Recording" in a red pill while a call is recorded; no space otherwise.
class RecordingPill : public QWidget {
    Q_OBJECT
public:
    RecordingPill(bool show, bool mine, QWidget* parent = nullptr);
    void set(bool show, bool mine);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_show = false;
    bool m_mine = false;
};

// One round call control: a 64 x 64 disc with a 28-point icon and a 12-point label under it, one button
// whose spoken label is the label. A control with an on/off state is announced as a switch.
class CallRound : public QAbstractButton {
    Q_OBJECT
public:
    enum class Disc { plain, marked, accent, red };

    CallRound(Icon icon, const QString& label, Disc disc, std::function<void()> tap,
              std::optional<bool> on = std::nullopt, QWidget* parent = nullptr);

    Icon icon() const { return m_icon; }
    Disc disc() const { return m_disc; }
    // A larger disc and icon than the 64 and 28 of the call controls.
    void setDiscSize(int disc, int glyph);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon m_icon;
    Disc m_disc;
    int m_size = 64;
    int m_glyph = 28;
};

// A row of call controls that wraps onto further rows, each centred.
class CallWrapRow : public QWidget {
    Q_OBJECT
public:
    CallWrapRow(int spacing, int runSpacing, QWidget* parent = nullptr);
    void add(QWidget* child);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Lays the children out in rows as wide as allowed; answers the height used.
    int lay(int width, bool place) const;

    int m_spacing;
    int m_run;
    QList<QWidget*> m_children;
};

// The ring ("sounds/ring.wav", for an incoming call, with a haptic pulse every 1,500 ms) and the ring-back
// ("sounds/ringback.wav", while this side calls), following the engine's status without restarting across
// changes.
class CallRinger {
public:
    explicit CallRinger(QObject* owner);
    ~CallRinger();

    void follow(CallStatus status);
    void stop();
    const std::optional<QString>& asset() const { return m_asset; }
    // How many times a sound was started (tests).
    int starts() const { return m_starts; }

private:
    QObject* m_owner;
    QPointer<QObject> m_player;
    std::optional<QString> m_asset;
    QPointer<QTimer> m_vibration;
    int m_starts = 0;
};

// The one stop of a voice-message recorder, shared by everyone who asks for it (Send, Delete, the limit,
// closing the page), so the recorder is stopped once.
class RecorderStop : public QObject {
    Q_OBJECT
public:
    RecorderStop(std::shared_ptr<VoiceRec> recorder, bool keep);
    // The clip once the stop is over (none when nothing was kept or the stop failed).
    QCoro::Task<std::optional<VoiceClip>> result();
    bool done() const { return m_done; }

signals:
    void finished();

private:
    QCoro::Task<void> run(std::shared_ptr<VoiceRec> recorder, bool keep);

    bool m_done = false;
    std::optional<VoiceClip> m_clip;
};

class CallScreen : public QWidget {
    Q_OBJECT
public:
    // The page is compact below this height.
    static constexpr int kCompactBelow = 560;

    CallScreen(CallManager& engine, QString name, QWidget* parent = nullptr);
    ~CallScreen() override;

    // The status line for the engine's state (and a voice message being made).
    static QString statusLine(const CallManager& engine, bool voiceMessage, bool full);
    // The keys of the controls on show, in order.
    QStringList controls() const;
    const CallPics& pics() const { return m_pics; }
    const CallRinger& ringer() const { return *m_ringer; }
    bool voiceMessage() const { return static_cast<bool>(m_rec); }
    bool voiceFull() const { return m_full; }

    // What the controls run.
    void close();
    void dismiss();
    QCoro::Task<void> declineWithMessage();
    QCoro::Task<void> startVoiceMessage();
    QCoro::Task<void> sendVoiceMessage();
    QCoro::Task<void> cancelVoiceMessage();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void engineChanged();
    void applyAwake();
    void applyPip();
    void refresh();
    void placeVideo();
    void rebuildControls();
    QWidget* makeControls();
    CallRound* round(Icon icon, const QString& label, const QString& key, CallRound::Disc disc,
                     std::function<void()> tap, std::optional<bool> on = std::nullopt);
    // Stops the recorder through its one shared stop.
    RecorderStop* stopRecorder(bool keep);
    void limitReached(VoiceRec* recorder);
    bool videoShown() const;
    bool selfPreview() const;

    QPointer<CallManager> m_engine;
    QString m_name;
    ClockTimer* m_tick;
    std::unique_ptr<CallRinger> m_ringer;
    AppLifecycle* m_life = nullptr;
    bool m_holdsAwake = false;
    bool m_pipArmed = false;
    bool m_pipAvailable = false;
    bool m_bothAsked = false;
    bool m_bothOffered = false;
    CallPics m_pics;

    std::shared_ptr<VoiceRec> m_rec;
    std::optional<qint64> m_recChat;
    QPointer<RecorderStop> m_recStop;
    bool m_full = false;

    VideoView* m_big;
    VideoView* m_preview;
    QWidget* m_veil;
    QWidget* m_shade;
    VideoView* m_theirSecondTile;
    VideoView* m_mySecondTile;
    VideoView* m_mineTile;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QVBoxLayout* m_column;
    QWidget* m_topGap;
    QWidget* m_avatarBox;
    TextLabel* m_title;
    TextLabel* m_status;
    TextLabel* m_lockText;
    QWidget* m_infoButton;
    RecordingPill* m_recording;
    TextLabel* m_unreachable;
    QWidget* m_controls = nullptr;
    QString m_controlsKey;
    QWidget* m_bottomGap;
    bool m_compact = false;
};
