// The bars that take the writing row's place during a voice note: the recording bar (Delete, the
// recording dot, the clock with the effect's name, the slide hint while held, or Pause and Stop and
// listen when hands-free), the preparation bar while the note is being finished, and the draft bar that
// plays, seeks and deletes a finished note before it is sent.
#pragma once

#include <QWidget>
#include <chrono>

#include "ui/chat/composer/composer_bars.h"
#include "ui/theme/app_icons.h"

// Glyphs of the icon font that only the voice bars use.
inline constexpr Icon kIconMicNone = static_cast<Icon>(0xe02a);    // outlined microphone
inline constexpr Icon kIconStopCircle = static_cast<Icon>(0xef71);  // a stop square in a ring

class Chip;
class ClockTimer;
class ElidedLabel;
class RoundIconButton;
class TextLabel;
class VoiceRecording;
class VoiceWave;

// The round recording mark: red while recording, grey while paused.
class RecordingDot : public QWidget {
    Q_OBJECT
public:
    explicit RecordingDot(QWidget* parent = nullptr);
    void setPaused(bool paused);
    bool paused() const { return m_paused; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_paused = false;
};

class RecordingBar : public WritingBox {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kClockTick{500};

    explicit RecordingBar(VoiceRecording* owner, QWidget* parent = nullptr);
    // Reads the recording's state again (shown parts, the clock).
    void refresh();
    QString clockText() const;

    RoundIconButton* cancelButton() const { return m_cancel; }
    RoundIconButton* pauseButton() const { return m_pause; }
    RoundIconButton* stopButton() const { return m_stop; }
    TextLabel* clock() const { return m_clock; }
    Chip* effectChip() const { return m_chip; }
    ElidedLabel* holdHint() const { return m_hint; }

    QSize sizeHint() const override { return {300, 48}; }

private:
    void tick();

    VoiceRecording* m_owner;
    RoundIconButton* m_cancel;
    RecordingDot* m_dot;
    TextLabel* m_clock;
    Chip* m_chip;
    ElidedLabel* m_hint;
    RoundIconButton* m_pause;
    RoundIconButton* m_stop;
    ClockTimer* m_timer;
};

class VoicePrepBar : public WritingBox {
    Q_OBJECT
public:
    explicit VoicePrepBar(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {300, 48}; }
};

class VoiceDraftBar : public WritingBox {
    Q_OBJECT
public:
    explicit VoiceDraftBar(VoiceRecording* owner, QWidget* parent = nullptr);
    // Reads the clip and the player again.
    void refresh();

    RoundIconButton* discardButton() const { return m_discard; }
    RoundIconButton* playButton() const { return m_play; }
    VoiceWave* wave() const { return m_wave; }
    TextLabel* clock() const { return m_clock; }

    QSize sizeHint() const override { return {300, 48}; }

private:
    VoiceRecording* m_owner;
    RoundIconButton* m_discard;
    RoundIconButton* m_play;
    VoiceWave* m_wave;
    TextLabel* m_clock;
};
