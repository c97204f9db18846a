/*
 * Shows the comments of one post and lets a follower write or delete them. The constructor draws
 * the body in its loading state and then starts load; send and remove run their request under busy
 * and call load again, so the list on screen comes from the server and isn't patched locally.
 * m_comments holds the last list loaded, and showComments turns it into a spinner, a note or rows.
 * Each coroutine can outlive the sheet, so it checks a QPointer to it after waiting.
 */
#include "ui/channels/channel_comments.h"

#include <QHBoxLayout>
#include <functional>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "ui/channels/channel_views.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Takes everything by value so that the request can finish on its own copies. A model that is gone
// turns into an exception in the task, which reaches whoever awaits it.
QCoro::Task<void> commentOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post, QString text) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<void> sending = model->comment(std::move(channel), std::move(post), std::move(text));
    co_await sending;
}

QCoro::Task<void> deleteOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post, ChannelComment comment) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<void> deleting = model->deleteComment(std::move(channel), std::move(post), std::move(comment));
    co_await deleting;
}

// Gives an empty text both for a missing time and for one that can't be parsed; commentRow then
// leaves the time label out.
QString timeOf(const std::optional<QString>& at) {
    if (!at) return {};
    const std::optional<QDateTime> when = serverTime(Json(at->toStdString()));
    return when ? whenLabel(*when) : QString();
}

// One comment: who wrote it (the channel's name for the channel's own), its time, its text and, when the
// server allows it, a delete button.
QWidget* commentRow(const ChannelInfo& channel, const ChannelComment& comment, std::function<void()> remove) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("comment-%1").arg(comment.id()));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    // A comment made in the channel's name shows that name, in the primary colour, in place of its
    // author.
    const QString author = comment.fromChannel() ? channel.name() : comment.author();
    auto* name = new ElidedLabel(author, AppFonts::withEmoji(AppFonts::font(13, QFont::Bold)),
                                 comment.fromChannel() ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::ink));
    name->setObjectName(QStringLiteral("comment-author"));
    top->addWidget(name, 1);
    if (const QString when = timeOf(comment.at()); !when.isEmpty()) {
        auto* time = new TextLabel(when, AppFonts::font(11), &AppColors::muted);
        time->setObjectName(QStringLiteral("comment-time"));
        top->addWidget(time);
    }
    if (comment.canDelete()) {
        auto* bin = new GlyphButton(Icon::DeleteOutline, QStringLiteral("Delete"), 28);
        bin->setObjectName(QStringLiteral("comment-delete-%1").arg(comment.id()));
        bin->setToolTip(QStringLiteral("Delete"));
        // The row is the connection's context, so the handler is dropped together with the row.
        QObject::connect(bin, &QAbstractButton::clicked, row, std::move(remove));
        top->addWidget(bin);
    }
    column->addLayout(top);
    auto* text = new TextLabel(comment.text(), AppFonts::withEmoji(AppFonts::font(14)), &AppColors::ink);
    text->setObjectName(QStringLiteral("comment-text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(text);
    return row;
}

}  // namespace

