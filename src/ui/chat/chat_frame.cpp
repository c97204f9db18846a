/*
 * Builds and paints the fixed pieces around a chat's messages: the top bar, the pinned bar and the
 * round jump button. The top bar makes its lasting widgets once in the constructor, and show()
 * then pushes a content struct into them. Only the avatar and the action buttons are made again,
 * each behind a string key of what it was last built from, so frequent calls with equal content
 * leave them standing. Clicks leave as signals, and nothing here changes the chat itself. The
 * pinned bar and the jump button have no child widgets and paint themselves from the few values
 * last given to them.
 */
#include "ui/chat/chat_frame.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

// One line of plain text cut with an ellipsis when it does not fit.
class TitleLine : public TextLabel {
public:
    using TextLabel::TextLabel;
    // The small minimum width lets a layout squeeze the line down to 16 pixels, so a long name is
    // cut instead of widening the bar.
    QSize minimumSizeHint() const override { return {16, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {QLabel::sizeHint().width(), QLabel::sizeHint().height()}; }

protected:
    // The cut is worked out at each paint against the current width, so text() keeps the full
    // string. Line breaks are drawn as spaces, since a name or status may hold them and there is
    // room for one line only.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        const QString line = QString(text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width()));
    }
};

QToolButton* iconButton(Icon icon, const QString& tip, const QString& key, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(key);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setAutoRaise(true);
    // The icon and the style sheet hold fixed colours, so both are set inside the theme callback;
    // set outside it, they would keep the colours of the old theme.
    Theme::follow(button, [button, icon] {
        button->setIcon(glyphIcon(icon, 22, AppColors::ink()));
        // A radius of 20 is half the fixed size of 40, which makes the hover ground a circle.
        button->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 20px; }"
                                             "QToolButton:hover { background: %1; }")
                                  .arg(AppColors::line().name()));
    });
    return button;
}

// A menu button offering "Voice call" and "Video call".
QToolButton* callMenu(const QString& key, QWidget* parent, std::function<void(bool video)> pick) {
    // The key names the button and, with suffixes, its entries and menu: "chat-call" gives
    // "chat-call-voice", "chat-call-video" and "chat-call-menu".
    QToolButton* button = iconButton(Icon::Call, QStringLiteral("Call"), key, parent);
    const QList<MenuItem> items{{QStringLiteral("voice"), QStringLiteral("Voice call"), Icon::Call, key + QStringLiteral("-voice")},
                                {QStringLiteral("video"), QStringLiteral("Video call"), Icon::Videocam, key + QStringLiteral("-video")}};
    // The items and the callback are captured by value, because the menu opens long after this
    // function has returned. The chosen key becomes the video flag: "video" is true and "voice" is
    // false.
    openMenuOnClick(
        button, [items] { return items; }, key + QStringLiteral("-menu"), key + QStringLiteral("-menu"), parent,
        [pick](const QString& chosen) { pick(chosen == u"video"); });
    return button;
}

QWidget* mark(Icon icon, const QString& tip, const QString& key, QWidget* parent) {
    auto* view = new IconView(icon, 16, &AppColors::muted, parent);
    view->setObjectName(key);
    view->setToolTip(tip);
    view->setAccessibleName(tip);
    return view;
}

// The title row: tapping it opens the chat's details.
class TitleRow : public QAbstractButton {
public:
    explicit TitleRow(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("chat-title-info"));
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);
    }
    // The fallback size serves until a layout is installed, which the top bar does right after
    // making the row.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, 48); }
    // This low minimum overrides what the row's layout would ask for, so a narrow bar can shrink
    // the title and keep its buttons.
    QSize minimumSizeHint() const override { return {60, 48}; }

protected:
    void paintEvent(QPaintEvent*) override {
        // Draws only the hover ground; the avatar, name and marks are child widgets that paint
        // themselves over it.
        if (!underMouse()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::line());
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
    // The paint code reads underMouse(), so both entering and leaving have to ask for a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};

}  // namespace

