/*
 * Makes the rows that the settings pages list, and connects the settings and set-up screens to the
 * pages they open. A row is a key with a function that builds its widget and, for values that can
 * be read at once, a second function that refreshes that widget. Values that need a wait use
 * StoredSwitchTile, which reads its own value after it is built. Changes run as detached
 * coroutines on guarded pointers, so a tap can outlive the page, the session or the app state.
 * installSettingsScreens has to run before the hooks it fills are used.
 */
#include "ui/settings/section_rows.h"

#include <QPointer>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/accounts/setup_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/tiles.h"
#include "ui/notify/web_push_ui.h"
#include "ui/safety/panic_screen.h"
#include "ui/settings/admin_screen.h"
#include "ui/settings/invites_screen.h"
#include "ui/settings/locks_screen.h"
#include "ui/settings/page_icons.h"
#include "ui/settings/wipe_screen.h"

namespace {

// Built on the first call and then shared by reference. The first string of an entry is the value
// handed to the app state, the second the label people see.
const QList<SettingsChoice>& appearanceChoices() {
    static const QList<SettingsChoice> choices{
        {QStringLiteral("system"), QStringLiteral("Same as this device"), page_icons::kAutoBrightness},
        {QStringLiteral("light"), QStringLiteral("Light"), page_icons::kSun},
        {QStringLiteral("dark"), QStringLiteral("Dark"), page_icons::kMoon},
    };
    return choices;
}

const QList<SettingsChoice>& textSizeChoices() {
    static const QList<SettingsChoice> choices{
        {QStringLiteral("small"), QStringLiteral("Small"), page_icons::kSmallerText},
        {QStringLiteral("medium"), QStringLiteral("Medium"), page_icons::kText},
        {QStringLiteral("large"), QStringLiteral("Large"), page_icons::kLargerText},
    };
    return choices;
}

// Returns the label of the first entry with this value, or the fallback for a value the list
// doesn't have.
QString labelIn(const QList<SettingsChoice>& choices, const QString& value, const QString& fallback) {
    for (const SettingsChoice& choice : choices)
        if (choice.value == value) return choice.label;
    return fallback;
}

// An unknown value gets the automatic icon, which matches the "Same as this device" fallback of
// appearanceLabel.
Icon appearanceIcon(const QString& value) {
    if (value == QLatin1String("dark")) return page_icons::kMoon;
    if (value == QLatin1String("light")) return page_icons::kSun;
    return page_icons::kAutoBrightness;
}

// Opens the choice sheet and passes a value picked to the app state.
QCoro::Task<void> pickInto(QPointer<QWidget> from, QPointer<AppState> state, QString title, QString current,
                           QList<SettingsChoice> choices, bool appearance) {
    QCoro::Task<std::optional<QString>> asking = SettingsScreen::pick(from, std::move(title), std::move(current),
                                                                      std::move(choices));
    const std::optional<QString> picked = co_await std::move(asking);
    // No choice made, or the page or state gone while the sheet was open: nothing is saved.
    if (!picked || !from || !state) co_return;
    // The flag has to agree with the list of choices passed in, or a text size would be saved as
    // an appearance. choiceRow derives both from the same flag.
    QCoro::Task<void> saving = appearance ? state->setAppearance(*picked) : state->setTextSize(*picked);
    co_await std::move(saving);
}

// A choice row: its title, the current value's label under it, and the sheet on a tap.
SettingsRow choiceRow(SettingsPage& page, const QString& key, const QString& title, bool appearance) {
    QPointer<SettingsPage> from(&page);
    QPointer<AppState> alive(&page.state());
    // Used by both the build and the refresh function, so a row looks the same after either. The
    // pick itself doesn't touch the row; a new label appears through the refresh.
    const auto show = [appearance, title](Tile* row, AppState& state) {
        const QString value = appearance ? state.appearance() : state.textSize();
        row->set(appearance ? appearanceIcon(value) : page_icons::kText, title,
                 appearance ? settings_rows::appearanceLabel(value) : settings_rows::textSizeLabel(value));
    };
    return {key, {},
            [=]() -> QWidget* {
                // Starts with no line under the title; show fills it in, and without an app state
                // it stays that way.
                auto* row = new Tile(page_icons::kText, title, QString());
                row->setObjectName(key);
                if (alive) show(row, *alive);
                QObject::connect(row, &QAbstractButton::clicked, row, [from, alive, title, appearance] {
                    if (!from || !alive) return;
                    // Read at the tap and not when the row was built, so the sheet opens on the
                    // value in force now.
                    const QString current = appearance ? alive->appearance() : alive->textSize();
                    runDetached(pickInto(from.data(), alive, title, current,
                                         appearance ? appearanceChoices() : textSizeChoices(), appearance),
                                "settings");
                });
                return row;
            },
            [=](QWidget* widget) {
                if (alive) show(static_cast<Tile*>(widget), *alive);
            }};
}

// A switch that shows a value of the session or the app state at every rebuild and passes a change on.
SettingsRow liveSwitch(const QString& key, Icon icon, const QString& title, const QString& line,
                       std::function<bool()> value, std::function<QCoro::Task<void>(bool)> change) {
    // The value function is called once when the switch is built and again at each refresh. It
    // must therefore answer at once and cope with a session or state that has gone.
    return {key, {},
            [=]() -> QWidget* {
                auto* row = new SwitchTile(icon, title, line, value());
                row->setObjectName(key);
                row->setAccessibleName(title);
                QObject::connect(row, &SwitchTile::toggledByUser, row,
                                 [change](bool on) { runDetached(change(on), "settings"); });
                return row;
            },
            [value](QWidget* widget) { static_cast<SwitchTile*>(widget)->setOn(value()); }};
}

// Finishes at once. It gives the change functions a task to return when there is nothing left to
// change.
QCoro::Task<void> noSession() { co_return; }

// Shows a page over the context's page stack and returns once it has closed.
QCoro::Task<void> showPage(QPointer<QWidget> context, QWidget* page, QString name) {
    // Takes charge of the page: it is deleted here if there is no navigator to show it, and
    // otherwise goes to the navigator. A null page is allowed and returns at once, so a caller
    // waiting for the page to close carries on.
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator || !page) {
        delete page;
        co_return;
    }
    QCoro::Task<QVariant> showing = navigator->pushForResult(page, std::move(name));
    co_await std::move(showing);
}

