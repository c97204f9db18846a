/*
 * Builds the panic wipe page from three sources: the session's chats, the lock settings in the app
 * state and the server's wipe status in m_status. redraw() throws the rows away and makes them
 * anew, so what must outlast it sits in members or in the app state. Taps start coroutines that
 * ask, store or send, and then redraw to show the result. Since the page, the app state or the
 * session can go while a dialog or request is open, the coroutines hold QPointers and test them
 * after a co_await before using them again.
 */
#include "ui/settings/wipe_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/accounts/account_proof.h"
#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/accounts/account_proof_ask.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/wipe_heading.h"
#include "ui/settings/locks_screen.h"
#include "ui/settings/page_frame.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Tags the detached tasks and the console line of this page.
constexpr const char* kArea = "panic wipe";

TextLabel* mutedText(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::font(13), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(20, 6, 20, 10);
    return label;
}

TextLabel* step(const QString& text) {
    auto* label = new TextLabel(text, AppFonts::font(15, QFont::Bold), &AppColors::ink);
    label->setContentsMargins(20, 12, 20, 4);
    return label;
}

// Wraps a widget in margins of its own. The layout makes the box the widget's parent, so deleting
// the box deletes the widget too; the box itself has no parent until the caller adds it to a
// layout.
QWidget* spaced(QWidget* widget, int sides, int top, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(sides, top, sides, bottom);
    layout->addWidget(widget);
    return box;
}

// The session comes as a QPointer by value, so the coroutine keeps its own guarded copy. A session
// that is gone becomes an offline error, which the awaiting caller meets like any failed request.
QCoro::Task<Json> getStatus(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().get(QStringLiteral("/me/wipe"));
}

QCoro::Task<Json> putWipeCode(QPointer<Session> session, Json body) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().put(QStringLiteral("/me/wipe-code"), std::move(body));
}

// In the result, first is the number of chats wiped and second the number of messages; the toast
// in wipeMarked() relies on that order.
QCoro::Task<std::pair<int, int>> wipeMarkedOf(QPointer<Session> session, bool allDevices) {
    if (!session) throw ApiException::offline();
    co_return co_await session->wipeMarked(allDevices);
}

// False unless the status is there, is an object and holds a real boolean true under the name. A
// missing field, a status not loaded yet or a number 1 all read as false, so the sign-in tile
// falls back to offering a code.
bool flagOf(const std::optional<Json>& status, const char* name) {
    const Json* value = status && status->is_object() ? json::find(*status, name) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

// The first redraw runs with m_status still empty, so the page shows at once and the sign-in tile
// offers to set a code; load() redraws when the answer arrives. The follower must be made before
// that first redraw, because redraw() calls it through m_follow.
WipeScreen::WipeScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("wipe-screen"));
    m_rows = pageFrame(this, QStringLiteral("Panic wipe")).rows;
    m_follow = new RedrawOnChange(state, this, [this] { redraw(); });
    redraw();
    runDetached(load(), kArea);
}

// Null when the app state is gone or has no session, so callers test the result or pass it on to a
// helper that does.
Session* WipeScreen::session() const { return m_state ? m_state->session() : nullptr; }

// For 0 or less it says nothing is marked, for 1 it begins "1 marked chat" and for 3 "3 marked
// chats". The count covers chats; marked messages are mentioned without a number.
QString WipeScreen::markedLine(int chats) {
    if (chats <= 0) return QStringLiteral("Nothing is marked yet. The app then opens as normal.");
    return QString::number(chats) + QStringLiteral(" marked ") + (chats == 1 ? QStringLiteral("chat") : QStringLiteral("chats")) +
           QStringLiteral(" and marked messages. The app then opens as normal.");
}

