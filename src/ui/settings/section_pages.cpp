// The rows of the Chats, Notifications and Storage and data pages that have their screens and
// tiles in the program so far.
#include "core/app/app_state.h"
#include "core/session/session.h"
#include "ui/chat/stickers/gif_search_tile.h"
#include "ui/chat/wallpaper/wallpaper_screen.h"
#include "ui/chats/quick_replies_ui.h"
#include "ui/chats/scheduled_list.h"
#include "ui/chats/storage_screen.h"
#include "ui/desktop/desktop_tiles.h"
#include "ui/kit/tiles.h"
#include "ui/notify/notification_tiles.h"
#include "ui/settings/section_rows.h"
#include "ui/settings/settings_screen.h"

namespace {

// A tile that opens a screen over the page.
SettingsRow screenRow(SettingsPage& page, const QString& key, Icon icon, const QString& title, const QString& line,
                      std::function<QWidget*(Session& session)> make, const QString& route) {
    // The row's functions run later than this call, when the page or session may be gone, so they
    // hold guarded pointers and not the references.
    QPointer<SettingsPage> from(&page);
    QPointer<Session> owner(page.session());
    return {key, {}, [=]() -> QWidget* {
                auto* row = new Tile(icon, title, line);
                row->setObjectName(key);
                // The row is the connection's context object, so the connection ends with the row.
                // The screen is made on the tap, after both pointers are tested, and each tap
                // makes a new one.
                QObject::connect(row, &QAbstractButton::clicked, row, [from, owner, make, route] {
                    if (from && owner) SettingsScreen::push(from, make(*owner), route);
                });
                return row;
            }};
}

}  // namespace

SettingsRows SettingsScreen::chatsRows(SettingsPage& page) {
    QPointer<Session> owner(page.session());
    QPointer<SettingsPage> from(&page);
    // The look rows come first; the rows below are appended after them in this order.
    SettingsRows rows = settings_rows::chatsLook(page);
    // A row function has to return a widget, so an empty one stands in when the session has gone.
    rows.append({QStringLiteral("wallpaper-all"), {}, [owner]() -> QWidget* {
                     return owner ? static_cast<QWidget*>(new WallpaperAllTile(*owner)) : new QWidget;
                 }});
    rows.append({QStringLiteral("gif-search"), {}, [owner]() -> QWidget* { return new GifSearchTile(owner); }});
    rows.append(screenRow(page, QStringLiteral("quick-replies-settings"), Icon::Reply, QStringLiteral("Quick replies"),
                          QStringLiteral("Messages you send often. Type / in a chat to pick one."),
                          [](Session& session) { return new QuickRepliesScreen(session.store()); },
                          QStringLiteral("QuickRepliesScreen")));
    rows.append({QStringLiteral("scheduled-messages"), {}, [owner, from]() -> QWidget* {
                     // The session is tested twice: here when the row is built, and again inside
                     // the callback when the list is opened, because it can end in between.
                     if (!owner) return new QWidget;
                     return new ScheduledMessagesTile(*owner, [owner, from] {
                         if (owner && from)
                             push(from, new ScheduledMessagesScreen(*owner), QStringLiteral("ScheduledMessagesScreen"));
                     });
                 }});
    // The backup row exists only if the hook was set before this runs; setting it later doesn't
    // add the row to lists already made.
    if (SettingsHooks::backupScreen)
        rows.append(screenRow(page, QStringLiteral("chat-backup"), Icon::Backup, QStringLiteral("Chat backup"),
                              QStringLiteral("An encrypted file you keep, and restoring it"), SettingsHooks::backupScreen,
                              QStringLiteral("BackupScreen")));
    return rows;
}

SettingsRows SettingsScreen::notificationsRows(SettingsPage& page) {
    // These rows depend on the app state where the chats rows depend on the session, so this is
    // the pointer to guard.
    QPointer<AppState> alive(&page.state());
    SettingsRows rows = settings_rows::notificationSwitches(page);
    rows.append({QStringLiteral("sounds"), {}, [] { return static_cast<QWidget*>(new SoundsTile); }});
    rows.append({QStringLiteral("muted-chats"), {}, [alive]() -> QWidget* {
                     return alive ? static_cast<QWidget*>(new MutedChatsTile(*alive)) : new QWidget;
                 }});
    rows.append({QStringLiteral("desktop"), {}, [] { return static_cast<QWidget*>(new DesktopTiles); }});
    return rows;
}

SettingsRows SettingsScreen::storageRows(SettingsPage& page) {
    SettingsRows rows = settings_rows::storageDownloads(page);
    // The session arrives as an argument at the tap, so the function captures nothing and can't
    // hold a stale one.
    rows.append(screenRow(page, QStringLiteral("manage-storage"), Icon::Storage, QStringLiteral("Manage storage"),
                          QStringLiteral("Space used by each chat's files"),
                          [](Session& session) { return new StorageScreen(session); }, QStringLiteral("StorageScreen")));
    return rows;
}
