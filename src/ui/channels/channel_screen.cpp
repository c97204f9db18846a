/*
 * Runs the page of one channel: its header, notice, feed of post cards and a bottom area for
 * following or posting. m_channel is the record in use; modelChanged, follow and the info page
 * hand newer ones to takeChannel, which rebuilds whatever depends on them. load() fetches the
 * newest posts and loadMore() older ones into m_posts, which is kept newest first while the cards
 * run oldest to newest. User actions run as detached coroutines that hold a QPointer to the screen
 * and check it after a wait. Seen posts are gathered and reported in batches.
 */
#include "ui/channels/channel_screen.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "ui/channels/channel_avatar.h"
#include "ui/channels/channel_comments.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_replies_screen.h"
#include "ui/channels/channel_settings.h"
#include "ui/channels/channel_views.h"
#include "ui/channels/channels_tab.h"
#include "ui/channels/poll_dialog.h"
#include "ui/channels/post_card.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/badges.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/date_picker.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/picker_card.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The bar at the top of the channel: back, the channel's picture, name and line (one tappable area), and
// the page's buttons.
class ChannelBar : public QWidget {
public:
    // The height is fixed to that of the other top bars; composerArea reuses this class for its
    // painted ground and lifts the limit again.
    ChannelBar() { setFixedHeight(TopBar::kHeight); }

protected:
    void paintEvent(QPaintEvent*) override { TopBar::paintGround(this); }
};

// The parts are joined in a fixed order: an official, unencrypted channel reads "Official · Public
// channel · " and then its followers label.
QString subtitleOf(const ChannelInfo& channel) {
    return (channel.official() ? QStringLiteral("Official · ") : QString()) +
           (channel.encrypted() ? QStringLiteral("Encrypted") : QStringLiteral("Public")) + QStringLiteral(" channel · ") +
           followersLabel(channel.followers());
}

// Takes everything by value and needs no screen, so a post under way can finish after the page has
// closed. A model that has gone becomes an exception instead of a null call.
QCoro::Task<ChannelPost> postOn(QPointer<ChannelsModel> model, ChannelInfo channel, std::optional<QDateTime> at,
                                QString text, NewPost extra) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<ChannelPost> posting = model->post(std::move(channel), std::move(at), std::move(text), std::move(extra));
    ChannelPost made = co_await posting;
    co_return made;
}

QCoro::Task<ChannelInfo> followOn(QPointer<ChannelsModel> model, ChannelInfo channel) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<ChannelInfo> following = model->follow(std::move(channel));
    ChannelInfo followed = co_await following;
    co_return followed;
}

QCoro::Task<void> notifyOn(QPointer<ChannelsModel> model, ChannelInfo channel, bool on) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<void> setting = model->setNotify(std::move(channel), on);
    co_await setting;
}

// Completes when the pushed route closes; without a navigator above `context` it returns at once
// and no screen is made.
QCoro::Task<void> openScreen(QWidget* context, ChannelsModel& model, ChannelInfo channel) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    QCoro::Task<QVariant> shown = root->pushForResult(new ChannelScreen(model, std::move(channel)),
                                                      QStringLiteral("ChannelScreen"));
    co_await std::move(shown);
}

// Any kind other than "photo" and "video" gets the general file dialog, so callers must sort out
// unknown kinds first, as attach() does.
QStringList pickWithDialog(QWidget* context, const QString& kind) {
    FileAsk ask;
    if (kind == u"photo") {
        ask = {QStringLiteral("Photo"), QStringLiteral("Pictures (*.jpg *.jpeg *.png *.gif *.webp)"), StartFolder::Pictures};
    } else if (kind == u"video") {
        ask = {QStringLiteral("Video"), QStringLiteral("Videos (*.mp4 *.mov *.webm *.mkv *.avi)"), StartFolder::Home};
    } else {
        ask = {QStringLiteral("File"), QString(), StartFolder::Home};
    }
    return pickFilesToOpen(context, ask, false);
}

}  // namespace

// Returns a reference to one function shared by all channel screens, so assigning to it replaces
// the file dialog for each of them.
std::function<QStringList(QWidget*, const QString&)>& ChannelScreen::pickFiles() {
    static std::function<QStringList(QWidget*, const QString&)> pick = pickWithDialog;
    return pick;
}

// Starts out unset. Once a function is assigned, load() and loadMore() take their pages from it
// instead of from the model, on every channel screen.
ChannelScreen::PostSource& ChannelScreen::postSource() {
    static PostSource source;
    return source;
}

// Until this has run, channel_screens::channelScreen() does not lead to this screen.
void ChannelScreen::install() {
    channel_screens::channelScreen() = openScreen;
}

ChannelScreen::ChannelScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent)
    : QWidget(parent), m_model(&model), m_channel(std::move(channel)) {
    setObjectName(QStringLiteral("channel-screen"));
    setAttribute(Qt::WA_StyledBackground);
    m_viewsTimer = new ClockTimer(this);
    connect(m_viewsTimer, &ClockTimer::timeout, this, &ChannelScreen::sendViews);
    m_page = new QVBoxLayout(this);
    m_page->setContentsMargins(0, 0, 0, 0);
    m_page->setSpacing(0);
    // The order of these calls fixes the page's layout: the header is inserted at index 0 and the
    // banner at 1, then the feed holder and the bottom area are appended. Later rebuilds swap each
    // part in its own slot.
    buildHeader();
    buildBanner();
    m_feedHolder = new QWidget;
    m_feedLayout = new QVBoxLayout(m_feedHolder);
    m_feedLayout->setContentsMargins(0, 0, 0, 0);
    m_page->addWidget(m_feedHolder, 1);
    buildBottom();
    // No posts are held yet, so this shows the spinner while load() fetches the first page.
    showFeed();
    connect(&model, &ChannelsModel::changed, this, &ChannelScreen::modelChanged);
    runDetached(load(), "channel screen");
}

