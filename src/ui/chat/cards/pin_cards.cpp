/*
 * Gives text messages that parse as a location pin a live PinCard. placePin reserves the card's
 * size in the bubble row, and place, run on the list's rowsPlaced signal, hands BubbleOverlays the
 * rules for choosing rows and making cards. Both find the gap through pinPiece, so card and gap
 * refer to the same piece.
 */
#include "ui/chat/cards/pin_cards.h"

#include <QScopedValueRollback>

#include "core/session/session.h"
#include "ui/chat/bubble_overlays.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/safety/location_pin.h"

namespace {

int pinPiece(const BubbleRow& row) {
    for (int i = 0; i < row.pieces.size(); ++i)
        if (row.pieces[i].kind == BubblePieceKind::Pin) return i;
    return -1;
}

}  // namespace

bool isPinBody(const QString& body) {
    return pinIn(body).has_value();
}

void placePin(BubbleRow& row) {
    const int piece = pinPiece(row);
    if (piece >= 0) row.pieces[piece].size = QSizeF(PinCard::kWidth, PinCard::kHeight);
}

PinCards::PinCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent)
    : QObject(parent), m_list(list), m_session(session), m_rowOf(std::move(rowOf)) {
    if (m_list) connect(m_list, &MessageListView::rowsPlaced, this, &PinCards::place);
}

// The cards are children of the list's viewport, not of this object, so they must be removed here.
// A card the viewport has already destroyed reads as null.
PinCards::~PinCards() {
    for (const QPointer<QWidget>& card : std::as_const(m_cards))
        if (card) card->deleteLater();
}

void PinCards::place() {
    if (!m_list || !m_list->model() || m_placing) return;
    // A rowsPlaced signal raised during placement returns at once; the guard resets the flag on
    // leaving.
    const QScopedValueRollback guard(m_placing, true);
    BubbleOverlays overlays;
    overlays.wants = [](const MessageRowState& state) {
        return state.msg && state.msg->kind() == u"text" && !state.msg->deleted() && !state.msg->undecryptable() &&
               isPinBody(state.msg->body());
    };
    overlays.pieceOf = &pinPiece;
    overlays.ensure = [this](QPointer<QWidget>& card, const MessageRowState& state, QWidget* viewport) {
        if (card) return;
        const std::optional<PinPlace> place = pinIn(state.msg->body());
        if (!place) return;
        QString label = state.msg->body().trimmed().section(u'\n', 0, 0);
        // The emoji is two UTF-16 units and the space one, hence 3: "📍 Cafe" becomes "Cafe".
        if (const qsizetype at = label.indexOf(QStringLiteral("📍 ")); at >= 0) label.remove(at, 3);
        card = new PinCard(m_session ? &m_session->api() : nullptr, *place, label, viewport);
    };
    overlays.place(m_list, m_rowOf, m_cards);
}

PinCard* PinCards::cardFor(const QString& messageId) const {
    return static_cast<PinCard*>(m_cards.value(messageId).data());
}