// Fetches the server's status once, from the constructor. Without a session getStatus() throws,
// which lands in the same catch as a failed request: m_status keeps what it had and the rows stay
// as drawn.
QCoro::Task<void> WipeScreen::load() {
    QPointer<WipeScreen> self(this);
    try {
        QCoro::Task<Json> asking = getStatus(session());
        Json answer = co_await std::move(asking);
        if (!self) co_return;
        m_status = std::move(answer);
        redraw();
    } catch (const std::exception& error) {
        // The row then offers to set a code.
        consoleLine(kArea, QStringLiteral("status not loaded: ") + errorText(error));
    }
}

// Rebuilds the whole column. The follower is told first, before the early return, and the old rows
// are cleared before the session is checked, so a signed-out page ends up empty rather than
// showing the last account's chats.
void WipeScreen::redraw() {
    m_follow->done();
    clearRows(m_rows);
    Session* current = session();
    if (!m_state || !current) return;
    // One copy of the lock settings serves the whole build, so the radio marks, the wording and
    // the code tile agree with each other.
    const LockConfig config = m_state->lockConfig();
    const bool pattern = config.method == QLatin1String("pattern");
    const QString codeWord = pattern ? QStringLiteral("pattern") : QStringLiteral("PIN");

    // 1-4. Wiping the marked items now.
    m_rows->addWidget(spaced(new WipeHeading(QStringLiteral("Wipe only what I marked"),
                                             QStringLiteral("You press it. Only the chats, photos, files and messages "
                                                            "marked \"wipe on panic\" go; everything else stays."),
                                             Icon::Fire, false),
                             8, 8, 8));
    int marked = 0;
    for (const ChatInfo& chat : current->chats()) {
        if (!chat.wipeMark()) continue;
        ++marked;
        // The key carries the chat's id, or 0 for a chat that has none. The row only informs: no
        // click is connected, so it also takes no focus and keeps the plain arrow cursor.
        Tile* row = keyedTile(Icon::Fire, chat.name(), QString(),
                              QStringLiteral("wipe-marked-chat-%1").arg(chat.id().value_or(0)));
        if (auto* icon = row->findChild<IconView*>()) icon->setIcon(Icon::Fire, &AppColors::danger);
        row->setFocusPolicy(Qt::NoFocus);
        row->setCursor(Qt::ArrowCursor);
        m_rows->addWidget(row);
    }
    if (marked == 0)
        m_rows->addWidget(mutedText(QStringLiteral("Nothing is marked yet. Right-click a chat or a message and choose "
                                                   "\"Mark wipe on panic\"."),
                                    QStringLiteral("wipe-nothing-marked")));
    auto* everywhere = new SwitchTile(Icon::Devices, QStringLiteral("On all my devices"), QString(), m_allDevices);
    everywhere->set(Icon::Devices, QStringLiteral("On all my devices"), QString());
    everywhere->setObjectName(QStringLiteral("wipe-all-devices"));
    // Kept in a member because the switch itself is replaced at the next redraw. It governs the
    // "Wipe marked items" button alone; the scope used with the wipe code is the separate
    // wipeScope in the lock settings.
    connect(everywhere, &SwitchTile::toggledByUser, this, [this](bool on) { m_allDevices = on; });
    m_rows->addWidget(everywhere);
    auto* wipe = new FilledButton(QStringLiteral("Wipe marked items"), true);
    wipe->setObjectName(QStringLiteral("wipe-marked"));
    wipe->setIcon(glyphIcon(Icon::Fire, 20, AppColors::onPrimary()));
    connect(wipe, &QPushButton::clicked, this, [this] { runDetached(wipeMarked(), kArea); });
    m_rows->addWidget(spaced(wipe, 20, 8, 16));

    // 5-11. The app wipe code.
    m_rows->addWidget(spaced(new WipeHeading(QStringLiteral("Wipe codes"),
                                             QStringLiteral("Used instead of your real code when someone makes you. You "
                                                            "choose what goes; it just looks like a wrong code, or like "
                                                            "the app opening."),
                                             Icon::Warning, true),
                             8, 8, 8));
    m_rows->addWidget(new SectionTitle(QStringLiteral("At the app lock")));
    m_rows->addWidget(step(QStringLiteral("1. What it wipes")));
    // Adds one choice of the lock settings. The click handler copies field and value, since it
    // runs long after these references have ended. Whether a tile is chosen comes from the stored
    // settings, so the mark moves when choose() has saved and redrawn.
    const auto radio = [this](const QString& key, const QString& title, const QString& line, bool chosen,
                              const QString& field, const QString& value) {
        auto* tile = new RadioTile(title, line, chosen);
        tile->setObjectName(key);
        // A choice without a line keeps its title beside the mark.
        if (line.isEmpty())
            if (auto* empty = tile->findChild<QWidget*>(QStringLiteral("tile-line"))) empty->hide();
        connect(tile, &QAbstractButton::clicked, this, [this, field, value] { runDetached(choose(field, value), kArea); });
        m_rows->addWidget(tile);
    };
    // With two chats marked, the line under this choice begins "2 marked chats", from the same
    // count as the list above.
    radio(QStringLiteral("wipe-what-marked"), QStringLiteral("Only what I marked"), markedLine(marked),
          config.wipeWhat == QLatin1String("marked"), QStringLiteral("what"), QStringLiteral("marked"));
    radio(QStringLiteral("wipe-what-all"), QStringLiteral("All my chats"),
          QStringLiteral("Everything in Quilvaret on the device goes. It then looks like a new install."),
          config.wipeWhat == QLatin1String("all"), QStringLiteral("what"), QStringLiteral("all"));
    m_rows->addWidget(step(QStringLiteral("2. Where")));
    radio(QStringLiteral("wipe-scope-this_device"), QStringLiteral("Wipe this device only"), QString(),
          config.wipeScope == QLatin1String("this_device"), QStringLiteral("scope"), QStringLiteral("this_device"));
    radio(QStringLiteral("wipe-scope-all_devices"), QStringLiteral("Wipe all my linked devices"), QString(),
          config.wipeScope == QLatin1String("all_devices"), QStringLiteral("scope"), QStringLiteral("all_devices"));
    m_rows->addWidget(step(QStringLiteral("3. Your wipe ") + codeWord));
    // A tap asks for a code in both states, so when one is set the tap replaces it. The wording
    // follows the lock's method: "Set a wipe pattern" or "Set a wipe PIN".
    auto* code = new Tile(Icon::Password,
                          config.hasWipe ? QStringLiteral("Wipe code is set") : QStringLiteral("Set a wipe ") + codeWord,
                          pattern ? QStringLiteral("Drawn instead of your real pattern. It must be different from it.")
                                  : QStringLiteral("Typed instead of your real PIN. It must be different from it."));
    code->setObjectName(QStringLiteral("wipe-code-tile"));
    connect(code, &QAbstractButton::clicked, this, [this] { runDetached(setAppWipe(), kArea); });
    if (config.hasWipe) {
        auto* remove = new GlyphButton(Icon::Close, QStringLiteral("Remove"), 40, code);
        remove->setObjectName(QStringLiteral("wipe-code-remove"));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setColour(&AppColors::muted);
        // The button goes at the end of the tile's own row. The cast is unchecked and relies on
        // Tile using a QHBoxLayout, so a change of Tile's layout has to be followed here.
        static_cast<QHBoxLayout*>(code->layout())->addWidget(remove, 0, Qt::AlignVCenter);
        connect(remove, &QAbstractButton::clicked, this, [this] { runDetached(removeAppWipe(), kArea); });
    }
    m_rows->addWidget(code);
    QWidget* note = mutedNote(Icon::Fingerprint,
                              QStringLiteral("While a wipe code is set, fingerprint and face unlock are off: someone "
                                             "could force your finger or face, but not a code."),
                              QStringLiteral("wipe-bio-note"));
    m_rows->addWidget(note);

    // 12-14. The sign-in wipe code.
    m_rows->addWidget(new SectionTitle(QStringLiteral("Signing in on a new device")));
    m_rows->addWidget(mutedText(QStringLiteral("If someone makes you sign in to your account on another phone or "
                                               "computer, type the sign-in wipe code instead of your password."),
                                QStringLiteral("signin-wipe-line")));
    // deletes_account counts only once has_wipe_code is true. A status with has_wipe_code true and
    // deletes_account false gives "Wipes every device; the account stays"; with no status loaded,
    // the tile offers to set a code.
    const bool serverSet = flagOf(m_status, "has_wipe_code");
    const QString serverLine =
        !serverSet ? QStringLiteral("If someone makes you sign in, type this instead of your password.")
        : flagOf(m_status, "deletes_account") ? QStringLiteral("Wipes every device AND deletes the account")
                                              : QStringLiteral("Wipes every device; the account stays");
    auto* server = new Tile(Icon::Key,
                            serverSet ? QStringLiteral("Sign-in wipe code is set") : QStringLiteral("Set a sign-in wipe code"),
                            serverLine);
    server->setObjectName(QStringLiteral("signin-wipe-tile"));
    connect(server, &QAbstractButton::clicked, this, [this] { runDetached(setServerWipe(), kArea); });
    m_rows->addWidget(server);
    // Takes up the spare height below the rows, so they stay together at the top.
    m_rows->addStretch(1);
}

