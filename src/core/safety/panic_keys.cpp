/*
 * Creates a recording's random key with its first envelope, finds and opens envelopes again, and
 * seals whole files under such a key. create collects the recipients, this device first and then
 * the server's holders, and falls back on a list kept in memory per account when the request
 * fails. openAny and countOf both go through envelopesOf, so a recording with many envelopes and
 * one with a single envelope are told apart in one place. sealPartFile needs no envelope: it takes
 * the bare key and does its work on a worker thread.
 */
#include "core/safety/panic_keys.h"

#include <QFile>
#include <QMap>
#include <stdexcept>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/base/worker.h"
#include "core/session/session.h"

namespace {

constexpr qsizetype kPublicKeyBytes = 32;

// The envelope payload {"k": base64 of the key}; built outside the coroutines (GCC 12 cannot
// brace-initialise JSON from literals inside one).
Json keyPayload(const QByteArray& key) {
    Json payload = Json::object();
    payload["k"] = encoding::base64(key);
    return payload;
}

// A holder the key is sealed for: an integer device id and a text key, on one of my devices or a
// device allowed to watch. A key that is not a 32-byte X25519 key in base64 is left out as well, so that
// one bad entry in the server's list cannot stop a recording from starting.
std::optional<std::pair<qint64, QString>> holderOf(const Json& entry) {
    const Json* id = json::find(entry, "device_id");
    const std::optional<QString> key = json::optString(entry, "identity_key");
    if (!id || !id->is_number_integer() || !key) return std::nullopt;
    if (!json::flag(entry, "mine") && !json::flag(entry, "can_watch")) return std::nullopt;
    if (!PanicKey::usableKey(*key)) return std::nullopt;
    return std::make_pair(id->get<qint64>(), *key);
}

}  // namespace

QHash<QString, Json>& PanicKey::holders() {
    // Shared by all calls of create and keyed by account id, so one account's holders do not reach
    // another's envelope. The hash has no lock, so its users must stay on one thread.
    static QHash<QString, Json> lists;
    return lists;
}

QCoro::Task<std::pair<QByteArray, QString>> PanicKey::create(Session& session) {
    if (!session.keys()) throw std::runtime_error("This device's keys are not loaded yet.");
    // The id and the keys are handed over by value and live in the other coroutine's frame, so
    // during the holder request it depends on the Api but not on the session's loaded keys.
    co_return co_await create(session.api(), session.account().id(), session.account().deviceId(),
                              *session.keys());
}

QCoro::Task<std::pair<QByteArray, QString>> PanicKey::create(Api& api, QString accountId, qint64 deviceId,
                                                             DeviceKeys keys) {
    const QByteArray key = crypto::randomBytes(kKeyBytes);
    QMap<qint64, QString> recipients;
    // Put in before the list is asked for, so the envelope names this device even when no list can
    // be had.
    recipients.insert(deviceId, keys.publicB64());

    std::optional<Json> list;
    try {
        const Json answer = co_await api.get(QStringLiteral("/panic/holders"), {.timeout = kHoldersTimeout});
        const Json* devices = json::find(answer, "devices");
        // An answer without a device list counts as an empty list and replaces the kept one. The
        // kept list is used only after an exception.
        list = devices && devices->is_array() ? *devices : Json::array();
        holders().insert(accountId, *list);
    } catch (...) {
        // When nothing was kept for the account either, list stays unset and this device remains
        // the sole recipient.
        const auto kept = holders().constFind(accountId);
        if (kept != holders().constEnd()) list = *kept;
    }
    if (list)
        for (const Json& entry : *list)
            if (const auto holder = holderOf(entry)) recipients.insert(holder->first, holder->second);

    co_return std::make_pair(key, Sealed::seal(keyPayload(key), recipients));
}

QList<Json> PanicKey::envelopesOf(const Json& recording) {
    if (!recording.is_object()) return {};
    const Json* many = json::find(recording, "sealed_keys");
    // An empty list counts as absent, so the single "sealed_key" is still looked at.
    if (many && many->is_array() && !many->empty()) return QList<Json>(many->begin(), many->end());
    const Json* one = json::find(recording, "sealed_key");
    // A map yields at least one entry, null if it has no envelope at all; openWith and countOf
    // skip it because it is not a text.
    return {one ? *one : Json()};
}

std::optional<QByteArray> PanicKey::openWith(const QList<Json>& envelopes, qint64 deviceId,
                                             const DeviceKeys& keys) {
    // An entry that does not lead to a key just moves the search on, so an envelope sealed for
    // other devices may stand before this device's own.
    for (const Json& envelope : envelopes) {
        if (!envelope.is_string()) continue;
        const std::optional<Json> opened =
            Sealed::open(QString::fromStdString(envelope.get<std::string>()), deviceId, keys);
        if (!opened || !opened->is_object()) continue;
        const std::optional<QString> text = json::optString(*opened, "k");
        if (!text) continue;
        if (std::optional<QByteArray> key = encoding::fromBase64(*text)) return key;
    }
    return std::nullopt;
}

std::optional<QByteArray> PanicKey::openAny(const Session& session, const Json& recording) {
    if (!session.keys()) return std::nullopt;
    return openWith(envelopesOf(recording), session.account().deviceId(), *session.keys());
}

bool PanicKey::usableKey(const QString& identityKey) {
    const std::optional<QByteArray> raw = encoding::fromBase64(identityKey);
    // The decoded length counts, not that of the text: 32 bytes are 44 characters in padded
    // base64.
    return raw && raw->size() == kPublicKeyBytes;
}

int PanicKey::countOf(const Json& recording) {
    int count = 0;
    // Counts texts without opening them, so envelopes for other devices are included, and a
    // recording without envelopes gives 0.
    for (const Json& envelope : envelopesOf(recording))
        if (envelope.is_string()) ++count;
    return count;
}

QString sha256Hex(QByteArrayView bytes) {
    return QString::fromLatin1(crypto::sha256(bytes).toHex());
}

QCoro::Task<std::pair<QByteArray, QString>> sealPartFile(QByteArray key, QString path) {
    // A named job: a temporary lambda inside the co_await expression is destroyed twice by GCC 12.
    auto job = [key = std::move(key), path = std::move(path)] {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("panic files: cannot read the file");
        const QByteArray plain = in.readAll();
        // Returns before sealing: an encrypted empty file would still have a nonce and a tag and
        // would look like a real piece. Callers recognise this case by the empty bytes.
        if (plain.isEmpty()) return std::make_pair(QByteArray(), QString());
        QByteArray sealed = PinKeys::encryptBytes(key, plain);
        // The digest covers the sealed bytes, so it can be checked without the key. It must be
        // taken before the next line moves them away.
        QString digest = sha256Hex(sealed);
        return std::make_pair(std::move(sealed), std::move(digest));
    };
    co_return co_await worker::run(std::move(job));
}
