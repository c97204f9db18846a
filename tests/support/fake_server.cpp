/*
 * Answers HTTP or HTTPS requests on the local host from routes keyed by method and path, and keeps
 * each request for the test to inspect. handle() turns the raw request into a Request, records it,
 * lets replyFor() choose the answer and passes that to send(), which delivers it at once, later or
 * not at all. Registering a route again replaces the old one. The helpers at the top take
 * multipart bodies apart for Request::parts(). Requests are served from the event loop, so a test
 * has to keep it running while it waits.
 */
#include "support/fake_server.h"

#include <QHostAddress>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "devserver/http_server.h"

namespace test {

namespace {

// Splits "a; b=\"x;y\"; c" at the semicolons that are outside quotes.
QList<QByteArray> splitParameters(const QByteArray& value) {
    QList<QByteArray> items;
    QByteArray current;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escaped pair is copied whole, so an escaped quote does not end the quoted text:
        // a="x\";y"; b splits into a="x\";y" and b. The backslash stays for unquote() to remove.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            current += c;
            current += value[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            items.append(current.trimmed());
            current.clear();
        } else {
            current += c;
        }
    }
    // The last item has no semicolon after it. An empty value still yields one empty item.
    items.append(current.trimmed());
    return items;
}

QByteArray unquote(const QByteArray& text) {
    if (text.size() < 2 || !text.startsWith('"') || !text.endsWith('"')) return text;
    QByteArray out;
    for (qsizetype i = 1; i + 1 < text.size(); ++i) {
        // The backslash is dropped only when the character after it lies before the closing quote,
        // so "a\"b" becomes a"b, while in "a\" the backslash is kept.
        if (text[i] == '\\' && i + 2 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// The value of a parameter of a header value such as `form-data; name="photo"`, "" when absent.
QByteArray headerParameter(const QByteArray& value, const QByteArray& name) {
    const QList<QByteArray> items = splitParameters(value);
    // Item 0 is the value itself, such as form-data. Parameter names are lowered before the
    // comparison, so the name passed in must be lower case.
    for (qsizetype i = 1; i < items.size(); ++i) {
        const qsizetype eq = items[i].indexOf('=');
        if (eq > 0 && items[i].left(eq).trimmed().toLower() == name)
            return unquote(items[i].mid(eq + 1).trimmed());
    }
    return {};
}

// Reads the headers of one part into `part`.
void readPartHeaders(const QByteArray& head, Part& part) {
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-type") {
            part.contentType = value;
        } else if (name == "content-disposition") {
            part.name = headerParameter(value, "name");
            part.filename = headerParameter(value, "filename");
            const QByteArray extended = headerParameter(value, "filename*");  // UTF-8''percent-encoded
            // The extended name wins over the plain one: UTF-8''a%20b.txt gives "a b.txt". Without
            // two adjacent quotes the plain filename stays.
            if (const qsizetype quotes = extended.indexOf("''"); quotes >= 0)
                part.filename = QUrl::fromPercentEncoding(extended.mid(quotes + 2)).toUtf8();
        }
    }
}

httpd::HttpResponse toResponse(const Reply& reply) {
    return httpd::HttpResponse{reply.status, reply.headers, reply.body};
}

}  // namespace

// --- Request --------------------------------------------------------------------------------------

QByteArray Request::header(const QByteArray& name) const {
    // handle() stores header names in lower case, so the lookup ignores the caller's case.
    return headers.value(name.toLower());
}

bool Request::hasHeader(const QByteArray& name) const {
    return headers.contains(name.toLower());
}

Json Request::json() const {
    // An empty body and one that does not parse both give null.
    if (body.isEmpty()) return nullptr;
    return json::parse(body).value_or(nullptr);
}

QList<Part> Request::parts() const {
    const QByteArray type = header("content-type");
    if (!type.toLower().startsWith("multipart/form-data")) return {};
    // Read from the header as it was sent, not from the lowered copy, because the case of a
    // boundary matters.
    const QByteArray boundary = headerParameter(type, "boundary");
    if (boundary.isEmpty()) return {};
    const QByteArray delimiter = "--" + boundary;
    const QByteArray nextDelimiter = "\r\n" + delimiter;

    QList<Part> parts;
    // With boundary b, the body "--b\r\nA: 1\r\n\r\nhi\r\n--b--" has its headers at 5, their end
    // at 9, data from 13 and the part's end at 15, which gives "hi". The position then moves to
    // 17, steps over the delimiter to 20 and finds the closing "--". A malformed part ends the
    // loop, and the parts read before it are still returned.
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") break;  // the closing delimiter
        const qsizetype lineEnd = body.indexOf("\r\n", pos);
        if (lineEnd < 0) break;
        const qsizetype headStart = lineEnd + 2;
        // The line break before a delimiter belongs to the delimiter, so it is not counted as
        // data.
        const qsizetype end = body.indexOf(nextDelimiter, headStart);
        if (end < 0) break;
        // A part without headers starts with the empty line at once.
        const qsizetype headEnd =
            body.mid(headStart, 2) == "\r\n" ? headStart : body.indexOf("\r\n\r\n", headStart);
        if (headEnd < 0 || headEnd > end) break;
        Part part;
        readPartHeaders(body.mid(headStart, headEnd - headStart), part);
        const qsizetype dataStart = headEnd == headStart ? headStart + 2 : headEnd + 4;
        part.data = body.mid(dataStart, end - dataStart);
        parts.append(part);
        // Skips only the line break, so the position is on the delimiter again, as the top of the
        // loop expects.
        pos = end + 2;
    }
    return parts;
}