// Views still waiting for the batch timer are sent now; otherwise closing the page soon after
// reading would lose them.
ChannelScreen::~ChannelScreen() {
    sendViews();
}

// The layout's first item is a stretch without a widget, so the cast gives null there and it is
// left out. The cards come back from oldest to newest.
QList<PostCard*> ChannelScreen::cards() const {
    QList<PostCard*> out;
    if (!m_cards) return out;
    for (int i = 0; i < m_cards->count(); ++i)
        if (auto* card = qobject_cast<PostCard*>(m_cards->itemAt(i)->widget())) out << card;
    return out;
}

// ---- Building ----

void ChannelScreen::buildHeader() {
    // The bar is built anew on each call from m_channel, then swapped for the old one, so no label
    // or button needs updating on its own.
    auto* bar = new ChannelBar;
    bar->setObjectName(QStringLiteral("channel-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(TopBar::kSide, 0, 8, 0);
    row->setSpacing(4);
    GlyphButton* back = TopBar::makeBack(bar);
    connect(back, &QAbstractButton::clicked, this, [this] { Navigator::closeRouteOf(this, {}); });
    row->addWidget(back);

    auto* title = new HoverRow;
    title->setObjectName(QStringLiteral("channel-title"));
    title->setAccessibleName(m_channel.name());
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(6, 4, 6, 4);
    titleRow->setSpacing(10);
    if (m_model) titleRow->addWidget(new ChannelAvatar(*m_model, m_channel, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(5);
    auto* name = new ElidedLabel(m_channel.name(), AppFonts::withEmoji(AppFonts::font(16, QFont::Bold)), &AppColors::ink);
    name->setObjectName(QStringLiteral("channel-name"));
    // The whole name while the bar has room, cut with an ellipsis only when it has not; the marks follow it.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The minimum is the name's own width or 120, whichever is smaller: a name 80 wide is never
    // cut, while one 300 wide may shrink to 120 before the bar demands more room.
    name->setMinimumWidth(std::min(name->sizeHint().width(), 120));
    nameRow->addWidget(name, 0);
    if (m_channel.verified()) {
        auto* mark = new IconView(Icon::Verified, 16, &AppColors::primary);
        mark->setObjectName(QStringLiteral("channel-verified"));
        nameRow->addWidget(mark);
    }
    if (m_channel.adultsOnly()) nameRow->addWidget(new AdultsBadge);
    nameRow->addStretch(1);
    texts->addLayout(nameRow);
    auto* subtitle = new ElidedLabel(subtitleOf(m_channel), AppFonts::font(12), &AppColors::muted);
    subtitle->setObjectName(QStringLiteral("channel-subtitle"));
    texts->addWidget(subtitle);
    titleRow->addLayout(texts, 1);
    // The labels and picture would otherwise take the mouse events themselves; passing them
    // through makes the whole title one button. This must come after the children have been added.
    for (QWidget* child : title->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setCursor(Qt::PointingHandCursor);
    connect(title, &QAbstractButton::clicked, this, [this] { runDetached(menu(QStringLiteral("info")), "channel screen"); });
    row->addWidget(title, 1);

    // Notifications belong to a follower, so the bell is there only while the channel is followed;
    // takeChannel rebuilds the header when that changes.
    if (m_channel.following()) {
        const bool on = m_channel.notify();
        auto* bell = new GlyphButton(on ? Icon::NotificationsActive : Icon::Notifications,
                                     on ? QStringLiteral("Notifications on") : QStringLiteral("Notifications off"));
        bell->setObjectName(QStringLiteral("channel-bell"));
        bell->setToolTip(bell->accessibleName());
        connect(bell, &QAbstractButton::clicked, this, [this] { runDetached(toggleBell(), "channel screen"); });
        row->addWidget(bell);
    }
    auto* more = new GlyphButton(Icon::MoreVert, QStringLiteral("More"));
    more->setObjectName(QStringLiteral("channel-more"));
    more->setToolTip(QStringLiteral("More"));
    QPointer<ChannelScreen> self(this);
    openMenuOnClick(
        more,
        [self] {
            // The items are worked out through menuValues() from the channel as it stands when
            // this function is called, not as it was when the header was built.
            QList<MenuItem> items;
            if (!self) return items;
            // The keys must match the values of menuValues(), and each value also needs its branch
            // in menu(). A value without an entry here would get a default label and icon.
            static const QHash<QString, std::pair<QString, Icon>> labels = {
                {QStringLiteral("link"), {QStringLiteral("Share link"), Icon::Link}},
                {QStringLiteral("info"), {QStringLiteral("Channel info"), Icon::InfoOutline}},
                {QStringLiteral("replies"), {QStringLiteral("Replies from followers"), Icon::Reply}},
                {QStringLiteral("reply"), {QStringLiteral("Message the admins"), Icon::Message}},
                {QStringLiteral("report"), {QStringLiteral("Report"), Icon::Flag}},
                {QStringLiteral("unfollow"), {QStringLiteral("Unfollow"), Icon::Logout}},
            };
            for (const QString& value : self->menuValues()) {
                const auto& [label, icon] = labels.value(value);
                items.append({value, label, icon, QStringLiteral("channel-menu-") + value, value == u"unfollow"});
            }
            return items;
        },
        QStringLiteral("channel-menu"), QStringLiteral("channel-menu"), this,
        [this](const QString& value) { runDetached(menu(value), "channel screen"); });
    row->addWidget(more);

    if (m_header) {
        // replaceWidget hands back the old layout item, which the caller must delete, but leaves
        // the old widget alive. That one goes by deleteLater because a click on the title can lead
        // back here through menu() and takeChannel.
        delete m_page->replaceWidget(m_header, bar);
        m_header->deleteLater();
    } else {
        m_page->insertWidget(0, bar);
    }
    m_header = bar;
}

// The list depends on role, following and the interaction kind. In a "replies" channel, a follower
// who can't post gets link, info, reply, report and unfollow; the owner, who can post, gets link,
// info and replies. "replies" and "reply" exclude each other through canPost().
QStringList ChannelScreen::menuValues() const {
    const bool replies = m_channel.interaction() == u"replies";
    QStringList values{QStringLiteral("link"), QStringLiteral("info")};
    if (m_channel.canPost() && replies) values << QStringLiteral("replies");
    if (!m_channel.canPost() && m_channel.following() && replies) values << QStringLiteral("reply");
    if (!m_channel.isOwner()) values << QStringLiteral("report");
    if (m_channel.following() && !m_channel.isOwner()) values << QStringLiteral("unfollow");
    return values;
}

void ChannelScreen::buildBanner() {
    Icon icon = Icon::Public;
    QString text = QStringLiteral("Public channel: anyone can read it, and our server can see the posts.");
    // The first match wins: a missing key is told before a hidden channel, and a hidden channel
    // before plain encryption, since only one notice is shown.
    if (m_channel.encrypted() && m_channel.locked()) {
        icon = Icon::KeyOff;
        text = QStringLiteral("This device doesn't have the key for this channel. Open the whole channel link on this "
                              "device (or wait for your other device to pass it on).");
    } else if (m_channel.hidden()) {
        icon = Icon::VisibilityOff;
        text = QStringLiteral("Reports took this channel out of the public list. People with the link can still follow it.");
    } else if (m_channel.encrypted()) {
        icon = Icon::Lock;
        text = QStringLiteral("Encrypted: only people with the link can read this channel, not even our server.");
    }
    // Each text goes with one icon, so an equal text means the banner would look the same and the
    // widget can stay. The text is kept as a property for this test.
    if (m_banner && m_banner->property("text").toString() == text) return;
    auto* box = new QWidget;
    box->setProperty("text", text);
    auto* margins = new QVBoxLayout(box);
    margins->setContentsMargins(12, 10, 12, 4);
    auto* notice = new Notice(text, icon);
    notice->setObjectName(QStringLiteral("channel-banner"));
    margins->addWidget(notice);
    if (m_banner) {
        delete m_page->replaceWidget(m_banner, box);
        m_banner->deleteLater();
    } else {
        m_page->insertWidget(1, box);
    }
    m_banner = box;
}

void ChannelScreen::buildBottom() {
    // Following comes first: somebody who could post but doesn't follow sees the follow button,
    // not the composer.
    const QString mode = !m_channel.following() ? QStringLiteral("follow")
                         : m_channel.canPost() ? QStringLiteral("composer")
                                               : QStringLiteral("none");
    const bool locked = m_channel.encrypted() && m_channel.locked();
    // Keeping the area when nothing relevant changed is what saves a half-written post, since
    // takeChannel calls this for each new record. The follow area is also compared by its lock
    // state, because the button's enabling depends on it.
    if (m_bottom && mode == m_bottomMode && (mode != u"follow" || m_bottom->property("locked").toBool() == locked)) return;
    QWidget* area = nullptr;
    if (mode == u"composer") {
        area = composerArea();
    } else if (mode == u"follow") {
        area = new QWidget;
        area->setProperty("locked", locked);
        auto* margins = new QVBoxLayout(area);
        margins->setContentsMargins(16, 10, 16, 14);
        auto* button = new FilledButton(QStringLiteral("Follow"));
        button->setObjectName(QStringLiteral("channel-follow"));
        // A channel whose key is missing can't be followed from here; when the key arrives, the
        // changed lock state makes a fresh, enabled button.
        button->setEnabled(!locked);
        connect(button, &QPushButton::clicked, this, [this] { runDetached(follow(), "channel screen"); });
        margins->addWidget(button);
    } else {
        // A follower who can't post gets an empty area of no height, which keeps the slot filled
        // so that a later change of mode has a widget to replace.
        area = new QWidget;
        area->setFixedHeight(0);
    }
    area->setObjectName(QStringLiteral("channel-bottom"));
    if (m_bottom) {
        delete m_page->replaceWidget(m_bottom, area);
        m_bottom->deleteLater();
    } else {
        m_page->addWidget(area);
    }
    // Both widgets belong to the composer area that is going away. Clearing the pointers lets
    // send(), postNow() and setSchedule() see that there is no composer.
    if (mode != u"composer") {
        m_composer = nullptr;
        m_scheduleLine = nullptr;
    }
    m_bottom = area;
    m_bottomMode = mode;
}

QWidget* ChannelScreen::composerArea() {
    auto* area = new ChannelBar;
    // ChannelBar fixes its height in the constructor; both limits are lifted so that the area can
    // grow with the text, up to five lines, and with the schedule line.
    area->setMinimumHeight(0);
    area->setMaximumHeight(QWIDGETSIZE_MAX);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(2);
    m_scheduleLine = new QWidget;
    auto* line = new QHBoxLayout(m_scheduleLine);
    line->setContentsMargins(12, 2, 12, 0);
    line->setSpacing(6);
    line->addWidget(new IconView(Icon::Schedule, 15, &AppColors::primary));
    auto* at = new TextLabel(QString(), AppFonts::font(13), &AppColors::primary);
    at->setObjectName(QStringLiteral("channel-schedule-line"));
    line->addWidget(at, 1);
    // Hidden until setSchedule() is given a time; the label inside is found there by its object
    // name, so that name must stay the same in both places.
    m_scheduleLine->setVisible(false);
    column->addWidget(m_scheduleLine);

    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    auto* attachButton = new GlyphButton(Icon::AddCircleOutline, QStringLiteral("Attach"));
    attachButton->setObjectName(QStringLiteral("channel-attach"));
    attachButton->setToolTip(QStringLiteral("Attach"));
    openMenuOnClick(
        attachButton,
        [] {
            QList<MenuItem> items{{QStringLiteral("photo"), QStringLiteral("Photo"), Icon::Image, QStringLiteral("channel-attach-photo")},
                                  {QStringLiteral("video"), QStringLiteral("Video"), Icon::Videocam, QStringLiteral("channel-attach-video")},
                                  {QStringLiteral("file"), QStringLiteral("File"), Icon::InsertDriveFile, QStringLiteral("channel-attach-file")},
                                  {QStringLiteral("poll"), QStringLiteral("Poll"), Icon::Poll, QStringLiteral("channel-attach-poll")}};
            return items;
        },
        QStringLiteral("channel-attach-menu"), QStringLiteral("channel-attach-menu"), this,
        [this](const QString& value) { runDetached(attach(value), "channel screen"); });
    row->addWidget(attachButton, 0, Qt::AlignBottom);
    auto* scheduleButton = new GlyphButton(Icon::Schedule, QStringLiteral("Schedule"));
    scheduleButton->setObjectName(QStringLiteral("channel-schedule"));
    scheduleButton->setToolTip(QStringLiteral("Schedule"));
    connect(scheduleButton, &QAbstractButton::clicked, this, [this] { runDetached(pickSchedule(), "channel screen"); });
    row->addWidget(scheduleButton, 0, Qt::AlignBottom);
    m_composer = new ComposerField;
    m_composer->setObjectName(QStringLiteral("channel-composer"));
    m_composer->setPlaceholderText(QStringLiteral("Post to the channel"));
    m_composer->setMaxLines(5);
    channel_views::keepLength(m_composer, kComposerMax);
    connect(m_composer, &ComposerField::sendRequested, this, [this] { runDetached(send(), "channel screen"); });
    row->addWidget(m_composer, 1);
    auto* sendButton = new GlyphButton(Icon::Send, QStringLiteral("Post"));
    sendButton->setObjectName(QStringLiteral("channel-send"));
    sendButton->setToolTip(QStringLiteral("Post"));
    sendButton->setColour(&AppColors::primary);
    connect(sendButton, &QAbstractButton::clicked, this, [this] { runDetached(send(), "channel screen"); });
    row->addWidget(sendButton, 0, Qt::AlignBottom);
    column->addLayout(row);
    area->setProperty("scheduleButton", QVariant::fromValue<QObject*>(scheduleButton));
    return area;
}

void ChannelScreen::setSchedule(std::optional<QDateTime> at) {
    // The time is stored even when there is no composer to show it; the rest only brings the line
    // and the button in step.
    m_schedule = std::move(at);
    if (!m_scheduleLine || !m_bottom) return;
    m_scheduleLine->setVisible(m_schedule.has_value());
    if (auto* line = m_scheduleLine->findChild<TextLabel*>(QStringLiteral("channel-schedule-line")))
        line->setText(m_schedule ? QStringLiteral("Posts at ") + whenLabel(*m_schedule) : QString());
    if (auto* button = m_bottom->findChild<GlyphButton*>(QStringLiteral("channel-schedule"))) {
        // With a time set, the button changes its meaning: the next click cancels the schedule, as
        // pickSchedule() does first of all.
        button->setGlyph(m_schedule ? Icon::WatchLater : Icon::Schedule,
                         m_schedule ? QStringLiteral("Post now instead") : QStringLiteral("Schedule"));
        button->setToolTip(button->accessibleName());
        button->setColour(m_schedule ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted));
    }
}

// ---- The feed ----

void ChannelScreen::showFeed() {
    QWidget* state = nullptr;
    if (m_posts && !m_posts->isEmpty()) {
        // A feed already on show is kept, so a reload or a new record only changes its cards and
        // doesn't build a new scroll area.
        if (m_scroll && m_feedState == m_scroll) return;
        m_scroll = clearScrollArea();
        m_scroll->setObjectName(QStringLiteral("channel-feed"));
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* column = new QWidget;
        column->setAutoFillBackground(false);
        m_cards = new QVBoxLayout(column);
        m_cards->setContentsMargins(16, 12, 16, 12);
        m_cards->setSpacing(10);
        // This stretch stays at index 0: it pushes a short feed down towards the composer. The
        // code that fills, extends or searches the cards counts on them starting at index 1.
        m_cards->addStretch(1);
        m_scroll->setWidget(column);
        // Lets eventFilter() refit the cards when the viewport changes size.
        m_scroll->viewport()->installEventFilter(this);
        QScrollBar* bar = m_scroll->verticalScrollBar();
        // Holds the distance from the bottom when the content grows or shrinks. At value 100 of
        // 1000 that distance is 900; if older posts raise the maximum to 1600, the value becomes
        // 700 and the same posts stay in view. At the bottom the distance is 0, so the feed stays
        // there.
        connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) { bar->setValue(max - m_fromBottom); });
        connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
            m_fromBottom = bar->maximum() - value;
            // This fires repeatedly while scrolling near the top; loadMore() itself turns away
            // calls that come while a fetch runs or when nothing older is left.
            if (value < kNearTop) runDetached(loadMore(), "channel screen");
        });
        state = m_scroll;
    } else if (m_error && !m_posts) {
        state = channel_views::centredText(*m_error, QStringLiteral("channel-error"));
    } else if (!m_posts) {
        // A spinner already on show is left alone, so its animation doesn't start over.
        if (m_feedState && m_feedState->objectName() == u"channel-loading") return;
        state = channel_views::centredSpinner(QStringLiteral("channel-loading"));
    } else {
        state = channel_views::centredText(
            m_channel.canPost() ? QStringLiteral("Write the first post below.") : QStringLiteral("No posts yet."),
            QStringLiteral("channel-empty"));
    }
    if (m_feedState) {
        // The scroll area is about to be deleted with the card layout inside it, so both pointers
        // are cleared before other methods can use them.
        if (m_feedState == m_scroll && state != m_scroll) {
            m_scroll = nullptr;
            m_cards = nullptr;
        }
        m_feedLayout->removeWidget(m_feedState);
        m_feedState->deleteLater();
    }
    m_feedLayout->addWidget(state);
    m_feedState = state;
}

