/*
 * Asks the user before a link is opened outside the app. openLink turns the text into an address,
 * offers it to the channel opener and then the call opener, and when neither takes it shows a
 * LinkSheet and waits for the answer. contentFor words the sheet without touching widgets; the
 * buttons just close the route with yes or no, and openLink does the launching. The launcher and
 * both openers are returned by reference, so other code can set them at run time.
 */
#include "ui/chat/link_sheet.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/session/session.h"
#include "core/text/link_check.h"
#include "core/text/open_link.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

void closeSheet(QWidget* inside, bool yes) {
    if (Navigator* navigator = Navigator::of(inside))
        if (Route* route = navigator->routeOf(inside)) navigator->close(route, yes);
}

bool mailLink(const QUrl& address) {
    return address.scheme().toLower() == u"mailto";
}

}  // namespace

// A mailto address has no host, so its title uses the path, which is the recipient without the
// subject or other query parts. Mail returns early and so carries no look-alike warning.
LinkSheet::Content LinkSheet::contentFor(const QUrl& address, bool under18) {
    Content content;
    if (mailLink(address)) {
        content.title = QStringLiteral("Email ") + address.path() + QStringLiteral("?");
        content.note = QStringLiteral("It opens in your email app.");
        // openLink launches the result of the same call, so the sheet shows the address that will
        // be opened.
        content.address = open_link::mailtoForLaunch(address).toString();
        return content;
    }
    // The host in its encoded form: an international name shows what it really is ("xn--…").
    content.title = QStringLiteral("Open ") + address.host(QUrl::FullyEncoded) + QStringLiteral("?");
    content.address = address.toString(QUrl::FullyEncoded);
    content.note = under18 ? QStringLiteral("It opens in your browser. The site will know you visited.")
                           : QStringLiteral("It opens in your browser.");
    content.warning = link_check::lookAlikeWarning(address);
    return content;
}

LinkSheet::LinkSheet(const Content& content, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("open-link-sheet"));
    // 520 less the side margins of 20 each leaves 480, the line width the address is measured
    // against below.
    setProperty("sheetMaxWidth", 520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 12);
    column->setSpacing(0);

    auto* title = new TextLabel(content.title, AppFonts::font(18, QFont::Bold), &AppColors::ink, this);
    title->setObjectName(QStringLiteral("open-link-title"));
    // The host or recipient comes from the link; as plain text, markup in it is shown and not
    // interpreted.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    column->addWidget(title);
    column->addSpacing(8);

    // The whole address, at most three lines.
    auto* address = new TextLabel(QString(), AppFonts::font(13), &AppColors::muted, this);
    address->setObjectName(QStringLiteral("open-link-address"));
    address->setTextFormat(Qt::PlainText);
    address->setWordWrap(true);
    // Ignored keeps the width hint of a long address from widening the sheet.
    address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const QFontMetrics metrics(address->font());
    QString shown = content.address;
    // Break anywhere: an address has no spaces to wrap at.
    QString broken;
    for (const QChar c : shown) broken += QString(c) + QChar(0x200B);
    const int lines = 3;
    if (metrics.horizontalAdvance(shown) > 480 * lines)
        broken = metrics.elidedText(shown, Qt::ElideRight, 480 * lines - 40);
    address->setText(broken);
    // Assistive tools get the full address without the zero-width spaces.
    address->setAccessibleName(content.address);
    address->setMaximumHeight(metrics.lineSpacing() * lines + 2);
    column->addWidget(address);
    column->addSpacing(6);

    auto* note = new TextLabel(content.note, AppFonts::font(13), &AppColors::muted, this);
    note->setObjectName(QStringLiteral("open-link-note"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    column->addWidget(note);

    if (content.warning) {
        column->addSpacing(10);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(new IconView(Icon::Warning, 20, &AppColors::danger, this), 0, Qt::AlignTop);
        auto* warning = new TextLabel(*content.warning, AppFonts::font(13, QFont::DemiBold), &AppColors::danger, this);
        warning->setObjectName(QStringLiteral("look-alike-warning"));
        warning->setTextFormat(Qt::PlainText);
        warning->setWordWrap(true);
        line->addWidget(warning, 1);
        column->addLayout(line);
    }

    column->addSpacing(12);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("open-link-cancel"));
    auto* open = new FilledButton(QStringLiteral("Open"), false, this);
    open->setObjectName(QStringLiteral("open-link-go"));
    buttons->addWidget(cancel);
    buttons->addWidget(open);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { closeSheet(this, false); });
    connect(open, &QPushButton::clicked, this, [this] { closeSheet(this, true); });
}

namespace open_link {

// The function lives in a static made on the first call; replacing it through the reference
// changes the launches that follow.
std::function<bool(const QUrl&)>& launcher() {
    static std::function<bool(const QUrl&)> launch = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return launch;
}

// Empty until it is set, and openLink then skips it. Returning true means the link was dealt with,
// and no sheet opens.
std::function<bool(QWidget*, Session*, const QString&)>& channelLinkOpener() {
    static std::function<bool(QWidget*, Session*, const QString&)> opener;
    return opener;
}

std::function<bool(QWidget*, Session*, const QString&)>& callLinkOpener() {
    static std::function<bool(QWidget*, Session*, const QString&)> opener;
    return opener;
}

QCoro::Task<void> openLink(QWidget* context, QPointer<Session> session, QString text) {
    const std::optional<QUrl> address = linkUri(text);
    if (!address || !context) co_return;
    // Calling an empty std::function throws, hence the test before the call. Without a session
    // both openers are passed over and the link goes on to the sheet.
    if (session && channelLinkOpener() && channelLinkOpener()(context, session.data(), text)) co_return;
    if (session && callLinkOpener() && callLinkOpener()(context, session.data(), text)) co_return;
    const bool under18 = session && session->user() && json::flag(*session->user(), "under_18");
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    // context is a raw pointer and may be destroyed while the sheet is open, so after the wait
    // only this guard is used.
    QPointer<QWidget> guard(context);
    auto* sheet = new LinkSheet(LinkSheet::contentFor(*address, under18));
    const QVariant answer = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("openLink"));
    // toBool() is false for an invalid QVariant too, so a result without a value counts as Cancel.
    if (!answer.toBool()) co_return;
    const QUrl target = mailLink(*address) ? mailtoForLaunch(*address) : *address;
    // An empty launcher counts as a failed launch instead of throwing.
    const bool opened = launcher() && launcher()(target);
    if (!opened && guard) toast(guard, QStringLiteral("Couldn't open the browser."));
}

}  // namespace open_link
