// The message menu that a right click opens at the pointer: a short list of the common actions without
// the quick reactions. Answers the picked key, or nothing when dismissed.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QWidget>
#include <optional>

#include "ui/chat/actions/message_menu.h"

// The menu's card: one 48-high row per entry (an 18-pixel icon, a 12-pixel gap, the label), dividers
// between groups, destructive entries in the danger colour.
class MessageContextMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 48;
    explicit MessageContextMenu(const QList<MenuEntry>& entries, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_height = 0;
};

// Where the menu stands in an area of the size for a pointer at `at`: opening down and right of it,
// moved back inside the area where it would stick out.
QPoint contextMenuPlace(const QPoint& at, const QSize& menu, const QSize& area);

// Shows the menu over the screen of `context` at the global pointer position.
QCoro::Task<std::optional<QString>> messageMenuAt(QWidget* context, QPoint at, bool canEdit, ChatInfo chat, Msg msg,
                                                  bool pinned);
