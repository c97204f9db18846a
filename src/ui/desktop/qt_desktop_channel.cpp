/*
 * Answers named calls by acting on the main window, the settings file, the autostart entry, the
 * launcher or the clipboard, and throws when a setting cannot be changed or the method is unknown.
 * In the other direction, an event filter on the window turns its show and hide events into
 * "visible" messages and decides what closing does. Both sides share the keep-running setting,
 * which is read from the file each time instead of being held in memory, so a change made through
 * invoke() counts at the next close.
 */
#include "ui/desktop/qt_desktop_channel.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariantMap>
#include <stdexcept>

#include "platform/launcher_count.h"
#include "platform/xdg_autostart.h"

namespace {

const QString kKeepRunning = QStringLiteral("keep_running");

}  // namespace

QtDesktopChannel::QtDesktopChannel(QWidget* window, Options options, QObject* parent)
    : QObject(parent), m_window(window), m_options(std::move(options)) {
    // Options left empty are filled in here, so the other methods can call trayAvailable and
    // quitProgram without testing them.
    if (m_options.settingsPath.isEmpty()) {
        m_options.settingsPath = QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
                                     .filePath(QStringLiteral("desktop.ini"));
    }
    if (m_options.program.isEmpty()) m_options.program = QCoreApplication::applicationFilePath();
    if (!m_options.trayAvailable) m_options.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!m_options.quitProgram) m_options.quitProgram = [] { QCoreApplication::quit(); };
    if (m_window) m_window->installEventFilter(this);
}

QtDesktopChannel::~QtDesktopChannel() {
    // The window may be destroyed first; the QPointer is then null and there is no filter to
    // remove.
    if (m_window) m_window->removeEventFilter(this);
}

bool QtDesktopChannel::keepRunning() const {
    const QSettings settings(m_options.settingsPath, QSettings::IniFormat);
    return settings.value(kKeepRunning, true).toBool();
}

void QtDesktopChannel::showWindow(bool attention) {
    if (!m_window) return;
    // show() alone would leave a minimised window minimised.
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (attention) QApplication::alert(m_window);
}

QCoro::Task<QVariant> QtDesktopChannel::invoke(QString method, QVariant arguments) {
    // Arguments that are no map give an empty one, so a missing "on" or "attention" reads as false
    // and a missing "count" as 0.
    const QVariantMap map = arguments.toMap();
    if (method == QLatin1String("state")) {
        const QVariantMap state{{QStringLiteral("keepRunning"), keepRunning()},
                                {QStringLiteral("startWithWindows"), xdg_autostart::enabled()},
                                {QStringLiteral("visible"), m_window && m_window->isVisible()}};
        co_return state;
    }
    if (method == QLatin1String("show")) {
        showWindow(map.value(QStringLiteral("attention")).toBool());
        co_return QVariant();
    }
    if (method == QLatin1String("quit")) {
        m_options.quitProgram();
        co_return QVariant();
    }
    if (method == QLatin1String("overlay")) {
        // The launcher draws the count itself; the ICO file and its label serve runners that take pictures.
        launcher_count::show(map.value(QStringLiteral("count")).toInt());
        co_return QVariant();
    }
    if (method == QLatin1String("setKeepRunning")) {
        QSettings settings(m_options.settingsPath, QSettings::IniFormat);
        settings.setValue(kKeepRunning, map.value(QStringLiteral("on")).toBool());
        // QSettings writes lazily; sync() forces the write now, so that status() can tell whether
        // it worked.
        settings.sync();
        if (settings.status() != QSettings::NoError) throw std::runtime_error("could not save the setting");
        co_return QVariant();
    }
    if (method == QLatin1String("setStartWithWindows")) {
        if (!xdg_autostart::setEnabled(map.value(QStringLiteral("on")).toBool(), m_options.program))
            throw std::runtime_error("could not change the autostart entry");
        co_return QVariant();
    }
    if (method == QLatin1String("clipboardFiles")) {
        QVariantList files;
        if (const QMimeData* data = QGuiApplication::clipboard()->mimeData()) {
            for (const QUrl& url : data->urls())
                if (url.isLocalFile()) files.append(url.toLocalFile());
        }
        co_return files;
    }
    if (method == QLatin1String("clipboardImage")) {
        // Stays empty when the clipboard has no picture or its data gives a null image.
        QByteArray bytes;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data && data->hasImage()) {
            const QImage picture = qvariant_cast<QImage>(data->imageData());
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (!picture.isNull()) picture.save(&buffer, "PNG");
        }
        co_return bytes;
    }
    // Like the other throws here, this reaches the caller when it awaits the task, not at the call
    // itself.
    throw std::runtime_error(("no method " + method).toStdString());
}

bool QtDesktopChannel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window) return false;
    switch (event->type()) {
    case QEvent::Close:
        if (keepRunning() && m_options.trayAvailable()) {
            // Closed to the tray: the program runs on until it is quit from there.
            event->ignore();
            // Hiding a shown window sends it a Hide event, so this filter runs again and delivers
            // "visible" as false before the call returns. Returning true then keeps the close
            // event from the window.
            m_window->hide();
            return true;
        }
        m_options.quitProgram();
        return false;
    case QEvent::Show:
        deliver(QStringLiteral("visible"), true);
        break;
    case QEvent::Hide:
        deliver(QStringLiteral("visible"), false);
        break;
    default:
        break;
    }
    return false;
}
