// The Account, Safety & panic and Help pages of the settings.
#include <QHBoxLayout>
#include <QLocale>

#include "core/app/app_state.h"
#include "core/app/bug_report.h"
#include "core/base/console.h"
#include "core/safety/sos_hold.h"
#include "core/session/session.h"
#include "core/settings/settings_rules.h"
#include "ui/accounts/devices_screen.h"
#include "ui/accounts/phone_screen.h"
#include "ui/accounts/profile_screen.h"
#include "ui/accounts/setup_screen.h"
#include "ui/accounts/welcome_screen.h"
#include "ui/chats/private_sheet.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/bug_route_observer.h"
#include "ui/kit/common.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/navigator.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/lock/lock_screen.h"
#include "ui/settings/settings_icons.h"
#include "ui/settings/settings_screen.h"
#include "ui/shell/bug_report_screen.h"
#include "ui/shell/version_tile.h"
#include "ui/theme/app_colors.h"

namespace {

// A tile that opens a screen over the page; make is asked when tapped and may give none.
SettingsRow opener(SettingsPage& page, const QString& key, Icon icon, const QString& title, const QString& line,
                   std::function<QWidget*()> make, const QString& route, ColorFn iconColour = {}) {
    // The row outlives this call and can be tapped after the page is gone, so the page is held
    // weakly and the other arguments are copied into the row's functions.
    QPointer<SettingsPage> from(&page);
    return {key, title + line, [=]() -> QWidget* {
                auto* row = new Tile(icon, title, line);
                row->set(icon, title, line);
                row->setObjectName(key);
                // With no colour given, the icon keeps the one the tile gave it.
                if (iconColour)
                    if (auto* view = row->findChild<IconView*>()) view->setIcon(icon, iconColour);
                QObject::connect(row, &QAbstractButton::clicked, row, [from, make, route] {
                    if (!from) return;
                    // make() runs at each tap, so the screen is built anew; when it gives null,
                    // nothing is pushed.
                    if (QWidget* screen = make()) SettingsScreen::push(from, screen, route);
                });
                return row;
            }};
}

// The report context of a report started from the settings: what shows and where, without the trail.
Json reportContext(SettingsPage& page) {
    // Called while the tap is handled, before the report screen is pushed, so the navigator's top
    // is still the screen the user came from. Without a navigator or a top screen the name falls
    // back to "settings".
    bug_button::ContextView view;
    view.fromButton = false;
    Navigator* root = Navigator::root(&page);
    view.screen = root && root->top() ? BugRouteObserver::screenName(root->top()) : QStringLiteral("settings");
    const QWidget* window = page.window();
    view.size = window->size();
    view.pixelRatio = window->devicePixelRatioF();
    view.dark = AppColors::dark();
    view.locale = QLocale().bcp47Name();
    return bug_button::bugContext(page.state(), view);
}

// A coroutine of its own, so that its arguments are copied into its frame. Were the body written
// in the caller's lambda, the captures would live in the function object, which may be gone when
// the change resumes. If the state is already destroyed, it ends without doing anything.
QCoro::Task<void> moveServer(QPointer<AppState> state, QString accountId, QString address) {
    if (!state) co_return;
    QCoro::Task<void> changing = state->changeServer(std::move(accountId), std::move(address));
    co_await std::move(changing);
}

// Asks for the new address, then runs the change through busy(). The page can close during either
// wait, so it is held weakly and tested again after the question.
QCoro::Task<void> changeServer(QPointer<SettingsPage> page, QString accountId, QString address) {
    if (!page) co_return;
    QCoro::Task<std::optional<QString>> asking =
        askText(page, QStringLiteral("Server address"), AskTextOptions{.initial = address, .ok = QStringLiteral("Save")});
    const std::optional<QString> typed = co_await std::move(asking);
    // No value or only blanks leaves the server as it is. The test of the page must stay ahead of
    // the next line, which dereferences it.
    if (!typed || typed->trimmed().isEmpty() || !page) co_return;
    QPointer<AppState> state(&page->state());
    const QString text = *typed;
    // A plain lambda that only starts moveServer(); it hands over copies, so the change does not
    // depend on the lambda staying alive.
    std::function<QCoro::Task<void>()> action = [state, accountId, text] { return moveServer(state, accountId, text); };
    BusyOptions options;
    options.done = QStringLiteral("Server address changed");
    QCoro::Task<bool> running = busy(page, std::move(action), std::move(options));
    co_await std::move(running);
}

}  // namespace