PostCard* ChannelScreen::cardFor(const ChannelPost& post) {
    // Each action holds a guarded pointer to the screen and its own copy of the post. The copy
    // never changes, so a post with new votes or reactions needs a new card, which is why
    // replacePost() doesn't keep the old one.
    QPointer<ChannelScreen> self(this);
    PostActions actions;
    actions.menu = [self, post] {
        if (self) runDetached(self->postMenu(post), "channel screen");
    };
    actions.react = [self, post](const QString& emoji) {
        if (self) runDetached(self->react(post, emoji), "channel screen");
    };
    actions.pickReaction = [self, post] {
        if (self) runDetached(self->pickReaction(post), "channel screen");
    };
    actions.vote = [self, post](int option) {
        if (self) runDetached(self->vote(post, option), "channel screen");
    };
    actions.openFile = [self, post] {
        if (self) runDetached(self->openFile(post), "channel screen");
    };
    actions.comments = [self, post] {
        if (self) runDetached(self->openComments(post), "channel screen");
    };
    actions.seen = [self, post] {
        if (self) self->saw(post);
    };
    return new PostCard(*m_model, m_channel, post, std::move(actions));
}

void ChannelScreen::fillCards(bool reset) {
    if (!m_cards || !m_posts || !m_model) return;
    // With `reset` the cards are made anew from m_posts; without it only the margins are worked
    // out again.
    if (reset) {
        // Stops at one item to keep the leading stretch. takeAt passes the layout item to the
        // caller, and the widget must be deleted separately.
        while (m_cards->count() > 1) {
            QLayoutItem* item = m_cards->takeAt(1);
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        // Walks the posts backwards because they are held newest first: ids 30, 20, 10 become
        // cards 10, 20, 30 from top to bottom.
        for (auto it = m_posts->crbegin(); it != m_posts->crend(); ++it) m_cards->addWidget(cardFor(*it));
    }
    placeCards();
}

void ChannelScreen::placeCards() {
    if (!m_cards || !m_scroll) return;
    // The 32 are the plain side margins of 16 each; what the card's width limit leaves over is
    // then given to the margins.
    const int avail = m_scroll->viewport()->width() - 32;
    const bool wide = window()->width() >= PostCard::kWideWindow;
    const int card = std::min(avail, wide ? PostCard::kWideMax : PostCard::kNarrowMax);
    const int spare = std::max(0, avail - card);
    // A wide window centres the cards, and the right side takes the odd pixel: a spare of 101
    // gives margins of 66 and 67. A narrow window keeps the cards at the left and puts all the
    // spare room on the right.
    if (wide) {
        m_cards->setContentsMargins(16 + spare / 2, 12, 16 + spare - spare / 2, 12);
    } else {
        m_cards->setContentsMargins(16, 12, 16 + spare, 12);
    }
}

void ChannelScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCards();
}