// The field "what" sets wipeWhat; any other field sets wipeScope. The settings are read again at
// the tap instead of being taken from the last redraw, so a change made in between is not written
// back to its old value.
QCoro::Task<void> WipeScreen::choose(QString field, QString value) {
    QPointer<WipeScreen> self(this);
    if (!m_state) co_return;
    const LockConfig config = m_state->lockConfig();
    QCoro::Task<void> saving = m_state->updateLock(field == QLatin1String("what") ? config.copyWith({.wipeWhat = value})
                                                                                  : config.copyWith({.wipeScope = value}));
    co_await std::move(saving);
    if (self) redraw();
}

QCoro::Task<void> WipeScreen::wipeMarked() {
    QPointer<WipeScreen> self(this);
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Wipe marked items now?"), QStringLiteral("This can't be undone."),
                                       ConfirmOptions{.yes = QStringLiteral("Wipe"), .danger = true});
    const bool yes = co_await std::move(asking);
    if (!self || !yes) co_return;
    // Session and switch are read after the confirmation, so they are those in force when the user
    // agreed. The action captures copies and hands them by value to a free coroutine, which
    // therefore does not depend on the lambda or on this page staying alive.
    QPointer<Session> owner(session());
    const bool allDevices = m_allDevices;
    std::function<QCoro::Task<std::pair<int, int>>()> action = [owner, allDevices] {
        return wipeMarkedOf(owner, allDevices);
    };
    QCoro::Task<std::optional<std::pair<int, int>>> running = busy<std::pair<int, int>>(this, std::move(action));
    const std::optional<std::pair<int, int>> wiped = co_await std::move(running);
    // Without a result there are no counts to report, so it ends with no toast and no redraw.
    if (!self || !wiped) co_return;
    toast(this, QStringLiteral("Wiped ") + countText(wiped->first, QStringLiteral("chat"), QStringLiteral("chats")) +
                    QStringLiteral(" and ") + countText(wiped->second, QStringLiteral("message"), QStringLiteral("messages")));
    redraw();
}