CommentsSheet::CommentsSheet(ChannelsModel& model, ChannelInfo channel, ChannelPost post, QWidget* parent)
    : QWidget(parent), m_model(&model), m_channel(std::move(channel)), m_post(std::move(post)) {
    setObjectName(QStringLiteral("comments-sheet"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 14, 20, 12);
    page->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(new TextLabel(QStringLiteral("Comments"), AppFonts::font(18, QFont::Bold), &AppColors::ink), 1);
    auto* names = new TextLabel(m_channel.commentNames() == u"usernames" ? QStringLiteral("Usernames shown")
                                                                          : QStringLiteral("Nicknames shown"),
                                AppFonts::font(12), &AppColors::muted);
    names->setObjectName(QStringLiteral("comments-names"));
    titleRow->addWidget(names, 0, Qt::AlignBaseline);
    page->addLayout(titleRow);

    auto* holder = new QWidget;
    m_bodyLayout = new QVBoxLayout(holder);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    page->addWidget(holder, 1);
    // Runs before the first load, while m_comments has no value, so the sheet opens with the
    // spinner. It needs m_bodyLayout, which is why the holder is built first.
    showComments();

    // Without following, m_field stays null, and send relies on that to do nothing.
    if (m_channel.following()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_field = new ComposerField;
        m_field->setObjectName(QStringLiteral("comment-field"));
        m_field->setPlaceholderText(QStringLiteral("Write a comment"));
        m_field->setMaxLines(4);
        channel_views::keepLength(m_field, kMaxLength);
        connect(m_field, &ComposerField::sendRequested, this, [this] { runDetached(send(), "comments"); });
        row->addWidget(m_field, 1);
        auto* sendButton = new GlyphButton(Icon::Send, QStringLiteral("Send"));
        sendButton->setObjectName(QStringLiteral("comment-send"));
        sendButton->setToolTip(QStringLiteral("Send"));
        sendButton->setColour(&AppColors::primary);
        connect(sendButton, &QPushButton::clicked, this, [this] { runDetached(send(), "comments"); });
        row->addWidget(sendButton, 0, Qt::AlignBottom);
        page->addLayout(row);
    } else {
        auto* note = new TextLabel(QStringLiteral("Follow the channel to comment."), AppFonts::small(), &AppColors::muted);
        note->setObjectName(QStringLiteral("comments-follow"));
        note->setAlignment(Qt::AlignCenter);
        page->addWidget(note);
    }
    runDetached(load(), "comments");
}

// Takes 70 % of the root navigator's height, with a floor of 240: a root 1000 high gives 700, one
// 300 high would give 210 and gets 240. Without a navigator the height is 480.
QSize CommentsSheet::sizeHint() const {
    const Navigator* root = Navigator::root(this);
    const int height = root ? int(root->height() * kHeight) : 480;
    return {560, std::max(height, 240)};
}

// Builds a fresh body for the current state of m_comments: no value means still loading, an empty
// list means none written. The new body then takes the place of the old one in the same layout.
void CommentsSheet::showComments() {
    QWidget* body = nullptr;
    if (!m_comments) {
        body = channel_views::centredSpinner(QStringLiteral("comments-loading"), 28);
    } else if (m_comments->isEmpty()) {
        body = channel_views::centredText(QStringLiteral("No comments yet."), QStringLiteral("comments-empty"));
    } else {
        auto* column = new QWidget;
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 8, 0);
        rows->setSpacing(2);
        // The handlers hold a guarded pointer to the sheet and their own copy of the comment,
        // since a reload replaces the list they were made from.
        QPointer<CommentsSheet> self(this);
        for (const ChannelComment& comment : *m_comments)
            rows->addWidget(commentRow(m_channel, comment, [self, comment] {
                if (self) runDetached(self->remove(comment), "comments");
            }));
        // The stretch takes up the spare height, so a few comments stay at the top instead of
        // spreading out.
        rows->addStretch(1);
        QScrollArea* scroll = clearScrollArea();
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(column);
        // QScrollArea::setWidget switches the widget's background filling on, so it has to be
        // switched off after that call, not before.
        column->setAutoFillBackground(false);
        body = scroll;
        body->setObjectName(QStringLiteral("comments-list"));
    }
    channel_views::swapBody(m_bodyLayout, m_body, body);
}

// Replaces the list when the fetch succeeds. After a failure m_comments is untouched: earlier
// comments stay on screen, or the spinner if there were none yet, and a toast tells why.
QCoro::Task<void> CommentsSheet::load() {
    QPointer<CommentsSheet> self(this);
    try {
        if (!m_model) co_return;
        QCoro::Task<QList<ChannelComment>> fetching = m_model->comments(m_channel, m_post);
        QList<ChannelComment> comments = co_await std::move(fetching);
        // This check must come before the assignment, because the members are gone if the sheet
        // closed during the fetch.
        if (!self) co_return;
        m_comments = std::move(comments);
        showComments();
    } catch (const std::exception& failure) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't load the comments."), failure));
    }
}

// Sends the trimmed text; input of nothing but spaces is ignored. Both Enter handling in the field
// and the send button end up here.
QCoro::Task<void> CommentsSheet::send() {
    if (!m_field) co_return;
    const QString text = m_field->text().trimmed();
    if (text.isEmpty()) co_return;
    QPointer<CommentsSheet> self(this);
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel, post = m_post, text] {
        return commentOn(model, channel, post, text);
    };
    QCoro::Task<bool> sending = busy(this, run);
    const bool sent = co_await std::move(sending);
    // When sending fails the field keeps its text, so the user can try again without retyping.
    if (!sent || !self) co_return;
    m_field->setProgramText(QString());
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// The comment comes by value because load replaces the list while this coroutine is still running.
QCoro::Task<void> CommentsSheet::remove(ChannelComment comment) {
    QPointer<CommentsSheet> self(this);
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel, post = m_post, comment] {
        return deleteOn(model, channel, post, comment);
    };
    QCoro::Task<bool> deleting = busy(this, run);
    // The result is dropped on purpose: the reload below shows whether the comment is still there.
    co_await std::move(deleting);
    if (!self) co_return;
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// The model is checked before it is dereferenced for the sheet's constructor. The sheet's height
// share is the same constant that sizeHint uses, so the two have to change together.
QCoro::Task<void> showComments(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post) {
    if (!model) co_return;
    auto* sheet = new CommentsSheet(*model, std::move(channel), std::move(post));
    QCoro::Task<QVariant> shown = showContentSheet(context, sheet, QStringLiteral("CommentsSheet"), 560, CommentsSheet::kHeight);
    co_await std::move(shown);
}
