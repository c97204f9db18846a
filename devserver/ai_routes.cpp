// The assistant relay: one model, and answers made from the question alone, so tests can tell exactly
// what was asked. A question about a chat the caller is not a member of is refused.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr const char* kModel = "dev-mini";
constexpr const char* kModelName = "Dev mini";  // what people read: answers carry it as their label

// GET /ai/models
void models(Call& call) {
    call.reply(200, Json{{"models", Json::array({Json{{"id", kModel}, {"name", kModelName}}})}});
}

// POST /ai/complete {"model", "chat_id", "messages": [{"role", "content"}, ...]}
void complete(Call& call) {
    const auto chatId = call.body.find("chat_id");
    if (chatId != call.body.end()) {
        const Chat* chat = chatId->is_number_integer() ? call.state.chat(chatId->get<qint64>()) : nullptr;
        if (!chat || !chat->memberOf(call.user->id)) return call.fail(404, QStringLiteral("Chat not found."));
    }
    const auto messages = call.body.find("messages");
    if (messages == call.body.end() || !messages->is_array() || messages->empty() || !messages->back().is_object())
        return call.fail(422, QStringLiteral("The messages are missing."));
    const TextField content = textField(messages->back(), "content");
    const QString prompt = content.value.value_or(QString());
    const qsizetype mark = prompt.lastIndexOf(QStringLiteral("Question: "));
    const QString question = mark < 0 ? prompt : prompt.mid(mark + 10);
    call.reply(200, Json{{"text", (QStringLiteral("You asked: ") + question).toStdString()}, {"label", kModelName}});
}

constexpr Route kAiRoutes[] = {
    {"GET", "/ai/models", Access::Authenticated, models},
    {"POST", "/ai/complete", Access::Authenticated, complete},
};

}  // namespace

void addAiRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAiRoutes);
}

}  // namespace dev
