/*
 * Drives a QSystemTrayIcon: clicks on the icon and choices in its menu go out through deliver().
 * The coroutines do their work without suspending. The icon only borrows the menu, which m_menu
 * owns.
 */
#include "ui/desktop/qt_tray_host.h"

#include <QAction>
#include <QFileInfo>
#include <QIcon>
#include <stdexcept>

QtTrayHost::QtTrayHost(QObject* parent) : QObject(parent), m_icon(new QSystemTrayIcon(this)) {
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The desktop reports a click, not its press and release.
        if (reason == QSystemTrayIcon::Trigger) deliver(TrayEvent::LeftPressed);
        if (reason == QSystemTrayIcon::Context) deliver(TrayEvent::RightPressed);
    });
}

// m_menu is destroyed before the icon, a child that the QObject base deletes later, so the icon
// must let go of the menu first.
QtTrayHost::~QtTrayHost() { m_icon->setContextMenu(nullptr); }

QCoro::Task<void> QtTrayHost::setIcon(QString icoPath) {
    const QIcon icon(icoPath);
    // A QIcon made from an unreadable file need not be null, so its sizes are checked; throwing
    // here leaves the former icon in place.
    if (!QFileInfo(icoPath).isFile() || icon.availableSizes().isEmpty())
        throw std::runtime_error(("could not read the icon " + icoPath).toStdString());
    m_icon->setIcon(icon);
    m_icon->show();
    co_return;
}

QCoro::Task<void> QtTrayHost::setToolTip(QString text) {
    m_icon->setToolTip(text);
    co_return;
}

QCoro::Task<void> QtTrayHost::setMenu(QList<TrayMenuItem> items) {
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem& item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setObjectName(QStringLiteral("tray-") + item.key);
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] { deliver(TrayEvent::MenuItem, key); });
    }
    // The icon gets the new menu before the move below destroys the old one.
    m_icon->setContextMenu(menu.get());
    m_menu = std::move(menu);
    co_return;
}

void QtTrayHost::popUpMenu() {
    // The desktop opens the menu given to the icon by itself on the right button; nothing more to do.
}

QCoro::Task<void> QtTrayHost::remove() {
    m_icon->hide();
    co_return;
}
