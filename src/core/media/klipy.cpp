/*
 * Offers GIF and sticker search at the KLIPY service to one session. The server first supplies a
 * configuration with key and address; a list request then passes a memory cache, a back-off after
 * a "too many" answer and a table of requests in flight, so equal questions share one call.
 * Results carry a preview and a full address, downloaded later through the same size- and
 * time-limited `get`. The session's store holds the off switch, the seen note and a customer id.
 * Several coroutines check a QPointer after waiting, since the object may be deleted meanwhile.
 */
#include "core/media/klipy.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <coroutine>
#include <memory>

#include "core/base/clock.h"
#include "core/crypto/crypto.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// Extra certificate authorities for the whole process, shared by `serviceRequest` and
// `setExtraAuthorities`; empty means that the system's trust is used unchanged.
QList<QSslCertificate>& extraAuthorities() {
    static QList<QSslCertificate> authorities;
    return authorities;
}

// One HTTP client for every session of the process, made on first use and owned by the application.
QNetworkAccessManager* sharedClient() {
    // The QPointer turns null when the application object deletes the client, so a later call
    // makes a new one and does not return a dangling pointer.
    static QPointer<QNetworkAccessManager> client;
    if (!client) client = new QNetworkAccessManager(QCoreApplication::instance());
    return client;
}

// Resumes the waiting coroutine from the event loop once the reply has finished, never inside one of the
// reply's signals.
class Finished {
public:
    explicit Finished(QNetworkReply* reply) : reply_(reply) {}
    // A reply that is missing or already finished does not suspend, because its signal would not
    // come any more.
    bool await_ready() const { return !reply_ || reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        // A reply finishes once.
        auto wake = [handle] { QMetaObject::invokeMethod(qApp, [handle] { handle.resume(); }, Qt::QueuedConnection); };
        // `context_` is the receiver, so the connection ends together with this awaiter.
        QObject::connect(reply_, &QNetworkReply::finished, context_.get(), wake);
    }
    void await_resume() const {}

private:
    QPointer<QNetworkReply> reply_;
    std::shared_ptr<QObject> context_ = std::make_shared<QObject>();
};

bool allowedIdChar(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-';
}

bool onlyIdChars(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (!allowedIdChar(c)) return false;
    return true;
}

// Accepts the forms in which a switch may arrive: true, the number 1, "1" and "true". Other
// values, such as "TRUE" or 2, count as off.
bool enabledValue(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return text == "1" || text == "true";
    }
    return false;
}

// The service's address as the server gives it: "https://" with a host, nothing else (no user, path,
// query or fragment). None when it is unusable.
std::optional<QString> serviceBase(const Json& object) {
    // A missing or null address means the built-in default, while one that is present but unusable
    // gives none, so that a bad setting does not silently lead to the default service.
    const Json* given = json::find(object, "api_base");
    if (!given || given->is_null()) return QString::fromLatin1(GifConfig::kDefaultApiBase);
    if (!given->is_string()) return std::nullopt;
    QString text = QString::fromStdString(given->get<std::string>()).trimmed();
    while (text.endsWith(u'/')) text.chop(1);
    // Trailing slashes are gone by now, so a path that is still not empty means a real path was
    // given and the address is refused. A port is accepted.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url.toString(QUrl::FullyEncoded);
}

// The address of a usable rendition file[size][format], or none.
std::optional<QString> rendition(const Json& file, const char* size, const char* format,
                                 std::optional<qint64> limit = std::nullopt) {
    const Json* bySize = json::find(file, size);
    if (!bySize || !bySize->is_object()) return std::nullopt;
    const Json* one = json::find(*bySize, format);
    if (!one || !one->is_object()) return std::nullopt;
    const std::optional<QString> url = json::optString(*one, "url");
    if (!url || !url->startsWith(QLatin1String("https://"))) return std::nullopt;
    // The limit applies only where the listing states a size as a number; a rendition without one
    // passes, and the cap in `get` still bounds its download.
    if (limit) {
        if (const Json* bytes = json::find(*one, "size"); bytes && bytes->is_number() &&
                                                          bytes->get<double>() > double(*limit))
            return std::nullopt;
    }
    return url;
}

// One rendition to try: the two keys under "file" and, where set, the largest stated size in
// bytes.
struct Choice {
    const char* size;
    const char* format;
    std::optional<qint64> limit;
};

