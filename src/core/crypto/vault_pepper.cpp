#include "core/crypto/vault_pepper.h"

#include <exception>

#include "platform/secure_key_value.h"

QCoro::Task<void> VaultPepper::forget(SecureKeyValue& secure, QString accountId) {
    try {
        co_await secure.remove(keyName(accountId));
    } catch (const std::exception&) {
    }
}
