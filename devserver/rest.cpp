#include "devserver/rest.h"

#include "devserver/routes.h"

namespace dev {

namespace {

// The token of an "Authorization: Bearer <token>" header, "" when there is none.
QByteArray bearerToken(const httpd::HttpRequest& request) {
    const QByteArray value = request.header("authorization");
    constexpr QByteArrayView scheme = "bearer ";
    if (value.size() <= scheme.size() ||
        QByteArrayView(value).first(scheme.size()).compare(scheme, Qt::CaseInsensitive) != 0)
        return {};
    return value.mid(scheme.size());
}

// Parses the body as a JSON object; multipart bodies are left for the route to read.
std::optional<Json> bodyObject(const httpd::HttpRequest& request) {
    if (request.body.isEmpty() || request.header("content-type").toLower().startsWith("multipart/"))
        return Json::object();
    Json value = Json::parse(request.body.begin(), request.body.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

void serve(const Route& route, DevState& state, const httpd::HttpRequest& request,
           const httpd::PathParams& params, const httpd::HttpResponder& responder) {
    Call call{state, request, params, responder};
    if (route.access == Access::Authenticated) {
        call.device = state.deviceByToken(bearerToken(request));
        call.user = call.device ? state.user(call.device->userId) : nullptr;
        if (!call.user) return call.fail(401, QStringLiteral("Unauthenticated."));
        notePresence(state, *call.user, request.header("x-presence"));
    }
    std::optional<Json> body = bodyObject(request);
    if (!body) return call.fail(400, QStringLiteral("The request body must be a JSON object."));
    call.body = std::move(*body);
    route.handle(call);
}

}  // namespace

QByteArray dumpJson(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Call::reply(int status, const Json& answer) const {
    responder.respond(status, dumpJson(answer), "application/json");
}

void Call::fail(int status, const QString& message) const {
    reply(status, Json{{"message", message.toStdString()}});
}

void Call::fail(int status, const QString& message, const Json& errors) const {
    reply(status, Json{{"message", message.toStdString()}, {"errors", errors}});
}

void Validation::add(const std::string& field, const QString& text) {
    if (m_first.isEmpty()) m_first = text;
    m_errors[field].push_back(text.toStdString());
}

void Validation::fail(const Call& call) const {
    call.fail(422, m_first, m_errors);
}

TextField textField(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return {std::nullopt, true};
    QString text = QString::fromStdString(it->get<std::string>());
    if (text.isEmpty()) return {};
    return {std::move(text), false};
}

void addRoutes(httpd::Router& router, DevState& state, std::span<const Route> routes) {
    for (const Route& route : routes) {
        router.add(route.method, QString::fromLatin1(kApiPrefix) + QString::fromLatin1(route.path),
                   [route, &state](const httpd::HttpRequest& request, const httpd::PathParams& params,
                                   const httpd::HttpResponder& responder) {
                       serve(route, state, request, params, responder);
                   });
    }
}

Chat* memberChat(Call& call) {
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    Chat* chat = ok ? call.state.chat(id) : nullptr;
    if (!chat) {
        call.fail(404, QStringLiteral("Chat not found."));
        return nullptr;
    }
    if (!chat->memberOf(call.user->id)) {
        call.fail(403, QStringLiteral("You are not a member of this chat."));
        return nullptr;
    }
    return chat;
}

bool isBase64(const QString& text) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && !decoded.decoded.isEmpty();
}

}  // namespace dev
