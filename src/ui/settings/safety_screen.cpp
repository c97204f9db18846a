/*
 * Shows the contact PIN switch, the contact link tile and the list of blocked people, and sends
 * changes to the server. Taps start detached coroutines. PIN changes and unblocking go through
 * changeThenLoad, which runs the request under busy and then loads again, so m_user and m_blocked
 * change only in load and redraw paints from them. newLink takes its own path, because its answer
 * goes to the clipboard and a dialog and not into the page. Coroutines hold QPointers to page and
 * session and test them after a wait, since either can be gone by then.
 */
#include "ui/settings/safety_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// A text pin sets the PIN, while a null Json, as pinOff passes, clears it. The parameters are
// taken by value, so they live in the coroutine for as long as the request runs. The offline
// exception reaches the caller when it awaits the task.
QCoro::Task<void> putPin(QPointer<Session> session, Json pin) {
    if (!session) throw ApiException::offline();
    Json body = Json::object();
    body["pin"] = std::move(pin);
    QCoro::Task<Json> sending = session->api().put(QStringLiteral("/me/contact-pin"), std::move(body));
    co_await std::move(sending);
}

QCoro::Task<Json> postLink(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    QCoro::Task<Json> sending = session->api().post(QStringLiteral("/me/contact-link"), Json::object());
    co_return co_await std::move(sending);
}

QCoro::Task<void> deleteBlock(QPointer<Session> session, QString username) {
    if (!session) throw ApiException::offline();
    const QString path = QStringLiteral("/blocks/") + Api::segment(username);
    QCoro::Task<Json> sending = session->api().del(path);
    co_await std::move(sending);
}

// The dialog's middle: the link as a QR code and as text that can be selected, and what the copy does.
QWidget* linkMiddle(const QString& url) {
    auto* middle = new QWidget;
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* code = new QrBox(url, 200, QStringLiteral("QR code"));
    code->setObjectName(QStringLiteral("contact-link-qr"));
    column->addWidget(code, 0, Qt::AlignHCenter);
    auto* text = new TextLabel(url, AppFonts::font(12), &AppColors::muted);
    text->setObjectName(QStringLiteral("contact-link-url"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
    // This says "Copied" on trust: newLink must fill the clipboard before it shows this widget.
    auto* note = new TextLabel(QStringLiteral("Copied. Anyone with it can start a chat with you, even with a contact PIN on."),
                               AppFonts::font(14), &AppColors::ink);
    note->setWordWrap(true);
    column->addWidget(note);
    return middle;
}

}  // namespace

SafetyScreen::SafetyScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("safety-screen"));
    QVBoxLayout* outer = barredPage(this, QStringLiteral("Who can reach you")).column;

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SectionTitle(QStringLiteral("Who can start a chat with you")));
    m_under18 = new Notice(QStringLiteral("People you don't know can't find you. Share your link or QR code with friends."),
                           Icon::Shield);
    m_under18->setObjectName(QStringLiteral("under-18-line"));
    auto* noticeBox = new QWidget;
    auto* noticeRow = new QVBoxLayout(noticeBox);
    noticeRow->setContentsMargins(16, 4, 16, 8);
    noticeRow->addWidget(m_under18);
    layout->addWidget(noticeBox);
    // Stays hidden until a load brings a user whose under_18 flag is set; redraw decides that from
    // then on.
    m_under18->hide();

    m_pin = new SwitchTile(Icon::Pin, QStringLiteral("Contact PIN"),
                           QStringLiteral("Strangers need your PIN (or your contact link) to start a chat"), false);
    m_pin->setObjectName(QStringLiteral("contact-pin"));
    connect(m_pin, &SwitchTile::toggledByUser, this, [this](bool on) {
        // The switch always shows the server's last answer.
        redraw();
        // Example: with no PIN set the user flips the switch on, redraw puts it back to off, and
        // it turns on only when the load after the change reports has_contact_pin. If the user
        // leaves the PIN question without an answer, nothing needs undoing.
        runDetached(on ? pinOn() : pinOff(), "settings");
    });
    layout->addWidget(m_pin);
    auto* link = new Tile(Icon::QrCode, QStringLiteral("Contact link"), QStringLiteral("Make a new link (old ones stop working)"));
    link->setObjectName(QStringLiteral("contact-link"));
    connect(link, &QAbstractButton::clicked, this, [this] { runDetached(newLink(), "settings"); });
    layout->addWidget(link);

    m_blockedTitle = new SectionTitle(QStringLiteral("Blocked (0)"));
    m_blockedTitle->setObjectName(QStringLiteral("blocked-title"));
    layout->addWidget(m_blockedTitle);
    m_nobody = new TextLabel(QStringLiteral("Nobody."), AppFonts::font(14), &AppColors::muted);
    m_nobody->setObjectName(QStringLiteral("blocked-nobody"));
    m_nobody->setContentsMargins(20, 8, 20, 8);
    layout->addWidget(m_nobody);
    // The blocked rows get a layout of their own, so redraw can replace them without touching the
    // widgets above.
    m_blockedRows = new QVBoxLayout;
    m_blockedRows->setContentsMargins(0, 0, 0, 0);
    m_blockedRows->setSpacing(0);
    layout->addLayout(m_blockedRows);

    outer->addWidget(scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 0, .top = 8})), 1);
    // Paints the empty state first: PIN off, "Blocked (0)" and "Nobody.". The load then fills in
    // the real values when both answers are in.
    redraw();
    runDetached(load(), "settings");
}

