// Opening a link from message text or a preview card: the program's own channel links open inside the
// application (when a session is given); every other link opens only after a sheet has shown where it
// goes, with the look-alike warning for web links, and then in the browser or the mail program.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/session/session.h"

// The confirmation sheet's content: the title, the address, what happens, the warning, and the buttons.
class LinkSheet : public QWidget {
    Q_OBJECT
public:
    struct Content {
        QString title;
        QString address;
        QString note;
        std::optional<QString> warning;
    };
    explicit LinkSheet(const Content& content, QWidget* parent = nullptr);
    // The content for an address; a reader under 18 learns that the site will know the visit.
    static Content contentFor(const QUrl& address, bool under18);
};

namespace open_link {

// Opens a link's text as the sheet decides; returns when the sheet has closed (or at once).
QCoro::Task<void> openLink(QWidget* context, QPointer<Session> session, QString text);

// Hands an address to the desktop (the browser or the mail program); false when nothing opened. Tests
// replace it.
std::function<bool(const QUrl&)>& launcher();
// Opens one of the program's own channel links inside the application; false when the text is none.
// The channels screens install it; unset, such links go through the sheet like any other.
std::function<bool(QWidget* context, Session* session, const QString& text)>& channelLinkOpener();
// The same for a call link on the session's server, which asks to join the call; the calls screens
// install it.
std::function<bool(QWidget* context, Session* session, const QString& text)>& callLinkOpener();

}  // namespace open_link
