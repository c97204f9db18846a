// The watch over the accounts of this device that are not active: a pass looks at each one's server inbox
// and events without opening its session, counts what waits there, hands an emergency alert on and signs
// out an account whose token the server refused. One per application state.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/net/account.h"
#include "core/notify/background_sync.h"

class Api;
class ApiException;
class AppState;
class SecureKeyValue;

// What waits for one account.
struct Waiting {
    int newMessages = 0;
    int requests = 0;  // requests and notices
    std::optional<QString> alert;

    bool hasSomething() const { return newMessages > 0 || requests > 0 || alert.has_value(); }
    // The alert alone; else "3 new messages, 1 request or notice" (each part only when above 0).
    QString summary() const;
};

class OtherAccounts : public QObject {
    Q_OBJECT
public:
    using ApiFor = std::function<std::unique_ptr<Api>(const Account& account)>;
    // The look-up of one account: BackgroundSync::peek with the other-account flag set, by default.
    using Peeker = std::function<QCoro::Task<Peek>(Account account, Api& api, bool notify, QStringList& seen,
                                                   BackgroundSync::PeekOptions cursors)>;

    OtherAccounts(ApiFor apiFor, std::shared_ptr<SecureKeyValue> secure, QObject* parent = nullptr);

    // One pass over the accounts in order; a call while a pass runs is dropped. Never fails for one
    // account's error; refused accounts go to onSignedOut once the pass is over.
    QCoro::Task<void> check(QList<Account> accounts, bool notify);
    // Forgets the account's cursors and record.
    void opened(const QString& accountId);
    // The account's record when it has something.
    std::optional<Waiting> of(const QString& accountId) const;
    // The accounts whose record has something, in the order their records were made.
    QStringList needing() const;
    bool running() const { return m_running; }
    // The account's cursors (last queue id, last event id); (0, 0) when none.
    std::pair<qint64, qint64> cursorsOf(const QString& accountId) const { return m_cursors.value(accountId); }

    std::function<void(const Account& account, const QString& alert)> onAlert;
    std::function<void(const Account& account, const ApiException& error)> onSignedOut;
    Peeker peeker;

signals:
    void changed();

private:
    ApiFor m_apiFor;
    std::shared_ptr<SecureKeyValue> m_secure;
    std::vector<std::pair<QString, Waiting>> m_waiting;
    QMap<QString, std::pair<qint64, qint64>> m_cursors;
    bool m_running = false;

    Waiting* find(const QString& accountId);
};

// The state's watcher, made on first use as a child of the state: its passes become the state's
// other-account check, an alert goes to `AppState::alertOn`, a refused token to `AppState::signedOut`,
// and activating or erasing an account forgets its record.
OtherAccounts& otherAccountsOf(AppState& state);
