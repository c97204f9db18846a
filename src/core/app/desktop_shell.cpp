#include "core/app/desktop_shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <chrono>
#include <stdexcept>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/desktop_window.h"
#include "core/app/tray_badge.h"
#include "core/app/win_paths.h"
#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/base/private_files.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"

namespace {

// Written under a temporary name and renamed into place, so a reader never sees half a file.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(("could not write " + path + ": " + file.errorString()).toStdString());
}

QCoro::Task<void> presenceGet(QPointer<Session> session) {
    if (!session) co_return;
    co_await session->api().get(QStringLiteral("/me"));
}

QCoro::Task<void> removeTray(std::shared_ptr<TrayHost> host, Completer<void> done) {
    try {
        if (host) co_await host->remove();
    } catch (...) {
        // A failed removal does not hold the way out.
    }
    done.complete();
}

QCoro::Task<void> setUpMenu(std::shared_ptr<TrayHost> host) {
    try {
        if (!host) throw std::runtime_error("no tray");
        const QList<TrayMenuItem> items{{QStringLiteral("open"), QStringLiteral("Open Quilvaret")},
                                        TrayMenuItem::separator(),
                                        {QStringLiteral("quit"), QStringLiteral("Quit Quilvaret")}};
        co_await host->setMenu(items);
    } catch (const std::exception& error) {
        consoleLine("tray menu", errorText(error));
    }
}

}  // namespace

DesktopShell::DesktopShell(Source source)
    : QObject(QCoreApplication::instance()),
      source_(std::move(source)),
      refreshTimer_(new ClockTimer(this)),
      presenceTimer_(new ClockTimer(this)) {
    connect(refreshTimer_, &ClockTimer::timeout, this, [this] { refresh(this); });
    connect(presenceTimer_, &ClockTimer::timeout, this, [this] {
        presencePing();
        if (!quitting_) presenceTimer_->start(std::chrono::seconds(kPresenceSeconds));
    });
}

QCoro::Task<void> DesktopShell::start(AppState& state) {
    Source source;
    source.state = &state;
    source.session = [self = QPointer<AppState>(&state)]() -> QObject* { return self ? self->session() : nullptr; };
    source.chats = [](QObject* session) { return static_cast<Session*>(session)->chats(); };
    source.ping = [](QObject* session) {
        runDetached(presenceGet(QPointer<Session>(static_cast<Session*>(session))), nullptr);
    };
    co_await start(std::move(source));
}

QCoro::Task<void> DesktopShell::start(Source source) {
    if (instance_) co_return;
    QPointer<DesktopShell> shell = new DesktopShell(std::move(source));
    instance_ = shell;
    storePackage_ = win_paths::storePackagePath(QCoreApplication::applicationFilePath());

    co_await DesktopWindow::init();
    if (!shell) co_return;

    if (shell->source_.state)
        connect(shell->source_.state, SIGNAL(changed()), shell.data(), SLOT(sessionChanged()));
    shell->sessionChanged();
    // The debounce of the first change is not wanted here: the icon is drawn at once below.
    shell->refreshTimer_->stop();
    shell->presenceTimer_->start(std::chrono::seconds(kPresenceSeconds));
    co_await refresh(shell);
    if (!shell) co_return;

    if (tray_) {
        tray_->setHandler([target = QPointer<DesktopShell>(shell)](TrayEvent event, const QString& key) {
            if (target) target->trayEvent(event, key);
        });
    }
    co_await setUpMenu(tray_);
}

void DesktopShell::sessionChanged() {
    QObject* now = source_.session ? source_.session() : nullptr;
    if (now == session_.data()) return;
    if (session_) disconnect(session_, nullptr, this, nullptr);
    session_ = now;
    if (now) connect(now, SIGNAL(changed()), this, SLOT(changed()));
    changed();
}

void DesktopShell::changed() { refreshTimer_->start(std::chrono::milliseconds(kRefreshMs)); }

