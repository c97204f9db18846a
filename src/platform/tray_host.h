// The desktop's tray: one icon taken from an ICO file, its tooltip, a context menu of keyed items and
// separators, and the icon's removal. Mouse buttons on the icon and chosen menu items come back as events.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>

struct TrayMenuItem {
    QString key;    // empty for a separator
    QString label;
    static TrayMenuItem separator() { return {}; }
    bool isSeparator() const { return key.isEmpty(); }
};

enum class TrayEvent { LeftPressed, LeftReleased, RightPressed, RightReleased, MenuItem };

class TrayHost {
public:
    virtual ~TrayHost() = default;

    // Each fails with an exception when the desktop refuses it.
    virtual QCoro::Task<void> setIcon(QString icoPath) = 0;
    virtual QCoro::Task<void> setToolTip(QString text) = 0;
    virtual QCoro::Task<void> setMenu(QList<TrayMenuItem> items) = 0;
    // Shows the menu at the icon, bringing the program to the front.
    virtual void popUpMenu() = 0;
    virtual QCoro::Task<void> remove() = 0;

    // The event and, for a chosen item, its key.
    using Handler = std::function<void(TrayEvent event, const QString& key)>;
    void setHandler(Handler handler) { handler_ = std::move(handler); }

protected:
    void deliver(TrayEvent event, const QString& key = {}) const {
        if (handler_) handler_(event, key);
    }

private:
    Handler handler_;
};
