// Live activity of members: typing or recording signals, and presence changes taken from the X-Presence
// header that every request carries. Both reach the other members' devices as typed events, unless the
// chat's policy or the member's own preferences for the chat hide them.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// A switch of the chat's policy: true unless it is false, 0 or a string other than "true" and "1".
bool policyShows(const Chat& chat, const char* key) {
    const auto value = chat.policy.find(key);
    if (value == chat.policy.end() || value->is_null()) return true;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) return value->get<std::string>() == "true" || value->get<std::string>() == "1";
    return true;
}

// Whether the member chose to hide this in the chat (their own preference "hide_...").
bool hides(const Chat& chat, qint64 userId, const char* key) {
    const auto prefs = chat.prefs.find(userId);
    if (prefs == chat.prefs.end()) return false;
    const auto value = prefs->second.find(key);
    return value != prefs->second.end() && value->is_boolean() && value->get<bool>();
}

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
    // The chat's policy or the member's own preference may keep it from the others.
    const bool typing = *kind.value == QLatin1String("typing");
    if (!policyShows(*chat, typing ? "show_typing" : "show_recording") ||
        hides(*chat, call.user->id, typing ? "hide_typing" : "hide_recording"))
        return call.reply(200, Json::object());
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
        // Chats whose policy hides online status, or where the user hides theirs, hear nothing.
        if (!policyShows(*chat, "show_online") || hides(*chat, user.id, "hide_online")) continue;
        ServerEvent event;
        event.type = QStringLiteral("presence");
        event.chatId = chat->id;
        event.at = now;
        event.payload = Json{{"member_id", chat->memberOf(user.id)->memberId}, {"online", online}};
        if (!online && policyShows(*chat, "show_last_seen") && !hides(*chat, user.id, "hide_last_seen"))
            event.payload["last_seen_at"] = now.toStdString();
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
