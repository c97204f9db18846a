/*
 * Shows the private replies of a channel and keeps the page in step with their loading. The
 * constructor builds a fixed frame, shows the spinner and starts load(), which the refresh button
 * can start again. load() stores either the replies or an error text, then calls showBody(), which
 * picks one of four bodies from those two members and swaps it in. The screen may be closed while
 * a fetch runs, so nothing of it is touched after the wait until the guard has been checked.
 */
#include "ui/channels/channel_replies_screen.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "ui/channels/channel_views.h"
#include "ui/kit/controls.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

QWidget* replyRow(const Json& reply) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("reply-row"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 10, 0, 10);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* from = new ElidedLabel(json::string(reply, "from"), AppFonts::withEmoji(AppFonts::strong()), &AppColors::ink);
    from->setObjectName(QStringLiteral("reply-from"));
    texts->addWidget(from);
    auto* text = new TextLabel(json::string(reply, "text"), AppFonts::withEmoji(AppFonts::body()), &AppColors::ink);
    text->setObjectName(QStringLiteral("reply-text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(text);
    line->addLayout(texts, 1);
    // A reply without "at", or with one serverTime can't read, still gets its row, with the time
    // left blank.
    const std::optional<QDateTime> when = reply.contains("at") ? serverTime(reply["at"]) : std::nullopt;
    auto* time = new TextLabel(when ? whenLabel(*when) : QString(), AppFonts::font(12), &AppColors::muted);
    time->setObjectName(QStringLiteral("reply-time"));
    line->addWidget(time, 0, Qt::AlignTop);
    return row;
}

}  // namespace

ChannelRepliesScreen::ChannelRepliesScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent)
    : QWidget(parent), m_model(&model), m_channel(std::move(channel)) {
    setObjectName(QStringLiteral("channel-replies"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Replies from followers"), true);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this, {}); });
    m_refresh = new GlyphButton(Icon::Refresh, QStringLiteral("Refresh"));
    m_refresh->setObjectName(QStringLiteral("replies-refresh"));
    m_refresh->setToolTip(QStringLiteral("Refresh"));
    m_refresh->setVisible(false);
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { runDetached(load(), "channel replies"); });
    bar->addAction(m_refresh);
    page->addWidget(bar);
    auto* holder = new QWidget;
    m_bodyLayout = new QVBoxLayout(holder);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    page->addWidget(holder, 1);
    // Neither replies nor an error exist yet, so this first call puts up the spinner before the
    // fetch begins.
    showBody();
    runDetached(load(), "channel replies");
}

void ChannelRepliesScreen::showBody() {
    QWidget* body = nullptr;
    // The order of the tests matters: an error wins over replies already held, and replies that
    // were never loaded (spinner) are kept apart from a loaded but empty list.
    if (m_error) {
        body = channel_views::centredText(*m_error, QStringLiteral("replies-error"));
    } else if (!m_replies) {
        body = channel_views::centredSpinner(QStringLiteral("replies-loading"));
    } else if (m_replies->isEmpty()) {
        body = channel_views::centredText(QStringLiteral("No replies yet. Only you and the admins see them."), QStringLiteral("replies-empty"));
    } else {
        auto* column = new QWidget;
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (qsizetype i = 0; i < m_replies->size(); ++i) {
            // Dividers go only between rows, so three replies get two of them.
            if (i > 0) rows->addWidget(new Divider);
            rows->addWidget(replyRow(m_replies->at(i)));
        }
        // The stretch takes up the spare height, so a few replies stay at the top instead of
        // spreading over the page.
        rows->addStretch(1);
        QScrollArea* scroll = scrollingColumn(column, Narrow::kPage, QMargins(20, 8, 20, 24));
        scroll->setObjectName(QStringLiteral("replies-list"));
        body = scroll;
    }
    // Refreshing is offered over a list only: after a failure the page is opened again to retry.
    m_refresh->setVisible(!m_error && m_replies && !m_replies->isEmpty());
    channel_views::swapBody(m_bodyLayout, m_body, body);
}

QCoro::Task<void> ChannelRepliesScreen::load() {
    // The coroutine can outlive the page, so this guard is checked after the wait on both the
    // success and the failure path before a member is written.
    QPointer<ChannelRepliesScreen> self(this);
    try {
        if (!m_model) co_return;
        QCoro::Task<QList<Json>> fetching = m_model->replies(m_channel);
        QList<Json> replies = co_await std::move(fetching);
        if (!self) co_return;
        // The list is replaced only once the new one has arrived, so during a refresh the old
        // replies stay on the page and no spinner returns.
        m_replies = std::move(replies);
    } catch (const std::exception& failure) {
        if (!self) co_return;
        m_error = failureText(QStringLiteral("Couldn't load the replies."), failure);
    }
    showBody();
}
