/*
 * Keeps room for big-file cards in the painted bubbles and lays the real cards over that room.
 * placeBigFile writes a measured card size into the row's piece; place then has BubbleOverlays
 * read that piece's rectangle back and cover it, skipping pieces whose size is still empty, so the
 * size has to be there first. Measured heights and live cards are both kept by message id. When
 * the transfers change, the heights are dropped and the model redraws the rows of those ids.
 */
#include "ui/chat/bigfile/big_file_cards.h"

#include <QScopedValueRollback>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "core/files/p2p_manager.h"
#include "ui/chat/bigfile/big_file_card.h"
#include "ui/chat/bubble_overlays.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"

namespace {

int bigFilePiece(const BubbleRow& row) {
    for (int i = 0; i < row.pieces.size(); ++i)
        if (row.pieces[i].kind == BubblePieceKind::BigFile) return i;
    return -1;
}

}  // namespace

BigFileCards::BigFileCards(MessageListView* list, P2PManager* manager, std::function<bool()> online, RowOf rowOf,
                           QObject* parent)
    : QObject(parent), m_list(list), m_manager(manager), m_online(std::move(online)), m_rowOf(std::move(rowOf)) {
    if (m_manager) connect(m_manager, &SessionService::changed, this, &BigFileCards::transfersChanged);
    if (m_list) connect(m_list, &MessageListView::rowsPlaced, this, &BigFileCards::place);
}

BigFileCards::~BigFileCards() {
    // The cards are children of the list's viewport, not of this object, so they would stay behind
    // without this. A card the viewport has already destroyed reads as null here.
    for (const QPointer<QWidget>& card : std::as_const(m_cards))
        if (card) card->deleteLater();
}

int BigFileCards::widthFor(qreal limit) {
    // Rounded down, so that the card is not wider than the content it sits in.
    return int(std::floor(std::min<qreal>(BigFileCard::kMaxWidth, limit)));
}

int BigFileCards::heightFor(const Msg& msg, int width) {
    const QString id = json::string(msg.row(), "id");
    // One measurement is held per message, so a new width replaces the old one. Without a height
    // from heightForWidth the size hint decides, and the minimum size hint is the floor in both
    // cases.
    if (const auto known = m_heights.constFind(id); known != m_heights.cend() && known->width == width)
        return known->height;
    // A card of its own, never shown, measures the transfer as it stands now.
    BigFileCard probe(m_manager.data(), msg, m_online);
    probe.ensurePolished();
    int height = probe.hasHeightForWidth() ? probe.heightForWidth(width) : -1;
    if (height <= 0) height = probe.sizeHint().height();
    height = std::max(height, probe.minimumSizeHint().height());
    m_heights.insert(id, {width, height});
    return height;
}

void BigFileCards::place() {
    if (!m_list || !m_list->model() || m_placing) return;
    // Returns a nested call at once: BubbleOverlays::place holds references and iterators into
    // m_cards, which a second pass inside the first could invalidate.
    const QScopedValueRollback guard(m_placing, true);
    BubbleOverlays overlays;
    overlays.wants = [](const MessageRowState& state) { return state.msg && state.msg->kind() == u"bigfile"; };
    overlays.pieceOf = &bigFilePiece;
    overlays.ensure = [this](QPointer<QWidget>& card, const MessageRowState& state, QWidget* viewport) {
        if (!card) card = new BigFileCard(m_manager.data(), *state.msg, m_online, viewport);
    };
    overlays.place(m_list, m_rowOf, m_cards);
}

BigFileCard* BigFileCards::cardFor(const QString& messageId) const {
    // The cast holds because the ensure callback in place is what fills m_cards. An unknown id
    // gives a null pointer.
    return static_cast<BigFileCard*>(m_cards.value(messageId).data());
}

void BigFileCards::transfersChanged() {
    // A card's height follows its transfer (the bar, the status line, the buttons): every row measured
    // with a card is measured again.
    QSet<QString> ids;
    for (auto it = m_heights.cbegin(); it != m_heights.cend(); ++it) ids.insert(it.key());
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) ids.insert(it.key());
    // Cleared before the redraw, otherwise heightFor would answer with the old heights.
    m_heights.clear();
    if (!ids.isEmpty() && m_list && m_list->model()) m_list->model()->redrawIds(ids);
}

void placeBigFile(BubbleRow& row, const Msg& msg, int width, BigFileCards* cards) {
    if (!cards || width <= 0) return;
    const int piece = bigFilePiece(row);
    if (piece < 0) return;
    const int cardWidth = BigFileCards::widthFor(BubblePainter::contentWidth(row, width));
    row.pieces[piece].size = QSizeF(cardWidth, cards->heightFor(msg, cardWidth));
}