bool ChannelScreen::eventFilter(QObject* watched, QEvent* event) {
    // The viewport can change width without the screen being resized, for instance when a scroll
    // bar takes room. The event is only watched and still goes on to the base class.
    if (m_scroll && watched == m_scroll->viewport() && event->type() == QEvent::Resize) placeCards();
    return QWidget::eventFilter(watched, event);
}

void ChannelScreen::replacePost(const ChannelPost& post) {
    if (!m_posts) return;
    // The held copy is updated even when no card is on show, so cards made later from m_posts
    // carry the new state.
    for (ChannelPost& held : *m_posts)
        if (held.id() == post.id()) held = post;
    if (!m_cards) return;
    for (int i = 1; i < m_cards->count(); ++i) {
        auto* card = qobject_cast<PostCard*>(m_cards->itemAt(i)->widget());
        if (!card || card->post().id() != post.id()) continue;
        PostCard* fresh = cardFor(post);
        // The new card goes in at the old one's index, which moves the old one down by one before
        // it is taken out, so the order of the feed stays as it was.
        m_cards->insertWidget(i, fresh);
        m_cards->removeWidget(card);
        card->deleteLater();
        break;
    }
}

// ---- Loading ----

QCoro::Task<void> ChannelScreen::load() {
    // Fetches the newest page and replaces m_posts with it, so older pages added by loadMore() are
    // dropped and fetched again on scrolling up.
    QPointer<ChannelScreen> self(this);
    try {
        if (!m_model) co_return;
        QCoro::Task<QList<ChannelPost>> fetching =
            postSource() ? postSource()(m_channel, std::nullopt) : m_model->posts(m_channel);
        QList<ChannelPost> page = co_await std::move(fetching);
        if (!self) co_return;
        m_posts = std::move(page);
        // A full page suggests there is more to fetch; a shorter one is the end. If the total is
        // an exact multiple of the page size, one more fetch comes back empty and settles it.
        m_more = m_posts->size() >= kPageSize;
        m_error.reset();
        // showFeed() must come first, since it makes the card layout that fillCards() fills. With
        // no posts it shows the empty text, and fillCards() then finds no layout and returns.
        showFeed();
        fillCards(true);
        if (!m_model) co_return;
        // Only a channel held in the model's list is marked as seen, and with the model's own
        // record; a channel merely opened from a link is left out.
        if (const std::optional<ChannelInfo> held = m_model->byId(m_channel.id())) {
            QCoro::Task<void> marking = m_model->markSeen(*held);
            co_await std::move(marking);
        }
    } catch (const std::exception& failure) {
        if (!self) co_return;
        // A failure of markSeen also ends up here, but by then m_posts is set, so showFeed()
        // doesn't put the error in place of the loaded posts.
        m_error = failureText(QStringLiteral("Couldn't load the channel."), failure);
        showFeed();
    }
}

