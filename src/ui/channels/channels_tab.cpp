/*
 * Shows the channel list with its floating add button, and runs the steps for opening, creating,
 * finding and following a channel. The tab follows the session held by the app state: a new
 * session hooks up its channels model, starts a refresh and sets the timer, and a change in the
 * model leads to a rebuild. A rebuild compares a text key of what is shown and, if it differs,
 * throws the whole column away and makes it again. The longer steps are coroutines started from
 * clicks; they hold guarded pointers and test them after a wait, since the tab, the model or a
 * dialog's context may be gone by then.
 */
#include "ui/channels/channels_tab.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QStringList>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/app/app_state.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/channels/channel_avatar.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/find_channels.h"
#include "ui/channels/new_channel_screen.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/badges.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/status/status_strip.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kAvatar = 50;
// The divider starts where a tile's text starts: 16 left margin + 50 avatar + 10 spacing = 76.
// Change it together with those numbers in ChannelTile.
constexpr int kDividerIndent = 76;
constexpr int kAddSize = 56;

QWidget* indentedDivider() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(kDividerIndent, 0, 0, 0);
    row->addWidget(new Divider);
    return box;
}


// The floating add button: a filled rounded square in the primary colour under a plus.
class AddButton : public QAbstractButton {
public:
    explicit AddButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("channels-add"));
        setToolTip(QStringLiteral("Create a channel"));
        // The plus is painted rather than set as the button's text, so a screen reader needs this
        // name to have something to say.
        setAccessibleName(QStringLiteral("Create a channel"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(kAddSize, kAddSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawRoundedRect(QRectF(rect()), 18, 18);
        painter.setFont(AppIcons::font(28));
        // drawText uses the pen, which was switched off above so that the square has no outline.
        painter.setPen(AppColors::onPrimary());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::Add));
    }
};

// Lets clicks and hover pass through a child to the row under it, so the whole tile acts as one
// button.
void noMouse(QWidget* widget) {
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QCoro::Task<void> refreshOf(QPointer<ChannelsModel> model, bool force) {
    // The tab passes null here when it has no live session, as when the timer or the refresh
    // shortcut fires without one; there is then nothing to fetch.
    if (!model) co_return;
    QCoro::Task<void> refresh = model->refresh(force);
    co_await refresh;
}

}  // namespace

// ---- ChannelTile ----

bool ChannelTile::unreadFor(const ChannelsModel& model, const ChannelInfo& channel) {
    // A channel that isn't followed never counts as unread, whatever the model says. The tile's
    // bold name and dot and the key in rebuild all rely on this one answer.
    return channel.following() && model.unread(channel);
}

QString ChannelTile::subtitleOf(const ChannelInfo& channel) {
    // An encrypted channel that is still locked shows this hint alone, in place of the role and
    // follower count.
    if (channel.encrypted() && channel.locked()) return QStringLiteral("Open the channel link on this device to read it");
    QStringList parts;
    const std::optional<QString> role = channel.role();
    // A channel without a role matches neither word and starts with its follower count. An owner's
    // channel that was hidden reads as three parts: "You own it", the followers, then the hidden
    // note, joined by dots.
    if (role == u"owner") parts << QStringLiteral("You own it");
    else if (role == u"admin") parts << QStringLiteral("You're an admin");
    parts << followersLabel(channel.followers());
    if (channel.hidden()) parts << QStringLiteral("hidden from the list after reports");
    return parts.join(QStringLiteral(" · "));
}

