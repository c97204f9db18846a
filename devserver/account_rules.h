// What the server asks of a username and a password, the same for signing up, for the availability
// check and for changing either later.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <optional>

namespace dev {

inline constexpr int kMinUsernameLength = 5;
inline constexpr int kMaxUsernameLength = 32;
inline constexpr int kMinPasswordLength = 10;

// Why a username can't be had by its form (its length and its characters), or none.
inline std::optional<QString> usernameFormProblem(const QString& name) {
    static const QRegularExpression allowed(
        QStringLiteral("^[a-z0-9_.]{%1,%2}$").arg(kMinUsernameLength).arg(kMaxUsernameLength));
    if (allowed.match(name).hasMatch()) return std::nullopt;
    return QStringLiteral("The username must be %1 to %2 characters: lower-case letters, digits, \"_\" and \".\".")
        .arg(kMinUsernameLength)
        .arg(kMaxUsernameLength);
}

inline bool passwordTooShort(const QString& password) {
    return password.size() < kMinPasswordLength;
}

}  // namespace dev
