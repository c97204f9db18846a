// The channel screen's actions on one post (the post menu, the reaction picker, opening a post's file,
// editing, deleting, forwarding and private replies) and the menu entries that report and unfollow.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/feed_post_sheet.h"
#include "ui/chat/actions/reaction_row.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"

namespace {

// The emoji the reaction sheet offers directly, in the order shown. The list is built on the first
// call and shared from then on, which is why a reference can be returned.
const QStringList& quickReactions() {
    static const QStringList list{QStringLiteral("👍"), QStringLiteral("❤️"), QStringLiteral("😂"),
                                  QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("🙏")};
    return list;
}

// Gives the model behind the pointer, or throws once it is gone. The coroutines below call this in
// their own body, so the exception is kept in their task and comes out where that task is awaited,
// not where the action was set up.
ChannelsModel& modelOf(const QPointer<ChannelsModel>& model) {
    if (!model) throw std::runtime_error("You're signed out.");
    return *model;
}

// The parameters are taken by value so that the coroutine frame owns them while it is suspended,
// even if the lambda that started it or the screen has gone by then. A missing file is turned into
// an exception, so a task that ends normally holds bytes.
QCoro::Task<std::optional<QByteArray>> fileOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post) {
    QCoro::Task<std::optional<QByteArray>> fetching = modelOf(model).file(std::move(channel), std::move(post));
    std::optional<QByteArray> bytes = co_await std::move(fetching);
    if (!bytes) throw std::runtime_error("Couldn't open this file on this device.");
    co_return bytes;
}

QCoro::Task<void> editOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post, QString text) {
    QCoro::Task<void> editing = modelOf(model).editPost(std::move(channel), std::move(post), std::move(text));
    co_await std::move(editing);
}

QCoro::Task<void> deleteOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post) {
    QCoro::Task<void> deleting = modelOf(model).deletePost(std::move(channel), std::move(post));
    co_await std::move(deleting);
}

QCoro::Task<void> replyOn(QPointer<ChannelsModel> model, ChannelInfo channel, QString text, std::optional<ChannelPost> post) {
    QCoro::Task<void> sending = modelOf(model).replyPrivately(std::move(channel), std::move(text), std::move(post));
    co_await std::move(sending);
}

// The model answers a report with Json. The answer is dropped here so that the task has the same
// void type as the other actions and fits the function that report() hands to busy().
QCoro::Task<void> reportOn(QPointer<ChannelsModel> model, ChannelInfo channel, QString reason) {
    QCoro::Task<Json> reporting = modelOf(model).report(std::move(channel), std::move(reason));
    co_await std::move(reporting);
}

QCoro::Task<void> unfollowOn(QPointer<ChannelsModel> model, ChannelInfo channel) {
    QCoro::Task<void> leaving = modelOf(model).unfollow(std::move(channel));
    co_await std::move(leaving);
}

// Works on the session, not the channels model, because the text goes out as an ordinary chat
// message. The pointer is tested when the coroutine runs, which covers a session that ended while
// the user was picking a chat.
QCoro::Task<void> forwardOn(QPointer<Session> session, qint64 chatId, QString text) {
    if (!session) throw std::runtime_error("You're signed out.");
    Session::TextOptions options;
    options.forwarded = true;
    QCoro::Task<void> sending = session->sendText(chatId, text, options);
    co_await std::move(sending);
}

// Asks for a place and writes the bytes there. An empty path means that nothing was picked, so it
// ends without a message.
void saveBytes(QWidget* context, const QByteArray& bytes, const QString& name) {
    const QString path = pickFileToSave(context, {QStringLiteral("Save"), QString(), folderForName(name)}, name);
    if (path.isEmpty()) return;
    QFile out(path);
    // The three steps run in order and the first failure stops them. A short write counts as a
    // failure, and flush() is needed because QFile buffers: a full disk may show up only when the
    // buffer is handed to the system.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.flush())
        toast(context, QStringLiteral("Couldn't save the file."));
}

}  // namespace

// ---- What the post menu offers ----

