/*
 * Draws the hidden-chats page as one of three faces, worked out afresh from the session's vault
 * state, and runs the actions each face offers. A successful unlock draws nothing itself: the
 * session's changed signal leads to sessionChanged(), which redraws, or takes the page down when
 * an open vault has closed. redraw() throws the whole body away and builds a new one, so what has
 * to outlive it, such as the refusal line and the biometric facts, is kept in members. The actions
 * are detached coroutines, and those that go on to use the page after a co_await first check a
 * guarded pointer to it.
 */
#include "ui/backup/vault_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/backup/backup_restore.h"
#include "ui/chat/chat_screen.h"
#include "ui/chats/chat_rows.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/pin_pad.h"
#include "ui/lock/set_code_screen.h"
#include "ui/settings/page_frame.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "vault";

QString title() { return QStringLiteral("Hidden chats"); }

// Dark violet in the light theme, a lighter violet in the dark one; white text reads on both.
QColor vaultColour() { return AppColors::pick(0xFF3A1F6E, 0xFF6E4FB8); }
QColor paleRed() { return AppColors::brandMessage(); }

// The arguments are taken by value, so the guard and the PIN live in this coroutine's own frame
// for as long as it runs. The throw matters: returning quietly for a session that has gone would
// look to the caller like a vault that was made.
QCoro::Task<void> createVaultOf(QPointer<Session> session, QString pin) {
    if (!session) throw std::runtime_error("Signed out.");
    co_await session->createVault(std::move(pin));
}

// Built like createVaultOf: arguments by value, and a throw for a session that has gone, so that
// it cannot pass for a chat moved.
QCoro::Task<void> moveOutOf(QPointer<Session> session, qint64 chatId) {
    if (!session) throw std::runtime_error("Signed out.");
    co_await session->moveOutOfVault(chatId);
}

// The bar of the PIN face, in the vault colour with white ink.
QWidget* lightBar(QWidget* page) {
    auto* bar = new QWidget;
    bar->setFixedHeight(TopBar::kHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(TopBar::kSide, 0, TopBar::kSide, 0);
    row->setSpacing(8);
    GlyphButton* back = TopBar::makeBack(bar);
    back->setColour(&AppColors::onBrand);
    // The page is both the captured pointer and the context of the connection, so the connection
    // ends with the page and the lambda cannot run on a deleted one.
    QObject::connect(back, &QAbstractButton::clicked, page, [page] { Navigator::closeRouteOf(page); });
    row->addWidget(back);
    auto* heading = new TextLabel(title(), AppFonts::mediumTitle(), &AppColors::onBrand, bar);
    heading->setObjectName(QStringLiteral("vault-title"));
    row->addWidget(heading, 1);
    return bar;
}

}  // namespace

QString VaultScreen::refusedLine(qint64 seconds) {
    // Covers a refusal without a wait (0) as well as a wait that has already run out (negative).
    if (seconds < 1) return QStringLiteral("Wrong PIN");
    if (seconds < 60) return QStringLiteral("Too many tries. Try again in %1 s.").arg(seconds);
    // Minutes are rounded up, so the wait named is not shorter than the real one: 60 s gives 1
    // min, 61 s gives 2 min, 150 s gives 3 min.
    return QStringLiteral("Too many tries. Try again in %1 min.").arg(qint64(std::ceil(double(seconds) / 60.0)));
}

