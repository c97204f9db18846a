/*
 * Shows the account's contact link as a QR code on one page and reads someone else's code from a
 * picture on the other. load() fills m_link from the server, from the copy kept in the store, or
 * by asking for a new link; reset() replaces it. The coroutines change m_link, m_loadError,
 * m_scanError or m_scanning and then call rebuildMine() or rebuildScan(), which build the page
 * again from those members. scan() hands the picked bytes to scanBytes(), and a link recognised
 * there closes the route and reaches the caller of openQrScreen(). The screen or the session can
 * go away during a wait, so the coroutines hold QPointers to them.
 */
#include "ui/chats/qr_screen.h"

#include <QRegularExpression>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/media/qr_decode.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr Icon kShare = Icon(0xe80d);
constexpr Icon kScanner = Icon(0xf206);

TextLabel* centred(const QString& text, const QFont& font, ColorFn colour) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

// A missing url and one that isn't a string both give nullopt, not an exception. load() then goes
// on to ask for a new link, while reset() leaves the old one in place.
std::optional<QString> urlOf(const Json& answer) {
    const Json* url = json::find(answer, "url");
    if (!url || !url->is_string()) return std::nullopt;
    return QString::fromStdString(url->get<std::string>());
}

// The default for pickPicture. An empty result means the dialog gave no path, and scan() then
// changes nothing; a file that can't be opened throws instead, so that scan() can show the reason.
std::optional<QByteArray> pickFromFiles(QWidget* context) {
    const QString path = pickFileToOpen(
        context, {QStringLiteral("Choose a picture of their code"),
                  QStringLiteral("Pictures (*.png *.jpg *.jpeg *.webp *.gif *.bmp)"), StartFolder::Pictures});
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Couldn't open the picture: %1").arg(file.errorString()).toStdString());
    return file.readAll();
}

}  // namespace

QrScreen::QrScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("qr-screen"));
    // pickPicture is static and shared by the screens, so the file dialog goes in only while
    // nothing is set; a replacement made before the screen was built stays in force.
    if (!pickPicture) pickPicture = &pickFromFiles;
    BarredPage page = barredPage(this, QStringLiteral("QR code"));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    m_tabs = new SegmentedSwitch({QStringLiteral("My code"), QStringLiteral("Scan")});
    m_tabs->segment(0)->setObjectName(QStringLiteral("qr-tab-mine"));
    m_tabs->segment(1)->setObjectName(QStringLiteral("qr-tab-scan"));
    connect(m_tabs, &SegmentedSwitch::chosen, this, &QrScreen::showPage);
    layout->addWidget(m_tabs);
    m_pages = new QStackedWidget;
    // The order matters: m_mine becomes page 0 and m_scan page 1 of the stack, matching the
    // segments above, because showPage() uses one index for both.
    for (QVBoxLayout** into : {&m_mine, &m_scan}) {
        auto* holder = new QWidget;
        *into = new QVBoxLayout(holder);
        (*into)->setContentsMargins(0, 8, 0, 0);
        (*into)->setSpacing(12);
        m_pages->addWidget(holder);
    }
    layout->addWidget(m_pages);
    page.column->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(20, 16, 20, 32)), 1);
    // Both pages are built before load() starts, since load() ends in rebuildMine() and needs the
    // layout. With no link and no error yet, the first build shows the spinner.
    rebuildMine();
    rebuildScan();
    runDetached(load(), "contact link");
}

void QrScreen::showPage(int index) {
    m_tabs->setCurrent(index);
    m_pages->setCurrentIndex(index);
}

// ---- My code ----

