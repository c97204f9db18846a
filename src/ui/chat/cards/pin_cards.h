// The map cards of location pins in a chat's message list. The list paints its rows and holds no widgets,
// so a pin's bubble keeps a place of the card's size and a real PinCard is laid over the list's viewport
// there while the row is on screen.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "ui/chat/bubbles/bubble_row.h"

class MessageListView;
class PinCard;
class Session;

class PinCards : public QObject {
public:
    using RowOf = std::function<BubbleRow(int row)>;

    PinCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent = nullptr);
    ~PinCards() override;

    void place();
    PinCard* cardFor(const QString& messageId) const;

private:
    QPointer<MessageListView> m_list;
    QPointer<Session> m_session;
    RowOf m_rowOf;
    QHash<QString, QPointer<QWidget>> m_cards;
    bool m_placing = false;
};

// Keeps the card's place in a pin's bubble.
void placePin(BubbleRow& row);
// Whether a message body is a pin that this client shows as a card.
bool isPinBody(const QString& body);
