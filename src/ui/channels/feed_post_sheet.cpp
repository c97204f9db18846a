/*
 * Shows an automatic post in a sheet or a row menu and carries out the action the user picks. Both
 * entry points are coroutines that wait for the sheet to close with an action name in a QVariant,
 * then pass that name to feedPostAction() together with the post and its channel. Records are
 * taken by value, as they must outlast the caller's while the sheet is open. The context widget
 * may be gone after a wait, so it is held in a QPointer and tested before its next use.
 */
#include "ui/channels/feed_post_sheet.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "ui/chat/link_sheet.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace feed_posts {

// Empty strings count as absent. A source "Daily" without a usable link gives just "Daily", with
// no separator, and a post with neither gives an empty line.
QString sourceLine(const ChannelPost& post) {
    QStringList parts;
    if (const std::optional<QString> source = post.source(); source && !source->isEmpty()) parts << *source;
    if (const std::optional<QString> link = post.link(); link && !link->isEmpty()) {
        // StrictMode rejects a malformed link instead of repairing it. A relative link such as
        // "a/b" is still valid but has no host, hence the second test.
        const QUrl url(*link, QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty()) parts << url.host();
    }
    return parts.join(QStringLiteral(" · "));
}

// Without a link the text still ends in the line break.
QString shareText(const ChannelPost& post) {
    return post.headline() + u'\n' + post.link().value_or(QString());
}

// Key "spam", id 42 and headline "Rain" give "spam · post 42: Rain".
QString reportReason(const QString& key, const ChannelPost& post) {
    return key + QStringLiteral(" · post ") + QString::number(post.id()) + QStringLiteral(": ") + post.headline();
}

}  // namespace feed_posts

namespace {

// The parameters are by value so that the coroutine's own frame holds them while the request is
// pending. A model that is already gone raises an exception, which reaches whoever awaits the
// task.
QCoro::Task<void> reportOn(QPointer<ChannelsModel> model, ChannelInfo channel, QString reason) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<Json> reporting = model->report(std::move(channel), std::move(reason));
    co_await reporting;
}

// Hands the same button back, so that making and naming it fit in one expression; the caller sees
// it as a plain QPushButton from there on.
QPushButton* keyed(QPushButton* button, const QString& key) {
    button->setObjectName(key);
    return button;
}

}  // namespace

QCoro::Task<void> showFeedPost(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    QPointer<QWidget> guard(context);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("feed-sheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 4, 20, 16);
    column->setSpacing(8);
    auto* headline = new TextLabel(post.headline(), AppFonts::withEmoji(AppFonts::font(17, QFont::Bold)), &AppColors::ink);
    headline->setObjectName(QStringLiteral("feed-sheet-headline"));
    headline->setWordWrap(true);
    column->addWidget(headline);
    auto* source = new TextLabel(feed_posts::sourceLine(post), AppFonts::font(13), &AppColors::muted);
    source->setObjectName(QStringLiteral("feed-sheet-source"));
    source->setWordWrap(true);
    column->addWidget(source);
    column->addSpacing(6);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* open = keyed(new FilledButton(QStringLiteral("Open article")), QStringLiteral("feed-open"));
    // An icon has its colour drawn in, so it is made inside the callback given to Theme::follow
    // and not just once here.
    Theme::follow(open, [open] { open->setIcon(glyphIcon(Icon::OpenInNew, 18, AppColors::onPrimary())); });
    auto* share = keyed(new IconTextButton(Icon::Share, QStringLiteral("Share")), QStringLiteral("feed-share"));
    // The buttons do no work themselves. They close the sheet's route with an action name, which
    // is the value awaited below.
    QObject::connect(open, &QPushButton::clicked, content, [content] { Navigator::closeRouteOf(content, QStringLiteral("open")); });
    QObject::connect(share, &QPushButton::clicked, content, [content] { Navigator::closeRouteOf(content, QStringLiteral("share")); });
    buttons->addWidget(open, 1);
    buttons->addWidget(share);
    column->addLayout(buttons);
    QCoro::Task<QVariant> showing = showContentSheet(context, content, QStringLiteral("showFeedPost"));
    const QVariant chosen = co_await std::move(showing);
    // An invalid QVariant is taken as no choice, and a lost context ends the flow too, as the
    // action needs a widget to work from.
    if (!chosen.isValid() || !guard) co_return;
    QCoro::Task<void> running = feedPostAction(guard, model, std::move(channel), std::move(post), chosen.toString());
    co_await running;
}

QCoro::Task<void> showFeedPostMenu(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel,
                                   ChannelPost post) {
    QPointer<QWidget> guard(context);
    // The builder receives the sheet's close function, and each row keeps its own copy of it to
    // hand back its value.
    RowBuilder rows = [](std::function<void(QVariant)> close) {
        struct Entry {
            Icon icon;
            const char* label;
            const char* value;
            const char* key;
            bool danger;
        };
        // The third column must match the names feedPostAction() compares with: a row with any
        // other value would close the sheet and do nothing.
        const Entry entries[] = {{Icon::Link, "Copy link", "copy", "feed-copy-link", false},
                                 {Icon::Share, "Share", "share", "feed-menu-share", false},
                                 {Icon::Flag, "Report", "report", "feed-menu-report", true}};
        QList<QWidget*> out;
        for (const Entry& entry : entries) {
            auto* row = new MenuRow(entry.icon, QString::fromUtf8(entry.label), QString(), false,
                                    entry.danger ? ColorFn(&AppColors::danger) : ColorFn());
            row->setObjectName(QString::fromLatin1(entry.key));
            // The value is captured as a QString of its own, because entry refers to a local array
            // that is gone by the time of the click.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, value = QString::fromLatin1(entry.value)] { close(value); });
            out << row;
        }
        return out;
    };
    QCoro::Task<QVariant> showing = showRowSheet(context, std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    if (!chosen.isValid() || !guard) co_return;
    QCoro::Task<void> running = feedPostAction(guard, model, std::move(channel), std::move(post), chosen.toString());
    co_await running;
}

// The raw context is used only before the first wait; after one, guard decides whether to go on.
QCoro::Task<void> feedPostAction(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel,
                                 ChannelPost post, QString action) {
    QPointer<QWidget> guard(context);
    const QString link = post.link().value_or(QString());
    if (action == u"open") {
        // A blank link or a missing model ends the action without a message. The trimmed text
        // serves only this test; the link is passed on as it stands.
        if (link.trimmed().isEmpty() || !model) co_return;
        QCoro::Task<void> opening = open_link::openLink(context, QPointer<Session>(model->session()), link);
        co_await opening;
    } else if (action == u"copy") {
        QGuiApplication::clipboard()->setText(link);
        if (guard) toast(guard, QStringLiteral("Copied"));
    } else if (action == u"share") {
        // The share hook may be unset, and then nothing happens.
        if (GroupFlowHooks::share) GroupFlowHooks::share(context, feed_posts::shareText(post));
    } else if (action == u"report") {
        QCoro::Task<std::optional<QString>> asking = pickReportReason(context);
        const std::optional<QString> key = co_await std::move(asking);
        if (!key || !guard) co_return;
        const QString reason = feed_posts::reportReason(*key, post);
        // The lambda copies what it needs and is not a coroutine itself: it calls reportOn(),
        // whose frame takes copies again. Were the lambda the coroutine, its captures would live
        // in the lambda object and could be gone after a wait.
        std::function<QCoro::Task<void>()> send = [model, channel, reason] { return reportOn(model, channel, reason); };
        QCoro::Task<bool> reporting = busy(guard, send, BusyOptions{.done = QStringLiteral("Reported")});
        co_await reporting;
    }
}
