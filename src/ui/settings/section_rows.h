// The rows of the Chats, Notifications and Storage and data pages that are this area's own (the look, the
// list switches, the notification switches and automatic downloads), and the settings' screens given to
// the hub: app lock, panic wipe, invite friends and server status.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

#include "ui/kit/switch_tile.h"
#include "ui/settings/settings_screen.h"

namespace settings_rows {

// Appearance, text size, "Organise threads by person" and "Group chats by type".
SettingsRows chatsLook(SettingsPage& page);
// "Show message text in notifications", "Reactions to my messages" and the browser push tile.
SettingsRows notificationSwitches(SettingsPage& page);
// "Download files automatically".
SettingsRows storageDownloads(SettingsPage& page);

// The label of a stored appearance or text size ("Same as this device" and "Medium" for values not
// offered).
QString appearanceLabel(const QString& value);
QString textSizeLabel(const QString& value);

}  // namespace settings_rows

// A switch that reads its stored value once when first shown (on until then) and afterwards shows the
// value of its own last change, once that is stored; an answer for a switch that has gone is dropped.
class StoredSwitchTile : public SwitchTile {
    Q_OBJECT
public:
    using Read = std::function<QCoro::Task<bool>()>;
    using Write = std::function<QCoro::Task<void>(bool on)>;
    StoredSwitchTile(Icon icon, const QString& title, const QString& line, Read read, Write write,
                     QWidget* parent = nullptr);

private:
    QCoro::Task<void> load();
    QCoro::Task<void> store(bool on);

    Read m_read;
    Write m_write;
};

// Gives the settings hub its app lock, panic wipe, invite friends and server status screens, and the
// first-run set-up its way to the app lock and invite pages.
void installSettingsScreens();
