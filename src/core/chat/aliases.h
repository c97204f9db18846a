// Nicknames that the user gives to other people's usernames, per account, kept in the secure key-value store.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class SecureKeyValue;

// A process-wide counter that goes up by one after every load and every change of the aliases, so that
// names on screen can be redrawn.
class AliasesVersion : public QObject {
    Q_OBJECT

public:
    int value() const { return value_; }

Q_SIGNALS:
    void changed();

private:
    friend class Aliases;
    void bump();

    int value_ = 0;
};

// The alias map of the active account: lower-cased username to alias text, in the order aliases were added.
// Stored under "aliases:" + account id as lines of username "=" alias joined by "\n".
// Reading and writing never fail to the caller: a read failure leaves the map empty, a write failure keeps
// the change in memory until the next successful write or load.
class Aliases {
public:
    // Replaces the map with the account's stored aliases and remembers the account and the store, so that
    // later changes are written there.
    static QCoro::Task<void> load(QString accountId, std::shared_ptr<SecureKeyValue> store);
    // The alias of a username, whatever its case; nothing for no username or no alias.
    static std::optional<QString> of(const std::optional<QString>& username);
    // Sets the alias of a username (trimmed); an empty alias removes it. The map changes at once; once an
    // account is loaded, the whole list is written back to the store in the background.
    static void set(const QString& username, const QString& alias);
    static AliasesVersion& version();

    // The store's key for an account's aliases.
    static QString storageKey(const QString& accountId);

private:
    static void scheduleWrite();
    static QCoro::Task<void> writeBack();
};
