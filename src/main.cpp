// Entry points of the desktop program: the interactive program, and the push-sync run
// (`quilvaret --push-sync [mode]`) that looks for news without any screen.
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QCoreApplication>
#include <QStandardPaths>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <memory>

#include "core/calls/call_engines.h"
#include "core/calls/tones.h"
#include "core/app/app_state.h"
#include "core/accounts/other_accounts.h"
#include "core/app/updater.h"
#include "core/app/desktop_shell.h"
#include "core/app/desktop_window.h"
#include "core/notify/background_sync.h"
#include "core/notify/notifier.h"
#include "core/notify/notify_port_io.h"
#include "core/session/session.h"
#include "core/app/bug_log.h"
#include "core/base/console.h"
#include "core/base/parallel.h"
#include "core/crypto/crypto.h"
#include "core/base/private_files.h"
#include "core/media/transcripts_service.h"
#include "core/media/voice_files.h"
#include "platform/desktop_notifications.h"
#include "platform/libsecret_key_value.h"
#include "platform/qt_location_access.h"
#include "platform/xdg_autostart.h"
#include "core/contacts/contacts_finder.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channels_tab.h"
#include "ui/media/voice_note.h"
#include "ui/status/status_strip.h"
#include "ui/calls/calls_host.h"
#include "ui/accounts/recovery_phrase_screen.h"
#include "ui/accounts/phone_sign_in_screen.h"
#include "ui/accounts/welcome_screen.h"
#include "ui/accounts/setup_screen.h"
#include "ui/assistant/ai_screen.h"
#include "ui/business/business_views.h"
#include "ui/backup/backup_duties.h"
#include "ui/lock/lock_screen.h"
#include "ui/desktop/qt_desktop_channel.h"
#include "ui/desktop/qt_tray_host.h"
#include "ui/desktop/tray_picture.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/notify/permissions_bar.h"
#include "ui/notify/permissions_gate.h"
#include "ui/notify/web_push_ui.h"
#include "ui/safety/hold_to_panic.h"
#include "ui/safety/panic_screen.h"
#include "ui/safety/panic_watch.h"
#include "ui/status/status_audience.h"
#include "ui/settings/section_rows.h"
#include "ui/settings/settings_screen.h"
#include "ui/shell/home_shell.h"
#include "ui/shell/messaging_app.h"
#include "ui/shell/update_banner.h"
#ifdef QUILVARET_ROAD_DRIVER
#include "road_driver.h"
#endif

namespace {

QtMessageHandler previousMessageHandler = nullptr;
std::terminate_handler previousTerminate = nullptr;

// Errors the toolkit reports go to the bug log, then on to the handler that was there before.
void toolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) BugLog::add(QStringLiteral("Qt error: ") + message);
    if (previousMessageHandler) previousMessageHandler(type, context, message);
}

// An exception nobody caught: logged, then left to the previous handler, which ends the program.
void uncaughtTerminate() {
    QString text = QStringLiteral("unknown error");
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            text = errorText(error);
        } catch (...) {
        }
    }
    BugLog::add(QStringLiteral("Uncaught: ") + text);
    if (previousTerminate) previousTerminate();
    std::abort();
}

void installBugLogHooks() {
    previousMessageHandler = qInstallMessageHandler(toolkitMessage);
    previousTerminate = std::set_terminate(uncaughtTerminate);
}

// The desktop's notification service; a chat opened or a message deleted takes the chat's notification
// away.
void useDesktopNotifications() {
    Notifier::setBackend(std::make_shared<DesktopNotifications>(Notifier::toastIconPath()));
    Session::clearChatNotifications = [](qint64 chatId) { runDetached(Notifier::clearChat(chatId), nullptr); };
}

void describeProgram() {
    QCoreApplication::setApplicationName(QStringLiteral("Quilvaret"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILVARET_VERSION));
}

QString dataFolder() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Everything under it is the user's own: their chats, keys' copies and files.
    private_files::makeFolder(dir);
    return dir;
}

