/*
 * Sends requests to one server and turns each outcome into JSON, bytes or an ApiException. A verb
 * builds the address and headers, start decides whether the request may leave, and finish or
 * fetchBytes waits through ReplyWait, holds the reply in HeldReply and decodes the answer. A 401
 * to a client with a token is confirmed by a second request, unless the answer itself settles it,
 * before onSignedOut is queued. A mutex-guarded set of live clients lets closeAll abort what the
 * current thread's clients have in flight. A client can be deleted while a request waits, so
 * finish tests a guarded pointer after each wait.
 */
#include "core/net/api.h"

#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <coroutine>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/net/upload_progress.h"

// ---------------------------------------------------------------------------------------------------
// ApiException

ApiException::ApiException(int status, QString message, Json errors, bool wipe, bool banned, bool reserved,
                           QStringList suggestions)
    : status_(status),
      message_(std::move(message)),
      errors_(errors.is_object() ? std::move(errors) : Json::object()),
      wipe_(wipe),
      banned_(banned),
      reserved_(reserved),
      suggestions_(std::move(suggestions)),
      what_(friendly().toStdString()) {}

// The first usable field error wins, then the fixed texts for status 0 and 413, then the server's
// message, and last the bare status. The status 0 texts must come before message_, which then
// holds the internal word "timeout" or "offline". The constructor calls this to fill what_, so the
// members read here must stay declared before what_.
QString ApiException::friendly() const {
    for (const auto& [field, value] : errors_.items()) {
        if (value.is_array() && !value.empty()) return json::text(value.front());
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) return json::text(value);
    }
    if (timedOut()) return QStringLiteral("The server didn't answer in time. Check your connection and try again.");
    if (status_ == 0) return QStringLiteral("Can't reach the server. Check your internet connection.");
    if (status_ == 413) return QStringLiteral("That is too big for the server to take.");
    if (!message_.isEmpty()) return message_;
    return QStringLiteral("Something went wrong (%1).").arg(status_);
}

QString ApiException::toString() const {
    return QStringLiteral("ApiException(%1, %2)").arg(status_).arg(friendly());
}

// ---------------------------------------------------------------------------------------------------
// Bodies

