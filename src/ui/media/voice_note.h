// What shows a voice note and drives the one voice player: the body of a voice message's bubble (play
// button, waveform strip, time, played mark, speed while it plays, and under it the transcript line),
// the thin bar of a note that plays somewhere else, writing a note out as text, and the dialog of the
// speech model's one-time download.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"

class Chip;
class ElidedLabel;
class IconTextButton;
class IconView;
class LinearProgress;
class QStackedLayout;
class RoundIconButton;
class Session;
class Spinner;
class TextButton;
class TextLabel;
class VoiceWave;

// A voice message with its media: the bubble shows it as a VoiceNote.
bool isVoiceNote(const Msg& message);

// Plays, pauses or resumes the message's note; says so in a toast on `context` when it is not on this
// device or fails to play (only while `context` is still there).
QCoro::Task<void> playVoiceNote(QPointer<QWidget> context, QPointer<Session> session, Msg message);

// Writes the note out: offers the speech model's download first when it is not on this device.
QCoro::Task<void> transcribeNote(QPointer<QWidget> context, QPointer<Session> session, Msg message);

// The line under a voice note: its stored transcript, "Transcribe" where it can be written out, or nothing.
class VoiceTranscript : public QWidget {
    Q_OBJECT
public:
    VoiceTranscript(Session* session, const Msg& message, QWidget* parent = nullptr);
    void setMessage(const Msg& message);
    // The height the line takes for the message (0: it shows nothing).
    static int heightFor(const Msg& message);

    TextLabel* text() const { return m_text; }
    IconTextButton* button() const { return m_button; }
    bool busy() const;

private:
    void refresh();

    QPointer<Session> m_session;
    Msg m_message;
    QStackedLayout* m_pages;
    TextLabel* m_text;
    IconTextButton* m_button;
    QWidget* m_busy;
};

class VoiceNote : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 230;
    static constexpr int kColumn = 174;
    static constexpr int kWaveWidth = 170;
    static constexpr int kButton = 38;

    VoiceNote(Session* session, const Msg& message, QWidget* parent = nullptr);
    // The stored message changed (played, a transcript).
    void setMessage(const Msg& message);
    // The place the note and its transcript line take in a bubble.
    static QSize sizeFor(const Msg& message);

    RoundIconButton* playButton() const { return m_play; }
    VoiceWave* wave() const { return m_wave; }
    TextLabel* timeText() const { return m_time; }
    QWidget* unplayedDot() const { return m_dot; }
    IconView* micMark() const { return m_mic; }
    Chip* speedChip() const { return m_speed; }
    VoiceTranscript* transcript() const { return m_transcript; }
    const Msg& message() const { return m_message; }

protected:
    // Presses on the note stay with it; the menu's right click goes on to the list.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    bool played() const;
    QString id() const;

    QPointer<Session> m_session;
    Msg m_message;
    RoundIconButton* m_play;
    VoiceWave* m_wave;
    TextLabel* m_time;
    QWidget* m_dot;
    IconView* m_mic;
    Chip* m_speed;
    VoiceTranscript* m_transcript;
};

// The bar of the note that plays in another chat: pause or play, who and where, the speed, and Stop.
// Given a chat it hides for that chat's notes; without one it follows the chat the session has open.
class VoiceMiniBar : public QWidget {
    Q_OBJECT
public:
    VoiceMiniBar(Session* session, std::optional<qint64> chatId, QWidget* parent = nullptr);

    RoundIconButton* playButton() const { return m_play; }
    ElidedLabel* line() const { return m_line; }
    TextButton* speedButton() const { return m_speed; }
    RoundIconButton* stopButton() const { return m_stop; }
    // Whether the bar has a note to show.
    bool wanted() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    QPointer<Session> m_session;
    std::optional<qint64> m_chatId;
    RoundIconButton* m_play;
    ElidedLabel* m_line;
    TextButton* m_speed;
    RoundIconButton* m_stop;
};

// The speech model's download: starts it on opening, shows its progress with Cancel, and closes with
// true once the model is in place, false when cancelled or closed after a failure.
class ModelDownloadView : public QWidget {
    Q_OBJECT
public:
    explicit ModelDownloadView(QWidget* parent = nullptr);
    // "Starting…" without a fraction, else "<n>% of about 75 MB".
    static QString progressText(std::optional<double> fraction);
    // Opens the dialog over the context's window; the scrim does not close it.
    static QCoro::Task<bool> show(QWidget* context);

    QString line() const;
    QString error() const { return m_error; }
    TextButton* button() const { return m_button; }
    LinearProgress* bar() const { return m_bar; }

private:
    QCoro::Task<void> go();
    void refresh();

    QString m_error;
    LinearProgress* m_bar;
    TextLabel* m_line;
    TextButton* m_button;
};