// ---- ChatTopBar ----

ChatTopBar::ChatTopBar(bool embedded, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chat-top-bar"));
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(TopBar::kSide, 0, 12, 1);
    row->setSpacing(6);

    // The cast gives both branches of the conditional one pointer type, which the connection below
    // can share.
    QAbstractButton* leading = embedded
                                   ? static_cast<QAbstractButton*>(iconButton(Icon::Close, QStringLiteral("Close"),
                                                                              QStringLiteral("chat-close"), this))
                                   : TopBar::makeBack(this);
    connect(leading, &QAbstractButton::clicked, this, &ChatTopBar::closeRequested);
    row->addWidget(leading);
    m_leading = leading;

    m_title = new TitleRow(this);
    auto* titleLayout = new QHBoxLayout(m_title);
    titleLayout->setContentsMargins(4, 4, 8, 4);
    titleLayout->setSpacing(10);
    // This slot keeps the avatar's place in the layout, so show() can delete the avatar and make
    // another without touching the layout.
    m_avatarSlot = new QWidget(m_title);
    m_avatarSlot->setFixedSize(kAvatar, kAvatar);
    m_avatarSlot->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLayout->addWidget(m_avatarSlot);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->setContentsMargins(0, 0, 0, 0);
    // The name alone, or the name over the status line, stands in the middle of the bar.
    lines->addStretch(1);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(4);
    m_name = new TitleLine(QString(), AppFonts::strong(), &AppColors::ink, m_title);
    m_name->setObjectName(QStringLiteral("chat-name"));
    m_name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    nameLine->addWidget(m_name, 0);
    m_marks = new QWidget(m_title);
    auto* markRow = new QHBoxLayout(m_marks);
    markRow->setContentsMargins(2, 0, 0, 0);
    markRow->setSpacing(4);
    // The tips of this mark and the next stay empty here because they contain durations; show()
    // writes them.
    m_disappearing = mark(Icon::Timer, {}, QStringLiteral("disappearing-mark"), m_marks);
    m_readDisappearing = mark(Icon::MarkEmailRead, {}, QStringLiteral("read-disappear-mark"), m_marks);
    m_muted = mark(Icon::VolumeOff, {}, QStringLiteral("muted-mark"), m_marks);
    markRow->addWidget(m_disappearing);
    markRow->addWidget(m_readDisappearing);
    markRow->addWidget(m_muted);
    nameLine->addWidget(m_marks, 0);
    // The stretch takes the spare width, so the marks stand right behind the name and not at the
    // far end of the row.
    nameLine->addStretch(1);
    lines->addLayout(nameLine);
    m_status = new TitleLine(QString(), AppFonts::small(), &AppColors::muted, m_title);
    m_status->setObjectName(QStringLiteral("chat-status"));
    // The ignored width policy keeps a long status out of the row's width; it takes what the name
    // line leaves and is cut to fit.
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lines->addWidget(m_status);
    lines->addStretch(1);
    titleLayout->addLayout(lines, 1);
    // Lets clicks on the name, the status or a mark fall through to the title row. It has to run
    // after these children are made. An avatar made later needs no such call, because its slot is
    // already transparent and that covers the slot's children.
    for (QWidget* child : m_title->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_title, &QAbstractButton::clicked, this, &ChatTopBar::infoRequested);
    row->addWidget(m_title, 1);

    // The search bar and the title have the same stretch and take turns in one place; show() makes
    // exactly one of them visible.
    m_search = new SearchBar(this);
    m_search->hide();
    connect(m_search, &SearchBar::edited, this, &ChatTopBar::searchEdited);
    connect(m_search, &SearchBar::submitted, this, &ChatTopBar::searchSubmitted);
    connect(m_search, &SearchBar::step, this, &ChatTopBar::searchStep);
    connect(m_search, &SearchBar::closed, this, &ChatTopBar::searchClosed);
    row->addWidget(m_search, 1);

    m_actions = new QHBoxLayout;
    m_actions->setSpacing(2);
    row->addLayout(m_actions);
}

