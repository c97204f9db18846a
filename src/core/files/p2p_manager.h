// The direct-transfer manager of one account: it owns the record of every big file this device knows,
// registers the manifests met in chats, prepares local files for sending, and keeps the records in the
// local store through its host. Links, pieces and the timers that drive downloads are filled in by the
// direct-transfer work.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/files/big_file.h"
#include "core/session/session_services.h"

// How the manager reaches the session. Failures of the server calls are exceptions.
class P2PHost {
public:
    virtual ~P2PHost() = default;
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
    // The bytes of a blob one of my devices asked for, or nothing.
    virtual QCoro::Task<std::optional<QByteArray>> blobFor(QString name) = 0;
};

class P2PManager : public SessionService {
    Q_OBJECT
public:
    using NetworkCheck = std::function<QCoro::Task<bool>(QString transferId)>;
    using Progress = std::function<void(double)>;

    static constexpr std::chrono::milliseconds kSaveDelay{1000};
    static constexpr const char* kChangedText = "The file changed while it was being read.";

    explicit P2PManager(std::unique_ptr<P2PHost> host);
    ~P2PManager() override;

    void setNetworkCheck(NetworkCheck check) { networkCheck_ = std::move(check); }
    // Loads the saved records, once per manager; transfers that were under way wait for a new start.
    QCoro::Task<void> start();
    void dispose() override;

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

    // A named blob ("media:" + media id) from one of my other devices, or nothing when none has it.
    QCoro::Task<std::optional<QByteArray>> fetchBlob(QString name);

private:
    BigFile* put(BigFile file);
    QCoro::Task<void> saveNow();
    // Starts a save without waiting for it.
    void runSave();
    void saveSoon();
    void tell();

    std::unique_ptr<P2PHost> host_;
    NetworkCheck networkCheck_;
    std::vector<std::unique_ptr<BigFile>> files_;
    QHash<QString, BigFile*> byId_;
    QTimer saveTimer_;
    bool dirty_ = false;
    bool started_ = false;
};