VaultScreen::VaultScreen(AppState& state, bool pulled, QWidget* parent)
    : QWidget(parent), m_state(&state), m_session(state.session()), m_pulled(pulled) {
    setObjectName(QStringLiteral("vault-screen"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    if (m_session) {
        // Taken before the first signal, so that a vault already open when the page is made still
        // counts as closing later on.
        m_wasOpen = m_session->vaultKeys().has_value();
        connect(m_session, &Session::changed, this, &VaultScreen::sessionChanged);
    }
    redraw();
    QPointer<VaultScreen> self(this);
    // Waits for the event loop, because a coroutine runs at once up to its first suspension, and
    // its biometric prompt would then come up from inside the constructor, before the page could
    // be shown.
    QTimer::singleShot(0, this, [self] {
        if (self) runDetached(self->afterFirstFrame(), kArea);
    });
}

// The order of the tests decides. Held keys win, whatever else is true. Set-up is offered only
// when there is a session without a vault and the page was not pulled down; a pull without a vault
// gets the PIN pad, and so does a page whose session has gone.
VaultScreen::Face VaultScreen::face() const {
    if (m_session && m_session->vaultKeys()) return Face::Open;
    if (m_session && !m_session->vaultPub() && !m_pulled) return Face::SetUp;
    return Face::Pin;
}

// Only the PIN face has a ground of its own. redraw() calls update() so that the violet is painted
// or dropped when the face changes, not just the child widgets.
void VaultScreen::paintEvent(QPaintEvent*) {
    if (face() != Face::Pin) return;
    QPainter(this).fillRect(rect(), vaultColour());
}

// Works in two steps: it first tries to open a locked vault with biometrics, then finds out
// whether the PIN face should carry the biometric button. With hasWipe set both steps are skipped
// and the PIN is the way in. A pulled page skips only the first step, so it can still get the
// button.
QCoro::Task<void> VaultScreen::afterFirstFrame() {
    QPointer<VaultScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session || !m_state) co_return;
    // Opening by itself with biometrics, except when the page came by the pull-down gesture.
    if (!m_pulled && session->vaultPub() && !session->vaultKeys() && !m_state->lockConfig().hasWipe) {
        const bool stored = co_await session->vaultHasBiometrics();
        // While the coroutine was suspended the page, the session or the app state may have been
        // destroyed, so all that the next lines use is checked again after each wait.
        if (!self || !session || !m_state) co_return;
        if (stored) {
            const bool granted = co_await m_state->askBiometric();
            if (!self || !session) co_return;
            if (granted) co_await session->openVaultWithStoredKey();
            if (!self || !session || !m_state) co_return;
        }
    }
    bool offer = false;
    if (!m_state->lockConfig().hasWipe && session->vaultPub()) {
        const bool stored = co_await session->vaultHasBiometrics();
        if (!self || !session || !m_state) co_return;
        if (stored) offer = co_await m_state->biometricAvailable();
        if (!self) co_return;
    }
    // Redraws only on a real change, because a redraw replaces the PIN pad and whatever has been
    // typed into it.
    if (offer != m_offerBiometrics) {
        m_offerBiometrics = offer;
        redraw();
    }
}

// Only the step from open to closed makes the page leave. A page that starts locked goes false to
// true and redraws as the open face; a later true to false closes it. m_wasOpen is updated before
// leave(), so a further signal during the closing is not taken for a second one.
void VaultScreen::sessionChanged() {
    if (!m_session) return;
    const bool open = m_session->vaultKeys().has_value();
    const bool closed = m_wasOpen && !open;
    m_wasOpen = open;
    if (closed) {
        leave();
        return;
    }
    redraw();
}

// Removes every page opened over this one, then this one.
void VaultScreen::leave() {
    Navigator* navigator = Navigator::of(this);
    Route* mine = navigator ? navigator->routeOf(this) : nullptr;
    if (!mine || !mine->isActive()) return;
    // Closing the pages above may run code that destroys this route too, so it is looked at
    // through a guard afterwards. popUntil stops at the page's own route, which is why that one is
    // closed separately, with an empty answer.
    QPointer<Route> kept(mine);
    navigator->popUntil([kept](Route* route) { return route == kept; });
    if (kept && kept->isActive()) navigator->close(kept, QVariant());
}

// Started by redraw() while the facts of the open face are unknown, and redraws once they are in.
// Several redraws may each have started a read; the first to finish stores the facts, and the
// others find the same values and stop at the comparison instead of redrawing again.
QCoro::Task<void> VaultScreen::readBiometricFacts() {
    QPointer<VaultScreen> self(this);
    if (!m_session || !m_state) co_return;
    const bool stored = co_await m_session->vaultHasBiometrics();
    if (!self || !m_state) co_return;
    const bool device = co_await m_state->biometricAvailable();
    if (!self) co_return;
    if (m_keyStored == stored && m_deviceBiometrics == device) co_return;
    m_keyStored = stored;
    m_deviceBiometrics = device;
    redraw();
}

void VaultScreen::redraw() {
    // takeAt hands over the layout item, which is deleted here, but the widget gets deleteLater
    // because this may be running inside a signal from that very widget, such as the switch or the
    // PIN pad.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const Face now = face();
    // Compared with the face drawn last, so that only the step into the open face clears the
    // facts. Clearing them at every open redraw would start a new read, whose redraw would clear
    // them again, without end.
    if (m_shown != now && now == Face::Open) {
        // Facts of the switch are read afresh for the open face.
        m_keyStored.reset();
        m_deviceBiometrics.reset();
    }
    m_shown = now;
    update();
    auto* body = new QWidget;
    m_layout->addWidget(body);

    if (now == Face::SetUp) {
        BarredPage page = barredPage(body, title());
        auto* column = new QWidget;
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(20, 20, 20, 20);
        rows->setSpacing(16);
        auto* heading = new TextLabel(QStringLiteral("Hide chats in an encrypted vault"), AppFonts::font(22, QFont::Bold),
                                      &AppColors::ink);
        heading->setObjectName(QStringLiteral("vault-setup-heading"));
        heading->setWordWrap(true);
        rows->addWidget(heading);
        auto* text = new TextLabel(QStringLiteral("Hidden chats disappear from your chat list. Their messages, photos, "
                                                  "videos and files are encrypted with a key only your vault PIN opens, "
                                                  "so even someone who copies this computer's disk can't read them."),
                                   AppFonts::body(), &AppColors::muted);
        text->setWordWrap(true);
        rows->addWidget(text);
        auto* start = new FilledButton(QStringLiteral("Set up the vault"));
        start->setObjectName(QStringLiteral("vault-setup"));
        connect(start, &QPushButton::clicked, this, [this] { runDetached(setUp(), kArea); });
        rows->addWidget(start, 0, Qt::AlignLeft);
        page.column->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(0, 8, 0, 40)), 1);
        return;
    }

    if (now == Face::Pin) {
        auto* outer = new QVBoxLayout(body);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        outer->addWidget(lightBar(body));
        auto* column = new QWidget;
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(20);
        auto* heading = new TextLabel(QStringLiteral("Vault PIN"), AppFonts::mediumTitle(), &AppColors::onBrand);
        heading->setAlignment(Qt::AlignHCenter);
        rows->addWidget(heading);
        auto* pad = new PinPad(true, 4);
        pad->setObjectName(QStringLiteral("vault-pin"));
        // The signal passes the PIN by reference, but unlock() takes its own copy, which stays
        // valid while the coroutine is suspended.
        connect(pad, &PinPad::done, this, [this](const QString& pin) { runDetached(unlock(pin), kArea); });
        rows->addWidget(pad, 0, Qt::AlignHCenter);
        // The text comes from m_message because the label is new at each redraw; a line set by
        // unlock() would otherwise be lost with the old label.
        auto* message = new TextLabel(m_message, AppFonts::body(), &paleRed);
        message->setObjectName(QStringLiteral("vault-message"));
        message->setAlignment(Qt::AlignHCenter);
        message->setWordWrap(true);
        message->setVisible(!m_message.isEmpty());
        rows->addWidget(message);
        if (m_offerBiometrics) {
            auto* bio = new LightTextButton(QStringLiteral("Use fingerprint / face"), Icon::Fingerprint);
            bio->setObjectName(QStringLiteral("vault-use-bio"));
            connect(bio, &QPushButton::clicked, this, [this] { runDetached(unlockWithBiometrics(), kArea); });
            rows->addWidget(bio, 0, Qt::AlignHCenter);
        }
        outer->addWidget(colouredPageColumn(column, Narrow::kForm, QMargins(24, 32, 24, 32)), 1);
        // The pad that had the focus is on its way out after a redraw, so the new one takes it and
        // typing can go on.
        pad->setFocus();
        return;
    }

    // The open face.
    BarredPage page = barredPage(body, title());
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Both facts are needed before the switch means anything. Until then it is off and disabled,
    // and testing known first keeps the empty optionals from being read. With no device biometrics
    // it stays disabled and says what to set up; with biometrics and a stored key it is enabled
    // and on.
    const bool known = m_keyStored && m_deviceBiometrics;
    auto* bio = new SwitchTile(Icon::Fingerprint, QStringLiteral("Open with fingerprint / face"),
                               known && !*m_deviceBiometrics ? QStringLiteral("Set up a fingerprint or face on this computer first")
                                                             : QStringLiteral("Keeps the vault key in this device's secure key store"),
                               known && *m_keyStored);
    bio->setObjectName(QStringLiteral("vault-biometrics"));
    bio->setEnabled(known && *m_deviceBiometrics);
    connect(bio, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(setBiometrics(on), kArea); });
    rows->addWidget(bio);
    if (!known) runDetached(readBiometricFacts(), kArea);
    int hidden = 0;
    if (m_session) {
        for (const ChatInfo& chat : m_session->chats()) {
            // A chat without an id could be neither opened nor moved back, so it gets no row and
            // is not counted; if no others are left, the "Nothing hidden yet" text shows.
            if (!chat.inVault() || !chat.id()) continue;
            ++hidden;
            const qint64 chatId = *chat.id();
            QPointer<VaultScreen> self(this);
            auto* row = new ChatTile(
                chat,
                [self, chatId] {
                    if (self) self->openChat(chatId);
                },
                [self, chatId] {
                    if (self) runDetached(self->chatSheet(chatId), kArea);
                });
            row->setObjectName(QStringLiteral("vault-chat-%1").arg(chatId));
            rows->addWidget(row);
        }
    }
    if (hidden == 0) {
        auto* none = new TextLabel(QStringLiteral("Nothing hidden yet. Hold a chat in your list and choose "
                                                  "\u201CMove to hidden chats\u201D."),
                                   AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("vault-empty"));
        none->setWordWrap(true);
        none->setAlignment(Qt::AlignHCenter);
        none->setContentsMargins(24, 24, 24, 24);
        rows->addWidget(none);
    }
    // panicSection is a hook that may be unset, and calling an empty std::function would throw.
    if (panicSection && m_session && m_state) rows->addWidget(panicSection(*m_session, *m_state));
    page.column->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(0, 8, 0, 40)), 1);
}

