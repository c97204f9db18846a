// The live big-file cards of a chat's message list. The list paints its rows and holds no widgets, so a
// "bigfile" bubble keeps a place of its card's size (placeBigFile) and a real card is laid over the list's
// viewport at that place while the row is on screen: it moves with every layout of the list (scrolls,
// resizes, new heights), is made when its row comes into view and dropped when the row leaves. Clicks on
// its buttons reach the card; the rest of it passes them on to the list (menus, selection), and while
// messages are being selected the whole card does.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>

#include "core/chat/models.h"
#include "ui/chat/bubbles/bubble_row.h"

class BigFileCard;
class MessageListView;
class P2PManager;

class BigFileCards : public QObject {
public:
    // The bubble of a model row, with its pieces placed for the list's width.
    using RowOf = std::function<BubbleRow(int row)>;

    BigFileCards(MessageListView* list, P2PManager* manager, std::function<bool()> online, RowOf rowOf,
                 QObject* parent = nullptr);
    ~BigFileCards() override;

    // The card's width in a bubble whose content may be `limit` wide.
    static int widthFor(qreal limit);
    // The height of the message's card at the width, measured once per width until the transfers change.
    int heightFor(const Msg& msg, int width);
    // Lays the cards of the rows on screen over their places, making and dropping cards as rows come and go.
    void place();

    // The card shown for the message, or none.
    BigFileCard* cardFor(const QString& messageId) const;
    int count() const { return int(m_cards.size()); }

private:
    void transfersChanged();

    QPointer<MessageListView> m_list;
    QPointer<P2PManager> m_manager;
    std::function<bool()> m_online;
    RowOf m_rowOf;
    QHash<QString, QPointer<QWidget>> m_cards;  // big-file cards by message id
    struct Measured {
        int width = 0;
        int height = 0;
    };
    QHash<QString, Measured> m_heights;  // by message id
    bool m_placing = false;
};

// Gives the row's big-file piece the card's place at the list's width (nothing without cards).
void placeBigFile(BubbleRow& row, const Msg& msg, int width, BigFileCards* cards);
