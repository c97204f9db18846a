/*
 * Keeps one random text per account in the secure store and joins it to a PIN. A std::exception
 * from the store never leaves these tasks: it becomes an empty text, nothing, or silence.
 */
#include "core/crypto/vault_pepper.h"

#include <exception>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "platform/secure_key_value.h"

namespace {
constexpr qsizetype kPepperBytes = 32;
}

QCoro::Task<QString> VaultPepper::make(SecureKeyValue& secure, QString accountId) {
    try {
        const QString pepper = encoding::base64(crypto::randomBytes(kPepperBytes));
        const QString name = keyName(accountId);
        co_await secure.write(name, pepper);
        // A write that did not throw is no proof. Only a pepper that reads back equal is given
        // out, since a key derived with a lost one could not be derived again.
        const std::optional<QString> back = co_await secure.read(name);
        if (back && *back == pepper) co_return pepper;
    } catch (const std::exception&) {
    }
    co_return QString();
}

QCoro::Task<std::optional<QString>> VaultPepper::read(SecureKeyValue& secure, QString accountId) {
    try {
        std::optional<QString> pepper = co_await secure.read(keyName(accountId));
        // An empty stored text counts as absent.
        if (pepper && pepper->isEmpty()) pepper.reset();
        co_return pepper;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QString VaultPepper::mix(const QString& pin, const QString& pepper) {
    if (pepper.isEmpty()) return pin;
    return pin + QChar(kSeparator) + pepper;
}

QCoro::Task<void> VaultPepper::forget(SecureKeyValue& secure, QString accountId) {
    try {
        co_await secure.remove(keyName(accountId));
    } catch (const std::exception&) {
    }
}
