/*
 * Asks for a username with the matched contacts as picks, and separately reduces an answer to a
 * bare name.
 */
#include "ui/safety/pick_trusted.h"

#include <QPointer>
#include <QWidget>

#include "core/contacts/contacts_finder.h"
#include "core/session/session.h"
#include "ui/kit/common.h"

QCoro::Task<std::optional<QString>> pickTrustedContact(QWidget* context, Session& session) {
    // Guarded pointers, because the page or the session may be destroyed while the contacts load.
    QPointer<QWidget> asking(context);
    QPointer<Session> alive(&session);
    ContactsFinder& finder = contactsFor(session);
    QCoro::Task<void> loading = finder.load();
    co_await std::move(loading);
    // A page that is merely hidden also ends the request, so no question appears over another
    // page.
    if (!asking || !asking->isVisible() || !alive) co_return std::nullopt;
    AskTextOptions options{.hint = QStringLiteral("username")};
    options.picksTitle = QStringLiteral("From your contacts");
    for (const ContactMatch& match : contactsFor(*alive).matches())
        options.picks.append({ContactsFinder::label(match), QStringLiteral("@") + match.username, match.username});
    QCoro::Task<std::optional<QString>> question = askText(asking, QStringLiteral("Trusted contact username"), options);
    co_return co_await std::move(question);
}

std::optional<QString> trustedUsername(const std::optional<QString>& answer) {
    if (!answer) return std::nullopt;
    QString name = answer->trimmed();
    // Removes every "@", not just a leading one; the second trim catches a space behind it, so " @
    // anna " becomes "anna".
    name.remove(QLatin1Char('@'));
    name = name.trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}