// Having this name, the method hides QWidget::show() for callers that hold a ChatTopBar. It runs
// at each rebuild of the screen, so texts are written only when they differ.
void ChatTopBar::show(Session& session, const ChatInfo& chat, const ChatTopBarContent& content) {
    // The avatar: the other person's picture in a direct chat, letters for the notes-to-self chat, the
    // group's picture for every other chat.
    const bool person = chat.isDirect() && !chat.solo();
    // A direct chat named Ann gives "Ann|direct|0". A change in the name, the type or the solo
    // flag gives another key and so another avatar.
    const QString key = QStringLiteral("%1|%2|%3").arg(content.name, chat.type()).arg(chat.solo());
    if (key != m_avatarKey || !m_avatar) {
        m_avatarKey = key;
        delete m_avatar;
        if (person) {
            m_avatar = PersonAvatar::of(session, content.name, chat.other(), kAvatar, m_avatarSlot);
        } else if (chat.solo()) {
            m_avatar = new Avatar(content.name, kAvatar, false, m_avatarSlot);
        } else {
            m_avatar = new GroupAvatar(session, chat, kAvatar, m_avatarSlot);
        }
        m_avatar->setObjectName(QStringLiteral("chat-avatar"));
        m_avatar->setGeometry(0, 0, kAvatar, kAvatar);
        // A child added to a parent that is already on screen stays hidden until it is shown
        // explicitly.
        m_avatar->show();
    }
    if (m_name->text() != content.name) m_name->setText(content.name);
    m_name->setMaximumWidth(QWIDGETSIZE_MAX);
    if (m_status->text() != content.status) m_status->setText(content.status);
    m_status->setVisible(!content.status.isEmpty());
    m_disappearing->setVisible(!content.disappearing.isEmpty());
    m_disappearing->setToolTip(content.disappearing);
    m_disappearing->setAccessibleName(content.disappearing);
    m_readDisappearing->setVisible(!content.readDisappearing.isEmpty());
    m_readDisappearing->setToolTip(content.readDisappearing);
    m_readDisappearing->setAccessibleName(content.readDisappearing);
    m_muted->setVisible(content.muted);
    m_marks->setVisible(!content.disappearing.isEmpty() || !content.readDisappearing.isEmpty() || content.muted);
    m_title->setVisible(!content.searching);
    // The field starts empty each time the bar shows.
    if (content.searching && m_search->isHidden()) m_search->clear();
    // This must come after the clearing above, whose isHidden() test tells a newly opened search
    // from one that is already open and holds typed text.
    m_search->setVisible(content.searching);
    if (content.searching) m_search->setContent(content.search);
    rebuildActions(content);
}

TextField* ChatTopBar::searchField() const {
    return m_search->field();
}

