/*
 * Draws one channel post as a card and turns input on it into callbacks. The constructor stacks
 * the blocks the post calls for, from the scheduled mark through file, poll and text to the bottom
 * row. It works from its own copies of the channel and the post, so the card keeps the state it
 * was built with and new counts need a new card. Photo bytes arrive later through a detached
 * coroutine that checks whether its widget still exists. A tap on the card itself matters only for
 * automatic feed posts, and the first paint reports the post as seen.
 */
#include "ui/channels/post_card.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/chat/labels.h"
#include "core/media/photo_tools.h"
#include "ui/channels/feed_post_sheet.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/formatted_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/long_press.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

QString viewsLabel(qint64 count) {
    // One decimal is kept below ten units and none from there on: 2,500 is under 10,000 and gives
    // "2.5K views", while 12,345 gives "12K views".
    auto scaled = [count](double unit, const char* suffix) {
        const double value = double(count) / unit;
        return QString::number(value, 'f', count < qint64(unit * 10) ? 1 : 0) + QLatin1String(suffix);
    };
    // The larger unit has to be tested first, or 2,500,000 would be counted in thousands. Zero
    // falls through to the last line and reads "0 views".
    if (count >= 1'000'000) return scaled(1'000'000, "M views");
    if (count >= 1'000) return scaled(1'000, "K views");
    if (count == 1) return QStringLiteral("1 view");
    return QString::number(count) + QStringLiteral(" views");
}

namespace {

// A post's photo is read at most this long on its longer side: the widest card on a screen of two
// pixels per point.
constexpr int kReadSide = 2048;

constexpr int kPad = 14;
constexpr qreal kRadius = 14;

// The photo of a photo post: a waiting placeholder with a spinner until the model gives the bytes, a
// broken picture after a failure, else the picture cropped to cover the width.
class PostPhoto : public QWidget {
public:
    // Starts loading at once, so building the widget is enough to ask for the photo. The height
    // stays at the waiting value until a picture has been decoded; a failed load keeps that height
    // as well.
    PostPhoto(ChannelsModel& model, const ChannelInfo& channel, const ChannelPost& post, std::function<void()> open)
        : m_open(std::move(open)) {
        setObjectName(QStringLiteral("post-photo-%1").arg(post.id()));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(PostCard::kPhotoWaiting);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_spinner = new Spinner(28, 3, &AppColors::primary, this);
        runDetached(fetch(QPointer<PostPhoto>(this), QPointer<ChannelsModel>(&model), channel, post), "channel photo");
    }
    bool failed() const { return m_failed; }
    bool shown() const { return !m_picture.isNull(); }

protected:
    void resizeEvent(QResizeEvent*) override {
        m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The position check means that a press dragged off the photo before the release opens
        // nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_open) m_open();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        painter.setClipPath(clip);
        if (!m_picture.isNull()) {
            // Expanding makes the picture cover the widget, and the overhang is cut off evenly. A
            // 400 by 300 picture in a 300 by 240 widget scales by 0.8 to 320 by 240, is drawn from
            // x = -10 and loses 10 pixels on each side.
            const QSize scaled = m_picture.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
            // The smooth scaling is costly, so its result is kept between paints and redone only
            // when the target size changes. Size alone is enough as the key because the picture is
            // set just once; code that replaces the picture must also clear this copy.
            if (m_scaled.size() != scaled)
                m_scaled = m_picture.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            painter.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), m_scaled);
            return;
        }
        // Reached both while waiting and after a failure. The spinner is a child widget and paints
        // itself over this fill.
        painter.fillRect(rect(), AppColors::line());
        if (m_failed) {
            painter.setFont(AppIcons::font(40));
            painter.setPen(AppColors::muted());
            painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
        }
    }