QCoro::Task<void> QrScreen::load() {
    // Once the screen is gone m_session can't be read either, so the session gets a QPointer of
    // its own in the coroutine. That lets the link be stored even after the screen has closed.
    QPointer<QrScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    std::optional<QString> link;
    bool unasked = false;  // a server without the question
    try {
        QCoro::Task<Json> asking = session->api().get(QStringLiteral("/me/contact-link"));
        link = urlOf(co_await asking);
    } catch (const ApiException& error) {
        // Just these two statuses open the way to the kept link below. After another ApiException
        // the kept link isn't read, and the POST is tried next.
        unasked = error.status() == 404 || error.status() == 405;
    } catch (const std::exception& error) {
        // A failure that isn't an ApiException ends the load here, without a look at the store or
        // a POST.
        if (self) {
            m_loadError = failureText(QStringLiteral("Couldn't get your QR link."), error);
            rebuildMine();
        }
        co_return;
    }
    try {
        if (unasked && session) {
            // the link kept from last time
            QCoro::Task<std::optional<Json>> reading = session->store().meta(QString::fromLatin1(kLinkKey));
            const std::optional<Json> kept = co_await reading;
            if (kept && kept->is_string()) link = QString::fromStdString(kept->get<std::string>());
        }
        // Still empty when the GET answered without a url, or when it failed and the store gave no
        // string. The session is tested again because it may have ended during the waits above.
        if (!link && session) {
            QCoro::Task<Json> making = session->api().post(QStringLiteral("/me/contact-link"), std::nullopt);
            link = urlOf(co_await making);
        }
        // kept even when the screen closed meanwhile
        if (link && session) {
            // This is the value that a later load() reads back when the server answers 404 or 405.
            QCoro::Task<void> keeping = session->store().setMeta(QString::fromLatin1(kLinkKey), Json(link->toStdString()));
            co_await keeping;
        }
    } catch (const std::exception& error) {
        if (self) {
            m_loadError = failureText(QStringLiteral("Couldn't get your QR link."), error);
            rebuildMine();
        }
        co_return;
    }
    if (!self) co_return;
    m_link = link;
    m_loadError.reset();
    rebuildMine();
}

// Draws one of three states: a link wins over an error, and with neither the spinner shows. The
// buttons exist only with a link. Widgets from an earlier build are replaced, so don't keep
// pointers to them across a call.
void QrScreen::rebuildMine() {
    clearRows(m_mine);
    const QString username = m_session ? m_session->account().username() : QString();
    const QString label = m_session ? m_session->account().label() : QString();
    m_mine->addWidget(centred(label, AppFonts::font(18, QFont::Bold), &AppColors::ink));
    // without a display name the label is the username already
    if (label != QStringLiteral("@") + username)
        m_mine->addWidget(centred(QStringLiteral("@") + username, AppFonts::body(), &AppColors::muted));
    if (m_link) {
        auto* code = new QrBox(*m_link, 220, QStringLiteral("Your QR code"));
        code->setObjectName(QStringLiteral("my-qr"));
        m_mine->addWidget(code, 0, Qt::AlignHCenter);
        auto* text = centred(*m_link, AppFonts::small(), &AppColors::muted);
        text->setObjectName(QStringLiteral("my-qr-link"));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_mine->addWidget(text);
    } else if (m_loadError) {
        m_mine->addWidget(new Notice(*m_loadError, Icon::ErrorOutline));
    } else {
        m_mine->addWidget(new Spinner(28, 3, &AppColors::primary), 0, Qt::AlignHCenter);
    }
    m_mine->addWidget(centred(QStringLiteral("Let someone scan this to start a chat with you. Anyone who scans it can, "
                                             "even with a contact PIN on, so show it to people you want to hear from."),
                              AppFonts::font(13), &AppColors::muted));
    if (m_link) {
        auto* buttons = new QWidget;
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 4, 0, 0);
        row->setSpacing(10);
        row->addStretch(1);
        auto* share = new IconTextButton(kShare, QStringLiteral("Share"));
        share->setObjectName(QStringLiteral("qr-share"));
        connect(share, &QAbstractButton::clicked, this, [this] {
            // The lambda reads the member at the time of the click, not the link that the button
            // was built with, hence the new check before the dereference.
            if (!m_link) return;
            // the desktop has no share sheet: the text goes to the clipboard to be pasted anywhere
            QApplication::clipboard()->setText(QStringLiteral("Chat with me on Quilvaret: ") + *m_link);
            toast(this, QStringLiteral("Copied. Paste it wherever you want to share it."));
        });
        auto* copy = new IconTextButton(Icon::Copy, QStringLiteral("Copy link"));
        copy->setObjectName(QStringLiteral("qr-copy"));
        connect(copy, &QAbstractButton::clicked, this, [this] {
            if (!m_link) return;
            QApplication::clipboard()->setText(*m_link);
            toast(this, QStringLiteral("Link copied"));
        });
        auto* reset = new TextButton(QStringLiteral("Reset code"));
        reset->setObjectName(QStringLiteral("qr-reset"));
        // this-> is needed here: the local button called reset hides the method of the same name.
        connect(reset, &QAbstractButton::clicked, this, [this] { runDetached(this->reset(), "contact link"); });
        // The casts give the braced list a single element type; with pointers to two different
        // button classes it couldn't be deduced.
        for (QWidget* button : {static_cast<QWidget*>(share), static_cast<QWidget*>(copy), static_cast<QWidget*>(reset)})
            row->addWidget(button);
        row->addStretch(1);
        m_mine->addWidget(buttons);
    }
    m_mine->addStretch(1);
}