QStringList ChannelScreen::postMenuValues(const ChannelPost& post) const {
    // The values are the keys of the entries table in postMenu(), and their order here is the
    // order of the rows. A follower who can't post, looking at an unlocked text post in a channel
    // with forwarding on and "replies" as its interaction, gets copy, forward, reply. Someone who
    // can post gets just delete on a locked post.
    const bool canPost = m_channel.canPost();
    const bool following = m_channel.following();
    // A post of another kind can be edited only if it carries text, so a photo without a caption
    // has no edit row, while a post of kind "text" has one even when its text is empty.
    const bool editable = canPost && !post.locked() && (post.kind() == u"text" || !post.text().isEmpty());
    QStringList values;
    if (!post.locked() && !post.text().isEmpty()) values << QStringLiteral("copy");
    if (m_channel.allowForward() && !post.locked() && following) values << QStringLiteral("forward");
    if (m_channel.interaction() == u"replies" && !canPost && following) values << QStringLiteral("reply");
    if (editable) values << QStringLiteral("edit");
    if (canPost) values << QStringLiteral("delete");
    return values;
}

// Keeps the order of the chats given and stops at kForwardMax accepted ones; skipped chats don't
// count towards that limit. Chats without an id are dropped here, and forward() relies on that
// when it dereferences the id.
QList<ChatInfo> ChannelScreen::forwardChats(const QList<ChatInfo>& chats) {
    QList<ChatInfo> out;
    for (const ChatInfo& chat : chats) {
        if (out.size() >= kForwardMax) break;
        if (chat.inVault() || chat.isRequest() || !chat.id()) continue;
        out << chat;
    }
    return out;
}

// A post without text is named by its kind instead. For a photo without a caption from a channel
// called News the message starts with "(photo)", then comes an empty line, then: - from the
// channel "News": and the link.
QString ChannelScreen::forwardText(const ChannelPost& post, const QString& channelName, const QString& link) {
    const QString text = post.text();
    return (text.isEmpty() ? QStringLiteral("(") + post.kind() + QStringLiteral(")") : text) +
           QStringLiteral("\n\n- from the channel \"") + channelName + QStringLiteral("\": ") + link;
}

// ---- The post menu ----

QCoro::Task<void> ChannelScreen::postMenu(ChannelPost post) {
    // The screen can be destroyed while a sheet is open. The QPointer turns null in that case, so
    // it has to be tested after an await before any member is used.
    QPointer<ChannelScreen> self(this);
    // Unlocked automatic feed posts have a menu of their own for people who can't post. Locked
    // ones, and users who can post, go on to the ordinary menu below.
    if (post.autoFeed() && !post.locked() && !m_channel.canPost()) {
        QCoro::Task<void> showing = showFeedPostMenu(this, m_model, m_channel, post);
        co_await std::move(showing);
        co_return;
    }
    const QStringList values = postMenuValues(post);
    // The builder holds its own copy of the values, so it doesn't depend on when the sheet calls
    // it.
    RowBuilder rows = [values](std::function<void(QVariant)> close) {
        struct Entry {
            Icon icon;
            QString label;
        };
        static const QHash<QString, Entry> entries = {
            {QStringLiteral("copy"), {Icon::Copy, QStringLiteral("Copy text")}},
            {QStringLiteral("forward"), {Icon::Forward, QStringLiteral("Forward to a chat")}},
            {QStringLiteral("reply"), {Icon::Reply, QStringLiteral("Reply privately to the admins")}},
            {QStringLiteral("edit"), {Icon::Edit, QStringLiteral("Edit")}},
            {QStringLiteral("delete"), {Icon::DeleteOutline, QStringLiteral("Delete post")}},
        };
        QList<QWidget*> out;
        for (const QString& value : values) {
            // QHash::value() gives a default Entry for an unknown key, which would make a row
            // without a label. A value added to postMenuValues() therefore needs an entry here and
            // a branch below.
            const Entry entry = entries.value(value);
            const bool danger = value == u"delete";
            auto* row = new MenuRow(entry.icon, entry.label, QString(), danger, danger ? ColorFn(&AppColors::danger) : ColorFn());
            row->setObjectName(QStringLiteral("post-menu-") + value);
            // The value passed to close() is what the awaited sheet returns as chosen. The row is
            // also the context object, so the connection ends with it.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, value] { close(value); });
            out << row;
        }
        return out;
    };
    QCoro::Task<QVariant> showing = showRowSheet(this, std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    // An invalid variant means that the sheet was closed without a choice.
    if (!chosen.isValid() || !self) co_return;
    const QString value = chosen.toString();
    if (value == u"copy") {
        QGuiApplication::clipboard()->setText(post.text());
        toast(this, QStringLiteral("Copied"));
    } else if (value == u"reply") {
        // The chosen action is awaited, so the menu's task ends only when the action has ended.
        // Nothing touches the screen after these awaits, so no further test of self is needed
        // here.
        QCoro::Task<void> replying = replyPrivately(post);
        co_await std::move(replying);
    } else if (value == u"forward") {
        QCoro::Task<void> forwarding = forward(post);
        co_await std::move(forwarding);
    } else if (value == u"edit") {
        QCoro::Task<void> editing = editPost(post);
        co_await std::move(editing);
    } else if (value == u"delete") {
        QCoro::Task<void> deleting = deletePost(post);
        co_await std::move(deleting);
    }
}

QCoro::Task<void> ChannelScreen::editPost(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Edit post"), AskTextOptions{.initial = post.text(), .maxLines = 6, .ok = QStringLiteral("Save")});
    const std::optional<QString> typed = co_await std::move(asking);
    if (!typed || !self) co_return;
    const QString text = typed->trimmed();
    // An emptied field ends the edit without a change; it neither clears the post nor deletes it.
    if (text.isEmpty()) co_return;
    // The lambda captures copies and not the screen, so the request itself can go on without it.
    QCoro::Task<void> changing = changeThenReload([model = m_model, channel = m_channel, post, text] {
        return editOn(model, channel, post, text);
    });
    co_await std::move(changing);
}

QCoro::Task<void> ChannelScreen::deletePost(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Delete this post?"), QStringLiteral("It disappears for every follower."),
                                       ConfirmOptions{.yes = QStringLiteral("Delete"), .danger = true});
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    QCoro::Task<void> changing =
        changeThenReload([model = m_model, channel = m_channel, post] { return deleteOn(model, channel, post); });
    co_await std::move(changing);
}