// Compares a key of the wanted actions with the last one and returns when they are equal, so
// buttons keep their hover and focus through the many rebuilds. A change that leaves the key equal
// leaves the old buttons standing.
void ChatTopBar::rebuildActions(const ChatTopBarContent& content) {
    // The flags become digits in this order: a direct chat in a wide window, with both call
    // controls and nothing else, gives "0011000".
    QString key = QStringLiteral("%1%2%3%4%5%6%7")
                      .arg(content.liveLocations)
                      .arg(content.searching)
                      .arg(content.videoCall)
                      .arg(content.callMenu)
                      .arg(content.community)
                      .arg(content.groupCalls)
                      .arg(content.groupVideo);
    if (const auto& join = content.groupJoin)
        key += QStringLiteral("|join:%1:%2:%3:%4").arg(join->devices).arg(join->room).arg(join->video).arg(join->callLink);
    if (content.callLinkStart) key += QStringLiteral("|link:%1").arg(*content.callLinkStart);
    for (const ChatMenuEntry& entry : content.menu)
        key += QStringLiteral("|") + entry.key + QStringLiteral(":") + entry.text;
    if (key == m_actionsKey) return;
    m_actionsKey = key;
    // takeAt() hands over the layout item but not its widget, so both are deleted here. The nested
    // video layout does not exist; the items are plain widgets.
    while (QLayoutItem* item = m_actions->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Leaves the bar without actions during a search. The searching flag is part of the key, so
    // closing the search builds them again.
    if (content.searching) return;
    if (content.liveLocations) {
        QToolButton* pin = iconButton(Icon::LocationOn, QStringLiteral("Live locations"), QStringLiteral("chat-live-locations"), this);
        connect(pin, &QToolButton::clicked, this, &ChatTopBar::locationsRequested);
        m_actions->addWidget(pin);
    }
    if (content.videoCall) {
        QToolButton* video = iconButton(Icon::Videocam, QStringLiteral("Video call"), QStringLiteral("chat-video-call"), this);
        connect(video, &QToolButton::clicked, this, [this] { emit call(true); });
        m_actions->addWidget(video);
    }
    if (content.callMenu)
        m_actions->addWidget(callMenu(QStringLiteral("chat-call"), this, [this](bool video) { emit call(video); }));
    if (content.community) {
        QToolButton* community = iconButton(Icon::Groups, QStringLiteral("Community"), QStringLiteral("open-community"), this);
        connect(community, &QToolButton::clicked, this, &ChatTopBar::communityRequested);
        m_actions->addWidget(community);
    }
    // The group controls exclude each other: a running call to join comes first, then the start of
    // a call link's call, then the ordinary call buttons.
    if (content.groupCalls && content.groupJoin) {
        const ChatTopBarContent::Join join = *content.groupJoin;
        // With three devices, a voice room without a call link reads "Room (3)" and other calls
        // read "Join (3)".
        const QString label = join.room && !join.callLink ? QStringLiteral("Room (%1)") : QStringLiteral("Join (%1)");
        auto* button = new IconTextButton(join.room ? Icon::Mic : Icon::Call, label.arg(join.devices),
                                          IconTextButton::Look::Call, this);
        button->setObjectName(QStringLiteral("group-call-join"));
        connect(button, &QPushButton::clicked, this, [this, video = join.video] { emit groupCall(video); });
        m_actions->addWidget(button);
    } else if (content.groupCalls && content.callLinkStart) {
        const bool video = *content.callLinkStart;
        auto* button = new IconTextButton(video ? Icon::Videocam : Icon::Call, QStringLiteral("Join call"),
                                          IconTextButton::Look::Flat, this);
        button->setObjectName(QStringLiteral("call-link-start"));
        connect(button, &QPushButton::clicked, this, [this, video] { emit groupCall(video); });
        m_actions->addWidget(button);
    } else if (content.groupCalls) {
        if (content.groupVideo) {
            QToolButton* video =
                iconButton(Icon::Videocam, QStringLiteral("Group video call"), QStringLiteral("group-video-call"), this);
            connect(video, &QToolButton::clicked, this, [this] { emit groupCall(true); });
            m_actions->addWidget(video);
        }
        m_actions->addWidget(callMenu(QStringLiteral("group-call"), this, [this](bool video) { emit groupCall(video); }));
    }
    QToolButton* more = iconButton(Icon::MoreVert, QStringLiteral("More"), QStringLiteral("chat-menu"), this);
    QList<MenuItem> items;
    // An entry without a name of its own is named by its key, so the key "mute" would give
    // "chat-menu-mute".
    for (const ChatMenuEntry& entry : content.menu)
        items.append({entry.key, entry.text, std::nullopt,
                      entry.name.isEmpty() ? QStringLiteral("chat-menu-") + entry.key : entry.name});
    // The menu shows the items copied at this build. A changed key or text among the entries
    // changes the actions key, which replaces this button and its items.
    openMenuOnClick(
        more, [items] { return items; }, QStringLiteral("chatMenu"), QStringLiteral("chat-menu-list"), this,
        [this](const QString& key) { emit menuRequested(key); });
    m_actions->addWidget(more);
}

void ChatTopBar::paintEvent(QPaintEvent*) { TopBar::paintGround(this); }

// ---- PinnedBar ----

PinnedBar::PinnedBar(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("pinned-bar"));
    setCursor(Qt::PointingHandCursor);
    // The fixed vertical policy makes sizeHint() decide the bar's height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Stores the texts but does not make the bar visible, as it hides QWidget::show(); the owner calls
// setVisible() as well.
void PinnedBar::show(const QString& text, const QString& position) {
    if (text == m_text && position == m_position) return;
    m_text = text;
    m_position = position;
    setAccessibleName(position.isEmpty() ? text : text + QStringLiteral(", ") + position);
    // The height depends on whether there is a position, so the layout has to ask for the size
    // again.
    updateGeometry();
    update();
}

QSize PinnedBar::sizeHint() const {
    // Two lines need 54: 8 above, 20 for the text, 18 for the position and 8 below.
    return {200, m_position.isEmpty() ? 44 : 54};
}

void PinnedBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), AppColors::surface());
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppColors::line());
    painter.fillRect(QRect(0, 8, 3, height() - 16), AppColors::primary());
    painter.setFont(AppIcons::font(18));
    painter.setPen(AppColors::primary());
    painter.drawText(QRect(12, 0, 24, height()), Qt::AlignCenter, AppIcons::glyph(Icon::PushPin));
    const int left = 44;
    // The text starts right of the pin's box, which ends at 36, and leaves 16 at the right: a bar
    // 400 wide gives it 340.
    const QRect area(left, 0, width() - left - 16, height());
    const QString line = QString(m_text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter.setFont(AppFonts::body());
    painter.setPen(AppColors::ink());
    const QFontMetrics metrics(AppFonts::body());
    if (m_position.isEmpty()) {
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(line, Qt::ElideRight, area.width()));
        return;
    }
    painter.drawText(QRect(left, 8, area.width(), 20), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(line, Qt::ElideRight, area.width()));
    painter.setFont(AppFonts::small());
    painter.setPen(AppColors::muted());
    painter.drawText(QRect(left, 28, area.width(), 18), Qt::AlignLeft | Qt::AlignVCenter, m_position);
}

