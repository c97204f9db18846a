// Nicknames that the user gives to other people's usernames.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

// A process-wide counter that goes up by one after every change of the aliases, so that names on screen
// can be redrawn.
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
// It keeps the aliases in memory until the secure key-value store backs it.
class Aliases {
public:
    // The alias of a username, whatever its case; nothing for no username or no alias.
    static std::optional<QString> of(const std::optional<QString>& username);
    // Sets the alias of a username (trimmed); an empty alias removes it.
    static void set(const QString& username, const QString& alias);
    static AliasesVersion& version();
};