// False as well while no user has been loaded, so an unknown state reads as no PIN.
bool SafetyScreen::pinSet() const {
    return m_user && json::flag(*m_user, "has_contact_pin");
}

// True only while this page's route is the active one. The coroutines ask this after a wait, so
// that a user who has moved to another page gets no late request or dialog there.
bool SafetyScreen::shown() const {
    Navigator* navigator = Navigator::of(this);
    return navigator && navigator->routeOf(this) && navigator->routeOf(this)->isActive();
}

void SafetyScreen::redraw() {
    m_under18->setVisible(m_user && json::flag(*m_user, "under_18"));
    m_pin->setOn(pinSet());
    const QString title = QStringLiteral("Blocked (%1)").arg(m_blocked.size());
    // The label is drawn in capitals, but the accessible name keeps normal case: "BLOCKED (2)" on
    // screen, "Blocked (2)" for a screen reader.
    m_blockedTitle->label()->setText(title.toUpper());
    m_blockedTitle->label()->setAccessibleName(title);
    m_nobody->setVisible(m_blocked.isEmpty());
    // deleteLater frees a row only once control is back in the event loop, so hide takes it out of
    // sight at once and old and new rows don't show together.
    for (QWidget* row : m_rowWidgets) {
        row->hide();
        row->deleteLater();
    }
    m_rowWidgets.clear();
    for (const Json& person : m_blocked) {
        const QString username = json::string(person, "username");
        auto* row = new Tile(Icon::Block, QStringLiteral("@") + username, QString());
        row->set(Icon::Block, QStringLiteral("@") + username, QString());
        row->setObjectName(QStringLiteral("blocked-") + username);
        // The row is a button by type but has no click action here; only its Unblock button does
        // something. So it takes no focus and shows the plain arrow.
        row->setFocusPolicy(Qt::NoFocus);
        row->setCursor(Qt::ArrowCursor);
        auto* button = new TextButton(QStringLiteral("Unblock"), row);
        button->setObjectName(QStringLiteral("unblock-") + username);
        // The cast is unchecked and relies on Tile laying itself out with a QHBoxLayout. Another
        // layout type there would still compile and break here.
        static_cast<QHBoxLayout*>(row->layout())->addWidget(button, 0, Qt::AlignVCenter);
        // Captures the name by copy, because the loop variable is gone when the click comes.
        connect(button, &QPushButton::clicked, this, [this, username] { runDetached(unblock(username), "settings"); });
        m_blockedRows->addWidget(row);
        m_rowWidgets.append(row);
    }
}

