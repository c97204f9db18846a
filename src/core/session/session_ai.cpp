// The assistant in chats: the server's model list and a question put to the chat's assistant, posted in
// the chat with its answer.
#include <QPointer>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr const char* kSystemText =
    "You are an assistant someone added to a private chat. Use the chat below only if it helps answer the "
    "question. Be brief and friendly.";
constexpr qsizetype kTranscriptLimit = 20'000;

// The name a transcript line starts with.
QString speakerOf(const Msg& message, const ChatInfo& chat, const std::optional<Json>& user) {
    // The kind is tested before mine(), so an assistant's answer is never labelled with my own
    // name.
    if (message.kind() == QLatin1String("ai")) return QStringLiteral("AI");
    if (message.mine()) {
        const std::optional<QString> name = user ? json::optString(*user, "display_name") : std::nullopt;
        return name ? *name : QStringLiteral("Me");
    }
    const std::optional<qint64> from = message.fromMember();
    if (from)
        for (const Member& member : chat.members())
            if (json::optInt(member.map(), "member_id") == from) return member.name();
    return QStringLiteral("Member");
}

}  // namespace

QString Session::aiTranscript(const QList<Msg>& messages, const ChatInfo& chat, const std::optional<Json>& user,
                              qint64 days, const QDateTime& now) {
    QStringList lines;
    // A day is a stretch of 24 hours, not a calendar day: with days = 1 at noon on the 10th, a
    // message of noon on the 9th is dropped and one a second later stays. Zero or less sets no
    // time limit.
    const QDateTime since = now.addSecs(-days * 24 * 3600);
    for (const Msg& message : messages) {
        if (days > 0 && !(message.at() > since)) continue;
        const QString kind = message.kind();
        if (message.body().isEmpty() || kind == QLatin1String("locked") || kind == QLatin1String("deleted") ||
            kind == QLatin1String("system"))
            continue;
        lines.append(speakerOf(message, chat, user) + QStringLiteral(": ") + message.body());
    }
    QString transcript = lines.join(u'\n');
    // right() keeps the end of the text: of 20,500 UTF-16 units the first 500 go, so the first
    // remaining line may start in the middle of a message and lack its speaker.
    if (transcript.size() > kTranscriptLimit) transcript = transcript.right(kTranscriptLimit);
    return transcript;
}

// An empty result means the assistant is allowed; callers test it with isEmpty(). A chat with no
// policy is refused.
QString Session::aiRefusal(const ChatInfo& chat) {
    const std::optional<Json> policy = chat.policy();
    if (policy && json::flag(*policy, "ai_allowed")) return {};
    return QStringLiteral("The owner of this chat hasn't allowed AI here.");
}

QCoro::Task<Json> Session::aiModels() {
    const QString path = QStringLiteral("/ai/models");
    const Json answer = co_await api_->get(path);
    co_return answer;
}

// Exceptions reach the caller. The question is posted before the model is asked, so when the
// completion fails it stays in the chat without an answer.
QCoro::Task<void> Session::askAi(qint64 chatId, QString question) {
    // The session may be destroyed while a call is awaited, so self is tested after the awaits
    // before a member is used again.
    QPointer<Session> self(this);
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (!chat) co_return;
    // The chat's rule is read again here: turning the assistant on checked it once, and the owner may
    // have withdrawn it since, so no part of the chat leaves while it is not allowed.
    if (const QString refusal = aiRefusal(*chat); !refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
    std::optional<QString> model = chat->aiModel();
    if (!model) {
        const Json answer = co_await aiModels();
        if (!self) co_return;
        const Json* models = json::find(answer, "models");
        // The chat's own model wins; otherwise the first entry of the server's list serves. An
        // empty list or a first entry without an id leaves model unset and ends in the error
        // below.
        if (models && models->is_array() && !models->empty()) model = json::optString(models->front(), "id");
        if (!model) throw std::runtime_error("No AI models are set up on the server yet.");
    }
    const qint64 days = chat->aiDays();
    // Read before the question is posted, so that the question does not also turn up in the
    // transcript. The this-> is needed because the new variable hides the method of the same name.
    const QList<Msg> messages = co_await this->messages(chatId);
    if (!self) co_return;
    const QString transcript = aiTranscript(messages, *chat, user_, days, Clock::now());

    const QString posted = QStringLiteral("✨ ") + question;
    co_await sendText(chatId, posted);
    if (!self) co_return;

    Json request = Json::object();
    request["model"] = *model;
    request["chat_id"] = chatId;
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = kSystemText;
    Json prompt = Json::object();
    prompt["role"] = "user";
    prompt["content"] =
        QStringLiteral("Chat so far:\n") + transcript + QStringLiteral("\n\nQuestion: ") + question;
    request["messages"] = Json::array({system, prompt});
    const QString path = QStringLiteral("/ai/complete");
    const std::optional<Json> body = std::move(request);
    const Json answer = co_await api_->post(path, body);
    if (!self) co_return;

    Json payload = Json::object();
    payload["t"] = "ai";
    payload["b"] = json::string(answer, "text");
    payload["label"] = json::string(answer, "label");
    SendOptions options;
    co_await sendPayload(chatId, payload, options);
}

namespace {

// The options every assistant change writes: the model only when one is given, the name trimmed (null
// removes it when empty).
Json aiOptionValues(qint64 days, const std::optional<QString>& model, const QString& name) {
    Json values = Json::object();
    // Without a model the key is left out rather than set to null, so the write says nothing about
    // the stored model.
    if (model) values["ai_model"] = *model;
    values["ai_days"] = days;
    const QString trimmed = name.trimmed();
    values["ai_name"] = trimmed.isEmpty() ? Json() : Json(trimmed.toStdString());
    return values;
}

QString aiSwitchLine(bool on, const QString& name) {
    if (!on) return QStringLiteral("removed AI from this chat");
    QString line = QStringLiteral("added AI to this chat");
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        line += QStringLiteral(" (start a message with \"") + trimmed + QStringLiteral("\" to ask it)");
    return line;
}

}  // namespace

// Leaves the ai switch out of the write and posts no line, so changing options neither turns the
// assistant on or off nor shows in the chat.
QCoro::Task<void> Session::setAiOptions(qint64 chatId, qint64 days, std::optional<QString> model, QString name) {
    QPointer<Session> self(this);
    co_await store_.setLocal(chatId, aiOptionValues(days, model, name));
    if (self && !disposed_) co_await loadCachedChats();
}

QCoro::Task<void> Session::setAiInChat(qint64 chatId, bool on, qint64 days, std::optional<QString> model,
                                       QString name) {
    QPointer<Session> self(this);
    // Only turning on needs permission; turning off works even for a chat that is not in the list.
    if (on) {
        const std::optional<ChatInfo> chat = chatById(chatId);
        const QString refusal = chat ? aiRefusal(*chat) : QStringLiteral("This chat is not available.");
        if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
    }
    Json values = aiOptionValues(days, model, name);
    values["ai"] = on ? Json(true) : Json();
    co_await store_.setLocal(chatId, values);
    if (!self) co_return;
    // The list shows the switch whether or not the line could be sent; a failed line reaches the caller.
    std::exception_ptr failure;
    // C++ forbids co_await inside a catch handler, so the exception is kept, the list is reloaded
    // outside, and the error is rethrown last, even when the session is gone by then.
    try {
        co_await sayInChat(chatId, aiSwitchLine(on, name));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (self && !disposed_) co_await loadCachedChats();
    if (failure) std::rethrow_exception(failure);
}
