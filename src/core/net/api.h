// The REST client of one server and one bearer token, and the one exception type of its failures.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <QHttpPart>
#include <QIODevice>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/shared_result.h"

class QNetworkReply;
class QNetworkRequest;
class QHttpMultiPart;

// A failed server request. Status 0 means the server could not be reached or did not answer in time.
class ApiException : public std::exception {
public:
    ApiException(int status, QString message, Json errors = Json::object(), bool wipe = false, bool banned = false,
                 bool reserved = false, QStringList suggestions = {});

    static ApiException timeout() { return ApiException(0, QStringLiteral("timeout")); }
    static ApiException offline() { return ApiException(0, QStringLiteral("offline")); }

    int status() const { return status_; }
    const QString& message() const { return message_; }
    // Per-field errors in the server's order; each value is a text or a list.
    const Json& errors() const { return errors_; }
    bool wipe() const { return wipe_; }
    bool banned() const { return banned_; }
    bool reserved() const { return reserved_; }
    const QStringList& suggestions() const { return suggestions_; }

    bool timedOut() const { return status_ == 0 && message_ == QLatin1String("timeout"); }
    // The server cannot be reached now: offline or time-out (0), 502, 503 or 504. Worth trying again.
    bool unreachable() const { return status_ == 0 || status_ == 502 || status_ == 503 || status_ == 504; }
    // The text shown to the user for this failure.
    QString friendly() const;
    // "ApiException(<status>, <friendly>)"
    QString toString() const;
    // The user-facing text, UTF-8.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int status_;
    QString message_;
    Json errors_;
    bool wipe_, banned_, reserved_;
    QStringList suggestions_;
    std::string what_;
};

struct ApiGetOptions {
    std::optional<QList<QPair<QString, QString>>> query;
    QList<QPair<QByteArray, QByteArray>> headers;  // replace same-named standard headers
    std::optional<std::chrono::milliseconds> timeout;
};

struct ApiUploadOptions {
    QString field = QStringLiteral("file");
    QString filename = QStringLiteral("blob");
    std::function<void(qint64)> onProgress;  // bytes handed over so far
    std::chrono::milliseconds timeout{120'000};
};

class Api : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Query = QList<QPair<QString, QString>>;
    using FormFields = QList<QPair<QString, QString>>;

    static constexpr std::chrono::milliseconds defaultTimeout{25'000};
    static constexpr std::chrono::milliseconds uploadTimeout{120'000};
    static constexpr std::chrono::milliseconds downloadTimeout{300'000};

    using GetOptions = ApiGetOptions;
    using UploadOptions = ApiUploadOptions;

    explicit Api(const QString& server, std::optional<QString> token = std::nullopt, QObject* parent = nullptr);
    ~Api() override;

    // Trims, adds "https://" when no scheme is given, drops trailing "/" and then one trailing "/api/v1".
    static QString normaliseServer(const QString& address);

    // Process-wide install id, set once by the application state while it loads.
    static std::optional<QString> installId();
    static void setInstallId(const QString& id);
    // Process-wide presence flag: true while the program is hidden, paused or detached.
    static bool inBackground();
    static void setInBackground(bool background);

    const QString& base() const { return base_; }
    const std::optional<QString>& token() const { return token_; }
    bool alwaysBackground = false;
    // How long the "/me" check of an unauthorised answer may take.
    std::chrono::milliseconds signOutCheckTimeout{10'000};
    // Called (queued on the event loop) with the exception of a confirmed unauthorised answer.
    std::function<void(const ApiException&)> onSignedOut;

    QUrl uri(const QString& path, const std::optional<Query>& query = std::nullopt) const;
    // One path segment from an id that came from elsewhere (a peer's media or transfer id): every
    // character but letters, digits, ".", "-", "_" and "~" percent-encoded, so the id can neither add a
    // segment nor start a query or fragment. An empty, "." or ".." id names no resource and throws a
    // 404 `ApiException` (URLs keep dots unencoded, and such a segment would address its parent).
    static QString segment(const QString& id);
    // The path with the query appended: "?" and each key and value percent-encoded, joined by "&"; the path
    // alone for an empty query. Every text from elsewhere that goes into a query goes through here.
    static QString withQuery(const QString& path, const Query& query);

    QCoro::Task<Json> get(QString path, GetOptions options = {});
    QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<Json> put(QString path, Json body);
    QCoro::Task<Json> patch(QString path, Json body);
    // DELETE; the JSON body is sent only when one is given.
    QCoro::Task<Json> del(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<Json> upload(QString path, FormFields fields, QByteArray bytes, UploadOptions options = {});
    // The same multipart POST with the file part read from an open device of known size (streamed, never
    // read whole); the device reports its own progress, so `options.onProgress` is not used.
    QCoro::Task<Json> uploadBody(QString path, FormFields fields, std::unique_ptr<QIODevice> body,
                                 UploadOptions options = {});
    QCoro::Task<QByteArray> download(QString path);
    // A GET of a whole address (a map tile, a file a server document names). The account's token goes
    // along only to the account's own server (same scheme, host and port): to any other address no
    // "Authorization" header is sent, whatever the caller put in `headers`.
    QCoro::Task<QByteArray> fetch(QUrl url, Headers headers = {});
    bool ownOrigin(const QUrl& url) const;
    QCoro::Task<Json> putRaw(QString path, QByteArray bytes, Headers headers = {},
                             std::chrono::milliseconds timeout = defaultTimeout);

    // Aborts requests in flight; later requests fail as offline.
    void close();
    // Aborts the requests in flight of every client living on this thread, so that the callers waiting
    // on them finish on the next turns of the event loop; for the end of a process.
    static void closeAll();

private:
    Headers standardHeaders() const;
    QNetworkRequest request(const QUrl& url, const Headers& headers) const;
    // Starts a request, or gives nullptr when this client may not send it (closed, or plain http
    // to a host that is not this machine).
    QNetworkReply* start(const QByteArray& verb, const QNetworkRequest& request, const QByteArray* body,
                         QHttpMultiPart* multipart = nullptr);
    // The verbs prepare their request here and leave the waiting to `finish`.
    QCoro::Task<Json> send(const QByteArray& verb, const QUrl& url, const Headers& headers, const QByteArray* body,
                           std::chrono::milliseconds timeout);
    static QCoro::Task<Json> failed(ApiException failure);
    QCoro::Task<Json> postMultipart(const QString& path, FormFields fields, QHttpPart file,
                                    std::unique_ptr<QIODevice> body, const UploadOptions& options);
    static QCoro::Task<QByteArray> fetchBytes(QNetworkReply* reply);
    QCoro::Task<Json> finish(QNetworkReply* reply, std::chrono::milliseconds timeout);
    QCoro::Task<bool> reallySignedOut(ApiException failure);
    QCoro::Task<bool> checkMe();
    void signedOut(const ApiException& failure);

    QString base_;
    std::optional<QString> token_;
    QPointer<QNetworkAccessManager> http_;
    bool closed_ = false;
    std::optional<SharedResult<bool>> signOutCheck_;
};
