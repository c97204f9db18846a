// The card at the top of the chat list that asks once for a recovery e-mail address: shown to accounts
// without one that have not answered, gone for good after an address or "Not now". The answer is kept on
// this device (store meta "email_asked") and on the server (the user record's "email_asked").
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/session/session.h"

class EmailAskNote : public QWidget {
    Q_OBJECT
public:
    explicit EmailAskNote(Session& session, QWidget* parent = nullptr);

    // The whole text is one address: no blanks, one "@" with something before it and a dot after it with
    // something on both sides.
    static bool looksLikeEmail(const QString& text);
    bool hidden() const { return m_hidden; }
    // Whether the card shows now.
    bool showing() const;

    // The two answers (the buttons run them).
    QCoro::Task<void> notNow();
    QCoro::Task<void> addEmail();
    // Saves a typed address: trimmed, checked, sent; the card goes when it is saved. Answers why it was
    // not saved (not an address, or the server's failure), or none when it was saved or nothing was typed.
    QCoro::Task<std::optional<QString>> saveEmail(QString typed);

    QCoro::Task<void> start();

private:
    void redraw();
    QCoro::Task<void> answered(bool tellServer);
    static QCoro::Task<std::optional<QString>> saveEmailOf(QPointer<EmailAskNote> note, QString typed);

    QPointer<Session> m_session;
    bool m_hidden = true;
    QWidget* m_card;
};
