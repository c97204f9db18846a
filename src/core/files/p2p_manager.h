// The direct-transfer manager of one account: it owns the record of every big file this device knows,
// registers the manifests met in chats, prepares local files for sending, keeps the records in the local
// store through its host, announces this device as a seed, finds the seeds of a download, sets up direct
// links through small signals the server relays, and owns every open link and file handle of the
// transfers. What travels over an open link (pieces, blobs) is the piece exchange's.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/completer.h"
#include "core/base/json.h"
#include "core/files/big_file.h"
#include "core/files/peer_link.h"
#include "core/session/session_services.h"

// How the manager reaches the session. Failures of the server calls are exceptions.
class P2PHost {
public:
    virtual ~P2PHost() = default;
    // This device's id: signals from it and seeds equal to it are ignored.
    virtual qint64 deviceId() const = 0;
    // The server lists this device as a seed of the transfer, complete or partial.
    virtual QCoro::Task<void> announce(QString transferId, qint64 chatId, qint64 bytes, bool complete) = 0;
    // Keeps the map as the local store's meta value "p2p".
    virtual QCoro::Task<void> saveState(Json state) = 0;
    // The map last saved, or nothing.
    virtual QCoro::Task<std::optional<Json>> loadState() = 0;

    // Seals the body for one device and posts it as a per-device signal, with the chat when it has one.
    virtual QCoro::Task<void> signal(qint64 deviceId, std::optional<qint64> chatId, Json body) = 0;
    // The server's seeds of the transfer (each map has "device_id" and "online"); empty when none.
    virtual QCoro::Task<QList<Json>> seeds(QString transferId) = 0;
    // This device no longer seeds the transfer.
    virtual QCoro::Task<void> forgetSeed(QString transferId) = 0;
    // This account's other devices that are fresh, the latest seen first.
    virtual QCoro::Task<QList<qint64>> myOtherDevices() = 0;
    // Whether a download in this chat must wait for the person's consent.
    virtual bool needsConsent(qint64 chatId) = 0;
    // Whether a blob of this name offered by one of my devices is wanted now.
    virtual QCoro::Task<bool> wantsBlob(QString name) = 0;
    // Takes a blob one of my devices sent.
    virtual QCoro::Task<void> gotBlob(QString name, Json meta, QByteArray bytes) = 0;
    // The same, knowing which of my devices offers or sent the blob; by default the device is not looked at.
    virtual QCoro::Task<bool> wantsBlobFrom(qint64 device, QString name) {
        Q_UNUSED(device);
        return wantsBlob(std::move(name));
    }
    virtual QCoro::Task<void> gotBlobFrom(qint64 device, QString name, Json meta, QByteArray bytes) {
        Q_UNUSED(device);
        return gotBlob(std::move(name), std::move(meta), std::move(bytes));
    }
    // The bytes of a blob one of my devices asked for, or nothing.
    virtual QCoro::Task<std::optional<QByteArray>> blobFor(QString name) = 0;
};

class ClockTimer;
class RandomFile;

// One open link of a transfer, with the device at its other end.
struct P2PConn {
    std::shared_ptr<PeerLink> link;
    qint64 device = 0;
    // The pieces the other device holds, once it has said so.
    std::optional<QByteArray> peerHave;
    // The pieces asked of this link and not yet received.
    QSet<qint64> asked;
    // When the link last delivered accepted piece data, or when a request went out while none was open.
    QDateTime lastData;
    // When anything last arrived on the link (it opened, or a message or frame came).
    QDateTime lastHeard;
    // Pieces the other device asked for, in order, not yet sent.
    QList<qint64> queue;
    // The send loop of this link is running.
    bool serving = false;
    // Bad frames plus bad pieces from this device.
    int bad = 0;
};

// One named blob to push to one of my devices; its bytes are made when its turn comes (none skips it).
struct BlobItem {
    QString what;
    Json meta = Json::object();
    std::function<QCoro::Task<std::optional<QByteArray>>()> data;
};

