// The message menu as a bottom sheet: a preview of the message, the quick reactions, "Try again" for my
// failed message, a row of action buttons, the report row and "More" with the rarer actions. A tap on an
// entry closes the sheet with its key.
#pragma once

#include <QColor>
#include <QList>
#include <QWidget>
#include <functional>

#include "ui/chat/actions/message_menu.h"

class QVBoxLayout;

class MessageMenu : public QWidget {
    Q_OBJECT
public:
    MessageMenu(const MenuSheetContent& content, std::function<QColor()> tint, QWidget* parent = nullptr);
    bool more() const { return m_more; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    // Closes the sheet holding the menu with the key.
    void pick(const QString& key);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void toggleMore();
    void refit();

    MenuSheetContent m_content;
    bool m_more = false;
    QList<QWidget*> m_extra;
    class ActionRow* m_moreRow = nullptr;
};

// The preview's tint: my bubble colour for my message, the others' otherwise.
std::function<QColor()> menuPreviewTint(const Msg& msg, const ChatInfo& chat);
