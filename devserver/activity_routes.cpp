// Live activity of members: typing or recording signals, and presence changes taken from the X-Presence
// header that every request carries. Both reach the other members' devices as typed events.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Queues the event for every device of the chat's members except the user's own.
void queueForOthers(DevState& state, const Chat& chat, qint64 userId, const ServerEvent& event) {
    for (const ChatMember& member : chat.members)
        if (member.userId != userId) state.queueEventForUser(member.userId, event);
}

// POST /chats/{id}/activity {"activity": "typing" or "recording", "on": bool}
void activity(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const TextField kind = textField(call.body, "activity");
    const auto on = call.body.find("on");
    Validation errors;
    if (!kind.value || (*kind.value != QLatin1String("typing") && *kind.value != QLatin1String("recording")))
        errors.add("activity", QStringLiteral("The activity must be typing or recording."));
    if (on == call.body.end() || !on->is_boolean()) errors.add("on", QStringLiteral("On must be true or false."));
    if (errors.hasErrors()) return errors.fail(call);
    ServerEvent event;
    event.type = QStringLiteral("activity");
    event.chatId = chat->id;
    event.payload = Json{{"member_id", chat->memberOf(call.user->id)->memberId},
                         {"on", on->get<bool>()},
                         {"activity", kind.value->toStdString()}};
    queueForOthers(call.state, *chat, call.user->id, event);
    call.reply(200, Json::object());
}

constexpr Route kActivityRoutes[] = {
    {"POST", "/chats/{id}/activity", Access::Authenticated, activity},
};

}  // namespace

void notePresence(DevState& state, const User& user, const QByteArray& header) {
    const QByteArray value = header.trimmed().toLower();
    if (value != "active" && value != "background") return;
    const bool online = value == "active";
    const auto known = state.presence.constFind(user.id);
    const bool changed = known != state.presence.constEnd() && *known != online;
    state.presence.insert(user.id, online);
    if (!changed) return;
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (const Chat* chat : state.chatsOf(user.id)) {
        ServerEvent event;
        event.type = QStringLiteral("presence");
        event.chatId = chat->id;
        event.at = now;
        event.payload = Json{{"member_id", chat->memberOf(user.id)->memberId}, {"online", online}};
        if (!online) event.payload["last_seen_at"] = now.toStdString();
        // Only those the user lets see it hear of it.
        for (const ChatMember& member : chat->members)
            if (member.userId != user.id && seesLastSeen(state, user, member.userId))
                state.queueEventForUser(member.userId, event);
    }
}

void addActivityRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kActivityRoutes);
}

}  // namespace dev
