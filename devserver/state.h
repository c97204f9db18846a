// Everything the devserver knows, held in memory for the life of the process.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <map>

namespace dev {

// A secret kept only as a salted SHA-256 digest, never in the clear.
struct SaltedHash {
    QByteArray salt;
    QByteArray digest;

    static SaltedHash of(const QString& secret);
    bool matches(const QString& secret) const;
};

struct User {
    qint64 id = 0;
    QString username;
    QString displayName;  // empty when the user gave none
    QString email;
    QString ageBand;  // "13-17" or "18+"
    SaltedHash password;
    SaltedHash recoveryKey;
    QString avatarVisibility = QStringLiteral("everyone");
    bool readReceipts = true;
    QDateTime createdAt;
};

struct Device {
    qint64 id = 0;
    qint64 userId = 0;
    QString name;
    QString platform;
    QByteArray token;  // the bearer token of this device; one device, one token
    QDateTime createdAt;
};

class DevState {
public:
    // Adds a user with a fresh id; the caller has checked that the name is free.
    User& addUser(const QString& username);
    User* user(qint64 id);
    User* userByName(const QString& username);

    // Adds a device of the user with a fresh id and a fresh random token.
    Device& addDevice(qint64 userId, const QString& name, const QString& platform);
    Device* device(qint64 id);
    // The device whose token is exactly this one, or null.
    Device* deviceByToken(QByteArrayView token);

    // 32 random bytes from the system generator as url-safe base64 without padding (43 characters).
    static QByteArray newToken();
    // 12 lower-case words separated by single spaces.
    static QString newRecoveryKey();

private:
    std::map<qint64, User> m_users;  // std::map keeps references stable as users are added
    QHash<QString, qint64> m_userIdsByName;
    std::map<qint64, Device> m_devices;
    QHash<QByteArray, qint64> m_deviceIdsByToken;
    qint64 m_lastUserId = 0;
    qint64 m_lastDeviceId = 0;
};

}  // namespace dev