private:
    // Static, with guarded pointers and records passed by value, because the coroutine may outlive
    // both the widget and the constructor's arguments. The parameters live in the coroutine's
    // frame, so they stay valid across the suspension.
    static QCoro::Task<void> fetch(QPointer<PostPhoto> self, QPointer<ChannelsModel> model, ChannelInfo channel,
                                   ChannelPost post) {
        if (!model) co_return;
        try {
            QCoro::Task<std::optional<QByteArray>> asking = model->file(channel, post);
            const std::optional<QByteArray> bytes = co_await std::move(asking);
            // The card may have been destroyed during the wait, so the pointer is tested again
            // before any member is touched.
            if (!self || !bytes) co_return;
            QImage picture = photo_tools::decodeCapped(*bytes, kReadSide, photo_tools::kOutsideBytes);
            if (picture.isNull()) co_return;
            self->m_picture = std::move(picture);
            self->m_spinner->hide();
            // The height changes only now that there is a picture to fill it, which makes the
            // layout around the card move once, from 180 to 240.
            self->setFixedHeight(PostCard::kPhotoHeight);
            self->update();
        } catch (const std::exception&) {
            // An exception can also arrive after the widget has gone, so this path needs its own
            // test.
            if (!self) co_return;
            self->m_failed = true;
            self->m_spinner->hide();
            self->update();
        }
    }

    std::function<void()> m_open;
    Spinner* m_spinner;
    QImage m_picture;
    // The picture at the size last painted; null until the first paint with a picture.
    mutable QImage m_scaled;
    bool m_failed = false;
};

// One option of a poll: the mark, the text and the count over a thin bar filled to its share.
class PollOption : public QAbstractButton {
public:
    // Height of the bar and also the smallest width of its filled part.
    static constexpr int kBar = 5;
    // The share is the option's part of all votes cast, not of the voters: 3 votes out of 4 give
    // 0.75. A poll without votes has a total of 0, and the test avoids dividing by it.
    PollOption(const QString& text, qint64 count, qint64 total, bool mine, bool tappable)
        : m_count(count), m_share(total > 0 ? double(count) / double(total) : 0), m_mine(mine) {
        setText(text);
        setEnabled(tappable);
        setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setAccessibleName(text);
        setFont(AppFonts::withEmoji(AppFonts::font(14)));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    double share() const { return m_share; }
    bool mine() const { return m_mine; }
    // The text line takes 30 pixels and the bar 5, so a height of 39 leaves 4 free below the bar.
    // The vertical policy is fixed, which makes this hint the row's real height.
    QSize sizeHint() const override { return {200, 34 + kBar}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int line = 30;
        painter.setFont(AppIcons::font(18));
        painter.setPen(m_mine ? AppColors::primary() : AppColors::muted());
        painter.drawText(QRect(0, 0, 22, line), Qt::AlignVCenter | Qt::AlignLeft,
                         AppIcons::glyph(m_mine ? Icon::CheckCircle : Icon::RadioUnchecked));
        const QString count = QString::number(m_count);
        painter.setFont(AppFonts::font(13));
        // The count is measured first because the option's text gets only what is left. At a width
        // of 200 and a count 10 wide, the text has 200 - 28 - 10 - 10 = 152 pixels and is elided
        // beyond that.
        const int countWidth = painter.fontMetrics().horizontalAdvance(count);
        painter.setPen(AppColors::muted());
        painter.drawText(QRect(width() - countWidth, 0, countWidth, line), Qt::AlignVCenter | Qt::AlignRight, count);
        painter.setFont(font());
        painter.setPen(AppColors::ink());
        const QRect textBox(28, 0, width() - 28 - countWidth - 10, line);
        painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
        const QRectF bar(0, line, width(), kBar);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::line());
        painter.drawRoundedRect(bar, kBar / 2.0, kBar / 2.0);
        // An option without votes shows the empty track only. Any other gets at least the bar's
        // own height as width, so that the rounded ends keep their shape: 1 vote of 100 on a 200
        // pixel bar would be 2 wide and is drawn 5 wide.
        if (m_share > 0) {
            painter.setBrush(AppColors::primary());
            painter.drawRoundedRect(QRectF(bar.x(), bar.y(), std::max(bar.width() * m_share, double(kBar)), kBar),
                                    kBar / 2.0, kBar / 2.0);
        }
    }

private:
    qint64 m_count;
    double m_share;
    bool m_mine;
};

