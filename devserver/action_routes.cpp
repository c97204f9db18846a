// Actions on a chat's messages that the server takes part in: the typing signal, which reaches the other
// members' devices as an "activity" event, and reports, which carry their evidence in plain text and may
// ask to leave the chat as well.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// POST /chats/{id}/activity {"activity": text, "on": bool}
void postActivity(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const TextField activity = textField(call.body, "activity");
    const auto on = call.body.find("on");
    Validation errors;
    if (!activity.value) errors.add("activity", QStringLiteral("The activity is required."));
    if (on == call.body.end() || !on->is_boolean())
        errors.add("on", QStringLiteral("The on field must be true or false."));
    if (errors.hasErrors()) return errors.fail(call);

    const ChatMember& sender = *chat->memberOf(call.user->id);
    ServerEvent event;
    event.type = QStringLiteral("activity");
    event.chatId = chat->id;
    event.payload = Json{{"chat_id", chat->id},
                         {"member_id", sender.memberId},
                         {"on", on->get<bool>()},
                         {"activity", activity.value->toStdString()}};
    for (const ChatMember& member : chat->members)
        if (member.userId != call.user->id) call.state.queueEventForUser(member.userId, event);
    call.reply(200, Json::object());
}

// Whether every entry of the evidence list is an object with a text "message_id".
bool evidenceReads(const Json& evidence) {
    if (!evidence.is_array()) return false;
    for (const Json& line : evidence) {
        if (!line.is_object()) return false;
        const auto id = line.find("message_id");
        if (id == line.end() || !id->is_string()) return false;
    }
    return true;
}

// POST /reports {"chat_id", "member_id"?, "reason", "evidence": [...], "block"?, "leave"?}: only members
// report a chat; "leave" takes the reporter out of it.
void postReport(Call& call) {
    const auto chatId = call.body.find("chat_id");
    const TextField reason = textField(call.body, "reason");
    const auto evidence = call.body.find("evidence");
    Validation errors;
    if (chatId == call.body.end() || !chatId->is_number_integer())
        errors.add("chat_id", QStringLiteral("The chat id must be a number."));
    if (!reason.value) errors.add("reason", QStringLiteral("The reason is required."));
    if (evidence != call.body.end() && !evidenceReads(*evidence))
        errors.add("evidence", QStringLiteral("The evidence must be a list of message lines."));
    if (errors.hasErrors()) return errors.fail(call);

    Chat* chat = call.state.chat(chatId->get<qint64>());
    if (!chat || !chat->memberOf(call.user->id)) return call.fail(404, QStringLiteral("Chat not found."));
    Json kept = call.body;
    kept["reporter_id"] = call.user->id;
    kept["created_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    call.state.reports.push_back(std::move(kept));
    if (const auto leave = call.body.find("leave"); leave != call.body.end() && *leave == true) {
        std::erase_if(chat->members,
                      [&](const ChatMember& member) { return member.userId == call.user->id; });
        chat->updatedAt = QDateTime::currentDateTimeUtc();
    }
    call.reply(201, Json{{"id", static_cast<qint64>(call.state.reports.size())}});
}

constexpr Route kActionRoutes[] = {
    {"POST", "/chats/{id}/activity", Access::Authenticated, postActivity},
    {"POST", "/reports", Access::Authenticated, postReport},
};

}  // namespace

void addActionRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kActionRoutes);
}

}  // namespace dev