QCoro::Task<void> QrScreen::reset() {
    // Asks first, then fetches a new link and replaces the stored and the shown one. A refusal, a
    // failed request or an answer without a url leaves m_link as it was.
    QPointer<QrScreen> self(this);
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Make a new code?"),
                                       QStringLiteral("Your old code and contact link stop working. People who already "
                                                      "chat with you aren't affected."),
                                       ConfirmOptions{QStringLiteral("New code")});
    // The order of the tests counts. The wait comes first, so the other two see the state after
    // the dialog; self comes before m_session, because a member mustn't be read once the screen is
    // gone.
    if (!co_await asking || !self || !m_session) co_return;
    QPointer<Session> session = m_session;
    // The captures of a coroutine lambda live in the lambda object, not in the task it returns, so
    // make is a local that lasts across the wait below. It tests the session itself, as that may
    // have ended by the time it runs.
    std::function<QCoro::Task<Json>()> make = [session]() -> QCoro::Task<Json> {
        if (!session) throw ApiException::offline();
        co_return co_await session->api().post(QStringLiteral("/me/contact-link"), std::nullopt);
    };
    QCoro::Task<std::optional<Json>> making = busy<Json>(this, make);
    const std::optional<Json> answer = co_await making;
    if (!answer || !session) co_return;
    const std::optional<QString> url = urlOf(*answer);
    if (!url) co_return;
    // Written before self is tested, so the new link is kept even if the screen closed during the
    // request.
    QCoro::Task<void> keeping = session->store().setMeta(QString::fromLatin1(kLinkKey), Json(url->toStdString()));
    co_await keeping;
    if (!self) co_return;
    m_link = url;
    rebuildMine();
}

// ---- Scan ----

