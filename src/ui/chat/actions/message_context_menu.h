// The message menu that a right click opens at the pointer: a short list of the common actions without
// the quick reactions, drawn with the kit's menu. Answers the picked key, or nothing when dismissed.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QWidget>
#include <optional>

#include "ui/chat/actions/message_menu.h"
#include "ui/kit/menu.h"

// The kit's menu items of message menu entries.
QList<MenuItem> menuItemsOf(const QList<MenuEntry>& entries);

// Shows the menu over the screen of `context` at the global pointer position.
QCoro::Task<std::optional<QString>> messageMenuAt(QWidget* context, QPoint at, MenuFlags flags, ChatInfo chat, Msg msg);