QCoro::Task<void> pushSyncOnce(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    // Clicks on this run's notifications while it lasts go to the program, or are kept for it.
    co_await notify_port::hostBackgroundActions(secure);
    co_await BackgroundSync::run(std::move(secure), std::move(mode));
}

QCoro::Task<void> pushSyncRun(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    co_await runDetached(pushSyncOnce(std::move(secure), std::move(mode)), "push sync");
    PushWake::done();
    QCoreApplication::quit();
}

// One background sync without a screen; the mode is the first argument, "m" when there is none.
int pushSync(int argc, char** argv, int modeIndex) {
    const QString mode = modeIndex < argc ? QString::fromLocal8Bit(argv[modeIndex]) : QStringLiteral("m");
    QCoreApplication app(argc, argv);
    describeProgram();
    installBugLogHooks();
    useDesktopNotifications();
    // Chat tones play through the desktop's sound output; a tone without a sound of its own is its alert.
    Tones::systemAlert = [] { QApplication::beep(); };
    Tones::useSoundOutput();
    auto secure = std::make_shared<LibsecretKeyValue>();
    QTimer::singleShot(0, &app, [secure, mode] { pushSyncRun(secure, mode); });
    const int result = QCoreApplication::exec();
    // The service's bus connection goes before the application does.
    Notifier::setBackend(nullptr);
    return result;
}