QCoro::Task<void> WipeScreen::setAppWipe() {
    QPointer<WipeScreen> self(this);
    if (!m_state) co_return;
    // A wipe code is entered at the app lock, so the lock has to be on first. The toast's button
    // may be pressed after this coroutine has ended, hence the guarded copies of the page and the
    // state.
    if (!m_state->lockConfig().enabled) {
        QPointer<AppState> state(m_state);
        toast(this, QStringLiteral("Turn on the app lock first."), QStringLiteral("Set up"), [self, state] {
            if (!self || !state) return;
            if (Navigator* navigator = Navigator::of(self)) navigator->push(new LocksScreen(*state), QStringLiteral("LocksScreen"));
        });
        co_return;
    }
    // The new code is asked for in the lock's own method, so a pattern lock gets a wipe pattern
    // and any other method a wipe PIN.
    const QString method = m_state->lockConfig().method;
    QCoro::Task<std::optional<QString>> asking =
        askNewCode(this, method, method == QLatin1String("pattern") ? QStringLiteral("Wipe pattern") : QStringLiteral("Wipe PIN"));
    const std::optional<QString> code = co_await std::move(asking);
    if (!self || !code || !m_state) co_return;
    QCoro::Task<bool> storing = m_state->setWipeCode(*code);
    // False means the code was refused, which the user is told is because it matches the unlock
    // code; nothing is asked again, and a new try starts from the tile.
    const bool stored = co_await std::move(storing);
    if (!self) co_return;
    toast(this, stored ? QStringLiteral("Wipe code set") : QStringLiteral("It must be different from your unlock code"));
    redraw();
}

