/*
 * Opens chat ciphertexts from the sealed MLS state in the notification cache, apart from the
 * engine's chain of operations. The first step unseals that state with the account's key and loads
 * a client from it; each later read runs one string through that client. Whatever a read changes
 * stays in this client's memory and is not written back here, so a Welcome has to be read before
 * the messages of its group. Exceptions are logged by kind and end as an empty result.
 */
#include "core/mls/mls_peek.h"

#include <cstdio>

#include "core/net/api.h"
#include "core/crypto/crypto.h"
#include "core/base/encoding.h"
#include "core/mls/mls.h"
#include "core/store/notify_cache.h"
#include "core/crypto/pin_keys.h"
#include "platform/secure_key_value.h"

namespace {

// The reader logs the kind of a failure only, never its text.
QString typeName(const std::exception& error) {
    if (dynamic_cast<const MlsError*>(&error)) return QStringLiteral("MlsError");
    if (dynamic_cast<const crypto::CryptoError*>(&error)) return QStringLiteral("CryptoError");
    if (dynamic_cast<const SecureStoreUnavailable*>(&error)) return QStringLiteral("SecureStoreUnavailable");
    if (dynamic_cast<const ApiException*>(&error)) return QStringLiteral("ApiException");
    return QStringLiteral("Exception");
}

void console(const QString& line) {
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

}  // namespace

QCoro::Task<std::optional<MlsPeek>> MlsPeek::open(QString accountId, std::shared_ptr<SecureKeyValue> secure) {
    try {
        // Checked first, so an account without cached state never touches the secure store or
        // starts the library.
        const std::optional<QByteArray> sealed = NotifyCache::mlsState(accountId);
        if (!sealed) co_return std::nullopt;
        const std::optional<QString> keyText = co_await secure->read(QStringLiteral("mls:") + accountId);
        if (!keyText || !MlsEngine::ensureLibrary()) co_return std::nullopt;
        const std::optional<QByteArray> key = encoding::fromBase64(*keyText);
        // Caught below: an undecodable key is logged as CryptoError, while a missing one returns
        // none silently.
        if (!key) throw crypto::CryptoError("state key");
        co_return MlsPeek(MlsClient::load(PinKeys::decryptBytes(*key, *sealed)));
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS peek: ") + typeName(error));
    }
    co_return std::nullopt;
}

std::optional<Json> MlsPeek::read(qint64 chatId, const QString& ciphertext) {
    try {
        // All three prefixes are five characters long, so "mls1:AAAA" leaves "AAAA" to decode.
        const std::optional<QByteArray> bytes =
            encoding::fromBase64(ciphertext.mid(MlsEngine::kPrefixLength));
        if (!bytes) throw MlsError("not base64");
        const QByteArray group = MlsEngine::groupId(chatId);
        if (ciphertext.startsWith(QLatin1String("mlsw:"))) {
            // A Welcome for another chat's group must not stand in for that chat.
            const QByteArray before = client_.save();
            client_.forgetGroup(group);
            // The reload undoes both the join and the forgetting of this chat's previous group.
            if (client_.join(*bytes) != group) client_ = MlsClient::load(before);
            return std::nullopt;
        }
        if (!client_.hasGroup(group)) return std::nullopt;
        const MlsReceived received = client_.receive(group, *bytes);
        if (received.kind != QLatin1String("application") || !received.plaintext) return std::nullopt;
        std::optional<Json> payload = json::parse(*received.plaintext);
        // Valid JSON that is not an object, such as a bare number, falls through to none.
        if (payload && payload->is_object()) return payload;
    } catch (const std::exception& error) {
        console(QStringLiteral("MLS peek: chat %1: %2").arg(chatId).arg(typeName(error)));
    }
    return std::nullopt;
}