// The order of the choices is the order of preference: the first rendition with an https address
// within its limit wins.
std::optional<QString> firstUsable(const Json& file, std::initializer_list<Choice> choices) {
    for (const Choice& choice : choices)
        if (std::optional<QString> url = rendition(file, choice.size, choice.format, choice.limit)) return url;
    return std::nullopt;
}

QNetworkRequest serviceRequest(const QUrl& url) {
    QNetworkRequest request(url);
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!extraAuthorities().isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities, not put in their place, so publicly trusted servers
        // are still accepted.
        ssl.addCaCertificates(extraAuthorities());
        request.setSslConfiguration(ssl);
    }
    return request;
}

// Encoding the value keeps it one parameter: "cat & dog" for q becomes "q=cat%20%26%20dog".
QByteArray queryPart(const char* name, const QString& value) {
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

}  // namespace

// ---- GifsProblem ----

GifsProblem::GifsProblem(QString message, bool busy, bool off)
    : message_(std::move(message)), busy_(busy), off_(off), what_(message_.toStdString()) {}

// ---- GifConfig ----

QCoro::Task<std::optional<GifConfig>> GifConfig::fetch(Api& api) {
    // No configuration and a failed request look the same to the caller: both give none.
    try {
        ApiGetOptions options;
        options.timeout = KlipyGifs::timeouts().config;
        const QString path = QStringLiteral("/gifs/config");
        const Json answer = co_await api.get(path, std::move(options));
        co_return from(answer);
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<GifConfig> GifConfig::from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    if (!value.contains("provider")) {
        // Without "provider" at this level, the object is looked for in a wrapper. The first of
        // these keys that is present and not null decides: an object is searched in the same way,
        // so nested wrappers work too, and anything else gives none.
        for (const char* key : {"data", "gifs", "config"}) {
            const Json* nested = json::find(value, key);
            if (!nested || nested->is_null()) continue;
            if (nested->is_object()) return from(*nested);
            return std::nullopt;
        }
        return std::nullopt;
    }
    if (json::optString(value, "provider") != QStringLiteral("klipy")) return std::nullopt;
    const Json* enabled = json::find(value, "enabled");
    if (!enabled || !enabledValue(*enabled)) return std::nullopt;
    const std::optional<QString> key = json::optString(value, "app_key");
    if (!key) return std::nullopt;
    GifConfig config;
    config.appKey = key->trimmed();
    // The key becomes a segment of the service's path: anything but letters, digits, "-" and "_" could
    // address another path or add a query, so such a key offers no GIF search at all.
    if (!onlyIdChars(config.appKey)) return std::nullopt;
    // A missing or unknown filter stays at "low"; known values are taken in any case, so "High"
    // becomes "high".
    config.filter = QStringLiteral("low");
    if (const std::optional<QString> filter = json::optString(value, "filter")) {
        const QString lower = filter->toLower();
        if (lower == u"off" || lower == u"low" || lower == u"medium" || lower == u"high") config.filter = lower;
    }
    const std::optional<QString> base = serviceBase(value);
    if (!base) return std::nullopt;
    config.apiBase = *base;
    return config;
}

// ---- KlipyGif ----

std::optional<KlipyGif> KlipyGif::from(const Json& item, bool stickers) {
    if (!item.is_object()) return std::nullopt;
    // The two kinds are filtered differently: a sticker list drops only ads, while a GIF list
    // drops everything that names a type other than "gif". An item without a type passes in both.
    if (const Json* type = json::find(item, "type"); type && !type->is_null()) {
        const QString kind = json::text(*type);
        if (stickers && kind == u"ad") return std::nullopt;
        if (!stickers && kind != u"gif") return std::nullopt;
    }
    const Json* file = json::find(item, "file");
    if (!file || !file->is_object()) return std::nullopt;
    QString rawId;
    const Json* id = json::find(item, "id");
    // The slug stands in for a missing id. Characters outside the allowed set are then left out,
    // so "ab/12" becomes "ab12", and an item with nothing left is dropped.
    if (!id || id->is_null()) id = json::find(item, "slug");
    if (id && !id->is_null()) rawId = json::text(*id);
    KlipyGif gif;
    for (const QChar c : rawId)
        if (allowedIdChar(c)) gif.id.append(c);
    if (gif.id.isEmpty()) return std::nullopt;
    // Previews prefer the small renditions, and stickers may fall back to a still PNG.
    std::optional<QString> preview = stickers
        ? firstUsable(*file, {{"sm", "webp"}, {"sm", "gif"}, {"xs", "gif"}, {"md", "gif"}, {"sm", "png"}, {"md", "png"}})
        : firstUsable(*file, {{"sm", "webp"}, {"sm", "gif"}, {"xs", "gif"}, {"md", "gif"}});
    // The full picture starts from the medium size if it is within the limit, then goes to smaller
    // ones. For a GIF, "hd" is tried only when "md" and "sm" are not usable.
    std::optional<QString> full = stickers
        ? firstUsable(*file, {{"md", "webp", KlipyGifs::kStickerLimit},
                              {"md", "gif", KlipyGifs::kStickerLimit},
                              {"sm", "webp"},
                              {"sm", "gif"},
                              {"md", "png", KlipyGifs::kStickerLimit},
                              {"sm", "png"}})
        : firstUsable(*file, {{"md", "gif", KlipyGifs::kGifLimit},
                              {"sm", "gif"},
                              {"hd", "gif", KlipyGifs::kGifLimit},
                              {"xs", "gif"}});
    if (!preview || !full) return std::nullopt;
    gif.preview = *preview;
    gif.full = *full;
    if (const std::optional<QString> title = json::optString(item, "title")) gif.title = title->trimmed();
    return gif;
}

// ---- KlipyGifs ----

KlipyGifs::Timeouts& KlipyGifs::timeouts() {
    // One set for the process, returned by reference, so a change applies to the later requests of
    // all sessions.
    static Timeouts values;
    return values;
}

void KlipyGifs::setExtraAuthorities(QList<QSslCertificate> authorities) {
    extraAuthorities() = std::move(authorities);
    // Connections kept open were verified against the trust before; none of them is used again.
    if (QCoreApplication::instance()) sharedClient()->clearConnectionCache();
}

// The session is the QObject parent and deletes this object; the object name is what `of` finds it
// by.
KlipyGifs::KlipyGifs(Session& session) : QObject(&session), session_(session) {
    setObjectName(QStringLiteral("klipy-gifs"));
}

KlipyGifs& KlipyGifs::of(Session& session) {
    if (auto* existing = session.findChild<KlipyGifs*>(QStringLiteral("klipy-gifs"), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new KlipyGifs(session);
}

QCoro::Task<bool> KlipyGifs::metaTrue(QString key) {
    const std::optional<Json> value = co_await session_.store().meta(key);
    // A missing value or one that is not a boolean counts as false.
    co_return value && value->is_boolean() && value->get<bool>();
}

QCoro::Task<bool> KlipyGifs::switchedOn() {
    const bool off = co_await metaTrue(QString::fromLatin1(kOffKey));
    co_return !off;
}

QCoro::Task<bool> KlipyGifs::noteSeen() {
    return metaTrue(QString::fromLatin1(kNoteKey));
}

QCoro::Task<void> KlipyGifs::setNoteSeen() {
    const QString key = QString::fromLatin1(kNoteKey);
    co_await session_.store().setMeta(key, Json(true));
}

QCoro::Task<void> KlipyGifs::setSwitchedOn(bool on) {
    // What is stored is the "off" state, so switching on writes null and a store without the key
    // means on.
    Json value = on ? Json(nullptr) : Json(true);
    const QString key = QString::fromLatin1(kOffKey);
    co_await session_.store().setMeta(key, std::move(value));
}

QCoro::Task<std::optional<GifConfig>> KlipyGifs::config() {
    // Copies: a member handed to co_return directly would be moved from.
    if (held_ && Clock::now() < heldUntil_) {
        const std::optional<GifConfig> held = *held_;
        co_return held;
    }
    // Callers that arrive while the server is being asked share that one call.
    if (!configCall_) {
        configCall_ = SharedResult<std::optional<GifConfig>>::start(askConfig());
        // When the call finishes without waiting, the reset in `askConfig` ran before this
        // assignment. Without this second reset the finished call would stay here and later
        // callers would get its old answer.
        if (configCall_->done()) configCall_.reset();
    }
    if (!configCall_) {
        const std::optional<GifConfig> held = held_ ? *held_ : std::nullopt;
        co_return held;
    }
    // A copy keeps the shared call alive for this caller, since `askConfig` resets the member when
    // it is done.
    const SharedResult<std::optional<GifConfig>> call = *configCall_;
    std::optional<GifConfig> answer = co_await call;
    co_return answer;
}

QCoro::Task<std::optional<GifConfig>> KlipyGifs::askConfig() {
    QPointer<KlipyGifs> self(this);
    std::optional<GifConfig> answer;
    try {
        answer = co_await GifConfig::fetch(session_.api());
    } catch (...) {
        answer = std::nullopt;
    }
    if (self) {
        // A missing answer is held as well, for its own period `kNoConfigHeld`, so a server
        // without GIF search is not asked again at each call.
        self->held_ = answer;
        self->heldUntil_ = Clock::now().addSecs(answer ? kConfigHeld.count() : kNoConfigHeld.count());
        self->configCall_.reset();
    }
    co_return answer;
}

QCoro::Task<bool> KlipyGifs::tabWanted() {
    // Whether the tab is shown is a plain yes or no, so any failure on the way means no.
    try {
        const bool on = co_await switchedOn();
        if (!on) co_return false;
        const std::optional<GifConfig> offered = co_await config();
        co_return offered.has_value();
    } catch (...) {
        co_return false;
    }
}

QString KlipyGifs::tidyQuery(const QString& query) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return query.trimmed().replace(space, QStringLiteral(" "));
}

QCoro::Task<QList<KlipyGif>> KlipyGifs::search(QString query, bool stickers) {
    const QString tidy = tidyQuery(query);
    // The length is counted after tidying: " a " shrinks to one character and shows the trending
    // list.
    if (tidy.size() < 2) return trending(stickers);
    return list(stickers ? QStringLiteral("stickers") : QStringLiteral("gifs"), QStringLiteral("search"), tidy);
}

QCoro::Task<QList<KlipyGif>> KlipyGifs::trending(bool stickers) {
    return list(stickers ? QStringLiteral("stickers") : QStringLiteral("gifs"), QStringLiteral("trending"), {});
}

QCoro::Task<QList<KlipyGif>> KlipyGifs::list(QString kind, QString listName, QString query) {
    QPointer<KlipyGifs> self(this);
    const std::optional<GifConfig> offered = co_await config();
    if (!offered) throw GifsProblem::offProblem();
    if (!self) throw GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    // The key has the query in lower case, so "Cat" and "cat" share one entry, while the request
    // sends the text as typed. The filter is part of it, so a changed filter does not show lists
    // fetched under the old one.
    const QString key = QStringList{kind, listName, offered->filter, query.toLower()}.join(u' ');
    if (const auto hit = cache_.constFind(key);
        hit != cache_.constEnd() && hit->at.secsTo(Clock::now()) < kListHeld.count()) {
        const QList<KlipyGif> cached = hit->list;
        co_return cached;
    }
    // Checked after the cache, so lists still held are shown during the back-off while new
    // questions fail at once.
    if (backOffUntil_ && Clock::now() < *backOffUntil_) throw GifsProblem::busyProblem();
    if (!inFlight_.contains(key)) {
        SharedResult<QList<KlipyGif>> started =
            SharedResult<QList<KlipyGif>>::start(request(*offered, kind, listName, query, key));
        // A request that finished at once has already removed its key; inserting it now would
        // leave an entry that nothing takes out.
        if (!started.done()) inFlight_.insert(key, started);
        QList<KlipyGif> answer = co_await started;
        co_return answer;
    }
    // Copied out of the table, because the request removes its entry there when it ends.
    const SharedResult<QList<KlipyGif>> joined = inFlight_.value(key);
    QList<KlipyGif> answer = co_await joined;
    co_return answer;
}

QCoro::Task<QList<KlipyGif>> KlipyGifs::request(GifConfig config, QString kind, QString listName, QString query,
                                                QString key) {
    QPointer<KlipyGifs> self(this);
    // Forgets the request in flight whichever way it ends.
    struct Forget {
        QPointer<KlipyGifs> owner;
        QString key;
        ~Forget() {
            // The QPointer makes this harmless when the object was deleted before the request
            // ended.
            if (owner) owner->inFlight_.remove(key);
        }
    } forget{self, key};

    const QString customer = co_await customerId();
    if (!self) throw GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    // The base has no trailing slash and the key holds only letters, digits, "-" and "_", so the
    // path has the form "/api/v1/KEY/gifs/search".
    QUrl url(config.apiBase + QStringLiteral("/api/v1/") + config.appKey + u'/' + kind + u'/' + listName);
    QList<QByteArray> parts;
    if (!query.isEmpty()) parts << queryPart("q", query);
    parts << queryPart("page", QStringLiteral("1")) << queryPart("per_page", QString::number(kPerPage))
          << queryPart("customer_id", customer) << queryPart("content_filter", config.filter);
    // The parts are percent-encoded already; TolerantMode keeps those escapes as they are.
    url.setQuery(QString::fromLatin1(parts.join('&')), QUrl::TolerantMode);

    const Fetched answer = co_await get(url, timeouts().list, kListCap);
    if (!self) throw GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    // Neither a status nor too many bytes means that no usable reply came, for example after a
    // timeout.
    if (!answer.status && !answer.tooBig) throw GifsProblem(QString::fromUtf8(GifsProblem::kUnreachableText));
    std::optional<Json> body;
    if (!answer.tooBig) body = json::parse(answer.body);
    // The refusal can come as status 429 or inside the body, so both start the same back-off,
    // which then holds for all lists of this object.
    if (answer.status == 429 || (body && saysTooMany(*body))) {
        backOffUntil_ = Clock::now().addSecs(kBackOff.count());
        throw GifsProblem::busyProblem();
    }
    const bool good = answer.status && *answer.status >= 200 && *answer.status <= 299 && body &&
                      body->is_object() && !(json::find(*body, "result") && *json::find(*body, "result") == Json(false));
    if (!good) throw GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    const Json* data = json::find(*body, "data");
    // The list is either "data" itself or a "data" array one level further down.
    if (data && data->is_object()) data = json::find(*data, "data");
    QList<KlipyGif> results;
    if (data && data->is_array()) {
        const bool stickers = kind == u"stickers";
        for (const Json& item : *data)
            if (std::optional<KlipyGif> gif = KlipyGif::from(item, stickers)) results.append(std::move(*gif));
    }
    // An empty result is stored too, so a search without hits is not repeated while its entry is
    // fresh.
    store(key, results);
    co_return results;
}

void KlipyGifs::store(const QString& key, QList<KlipyGif> list) {
    // An entry stored again keeps its place in the order of insertion.
    if (!cache_.contains(key)) cacheOrder_.append(key);
    cache_.insert(key, Cached{Clock::now(), std::move(list)});
    // Each key stands once in the order and a call adds at most one, so taking out the oldest
    // keeps the cache within `kMaxLists`.
    if (cacheOrder_.size() > kMaxLists) cache_.remove(cacheOrder_.takeFirst());
}

bool KlipyGifs::saysTooMany(const Json& body) {
    if (!body.is_object()) return false;
    const Json* result = json::find(body, "result");
    if (!result || *result != Json(false)) return false;
    Json said = Json("");
    if (const Json* errors = json::find(body, "errors")) said = *errors;
    else if (const Json* message = json::find(body, "message")) said = *message;
    // The whole value is turned into text, so the words are found in a plain string as well as
    // inside a nested object or array.
    const QString text = QString::fromUtf8(json::dump(said)).toLower();
    return text.contains(u"too many") || text.contains(u"rate limit") || text.contains(u"limit exceeded");
}

QCoro::Task<QString> KlipyGifs::customerId() {
    if (customerId_) {
        const QString known = *customerId_;
        co_return known;
    }
    QPointer<KlipyGifs> self(this);
    static const QRegularExpression shape(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const std::optional<Json> stored = co_await session_.store().meta(QString::fromLatin1(kCustomerKey));
    if (!self) throw GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    // Looked at again after the wait, since another request may have settled on an id meanwhile;
    // both must send the same one.
    if (customerId_) {
        const QString known = *customerId_;
        co_return known;
    }
    if (stored && stored->is_string()) {
        const QString text = QString::fromStdString(stored->get<std::string>());
        if (shape.match(text).hasMatch()) {
            customerId_ = text;
            co_return text;
        }
    }
    const QString fresh = newCustomerId();
    // Set before the write is awaited, so a request that comes in during the write uses this id
    // and does not make a second one.
    customerId_ = fresh;
    co_await session_.store().setMeta(QString::fromLatin1(kCustomerKey), Json(fresh));
    co_return fresh;
}

QString KlipyGifs::newCustomerId() {
    QByteArray bytes = crypto::randomBytes(16);
    // Sets the UUID version to 4 and keeps the low four bits: 0xAB becomes 0x4B. This is the first
    // digit of the third group, which `shape` expects to be 4.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    // Sets the top two bits to the UUID variant: 0xFF becomes 0xBF. The fourth group therefore
    // starts with 8, 9, a or b.
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' +
           hex.mid(20, 12);
}

// ---- Downloads ----

QCoro::Task<KlipyGifs::Fetched> KlipyGifs::get(QUrl url, std::chrono::milliseconds timeout, qint64 cap) {
    Fetched out;
    // An address that is not https is not requested; the empty result, without a status, looks to
    // callers like an unreachable server.
    if (!url.isValid() || url.scheme() != u"https") co_return out;
    QNetworkReply* reply = sharedClient()->get(serviceRequest(url));
    QObject guard;
    QTimer timer;
    timer.setSingleShot(true);
    // Stops reading once more than the cap came or was announced, whatever the listing said of the size.
    auto stopWhenTooBig = [reply, &out, cap] {
        // abort() can emit further signals of the reply, so the flag is set before it and ends a
        // nested call here.
        if (out.tooBig) return;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > cap) out.tooBig = true;
        if (!out.tooBig) {
            // Asks for one byte more than the cap allows, which is enough to notice an excess:
            // with a cap of 100 and 60 bytes held, at most 41 are read, and a total of 101 is too
            // big.
            out.body += reply->read(cap + 1 - out.body.size());
            if (out.body.size() > cap) out.tooBig = true;
        }
        if (out.tooBig) {
            out.body.clear();
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &guard, stopWhenTooBig);
    QObject::connect(reply, &QIODevice::readyRead, &guard, stopWhenTooBig);
    QObject::connect(&timer, &QTimer::timeout, &guard, [reply, &out] {
        out.timedOut = true;
        reply->abort();
    });
    // Started once and not renewed by arriving data, so it bounds the whole transfer and not just
    // a pause.
    timer.start(timeout);
    Finished finished(reply);
    co_await finished;
    timer.stop();
    // The handlers refer to locals of this coroutine, while the reply lives on until its deferred
    // deletion.
    QObject::disconnect(reply, nullptr, &guard, nullptr);
    if (!out.tooBig && !out.timedOut) {
        // Takes what arrived but was not read yet, under the same cap.
        out.body += reply->read(cap + 1 - out.body.size());
        if (out.body.size() > cap) {
            out.tooBig = true;
            out.body.clear();
        }
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A transfer cut off by the cap or the timer reports no status, so callers cannot take it for
    // a success.
    if (!out.timedOut && !out.tooBig && status.isValid()) out.status = status.toInt();
    reply->deleteLater();
    co_return out;
}

QCoro::Task<QByteArray> KlipyGifs::bytes(KlipyGif gif) {
    const QUrl url(gif.full, QUrl::StrictMode);
    const Fetched answer = co_await get(url, timeouts().file, kFileCap);
    if (!answer.status && !answer.tooBig) throw ApiException(502, QString::fromUtf8(kFetchFailedText));
    // The order matters: once `tooBig` is ruled out here, the check above guarantees a status to
    // look at.
    if (answer.tooBig || *answer.status < 200 || *answer.status > 299 || answer.body.isEmpty())
        throw ApiException(502, QString::fromUtf8(kFetchBadText));
    co_return answer.body;
}

QCoro::Task<std::optional<QByteArray>> KlipyGifs::picture(QString address) {
    const QUrl url(address, QUrl::StrictMode);
    const Fetched answer = co_await get(url, timeouts().preview, kPreviewCap);
    // A preview that is too big has no status either, so it ends as none like the other failures.
    if (!answer.status || *answer.status < 200 || *answer.status > 299 || answer.body.isEmpty())
        co_return std::nullopt;
    co_return answer.body;
}