// The page must have a session, as it is dereferenced without a test. What is read from the state
// here, such as the phone line and the number of accounts, stays fixed in the rows until they are
// made again.
SettingsRows SettingsScreen::accountRows(SettingsPage& page) {
    AppState& state = page.state();
    Session& session = *page.session();
    const std::optional<Account> current = settings::currentAccount(state);
    // The functions in the rows run later, when a row is built or tapped, and these weak pointers
    // let them find out whether the state or the session still exists. Capturing the references
    // above instead could leave them dangling.
    QPointer<AppState> alive(&state);
    QPointer<Session> owner(&session);
    SettingsRows rows;
    rows.append(opener(page, QStringLiteral("settings-profile"), Icon::Person, QStringLiteral("Profile & password"),
                       QStringLiteral("Name, photo, about, email, password, recovery phrase, delete account"),
                       [alive]() -> QWidget* { return alive ? makeProfilePage(*alive) : nullptr; },
                       QStringLiteral("ProfileScreen")));
    rows.append(opener(page, QStringLiteral("settings-devices"), Icon::Devices, QStringLiteral("Linked devices"),
                       QStringLiteral("Up to 10, phones included"),
                       [owner]() -> QWidget* { return owner ? new DevicesScreen(*owner) : nullptr; },
                       QStringLiteral("DevicesScreen")));
    // The row is added only when the hook is set. The hook is looked at again when the row is
    // built, and an empty widget stands in if it or the session is gone.
    if (SettingsHooks::businessProfileTile)
        rows.append({QStringLiteral("settings-business"), {}, [owner]() -> QWidget* {
                         return owner && SettingsHooks::businessProfileTile ? SettingsHooks::businessProfileTile(*owner)
                                                                            : new QWidget;
                     }});
    rows.append(opener(page, QStringLiteral("settings-phone"), Icon::Phone, QStringLiteral("Phone number"),
                       settings::phoneLine(session.user()),
                       [owner]() -> QWidget* { return owner ? new PhoneScreen(*owner) : nullptr; },
                       QStringLiteral("PhoneScreen")));
    // With several accounts the hub holds these rows for each of them.
    if (state.accounts().size() == 1 && current) {
        rows.append(opener(page, QStringLiteral("settings-add-account"), Icon::PersonAdd, settings::addAccountTitle(1),
                           QString(), [alive]() -> QWidget* { return alive ? new WelcomeScreen(*alive, true) : nullptr; },
                           QStringLiteral("WelcomeScreen")));
        QPointer<SettingsPage> from(&page);
        // Copied now, so signing out concerns the account this row was made for, even if another
        // has become current since.
        const QString id = current->id();
        const QString username = current->username();
        rows.append({QStringLiteral("settings-sign-out"), username, [=]() -> QWidget* {
                         auto* row = new Tile(Icon::Logout, QStringLiteral("Sign out"),
                                              QString::fromUtf8(settings::kSignOutText));
                         row->setObjectName(QStringLiteral("settings-sign-out"));
                         QObject::connect(row, &QAbstractButton::clicked, row, [from, alive, id, username] {
                             // Must come before the call below, which already reads from->hub()
                             // while its arguments are evaluated.
                             if (!from) return;
                             runDetached(confirmSignOut(from, from->hub(), alive, id, username, true), "settings");
                         });
                         return row;
                     }});
    }
    return rows;
}