// Shared by editing and deleting. The result of busy() is not looked at, so the feed is loaded
// again after a failed change too. The function is taken by value and stays in this frame while
// busy() works with it.
QCoro::Task<void> ChannelScreen::changeThenReload(std::function<QCoro::Task<void>()> run) {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<bool> changing = busy(this, run);
    co_await std::move(changing);
    if (!self) co_return;
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

QCoro::Task<void> ChannelScreen::forward(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    if (!m_model || !m_model->session()) co_return;
    // The session gets a pointer of its own because the dialog can stay open across a sign-out;
    // forwardOn() tests it again before sending.
    QPointer<Session> session(m_model->session());
    QList<SimpleChoice> choices;
    for (const ChatInfo& chat : forwardChats(session->chats()))
        choices.append({QStringLiteral("forward-to-%1").arg(*chat.id()), chat.name(), QVariant(*chat.id())});
    QCoro::Task<QVariant> picking = simpleDialog(this, QStringLiteral("Forward to"), choices, QStringLiteral("channel-forward"));
    const QVariant picked = co_await std::move(picking);
    // The model is tested again after the dialog because the link in the text below comes from it.
    if (!picked.isValid() || !self || !m_model) co_return;
    // The id went into the choice as a 64-bit number inside a QVariant and comes back out the same
    // way.
    const qint64 chatId = picked.toLongLong();
    const QString text = forwardText(post, m_channel.name(), m_model->link(m_channel));
    std::function<QCoro::Task<void>()> run = [session, chatId, text] { return forwardOn(session, chatId, text); };
    QCoro::Task<bool> sending = busy(this, run, BusyOptions{.done = QStringLiteral("Forwarded")});
    co_await std::move(sending);
}

// With a post, the reply refers to that post; the optional is handed on to the model as it is.
// Text that is empty after trimming sends nothing.
QCoro::Task<void> ChannelScreen::replyPrivately(std::optional<ChannelPost> post) {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Reply to the admins"),
                AskTextOptions{.hint = QStringLiteral("Only the owner and admins will see this"), .maxLines = 4, .ok = QStringLiteral("Send")});
    const std::optional<QString> typed = co_await std::move(asking);
    if (!typed || !self) co_return;
    const QString text = typed->trimmed();
    if (text.isEmpty()) co_return;
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel, text, post] {
        return replyOn(model, channel, text, post);
    };
    QCoro::Task<bool> sending = busy(this, run, BusyOptions{.done = QStringLiteral("Sent to the admins")});
    co_await std::move(sending);
}