// The row of a video or another file: its icon, name and size, and a download mark.
class FileRow : public HoverRow {
public:
    FileRow(const ChannelPost& post) {
        setObjectName(QStringLiteral("post-file-%1").arg(post.id()));
        setAccessibleName(post.fileName());
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(12);
        row->addWidget(new IconView(post.kind() == u"video" ? Icon::Movie : Icon::Description, 30, &AppColors::primary));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedLabel(post.fileName(), AppFonts::withEmoji(AppFonts::font(14, QFont::DemiBold)), &AppColors::ink);
        name->setObjectName(QStringLiteral("post-file-name"));
        texts->addWidget(name);
        if (const std::optional<qint64> bytes = post.fileBytes())
            texts->addWidget(new TextLabel(sizeLabel(*bytes), AppFonts::font(12), &AppColors::muted));
        row->addLayout(texts, 1);
        row->addWidget(new IconView(Icon::FileDownload, 22, &AppColors::muted));
        // Lets clicks on the icons and labels reach the row, which is the button. This must come
        // after the nested layout is added, since only then do the name and size labels become
        // children of the row and turn up in the search.
        for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
};

// The label is made without a parent; the layout it is added to gives it one. An empty key leaves
// the object name unset.
TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, const QString& key = {}) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setWordWrap(true);
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

}  // namespace

PostCard::PostCard(ChannelsModel& model, const ChannelInfo& channel, const ChannelPost& post, PostActions actions,
                   QWidget* parent)
    : QWidget(parent), m_model(&model), m_channel(channel), m_post(post), m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("post-%1").arg(post.id()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(kPad, 12, kPad, 10);
    m_column->setSpacing(8);
    const int id = int(post.id());

    if (post.scheduled()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(new IconView(Icon::Schedule, 14, &AppColors::secondary));
        auto* mark = new TextLabel(QStringLiteral("Scheduled - only admins see it until then"), AppFonts::font(12),
                                   &AppColors::accentInk);
        mark->setObjectName(QStringLiteral("post-scheduled"));
        row->addWidget(mark, 1);
        m_column->addLayout(row);
    }
    // A locked post shows this line in place of its content, but the scheduled mark above and the
    // bottom row below still appear.
    if (post.locked()) {
        QFont italic = AppFonts::font(14);
        italic.setItalic(true);
        m_column->addWidget(wrapped(QStringLiteral("Can't open this post on this device."), italic, &AppColors::muted,
                                    QStringLiteral("post-locked")));
    } else {
        if (post.hasFile()) m_column->addWidget(fileBlock());
        if (post.fileExpired())
            m_column->addWidget(wrapped(QStringLiteral("The file was removed to free space."), AppFonts::font(13),
                                        &AppColors::muted, QStringLiteral("post-file-expired")));
        if (post.kind() == u"poll") m_column->addWidget(pollBlock());
        // For an automatic feed post the headline and source take the place of the text. The hand
        // cursor covers the card because a tap anywhere on its body opens the post.
        if (post.autoFeed()) {
            if (!post.headline().isEmpty())
                m_column->addWidget(wrapped(post.headline(), AppFonts::withEmoji(AppFonts::font(15, QFont::DemiBold)),
                                            &AppColors::ink, QStringLiteral("feed-headline-%1").arg(id)));
            QString line = QStringLiteral("Auto feed");
            if (const std::optional<QString> source = post.source(); source && !source->isEmpty())
                line += QStringLiteral(" · ") + *source;
            m_column->addWidget(wrapped(line, AppFonts::font(12), &AppColors::muted, QStringLiteral("feed-source-%1").arg(id)));
            // Only these cards get the hand, as a tap on the body of any other card does nothing.
            setCursor(Qt::PointingHandCursor);
        } else if (!post.text().isEmpty() && post.kind() != u"poll") {
            auto* text = new FormattedText(post.text(), AppFonts::withEmoji(AppFonts::font(15)), &AppColors::ink);
            text->setObjectName(QStringLiteral("post-text"));
            // A right click on the text opens the post's menu (which copies the text), as on the rest of the card.
            text->setContextMenuPolicy(Qt::NoContextMenu);
            m_column->addWidget(text);
        }
    }
    m_column->addSpacing(2);
    m_column->addWidget(bottomRow());
    // Gives touch users the same menu that a right click opens.
    if (m_actions.menu) new LongPress(this, [this] { m_actions.menu(); });
}

