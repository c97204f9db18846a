// The kept call recordings on screen: the Calls tab's entry and the page that lists, plays and deletes
// them.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/calls/call_recordings.h"
#include "ui/calls/call_link.h"

class AppState;
class AudioOut;
class GlyphButton;
class QVBoxLayout;

namespace call_recording_ui {
// The length as minutes ":" two-digit seconds, rounded to the nearest second (65,400 ms gives 1:05).
QString lengthText(qint64 ms);
// Day/month/year hour:minute in local time, day and month without leading zeros (5/3/2026 09:07).
QString whenText(const QDateTime& at);
}  // namespace call_recording_ui

// The Calls tab's entry: nothing without a store or while it is empty; otherwise the row with the count,
// which opens the recordings page, followed by a divider.
class CallRecordingsTile : public QWidget {
    Q_OBJECT
public:
    CallRecordingsTile(AppState& state, CallRecordings* store, QWidget* parent = nullptr);

private:
    void rebuild();

    AppState& m_state;
    QPointer<CallRecordings> m_store;
    QVBoxLayout* m_column;
};

class CallRecordingsPage : public QWidget {
    Q_OBJECT
public:
    // The player of one part; the desktop's audio output unless a test sets another.
    static inline std::function<std::unique_ptr<AudioOut>()> makePlayer;

    CallRecordingsPage(AppState& state, CallRecordings& store, QWidget* parent = nullptr);
    ~CallRecordingsPage() override;

    // The id of the recording that plays, or none.
    const std::optional<QString>& playing() const { return m_playing; }
    const QStringList& copies() const { return m_copies; }

    QCoro::Task<void> play(KeptRecording recording);
    QCoro::Task<void> remove(KeptRecording recording);

private:
    void rebuild();
    void stopPlaying();
    void partEnded(AudioOut* player);

    AppState& m_state;
    QPointer<CallRecordings> m_store;
    QVBoxLayout* m_list;
    std::optional<QString> m_playing;
    std::vector<std::unique_ptr<AudioOut>> m_players;
    std::vector<AudioOut*> m_finished;
    QStringList m_copies;
};
