// This device's index of the account's own panic recordings whose pieces lie, or may lie, here: each made
// on this device, and each own recording made elsewhere of which this device keeps a copy. Per folder:
// {"dir": folder, "at": start time, "id": server id once known, "vk": the recording key sealed to the
// hidden-chats vault's public key (pseudo device 0), "sk": for a recording made here, the key's envelope
// as the recorder made it (sealed to this device and the recording's holders)}, kept whole in the local
// store's meta "panic_vault". With "sk" a recording that never reached the server keeps its key across
// restarts, and the catch-up can still create it on the server.
// The index also joins a recording's sound from the pieces here and on the server, and deletes a
// recording's pieces.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/base/shared_result.h"
#include "core/crypto/device_keys.h"
#include "core/safety/panic_audio.h"
#include "core/session/session_services.h"

class Api;
class LocalStore;

class PanicVault : public SessionService {
    Q_OBJECT
public:
    static constexpr const char* kMetaKey = "panic_vault";
    // Shown when a recording has pieces but no key on this device opens them.
    static constexpr const char* kNoKeyText =
        "This recording can't be opened on this device: its key isn't here.";

    // What the index reads of its session, each asked at the moment it is needed: this device's key pair,
    // the vault's public key (base64) and the vault's key pair while the vault is unlocked.
    struct Sources {
        std::function<std::optional<DeviceKeys>()> deviceKeys;
        std::function<std::optional<QString>()> vaultPub;
        std::function<std::optional<DeviceKeys>()> vaultKeys;
    };

    struct KeepOptions {
        std::optional<QString> at;
        std::optional<QString> id;
        std::optional<QByteArray> key;
        std::optional<QString> sealedKey;  // the envelope of the key, kept once
    };

    PanicVault(LocalStore& store, Api& api, qint64 deviceId, Sources sources);

    // Folder name to entry, in the order of first insertion.
    const Json& entries() const { return entries_; }
    bool loaded() const { return loaded_; }

    // Reads the stored index once; callers at the same time share the one read.
    QCoro::Task<void> load();
    // Adds the folder's entry or completes it: "at" and "dir" stay as first kept, a given id replaces the
    // old one, a key is sealed to the vault once, when a vault exists, and the key's envelope is kept
    // once. Saves and notifies.
    QCoro::Task<void> keep(QString folder, KeepOptions options);
    // Deletes the pieces and entries of every recording whose id or folder is `idOrFolder`; saves and
    // notifies.
    QCoro::Task<void> forget(QString idOrFolder);
    // The recording key from the vault's copy, while the vault is unlocked; nothing otherwise.
    QCoro::Task<std::optional<QByteArray>> keyOf(QString folder);
    // The recording's sound joined from the pieces here and on the server. The server's failures only
    // leave pieces out; pieces that no key here opens fail the call with `kNoKeyText`.
    QCoro::Task<PanicAudio> assemble(std::optional<QString> folder, std::optional<QString> id);
    // Seals to the vault the key of every entry that has an id but no vault copy, where the server's
    // envelopes open on this device.
    QCoro::Task<void> sealMissing();

private:
    QCoro::Task<bool> readIndex();
    QCoro::Task<void> save();
    QCoro::Task<std::optional<Json>> recording(QString id);
    void sealForVault(Json& entry, const QByteArray& key) const;
    void notify();

    LocalStore& store_;
    Api& api_;
    qint64 deviceId_;
    Sources sources_;
    Json entries_ = Json::object();
    bool loaded_ = false;
    std::optional<SharedResult<bool>> loading_;
};
