#include "core/app/public_computer.h"

#include "platform/secure_key_value.h"

QCoro::Task<PublicComputer::AtStart> PublicComputer::atStart() { co_return AtStart{}; }

QCoro::Task<void> PublicComputer::willAsk(QString) { co_return; }

QCoro::Task<void> PublicComputer::forget(QString accountId) {
    co_await secure_.remove(askKey(accountId));
    co_await secure_.remove(publicKey(accountId));
}
