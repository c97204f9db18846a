#include "ui/chat/bigfile/big_file_cards.h"

#include <QScopedValueRollback>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "core/files/p2p_manager.h"
#include "ui/chat/bigfile/big_file_card.h"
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
    for (const QPointer<BigFileCard>& card : std::as_const(m_cards))
        if (card) card->deleteLater();
}

int BigFileCards::widthFor(qreal limit) {
    return int(std::floor(std::min<qreal>(BigFileCard::kMaxWidth, limit)));
}

int BigFileCards::heightFor(const Msg& msg, int width) {
    const QString id = json::string(msg.row(), "id");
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
    const QScopedValueRollback guard(m_placing, true);
    QWidget* viewport = m_list->viewport();
    const QRect area = viewport->rect();
    QSet<QString> shown;
    for (int index = 0; index < m_list->laidOutCount(); ++index) {
        const int row = m_list->laidOutRow(index);
        if (row < 0) continue;
        const MessageRowState state = m_list->model()->stateOf(row);
        if (!state.msg || state.msg->kind() != u"bigfile") continue;
        const QRect rect = m_list->rowRect(row);
        if (!rect.intersects(area)) continue;
        const BubbleRow bubble = m_rowOf(row);
        const int piece = bigFilePiece(bubble);
        if (piece < 0 || bubble.pieces[piece].size.isEmpty()) continue;
        const QRect box = BubblePainter::pieceRect(bubble, rect, piece).toRect();
        if (box.isEmpty()) continue;
        QPointer<BigFileCard>& card = m_cards[bubble.id];
        if (!card) card = new BigFileCard(m_manager.data(), *state.msg, m_online, viewport);
        card->setGeometry(box);
        // While messages are being selected a click anywhere on the bubble selects it.
        card->setAttribute(Qt::WA_TransparentForMouseEvents, state.selecting);
        card->show();
        shown.insert(bubble.id);
    }
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (shown.contains(it.key())) {
            ++it;
            continue;
        }
        if (*it) {
            // Deleted later: the card's own button may be what moved its row away.
            (*it)->hide();
            (*it)->deleteLater();
        }
        it = m_cards.erase(it);
    }
}

BigFileCard* BigFileCards::cardFor(const QString& messageId) const {
    return m_cards.value(messageId).data();
}

void BigFileCards::transfersChanged() {
    // A card's height follows its transfer (the bar, the status line, the buttons): every row measured
    // with a card is measured again.
    QSet<QString> ids;
    for (auto it = m_heights.cbegin(); it != m_heights.cend(); ++it) ids.insert(it.key());
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) ids.insert(it.key());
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
