// The "Call recording" switch in a group's details: whether members may record the group's calls. Shown to
// the owner, and to admins while the group's rules are not locked.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <optional>

#include "ui/kit/switch_tile.h"

class Session;
struct ChatInfo;

namespace call_recording_switch {
// Changes the setting on the server, stores it in the chat's local map, reloads the chat list and says so in
// the chat; a failure of the chat line is ignored, any other failure passes on.
QCoro::Task<void> setCallRecording(QPointer<Session> session, qint64 chatId, bool allowed);
// Makes the chat details show the switch.
void install();
}  // namespace call_recording_switch

class CallRecordingSwitch : public SwitchTile {
    Q_OBJECT
public:
    CallRecordingSwitch(Session& session, const ChatInfo& chat, QWidget* parent = nullptr);

    // The value under way while a change runs.
    const std::optional<bool>& pending() const { return m_pending; }

private:
    QCoro::Task<void> flip(bool allowed);
    void rebuild();

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::optional<bool> m_pending;
};
