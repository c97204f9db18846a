// One account signed in on this device: its server, ids, names and bearer token.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Account {
public:
    struct Changes {
        std::optional<QString> server;
        std::optional<QString> username;
        std::optional<std::optional<QString>> displayName;
    };

    Account(QString server, qint64 userId, QString username, std::optional<QString> displayName, qint64 deviceId,
            QString token, std::optional<QString> storedId = std::nullopt);

    // Reads one stored record; throws std::invalid_argument when a required field is missing or mistyped.
    static Account fromJson(const Json& map);
    // Reads the stored account list. An element that does not read is skipped so the other accounts are
    // kept; text that is not a JSON array gives an empty list.
    static QList<Account> listFromJson(const std::optional<QString>& text);
    static Json listToJson(const QList<Account>& accounts);

    Json toJson() const;
    // A changed copy that keeps this account's id, token and ids.
    Account copyWith(const Changes& changes) const;

    // The stored id, else the server's host (with ":" and the port when it is not the scheme's own)
    // + "-" + the user id.
    QString id() const;
    // "msg_" + the id with every character outside A-Z a-z 0-9 _ - replaced by "_".
    QString dbName() const;
    // The display name when set, else "@" + username.
    QString label() const;

    const QString& server() const { return server_; }
    qint64 userId() const { return userId_; }
    const QString& username() const { return username_; }
    const std::optional<QString>& displayName() const { return displayName_; }
    qint64 deviceId() const { return deviceId_; }
    const QString& token() const { return token_; }

    bool operator==(const Account&) const = default;

private:
    std::optional<QString> storedId_;
    QString server_;
    qint64 userId_;
    QString username_;
    std::optional<QString> displayName_;
    qint64 deviceId_;
    QString token_;
};