int runProgram(int argc, char** argv) {
    QApplication app(argc, argv);
    // What screens and pages freed between their uses goes back to the system while the program rests.
    QTimer trimmer;
    QObject::connect(&trimmer, &QTimer::timeout, [] { ::malloc_trim(0); });
    trimmer.start(std::chrono::seconds(30));
    describeProgram();
    installBugLogHooks();
    useDesktopNotifications();
    // Voice notes and recordings that an earlier run left in its private folder go now.
    voice_files::cleanAtStart();
    // Voice notes are written out by this device's speech engine, where it has one.
    Transcripts::install(deviceTranscripts());

    // The updater's ways out: the browser, and the orderly end once an installer started.
    updateHooks().openBrowser = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
    updateHooks().quit = [] { runDetached(DesktopShell::quit(QStringLiteral("update")), "desktop"); };
    LocationAccess::replace(std::make_shared<QtLocationAccess>());
    auto owned = std::make_unique<AppState>(std::make_shared<LibsecretKeyValue>(), dataFolder(),
                                            QStringLiteral(QUILVARET_DEFAULT_SERVER));
    AppState& state = *owned;
    // The watch over the other signed-in accounts, before the first account is activated.
    otherAccountsOf(state);
    state.startLoading();

    // The settings' app lock, panic wipe, invite and server status screens.
    installSettingsScreens();
    installBackupScreens();
    // Who sees my status: from the status composer and the Privacy page.
    installStatusAudience();
    // Our own channel links open inside the program.
    channel_screens::install();
    // Businesses: the block in chat details, the away line over the composer, the settings tile.
    business_ui::install();

    // Shown at once: the loading page until the state has read its settings.
    int result = 0;
    {
        // The screens of set-up, the home shell and the lock go here as they come; until then each shows a
        // plain page with its title.
        RootPages pages;
        pages.recoveryPhrase = &makeRecoveryPhrasePage;
        pages.welcome = [](AppState& appState) -> QWidget* { return new WelcomeScreen(appState); };
        pages.phoneWait = [](AppState& appState) -> QWidget* { return new PhoneWaitingScreen(appState); };
        pages.setup = [](AppState& appState) -> QWidget* { return makeFirstRunSetup(appState); };
        calls_host::install();
        pages.isCallPage = &calls_host::isCallPage;
        pages.home = [](AppState& appState) -> QWidget* {
            HomeDuties duties;
            duties.actions.callScreen = &calls_host::callScreen;
            duties.actions.panicWatchList = [](Session& session, QString username,
                                               std::optional<QString> recording) -> QWidget* {
                return new PanicWatchList(session, std::move(username), std::move(recording));
            };
            duties.actions.panicScreen = [](Session& session, AppState& state) -> QWidget* {
                return new PanicScreen(session, state);
            };
            duties.actions.groupCallScreen = &calls_host::groupCallScreen;
            duties.actions.groupRingScreen = &calls_host::groupRingScreen;
            duties.callsTab = &calls_host::callsTab;
            duties.contactCheck = [](Session& session) { runDetached(contactsFor(session).checkIfDue(), "contacts"); };
            addBackupDuties(duties);
            duties.tabScreen = [](AppState& state, int tab) -> QWidget* {
                if (tab == HomeShell::Channels) return new ChannelsTab(state);
                if (tab == HomeShell::Ai) return new AiScreen(state);
                return tab == HomeShell::Settings ? new SettingsScreen(state) : nullptr;
            };
            duties.unlockArea = [&appState](QWidget* context, QString area, QString title) {
                return unlockArea(context, appState, std::move(area), std::move(title));
            };
            return new PermissionsGate(appState, new HomeShell(appState, std::move(duties)));
        };
        ChatListPane::barSlots().append(
            [](Session& session, AppState& app) -> QWidget* { return new ChatListPanic(session, app); });
        ChatListPane::barSlots().append([](Session&, AppState&) -> QWidget* { return new PermissionsBar; });
        ChatListPane::barSlots().append([](Session& session, AppState&) -> QWidget* { return new WebFirstRunCard(session); });
        ChatListPane::barSlots().append([](Session& session, AppState&) -> QWidget* { return new StatusSection(session); });
        ChatListPane::barSlots().append(
            [](Session& session, AppState&) -> QWidget* { return new VoiceMiniBar(&session, std::nullopt); });
        pages.lockScreen = &makeLockScreen;
        pages.updateSteps = [&state](QWidget* context) {
            BugLog::runUncaught(update_banner::showUpdateSteps(context, state));
        };
        MessagingApp window(state, pages);
        window.resize(1280, 800);
        // The window, the tray and the way out: closing the window hides it to the tray or quits, as the
        // desktop settings say.
        QApplication::setQuitOnLastWindowClosed(false);
        DesktopWindow::setChannel(std::make_shared<QtDesktopChannel>(&window));
        DesktopShell::setTrayHost(std::make_shared<QtTrayHost>());
        DesktopShell::setTrayPicture(tray_picture::png());
        QObject::connect(window.lifecycle(), &AppLifecycle::stateChanged, &window, [](LifecycleState lifecycle) {
            DesktopWindow::lifecycle(QString::fromLatin1(AppLifecycle::name(lifecycle)));
        });
        runDetached(DesktopShell::start(state), "desktop");
        // Started at sign-in: in the tray, unless there is no tray to come back from.
        const bool background = QCoreApplication::arguments().contains(
            QString::fromLatin1(xdg_autostart::kBackgroundArgument));
        if (!background || !QSystemTrayIcon::isSystemTrayAvailable()) window.show();
#ifdef QUILVARET_ROAD_DRIVER
        // Test builds only: steps from the end-to-end test, when it asks through the environment.
        road_driver::startIfAsked();
#endif
        result = QApplication::exec();
        DesktopShell::setTrayHost(nullptr);
        DesktopWindow::setChannel(nullptr);
    }
    // A call that runs ends as a hang-up does, so the other side is told rather than left to notice.
    if (Session* session = state.session()) QCoro::waitFor(endCallsOf(*session));
    state.dispose();
    // The session goes while the application can still run what its cut-off requests leave queued: their
    // waits end and free their work instead of being dropped with the event queue.
    owned.reset();
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Notifier::setBackend(nullptr);
    // The shared workers end before the libraries' clean-up at exit, so each frees what it kept per thread.
    QThreadPool::globalInstance()->waitForDone(10000);
    parallel::stopWorkers();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    crypto::keepLibraryToExit();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--push-sync") == 0) return pushSync(argc, argv, i + 1);
    return runProgram(argc, argv);
}