QWidget* PostCard::fileBlock() {
    if (m_post.kind() == u"photo") {
        // The model is held by a guarded pointer and may be gone. An empty widget is returned
        // then, so that the caller can add the result to the layout without a test.
        if (!m_model) return new QWidget;
        return new PostPhoto(*m_model, m_channel, m_post, m_actions.openFile);
    }
    auto* row = new FileRow(m_post);
    connect(row, &QAbstractButton::clicked, this, [this] {
        if (m_actions.openFile) m_actions.openFile();
    });
    return row;
}

QWidget* PostCard::pollBlock() {
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("post-poll"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Votes are keyed by the option's index, the same number the vote action is given. An option
    // missing from the map counts as 0.
    const QMap<qint64, qint64> votes = m_post.pollVotes();
    qint64 total = 0;
    // With several answers allowed, the total can exceed the number of voters. If 3 people give 3
    // votes to one option and 1 to another, the total is 4, the bars show 0.75 and 0.25, and the
    // line below still says "3 voted".
    for (const qint64 count : votes) total += count;
    const QList<qint64> myVotes = m_post.myVotes();
    const QSet<qint64> mine(myVotes.begin(), myVotes.end());
    column->addWidget(wrapped(m_post.pollQuestion(), AppFonts::withEmoji(AppFonts::font(15, QFont::Bold)), &AppColors::ink,
                              QStringLiteral("post-poll-question")));
    if (m_post.pollMulti())
        column->addWidget(wrapped(QStringLiteral("Pick any"), AppFonts::font(12), &AppColors::muted,
                                  QStringLiteral("post-poll-multi")));
    const QStringList options = m_post.pollOptions();
    // Options of a scheduled post are disabled, and a disabled button emits no click, so no vote
    // can be sent before the post is out.
    const bool tappable = !json::flag(m_post.data(), "scheduled");
    for (int i = 0; i < options.size(); ++i) {
        auto* option = new PollOption(options[i], votes.value(i, 0), total, mine.contains(i), tappable);
        option->setObjectName(QStringLiteral("post-poll-option-%1").arg(i));
        connect(option, &QAbstractButton::clicked, this, [this, i] {
            if (m_actions.vote) m_actions.vote(i);
        });
        column->addWidget(option);
    }
    column->addWidget(wrapped(QString::number(m_post.pollVoters()) + QStringLiteral(" voted"), AppFonts::font(12),
                              &AppColors::muted, QStringLiteral("post-poll-voters")));
    // The text of a poll is added here, under the voter count; the constructor leaves polls out of
    // its own text branch, so it does not appear twice.
    if (!m_post.text().isEmpty()) {
        auto* text = new FormattedText(m_post.text(), AppFonts::withEmoji(AppFonts::font(15)), &AppColors::ink);
        text->setObjectName(QStringLiteral("post-text"));
        // Qt leaves the context menu to the parent under this policy, so a right click on the text
        // ends up in the card's handler.
        text->setContextMenuPolicy(Qt::NoContextMenu);
        column->addWidget(text);
    }
    return block;
}

QWidget* PostCard::bottomRow() {
    auto* bottom = new QWidget;
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const int id = int(m_post.id());
    const std::optional<QString> mine = m_post.myReaction();
    QList<Chip*> chips;
    for (const auto& [emoji, count] : m_post.reactions()) {
        auto* chip = new Chip(emoji + u' ' + QString::number(count), true);
        chip->setObjectName(QStringLiteral("post-reaction"));
        chip->setFont(AppFonts::withEmoji(AppFonts::font(13)));
        chip->setTick(false);
        chip->setChecked(mine && *mine == emoji);
        // The click has already flipped the chip when this runs, so flipping it again restores the
        // state the post gives. The emoji is captured as a copy because the loop's binding is gone
        // by the time of a click.
        connect(chip, &QAbstractButton::clicked, this, [this, chip, emoji = emoji] {
            chip->setChecked(!chip->isChecked());  // the screen's answer redraws the card
            if (m_actions.react) m_actions.react(emoji);
        });
        chips << chip;
    }
    if (!chips.isEmpty()) {
        auto* group = new ChipRow;
        group->setObjectName(QStringLiteral("post-reactions"));
        group->setGap(6);
        group->setChips(chips);
        row->addWidget(group, 0, Qt::AlignVCenter);
    }
    // The button is built only when the action is set, which is why its handler calls the action
    // without testing it. Users who don't follow the channel see the existing chips but no button
    // to add another.
    if (m_channel.following() && !m_post.scheduled() && m_actions.pickReaction) {
        auto* add = new GlyphButton(Icon::AddReaction, QStringLiteral("Add reaction"), 32);
        add->setObjectName(QStringLiteral("post-add-reaction"));
        connect(add, &QAbstractButton::clicked, this, [this] { m_actions.pickReaction(); });
        row->addWidget(add, 0, Qt::AlignVCenter);
    }
    if (m_channel.interaction() == u"comments" && !m_post.scheduled()) {
        auto* comments = new IconTextButton(Icon::ChatBubbleOutline, QString::number(m_post.comments()),
                                            IconTextButton::Look::Quiet);
        comments->setObjectName(QStringLiteral("post-comments-%1").arg(id));
        comments->setAccessibleName(QStringLiteral("Comments"));
        comments->setFont(AppFonts::font(12));
        connect(comments, &QPushButton::clicked, this, [this] {
            if (m_actions.comments) m_actions.comments();
        });
        row->addWidget(comments, 0, Qt::AlignVCenter);
    }
    // Takes up the free width, so the reactions and comments stay on the left and the views and
    // time on the right.
    row->addStretch(1);
    // No value leaves out the eye and the count altogether, while a value of 0 is shown as "0
    // views".
    if (const std::optional<qint64> views = m_post.views()) {
        row->addWidget(new IconView(Icon::Visibility, 13, &AppColors::muted), 0, Qt::AlignVCenter);
        auto* count = new TextLabel(viewsLabel(*views), AppFonts::font(11), &AppColors::muted);
        count->setObjectName(QStringLiteral("post-views-%1").arg(id));
        row->addWidget(count, 0, Qt::AlignVCenter);
        row->addSpacing(6);
    }
    // Stays empty when the post has no creation time or it can't be parsed. The edited mark is a
    // prefix to the time, so it is left out as well in that case.
    QString time;
    if (const std::optional<QString> at = m_post.createdAt())
        if (const std::optional<QDateTime> when = serverTime(Json(at->toStdString()))) time = whenLabel(*when);
    if (!time.isEmpty() && m_post.edited()) time = QStringLiteral("edited · ") + time;
    auto* stamp = new TextLabel(time, AppFonts::font(11), &AppColors::muted);
    stamp->setObjectName(QStringLiteral("post-time"));
    row->addWidget(stamp, 0, Qt::AlignVCenter);
    return bottom;
}

void PostCard::openFeedLink() {
    // Every tap on the card body comes through here, so this test is what limits opening to
    // automatic feed posts that could be unlocked.
    if (!m_post.autoFeed() || m_post.locked()) return;
    runDetached(showFeedPost(this, m_model, m_channel, m_post), "feed post");
}

void PostCard::paintEvent(QPaintEvent*) {
    if (!m_seen) {
        // Set before the action runs, so a repaint caused by the action can't report the post a
        // second time.
        m_seen = true;
        if (m_actions.seen) m_actions.seen();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    // The half pixel inset puts the centre of the 1 pixel pen in the middle of the edge pixels; on
    // the bare rectangle half of the line would fall outside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

void PostCard::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    QWidget::mousePressEvent(event);
}

void PostCard::mouseReleaseEvent(QMouseEvent* event) {
    // A tap has to start and end on the card with the left button. Dragging in from elsewhere, or
    // off the card before the release, doesn't count.
    const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (tap) openFeedLink();
    QWidget::mouseReleaseEvent(event);
}

void PostCard::contextMenuEvent(QContextMenuEvent* event) {
    if (m_actions.menu) m_actions.menu();
    // Accepted even without a menu action, so the event doesn't travel on to the widgets behind
    // the card.
    event->accept();
}