class P2PManager : public SessionService {
    Q_OBJECT
public:
    using NetworkCheck = std::function<QCoro::Task<bool>(QString transferId)>;
    using Progress = std::function<void(double)>;

    static constexpr std::chrono::milliseconds kSaveDelay{1000};
    static constexpr std::chrono::milliseconds kWantWait{25000};
    static constexpr std::chrono::milliseconds kLinkWait{40000};
    static constexpr std::chrono::milliseconds kRetryPeriod{120000};
    static constexpr std::chrono::milliseconds kFirstRetry{2000};
    static constexpr std::chrono::milliseconds kTickPeriod{1000};
    static constexpr std::chrono::milliseconds kReaskDelay{3000};
    static constexpr qint64 kSendBufferLimit = 4194304;
    static constexpr qint64 kAnnounceAgainSecs = 24 * 3600;
    static constexpr qint64 kWantMaxAgeSecs = 604800;
    static constexpr qint64 kBlobWantMaxAgeSecs = 120;
    static constexpr qint64 kSignalMaxAgeSecs = 90;
    // Piece frames and blob frames: a 4-byte index (FF FF FF FF for blobs), a 4-byte offset, then data.
    static constexpr qint64 kFrameData = 65536;
    static constexpr qint64 kFrameHeader = 8;
    static constexpr int kMaxAskedPerLink = 2;
    static constexpr int kMaxBad = 2;
    static constexpr qint64 kStallSecs = 60;
    // A link on which nothing arrived for this long gives way to a new want from the same device.
    static constexpr qint64 kQuietLinkSecs = 10;
    static constexpr std::chrono::milliseconds kFinishStep{100};
    static constexpr int kFinishSteps = 50;
    // Blobs between my devices.
    static constexpr qint64 kMaxBlob = 268435456;
    static constexpr std::chrono::milliseconds kGotWait{120000};
    static constexpr std::chrono::milliseconds kFetchWait{30000};
    static constexpr std::chrono::milliseconds kEndWait{200};
    static constexpr int kWantDevices = 4;
    static constexpr const char* kWriteFailedText = "Couldn't write the file: ";
    // Wants a download keeps out (with its open links); links a seed keeps per file.
    static constexpr int kMaxWants = 4;
    static constexpr int kMaxLinksPerFile = 8;

    static constexpr const char* kChangedText = "The file changed while it was being read.";
    static constexpr const char* kMineGoneText =
        "The file is no longer where it was, so nobody else can download it.";
    static constexpr const char* kReceivedGoneText = "The file was moved or deleted on this device.";
    static constexpr const char* kNoRoomText = "Couldn't make room for the file: ";
    static constexpr const char* kWifiText = "Waiting for Wi-Fi. Click \"Use mobile data\" to go now.";
    static constexpr const char* kNoServerText = "Can't reach the server to find the sender. Trying again soon.";
    static constexpr const char* kNobodyText =
        "Nobody who has this file is online. It carries on by itself when they are.";
    static constexpr const char* kNoAnswerText = "Waiting for the other device to answer.";
    static constexpr const char* kNoDirectText =
        "Couldn't connect directly to the other device (big files never go through our server). Try again "
        "on Wi-Fi.";
    static constexpr const char* kNoFileText = "no file";
    static constexpr const char* kFinishingText = "finishing";

    // Without a link factory no link is ever offered or answered.
    explicit P2PManager(std::unique_ptr<P2PHost> host, std::unique_ptr<PeerLinks> links = {});
    ~P2PManager() override;

    void setNetworkCheck(NetworkCheck check) { networkCheck_ = std::move(check); }
    // Loads the saved records, once per manager; transfers that were under way wait for a new start.
    // Then marks what was under way as waiting, starts the timers (a retry 2 s later) and checks the
    // files this device seeds without waiting for that.
    QCoro::Task<void> start();
    void dispose() override;

    // A per-device signal from another device, tagged with its chat when it has one.
    QCoro::Task<void> onSignal(qint64 fromDevice, std::optional<qint64> chatId, Json body);