QCoro::Task<void> SafetyScreen::load() {
    QPointer<SafetyScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    try {
        QCoro::Task<Json> asking = session->api().get(QStringLiteral("/blocks"));
        const Json blocks = co_await std::move(asking);
        // The session is needed again for the second request, so both pointers are tested here.
        // After that request only the page matters.
        if (!self || !session) co_return;
        QCoro::Task<Json> askingMe = session->api().get(QStringLiteral("/me"));
        const Json me = co_await std::move(askingMe);
        if (!self) co_return;
        // Collected in a local list first. Entries that aren't objects are dropped, and an answer
        // without a "blocked" array gives an empty list, shown as "Nobody.".
        QList<Json> blocked;
        if (const Json* list = json::find(blocks, "blocked"); list && list->is_array())
            for (const Json& person : *list)
                if (person.is_object()) blocked.append(person);
        // Both members are set with no wait between them, so redraw never sees the blocks of one
        // load with the user of another.
        m_blocked = std::move(blocked);
        m_user = json::optObject(me, "user");
        redraw();
    } catch (const std::exception&) {
        // A failed load leaves what was shown.
    }
}

QCoro::Task<void> SafetyScreen::changeThenLoad(std::function<QCoro::Task<void>()> action, QString done) {
    QPointer<SafetyScreen> self(this);
    QCoro::Task<bool> running = busy(this, std::move(action), BusyOptions{.done = std::move(done)});
    // The bool result is dropped, so the page loads again whichever way the change went.
    co_await std::move(running);
    if (!self) co_return;
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

QCoro::Task<void> SafetyScreen::pinOn() {
    QPointer<SafetyScreen> self(this);
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Choose a contact PIN (4-8 digits)"), AskTextOptions{.obscure = true});
    const std::optional<QString> typed = co_await std::move(asking);
    // Stops when no text was given, or when the page closed or was covered during the question.
    if (!typed || !self || !shown()) co_return;
    QPointer<Session> session = m_session;
    // " 1234 " is sent as "1234".
    const QString pin = typed->trimmed();
    QCoro::Task<void> changing =
        changeThenLoad([session, pin] { return putPin(session, Json(pin)); }, QStringLiteral("Contact PIN on"));
    co_await std::move(changing);
}

// Not a coroutine itself: it hands back changeThenLoad's task. Unlike pinOn it asks nothing first.
QCoro::Task<void> SafetyScreen::pinOff() {
    QPointer<Session> session = m_session;
    return changeThenLoad([session] { return putPin(session, Json()); }, QStringLiteral("Contact PIN off"));
}

QCoro::Task<void> SafetyScreen::newLink() {
    QPointer<SafetyScreen> self(this);
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<Json>()> action = [session] { return postLink(session); };
    QCoro::Task<std::optional<Json>> running = busy<Json>(this, std::move(action));
    const std::optional<Json> answer = co_await std::move(running);
    // An empty answer ends here, with the clipboard left as it was and no dialog.
    if (!answer || !self || !shown()) co_return;
    const QString url = json::string(*answer, "url");
    // Copied before the dialog opens, as the dialog's note already says so.
    QApplication::clipboard()->setText(url);
    QCoro::Task<void> showing = inform(this, QStringLiteral("Your contact link"), linkMiddle(url),
                                       QStringLiteral("contact-link-dialog"), QStringLiteral("Done"));
    co_await std::move(showing);
}

QCoro::Task<void> SafetyScreen::unblock(QString username) {
    QPointer<Session> session = m_session;
    // Loaded again whether or not the block was lifted.
    return changeThenLoad([session, username] { return deleteBlock(session, username); }, QStringLiteral("Unblocked"));
}