void VaultScreen::openChat(qint64 chatId) {
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !m_state) return;
    // The chat screen needs its close callback before push() has returned the route, so the
    // callback holds a shared slot that is filled afterwards. Called too early it finds null and
    // does nothing; called after the route was destroyed, the guard inside the slot is null as
    // well.
    auto route = std::make_shared<QPointer<Route>>();
    auto close = [route] {
        if (*route && (*route)->isActive()) (*route)->navigator()->close(*route, {});
    };
    *route = navigator->push(ChatScreen::create(*m_state, chatId, false, close), QStringLiteral("chat"));
}

QCoro::Task<void> VaultScreen::setUp() {
    QPointer<VaultScreen> self(this);
    Navigator* root = Navigator::root(this);
    if (!root) co_return;
    const QVariant answer = co_await root->pushForResult(
        new SetCodeScreen(QStringLiteral("pin"), QStringLiteral("Choose a vault PIN")), QStringLiteral("SetCodeScreen"));
    // An invalid or empty answer means that no PIN was chosen, and nothing is created.
    if (!self || !answer.isValid() || answer.toString().isEmpty()) co_return;
    QPointer<Session> session = m_session;
    const QString pin = answer.toString();
    // The lambda is no coroutine itself; it hands copies to createVaultOf, so the running task
    // does not depend on the lambda's captures.
    std::function<QCoro::Task<void>()> action = [session, pin] { return createVaultOf(session, pin); };
    co_await busy(this, action, {.done = QStringLiteral("Vault ready")});
}