// --- Reply ----------------------------------------------------------------------------------------

Reply Reply::json(const Json& body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = json::dump(body);
    reply.headers.emplaceBack("Content-Type", "application/json");
    return reply;
}

Reply Reply::raw(QByteArray body, int status, QByteArray contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplaceBack("Content-Type", std::move(contentType));
    return reply;
}

Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::hang() {
    Reply reply;
    // send() checks this flag first, so status, body and delay play no part.
    reply.never = true;
    return reply;
}

// --- FakeServer -----------------------------------------------------------------------------------

FakeServer::FakeServer(QObject* parent) : FakeServer(std::nullopt, parent) {}

FakeServer::FakeServer(std::optional<QSslConfiguration> tls, QObject* parent)
    : QObject(parent),
      m_http(std::make_unique<httpd::HttpServer>(
          [this](httpd::HttpRequest request, httpd::HttpResponder responder) {
              handle(request, responder);
          })),
      m_tls(tls.has_value()) {
    // TLS is set up before listening, so no connection can arrive ahead of it.
    if (tls) m_http->useTls(*tls);
    if (!m_http->listen(QHostAddress::LocalHost, 0))
        qFatal("FakeServer: cannot listen on 127.0.0.1: %s", qPrintable(m_http->errorString()));
}

FakeServer::~FakeServer() = default;

quint16 FakeServer::port() const {
    return m_http->port();
}

QString FakeServer::base() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port());
}

void FakeServer::on(const QByteArray& method, const QString& path, Reply reply) {
    // Replaces a route already set for this method and path, and its count of replies given starts
    // again at 0.
    m_routes.insert({method, path}, Route{{}, {std::move(reply)}, 0});
}

void FakeServer::on(const QByteArray& method, const QString& path,
                    std::function<Reply(const Request&)> handler) {
    m_routes.insert({method, path}, Route{std::move(handler), {}, 0});
}

void FakeServer::onSequence(const QByteArray& method, const QString& path, QList<Reply> replies) {
    // replyFor() indexes up to the last reply, so the list must hold at least one.
    if (replies.isEmpty()) replies.append(Reply::empty(200));
    m_routes.insert({method, path}, Route{{}, std::move(replies), 0});
}

const QList<Request>& FakeServer::requests() const {
    return m_requests;
}

QList<Request> FakeServer::requests(const QByteArray& method, const QString& path) const {
    QList<Request> matching;
    for (const Request& request : m_requests)
        if (request.method == method && request.path == path) matching.append(request);
    return matching;
}

int FakeServer::count(const QByteArray& method, const QString& path) const {
    return int(requests(method, path).size());
}

void FakeServer::reset() {
    // Forgets the recorded requests as well as the routes. A delayed reply that is already
    // scheduled still goes out.
    m_routes.clear();
    m_requests.clear();
}

void FakeServer::handle(const httpd::HttpRequest& raw, const httpd::HttpResponder& responder) {
    Request request;
    request.method = raw.method;
    // Routes are matched against the decoded path, so tests register "/a b" and not "/a%20b". The
    // target as sent stays in rawTarget.
    request.path = QUrl::fromPercentEncoding(raw.path);
    request.query = QString::fromUtf8(raw.query);
    request.rawTarget = raw.target;
    for (const auto& [name, value] : raw.headers) {
        // Repeated headers are joined into one value: "a" and then "b" become "a, b".
        QByteArray& joined = request.headers[name.toLower()];
        joined = joined.isEmpty() ? value : joined + ", " + value;
    }
    request.body = raw.body;
    // Recorded before the reply is chosen, so a handler that looks at requests() finds its own
    // request there, and requests with no route or no answer are counted too.
    m_requests.append(request);
    send(replyFor(request), responder);
}

Reply FakeServer::replyFor(const Request& request) {
    auto it = m_routes.find({request.method, request.path});
    if (it == m_routes.end()) return Reply::json(Json{{"message", "no route"}}, 404);
    Route& route = *it;
    if (route.handler) {
        const auto handler = route.handler;  // the handler may replace its own route
        return handler(request);
    }
    // The last reply repeats once the list is used up: with two replies, the calls take index 0,
    // 1, 1 and so on.
    const Reply reply = route.replies.at(qMin(route.next, route.replies.size() - 1));
    ++route.next;
    return reply;
}

void FakeServer::send(const Reply& reply, const httpd::HttpResponder& responder) {
    if (reply.never) return;  // the connection stays open with the request unanswered
    if (reply.delayMs <= 0) return responder.respond(toResponse(reply));
    // The response is converted now because the reply is gone when the timer fires. The timer is
    // tied to this object, so destroying the server drops the pending answer.
    QTimer::singleShot(reply.delayMs, this,
                       [responder, response = toResponse(reply)] { responder.respond(response); });
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    // Events are processed during the wait, so servers and clients in this thread keep working.
    // The result is false when the time runs out first.
    return QTest::qWaitFor(pred, timeoutMs);
}

}  // namespace test