    // Starts, resumes or retries a download; `anyway` gives the consent a chat may need.
    QCoro::Task<void> download(QString transferId, bool anyway = false);
    QCoro::Task<void> pause(QString transferId);
    QCoro::Task<void> cancel(QString transferId);
    QCoro::Task<void> useMobile(QString transferId);
    QCoro::Task<void> stopSharing(QString transferId);
    // The share of pieces the best-served peer holds; 1 once delivered.
    double sentProgress(const QString& transferId) const;
    // The open links of a transfer, in opening order.
    const std::vector<std::shared_ptr<P2PConn>>& connsOf(const QString& transferId) const;

    // Moves the finished ".part" file into place, marks the record done and announces this device as a
    // complete seed. Called once the last piece passed its check.
    QCoro::Task<void> completeDownload(QString transferId);
    // The one open file of the transfer that every piece read and write goes through; fails with
    // kNoFileText without a path and kFinishingText while the file is moved into place.
    QCoro::Task<std::shared_ptr<RandomFile>> handleFor(QString transferId);

    // The record of a manifest met in a stored, received or imported message: the known record for its
    // "tid" unchanged, else a new received record; null when the manifest breaks a rule.
    const BigFile* onManifest(qint64 chatId, const Json& manifest);
    const BigFile* byId(const QString& transferId) const;
    // Records in the order they became known.
    std::vector<const BigFile*> files() const;

    // Hashes the local file piece by piece (each piece on a worker thread, one piece in memory at a time),
    // then registers and saves it as my complete file and announces this device as its seed. The
    // progress function gets the share of pieces hashed. A file shorter than `size` fails with
    // kChangedText; open and read failures pass on; on any failure nothing is registered.
    QCoro::Task<const BigFile*> prepare(qint64 chatId, QString name, QString path, qint64 size,
                                        Progress progress = {});

    // A named blob ("media:" + media id) from one of my other devices, or nothing when none has it within
    // kFetchWait. Calls for one name at once share one wait.
    QCoro::Task<std::optional<QByteArray>> fetchBlob(QString name);
    // Pushes the blobs in order over one direct link to one of my devices; true once the first of them
    // was acknowledged. An item not acknowledged within kGotWait ends the push.
    QCoro::Task<bool> pushBlobs(qint64 deviceId, QList<BlobItem> items);

private:
    using LinkGate = Completer<std::shared_ptr<PeerLink>>;
    using HandleSlot = Completer<std::shared_ptr<RandomFile>>;

    BigFile* put(BigFile file);
    BigFile* record(const QString& transferId) const { return byId_.value(transferId, nullptr); }
    QCoro::Task<void> seedCheck();
    QCoro::Task<bool> networkAllows(QString transferId);
    // Runs the function after the delay on the program's clock, unless the manager is disposed by then.
    void after(std::chrono::milliseconds delay, std::function<void()> run);

    QCoro::Task<void> ask(QString transferId);
    void judge(const QString& transferId);
    void retryAll();
    void attach(const QString& transferId, std::shared_ptr<PeerLink> link, qint64 device);
    void drop(const QString& transferId, P2PConn* conn);
    bool hasLinkWith(const QString& transferId, qint64 device) const;
    std::shared_ptr<P2PConn> linkWith(const QString& transferId, qint64 device) const;
    int openLinks(const QString& transferId) const;
    QCoro::Task<void> closeLinks(QString transferId);
    QCoro::Task<void> closeHandle(QString transferId);
    QCoro::Task<void> openHandle(QString transferId, QString path, bool write, std::shared_ptr<HandleSlot> slot);
    QCoro::Task<void> onWant(qint64 from, std::optional<qint64> chatId, Json body);
    QCoro::Task<void> onOffer(qint64 from, std::optional<qint64> chatId, Json body);
    QCoro::Task<void> onAnswer(qint64 from, Json body);
    // A gate that the link's opening completes and that fails after kLinkWait; failed at dispose.
    LinkGate gateFor(PeerLinkReady ready);
    QCoro::Task<void> watchOffer(QString cid, QString transferId, qint64 device, LinkGate gate);
    QCoro::Task<void> watchAnswer(QString transferId, qint64 device, LinkGate gate,
                                  std::function<QCoro::Task<void>()> close);

