// The bar above the chat list that lists the other accounts of this device with something waiting, one
// tappable row each, and switches to the one tapped.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "core/accounts/other_accounts.h"

class AppState;
class QVBoxLayout;

class OtherAccountsBar : public QWidget {
    Q_OBJECT
public:
    explicit OtherAccountsBar(AppState& state, QWidget* parent = nullptr);

    // "Blue Fox (@bluefox)"; "@bluefox" alone when there is no display name or it reads the same.
    static QString titleOf(const Account& account);
    int rowCount() const;

private:
    void rebuild();
    void open(const QString& accountId, bool alert);

    QPointer<AppState> m_state;
    QPointer<OtherAccounts> m_others;
    QVBoxLayout* m_rows;
};