QCoro::Task<void> DesktopShell::refresh(QPointer<DesktopShell> shell) {
    if (!shell || shell->quitting_) co_return;
    const int n = shell->session_ && shell->source_.chats
                      ? tray_badge::unreadTotal(shell->source_.chats(shell->session_))
                      : 0;
    if (n == shell->lastShown_) co_return;
    shell->lastShown_ = n;

    const std::shared_ptr<TrayHost> tray = tray_;
    const QString label = tray_badge::unreadLabel(n);
    QString failure;
    try {
        if (!tray) throw std::runtime_error("no tray");
        const std::pair<QString, QString> paths = shell->icons(n);
        co_await tray->setIcon(paths.second);
        co_await tray->setToolTip(label);
        std::optional<QString> overlay;
        if (n >= 1) overlay = paths.first;
        co_await DesktopWindow::overlay(overlay, label, n);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (failure.isEmpty()) co_return;
    consoleLine("tray icon", failure);
    if (shell) shell->lastShown_ = -1;
}

QString DesktopShell::iconFolder() {
    if (iconFolder_.isEmpty()) {
        iconFolder_ = !iconFolderOverride_.isEmpty()
                          ? iconFolderOverride_
                          : QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                                .filePath(QString::fromLatin1(kIconFolderName));
    }
    return iconFolder_;
}

std::pair<QString, QString> DesktopShell::icons(int n) {
    // The folder is the user's own (0700), so files found in it were written by this program.
    const QString folder = iconFolder();
    if (!QFileInfo(folder).isDir() && !private_files::makeFolder(folder))
        throw std::runtime_error(("could not make the folder " + folder).toStdString());
    const QString name = tray_badge::namePart(n);
    const QDir dir(folder);
    const QString overlayPath = dir.filePath(QStringLiteral("badge-") + name + QStringLiteral(".ico"));
    const QString trayPath = dir.filePath(QStringLiteral("tray-") + name + QStringLiteral(".ico"));
    if (QFileInfo(trayPath).isFile() && (n < 1 || QFileInfo(overlayPath).isFile())) return {overlayPath, trayPath};

    if (base_.isNull() && !base_.loadFromData(trayPicture_, "PNG"))
        throw std::runtime_error("the tray picture could not be decoded");
    writeAtomically(trayPath, tray_badge::trayIco(base_, n));
    if (n >= 1) writeAtomically(overlayPath, tray_badge::overlayIco(n));
    return {overlayPath, trayPath};
}

void DesktopShell::presencePing() {
    if (quitting_ || !session_) return;
    if (DesktopWindow::hidden() || Api::inBackground()) return;
    if (source_.ping) source_.ping(session_);
}

void DesktopShell::trayEvent(TrayEvent event, const QString& key) {
    switch (event) {
    case TrayEvent::LeftPressed:
        runDetached(DesktopWindow::show(), nullptr);
        break;
    case TrayEvent::RightPressed:
        if (tray_) tray_->popUpMenu();
        break;
    case TrayEvent::MenuItem:
        onTrayMenuItemClick(key);
        break;
    case TrayEvent::LeftReleased:
    case TrayEvent::RightReleased:
        break;
    }
}

void DesktopShell::onTrayMenuItemClick(const QString& key) {
    BugLog::add(QStringLiteral("tray menu: ") + key);
    if (key == QLatin1String("open")) runDetached(DesktopWindow::show(), nullptr);
    if (key == QLatin1String("quit")) runDetached(quit(QStringLiteral("tray")), nullptr);
}

QCoro::Task<void> DesktopShell::quit(QString reason) {
    const QString line = QStringLiteral("quit (") + reason + QStringLiteral(")");
    BugLog::add(line);
    consoleLine("desktop", line);
    if (DesktopShell* shell = instance_) {
        shell->quitting_ = true;
        shell->presenceTimer_->stop();
        Completer<void> removed;
        auto* limit = new ClockTimer;
        QObject::connect(limit, &ClockTimer::timeout, limit, [removed]() mutable { removed.complete(); });
        limit->start(std::chrono::milliseconds(kTrayRemovalMs));
        runDetached(removeTray(tray_, removed), nullptr);
        co_await removed;
        limit->stop();
        limit->deleteLater();
    }
    co_await DesktopWindow::quit();
}

void DesktopShell::callChanged(CallView call, Session* session) {
    if (lastCall_ == call.status) return;
    const std::optional<CallStatus> previous = lastCall_;
    lastCall_ = call.status;
    if (call.status == CallStatus::ringingIn) {
        const bool away = DesktopWindow::hidden() || !Notifier::inFront();
        runDetached(DesktopWindow::attention(), nullptr);
        if (away && call.chatId) {
            QString title = QStringLiteral("Call");
            if (session) {
                const std::optional<ChatInfo> chat = session->chatById(*call.chatId);
                if (chat && !chat->name().isEmpty()) title = chat->name();
            }
            runDetached(Notifier::call(*call.chatId, title, call.video), nullptr);
        }
    } else if (previous == CallStatus::ringingIn) {
        runDetached(Notifier::cancelCallToast(), nullptr);
    }
}

void DesktopShell::setTrayHost(std::shared_ptr<TrayHost> host) { tray_ = std::move(host); }
void DesktopShell::setTrayPicture(QByteArray png) { trayPicture_ = std::move(png); }
void DesktopShell::setIconFolder(QString folder) { iconFolderOverride_ = std::move(folder); }

void DesktopShell::resetForTests() {
    delete instance_;
    instance_ = nullptr;
    storePackage_ = false;
    if (tray_) tray_->setHandler(nullptr);
    tray_.reset();
    trayPicture_.clear();
    iconFolderOverride_.clear();
    lastCall_.reset();
}