// ---- Reactions and files ----

QCoro::Task<void> ChannelScreen::pickReaction(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("channel-react"));
    content->setProperty("sheetMaxWidth", 480);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    // Both callbacks close the sheet through its content widget and differ only in the result: the
    // emoji that was tapped, or "+" for the wider choice.
    auto* row = new ReactionRow(
        quickReactions(), std::nullopt, QStringLiteral("channel-react-"),
        [content](const QString& emoji) { Navigator::closeRouteOf(content, emoji); },
        [content] { Navigator::closeRouteOf(content, QStringLiteral("+")); });
    column->addWidget(row);
    QCoro::Task<QVariant> showing = showContentSheet(this, content, QStringLiteral("channel-react"), 480);
    const QVariant chosen = co_await std::move(showing);
    if (!chosen.isValid() || !self) co_return;
    QString emoji = chosen.toString();
    // "+" is a marker and must not reach react(). The second picker is another await, so the
    // screen is tested once more after it.
    if (emoji == u"+") {
        QCoro::Task<std::optional<QString>> picking = pickAnyReaction(this);
        const std::optional<QString> any = co_await std::move(picking);
        if (!any || !self) co_return;
        emoji = *any;
    }
    QCoro::Task<void> reacting = react(post, emoji);
    co_await std::move(reacting);
}

QCoro::Task<void> ChannelScreen::openFile(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    std::function<QCoro::Task<std::optional<QByteArray>>()> fetch = [model = m_model, channel = m_channel, post] {
        return fileOn(model, channel, post);
    };
    QCoro::Task<std::optional<std::optional<QByteArray>>> fetching = busy<std::optional<QByteArray>>(this, fetch);
    const std::optional<std::optional<QByteArray>> bytes = co_await std::move(fetching);
    // The outer optional comes from busy(), the inner one from fileOn(). Both must hold a value
    // before the double dereference further down.
    if (!bytes || !*bytes || !self) co_return;
    if (post.kind() == u"photo") {
        // The one photo viewer of the program; Save leaves it open.
        QString when;
        // The label stays empty if the post has no creation time or the time can't be parsed; the
        // photo is shown all the same.
        if (const std::optional<QString> at = post.createdAt())
            if (const std::optional<QDateTime> time = serverTime(Json(at->toStdString()))) when = whenLabel(*time);
        const QByteArray photo = **bytes;
        // The callback owns the photo and its name, since it can be called long after this point.
        // It tests self because the save dialog and its toast need the screen.
        auto save = [self, photo, name = post.fileName()] {
            if (self) saveBytes(self, photo, name);
        };
        QCoro::Task<void> showing = showPhotoScreen(this, photo, m_channel.name(), when, std::move(save));
        co_await std::move(showing);
        co_return;
    }
    // Any kind other than a photo goes straight to the save dialog.
    saveBytes(this, **bytes, post.fileName());
}

// ---- Reporting and unfollowing ----

QCoro::Task<void> ChannelScreen::report() {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<std::optional<QString>> asking = askText(
        this, QStringLiteral("Report this channel"), AskTextOptions{.hint = QStringLiteral("What's wrong? (optional)"), .ok = QStringLiteral("Report")});
    const std::optional<QString> reason = co_await std::move(asking);
    // No value means that the question was dismissed. An empty text is a valid answer, because the
    // reason is optional, so it is sent as it stands.
    if (!reason || !self) co_return;
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel, reason = *reason] {
        return reportOn(model, channel, reason);
    };
    QCoro::Task<bool> reporting =
        busy(this, run, BusyOptions{.done = QStringLiteral("Thanks - reported. Public channels leave the list after several reports.")});
    co_await std::move(reporting);
}

QCoro::Task<void> ChannelScreen::unfollow() {
    QPointer<ChannelScreen> self(this);
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Unfollow ") + m_channel.name() + QStringLiteral("?"),
                                       QStringLiteral("You can follow again with its link."),
                                       ConfirmOptions{.yes = QStringLiteral("Unfollow")});
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel] { return unfollowOn(model, channel); };
    QCoro::Task<bool> leaving = busy(this, run);
    const bool left = co_await std::move(leaving);
    // The screen closes only after a successful unfollow; if that failed, the user stays in the
    // channel.
    if (left && self) Navigator::closeRouteOf(self, {});
}
