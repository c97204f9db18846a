// Selection mode: what the selection bar offers for the picked messages, its "More" entries, and the bar
// itself: the kit's top bar with "Cancel" in place of the back arrow and the count as its title (it stands
// in place of the chat's top bar while anything is selected).
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"
#include "ui/chat/actions/message_menu.h"
#include "ui/kit/top_bar.h"

class GlyphButton;
class TextLabel;

struct SelectionView {
    int count = 0;
    bool reply = false;
    bool copy = false;
    bool allStarred = false;
    bool forward = false;
    QList<MenuEntry> more;  // "React", "Translate", "Pin"/"Unpin", "Info", "More options" as they apply
};

// The picked messages that are not deleted.
QList<Msg> liveOf(const QList<Msg>& picked);
// What the bar shows for the picked messages (oldest first) of the chat.
SelectionView selectionViewOf(const QList<Msg>& picked, const ChatInfo& chat);
// My reaction common to every live message (none when they differ or none is live).
std::optional<QString> commonReaction(const QList<Msg>& live, const ChatInfo& chat);
// "Delete 3 messages?" and "Delete 1 message?".
QString deleteManyTitle(int count);
// "Message deleted" for one, else "3 messages deleted".
QString deletedNote(int count);

class SelectionBar : public TopBar {
    Q_OBJECT
public:
    explicit SelectionBar(QWidget* parent = nullptr);
    void show(const SelectionView& view);
    const SelectionView& view() const { return m_view; }
    QSize sizeHint() const override { return {640, kHeight}; }

signals:
    void clear();
    void reply();
    void copy();
    void star();
    void forward();
    void remove();
    void more(QWidget* anchor);

private:
    SelectionView m_view;
    TextLabel* m_count;
    GlyphButton* m_reply;
    GlyphButton* m_copy;
    GlyphButton* m_star;
    GlyphButton* m_forward;
    GlyphButton* m_delete;
    GlyphButton* m_more;
};