// The tile is a snapshot: it reads the record once and connects to no model signal. New data shows
// when the tab's rebuild replaces the tile.
ChannelTile::ChannelTile(ChannelsModel& model, const ChannelInfo& channel, std::function<void()> tap, QWidget* parent)
    : HoverRow(parent) {
    setObjectName(QStringLiteral("channel-tile-%1").arg(channel.id()));
    const bool unread = unreadFor(model, channel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(10);
    auto* avatar = new ChannelAvatar(model, channel, kAvatar);
    noMouse(avatar);
    row->addWidget(avatar, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* top = new QHBoxLayout;
    top->setSpacing(4);
    auto* name = new ElidedLabel(channel.name(),
                                 AppFonts::withEmoji(AppFonts::font(15, unread ? QFont::ExtraBold : QFont::DemiBold)),
                                 &AppColors::ink);
    name->setObjectName(QStringLiteral("channel-tile-name"));
    // As wide as the name, cut only when the marks after it need the room.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    top->addWidget(name, 0);
    if (channel.verified()) {
        auto* tick = new IconView(Icon::Verified, 16, &AppColors::primary);
        tick->setObjectName(QStringLiteral("channel-tile-verified"));
        tick->setAccessibleName(QStringLiteral("Verified"));
        top->addWidget(tick);
    }
    if (channel.adultsOnly()) top->addWidget(new AdultsBadge);
    if (channel.encrypted()) {
        auto* lock = new IconView(Icon::Lock, 14, &AppColors::muted);
        lock->setObjectName(QStringLiteral("channel-tile-lock"));
        lock->setAccessibleName(QStringLiteral("Encrypted"));
        top->addWidget(lock);
    }
    if (channel.autoFeed()) top->addWidget(new AutoFeedTag);
    // Takes up the spare width, so the marks stay right beside a short name instead of drifting to
    // the far edge.
    top->addStretch(1);
    texts->addLayout(top);
    auto* line = new ElidedLabel(subtitleOf(channel), AppFonts::font(13), &AppColors::muted);
    line->setObjectName(QStringLiteral("channel-tile-line"));
    texts->addWidget(line);
    row->addLayout(texts, 1);

    auto* end = new QVBoxLayout;
    end->setSpacing(6);
    const std::optional<QString> at = channel.lastPostAt();
    // Without a last post, or with a time that can't be read, `when` stays empty and the time
    // label is left out; the bell and dot still get their place.
    const std::optional<QDateTime> when = at ? serverTime(Json(at->toStdString())) : std::nullopt;
    if (when) {
        auto* time = new TextLabel(whenLabel(*when), AppFonts::font(12),
                                   unread ? ColorFn(&AppColors::secondary) : ColorFn(&AppColors::muted));
        time->setObjectName(QStringLiteral("channel-tile-when"));
        time->setAlignment(Qt::AlignRight);
        end->addWidget(time, 0, Qt::AlignRight);
    }
    auto* marks = new QHBoxLayout;
    marks->setSpacing(6);
    marks->addStretch(1);
    // The bell needs both: a notify flag on a channel that isn't followed shows nothing.
    if (channel.notify() && channel.following()) {
        auto* bell = new IconView(Icon::NotificationsActive, 16, &AppColors::muted);
        bell->setObjectName(QStringLiteral("channel-tile-bell"));
        bell->setAccessibleName(QStringLiteral("Notifications on"));
        marks->addWidget(bell, 0, Qt::AlignVCenter);
    }
    if (unread) {
        // The 10 by 10 amber dot of an unread channel.
        auto* dot = new Dot(10, &AppColors::secondary, QStringLiteral("Unread"));
        dot->setObjectName(QStringLiteral("channel-unread"));
        marks->addWidget(dot, 0, Qt::AlignVCenter);
    }
    end->addLayout(marks);
    end->addStretch(1);
    row->addLayout(end);
    // Must come after the layouts are joined to the row. Widgets put in a loose layout get their
    // parent when that layout is attached, so an earlier search would miss the labels and marks
    // and they could swallow clicks.
    for (QWidget* child : findChildren<QWidget*>()) noMouse(child);

    // The row is read out as one button, with the name first and the same line of details that is
    // drawn under it.
    setAccessibleName(channel.name());
    setAccessibleDescription(subtitleOf(channel));
    // The callback is copied into the connection, so it lives as long as the tile. An empty one
    // makes the click do nothing.
    connect(this, &QAbstractButton::clicked, this, [tap] {
        if (tap) tap();
    });
}

// ---- ChannelsTab ----

ChannelsTab::ChannelsTab(AppState& state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("channels-tab"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_timer = new ClockTimer(this);
    connect(m_timer, &ClockTimer::timeout, this, [this] {
        runDetached(refreshOf(model(), false), "channels");
        // Each tick asks for an unforced refresh and then sets the next tick, so the interval runs
        // from the last tick and doesn't wait for the refresh to finish.
        m_timer->start(kRefreshEvery);
    });
    // The desktop's pull to refresh.
    auto* refresh = new QShortcut(QKeySequence::Refresh, this);
    // The key works while the focus is in the tab or one of its children, so it doesn't act for
    // other pages in the window.
    refresh->setContext(Qt::WidgetWithChildrenShortcut);
    connect(refresh, &QShortcut::activated, this, [this] { runDetached(refreshOf(model(), true), "channels"); });
    connect(&state, &AppState::changed, this, &ChannelsTab::follow);
    // The session may already be there before the first change signal, so the tab catches up with
    // it once by hand.
    follow();
}

ChannelsModel* ChannelsTab::model() const {
    // A disposed session counts as none even while its object still exists. The result may
    // therefore be null, and a pointer kept over a wait has to be guarded.
    return m_session && !m_session->disposed() ? &m_session->channels() : nullptr;
}

void ChannelsTab::follow() {
    Session* now = m_state.session();
    // The app state reports other changes too, and those end here. Without a body the steps below
    // still run, which covers the first call, when both sessions may be null.
    if (now == m_session.data() && m_body) return;
    // Cuts the old model's signal first; otherwise, while the old session lives on, its changes
    // would still call rebuild here.
    disconnect(m_watch);
    m_session = now;
    // Forgets the old session's key, so that matching records in the new one can't keep widgets
    // bound to the old model.
    m_key.clear();
    if (ChannelsModel* channels = model()) {
        m_watch = connect(channels, &SessionService::changed, this, &ChannelsTab::rebuild);
        // A new session gets a forced refresh at once, while the rebuild below shows what the
        // model holds now. The answer comes in later through the changed signal.
        runDetached(refreshOf(channels, true), "channels");
        m_timer->start(kRefreshEvery);
    } else {
        m_timer->stop();
    }
    rebuild();
}

QList<ChannelTile*> ChannelsTab::tiles() const {
    // Looks the tiles up in the current body, so the pointers are good until the next rebuild
    // deletes them. The intro page and a missing session give an empty list.
    return m_body ? m_body->findChildren<ChannelTile*>() : QList<ChannelTile*>();
}

void ChannelsTab::rebuild() {
    ChannelsModel* channels = model();
    // Rebuilt only when what shows changed: the records and their unread marks.
    QString key = channels ? QStringLiteral("M") : QString();
    if (channels)
        for (const ChannelInfo& channel : channels->channels())
            key += QString::fromStdString(channel.data().dump()) + (channel.opened() ? u'o' : u'-') +
                   (ChannelTile::unreadFor(*channels, channel) ? u'u' : u'-');
    if (key == m_key && m_body) return;
    m_key = key;
    // takeAt hands the item over to the caller, so both the item and its widget are deleted here.
    // A stretch has no widget, and deleting null does nothing.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The body went with the widgets just deleted, either directly or inside the scroll area, so
    // the pointer must not be kept.
    m_body = nullptr;
    // The add button floats over the column and is not in its layout, so the loop above doesn't
    // reach it.
    delete m_add;
    m_add = nullptr;
    if (!channels) {
        // Without a session the tab stays blank and the body stays null, which lets the next call
        // of follow or rebuild get past its early return.
        m_column->addStretch(1);
        return;
    }
    // The callbacks below check this pointer before they start a coroutine on the tab.
    QPointer<ChannelsTab> self(this);
    auto* bar = new TopBar(QStringLiteral("Channels"), false);
    bar->setObjectName(QStringLiteral("channels-tab-bar"));
    auto* search = new GlyphButton(Icon::Search, QStringLiteral("Find channels"));
    search->setObjectName(QStringLiteral("channels-find"));
    search->setToolTip(QStringLiteral("Find channels"));
    connect(search, &QAbstractButton::clicked, this, [this] { find(); });
    bar->addAction(search);
    auto* more = new GlyphButton(Icon::MoreVert, QStringLiteral("More"));
    more->setObjectName(QStringLiteral("channels-more"));
    more->setToolTip(QStringLiteral("More"));
    openMenuOnClick(
        more,
        [] {
            return QList<MenuItem>{
                {QStringLiteral("new"), QStringLiteral("Create a channel"), Icon::Add, QStringLiteral("channels-menu-new"), false},
                {QStringLiteral("link"), QStringLiteral("Follow a link"), Icon::Link, QStringLiteral("channels-menu-link"), false}};
        },
        QStringLiteral("channels-menu"), QStringLiteral("channels-tab-menu"), this, [self](const QString& picked) {
            // The ids compared here must match the first field of the menu items above; any other
            // id does nothing.
            if (!self) return;
            if (picked == u"new") runDetached(self->create(), "channels");
            if (picked == u"link") runDetached(self->followLink(), "channels");
        });
    bar->addAction(more);
    m_column->addWidget(bar);
    // The status strip keeps to the column of the list under it.
    m_column->addWidget(new Narrow(new StatusSection(*m_session), Narrow::kPage));

    const QList<ChannelInfo> list = channels->channels();
    if (list.isEmpty()) {
        auto* title = new TextLabel(QStringLiteral("Channels"), AppFonts::font(20, QFont::Bold), &AppColors::ink);
        title->setAlignment(Qt::AlignHCenter);
        auto* text = new TextLabel(
            QStringLiteral("Follow updates from people and groups you care about. Followers are counted, never "
                           "listed: not even the channel owner sees who follows. Click + to start your own."),
            AppFonts::body(), &AppColors::muted);
        text->setObjectName(QStringLiteral("channels-intro-text"));
        text->setAlignment(Qt::AlignHCenter);
        text->setWordWrap(true);
        auto* findButton = new FilledButton(QStringLiteral("Find channels"));
        findButton->setObjectName(QStringLiteral("channels-intro-find"));
        findButton->setIcon(glyphIcon(Icon::Search, 18, AppColors::onPrimary()));
        connect(findButton, &QPushButton::clicked, this, [this] { find(); });
        auto* linkButton = new IconTextButton(Icon::Link, QStringLiteral("Follow a link"));
        linkButton->setObjectName(QStringLiteral("channels-intro-link"));
        connect(linkButton, &QPushButton::clicked, this, [self] {
            if (self) runDetached(self->followLink(), "channels");
        });
        auto* buttons = new QWidget;
        auto* column = new QVBoxLayout(buttons);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        column->addWidget(findButton, 0, Qt::AlignHCenter);
        column->addWidget(linkButton, 0, Qt::AlignHCenter);
        GroundPage* intro = centredPage({new IconView(Icon::Campaign, 48, &AppColors::muted), title, text, buttons},
                                        {12, 8, 20});
        intro->setObjectName(QStringLiteral("channels-intro"));
        // Lets the ground colour painted by the tab show through.
        intro->setAutoFillBackground(false);
        m_body = intro;
        m_column->addWidget(intro, 1);
    } else {
        QScrollArea* scroll = clearScrollArea();
        scroll->setObjectName(QStringLiteral("channels-list"));
        auto* rows = new QWidget;
        rows->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(rows);
        // The 88 at the bottom lets the last row scroll clear of the add button, which takes up 56
        // + 20 = 76 from the tab's lower edge and so leaves 12 to spare.
        column->setContentsMargins(0, 4, 0, 88);
        column->setSpacing(0);
        for (int i = 0; i < list.size(); ++i) {
            // Dividers go between rows and not above the first: three channels get two.
            if (i > 0) column->addWidget(indentedDivider());
            // The click comes long after `list` has gone, so the callback needs its own copy of
            // the record.
            const ChannelInfo channel = list[i];
            column->addWidget(new ChannelTile(*channels, channel, [self, channel] {
                if (self) runDetached(self->open(channel), "channels");
            }));
        }
        // Keeps a short list at the top instead of spreading its rows over the height.
        column->addStretch(1);
        m_body = new Narrow(rows, Narrow::kPage);
        // The scroll area owns the body from here on; m_body is kept for finding tiles and for
        // telling that something is built.
        scroll->setWidget(m_body);
        m_column->addWidget(scroll, 1);
    }
    auto* add = new AddButton(this);
    connect(add, &QAbstractButton::clicked, this, [self] {
        if (self) runDetached(self->create(), "channels");
    });
    m_add = add;
    // No layout places the button, so it is put 20 from the right and bottom edges: in a tab of
    // 400 by 600 its corner lands at 324, 524. resizeEvent repeats this sum, and the two must
    // agree.
    add->move(width() - kAddSize - 20, height() - kAddSize - 20);
    // A child added to a parent that is already visible stays hidden until shown, and raising it
    // keeps it above the list.
    add->show();
    add->raise();
}

void ChannelsTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // There is no button without a session.
    if (m_add) {
        m_add->move(width() - kAddSize - 20, height() - kAddSize - 20);
        m_add->raise();
    }
}

void ChannelsTab::paintEvent(QPaintEvent*) {
    // Fills the ground behind the list and the intro, which leave their own background unfilled.
    QPainter(this).fillRect(rect(), AppColors::ground());
}

// Takes the channel by value, because the coroutine outlives the click and the tile that started
// it.
QCoro::Task<void> ChannelsTab::open(ChannelInfo channel) {
    QPointer<ChannelsTab> self(this);
    QCoro::Task<void> opening = channel_screens::openChannel(this, model(), channel);
    co_await opening;
    if (self) {
        // Empties the key so that the comparison in rebuild can't match, and the list is made
        // afresh after the visit even if the records look the same.
        self->m_key.clear();
        self->rebuild();
    }
}

// Runs in three steps, each waiting for the one before: the form, the link dialog, then the new
// channel itself. Closing the link dialog by any route leads on to the channel.
QCoro::Task<void> ChannelsTab::create() {
    ChannelsModel* channels = model();
    Navigator* root = Navigator::root(this);
    if (!channels || !root || !m_session) co_return;
    QPointer<ChannelsTab> self(this);
    QPointer<ChannelsModel> guard(channels);
    QCoro::Task<QVariant> pushed = root->pushForResult(new NewChannelScreen(*m_session), QStringLiteral("NewChannelScreen"));
    const QVariant made = co_await pushed;
    // A form closed without a channel gives a value that doesn't convert, and the flow ends there.
    // The tab and model are checked too, as the form may have been open for a long time.
    if (!self || !guard || !made.canConvert<ChannelInfo>()) co_return;
    const ChannelInfo channel = made.value<ChannelInfo>();
    QCoro::Task<void> link = showChannelLink(this, guard, channel, true);
    co_await link;
    if (!self) co_return;
    QCoro::Task<void> opening = self->open(channel);
    co_await opening;
}

void ChannelsTab::find() {
    ChannelsModel* channels = model();
    Navigator* root = Navigator::root(this);
    if (!channels || !root) return;
    // Nothing is awaited: what changes in the model while the page is open comes back through its
    // changed signal.
    root->push(new FindChannelsScreen(*channels), QStringLiteral("FindChannelsScreen"));
}

QCoro::Task<void> ChannelsTab::followLink() {
    QPointer<ChannelsTab> self(this);
    QCoro::Task<std::optional<ChannelInfo>> asking = followLinkDialog(this, model());
    const std::optional<ChannelInfo> channel = co_await asking;
    // Empty covers a cancelled dialog, a bad link and a lookup without a result; followLinkDialog
    // has dealt with any message by then.
    if (!channel || !self) co_return;
    QCoro::Task<void> opening = self->open(*channel);
    co_await opening;
}

// ---- The dialogs ----

QString channelShareText(const QString& name, const QString& link) {
    // Joined with + rather than filled in with arg(), so a channel name that contains "%1" stays
    // as it was typed.
    return QStringLiteral("Follow \"") + name + QStringLiteral("\" on Quilvaret: ") + link;
}

// Completes when the dialog closes, which is what lets create open the channel afterwards.
// `created` changes the title and nothing else.
QCoro::Task<void> showChannelLink(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel, bool created) {
    Navigator* root = Navigator::root(context);
    if (!root || !model) co_return;
    // The link and name are read once and copied into the handlers, so Copy and Share work without
    // the model while the dialog is open.
    const QString link = model->link(channel);
    const QString name = channel.name();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("channel-link"));
    content->setMinimumWidth(440);
    content->setMaximumWidth(520);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* title = new TextLabel(created ? QStringLiteral("Channel created") : QStringLiteral("Channel link"),
                                AppFonts::font(19, QFont::DemiBold), &AppColors::ink);
    title->setObjectName(QStringLiteral("channel-link-title"));
    column->addWidget(title);
    auto* text = new TextLabel(
        channel.encrypted()
            ? QStringLiteral("Anyone with this whole link can follow and read the channel. The key is the part after #: "
                             "it never reaches our server, so keep the link to people you choose.")
            : QStringLiteral("Anyone can find this public channel in the list, or follow it with this link."),
        AppFonts::body(), &AppColors::muted);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* shown = new TextLabel(link, AppFonts::font(13), &AppColors::ink);
    shown->setObjectName(QStringLiteral("channel-link-text"));
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Long links break anywhere rather than run off the card.
    shown->setText(link);
    column->addWidget(shown);
    auto* qr = new QrBox(link, 180, QStringLiteral("QR code"));
    qr->setObjectName(QStringLiteral("channel-link-qr"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* copy = new TextButton(QStringLiteral("Copy"));
    copy->setObjectName(QStringLiteral("channel-link-copy"));
    auto* share = new TextButton(QStringLiteral("Share"));
    share->setObjectName(QStringLiteral("channel-link-share"));
    auto* done = new FilledButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("channel-link-done"));
    // The casts give the list a single element type; a braced list of different button classes
    // would not compile.
    for (QPushButton* button : {static_cast<QPushButton*>(copy), static_cast<QPushButton*>(share), static_cast<QPushButton*>(done)})
        buttons->addWidget(button);
    column->addLayout(buttons);
    // With the content as context, this connection and the two after it end together with the
    // dialog.
    QObject::connect(copy, &QPushButton::clicked, content, [content, link] {
        QApplication::clipboard()->setText(link);
        toast(content, QStringLiteral("Link copied"));
    });
    QObject::connect(share, &QPushButton::clicked, content, [content, name, link] {
        // Share does nothing until a share hook has been set.
        if (GroupFlowHooks::share) GroupFlowHooks::share(content, channelShareText(name, link));
    });
    // Closing the route also finishes the wait at the end of this function.
    QObject::connect(done, &QPushButton::clicked, content, [content] { Navigator::closeRouteOf(content, {}); });
    QCoro::Task<QVariant> shownDialog = root->showForResult(content, RouteKind::Dialog, QStringLiteral("channel-link"));
    co_await shownDialog;
}

// Gives a channel that the caller can open, or nothing if any step falls through. It doesn't open
// the channel itself.
QCoro::Task<std::optional<ChannelInfo>> followLinkDialog(QWidget* context, QPointer<ChannelsModel> model) {
    QPointer<QWidget> guard(context);
    AskTextOptions options;
    options.hint = QStringLiteral("Paste the channel link");
    options.ok = QStringLiteral("Open");
    QCoro::Task<std::optional<QString>> asking = askText(context, QStringLiteral("Follow a link"), options);
    const std::optional<QString> typed = co_await asking;
    // Cancelling and blank text end quietly, as does a context or model that went away while the
    // dialog was open. The model may also have been null from the start.
    if (!typed || typed->trimmed().isEmpty() || !guard || !model) co_return std::nullopt;
    const std::optional<ChannelLink> link = ChannelLink::parse(*typed);
    if (!link) {
        toast(guard, QStringLiteral("That isn't a channel link."));
        co_return std::nullopt;
    }
    // The lambda holds its own copy of the link and a guarded model pointer, and stays in this
    // coroutine's frame until the lookup is over.
    std::function<QCoro::Task<ChannelInfo>()> look = [model, link = *link] { return channel_screens::previewOf(model, link); };
    QCoro::Task<std::optional<ChannelInfo>> looking = busy<ChannelInfo>(guard, look);
    const std::optional<ChannelInfo> found = co_await looking;
    if (!found || !guard) co_return std::nullopt;
    // A locked channel is still returned: the toast tells the user about the key, and the caller
    // goes on to open it.
    if (found->encrypted() && found->locked()) toast(guard, QString::fromLatin1(channel_screens::kNoKeyToast));
    co_return found;
}