QCoro::Task<void> ChannelScreen::loadMore() {
    if (!m_posts || m_posts->isEmpty() || !m_more || m_loadingOlder || !m_model) co_return;
    QPointer<ChannelScreen> self(this);
    // Set before the wait, so the many scroll events near the top lead to one fetch at a time and
    // no page is added twice.
    m_loadingOlder = true;
    try {
        // m_posts is newest first, so its last entry is the oldest post and marks where the next
        // page begins.
        const qint64 oldest = m_posts->last().id();
        QCoro::Task<QList<ChannelPost>> fetching =
            postSource() ? postSource()(m_channel, oldest) : m_model->posts(m_channel, oldest);
        const QList<ChannelPost> page = co_await std::move(fetching);
        if (!self) co_return;
        if (m_posts) {
            m_posts->append(page);
            m_more = page.size() >= kPageSize;
            if (m_cards)
                for (const ChannelPost& post : page) m_cards->insertWidget(1, cardFor(post));
        }
    } catch (const std::exception&) {
    }
    // A failed fetch is passed over silently. With the flag cleared and m_more unchanged, the next
    // scroll near the top tries again.
    if (self) m_loadingOlder = false;
}

void ChannelScreen::modelChanged() {
    if (!m_model) return;
    const std::optional<ChannelInfo> fresh = m_model->byId(m_channel.id());
    // A channel that isn't in the model's list, such as one opened from a link and not followed,
    // keeps the record the screen already has.
    if (!fresh) return;
    // Read before takeChannel() overwrites m_channel. A channel without posts counts as 0, so its
    // first post is noticed too.
    const qint64 before = m_channel.lastPostId().value_or(0);
    const qint64 now = fresh->lastPostId().value_or(0);
    takeChannel(*fresh);
    // Posts are fetched again only when the last post's id has moved; other changes, such as the
    // follower count or the bell, just redraw the parts around the feed.
    if (before != now) runDetached(load(), "channel screen");
}