    // The piece exchange's side of a link: its greeting, its messages, more requests, the 1 s tick, and
    // the blob signals.
    void sendHello(const QString& transferId, P2PConn& conn);
    void onLinkText(const QString& transferId, P2PConn* conn, const QString& text);
    void onLinkBytes(const QString& transferId, P2PConn* conn, const QByteArray& bytes);
    void requestMore(const QString& transferId);
    void tick();
    QCoro::Task<void> onBlobSignal(qint64 from, std::optional<qint64> chatId, QString kind, Json body);

    std::shared_ptr<P2PConn> connOf(const QString& transferId, const P2PConn* conn) const;
    std::optional<qint64> pick(const BigFile& file, const P2PConn& conn) const;
    QCoro::Task<void> takeFrame(QString transferId, std::shared_ptr<P2PConn> conn, QByteArray bytes);
    QCoro::Task<void> verify(QString transferId, std::shared_ptr<P2PConn> conn, qint64 piece);
    QCoro::Task<void> serve(QString transferId, std::shared_ptr<P2PConn> conn);
    QCoro::Task<QByteArray> readFor(QString transferId, qint64 offset, qint64 length);
    QCoro::Task<void> writeFailed(QString transferId, QString error);
    void sentTo(const QString& transferId, const P2PConn& conn);
    void sendOn(std::shared_ptr<PeerLink> link, Json message);
    // The payload a frame of this link may carry.
    static qint64 frameDataFor(const PeerLink& link);
    // Waits on the program's clock; ends early when the manager is disposed.
    QCoro::Task<void> sleep(std::chrono::milliseconds delay);

    QCoro::Task<void> announcePartly(QString transferId);
    QCoro::Task<void> serveBlobWant(qint64 from, QString what);
    QCoro::Task<void> pushQuietly(qint64 device, QList<BlobItem> items);
    QCoro::Task<void> takeBlobOffer(qint64 from, QString cid, QString what, QString sdp);
    void receiveBlobs(std::shared_ptr<PeerLink> link, qint64 from);
    QCoro::Task<void> blobDone(std::shared_ptr<PeerLink> link, qint64 from, QString name, Json meta, QByteArray bytes);
    QCoro::Task<bool> isMyOtherDevice(qint64 device);
    QCoro::Task<void> saveNow();
    // Tells the server this device seeds the whole file; on success notes when, and saves soon.
    QCoro::Task<void> announceComplete(QString transferId);
    // This device no longer seeds the transfer; a failure of the request changes nothing here.
    QCoro::Task<void> forgetSeedQuietly(QString transferId);
    // Starts a save without waiting for it.
    void runSave();
    void saveSoon();
    void tell();

    std::unique_ptr<P2PHost> host_;
    std::unique_ptr<PeerLinks> links_;
    NetworkCheck networkCheck_;
    std::vector<std::unique_ptr<BigFile>> files_;
    QHash<QString, BigFile*> byId_;
    QHash<QString, PendingOffer> pendingOffers_;
    QHash<QString, qint64> offerTargets_;
    QHash<QString, std::vector<std::shared_ptr<P2PConn>>> conns_;
    QHash<QString, std::shared_ptr<HandleSlot>> handles_;
    QSet<QString> finishing_;
    QHash<QString, QHash<qint64, qint64>> received_;
    QHash<QString, QHash<qint64, P2PConn*>> inflight_;
    QHash<QString, QSet<qint64>> checking_;
    std::vector<std::shared_ptr<PeerLink>> blobLinks_;
    QHash<QString, Completer<std::optional<QByteArray>>> fetches_;
    std::vector<Completer<void>> sleepers_;
    std::vector<LinkGate> gates_;
    ClockTimer* retryTimer_;
    ClockTimer* tickTimer_;
    ClockTimer* saveTimer_;
    bool dirty_ = false;
    bool started_ = false;
};
