// Reports on a chat's messages, which carry their evidence in plain text and may ask to leave the chat as
// well.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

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
    {"POST", "/reports", Access::Authenticated, postReport},
};

}  // namespace

void addActionRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kActionRoutes);
}

}  // namespace dev