void ChannelScreen::takeChannel(const ChannelInfo& channel) {
    // The cards show what the channel allows (comments, reacting); they are drawn again when that changes.
    const bool cardsChange = m_channel.interaction() != channel.interaction() ||
                             m_channel.following() != channel.following() || m_channel.canPost() != channel.canPost();
    // The new record must be in place before the rebuilding below, because cardFor() and the build
    // methods read m_channel.
    m_channel = channel;
    if (cardsChange && m_posts && !m_posts->isEmpty()) fillCards(true);
    buildHeader();
    buildBanner();
    buildBottom();
    // The text of an empty feed depends on canPost(), so it is made again. Clearing m_feedState
    // first keeps showFeed() from removing the same widget a second time.
    if (m_posts && m_posts->isEmpty()) {
        m_feedState->deleteLater();
        m_feedLayout->removeWidget(m_feedState);
        m_feedState = nullptr;
        showFeed();
    }
}

// ---- Posting ----

QCoro::Task<void> ChannelScreen::postNow(QString text, NewPost extra, QString done) {
    QPointer<ChannelScreen> self(this);
    // The task gets copies of the model pointer, channel, schedule and text, so it doesn't depend
    // on the screen. As the schedule is taken here, polls and files are posted at the chosen time
    // just like plain text.
    std::function<QCoro::Task<ChannelPost>()> run = [model = m_model, channel = m_channel, at = m_schedule, text, extra] {
        return postOn(model, channel, at, text, extra);
    };
    QCoro::Task<std::optional<ChannelPost>> posting = busy<ChannelPost>(this, run, BusyOptions{.done = done});
    const std::optional<ChannelPost> made = co_await std::move(posting);
    // Without a finished post the method stops here, so the written text and the schedule stay for
    // another try.
    if (!made || !self) co_return;
    if (self->m_composer) self->m_composer->setProgramText(QString());
    self->setSchedule(std::nullopt);
    // The new post is shown by fetching the first page again, not by adding it to m_posts by hand.
    QCoro::Task<void> reloading = self->load();
    co_await std::move(reloading);
}

