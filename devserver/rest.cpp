/*
 * Runs each route of the tables through one sequence: authenticate if the route asks for it, parse
 * the body, then call the handler. addRoutes wraps a Route in a lambda for the router, the lambda
 * calls serve, and serve fills the Call through which the handler answers. Authentication comes
 * first, so on an authenticated route an unknown token gives 401 even when the body is malformed.
 * Helpers that refuse through the Call, such as memberChat, Validation::fail and refusedNewDevice,
 * have already sent the answer, so the handler must return without replying again.
 */
#include "devserver/rest.h"

#include "devserver/routes.h"
#include "src/core/base/json_limit.h"

namespace dev {

namespace {

// The token of an "Authorization: Bearer <token>" header, "" when there is none.
QByteArray bearerToken(const httpd::HttpRequest& request) {
    const QByteArray value = request.header("authorization");
    constexpr QByteArrayView scheme = "bearer ";
    // The size test comes first because first() needs that many bytes to be there. It also refuses
    // a bare "Bearer " with no token after it. The scheme's case does not matter: "BEARER abc"
    // gives "abc".
    if (value.size() <= scheme.size() ||
        QByteArrayView(value).first(scheme.size()).compare(scheme, Qt::CaseInsensitive) != 0)
        return {};
    return value.mid(scheme.size());
}

// Parses the body as a JSON object; multipart bodies are left for the route to read.
std::optional<Json> bodyObject(const httpd::HttpRequest& request) {
    const QByteArray type = request.header("content-type").toLower();
    // These bodies count as an empty object, so such a route finds no fields in call.body and
    // reads request.body itself.
    if (request.body.isEmpty() || type.startsWith("multipart/") || type.startsWith("application/octet-stream"))
        return Json::object();
    std::optional<Json> value = json::parseLimited(request.body.begin(), request.body.end());
    // Valid JSON that is not an object, such as [1, 2], is turned away here. Handlers can
    // therefore look up keys in call.body without checking its type.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void serve(const Route& route, DevState& state, const httpd::HttpRequest& request,
           const httpd::PathParams& params, const httpd::HttpResponder& responder) {
    Call call{state, request, params, responder};
    if (route.access == Access::Authenticated) {
        call.device = state.deviceByToken(bearerToken(request));
        // An unknown token leaves the device null, and a device whose user is gone leaves the user
        // null. Testing the user alone covers both cases.
        call.user = call.device ? state.user(call.device->userId) : nullptr;
        if (!call.user) {
            // A device of an account wiped at sign-in is told to wipe itself.
            if (state.wipedToken(bearerToken(request)))
                return call.reply(401, Json{{"message", "Unauthenticated."}, {"wipe", true}});
            return call.fail(401, QStringLiteral("Unauthenticated."));
        }
        // This happens before the body is parsed, so even a request that ends in 400 for its body
        // updates the device's last seen time and the presence.
        call.device->lastSeenAt = QDateTime::currentDateTimeUtc();
        notePresence(state, *call.user, request.header("x-presence"));
    }
    std::optional<Json> body = bodyObject(request);
    if (!body) return call.fail(400, QStringLiteral("The request body must be a JSON object."));
    call.body = std::move(*body);
    route.handle(call);
}

}  // namespace

QByteArray dumpJson(const Json& value) {
    // The replace handler swaps invalid UTF-8 for the replacement character; with the default
    // handler dump() would throw on such text. The indent of -1 keeps the answer on one line.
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

bool Call::refusedNewDevice(qint64 userId) const {
    int signedIn = 0;
    // Only devices that are signed in now count towards the limit. The newcomer would be one more,
    // so an account already at kMaxLinkedDevices is refused and one below it passes.
    for (const Device* device : state.devicesOf(userId)) signedIn += device->signedIn() ? 1 : 0;
    if (signedIn < kMaxLinkedDevices) return false;
    fail(403, QStringLiteral("This account is already signed in on %1 devices, the most it can have. "
                             "Sign out on one of them, then try again.")
                  .arg(kMaxLinkedDevices));
    return true;
}

void Validation::add(const std::string& field, const QString& text) {
    // The earliest text becomes the answer's message. Adding "A" for scope and then "B" for
    // chat_ids gives the message "A" and the errors {"scope": ["A"], "chat_ids": ["B"]}; a second
    // text for scope would join its list.
    if (m_first.isEmpty()) m_first = text;
    m_errors[field].push_back(text.toStdString());
}

void Validation::fail(const Call& call) const {
    call.fail(422, m_first, m_errors);
}

// Separates three cases: a text gives a value, a missing, null or empty one gives neither value
// nor flag, and something like 5 gives wrongType. A caller that looks only at value treats the
// last two alike.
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

// Needs call.user, so it belongs in authenticated routes only. An id that is not a number, such as
// "abc", gets the same 404 as an unknown chat.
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
    // Without the abort option, characters outside the alphabet would be skipped and a damaged
    // text could still decode. The empty text decodes without error, hence the second test.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && !decoded.decoded.isEmpty();
}

// ---- Multipart bodies ----

namespace {

// Finds one parameter of a header value: for form-data; name="shot" and the name "name" it gives
// "shot" without the quotes. Pass the name in lower case, because only the header's side is
// lowered before comparing.
QByteArray parameter(const QByteArray& header, const QByteArray& name) {
    for (const QByteArray& raw : header.split(';')) {
        const QByteArray item = raw.trimmed();
        const qsizetype eq = item.indexOf('=');
        if (eq <= 0 || item.left(eq).trimmed().toLower() != name) continue;
        QByteArray value = item.mid(eq + 1).trimmed();
        // The size test keeps a value that is a single quote mark from counting as both its
        // opening and closing quote.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::optional<std::vector<FormPart>> formParts(const httpd::HttpRequest& request) {
    const QByteArray type = request.header("content-type");
    if (!type.toLower().startsWith("multipart/form-data")) return std::nullopt;
    const QByteArray boundary = parameter(type, "boundary");
    if (boundary.isEmpty()) return std::nullopt;
    const QByteArray& body = request.body;
    const QByteArray delimiter = "--" + boundary;
    // The line break before a delimiter belongs to the delimiter. Searching for the two together
    // keeps that break out of the part's data.
    const QByteArray next = "\r\n" + delimiter;
    std::vector<FormPart> parts;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0) return std::nullopt;
    while (true) {
        // At the top of each round pos is at the "--" of a delimiter. What follows the delimiter
        // decides: "--" ends the body, a line break starts a part, and anything else makes the
        // whole body invalid.
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") return parts;
        if (body.mid(pos, 2) != "\r\n") return std::nullopt;
        const qsizetype headStart = pos + 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
        const qsizetype end = body.indexOf(next, headStart);
        // A blank line found only after the next delimiter belongs to a later part, so this part
        // has no end to its headers and the body is refused.
        if (headEnd < 0 || end < 0 || headEnd > end) return std::nullopt;
        FormPart part;
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed()
        // removes from the value.
        for (const QByteArray& line : body.mid(headStart, headEnd - headStart).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-disposition") continue;
            const QByteArray value = line.mid(colon + 1).trimmed();
            part.name = parameter(value, "name");
            part.filename = parameter(value, "filename");
            part.isFile = value.contains("filename=");
        }
        // The 4 is the length of the blank line's "\r\n\r\n". With headEnd at 60 and end at 69,
        // the data starts at 64 and is 5 bytes long.
        part.data = body.mid(headEnd + 4, end - headEnd - 4);
        parts.push_back(std::move(part));
        // end is at the line break before the delimiter; stepping over its two bytes puts pos back
        // on the "--" that the next round expects.
        pos = end + 2;
    }
}

}  // namespace dev