// Clears the code without asking first. The redraw then reads the settings anew, so the tile
// offers to set a code and the Remove button is gone.
QCoro::Task<void> WipeScreen::removeAppWipe() {
    QPointer<WipeScreen> self(this);
    if (!m_state) co_return;
    QCoro::Task<void> clearing = m_state->clearWipeCode();
    co_await std::move(clearing);
    if (self) redraw();
}

// Asks in three steps, proof of the account, the code, then whether to delete the account, and
// sends all of it in one request. The session is fixed at the start, so the proof and the request
// belong to the same one even if the app's current session changes meanwhile.
QCoro::Task<void> WipeScreen::setServerWipe() {
    QPointer<WipeScreen> self(this);
    QPointer<Session> owner(session());
    if (!owner) co_return;
    QCoro::Task<std::optional<Json>> proving = askAccountProof(this, *owner);
    const std::optional<Json> proof = co_await std::move(proving);
    // An empty object has to stop here, because the body below reads the proof's first entry.
    if (!self || !owner || !proof || !proof->is_object() || proof->empty()) co_return;
    QCoro::Task<std::optional<QString>> typing =
        askText(this, QStringLiteral("Wipe code for sign-in"),
                AskTextOptions{.hint = passwordOff(*owner) ? QStringLiteral("At least 6 characters")
                                                           : QStringLiteral("At least 6 characters, not your password"),
                               .obscure = true});
    const std::optional<QString> code = co_await std::move(typing);
    if (!self || !owner || !code) co_return;
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Also delete the account?"),
                                       QStringLiteral("If the wipe code is used at sign-in, every device is wiped. Should "
                                                      "the account itself be deleted too? This can't be undone."),
                                       ConfirmOptions{.yes = QStringLiteral("Delete it too"), .danger = true});
    // Answering no does not cancel: the code is still set, with deletes_account false. Leaving
    // without setting anything is possible at the two earlier steps.
    const bool deletes = co_await std::move(asking);
    if (!self || !owner) co_return;
    // The proof's one key first, then the code, then the choice.
    Json body = Json::object();
    // The key is copied as it stands, so this page need not know which kind of proof was given.
    body[proof->begin().key()] = proof->begin().value();
    body["wipe_code"] = code->toStdString();
    body["deletes_account"] = deletes;
    std::function<QCoro::Task<Json>()> action = [owner, body] { return putWipeCode(owner, body); };
    QCoro::Task<std::optional<Json>> running =
        busy<Json>(this, std::move(action), BusyOptions{.done = QStringLiteral("Sign-in wipe code set")});
    std::optional<Json> answer = co_await std::move(running);
    if (!self || !answer) co_return;
    // The reply replaces the loaded status and the tile is drawn from it without a second fetch,
    // so it has to carry has_wipe_code and deletes_account just as the answer from /me/wipe does.
    m_status = std::move(*answer);
    redraw();
}