// ---- ToLatestButton ----

ToLatestButton::ToLatestButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("to-bottom"));
    setToolTip(QStringLiteral("Jump to the latest"));
    setAccessibleName(QStringLiteral("Jump to the latest"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void ToLatestButton::setCount(qint64 count) {
    if (count == m_count) return;
    m_count = count;
    update();
}

void ToLatestButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The widget is 52 by 50, so the circle of 40 leaves 6 at each side and 10 above it for the
    // badge.
    const QRectF circle(6, 10, kSize, kSize);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    // The half-pixel inset keeps the one-pixel outline inside the circle's square.
    painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setFont(AppIcons::font(24));
    painter.setPen(AppColors::ink());
    painter.drawText(circle, Qt::AlignCenter, AppIcons::glyph(Icon::DoubleArrowDown));
    if (m_count <= 0) return;
    const QString text = QString::number(m_count);
    const QFont font = AppFonts::font(11, QFont::Bold);
    // The minimum of 18 equals the badge's height, so a single digit stands in a circle. Wider
    // numbers stretch it: text 20 wide gives a badge of 30.
    const int width = std::max(18, QFontMetrics(font).horizontalAdvance(text) + 10);
    // The second value keeps the badge inside the widget. A badge 18 wide gets the smaller of 35
    // and 34, so it starts at 34 and ends at the right edge, 52.
    const QRectF badge(std::min<qreal>(circle.right() - width / 2.0 - 2, this->width() - width), 0, width, 18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::secondary());
    painter.drawRoundedRect(badge, 9, 9);
    painter.setFont(font);
    painter.setPen(AppColors::onSecondary());
    painter.drawText(badge, Qt::AlignCenter, text);
}
