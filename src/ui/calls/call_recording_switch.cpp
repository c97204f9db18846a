#include "ui/calls/call_recording_switch.h"

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/toast.h"

namespace {

const QString kText = QStringLiteral(
    "Members can record group calls. Everyone in the call sees \u201CRecording\u201D and hears a tone. "
    "Recordings stay on the recorder's device.");

const QString kAllowedLine =
    QStringLiteral("allowed call recording in this group (everyone sees and hears when a call is recorded)");
const QString kOffLine = QStringLiteral("turned call recording off in this group");
const QString kLineNotPosted = QStringLiteral("the chat line was not posted: ");

QString recordingPath(qint64 chatId) { return QStringLiteral("/chats/%1/recording").arg(chatId); }
Json recordingBody(bool allowed) { return Json{{"call_recording", allowed}}; }

}  // namespace

namespace call_recording_switch {

QCoro::Task<void> setCallRecording(QPointer<Session> session, qint64 chatId, bool allowed) {
    if (!session) co_return;
    QCoro::Task<Json> patching = session->api().patch(recordingPath(chatId), recordingBody(allowed));
    co_await std::move(patching);
    if (!session) co_return;
    co_await session->setChatLocal(chatId, recordingBody(allowed));
    if (!session) co_return;
    co_await session->refreshChats();
    if (!session) co_return;
    try {
        co_await session->sayInChat(chatId, allowed ? kAllowedLine : kOffLine);
    } catch (const std::exception& error) {
        consoleLine("call recording", kLineNotPosted + errorText(error));
    }
}

void install() {
    ChatInfoHooks::callRecordingSwitch = [](Session& session, const ChatInfo& chat) -> QWidget* {
        return new CallRecordingSwitch(session, chat);
    };
}

}  // namespace call_recording_switch

CallRecordingChanges& CallRecordingChanges::instance() {
    static CallRecordingChanges changes;
    return changes;
}

std::optional<bool> CallRecordingChanges::pending(qint64 chatId) const {
    const auto it = m_pending.find(chatId);
    return it == m_pending.end() ? std::nullopt : std::optional<bool>(*it);
}

void CallRecordingChanges::set(qint64 chatId, std::optional<bool> value) {
    if (value)
        m_pending.insert(chatId, *value);
    else
        m_pending.remove(chatId);
    emit changed(chatId);
}

CallRecordingSwitch::CallRecordingSwitch(Session& session, const ChatInfo& chat, QWidget* parent)
    : SwitchTile(Icon::FiberManualRecord, QStringLiteral("Call recording"), kText, chat.callRecording(), parent),
      m_session(&session), m_chatId(chat.id().value_or(0)) {
    setObjectName(QStringLiteral("info-recording"));
    connect(this, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(flip(on), "call recording"); });
    connect(&session, &Session::changed, this, &CallRecordingSwitch::rebuild);
    connect(&CallRecordingChanges::instance(), &CallRecordingChanges::changed, this, [this](qint64 chatId) {
        if (chatId == m_chatId) rebuild();
    });
    rebuild();
}

void CallRecordingSwitch::rebuild() {
    const std::optional<bool> under = pending();
    bool value = false;
    if (under) {
        value = *under;
    } else if (m_session) {
        const std::optional<ChatInfo> chat = m_session->chatById(m_chatId);
        value = chat && chat->callRecording();
    }
    setOn(value);
    setEnabled(!under);
    toggle()->setEnabled(!under);
}

QCoro::Task<void> CallRecordingSwitch::flip(bool allowed) {
    QPointer<CallRecordingSwitch> self(this);
    const qint64 chatId = m_chatId;
    // The toast shows over the page that holds the switch now, which the page may have made again.
    QPointer<QWidget> page = window();
    CallRecordingChanges::instance().set(chatId, allowed);
    try {
        QCoro::Task<void> change = call_recording_switch::setCallRecording(m_session, chatId, allowed);
        co_await std::move(change);
    } catch (const std::exception& error) {
        QWidget* context = self ? static_cast<QWidget*>(self.data()) : page.data();
        if (context) toast(context, problems::errorText(error));
    }
    CallRecordingChanges::instance().set(chatId, std::nullopt);
}
