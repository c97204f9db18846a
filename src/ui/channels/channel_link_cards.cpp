/*
 * Measures and lays out the channel link cards of a chat's message list. While a row is built,
 * placeChannelLink asks heightFor for the card's height, and the first request for a message
 * starts its look-up. When that ends, look() stores the outcome under the message id, settles a
 * card already on screen and has the row redrawn. After the list places its rows, place() puts
 * real cards over the reserved spots. Both paths read m_outcomes, so the reserved height and the
 * card laid there come from the same result.
 */
#include "ui/channels/channel_link_cards.h"

#include <QScopedValueRollback>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "core/base/console.h"
#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/channels/channel_link_card.h"
#include "ui/chat/bubble_overlays.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"

namespace {

// Gives the index of the row's first channel link piece, or -1 when it has none; further link
// pieces get no card.
int linkPiece(const BubbleRow& row) {
    for (int i = 0; i < row.pieces.size(); ++i)
        if (row.pieces[i].kind == BubblePieceKind::ChannelLink) return i;
    return -1;
}

std::optional<Json> previewOf(const Msg& msg) {
    const Json* preview = json::find(msg.row(), "lp");
    if (preview && preview->is_object()) return *preview;
    return std::nullopt;
}

QString idOf(const Msg& msg) {
    return json::string(msg.row(), "id");
}

}  // namespace

ChannelLinkCards::ChannelLinkCards(MessageListView* list, Session* session, RowOf rowOf, QObject* parent)
    : QObject(parent), m_list(list), m_session(session), m_rowOf(std::move(rowOf)) {
    if (m_list) connect(m_list, &MessageListView::rowsPlaced, this, &ChannelLinkCards::place);
    // Following, follower counts and the list itself change the cards.
    if (m_session && !m_session->disposed())
        connect(&m_session->channels(), &SessionService::changed, this, &ChannelLinkCards::redrawAll);
}

// The cards are children of the list's viewport, not of this object, so they must be deleted here.
// The QPointer skips those the viewport has already destroyed.
ChannelLinkCards::~ChannelLinkCards() {
    for (const QPointer<QWidget>& card : std::as_const(m_cards))
        if (card) card->deleteLater();
}

bool ChannelLinkCards::hasLink(const QString& text) const {
    if (!m_session || m_session->disposed()) return false;
    return channel_links::channelLinkIn(m_session->channels(), text).has_value();
}

QCoro::Task<void> ChannelLinkCards::look(QString messageId, ChannelLink link) {
    QPointer<ChannelLinkCards> self(this);
    QPointer<ChannelsModel> model = m_session ? &m_session->channels() : nullptr;
    QCoro::Task<std::optional<ChannelInfo>> looking = channel_links::lookUp(model, std::move(link));
    const std::optional<ChannelInfo> found = co_await looking;
    if (!self) co_return;
    self->m_outcomes[messageId] = Outcome{true, found};
    if (auto* card = qobject_cast<ChannelLinkCard*>(self->m_cards.value(messageId).data())) card->settle(found);
    // A look-up that ended while the row was being measured needs no second measure.
    if (!self->m_measuring && self->m_list && self->m_list->model()) self->m_list->model()->redrawIds({messageId});
}

int ChannelLinkCards::heightFor(const Msg& msg, int width) {
    if (!m_session || m_session->disposed()) return 1;
    const QString id = idOf(msg);
    const auto known = m_outcomes.constFind(id);
    if (known == m_outcomes.cend()) {
        const std::optional<ChannelLink> link = channel_links::channelLinkIn(m_session->channels(), msg.body());
        if (!link) return 1;
        // The empty outcome goes in before the look-up starts, so measuring the row again finds it
        // and starts no second look-up. The insert may rehash, so `known` must not be used after
        // it; the result is read from m_outcomes afresh.
        m_outcomes.insert(id, Outcome{});
        {
            const QScopedValueRollback measuring(m_measuring, true);
            runDetached(look(id, *link), "channel link");
        }
        // The look-up of a followed or known code has ended already.
        return m_outcomes.value(id).done ? heightFor(msg, width) : 1;
    }
    if (!known->done) return 1;
    if (!known->found) {
        const std::optional<Json> preview = previewOf(msg);
        return preview ? qRound(PreviewCardView::heightFor(*preview, width)) : 1;
    }
    // A throwaway card without a look-up of its own is built to measure the real layout. Polishing
    // comes first so that styles are applied before the height is asked for.
    ChannelLinkCard probe(m_session->channels(), *known->found, false);
    probe.ensurePolished();
    return std::max(probe.heightForWidth(width), 1);
}

void ChannelLinkCards::place() {
    if (!m_list || !m_list->model() || m_placing || !m_session || m_session->disposed()) return;
    const QScopedValueRollback guard(m_placing, true);
    BubbleOverlays overlays;
    // Only rows that heightFor has already registered get a card, so no card is laid over a row
    // that reserved no place for it.
    overlays.wants = [this](const MessageRowState& state) {
        return state.msg && !state.msg->deleted() && m_outcomes.contains(idOf(*state.msg));
    };
    overlays.pieceOf = &linkPiece;
    overlays.ensure = [this](QPointer<QWidget>& card, const MessageRowState& state, QWidget* viewport) {
        if (card) return;
        const QString id = idOf(*state.msg);
        const std::optional<ChannelLink> link = channel_links::channelLinkIn(m_session->channels(), state.msg->body());
        if (!link) return;
        const Outcome outcome = m_outcomes.value(id);
        auto* made = new ChannelLinkCard(m_session->channels(), *link, previewOf(*state.msg), false, viewport);
        // An outcome that is already known is handed over at once; otherwise the new card waits
        // until look() settles it.
        if (outcome.done) made->settle(outcome.found);
        card = made;
    };
    overlays.place(m_list, m_rowOf, m_cards);
}

QWidget* ChannelLinkCards::cardFor(const QString& messageId) const {
    return m_cards.value(messageId).data();
}

void ChannelLinkCards::redrawAll() {
    // Only found channels depend on the model's record; rows still waiting or showing an ordinary
    // preview keep their look.
    QSet<QString> ids;
    for (auto it = m_outcomes.cbegin(); it != m_outcomes.cend(); ++it)
        if (it->done && it->found) ids.insert(it.key());
    if (!ids.isEmpty() && m_list && m_list->model()) m_list->model()->redrawIds(ids);
}

void placeChannelLink(BubbleRow& row, const Msg& msg, int width, ChannelLinkCards* cards) {
    if (!cards || width <= 0) return;
    const int piece = linkPiece(row);
    if (piece < 0) return;
    // The width is capped at 340 and rounded down: a content width of 300.7 gives 300, and 500
    // gives 340. The height is then measured at that same width.
    const int cardWidth = int(std::floor(std::min<qreal>(ChannelLinkCard::kMaxWidth, BubblePainter::contentWidth(row, width))));
    row.pieces[piece].size = QSizeF(cardWidth, cards->heightFor(msg, cardWidth));
}