// Four of the rows are added only when the screen they lead to has been registered; the row for
// the SOS hold time is added in every case. As with the account rows, the page must have a
// session.
SettingsRows SettingsScreen::safetyRows(SettingsPage& page) {
    AppState& state = page.state();
    Session& session = *page.session();
    QPointer<AppState> alive(&state);
    QPointer<Session> owner(&session);
    QPointer<SettingsPage> from(&page);
    SettingsRows rows;
    if (SettingsHooks::locksScreen)
        rows.append(opener(page, QStringLiteral("settings-app-lock"), Icon::PhonelinkLock, QStringLiteral("App lock"),
                           settings::appLockLine(state.lockConfig()),
                           [alive]() -> QWidget* {
                               // Tested again at the tap: the state may be gone or the hook
                               // cleared since the row was made, and null means that no screen
                               // opens.
                               return alive && SettingsHooks::locksScreen ? SettingsHooks::locksScreen(*alive) : nullptr;
                           },
                           QStringLiteral("LocksScreen")));
    if (VaultEntry::screen)
        rows.append({QStringLiteral("safety-hidden-chats"), {}, [from]() -> QWidget* {
                         // Not made with opener(), since the tap starts a task instead of pushing
                         // a screen made here.
                         auto* row = new Tile(Icon::VisibilityOff, QStringLiteral("Hidden chats"),
                                              QStringLiteral("Encrypted vault with its own PIN"));
                         row->setObjectName(QStringLiteral("safety-hidden-chats"));
                         QObject::connect(row, &QAbstractButton::clicked, row,
                                          [from] {
                                              if (from) runDetached(openHiddenChats(from.data(), &from->state()), "settings");
                                          });
                         return row;
                     }});
    if (SettingsHooks::panicScreen)
        rows.append(opener(page, QStringLiteral("settings-panic"), Icon::Sos,
                           QStringLiteral("Panic recording & trusted contacts"),
                           QStringLiteral("Encrypted live audio, copied to your devices and contacts; the emergency number"),
                           [owner, alive]() -> QWidget* {
                               return owner && alive && SettingsHooks::panicScreen
                                          ? SettingsHooks::panicScreen(*owner, *alive)
                                          : nullptr;
                           },
                           QStringLiteral("PanicScreen"), &AppColors::danger));
    rows.append({QStringLiteral("sos-hold"), {},
                 [alive]() -> QWidget* {
                     auto* row = new Tile(Icon::Timer, QStringLiteral("Hold SOS for"),
                                          QStringLiteral("How long you hold the SOS button before the alarm starts. "
                                                         "Shorter is quicker, longer is harder to start by accident."));
                     row->setObjectName(QStringLiteral("sos-hold"));
                     auto* choice = new DropDown(false, row);
                     choice->setObjectName(QStringLiteral("sos-hold-seconds"));
                     choice->setAccessibleName(QStringLiteral("Hold SOS for"));
                     for (int seconds = 1; seconds <= 5; ++seconds)
                         choice->addItem(QStringLiteral("%1 s").arg(seconds), seconds);
                     // The entries start at 1 s and go up by one, so the index is the seconds less
                     // one: 3 s is index 2. A change of the range must be carried into this line
                     // and into the update function below.
                     choice->setCurrentIndex(SosHold::seconds() - 1);
                     // The cast is unchecked: it relies on the tile's layout being a QHBoxLayout.
                     static_cast<QHBoxLayout*>(row->layout())->addWidget(choice, 0, Qt::AlignVCenter);
                     // activated comes only from a choice by the user, so setting the index in
                     // code does not write the setting back. The seconds are read from the entry's
                     // data, not worked out from its index.
                     QObject::connect(choice, &QComboBox::activated, row, [alive, choice](int index) {
                         if (alive) runDetached(alive->setSosHold(choice->itemData(index).toInt()), "settings");
                     });
                     // A click on the rest of the row opens the list too, not just one on the box
                     // itself.
                     QObject::connect(row, &QAbstractButton::clicked, choice, &QComboBox::showPopup);
                     return row;
                 },
                 [](QWidget* row) {
                     // Brings an existing row to the current setting without rebuilding it.
                     if (auto* choice = row->findChild<DropDown*>()) choice->setCurrentIndex(SosHold::seconds() - 1);
                 }});
    if (SettingsHooks::wipeScreen)
        rows.append(opener(page, QStringLiteral("settings-wipe"), Icon::DeleteOutline, QStringLiteral("Panic wipe"),
                           QStringLiteral("Wipe code, and wiping what you marked"),
                           [alive]() -> QWidget* {
                               return alive && SettingsHooks::wipeScreen ? SettingsHooks::wipeScreen(*alive) : nullptr;
                           },
                           QStringLiteral("WipeScreen"), &AppColors::danger));
    return rows;
}

