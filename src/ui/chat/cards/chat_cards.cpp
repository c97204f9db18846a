/*
 * Keeps live card widgets over the places that a painted message list reserves for them. While a
 * row is prepared, placeCard gives its poll or event piece the size of a card that heightFor
 * measures, with one cached result per message id. On the list's rowsPlaced signal, place lets
 * BubbleOverlays fill m_cards through the `ensure` callback. Both steps find the piece with
 * cardPiece, so they mean the same place in the row.
 */
#include "ui/chat/cards/chat_cards.h"

#include <QScopedValueRollback>
#include <algorithm>
#include <cmath>

#include "core/base/clock.h"
#include "core/session/session.h"
#include "ui/chat/bubble_overlays.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/cards/event_card.h"
#include "ui/chat/cards/poll_card.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"

namespace {

int cardPiece(const BubbleRow& row) {
    for (int i = 0; i < row.pieces.size(); ++i)
        if (row.pieces[i].kind == BubblePieceKind::Poll || row.pieces[i].kind == BubblePieceKind::Event) return i;
    return -1;
}

bool isEvent(const Msg& msg) {
    return msg.kind() == u"event";
}

// What the card's height follows: the message's poll, votes and event, my member id, and for an event
// whether it is past or joinable now.
QString measureKey(const Msg& msg, const ChatInfo& chat) {
    QString key;
    for (const char* name : {"poll", "q", "o", "votes", "my_vote", "event", "ev"})
        if (const Json* value = json::find(msg.row(), name)) key += QString::fromStdString(value->dump());
    key += QString::number(json::optInt(chat.local(), "my_member").value_or(-1));
    // Both flags change with the clock while the message stays the same: a 19:00 call gains its
    // join button just after 18:45 and its " (past)" text after 19:00, and either can change the
    // height.
    if (isEvent(msg)) {
        const event_card::Facts facts = event_card::factsOf(msg, chat, Clock::now());
        key += facts.past ? u'p' : u'-';
        key += facts.joinable ? u'j' : u'-';
    }
    return key;
}

QWidget* makeCard(Session* session, const ChatInfo& chat, const Msg& msg, QWidget* parent) {
    if (isEvent(msg)) return new EventView(session, chat, msg, parent);
    return new PollView(session, chat, msg, parent);
}

void showAgain(QWidget* card, const ChatInfo& chat, const Msg& msg) {
    if (auto* poll = qobject_cast<PollView*>(card)) poll->set(chat, msg);
    if (auto* event = qobject_cast<EventView*>(card)) event->set(chat, msg);
}

}  // namespace

ChatCards::ChatCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent)
    : QObject(parent), m_list(list), m_session(session), m_rowOf(std::move(rowOf)) {
    if (m_list) connect(m_list, &MessageListView::rowsPlaced, this, &ChatCards::place);
}

ChatCards::~ChatCards() {
    // A card whose viewport was destroyed first has left a null pointer here; the others go
    // through deleteLater, so a card still handling an event is not freed under it.
    for (const QPointer<QWidget>& card : std::as_const(m_cards))
        if (card) card->deleteLater();
}

int ChatCards::widthFor(BubblePieceKind kind, qreal limit) {
    const int most = kind == BubblePieceKind::Event ? EventView::kMaxWidth : PollView::kMaxWidth;
    // For an event, a limit of 300.7 gives 300 and a limit of 500 gives the 330 of
    // EventView::kMaxWidth.
    return int(std::floor(std::min<qreal>(most, limit)));
}

int ChatCards::heightFor(const Msg& msg, const ChatInfo& chat, int width) {
    const QString id = json::string(msg.row(), "id");
    const QString key = measureKey(msg, chat);
    if (const auto known = m_heights.constFind(id);
        known != m_heights.cend() && known->width == width && known->key == key)
        return known->height;
    QWidget* probe = makeCard(m_session.data(), chat, msg, nullptr);
    // The probe is never shown, and Qt otherwise polishes a widget when it is first shown, so
    // without this the style would not yet count in the height.
    probe->ensurePolished();
    const int height = std::max(probe->heightForWidth(width), 1);
    delete probe;
    m_heights.insert(id, {width, key, height});
    return height;
}

void ChatCards::place() {
    if (!m_list || !m_list->model() || m_placing) return;
    // Laying out cards may make the list place its rows again and emit rowsPlaced; the flag turns
    // that nested call away and is reset on leaving the function.
    const QScopedValueRollback guard(m_placing, true);
    BubbleOverlays overlays;
    overlays.wants = [](const MessageRowState& state) {
        return state.msg && state.chat && state.msg->poll() && !state.msg->deleted();
    };
    overlays.pieceOf = &cardPiece;
    overlays.ensure = [this](QPointer<QWidget>& card, const MessageRowState& state, QWidget* viewport) {
        if (!card) {
            card = makeCard(m_session.data(), *state.chat, *state.msg, viewport);
        } else {
            showAgain(card, *state.chat, *state.msg);
        }
    };
    overlays.place(m_list, m_rowOf, m_cards);
}

QWidget* ChatCards::cardFor(const QString& messageId) const {
    return m_cards.value(messageId).data();
}

void placeCard(BubbleRow& row, const Msg& msg, const ChatInfo* chat, int width, ChatCards* cards) {
    if (!cards || !chat || width <= 0) return;
    const int piece = cardPiece(row);
    if (piece < 0) return;
    const int cardWidth = ChatCards::widthFor(row.pieces[piece].kind, BubblePainter::contentWidth(row, width));
    row.pieces[piece].size = QSizeF(cardWidth, cards->heightFor(msg, *chat, cardWidth));
}