QCoro::Task<bool> metaFlag(QPointer<Session> session, QString name) {
    if (!session) co_return true;
    const std::optional<Json> stored = co_await session->store().meta(std::move(name));
    // On unless a stored boolean says false. Nothing stored gives true, and so does a stored text
    // such as "no", since get is reached only for a boolean.
    co_return !(stored && stored->is_boolean()) || stored->get<bool>();
}

QCoro::Task<void> setMetaFlag(QPointer<Session> session, QString name, bool on) {
    if (!session) co_return;
    co_await session->store().setMeta(std::move(name), on);
}

// Without a session this reads as on, the same default as metaFlag.
QCoro::Task<bool> reactNotifyOf(QPointer<Session> session) {
    if (!session) co_return true;
    co_return co_await session->reactNotify();
}

}  // namespace

namespace settings_rows {

// For example "dark" gives "Dark", and a value not in the list, such as "sepia", gives "Same as
// this device".
QString appearanceLabel(const QString& value) {
    return labelIn(appearanceChoices(), value, QStringLiteral("Same as this device"));
}

QString textSizeLabel(const QString& value) { return labelIn(textSizeChoices(), value, QStringLiteral("Medium")); }

SettingsRows chatsLook(SettingsPage& page) {
    QPointer<Session> owner(page.session());
    SettingsRows rows;
    // The last argument chooses what the row edits: true for the appearance, false for the text
    // size.
    rows.append(choiceRow(page, QStringLiteral("appearance"), QStringLiteral("Appearance"), true));
    rows.append(choiceRow(page, QStringLiteral("text-size"), QStringLiteral("Text size"), false));
    rows.append(liveSwitch(
        QStringLiteral("threads-view"), page_icons::kThreads, QStringLiteral("Organise threads by person"),
        QStringLiteral("Several chats with one person fold under their name. Off: one list, newest first."),
        [owner] { return owner && owner->threadsView(); },
        [owner](bool on) { return owner ? owner->setThreadsView(on) : noSession(); }));
    rows.append(liveSwitch(
        QStringLiteral("group-by-type"), Icon::Groups, QStringLiteral("Group chats by type"),
        QStringLiteral("People, groups, communities and notes each under a heading. Click a heading to fold it."),
        [owner] { return owner && owner->groupByType(); },
        [owner](bool on) { return owner ? owner->setGroupByType(on) : noSession(); }));
    return rows;
}

SettingsRows notificationSwitches(SettingsPage& page) {
    QPointer<AppState> alive(&page.state());
    QPointer<Session> owner(page.session());
    SettingsRows rows;
    // Reads as on when the app state has gone, unlike the session switches in chatsLook, which
    // read as off.
    rows.append(liveSwitch(QStringLiteral("notif-preview"), Icon::Notifications,
                           QStringLiteral("Show message text in notifications"),
                           QStringLiteral("Off: just \"New message\". Locked chats never show it."),
                           [alive] { return !alive || alive->notifPreview(); },
                           [alive](bool on) { return alive ? alive->setNotifPreview(on) : noSession(); }));
    // The value comes from a coroutine, so liveSwitch, which needs it at once, doesn't fit. There
    // is no refresh function either: the tile reads its value when it is built.
    rows.append({QStringLiteral("react-notify"), {}, [owner]() -> QWidget* {
                     auto* row = new StoredSwitchTile(
                         Icon::AddReaction, QStringLiteral("Reactions to my messages"),
                         QStringLiteral("A notification when someone reacts"), [owner] { return reactNotifyOf(owner); },
                         [owner](bool on) { return owner ? owner->setReactNotify(on) : noSession(); });
                     row->setObjectName(QStringLiteral("react-notify"));
                     return row;
                 }});
    rows.append({QStringLiteral("web-push"), {}, [] { return static_cast<QWidget*>(new WebPushTile); }});
    return rows;
}

SettingsRows storageDownloads(SettingsPage& page) {
    QPointer<Session> owner(page.session());
    return {{QStringLiteral("auto-download"), {}, [owner]() -> QWidget* {
                 auto* row = new StoredSwitchTile(
                     Icon::Download, QStringLiteral("Download files automatically"),
                     QStringLiteral("Photos and files arrive on every device you use"),
                     [owner] { return metaFlag(owner, QStringLiteral("auto_download")); },
                     [owner](bool on) { return setMetaFlag(owner, QStringLiteral("auto_download"), on); });
                 // The row has no key of its own; tests and the bug log's trail know it by this name.
                 row->setObjectName(QStringLiteral("auto-download"));
                 return row;
             }}};
}

}  // namespace settings_rows