QCoro::Task<void> VaultScreen::unlock(QString pin) {
    QPointer<VaultScreen> self(this);
    if (!m_session) co_return;
    const bool opened = co_await m_session->openVault(std::move(pin));
    if (!self || opened || !m_session) co_return;
    const std::optional<QDateTime>& until = m_session->vaultWaitUntil();
    // Whole seconds, with the rest cut off: 59,999 ms gives 59, and 900 ms gives 0, which
    // refusedLine() words like a refusal without a wait.
    const qint64 seconds = until ? Clock::now().msecsTo(*until) / 1000 : 0;
    m_message = refusedLine(seconds);
    redraw();
}

// The prompt comes first, then the check for a stored key, then the opening. A refused prompt, no
// vault, no stored key and a key that does not open it all fall through to the same line at the
// end.
QCoro::Task<void> VaultScreen::unlockWithBiometrics() {
    QPointer<VaultScreen> self(this);
    if (!m_session || !m_state) co_return;
    QPointer<Session> session = m_session;
    const bool granted = co_await m_state->askBiometric();
    if (!self || !session) co_return;
    if (granted && session->vaultPub()) {
        const bool stored = co_await session->vaultHasBiometrics();
        if (!self || !session) co_return;
        if (stored) {
            const bool opened = co_await session->openVaultWithStoredKey();
            if (!self) co_return;
            if (opened) co_return;
        }
    }
    m_message = QStringLiteral("Not recognised");
    redraw();
}

