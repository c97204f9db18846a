// Accounts made on a running devserver for integration tests.
#pragma once

#include <QString>

#include "core/net/account.h"

namespace test {

// Registers a new account on the server at base (an empty display name is left out) and gives its record.
Account signUp(const QString& base, const QString& username, const QString& displayName = QString());

}  // namespace test
