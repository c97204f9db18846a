// The per-session client of the outside GIF and sticker search service KLIPY. The program's own server
// says whether GIF search is offered, with which application key, content filter and service address;
// the client asks the service's search and trending lists for GIFs or stickers, keeps their answers for a
// while, backs off when the service asks it to slow down, and turns each answer item into a result with a
// small preview address and the address of the file that is sent. It also downloads those files, always
// with a cap on the bytes read while they stream in.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/shared_result.h"

class Api;
class Session;

// What the program's server allows.
struct GifConfig {
    // The key of the service account: letters, digits, "-" and "_" only, never empty; it goes into the
    // request path.
    QString appKey;
    // "off", "low", "medium" or "high".
    QString filter;
    // The service's address ("https://host[:port]", no path); the public service unless the server names
    // another.
    QString apiBase;

    // The public service, used when the server names no address of its own.
    static constexpr const char* kDefaultApiBase = "https://api.klipy.com";

    // GET "/gifs/config" with a 4-second time-out; any failure gives none.
    static QCoro::Task<std::optional<GifConfig>> fetch(Api& api);
    // None unless the value is (or nests under "data", "gifs" or "config") an object of provider "klipy",
    // switched on, with a usable key and address.
    static std::optional<GifConfig> from(const Json& value);

    bool operator==(const GifConfig&) const = default;
};

// One result.
struct KlipyGif {
    QString title;    // trimmed; may be empty
    QString id;       // A-Z, a-z, 0-9, "_" and "-" only; never empty
    QString preview;  // "https://" address of a small rendition, for the grid
    QString full;     // "https://" address of the rendition that is downloaded and sent

    // None when the item is not a usable result of this kind.
    static std::optional<KlipyGif> from(const Json& item, bool stickers);

    bool operator==(const KlipyGif&) const = default;
};

// The one failure of the search; its message is shown as it is.
class GifsProblem : public std::exception {
public:
    static constexpr const char* kOffText = "GIFs are off on this server.";
    static constexpr const char* kBusyText = "GIFs are busy right now, try again in a bit.";
    static constexpr const char* kUnreachableText = "Can't reach GIFs. Check your connection.";
    static constexpr const char* kBrokenText = "GIFs aren't working right now. Try again later.";

    GifsProblem(QString message, bool busy = false, bool off = false);
    static GifsProblem offProblem() { return GifsProblem(QString::fromUtf8(kOffText), false, true); }
    static GifsProblem busyProblem() { return GifsProblem(QString::fromUtf8(kBusyText), true, false); }

    const QString& message() const { return message_; }
    bool busy() const { return busy_; }
    bool off() const { return off_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    bool busy_;
    bool off_;
    std::string what_;
};

class KlipyGifs : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kOffKey = "gif_search_off";
    static constexpr const char* kNoteKey = "klipy_note_ok";
    static constexpr const char* kCustomerKey = "klipy_customer_id";

    static constexpr std::chrono::seconds kConfigHeld{1800};
    static constexpr std::chrono::seconds kNoConfigHeld{120};
    static constexpr std::chrono::seconds kListHeld{600};
    static constexpr std::chrono::seconds kBackOff{120};
    static constexpr int kMaxLists = 50;
    static constexpr int kPerPage = 30;
    static constexpr qint64 kStickerLimit = 4'194'304;
    static constexpr qint64 kGifLimit = 8'388'608;
    // The most bytes read of any answer of the service, whatever it says of its size: a file to send, a
    // preview and a list.
    static constexpr qint64 kFileCap = kGifLimit;
    static constexpr qint64 kPreviewCap = 2'097'152;
    static constexpr qint64 kListCap = 4'194'304;

    static constexpr const char* kFetchFailedText = "Couldn't get that GIF. Check your connection.";
    static constexpr const char* kFetchBadText = "Couldn't get that GIF. Try another one.";

    // How long the service's requests may take; tests shorten them.
    struct Timeouts {
        std::chrono::milliseconds config{4000};
        std::chrono::milliseconds list{12000};
        std::chrono::milliseconds file{30000};
        std::chrono::milliseconds preview{12000};
    };
    static Timeouts& timeouts();
    // Certificate authorities trusted for the service besides the system's: none in the program; tests
    // name the authority of their local service here (verification always stays on).
    static void setExtraAuthorities(QList<QSslCertificate> authorities);

    // The session's instance, made on first use; it lives as long as the session and never keeps it alive.
    static KlipyGifs& of(Session& session);

    // False only when the user switched GIF search off.
    QCoro::Task<bool> switchedOn();
    // True once the user accepted the note that KLIPY sees what is searched.
    QCoro::Task<bool> noteSeen();
    // The server's answer, held for a while; none when it offers no GIF search (never fails).
    QCoro::Task<std::optional<GifConfig>> config();
    // Switched on and offered by the server; false on any failure.
    QCoro::Task<bool> tabWanted();
    // A query of 2 or more characters (trimmed, runs of white space made one space) searches; anything
    // shorter gives the trending list. Fails with GifsProblem.
    QCoro::Task<QList<KlipyGif>> search(QString query, bool stickers);
    QCoro::Task<QList<KlipyGif>> trending(bool stickers);
    // The pseudonymous id sent with every request, kept per account.
    QCoro::Task<QString> customerId();

    // The bytes of a result's full file (2xx, not empty, at most kFileCap); ApiException 502 otherwise.
    QCoro::Task<QByteArray> bytes(KlipyGif gif);
    // The bytes of a preview picture of the service, or none (failed, empty, too big or not https).
    QCoro::Task<std::optional<QByteArray>> picture(QString address);

    QCoro::Task<void> setNoteSeen();
    QCoro::Task<void> setSwitchedOn(bool on);

    // A random UUID version 4 in lower case.
    static QString newCustomerId();
    // Whether an answer body says too many requests.
    static bool saysTooMany(const Json& body);
    // Query text as searched: trimmed, every run of white space one space.
    static QString tidyQuery(const QString& query);

    // What one request of the service brought back.
    struct Fetched {
        std::optional<int> status;  // none: not sent, not answered, or timed out
        bool timedOut = false;
        bool tooBig = false;  // more than the cap came (or was announced) and reading stopped
        QByteArray body;
    };
    // One GET of the service through the shared client, reading at most `cap` bytes.
    static QCoro::Task<Fetched> get(QUrl url, std::chrono::milliseconds timeout, qint64 cap);

private:
    explicit KlipyGifs(Session& session);

    struct Cached {
        QDateTime at;
        QList<KlipyGif> list;
    };

    QCoro::Task<QList<KlipyGif>> list(QString kind, QString listName, QString query);
    QCoro::Task<QList<KlipyGif>> request(GifConfig config, QString kind, QString listName, QString query,
                                         QString key);
    void store(const QString& key, QList<KlipyGif> list);
    QCoro::Task<std::optional<GifConfig>> askConfig();
    QCoro::Task<bool> metaTrue(QString key);

    Session& session_;
    std::optional<std::optional<GifConfig>> held_;
    QDateTime heldUntil_;
    std::optional<SharedResult<std::optional<GifConfig>>> configCall_;
    QHash<QString, Cached> cache_;
    QStringList cacheOrder_;
    QHash<QString, SharedResult<QList<KlipyGif>>> inFlight_;
    std::optional<QDateTime> backOffUntil_;
    std::optional<QString> customerId_;
};
