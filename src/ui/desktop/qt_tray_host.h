// The tray on Linux: a QSystemTrayIcon (a StatusNotifier item where the desktop has a host) with its menu.
// Its icon is read from the ICO files the desktop shell draws.
#pragma once

#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "platform/tray_host.h"

class QtTrayHost : public QObject, public TrayHost {
    Q_OBJECT
public:
    explicit QtTrayHost(QObject* parent = nullptr);
    ~QtTrayHost() override;

    QCoro::Task<void> setIcon(QString icoPath) override;
    QCoro::Task<void> setToolTip(QString text) override;
    QCoro::Task<void> setMenu(QList<TrayMenuItem> items) override;
    void popUpMenu() override;
    QCoro::Task<void> remove() override;

    QSystemTrayIcon* icon() const { return m_icon; }
    QMenu* menu() const { return m_menu.get(); }

private:
    QSystemTrayIcon* m_icon;
    std::unique_ptr<QMenu> m_menu;
};
