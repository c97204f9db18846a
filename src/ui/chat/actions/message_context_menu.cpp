/*
 * Turns the entries built for a message into the kit's menu items, opens that menu at the pointer
 * and passes back the picked key.
 */
#include "ui/chat/actions/message_context_menu.h"

QList<MenuItem> menuItemsOf(const QList<MenuEntry>& entries) {
    QList<MenuItem> items;
    // An entry with an empty key becomes a divider; the entry's second line has no place here and
    // is dropped.
    for (const MenuEntry& entry : entries)
        items.append(entry.pick.isEmpty() ? MenuItem::divider()
                                          : MenuItem{entry.pick, entry.label, entry.icon, entry.name, entry.danger});
    return items;
}

QCoro::Task<std::optional<QString>> messageMenuAt(QWidget* context, QPoint at, MenuFlags flags, ChatInfo chat, Msg msg) {
    QCoro::Task<std::optional<QString>> menu = openMenuAt(context, at, menuItemsOf(popupEntriesOf(msg, chat, flags)),
                                                          QStringLiteral("messageMenuAt"),
                                                          QStringLiteral("message-context-menu"));
    co_return co_await std::move(menu);
}