QCoro::Task<void> VaultScreen::setBiometrics(bool on) {
    QPointer<VaultScreen> self(this);
    if (!m_session) co_return;
    co_await m_session->rememberVaultForBiometrics(on);
    if (!self) co_return;
    // The switch is not set from the value asked for. Dropping the facts makes redraw() read them
    // again, so it shows what is really stored, even if the change did not take.
    m_keyStored.reset();
    m_deviceBiometrics.reset();
    redraw();
}

QCoro::Task<void> VaultScreen::chatSheet(qint64 chatId) {
    QPointer<VaultScreen> self(this);
    if (!m_session) co_return;
    const std::optional<ChatInfo> chat = m_session->chatById(chatId);
    const QString name = chat ? chat->name() : QString();
    // The builder takes the name by value, so it does not depend on this function's locals. Its
    // row answers through close with "back"; any other outcome, such as a dismissed sheet, fails
    // the comparison below and moves nothing.
    RowBuilder build = [name](std::function<void(QVariant)> close) {
        QList<QWidget*> rows;
        auto* heading = new TextLabel(name, AppFonts::font(16, QFont::Bold), &AppColors::ink);
        heading->setObjectName(QStringLiteral("vault-sheet-name"));
        heading->setTextFormat(Qt::PlainText);
        heading->setContentsMargins(20, 16, 20, 8);
        rows.append(heading);
        Tile* back = keyedTile(Icon::Visibility, QStringLiteral("Move back to chats"), QString(),
                               QStringLiteral("vault-move-back"));
        QObject::connect(back, &QAbstractButton::clicked, back, [close] { close(QStringLiteral("back")); });
        rows.append(back);
        return rows;
    };
    QCoro::Task<QVariant> showing = showRowSheet(this, std::move(build));
    const QVariant chosen = co_await std::move(showing);
    if (!self || chosen.toString() != QLatin1String("back")) co_return;
    co_await moveBack(chatId);
}

// Touches no widgets itself: the row goes when the session signals its change and the list is
// rebuilt.
QCoro::Task<void> VaultScreen::moveBack(qint64 chatId) {
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<void>()> action = [session, chatId] { return moveOutOf(session, chatId); };
    co_await busy(this, action, {.done = QStringLiteral("Back in your chats")});
}

// Fills the two hooks of VaultEntry, so it has to run before anything calls them. The screen hook
// finishes only when the page has closed, which lets its caller do the locking afterwards.
void installVaultScreen() {
    VaultEntry::screen = [](QWidget* context, AppState& state, bool pulled) -> QCoro::Task<void> {
        Navigator* root = Navigator::root(context);
        if (!root) co_return;
        co_await root->pushForResult(new VaultScreen(state, pulled), QStringLiteral("VaultScreen"));
    };
    VaultEntry::lock = [](Session& session) { session.closeVault(); };
}
