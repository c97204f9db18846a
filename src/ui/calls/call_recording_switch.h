// The "Call recording" switch in a group's details: whether members may record the group's calls. Shown to
// the owner, and to admins while the group's rules are not locked.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <optional>

#include "ui/kit/switch_tile.h"

class Session;
class ChatInfo;

namespace call_recording_switch {
// Changes the setting on the server, stores it in the chat's local map, reloads the chat list and says so in
// the chat; a failure of the chat line is ignored, any other failure passes on.
QCoro::Task<void> setCallRecording(QPointer<Session> session, qint64 chatId, bool allowed);
// Makes the chat details show the switch.
void install();
}  // namespace call_recording_switch

// The changes under way, by chat, shared by every switch of a chat: the details page makes its rows again
// whenever the session changes, also while a change runs.
class CallRecordingChanges : public QObject {
    Q_OBJECT
public:
    static CallRecordingChanges& instance();
    std::optional<bool> pending(qint64 chatId) const;
    void set(qint64 chatId, std::optional<bool> value);

signals:
    void changed(qint64 chatId);

private:
    QHash<qint64, bool> m_pending;
};

class CallRecordingSwitch : public SwitchTile {
    Q_OBJECT
public:
    CallRecordingSwitch(Session& session, const ChatInfo& chat, QWidget* parent = nullptr);

    // The value under way while a change runs.
    std::optional<bool> pending() const { return CallRecordingChanges::instance().pending(m_chatId); }

private:
    QCoro::Task<void> flip(bool allowed);
    void rebuild();

    QPointer<Session> m_session;
    qint64 m_chatId;
};
