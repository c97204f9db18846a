/*
 * Creates X25519 key pairs, turns them into storage text and back, and derives further pairs from
 * them. loadOrCreate joins these steps: it restores the text found under the account's name, or
 * generates a pair and writes it. toStorage and fromStorage have to agree on field names and
 * base64 form, or saved keys no longer load.
 */
#include "core/crypto/device_keys.h"

#include "core/crypto/crypto_labels.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "platform/secure_key_value.h"

namespace {

// The 32 key bytes of one storage field, or KeyFormatError naming the field (never its value).
QByteArray keyField(const Json& object, std::string_view name) {
    const auto text = json::optString(object, name);
    const auto bytes = text ? encoding::fromBase64(*text) : std::nullopt;
    if (!bytes || bytes->size() != 32)
        throw KeyFormatError("device keys: \"" + std::string(name) + "\" is not a base64 32-byte key");
    return *bytes;
}

}  // namespace

DeviceKeys DeviceKeys::generate() { return DeviceKeys(crypto::x25519Generate()); }

DeviceKeys DeviceKeys::fromPrivateKey(const QByteArray& privateKey) {
    return DeviceKeys({privateKey, crypto::x25519PublicKey(privateKey)});
}

DeviceKeys DeviceKeys::fromStorage(const QString& text) {
    const auto parsed = json::parse(text.toUtf8());
    if (!parsed || !parsed->is_object()) throw KeyFormatError("device keys: the stored text is not a JSON object");
    return DeviceKeys({keyField(*parsed, "priv"), keyField(*parsed, "pub")});
}

QString DeviceKeys::storageName(const QString& accountId) { return QStringLiteral("keys:") + accountId; }

QCoro::Task<DeviceKeys> DeviceKeys::loadOrCreate(SecureKeyValue& store, QString accountId) {
    const QString name = storageName(accountId);
    // An unavailable store throws here: making a new pair then would replace a key we cannot see.
    const std::optional<QString> stored = co_await store.read(name);
    // Damaged text throws in fromStorage, so an existing entry is not overwritten by a new pair.
    if (stored) co_return fromStorage(*stored);
    DeviceKeys keys = generate();
    // Awaited before the return: if the write throws, the caller gets no pair that exists only in
    // memory.
    co_await store.write(name, keys.toStorage());
    co_return keys;
}

QString DeviceKeys::toStorage() const {
    Json object = Json::object();
    object["priv"] = encoding::base64(privateKey());
    object["pub"] = publicB64();
    return QString::fromUtf8(json::dump(object));
}

DeviceKeys DeviceKeys::forChat(qint64 chatId) const {
    // The id goes in as decimal text, so chat 42 uses "chat:42". Changing this text or the salt
    // changes every chat's pair; the length stays 32 because fromPrivateKey accepts no other size.
    const QByteArray info = "chat:" + QByteArray::number(chatId);
    const QByteArray seed = crypto::hkdfSha256(privateKey(), QByteArrayView(labels::kChatKey), info, 32);
    return fromPrivateKey(seed);
}

QString DeviceKeys::publicB64() const { return encoding::base64(publicKey()); }