namespace {

// Shared by every client of the process and read while a request's headers are built, so a change
// affects later requests only.
std::optional<QString> processInstallId;
bool processInBackground = false;

// Decodes a body by its content type: UTF-8 for JSON without a charset, the named charset when it is
// known, Latin-1 otherwise.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    // Part 0 is the media type, so parameters start at 1. If charset is repeated, the last one
    // counts.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        if (param.toLower().startsWith("charset=")) {
            charset = param.mid(8).trimmed();
            // Turns "utf-8" in quotes into the bare name. A single quote mark both starts and ends
            // the text, so the size test keeps it from being taken for a pair.
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (charset.isEmpty()) {
        return mediaType == "application/json" ? QString::fromUtf8(body) : QString::fromLatin1(body);
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return QString::fromLatin1(body);
    return decoder.decode(body);
}

QByteArray contentTypeOf(QNetworkReply* reply) {
    return reply->rawHeader(QByteArrayLiteral("Content-Type"));
}

// A 2xx answer as a map: empty for no body, the object itself, or {"data": v} for any other value.
Json answerMap(const QByteArray& body, const QByteArray& contentType) {
    if (body.isEmpty()) return Json::object();
    auto value = json::parse(decodeBody(body, contentType).toUtf8());
    // A 2xx answer that does not parse is reported with status 0, so the caller sees an
    // unreachable server and not an empty success.
    if (!value) throw ApiException::offline();
    if (value->is_object()) return std::move(*value);
    Json wrapped = Json::object();
    wrapped["data"] = std::move(*value);
    return wrapped;
}

// A body that is not a JSON object, such as an HTML error page, leaves the map empty; the status
// still reaches the caller and friendly() builds its text from that.
ApiException errorFrom(int status, const QByteArray& body, const QByteArray& contentType) {
    Json map = Json::object();
    if (auto value = json::parse(decodeBody(body, contentType).toUtf8()); value && value->is_object())
        map = std::move(*value);

    QString message;
    if (const Json* m = json::find(map, "message"); m && !m->is_null()) message = json::text(*m);
    // Some answers give their reason as {"error": "..."} instead of a message.
    if (const Json* e = json::find(map, "error"); message.isEmpty() && e && e->is_string()) message = json::text(*e);
    Json errors = Json::object();
    if (const Json* e = json::find(map, "errors"); e && e->is_object()) errors = *e;
    QStringList suggestions;
    if (const Json* s = json::find(map, "suggestions"); s && s->is_array())
        for (const Json& item : *s) suggestions << json::text(item);

    return ApiException(status, message, std::move(errors), json::flag(map, "wipe"), json::flag(map, "banned"),
                        json::flag(map, "reserved"), std::move(suggestions));
}

// None when the reply carries no HTTP status, as when the connection failed before any answer.
// Callers treat that as offline, while a 404 or 500 does have a status and goes on to errorFrom.
std::optional<int> httpStatus(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

// Header names ignore case, so a caller's "accept" must replace the standard "Accept" and not
// stand beside it.
void setHeader(Api::Headers& headers, const QByteArray& name, const QByteArray& value) {
    headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

// Quotes a name for a Content-Disposition parameter without letting it end the header.
QByteArray dispositionValue(const QString& text) {
    // A name such as a"b becomes "a%22b" inside its quotes. A raw quote would end the parameter
    // early, and a raw line break would begin a new header line in the part.
    QByteArray out = text.toUtf8();
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + out + '"';
}

enum class Outcome { Finished, TimedOut, Gone };

// Waits until the reply finishes, the time-out passes (the reply is then aborted) or the reply is
// destroyed with its client. The waiting coroutine is resumed from the event loop, never inside one of
// the reply's signals, so it may delete the reply (or the client) freely.
class ReplyWait {
public:
    ReplyWait(QNetworkReply* reply, std::chrono::milliseconds timeout) : state_(std::make_shared<State>()) {
        state_->reply = reply;
        state_->timeout = timeout;
    }

    // A reply that has already finished will not emit finished again, so it must not be waited on;
    // the coroutine goes straight on to await_resume.
    bool await_ready() const { return !state_->reply || state_->reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        // The lambdas can hold this raw pointer because context, a member of the State, is the
        // receiver of each connection: when the State goes, Qt cuts the connections with it.
        State* state = state_.get();
        state->handle = handle;
        QObject::connect(state->reply, &QNetworkReply::finished, &state->context, [state] { state->wake(); });
        // QPointer is already null when destroyed is emitted, so wake skips the disconnect and
        // await_resume answers Gone.
        QObject::connect(state->reply, &QObject::destroyed, &state->context, [state] { state->wake(); });
        state->timer.setSingleShot(true);
        QObject::connect(&state->timer, &QTimer::timeout, &state->context, [state] {
            // The timer does not resume the coroutine itself. It sets the flag, and the queued
            // abort then makes the reply emit finished, which runs wake. A reply that finishes by
            // itself in between still counts as timed out.
            state->timedOut = true;
            if (state->reply) QMetaObject::invokeMethod(state->reply, &QNetworkReply::abort, Qt::QueuedConnection);
        });
        state->timer.start(state->timeout);
    }
    Outcome await_resume() const {
        if (!state_->reply) return Outcome::Gone;
        return state_->timedOut ? Outcome::TimedOut : Outcome::Finished;
    }

private:
    struct State {
        QPointer<QNetworkReply> reply;
        std::chrono::milliseconds timeout{};
        QObject context;
        QTimer timer;
        std::coroutine_handle<> handle;
        bool timedOut = false;

        void wake() {
            // Both finished and destroyed can arrive for one reply. The exchange below empties the
            // handle, so a second call returns here; resuming the same suspension twice would be
            // undefined behaviour.
            if (!handle) return;
            timer.stop();
            if (reply) QObject::disconnect(reply, nullptr, &context, nullptr);
            QMetaObject::invokeMethod(qApp, [h = std::exchange(handle, {})] { h.resume(); }, Qt::QueuedConnection);
        }
    };
    std::shared_ptr<State> state_;
};

// Every client alive, for closeAll.
std::mutex liveClientsMutex;
// Built on first use, and touched only while liveClientsMutex is held.
std::unordered_set<Api*>& liveClients() {
    static std::unordered_set<Api*> clients;
    return clients;
}

// Deletes the reply (later) when the request is done with it, unless its client already did.
class HeldReply {
public:
    explicit HeldReply(QNetworkReply* reply) : reply_(reply) {}
    ~HeldReply() {
        if (reply_) reply_->deleteLater();
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    QNetworkReply* get() const { return reply_.data(); }

private:
    QPointer<QNetworkReply> reply_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Api

Api::Api(const QString& server, std::optional<QString> token, QObject* parent)
    : QObject(parent), base_(normaliseServer(server)), token_(std::move(token)), http_(new QNetworkAccessManager(this)) {
    // Never follow a redirect to another origin: the bearer token belongs to this server alone.
    http_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // A client whose waiting caller never resumes (the process ends mid-request) is never deleted; its
    // manager would keep its network thread running into the process's exit, where a resent request
    // reaches torn-down globals. The manager goes with the application instead.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QObject::destroyed, this, [this] { delete http_.data(); });
    const std::lock_guard lock(liveClientsMutex);
    liveClients().insert(this);
}

Api::~Api() {
    // The aborts queue the waiting coroutines to resume. When they run after this destructor, the
    // manager and its replies are gone, so finish reads nothing from the client and throws
    // offline.
    close();
    const std::lock_guard lock(liveClientsMutex);
    // The set holds raw pointers, so a client left in it would have closeAll read a destroyed
    // object.
    liveClients().erase(this);
}

void Api::closeAll() {
    // Clients are collected under the lock and closed after it is released: an abort runs signal
    // handlers, and a client destroyed by one takes the same non-recursive mutex in its
    // destructor. Its QPointer here then turns null and is skipped. Clients of other threads are
    // left out because a QObject's work belongs on its own thread.
    std::vector<QPointer<Api>> here;
    {
        const std::lock_guard lock(liveClientsMutex);
        for (Api* client : liveClients())
            if (client->thread() == QThread::currentThread()) here.emplace_back(client);
    }
    for (const QPointer<Api>& client : here)
        if (client) client->close();
}

QString Api::normaliseServer(const QString& address) {
    QString s = address.trimmed();
    if (s.isEmpty()) return s;
    if (!s.startsWith(QLatin1String("http://")) && !s.startsWith(QLatin1String("https://")))
        s.prepend(QLatin1String("https://"));
    while (s.endsWith(u'/')) s.chop(1);
    if (s.endsWith(QLatin1String("/api/v1"))) s.chop(7);
    return s;
}

std::optional<QString> Api::installId() { return processInstallId; }
void Api::setInstallId(const QString& id) { processInstallId = id; }
bool Api::inBackground() { return processInBackground; }
void Api::setInBackground(bool background) { processInBackground = background; }

namespace {

// Keeps the order and any repeated keys. The pair q and "a b&c" gives q=a%20b%26c, so a value
// cannot add a parameter of its own.
QByteArray queryText(const Api::Query& query) {
    QByteArray text;
    for (const auto& [key, value] : query) {
        if (!text.isEmpty()) text += '&';
        text += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return text;
}

}  // namespace

QUrl Api::uri(const QString& path, const std::optional<Query>& query) const {
    QUrl url(base_ + QLatin1String("/api/v1") + path);
    // With no query given, one already written into the path stays. A given but empty query sets a
    // null string, which removes it. StrictMode takes the text as already encoded.
    if (query) {
        const QByteArray text = queryText(*query);
        url.setQuery(text.isEmpty() ? QString() : QString::fromLatin1(text), QUrl::StrictMode);
    }
    return url;
}

QString Api::withQuery(const QString& path, const Query& query) {
    const QByteArray text = queryText(query);
    return text.isEmpty() ? path : path + QLatin1Char('?') + QString::fromLatin1(text);
}

Api::Headers Api::standardHeaders() const {
    Headers headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (token_) headers.append({"Authorization", "Bearer " + token_->toUtf8()});
    if (processInstallId) headers.append({"X-Install-Id", processInstallId->toUtf8()});
    // Either flag is enough: alwaysBackground makes this one client report "background" whatever
    // the process flag says.
    headers.append({"X-Presence", QByteArray(processInBackground || alwaysBackground ? "background" : "active")});
    return headers;
}

QString Api::segment(const QString& id) {
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw ApiException(404, QStringLiteral("Not found."));
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QNetworkRequest Api::request(const QUrl& url, const Headers& headers) const {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    return request;
}

QNetworkReply* Api::start(const QByteArray& verb, const QNetworkRequest& request, const QByteArray* body,
                          QHttpMultiPart* multipart) {
    // Each request of this class passes here, including fetch with addresses from elsewhere. Plain
    // http goes only to "localhost" or a literal loopback address; other host names are not
    // resolved, since QHostAddress reads them as a null address. The manager is null once the
    // application object has been destroyed. Callers must handle nullptr.
    const QUrl url = request.url();
    const bool loopback = url.host() == QLatin1String("localhost") || QHostAddress(url.host()).isLoopback();
    const bool secure = url.scheme() == QLatin1String("https") || (url.scheme() == QLatin1String("http") && loopback);
    if (closed_ || !secure || !http_) return nullptr;
    if (multipart) return http_->sendCustomRequest(request, verb, multipart);
    if (body) return http_->sendCustomRequest(request, verb, *body);
    return http_->sendCustomRequest(request, verb);
}

QCoro::Task<Json> Api::send(const QByteArray& verb, const QUrl& url, const Headers& headers, const QByteArray* body,
                            std::chrono::milliseconds timeout) {
    // Nothing suspends before this call, so body, which may point at a local of the calling verb,
    // is read while that local still exists.
    QNetworkReply* reply = start(verb, request(url, headers), body);
    if (!reply) return failed(ApiException::offline());
    return finish(reply, timeout);
}

QCoro::Task<Json> Api::failed(ApiException failure) {
    throw failure;
    // Never reached, but it makes this function a coroutine: the exception is then stored in the
    // task and thrown at the caller's co_await. Without it the throw would leave the verb
    // directly.
    co_return Json();
}

QCoro::Task<Json> Api::finish(QNetworkReply* replyPtr, std::chrono::milliseconds timeout) {
    QPointer<Api> self(this);
    HeldReply held(replyPtr);
    ReplyWait wait(replyPtr, timeout);
    const Outcome outcome = co_await wait;
    // Tested before the status, because an aborted reply usually has none and would be reported as
    // offline.
    if (outcome == Outcome::TimedOut) throw ApiException::timeout();
    QNetworkReply* reply = held.get();
    // Whoever deletes the client during the wait ends the request as offline, even if the reply
    // had finished. The lines below use token_ and other members, so they must not run without
    // self.
    const auto status = outcome == Outcome::Finished && self ? httpStatus(reply) : std::nullopt;
    if (!status) throw ApiException::offline();

    const QByteArray body = reply->readAll();
    const QByteArray contentType = contentTypeOf(reply);
    if (*status >= 200 && *status <= 299) co_return answerMap(body, contentType);

    ApiException failure = errorFrom(*status, body, contentType);
    // A client without a token has no sign-in to lose, so its 401 is simply thrown.
    if (*status == 401 && token_) {
        // This second wait can outlive the client too, so self is tested again. Whatever the check
        // says, the caller gets the failure of its own request.
        const bool confirmed = co_await reallySignedOut(failure);
        if (confirmed && self) self->signedOut(failure);
    }
    throw failure;
}

QCoro::Task<bool> Api::reallySignedOut(ApiException failure) {
    // A wipe or banned flag in the answer counts as confirmation, with no further request.
    if (failure.wipe() || failure.banned()) co_return true;
    // One check at a time per client; a finished check is forgotten, so a later 401 starts a new one.
    if (!signOutCheck_ || signOutCheck_->done()) signOutCheck_ = SharedResult<bool>::start(checkMe());
    // The copy lives in this coroutine's frame, because the member can go with the client, or be
    // replaced by a later check, before this one resumes.
    const SharedResult<bool> check = *signOutCheck_;
    co_return co_await check;
}

// True only when "/me" itself answers 401; a time-out, a lost connection or any other status
// leaves the account signed in. So a 401 on one path with a 200 from "/me" is an ordinary failure.
// It waits on the reply directly because finish would answer a 401 here by asking for this same
// check again.
QCoro::Task<bool> Api::checkMe() {
    QNetworkReply* reply = start("GET", request(uri(QStringLiteral("/me")), standardHeaders()), nullptr);
    if (!reply) co_return false;
    HeldReply held(reply);
    ReplyWait wait(reply, signOutCheckTimeout);
    const Outcome outcome = co_await wait;
    co_return outcome == Outcome::Finished && httpStatus(held.get()) == 401;
}

void Api::signedOut(const ApiException& failure) {
    // Queued, so that a sign-out which disposes this client never runs inside one of its requests.
    QMetaObject::invokeMethod(
        this,
        [this, failure] {
            // Read when the event runs, so a handler set or cleared in the meantime counts. Qt
            // drops the event if this client is destroyed first, which keeps the captured this
            // valid.
            if (!onSignedOut) return;
            try {
                // An exception must not escape into Qt's event loop, so one thrown by the handler
                // is dropped.
                onSignedOut(failure);
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<Json> Api::get(QString path, GetOptions options) {
    Headers headers = standardHeaders();
    for (const auto& [name, value] : options.headers) setHeader(headers, name, value);
    return send("GET", uri(path, options.query), headers, nullptr, options.timeout.value_or(defaultTimeout));
}

QCoro::Task<Json> Api::post(QString path, std::optional<Json> body, std::optional<std::chrono::milliseconds> timeout) {
    // Without a body an empty object is sent, which still fits the JSON content type.
    const QByteArray bytes = body ? json::dump(*body) : QByteArray("{}");
    return send("POST", uri(path), standardHeaders(), &bytes, timeout.value_or(defaultTimeout));
}

QCoro::Task<Json> Api::put(QString path, Json body) {
    const QByteArray bytes = json::dump(body);
    return send("PUT", uri(path), standardHeaders(), &bytes, defaultTimeout);
}

QCoro::Task<Json> Api::patch(QString path, Json body) {
    const QByteArray bytes = json::dump(body);
    return send("PATCH", uri(path), standardHeaders(), &bytes, defaultTimeout);
}

QCoro::Task<Json> Api::del(QString path, std::optional<Json> body) {
    // The null pointer passed for an absent body, and not the empty array, is what makes start
    // send no body at all.
    const QByteArray bytes = body ? json::dump(*body) : QByteArray();
    return send("DELETE", uri(path), standardHeaders(), body ? &bytes : nullptr, defaultTimeout);
}

QCoro::Task<Json> Api::upload(QString path, FormFields fields, QByteArray bytes, UploadOptions options) {
    QHttpPart file;
    std::unique_ptr<QIODevice> body;
    // With a callback the bytes move into a device that postMultipart attaches; without one they
    // sit in the part itself. Just one of the two is filled.
    if (options.onProgress)
        body = UploadProgress::counted(std::move(bytes), options.onProgress);
    else
        file.setBody(bytes);
    return postMultipart(path, std::move(fields), std::move(file), std::move(body), options);
}

QCoro::Task<Json> Api::uploadBody(QString path, FormFields fields, std::unique_ptr<QIODevice> body,
                                  UploadOptions options) {
    return postMultipart(path, std::move(fields), QHttpPart(), std::move(body), options);
}

QCoro::Task<Json> Api::postMultipart(const QString& path, FormFields fields, QHttpPart file,
                                     std::unique_ptr<QIODevice> body, const UploadOptions& options) {
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : fields) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=" + dispositionValue(name));
        part.setBody(value.toUtf8());
        multipart->append(part);
    }
    file.setRawHeader("Content-Disposition", "form-data; name=" + dispositionValue(options.field) +
                                                 "; filename=" + dispositionValue(options.filename));
    file.setRawHeader("Content-Type", "application/octet-stream");
    if (body) {
        // Qt reads the device while the request runs, so it must outlive this function. Ownership
        // passes to the multipart here and from there to the reply, and deleting the reply frees
        // all of them.
        QIODevice* device = body.release();
        device->setParent(multipart);
        file.setBodyDevice(device);
    }
    multipart->append(file);

    // Built apart from standardHeaders, whose JSON content type would be wrong here; the type set
    // below must name the boundary that the multipart writes between its parts.
    Headers headers{{"Accept", "application/json"}};
    if (token_) headers.append({"Authorization", "Bearer " + token_->toUtf8()});
    if (processInstallId) headers.append({"X-Install-Id", processInstallId->toUtf8()});
    QNetworkRequest req = request(uri(path), headers);
    req.setHeader(QNetworkRequest::ContentTypeHeader,
                  QByteArray("multipart/form-data; boundary=") + multipart->boundary());

    QNetworkReply* reply = start("POST", req, nullptr, multipart);
    if (!reply) {
        // No reply exists to take the multipart over, so it is deleted here, together with its
        // device.
        delete multipart;
        return failed(ApiException::offline());
    }
    multipart->setParent(reply);
    return finish(reply, options.timeout);
}

QCoro::Task<QByteArray> Api::download(QString path) {
    Headers headers;
    if (token_) headers.append({"Authorization", "Bearer " + token_->toUtf8()});
    return fetchBytes(start("GET", request(uri(path), headers), nullptr));
}

bool Api::ownOrigin(const QUrl& url) const {
    const QUrl own(base_);
    // Fills in the scheme's own port, so an https address with port 443 and one with no port count
    // as the same origin.
    const auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return url.isValid() && url.scheme() == own.scheme() && url.host().compare(own.host(), Qt::CaseInsensitive) == 0 &&
           port(url) == port(own);
}

QCoro::Task<QByteArray> Api::fetch(QUrl url, Headers headers) {
    // Removed for the own server as well, so the header goes out once and with this client's
    // token.
    headers.removeIf([](const auto& header) { return header.first.compare("Authorization", Qt::CaseInsensitive) == 0; });
    if (token_ && ownOrigin(url)) headers.append({"Authorization", "Bearer " + token_->toUtf8()});
    return fetchBytes(start("GET", request(url, headers), nullptr));
}

// Being static, it touches nothing of the client after the wait. A 401 is thrown without the "/me"
// check, and a time-out is reported as offline. It also takes the nullptr of start, so download
// and fetch need no test of their own.
QCoro::Task<QByteArray> Api::fetchBytes(QNetworkReply* replyPtr) {
    if (!replyPtr) throw ApiException::offline();
    HeldReply held(replyPtr);
    ReplyWait wait(replyPtr, downloadTimeout);
    const Outcome outcome = co_await wait;
    const auto status = outcome == Outcome::Finished ? httpStatus(held.get()) : std::nullopt;
    if (!status) throw ApiException::offline();
    QByteArray body = held.get()->readAll();
    if (*status < 200 || *status > 299) throw errorFrom(*status, body, contentTypeOf(held.get()));
    co_return body;
}

QCoro::Task<Json> Api::putRaw(QString path, QByteArray bytes, Headers extra, std::chrono::milliseconds timeout) {
    Headers headers{{"Accept", "application/json"}, {"Content-Type", "application/octet-stream"}};
    if (token_) headers.append({"Authorization", "Bearer " + token_->toUtf8()});
    // Applied last, so the caller's headers can replace any set above, the content type included.
    for (const auto& [name, value] : extra) setHeader(headers, name, value);
    return send("PUT", uri(path), headers, &bytes, timeout);
}

void Api::close() {
    // Set before the aborts, because they emit finished at once and a handler that sends again
    // must already get nullptr from start.
    closed_ = true;
    if (!http_) return;
    // The manager is the parent of its replies, so its children are the requests in flight and any
    // finished replies not yet deleted.
    for (QNetworkReply* reply : http_->findChildren<QNetworkReply*>()) reply->abort();
}