QCoro::Task<void> ChannelScreen::send() {
    if (!m_composer) co_return;
    const QString text = m_composer->text().trimmed();
    if (text.isEmpty()) co_return;
    // Worked out before posting, because postNow() clears the schedule once the post is made.
    const QString done = m_schedule ? QStringLiteral("Scheduled for ") + whenLabel(*m_schedule) : QString();
    QCoro::Task<void> posting = postNow(text, NewPost{}, done);
    co_await std::move(posting);
}

QCoro::Task<void> ChannelScreen::pickSchedule() {
    // The button works as a switch: with a time already set, a click only clears it and opens no
    // dialog.
    if (m_schedule) {
        setSchedule(std::nullopt);
        co_return;
    }
    QPointer<ChannelScreen> self(this);
    Navigator* root = Navigator::root(this);
    if (!root) co_return;
    const QDateTime now = Clock::now().toLocalTime();
    auto* calendar = new DatePicker;
    calendar->setObjectName(QStringLiteral("channel-date-calendar"));
    // Dates run from today to 365 days ahead (31,536,000 seconds).
    calendar->setDateRange(now.date(), now.addSecs(31'536'000).date());
    calendar->setSelectedDate(now.date());
    auto* dateCard = new PickerCard(QStringLiteral("channel-date"), QStringLiteral("Pick a date"), calendar,
                                    [calendar] { return QVariant(calendar->selectedDate()); });
    QCoro::Task<QVariant> askingDate = root->showForResult(dateCard, RouteKind::Dialog, QStringLiteral("pickDate"));
    const QVariant date = co_await std::move(askingDate);
    if (!date.isValid() || !self) co_return;
    // The suggested time is an hour from now: 14:25 offers 15:25. Only the time of day is used, so
    // 23:30 offers 00:30 and the date stays as picked.
    const QTime later = now.addSecs(3'600).time();
    QCoro::Task<std::optional<QTime>> askingTime = pickTime(self, QStringLiteral("Pick a time"),
                                                            QTime(later.hour(), later.minute()), QStringLiteral("channel-time"));
    const std::optional<QTime> time = co_await std::move(askingTime);
    if (!time || !self) co_return;
    const QDateTime picked(date.toDate(), QTime(time->hour(), time->minute()));
    // The time must lie after `now`. Seconds are dropped from the picked time, so today at the
    // current minute is refused as well.
    if (picked > now) {
        setSchedule(picked);
    } else {
        toast(this, QStringLiteral("Pick a time in the future."));
    }
}

QCoro::Task<void> ChannelScreen::attach(QString kind) {
    QPointer<ChannelScreen> self(this);
    // The text is read before the file dialog opens and becomes the caption. The poll branch reads
    // the composer again after its own dialog instead.
    const QString caption = m_composer ? m_composer->text().trimmed() : QString();
    if (kind == u"poll") {
        QCoro::Task<std::optional<PollDraft>> asking = poll_dialog::ask(this);
        const std::optional<PollDraft> poll = co_await std::move(asking);
        if (!poll || !self) co_return;
        NewPost extra;
        extra.kind = QStringLiteral("poll");
        extra.pollQuestion = poll->question;
        extra.pollOptions = poll->options;
        extra.pollMulti = poll->multi;
        QCoro::Task<void> posting = postNow(m_composer ? m_composer->text().trimmed() : QString(), extra, QString());
        co_await std::move(posting);
        co_return;
    }
    // Stops unknown kinds here, since the picker would treat them as ordinary files.
    if (kind != u"photo" && kind != u"video" && kind != u"file") co_return;
    const QStringList picked = pickFiles()(this, kind);
    // The picker is a plain call, not an awaited one, but the screen may have closed while its
    // dialog was open, so the guard is checked here too.
    if (picked.isEmpty() || !self) co_return;
    const QFileInfo info(picked.first());
    // The size is checked before the file is opened, because the whole content is read into memory
    // further down.
    if (info.size() > kFileLimit) {
        toast(this, QStringLiteral("Channel files can be up to 200 MB for now."));
        co_return;
    }
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        toast(this, QStringLiteral("Couldn't read that file."));
        co_return;
    }
    NewPost extra;
    extra.kind = kind;
    extra.file = file.readAll();
    extra.fileName = info.fileName();
    QCoro::Task<void> posting = postNow(caption, std::move(extra), QString());
    co_await std::move(posting);
}

// ---- Following, the bell, the menu ----

QCoro::Task<void> ChannelScreen::follow() {
    QPointer<ChannelScreen> self(this);
    std::function<QCoro::Task<ChannelInfo>()> run = [model = m_model, channel = m_channel] { return followOn(model, channel); };
    QCoro::Task<std::optional<ChannelInfo>> following = busy<ChannelInfo>(this, run);
    const std::optional<ChannelInfo> followed = co_await std::move(following);
    if (!followed || !self) co_return;
    // Moves the page to the followed state in one go: the header gains the bell, the cards are
    // made again and the follow button gives way to the composer or to nothing.
    takeChannel(*followed);
    toast(this, QStringLiteral("Following ") + followed->name() + QStringLiteral(". Click the bell for notifications."));
}

QCoro::Task<void> ChannelScreen::toggleBell() {
    // The wanted state is fixed before the wait, so the request and its message agree even if
    // m_channel changes meanwhile. The bell isn't redrawn here; that happens when modelChanged()
    // brings a new record.
    const bool on = !m_channel.notify();
    std::function<QCoro::Task<void>()> run = [model = m_model, channel = m_channel, on] { return notifyOn(model, channel, on); };
    QCoro::Task<bool> setting =
        busy(this, run, BusyOptions{.done = on ? QStringLiteral("You'll be notified of new posts") : QStringLiteral("Notifications off")});
    co_await std::move(setting);
}

