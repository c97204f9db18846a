// The channel link cards of a chat's message list. The list paints its rows and holds no widgets, so a
// message carrying one of our channel links keeps a place of its card's size, and the real card is laid
// over the list's viewport at that place while the row is on screen. The look-up outcome of every message
// is kept here, so a row measures the same before and after its card is made.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "core/channels/channel_link.h"
#include "core/channels/channel_records.h"
#include "ui/chat/bubbles/bubble_row.h"


class MessageListView;
class Msg;
class Session;

class ChannelLinkCards : public QObject {
public:
    using RowOf = std::function<BubbleRow(int row)>;

    ChannelLinkCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent = nullptr);
    ~ChannelLinkCards() override;

    // Whether a message text carries one of our channel links.
    bool hasLink(const QString& text) const;
    // The card's height for the message at the width (1 while its channel is being looked up).
    int heightFor(const Msg& msg, int width);
    void place();
    QWidget* cardFor(const QString& messageId) const;

private:
    struct Outcome {
        bool done = false;
        std::optional<ChannelInfo> found;
    };
    QCoro::Task<void> look(QString messageId, ChannelLink link);
    void redrawAll();

    QPointer<MessageListView> m_list;
    QPointer<Session> m_session;
    RowOf m_rowOf;
    QHash<QString, QPointer<QWidget>> m_cards;
    QHash<QString, Outcome> m_outcomes;
    bool m_placing = false;
    bool m_measuring = false;
};

// Gives the row's channel link piece its card's place at the list's width (nothing without cards).
void placeChannelLink(BubbleRow& row, const Msg& msg, int width, ChannelLinkCards* cards);
