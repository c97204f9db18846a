#include "core/crypto/sealed.h"

#include "core/crypto/crypto.h"
#include "core/crypto/crypto_labels.h"
#include "core/base/encoding.h"

namespace {

constexpr qsizetype kKeySize = 32;

// HKDF of the agreement between the ephemeral key and one recipient key (computed from either side's
// private key); the salt binds both public keys.
std::optional<QByteArray> wrappingKey(QByteArrayView privateKey, QByteArrayView peerPublic,
                                      QByteArrayView ephemeralPublic, QByteArrayView recipientPublic) {
    const auto shared = crypto::x25519Shared(privateKey, peerPublic);
    if (!shared) return std::nullopt;
    const QByteArray salt = ephemeralPublic.toByteArray() + recipientPublic.toByteArray();
    const QByteArrayView info(labels::kEnvelopeWrap.data(), labels::kEnvelopeWrap.size());
    return crypto::hkdfSha256(*shared, salt, info, kKeySize);
}

QString wrapFor(qint64 recipientId, const QString& publicKey, const crypto::X25519KeyPair& ephemeral,
                const QByteArray& contentKey) {
    const auto recipientKey = encoding::fromBase64(publicKey);
    const auto wrapKey = recipientKey && recipientKey->size() == kKeySize
                             ? wrappingKey(ephemeral.privateKey, *recipientKey, ephemeral.publicKey, *recipientKey)
                             : std::nullopt;
    if (!wrapKey)
        throw crypto::CryptoError("sealed envelope: recipient " + std::to_string(recipientId) +
                                  " has no usable public key");
    return encoding::base64(crypto::aesGcmSeal(*wrapKey, contentKey));
}

std::optional<QByteArray> base64Field(const Json& object, std::string_view name) {
    const Json* text = json::find(object, name);
    if (!text || !text->is_string()) return std::nullopt;
    const std::string& chars = text->get_ref<const std::string&>();
    return encoding::fromBase64(QByteArrayView(chars.data(), qsizetype(chars.size())));
}

std::optional<Json> openOrThrow(const QString& envelope, qint64 ownId, const DeviceKeys& keys) {
    const auto parsed = json::parse(envelope.toUtf8());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json* version = json::find(*parsed, "v");
    if (!version || !version->is_number() || *version != 1) return std::nullopt;
    const Json* entries = json::find(*parsed, "k");
    if (!entries || !entries->is_object()) return std::nullopt;

    const auto wrapped = base64Field(*entries, std::to_string(ownId));
    const auto ephemeral = base64Field(*parsed, "e");
    const auto body = base64Field(*parsed, "c");
    if (!wrapped || !ephemeral || !body) return std::nullopt;

    const auto wrapKey = wrappingKey(keys.privateKey(), *ephemeral, *ephemeral, keys.publicKey());
    if (!wrapKey) return std::nullopt;
    const auto contentKey = crypto::aesGcmOpen(*wrapKey, *wrapped);
    if (!contentKey || contentKey->size() != kKeySize) return std::nullopt;
    const auto plain = crypto::aesGcmOpen(*contentKey, *body);
    if (!plain || !encoding::isUtf8(*plain)) return std::nullopt;
    auto payload = json::parse(*plain);
    if (!payload || !payload->is_object()) return std::nullopt;
    return payload;
}

}  // namespace

QString Sealed::seal(const Json& payload, const QMap<qint64, QString>& recipients) {
    const QByteArray contentKey = crypto::randomBytes(kKeySize);
    const QByteArray body = crypto::aesGcmSeal(contentKey, json::dump(payload));
    const crypto::X25519KeyPair ephemeral = crypto::x25519Generate();

    Json entries = Json::object();
    for (auto it = recipients.cbegin(); it != recipients.cend(); ++it)
        entries[std::to_string(it.key())] = wrapFor(it.key(), it.value(), ephemeral, contentKey);

    Json envelope = Json::object();
    envelope["v"] = 1;
    envelope["e"] = encoding::base64(ephemeral.publicKey);
    envelope["c"] = encoding::base64(body);
    envelope["k"] = std::move(entries);
    return QString::fromUtf8(json::dump(envelope));
}

std::optional<Json> Sealed::open(const QString& envelope, qint64 ownId, const DeviceKeys& keys) {
    try {
        return openOrThrow(envelope, ownId, keys);
    } catch (const std::exception&) {
        // A failure inside the library while opening outside input is still only "not for us".
        return std::nullopt;
    }
}

bool Sealed::hasChatNumbers(const QString& envelope) {
    const auto parsed = json::parse(envelope.toUtf8());
    if (!parsed || !parsed->is_object()) return false;
    const Json* entries = json::find(*parsed, "k");
    if (!entries || !entries->is_object()) return false;
    for (const auto& entry : entries->items()) {
        bool ok = false;
        const qint64 id = QString::fromStdString(entry.key()).toLongLong(&ok);
        if (ok && id >= kFirstChatNumber) return true;
    }
    return false;
}

std::pair<QByteArray, QString> Sealed::encryptBytes(QByteArrayView bytes) {
    const QByteArray key = crypto::randomBytes(kKeySize);
    return {crypto::aesGcmSeal(key, bytes), encoding::base64(key)};
}

QByteArray Sealed::decryptBytes(QByteArrayView sealed, const QString& keyB64) {
    const auto key = encoding::fromBase64(keyB64);
    if (!key || key->size() != kKeySize) throw crypto::CryptoError("sealed bytes: the key is not a base64 32-byte key");
    auto plain = crypto::aesGcmOpen(*key, sealed);
    if (!plain) throw crypto::CryptoError("sealed bytes: wrong key or damaged data");
    return std::move(*plain);
}