void QrScreen::rebuildScan() {
    // While m_scanning is set the spinner stands in for the button, so no second scan can be
    // started by a click.
    clearRows(m_scan);
    m_scan->addWidget(new IconView(kScanner, 72, &AppColors::muted), 0, Qt::AlignHCenter);
    m_scan->addWidget(centred(QStringLiteral("Scan their code"), AppFonts::font(18, QFont::Bold), &AppColors::ink));
    m_scan->addWidget(centred(QStringLiteral("Choose a picture of their code: a screenshot, or a photo they sent you. "
                                             "Their code is in New chat > QR code."),
                              AppFonts::font(13), &AppColors::muted));
    if (m_scanning) {
        m_scan->addWidget(new Spinner(28, 3, &AppColors::primary), 0, Qt::AlignHCenter);
    } else {
        auto* pick = new IconTextButton(Icon::Image, QStringLiteral("Choose a picture of it"));
        pick->setObjectName(QStringLiteral("qr-picture"));
        connect(pick, &QAbstractButton::clicked, this, [this] { runDetached(scan(), "qr scan"); });
        m_scan->addWidget(pick, 0, Qt::AlignHCenter);
    }
    if (m_scanError) {
        auto* error = centred(*m_scanError, AppFonts::body(), &AppColors::danger);
        error->setObjectName(QStringLiteral("qr-error"));
        error->setAccessibleName(*m_scanError);
        m_scan->addWidget(error);
        // The label is a new widget after each rebuild, so the event points screen readers to its
        // text.
        QAccessibleEvent changed(error, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
    m_scan->addStretch(1);
}

QCoro::Task<void> QrScreen::scan() {
    if (m_scanning) co_return;
    std::optional<QByteArray> bytes;
    try {
        bytes = pickPicture(this);
    } catch (const std::exception& error) {
        m_scanError = failureText(QStringLiteral("Couldn't open that picture."), error);
        rebuildScan();
        co_return;
    }
    // Nothing was picked: the page stays as it is, along with an error from an earlier try.
    if (!bytes) co_return;
    QCoro::Task<void> scanning = scanBytes(std::move(*bytes));
    co_await scanning;
}

// Whether a scanned contact link is this account's own: the same "/u/" part as the link on the My code page.
bool QrScreen::ownLink(const QString& scanned) const {
    // Until load() has brought a link, no scanned link counts as the user's own.
    if (!m_link) return false;
    // Only the 8 to 64 characters after "/u/" are compared, so what stands before them may differ:
    // "a/u/abcd1234" and "b/u/abcd1234" are the same link, while "a/u/ABCD1234" is another, as
    // case counts.
    static const QRegularExpression part(QStringLiteral("/u/([A-Za-z0-9_-]{8,64})"));
    const QRegularExpressionMatch mine = part.match(*m_link);
    const QRegularExpressionMatch theirs = part.match(scanned);
    return mine.hasMatch() && theirs.hasMatch() && mine.captured(1) == theirs.captured(1);
}

QCoro::Task<void> QrScreen::scanBytes(QByteArray bytes) {
    QPointer<QrScreen> self(this);
    m_scanning = true;
    m_scanError.reset();
    rebuildScan();
    std::optional<QString> text;
    try {
        QCoro::Task<std::optional<QString>> reading = qr::readQr(std::move(bytes));
        text = co_await reading;
    } catch (const std::exception&) {
        // A picture that can't be read is handled like one without a code, so the user sees
        // kNoCodeText and no technical message.
        text.reset();
    }
    if (!self) co_return;
    std::optional<std::pair<QString, QString>> link =
        qr::quilvaretLink(text, m_session ? m_session->account().server() : QString());
    m_scanning = false;
    if (link && link->first == QLatin1String("contact") && ownLink(link->second)) {
        // a chat with oneself is no chat to offer
        link.reset();
        m_scanError = QString::fromUtf8(kOwnCodeText);
    } else if (link) {
        m_scanError.reset();
    } else {
        // text tells the two cases apart: a code was read but gave no link, or no code was read at
        // all.
        m_scanError = QString::fromUtf8(text ? kNotOursText : kNoCodeText);
    }
    rebuildScan();
    // This comes last because closing the route can end the life of the screen; no member may be
    // used after it.
    if (link) Navigator::closeRouteOf(this, link->second);
}

QCoro::Task<std::optional<QString>> openQrScreen(QWidget* context, Session& session) {
    Navigator* navigator = Navigator::root(context);
    if (!navigator) co_return std::nullopt;
    QCoro::Task<QVariant> asking = navigator->pushForResult(new QrScreen(session), QStringLiteral("QrScreen"));
    const QVariant result = co_await asking;
    // The type tells a link from a screen that was left without one, as only scanBytes() closes
    // the route with a QString.
    if (result.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return result.toString();
}
