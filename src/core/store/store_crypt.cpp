/*
 * Makes or reads the 32-byte key of a database in the key store, wraps it in a codec for the
 * document database, and holds the two values that screens watch. The key is kept as base64 text
 * under a name derived from the database name, and a failure to get it comes back as no key, not
 * as an exception. The setters emit their signals only on a real change.
 */
#include "core/store/store_crypt.h"

#include <cstdio>

#include "core/crypto/crypto.h"
#include "core/base/encoding.h"
#include "platform/secure_key_value.h"

namespace {

constexpr qsizetype kKeyBytes = 32;

void printKeyFailure(const char* kind) { std::fprintf(stderr, "store key: %s\n", kind); }

// Both parameters must hold across suspension: the name is a copy, while the key store is only
// pointed to and must outlive the task.
QCoro::Task<std::optional<QByteArray>> readOrMakeKey(SecureKeyValue* keys, QString name) {
    try {
        const std::optional<QString> stored = co_await keys->read(name);
        if (!stored) {
            const QByteArray fresh = crypto::randomBytes(kKeyBytes);
            const QString text = encoding::base64(fresh);
            co_await keys->write(name, text);
            // A key counts only once it reads back the same. Sealing a database under a key that
            // was not kept would leave it unreadable at the next start.
            const std::optional<QString> back = co_await keys->read(name);
            if (back && *back == text) co_return fresh;
            co_return std::nullopt;
        }
        const std::optional<QByteArray> bytes = encoding::fromBase64(*stored);
        if (!bytes) {
            printKeyFailure("FormatException");
            co_return std::nullopt;
        }
        // A stored key of the wrong length is refused but left in place, as is text that is not
        // base64; a fresh key over it could not open records sealed earlier.
        if (bytes->size() != kKeyBytes) co_return std::nullopt;
        co_return *bytes;
    } catch (const SecureStoreUnavailable&) {
        printKeyFailure("SecureStoreUnavailable");
    } catch (const crypto::CryptoError&) {
        printKeyFailure("CryptoError");
    } catch (const std::exception&) {
        printKeyFailure("error");
    }
    co_return std::nullopt;
}

QCoro::Task<void> removeKey(SecureKeyValue* keys, QString name) {
    try {
        co_await keys->remove(name);
    } catch (...) {
    }
}

}  // namespace

StoreCrypt& StoreCrypt::instance() {
    static StoreCrypt crypt;
    return crypt;
}

QString StoreCrypt::keyName(const QString& dbName) { return "storekey:" + dbName; }

QCoro::Task<std::optional<QByteArray>> StoreCrypt::key(SecureKeyValue& keys, const QString& dbName) {
    // Not a coroutine itself: the name is built before the call returns, so dbName need not
    // outlive it.
    return readOrMakeKey(&keys, keyName(dbName));
}

QCoro::Task<void> StoreCrypt::forget(SecureKeyValue& keys, const QString& dbName) {
    return removeKey(&keys, keyName(dbName));
}

// Each function holds its own copy of the key, so the codec stays usable after the caller's array
// is gone.
docdb::RecordCodec StoreCrypt::codec(const QByteArray& key) {
    return docdb::RecordCodec{
        .signature = QString::fromLatin1(kSignature),
        .seal = [key](QByteArrayView plain) { return crypto::aesGcmSeal(key, plain); },
        .open = [key](QByteArrayView sealed) { return crypto::aesGcmOpen(key, sealed); },
    };
}

void StoreCrypt::setConverting(bool converting) {
    if (converting_ == converting) return;
    converting_ = converting;
    emit convertingChanged(converting);
}

void StoreCrypt::setNotice(const QString& text) {
    if (notice_ == text) return;
    notice_ = text;
    emit noticeChanged();
}

void StoreCrypt::resetForTests() {
    setConverting(false);
    if (notice_) {
        notice_.reset();
        emit noticeChanged();
    }
}