QCoro::Task<void> ChannelScreen::menu(QString value) {
    QPointer<ChannelScreen> self(this);
    if (value == u"link") {
        QCoro::Task<void> showing = showChannelLink(this, m_model, m_channel);
        co_await std::move(showing);
    } else if (value == u"info") {
        if (!m_model) co_return;
        // Remembered before the page opens, since m_channel may be replaced while it is on show.
        const bool wasOwner = m_channel.isOwner();
        QCoro::Task<void> showing = channel_settings::open(this, *m_model, m_model->byId(m_channel.id()).value_or(m_channel));
        co_await std::move(showing);
        if (!self || !m_model) co_return;
        // The owner may have deleted the channel there.
        if (const std::optional<ChannelInfo> fresh = m_model->byId(m_channel.id())) {
            takeChannel(*fresh);
        } else if (wasOwner) {
            // For the owner, a channel missing from the list closes this screen. For anyone else
            // it may simply be a channel that isn't followed, so the screen stays open.
            Navigator::closeRouteOf(this, {});
        }
    } else if (value == u"replies") {
        Navigator* root = Navigator::root(this);
        if (!root || !m_model) co_return;
        QCoro::Task<QVariant> shown =
            root->pushForResult(new ChannelRepliesScreen(*m_model, m_channel), QStringLiteral("ChannelRepliesScreen"));
        co_await std::move(shown);
    } else if (value == u"reply") {
        QCoro::Task<void> replying = replyPrivately(std::nullopt);
        co_await std::move(replying);
    } else if (value == u"report") {
        QCoro::Task<void> reporting = report();
        co_await std::move(reporting);
    } else if (value == u"unfollow") {
        QCoro::Task<void> leaving = unfollow();
        co_await std::move(leaving);
    }
}

// ---- Post actions ----

QCoro::Task<void> ChannelScreen::vote(ChannelPost post, int option) {
    if (!m_channel.following()) {
        toast(this, QStringLiteral("Follow the channel to vote."));
        co_return;
    }
    // The full choice is sent, not just the change. With one answer allowed, it is the tapped
    // option alone.
    QList<int> choice{option};
    // With several answers allowed, a tap switches one option and keeps the rest: from votes 0 and
    // 2, tapping 2 sends 0, and tapping 1 sends 0, 2, 1.
    if (post.pollMulti()) {
        choice.clear();
        bool had = false;
        for (const qint64 mine : post.myVotes()) {
            if (mine == option) {
                had = true;
            } else {
                choice << int(mine);
            }
        }
        if (!had) choice << option;
    }
    QPointer<ChannelScreen> self(this);
    try {
        if (!m_model) co_return;
        QCoro::Task<ChannelPost> voting = m_model->vote(m_channel, post, choice);
        const ChannelPost updated = co_await std::move(voting);
        if (self) replacePost(updated);
    } catch (const std::exception& failure) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't send your vote."), failure));
    }
}

QCoro::Task<void> ChannelScreen::react(ChannelPost post, QString emoji) {
    if (!m_channel.following()) {
        toast(this, QStringLiteral("Follow the channel to react."));
        co_return;
    }
    const std::optional<QString> mine = post.myReaction();
    // Tapping the emoji already chosen sends no value, which takes the reaction back; another
    // emoji is sent in its place.
    const std::optional<QString> sent = mine && *mine == emoji ? std::nullopt : std::optional(emoji);
    QPointer<ChannelScreen> self(this);
    try {
        if (!m_model) co_return;
        QCoro::Task<ChannelPost> reacting = m_model->react(m_channel, post, sent);
        const ChannelPost updated = co_await std::move(reacting);
        if (self) replacePost(updated);
    } catch (const std::exception& failure) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't send your reaction."), failure));
    }
}

QCoro::Task<void> ChannelScreen::openComments(ChannelPost post) {
    QPointer<ChannelScreen> self(this);
    if (!m_model) co_return;
    QCoro::Task<void> showing = showComments(this, m_model, m_channel, std::move(post));
    co_await std::move(showing);
    if (!self) co_return;
    // Once the comments close, the first page is fetched again so that the cards reflect what
    // happened there.
    QCoro::Task<void> reloading = load();
    co_await std::move(reloading);
}

// ---- Views ----

void ChannelScreen::saw(const ChannelPost& post) {
    // Views by people who can post are not counted, nor are scheduled or locked posts. m_seenIds
    // keeps a post from being reported twice by this screen, even when its card is made again.
    if (m_channel.canPost() || post.scheduled() || post.locked() || m_seenIds.contains(post.id())) return;
    m_seenIds.insert(post.id());
    m_pending.append(post.id());
    // The timer is started only when idle, so the batch leaves a fixed time after its first post,
    // and further posts scrolling by don't put it off.
    if (!m_viewsTimer->isActive()) m_viewsTimer->start(kViewsBatch);
}

void ChannelScreen::sendViews() {
    if (m_viewsTimer) m_viewsTimer->stop();
    if (m_pending.isEmpty()) return;
    // The ids are copied and the list is cleared before sending, so posts seen from now on start
    // the next batch. The task is the model's own, so it can also be started from the destructor.
    const QList<qint64> ids = m_pending;
    m_pending.clear();
    if (m_model) runDetached(m_model->sawPosts(m_channel, ids), "channel views");
}
