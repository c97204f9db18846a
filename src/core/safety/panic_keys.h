// The key of a panic recording and its envelopes, the digest of sealed pieces and the sealing of a whole
// file on a worker thread.
//
// Every recording has its own random 32-byte key; each piece is sealed with it (AES-256-GCM: nonce, then
// ciphertext, then tag) before it touches the disk or the network, and the key itself travels only in
// sealed envelopes {"k": base64 key} for chosen devices: this device, the account's other devices and
// the devices of trusted contacts who may watch.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "core/crypto/device_keys.h"

class Api;
class Session;

class PanicKey {
public:
    static constexpr qsizetype kKeyBytes = 32;
    static constexpr std::chrono::milliseconds kHoldersTimeout{3'000};

    // A fresh key and its envelope for this device and every holder GET /panic/holders names as mine or
    // as allowed to watch. A slow or failed holder request never stops it: the account's last holder list
    // is used, else this device alone. Sealing failures reach the caller.
    static QCoro::Task<std::pair<QByteArray, QString>> create(Session& session);
    static QCoro::Task<std::pair<QByteArray, QString>> create(Api& api, QString accountId, qint64 deviceId,
                                                              DeviceKeys keys);

    // The envelopes a recording map carries: "sealed_keys" when it is a non-empty list, otherwise a list
    // of the one "sealed_key" value (null when absent); empty for anything that is not a map.
    static QList<Json> envelopesOf(const Json& recording);
    // The key from the first entry that is a text, opens for this device to a map whose "k" is base64
    // text; nothing when none does.
    static std::optional<QByteArray> openWith(const QList<Json>& envelopes, qint64 deviceId,
                                              const DeviceKeys& keys);
    // `openWith` of the recording's envelopes with this device's id and keys.
    static std::optional<QByteArray> openAny(const Session& session, const Json& recording);
    // The number of texts among the recording's envelopes.
    static int countOf(const Json& recording);
    // Whether a holder's identity key can be sealed to: a 32-byte X25519 key in standard base64.
    static bool usableKey(const QString& identityKey);

private:
    // The last holder list each account received; kept for the whole run of the program.
    static QHash<QString, Json>& holders();
};

// SHA-256 of the bytes as 64 lower-case hex digits.
QString sha256Hex(QByteArrayView bytes);

// Reads the whole file and seals it under the key on a worker thread: the sealed bytes and their digest,
// or empty bytes and "" for an empty file. Throws std::runtime_error when the file cannot be read and
// crypto::CryptoError for a key that is not 32 bytes.
QCoro::Task<std::pair<QByteArray, QString>> sealPartFile(QByteArray key, QString path);
