// The live poll and event cards of a chat's message list. The list paints its rows and holds no widgets,
// so a poll or event bubble keeps a place of its card's size (placeCard) and the real card is laid over
// the list's viewport at that place while the row is on screen, moving with every layout of the list and
// dropped when the row leaves. The card shows the message as it is now: a row that changed (new votes)
// is shown again in the same card.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "core/chat/models.h"
#include "ui/chat/bubbles/bubble_row.h"

class MessageListView;
class Session;

class ChatCards : public QObject {
public:
    using RowOf = std::function<BubbleRow(int row)>;

    ChatCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent = nullptr);
    ~ChatCards() override;

    // The card's width in a bubble whose content may be `limit` wide.
    static int widthFor(BubblePieceKind kind, qreal limit);
    // The height of the message's card at the width.
    int heightFor(const Msg& msg, const ChatInfo& chat, int width);
    void place();

    // The card shown for the message (a PollView or an EventView), or none.
    QWidget* cardFor(const QString& messageId) const;

private:
    QPointer<MessageListView> m_list;
    QPointer<Session> m_session;
    RowOf m_rowOf;
    QHash<QString, QPointer<QWidget>> m_cards;
    struct Measured {
        int width = 0;
        QString key;
        int height = 0;
    };
    QHash<QString, Measured> m_heights;
    bool m_placing = false;
};

// Gives the row's poll or event piece its card's place at the list's width (nothing without cards).
void placeCard(BubbleRow& row, const Msg& msg, const ChatInfo* chat, int width, ChatCards* cards);