StoredSwitchTile::StoredSwitchTile(Icon icon, const QString& title, const QString& line, Read read, Write write,
                                   QWidget* parent)
    : SwitchTile(icon, title, line, true, parent), m_read(std::move(read)), m_write(std::move(write)) {
    // The switch is built as on and holds that until the first read finishes, so a stored "off"
    // shows a moment later.
    setAccessibleName(title);
    connect(this, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(store(on), "settings"); });
    // Calls m_read straight away, which works because the initialiser list has already set both
    // functions.
    runDetached(load(), "settings");
}

QCoro::Task<void> StoredSwitchTile::load() {
    QPointer<StoredSwitchTile> self(this);
    // The functions given in this file pass copies to free coroutines, so a read under way doesn't
    // lean on the tile. Only the setOn after it needs the tile to be alive.
    QCoro::Task<bool> reading = m_read();
    const bool on = co_await std::move(reading);
    if (self) setOn(on);
}

QCoro::Task<void> StoredSwitchTile::store(bool on) {
    QPointer<StoredSwitchTile> self(this);
    QCoro::Task<void> writing = m_write(on);
    co_await std::move(writing);
    // Reached only after the write has finished. A write that throws leaves at the co_await above,
    // and setOn is skipped.
    if (self) setOn(on);
}

// Fills static hooks with functions that make the screens, so nothing is built until a hook is
// called. Calling it again only sets the same functions. The backup hook isn't set here.
void installSettingsScreens() {
    SettingsHooks::locksScreen = [](AppState& state) -> QWidget* { return new LocksScreen(state); };
    SettingsHooks::wipeScreen = [](AppState& state) -> QWidget* { return new WipeScreen(state); };
    SettingsHooks::invitesScreen = [](Session& session) -> QWidget* { return new InvitesScreen(session); };
    SettingsHooks::adminScreen = [](Session& session) -> QWidget* { return new AdminScreen(session); };
    SettingsHooks::panicScreen = [](Session& session, AppState& state) -> QWidget* { return new PanicScreen(session, state); };
    // The first-run set-up leads to the same two pages.
    SetupScreen::openLocks() = [](QWidget* context, AppState& state) {
        // The set-up gets a task that ends when the page closes, so it can wait for the user to
        // come back.
        return showPage(context, new LocksScreen(state), QStringLiteral("LocksScreen"));
    };
    SetupScreen::openPanic() = [](QWidget* context, AppState& state) {
        Session* session = state.session();
        // Without a session there is no page to make; showPage takes the null and returns at once.
        return showPage(context, session ? new PanicScreen(*session, state) : nullptr, QStringLiteral("PanicScreen"));
    };
    SetupScreen::openInvites() = [](QWidget* context, AppState& state) {
        Session* session = state.session();
        return showPage(context, session ? new InvitesScreen(*session) : nullptr, QStringLiteral("InvitesScreen"));
    };
}