// Two rows are conditional: the web install tile needs its hook, and the server row needs a
// current account for which showServerRow() agrees.
SettingsRows SettingsScreen::helpRows(SettingsPage& page) {
    AppState& state = page.state();
    Session& session = *page.session();
    QPointer<AppState> alive(&state);
    QPointer<SettingsPage> from(&page);
    SettingsRows rows;
    // With the state gone an empty widget is returned, so the caller still gets a widget and not
    // null.
    rows.append({QStringLiteral("help-version"), {}, [alive]() -> QWidget* {
                     return alive ? static_cast<QWidget*>(new VersionTile(*alive)) : new QWidget;
                 }});
    if (SettingsHooks::webInstallTile)
        rows.append({QStringLiteral("help-web-install"), {}, [] { return SettingsHooks::webInstallTile(); }});
    // The line under the title is taken when the rows are made, so this row shows a later change
    // of the bug button only after they are made again.
    rows.append(opener(page, QStringLiteral("report-problem"), Icon::BugReport, QStringLiteral("Report a problem"),
                       settings::reportLine(state.bugButton()),
                       [from]() -> QWidget* {
                           // The context is collected here, at the tap, so the window size, scale,
                           // theme and language are those of that moment.
                           if (!from) return nullptr;
                           return new BugReportScreen(from->state(), std::nullopt, reportContext(*from));
                       },
                       QStringLiteral("BugReportScreen")));
    rows.append({QStringLiteral("help-bug-button"), {},
                 [alive]() -> QWidget* {
                     auto* row = new SwitchTile(
                         Icon::BugReport, QStringLiteral("Bug button"),
                         QStringLiteral("A small red button you can drag anywhere. Click it to report a problem with a "
                                        "picture of the screen."),
                         alive && alive->bugButton());
                     row->setObjectName(QStringLiteral("help-bug-button"));
                     QObject::connect(row, &SwitchTile::toggledByUser, row, [alive](bool on) {
                         if (alive) runDetached(alive->setBugButton(on), "settings");
                     });
                     return row;
                 },
                 [alive](QWidget* row) {
                     // The cast holds because the function above makes a SwitchTile for this row;
                     // another widget there means changing this line too.
                     if (alive) static_cast<SwitchTile*>(row)->setOn(alive->bugButton());
                 }});
    rows.append(opener(page, QStringLiteral("setup-again"), Icon::Refresh, QStringLiteral("Go through the set-up again"),
                       QStringLiteral("Name and photo, new chats' privacy, app lock, panic alarm, notifications"),
                       [alive]() -> QWidget* { return alive ? new SetupScreen(*alive) : nullptr; },
                       QStringLiteral("SetupScreen")));
    const std::optional<Account> current = settings::currentAccount(state);
    if (current && settings::showServerRow(*current, state.defaultServer())) {
        // Read once: the title, the icon and the row's text all follow from it, so they agree with
        // each other until the rows are made again.
        const bool live = session.live();
        const QString address = current->server();
        const QString id = current->id();
        const QString title = live ? QStringLiteral("Live connection") : QStringLiteral("Connected by long polling");
        const QString line = address + QStringLiteral("\nClick to change the server address");
        const Icon icon = live ? settings_icons::kLive : settings_icons::kPolling;
        // Unlike the rows here whose text is left empty, this one carries its title and line, so
        // its text differs once the connection or the address does.
        rows.append({QStringLiteral("help-server"), title + line, [=]() -> QWidget* {
                         auto* row = new Tile(icon, title, line);
                         row->setObjectName(QStringLiteral("help-server"));
                         if (auto* view = row->findChild<IconView*>()) view->setIcon(icon, &AppColors::primary);
                         QObject::connect(row, &QAbstractButton::clicked, row, [from, id, address] {
                             // The page is not tested here because changeServer() does that first.
                             // It gets copies of the id and address this row was made with; the
                             // address is what the question starts from.
                             runDetached(changeServer(from, id, address), "settings");
                         });
                         return row;
                     }});
    }
    rows.append({QStringLiteral("help-e2ee"), {}, [from]() -> QWidget* {
                     auto* row = new Tile(Icon::Lock, QStringLiteral("End-to-End Encryption"),
                                          QStringLiteral("Only the people in a chat can read its messages, see its files "
                                                         "or hear its calls. Not us, not anyone else. To check, open the "
                                                         "chat's menu > Security code."));
                     row->setObjectName(QStringLiteral("help-e2ee"));
                     // The tap starts a task, as for the hidden chats, so opener() does not fit
                     // this row either.
                     QObject::connect(row, &QAbstractButton::clicked, row, [from] {
                         if (from) runDetached(showPrivateSheet(from), "settings");
                     });
                     return row;
                 }});
    return rows;
}
