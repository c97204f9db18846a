/*
 * Shows one person's status posts one after another, with progress bars, a header, the post itself
 * and a reply field or "Seen by" button. showItem() is the entry for each post: it marks the post
 * seen, prepares the shared StatusProgress and lets buildPost() replace the widgets. When the
 * progress completes, next() moves on, or closes after the last post. Taps, holds, dialogs and
 * typing all act by stopping or restarting that same progress. The coroutines hold the viewer in a
 * QPointer and check it after a wait, because it can be closed meanwhile.
 */
#include "ui/status/status_viewer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/media/photo_tools.h"
#include "core/media/status_video.h"
#include "core/session/session.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/status/status_icons.h"
#include "ui/status/status_progress.h"
#include "ui/status/status_video_view.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// A status picture is read at most this long on its longer side (a large window on a screen of two
// pixels per point), whatever size it claims.
constexpr int kReadSide = 2560;

constexpr int kBarHeight = 3;
constexpr int kBarGap = 4;
constexpr int kWordsPadding = 28;
// Used when the post has no media; words beside a picture or video take the smaller caption size
// below.
constexpr int kTextPostPoints = 28;
constexpr int kCaptionPoints = 18;

QColor white(double alpha = 1.0) {
    QColor colour(Qt::white);
    colour.setAlphaF(alpha);
    return colour;
}

const QString kDeleteTitle = QStringLiteral("Delete this status?");
const QString kDeleteText = QStringLiteral("It is removed for everyone who hasn't seen it yet, and from their devices.");

// One thin bar per post, side by side: full before the shown one, the progress on it, empty after.
class Segments : public QWidget {
public:
    // The bars keep no state of their own: count, index and value are asked for at each paint, so
    // a plain update() is enough after a change in the viewer. The viewer's tick handler relies on
    // this.
    Segments(std::function<int()> count, std::function<int()> index, std::function<double()> value, QWidget* parent)
        : QWidget(parent), m_count(std::move(count)), m_index(std::move(index)), m_value(std::move(value)) {
        setObjectName(QStringLiteral("status-viewer-bars"));
        setFixedHeight(kBarHeight);
        // Presses on the bars pass through to the viewer, so they count as taps or holds on the
        // post.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The filled share of each bar, in order.
    QList<double> fills() const {
        // With three posts, the second shown and its progress at 0.4, this gives 1.0, 0.4, 0.0.
        QList<double> shares;
        for (int i = 0; i < m_count(); ++i) shares << (i < m_index() ? 1.0 : i == m_index() ? m_value() : 0.0);
        return shares;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QList<double> shares = fills();
        // An empty list would make the width below a division by zero.
        if (shares.isEmpty()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The gaps are taken off first and the rest is shared equally: 308 px for three bars gives
        // (308 - 2 * 4) / 3 = 100 px each, starting at 0, 104 and 208.
        const double each = (width() - kBarGap * (shares.size() - 1)) / double(shares.size());
        for (int i = 0; i < shares.size(); ++i) {
            const QRectF bar(i * (each + kBarGap), 0, each, kBarHeight);
            painter.setBrush(white(0.24));
            painter.drawRoundedRect(bar, 1.5, 1.5);
            if (shares[i] <= 0) continue;
            painter.setBrush(white());
            painter.drawRoundedRect(QRectF(bar.topLeft(), QSizeF(each * shares[i], kBarHeight)), 1.5, 1.5);
        }
    }

private:
    std::function<int()> m_count;
    std::function<int()> m_index;
    std::function<double()> m_value;
};

// The picture of a photo post, fitted inside its area: a spinner while it comes, a broken-picture icon when
// it does not.
class StatusPicture : public QWidget {
public:
    StatusPicture(Session& session, Json media, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("status-viewer-picture"));
        // Lets taps and holds on the picture reach the viewer's own mouse handlers; children such
        // as the spinner are covered too.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_spinner = new Spinner(40, 3.5, [] { return QColor(Qt::white); }, this);
        m_spinner->setObjectName(QStringLiteral("status-viewer-picture-loading"));
        m_broken = new IconView(Icon::BrokenImage, 48, [] { return white(0.7); }, this);
        m_broken->setObjectName(QStringLiteral("status-viewer-picture-broken"));
        m_broken->hide();
        // The fetch gets guarded pointers, not this, because it can still be waiting when the user
        // has moved on and the widget is deleted.
        runDetached(fetch(QPointer<StatusPicture>(this), QPointer<Session>(&session), std::move(media)), "status");
    }
    // True once the fetch has ended, whether or not a picture came of it; broken() tells the two
    // apart.
    bool loaded() const { return m_done; }
    bool broken() const { return m_done && m_picture.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (m_picture.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scales up as well as down, keeping the proportions: a 1000 x 500 picture in a 600 x 600
        // area becomes 600 x 300 and is drawn 150 px from the top.
        const QSize fitted = m_picture.size().scaled(size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted),
                          m_picture);
    }
    void resizeEvent(QResizeEvent*) override {
        // Both marks are placed whether visible or not, so the broken icon is already centred when
        // fetch() swaps it in for the spinner.
        for (QWidget* mark : {static_cast<QWidget*>(m_spinner), static_cast<QWidget*>(m_broken)}) {
            const QSize size = mark->sizeHint();
            mark->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
        }
    }

private:
    // Static, with its arguments held by value in the coroutine, so nothing here depends on the
    // widget living through the wait. An ended session, a missing image and bytes that don't
    // decode all end the same way: m_picture stays null and the broken icon shows.
    static QCoro::Task<void> fetch(QPointer<StatusPicture> self, QPointer<Session> session, Json media) {
        std::optional<QByteArray> bytes;
        if (session) {
            QCoro::Task<std::optional<QByteArray>> pending = session->statusImage(std::move(media));
            bytes = co_await pending;
        }
        // The widget may have been deleted during the wait; no member can be touched before this
        // check.
        if (!self) co_return;
        self->m_done = true;
        if (bytes) self->m_picture = photo_tools::decodeCapped(*bytes, kReadSide, photo_tools::kOutsideBytes);
        self->m_spinner->hide();
        self->m_broken->setVisible(self->m_picture.isNull());
        self->update();
    }

    QImage m_picture;
    bool m_done = false;
    Spinner* m_spinner;
    IconView* m_broken;
};

// The words of a post: centred, bold and white, scrolling when long, in the middle of their area.
class PostWords : public QTextEdit {
public:
    PostWords(const QString& text, bool caption, QWidget* parent) : QTextEdit(parent) {
        setObjectName(QStringLiteral("status-viewer-text"));
        setReadOnly(true);
        // Without text interaction there is no selecting or link clicking, so a press on the words
        // can serve as a tap. The viewer picks these presses up through an event filter on the
        // viewport.
        setTextInteractionFlags(Qt::NoTextInteraction);
        setFocusPolicy(Qt::NoFocus);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setAutoFillBackground(false);
        // The view, its viewport and the palette's base all have to be see-through for the post's
        // colour, painted by the viewer, to show behind the words.
        viewport()->setAutoFillBackground(false);
        viewport()->setCursor(Qt::ArrowCursor);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::transparent);
        colours.setColor(QPalette::Text, Qt::white);
        setPalette(colours);
        setFont(AppFonts::font(caption ? kCaptionPoints : kTextPostPoints, QFont::Bold));
        document()->setDocumentMargin(kWordsPadding);
        QTextOption option = document()->defaultTextOption();
        option.setAlignment(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document()->setDefaultTextOption(option);
        // Other people's words: plain text, never markup.
        setPlainText(text);
        // Line height belongs to the text's blocks, so it is set after setPlainText(), which
        // replaces the whole content.
        QTextCursor all(document());
        all.select(QTextCursor::Document);
        QTextBlockFormat spacing;
        spacing.setLineHeight(130, QTextBlockFormat::ProportionalHeight);
        spacing.setAlignment(Qt::AlignHCenter);
        all.mergeBlockFormat(spacing);
    }

protected:
    // Centres the words vertically through a top margin on the viewport. The viewport's height
    // plus the current margin gives the full area, whatever margin is set. Area 400 and text 100:
    // free is 300 and the margin 150; the viewport shrinks to 250, and 250 + 150 - 100 is 300
    // again. Text taller than the area gets margin 0 and scrolls.
    void resizeEvent(QResizeEvent* event) override {
        QTextEdit::resizeEvent(event);
        const int free = viewport()->height() + m_top - int(document()->size().height());
        const int top = std::max(0, free / 2);
        if (top != m_top) {
            // Stored before the margin is applied, because setViewportMargins() resizes the
            // viewport and comes back into this handler. That second pass then finds the same
            // value and stops.
            m_top = top;
            setViewportMargins(0, top, 0, 0);
        }
    }

private:
    int m_top = 0;
};

// "Seen by" and the count with an eye, white on a translucent pill.
class SeenByButton : public QAbstractButton {
public:
    explicit SeenByButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("status-seen-by"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFont(AppFonts::font(14, QFont::DemiBold));
    }
    QSize sizeHint() const override {
        // Eye 20, gap 8 and 16 of padding at each end, matching the offsets in paintEvent(). Text
        // 70 px wide gives 130, and there the text area starts at 44 and is again 70 wide. Change
        // both places together.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 20 + 8 + 32, 40};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(hasFocus() ? QPen(white(0.8), 1.5) : Qt::NoPen);
        painter.setBrush(white(isDown() ? 0.30 : underMouse() ? 0.24 : 0.18));
        // Drawn one pixel inside the edge so that the 1.5 px focus outline isn't cut off.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0 - 1, height() / 2.0 - 1);
        painter.setPen(Qt::white);
        painter.setFont(AppIcons::font(20));
        const QRectF eye(16, 0, 20, height());
        painter.drawText(eye, Qt::AlignCenter, AppIcons::glyph(status_icons::kVisibility));
        painter.setFont(font());
        painter.drawText(QRectF(eye.right() + 8, 0, width() - eye.right() - 8 - 16, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// A free function with everything passed by value, so a message on its way doesn't depend on the
// viewer still existing. An ended session is thrown as an error to the awaiting caller rather than
// passed over as if the message had been sent.
QCoro::Task<void> sendReply(QPointer<Session> session, qint64 chatId, QString text, Json quote) {
    if (!session) throw std::runtime_error("The session has ended.");
    Session::TextOptions options;
    options.quote = std::move(quote);
    QCoro::Task<void> sending = session->sendText(chatId, text, options);
    co_await sending;
}

QCoro::Task<void> deleteVia(QPointer<Session> session, QString sid) {
    if (!session) throw std::runtime_error("The session has ended.");
    QCoro::Task<void> deleting = session->deleteStatus(sid);
    co_await deleting;
}

// True just for a whole JSON number: a missing key, a string such as "12" or a 12.0 gives false.
// It decides both whether a post gets a reply field and whether reply() goes ahead.
bool isIntegerKey(const Json& row, std::string_view key) {
    const Json* value = json::find(row, key);
    return value && value->is_number_integer();
}

}  // namespace

// Builds the fixed frame once: bars, header, and the empty body and bottom areas that buildPost()
// fills again for each post. The signals are connected and the starting post chosen before
// showItem() runs, as it starts the progress and needs those widgets.
StatusViewer::StatusViewer(Session& session, StatusGroup group, QWidget* parent)
    : QWidget(parent), m_session(&session), m_group(std::move(group)), m_items(m_group.posts),
      m_progress(new StatusProgress(this)), m_hold(new ClockTimer(this)) {
    setObjectName(QStringLiteral("status-viewer"));
    // Qt doesn't clear the background first, so paintEvent() must fill the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The page holds the keyboard focus itself, so no button shows a focus ring when it opens.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 16);
    column->setSpacing(0);

    m_segments = new Segments([this] { return int(m_items.size()); }, [this] { return m_index; },
                              [this] { return m_progress->value(); }, this);
    auto* bars = new QHBoxLayout;
    bars->setContentsMargins(12, 0, 12, 0);
    bars->addWidget(m_segments);
    column->addLayout(bars);

    // The header: whose posts and when, then the own entry's delete and the close button.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 10, 12, 6);
    header->setSpacing(4);
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    const QString name = m_group.mine ? QStringLiteral("My status") : m_group.name;
    auto* title = new ElidedLabel(name, AppFonts::font(16, QFont::DemiBold), [] { return white(); }, this);
    title->setObjectName(QStringLiteral("status-viewer-name"));
    who->addWidget(title);
    // Fully white: a post's lightest colour leaves a faded white under 4.5:1.
    m_time = new TextLabel(QString(), AppFonts::font(13), [] { return white(); }, this);
    m_time->setObjectName(QStringLiteral("status-viewer-time"));
    who->addWidget(m_time);
    // The stretch gives the name and time the free width and pushes the buttons to the right edge;
    // a long name is elided.
    header->addLayout(who, 1);
    QPointer<StatusViewer> self(this);
    if (m_group.mine) {
        auto* remove = new GlyphButton(Icon::Delete, QStringLiteral("Delete"), 44, this);
        remove->setObjectName(QStringLiteral("status-viewer-delete"));
        remove->setColour([] { return white(); });
        connect(remove, &QAbstractButton::clicked, this, [self] {
            if (self) runDetached(self->deleteShown(), "status");
        });
        header->addWidget(remove);
    }
    auto* closeButton = new GlyphButton(Icon::Close, QStringLiteral("Close"), 44, this);
    closeButton->setObjectName(QStringLiteral("status-viewer-close"));
    closeButton->setColour([] { return white(); });
    connect(closeButton, &QAbstractButton::clicked, this, [this] { close(); });
    header->addWidget(closeButton);
    column->addLayout(header);

    m_body = new QWidget(this);
    m_bodyColumn = new QVBoxLayout(m_body);
    m_bodyColumn->setContentsMargins(0, 0, 0, 0);
    m_bodyColumn->setSpacing(0);
    column->addWidget(m_body, 1);

    m_bottom = new QWidget(this);
    auto* bottomRow = new QHBoxLayout(m_bottom);
    bottomRow->setContentsMargins(20, 8, 20, 0);
    bottomRow->setSpacing(0);
    column->addWidget(m_bottom);

    connect(m_progress, &StatusProgress::ticked, m_segments, qOverload<>(&QWidget::update));
    // While a reply is being written the post holds, whatever starts the progress again (a video getting
    // ready, a hold let go), so the viewer never moves on or closes under the person typing.
    connect(m_progress, &StatusProgress::ticked, this, [this] {
        if (m_progress->running() && replying()) m_progress->stop();
    });
    connect(m_progress, &StatusProgress::completed, this, [this] {
        if (replying()) m_progress->stop();
        else next();
    });
    // The button is still down when the hold time is over, so this is a hold and no tap. The post
    // stops, and m_held tells releaseAt() to resume it instead of moving to another post.
    connect(m_hold, &ClockTimer::timeout, this, [this] {
        if (!m_pressed) return;
        m_held = true;
        m_progress->stop();
    });
    // Keeps the "Seen by" count current while the post is on screen; nothing else of the post is
    // rebuilt on a session change.
    connect(&session, &Session::changed, this, [this] { refreshLive(); });

    // Another person's entry starts at the first post not seen yet; mine, or one seen whole, at the first.
    if (!m_group.mine)
        for (int i = 0; i < m_items.size(); ++i)
            if (!json::flag(m_items[i], "seen")) {
                m_index = i;
                break;
            }
    showItem();
}

// The progress is a child object, deleted later than this body, in the base class destructors. It
// is stopped here so that it isn't left running while the viewer is taken apart.
StatusViewer::~StatusViewer() { m_progress->stop(); }

QColor StatusViewer::ground() const {
    if (m_items.isEmpty()) return Qt::black;
    return QColor::fromRgba(QRgb(json::optInt(m_items[m_index], "bg").value_or(kDefaultColour)));
}

void StatusViewer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Gives the page the focus at each showing, so the reply field doesn't start with it; a
    // focused field would count as replying and hold the post.
    setFocus();
}

void StatusViewer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ground());
}

void StatusViewer::showItem() {
    // With no posts the frame stays without a body, and the progress is never started from here.
    if (m_items.isEmpty()) return;
    Json& row = m_items[m_index];
    if (!m_group.mine && !json::flag(row, "seen")) {
        // Noted in the viewer's own row at once, without waiting for the session, so stepping back
        // to this post doesn't report it a second time.
        row["seen"] = true;
        if (m_session) runDetached(m_session->markStatusSeen(json::string(row, "sid")), "status");
    }
    // Set again for each post, since the view of an earlier video may have given the shared
    // progress another length.
    m_progress->setDuration(StatusProgress::kPostTime);
    // A video's view starts the progress once the video is ready (or has failed).
    if (isVideoStatus(row)) m_progress->reset();
    else m_progress->forward(0);
    // Comes after the progress is set up: a new StatusVideo is handed the progress to drive, and a
    // reset after that could undo what it started.
    buildPost();
}

void StatusViewer::buildPost() {
    const Json& row = m_items[m_index];
    const std::optional<QDateTime> at = parseUtcTime(json::string(row, "at"));
    // A time that can't be read leaves the label empty.
    m_time->setText(at ? whenLabel(at->toLocalTime()) : QString());

    // A video keeps its view while the same post shows; any other post gets new pieces.
    const QString sid = json::string(row, "sid");
    const QString mediaKey = QStringLiteral("status-video-") + sid;
    const std::optional<Json> media = json::optObject(row, "m");
    // The key property is set on video views alone, so a picture yields an empty string here and
    // never matches. The key carries the post's sid, which keeps one video's view from being
    // reused for another.
    const bool keepVideo = m_media && isVideoStatus(row) && m_media->property("key").toString() == mediaKey;
    // Hidden at once, as deleteLater() leaves the widget alive until control returns to the event
    // loop, and it would otherwise still take up room beside its successor.
    if (!keepVideo && m_media) {
        m_media->hide();
        m_media->deleteLater();
        m_media = nullptr;
    }
    // Must not be deleted directly: a tap on the words arrives through the event filter on this
    // widget's viewport and leads here by way of releaseAt(), next() and showItem(), so its
    // release event is still being handled.
    if (m_words) {
        m_words->hide();
        m_words->deleteLater();
        m_words = nullptr;
    }
    if (media && !m_media && m_session) {
        if (isVideoStatus(row)) {
            m_media = new StatusVideo(*m_session, *media, m_progress, m_body);
            m_media->setProperty("key", mediaKey);
        } else {
            m_media = new StatusPicture(*m_session, *media, m_body);
        }
        // The media goes above the words with stretch 4 against their 1, so it gets about four
        // fifths of the free height. Without media the words have the whole body.
        m_bodyColumn->insertWidget(0, m_media, 4);
        m_media->show();
    }
    auto* words = new PostWords(json::string(row, "b"), media.has_value(), m_body);
    // A text edit receives its mouse events on the viewport, not on itself, so that is where the
    // filter has to sit.
    words->viewport()->installEventFilter(this);
    m_words = words;
    m_bodyColumn->addWidget(m_words, 1);
    m_words->show();

    // The bottom: the reply field under another person's post in a direct chat, "Seen by" under mine.
    auto* bottomRow = static_cast<QHBoxLayout*>(m_bottom->layout());
    // The old controls go the same way as the words. Emptying the row afterwards deletes just its
    // layout items; without that, two more stretches would be left behind with each post.
    for (QWidget* old : {static_cast<QWidget*>(m_reply), static_cast<QWidget*>(m_seenBy)})
        if (old) {
            old->hide();
            old->deleteLater();
        }
    while (QLayoutItem* item = bottomRow->takeAt(0)) delete item;
    bottomRow->addStretch(1);
    // Cleared before the choice below, which may create neither control; replying() and
    // refreshLive() take a null pointer to mean that the post has none.
    m_reply = nullptr;
    m_seenBy = nullptr;
    QPointer<StatusViewer> self(this);
    if (!m_group.mine && isIntegerKey(row, "chat_id")) {
        TextFieldOptions options;
        options.hint = QStringLiteral("Reply to ") + m_group.name;
        m_reply = new TextField(options, m_bottom);
        m_reply->setObjectName(QStringLiteral("status-reply"));
        m_reply->setMinimumWidth(360);
        m_reply->setMaximumWidth(640);
        m_reply->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Lets eventFilter() see the editor gain focus and stop the progress at that moment.
        m_reply->editor()->installEventFilter(this);
        connect(m_reply, &TextField::submitted, this, [self] {
            if (self && self->m_reply) runDetached(self->reply(self->m_reply->text()), "status");
        });
        // Stretch 6 between two stretches of 1 asks for about three quarters of the row, within
        // the limits above. An 800 px wide viewer leaves 760 inside the margins, so about 570 for
        // the field; a 1040 px one would give 750 and is held to 640.
        bottomRow->addWidget(m_reply, 6);
    } else if (m_group.mine) {
        m_seenBy = new SeenByButton(m_bottom);
        connect(m_seenBy, &QAbstractButton::clicked, this, [self] {
            if (self) runDetached(self->showSeenBy(), "status");
        });
        bottomRow->addWidget(m_seenBy);
    }
    bottomRow->addStretch(1);
    // Another person's post without a whole-number chat_id has neither control, and the empty bar
    // is hidden so that the post gets its height.
    m_bottom->setVisible(m_reply || m_seenBy);
    refreshLive();
    update();
}

void StatusViewer::refreshLive() {
    // Does nothing unless one's own post is shown, so it can be called on any session change.
    if (!m_seenBy || m_items.isEmpty()) return;
    const Json seen = seenBy();
    const int count = seen.is_object() ? static_cast<int>(seen.size()) : 0;
    m_seenBy->setText(count == 0 ? QStringLiteral("Not seen yet") : QStringLiteral("Seen by ") + QString::number(count));
    // The button's size hint follows its text, so the layout has to be told when the wording
    // changes.
    m_seenBy->updateGeometry();
    m_seenBy->update();
}

Json StatusViewer::seenBy() const {
    // Gives an object in every case, empty when there are no posts or no "seen_by". For one's own
    // posts the session's record with the same sid comes first, because the viewer's rows aren't
    // refreshed when the session changes; the viewer's row serves when no such record is found.
    if (m_items.isEmpty()) return Json::object();
    const Json& shown = m_items[m_index];
    const Json* source = &shown;
    if (m_group.mine && m_session) {
        const QString sid = json::string(shown, "sid");
        for (const Json& record : m_session->statuses())
            if (json::string(record, "sid") == sid) {
                source = &record;
                break;
            }
    }
    return json::optObject(*source, "seen_by").value_or(Json::object());
}

void StatusViewer::next() {
    // A completion or tap that arrives after closing must not show a post or close a second time.
    if (m_closed) return;
    if (m_index + 1 < m_items.size()) {
        ++m_index;
        showItem();
    } else {
        close();
    }
}

void StatusViewer::previous() {
    if (m_closed || m_items.isEmpty()) return;
    if (m_index > 0) {
        --m_index;
        showItem();
    } else {
        // There is nothing before the first post, so it starts over.
        m_progress->forward(0);
    }
}

void StatusViewer::close() {
    if (m_closed) return;
    // Set before finished() is emitted, so a receiver that calls close() again gets no second
    // signal and no second route closing.
    m_closed = true;
    m_progress->stop();
    emit finished();
    Navigator::closeRouteOf(this);
}

// ---- Gestures ----

bool StatusViewer::replying() const {
    // Focus alone counts, even with nothing typed, and so does a draft left in an unfocused field.
    // Blanks without focus don't. The tick and completion handlers use this to hold the post.
    if (!m_reply) return false;
    return m_reply->editor()->hasFocus() || !m_reply->text().trimmed().isEmpty();
}

void StatusViewer::pressAt(const QPoint&) {
    // Every press starts as a possible tap; the timer turns it into a hold if the button is still
    // down after kHold.
    m_pressed = true;
    m_held = false;
    m_hold->start(kHold);
}

void StatusViewer::releaseAt(const QPoint& at) {
    // A release without a press recorded here, such as one that began in the reply bar, is
    // ignored.
    if (!m_pressed) return;
    m_pressed = false;
    m_hold->stop();
    if (m_held) {
        m_held = false;
        // Without a start value the progress goes on from where the hold stopped it.
        m_progress->forward();
        return;
    }
    // The left third goes back, the rest forward. In a viewer 900 px wide, x = 299 gives 897 and
    // goes back; x = 300 gives 900 and goes on.
    if (at.x() * 3 < width()) previous();
    else next();
}

void StatusViewer::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    event->accept();
    // The reply bar is no part of the post: a click beside the field is no tap.
    if (m_bottom->isVisible() && m_bottom->geometry().contains(event->position().toPoint())) {
        // Focusing the editor also sends it a FocusIn, which eventFilter() answers by stopping the
        // progress.
        if (m_reply) m_reply->editor()->setFocus(Qt::MouseFocusReason);
        return;
    }
    pressAt(event->position().toPoint());
}

void StatusViewer::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    event->accept();
    releaseAt(event->position().toPoint());
}

bool StatusViewer::eventFilter(QObject* watched, QEvent* event) {
    // Typing a reply holds the post.
    if (m_reply && watched == m_reply->editor() && event->type() == QEvent::FocusIn) m_progress->stop();
    if (m_words && watched == static_cast<QTextEdit*>(m_words)->viewport()) {
        const QEvent::Type type = event->type();
        // A second tap soon after the first comes as a double click: it is one more tap.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
            type == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // Positions come relative to the viewport, while releaseAt() compares them with
                // the viewer's full width.
                const QPoint at = static_cast<QWidget*>(watched)->mapTo(this, mouse->position().toPoint());
                if (type == QEvent::MouseButtonRelease) releaseAt(at);
                else pressAt(at);
                // Left-button events end here so the text edit doesn't handle them as well.
                // Others, such as the wheel, go on to it and still scroll long words.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Replies ----

QCoro::Task<void> StatusViewer::reply(QString text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || m_items.isEmpty() || !m_session) co_return;
    QPointer<StatusViewer> self(this);
    QPointer<Session> session = m_session;
    // A copy, because the viewer can move to another post during the waits below; the quote and
    // chat must stay those of the post being answered.
    const Json row = m_items[m_index];
    if (!isIntegerKey(row, "chat_id")) co_return;
    const qint64 chatId = json::optInt(row, "chat_id").value_or(0);
    const std::optional<Json> media = json::optObject(row, "m");
    std::optional<QByteArray> thumbnail;
    // A photo sent without a thumbnail gets one made from the photo itself.
    if (media && !isVideoStatus(row) && !media->contains("th")) {
        QCoro::Task<std::optional<QByteArray>> picture = session->statusImage(*media);
        const std::optional<QByteArray> bytes = co_await picture;
        if (!self) co_return;
        if (bytes) {
            QCoro::Task<std::optional<QByteArray>> made = status_video::statusThumb(*bytes);
            thumbnail = co_await made;
            if (!self) co_return;
        }
    }
    const Json quote = statusQuote(row, thumbnail);
    BusyOptions options;
    // The lambda holds copies and no viewer pointer, so the send works on its own data.
    options.done = QStringLiteral("Sent");
    QCoro::Task<bool> sending = busy(
        this, [session, chatId, trimmed, quote] { return sendReply(session, chatId, trimmed, quote); }, options);
    const bool sent = co_await sending;
    if (!self) co_return;
    // The field is cleared after success alone. After a failure the draft stays, and replying()
    // therefore keeps the post held despite the forward() below. The field is looked up again
    // because buildPost() may have replaced or removed it.
    if (sent && self->m_reply) self->m_reply->setText(QString());
    // A focused editor counts as replying, and the next tick would stop the progress again.
    if (self->m_reply) self->m_reply->editor()->clearFocus();
    self->m_progress->forward();
}

// ---- Own posts ----

QCoro::Task<void> StatusViewer::deleteShown() {
    if (m_items.isEmpty() || !m_group.mine) co_return;
    QPointer<StatusViewer> self(this);
    // Stopped before the question is asked, so the post can't run out and move on behind the
    // dialog.
    m_progress->stop();
    // Taken before the waits: the shown index may have changed by the time the answer comes, so
    // the post is found again by its sid.
    const QString sid = json::string(m_items[m_index], "sid");
    ConfirmOptions ask;
    ask.yes = QStringLiteral("Delete");
    ask.danger = true;
    QCoro::Task<bool> asking = confirm(this, kDeleteTitle, kDeleteText, ask);
    const bool yes = co_await asking;
    if (!self) co_return;
    if (!yes) {
        m_progress->forward();
        co_return;
    }
    QPointer<Session> session = m_session;
    QCoro::Task<bool> deleting = busy(this, [session, sid] { return deleteVia(session, sid); });
    co_await deleting;
    if (!self) co_return;
    // Gone from the viewer's list even when the deletion failed: the dialog has said so.
    for (int i = 0; i < m_items.size(); ++i)
        if (json::string(m_items[i], "sid") == sid) {
            m_items.removeAt(i);
            break;
        }
    if (m_items.isEmpty()) {
        close();
        co_return;
    }
    // The index now points at the following post, or at the new last one. Deleting the third of
    // three leaves min(2, 1) = 1; deleting the second keeps 1, which was the third.
    m_index = std::min(m_index, int(m_items.size()) - 1);
    showItem();
}

// Avoids saying the clock time twice: if both labels read "14:05" the result is "14:05", while
// "Yesterday" and "14:05" give "Yesterday 14:05". An unreadable time gives an empty text.
QString StatusViewer::seenTime(const QString& at) {
    const std::optional<QDateTime> time = parseUtcTime(at);
    if (!time) return {};
    const QDateTime local = time->toLocalTime();
    const QString day = timeLabel(local);
    const QString clock = clockLabel(local);
    return day == clock ? clock : day + u' ' + clock;
}

QCoro::Task<void> StatusViewer::showSeenBy() {
    QPointer<StatusViewer> self(this);
    // Holds the post while the sheet is open; the last line starts it again from the same place.
    m_progress->stop();
    const Json seen = seenBy();
    QList<std::pair<QString, QString>> viewers;  // chat id, time text
    for (auto it = seen.begin(); it != seen.end(); ++it)
        viewers.append({QString::fromStdString(it.key()), it->is_string() ? json::text(*it) : QString()});
    // Latest first, comparing the raw time texts, which works as long as they share one format
    // that sorts by date. Viewers without a time have an empty text and come last; equal times
    // keep their order.
    std::stable_sort(viewers.begin(), viewers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    QList<std::pair<QString, QString>> lines;  // name, time
    for (const auto& [key, at] : viewers) {
        bool number = false;
        const qint64 chatId = key.toLongLong(&number);
        // A key that is no number, a chat the session doesn't know or an ended session leads to
        // the name "Someone", so the viewer is still listed and counted.
        const std::optional<ChatInfo> chat = number && m_session ? m_session->chatById(chatId) : std::nullopt;
        lines.append({chat ? chat->personName() : QStringLiteral("Someone"), seenTime(at)});
    }
    // Captures the finished lines by value, so building the rows needs neither the viewer nor the
    // session. The callback for a result stays unnamed because the rows are just for reading.
    RowBuilder rows = [lines](std::function<void(QVariant)>) {
        QList<QWidget*> made;
        // With nobody yet the line under it says so; "Seen by 0" would say it twice.
        auto* title = new TextLabel(lines.isEmpty() ? QStringLiteral("Seen by") : QStringLiteral("Seen by ") + QString::number(lines.size()),
                                    AppFonts::font(16, QFont::Bold), &AppColors::ink);
        title->setObjectName(QStringLiteral("status-seen-title"));
        title->setContentsMargins(20, 12, 20, 8);
        made << title;
        if (lines.isEmpty()) {
            auto* none = new TextLabel(QStringLiteral("Nobody yet"), AppFonts::body(), &AppColors::muted);
            none->setObjectName(QStringLiteral("status-seen-nobody"));
            none->setContentsMargins(20, 4, 20, 16);
            made << none;
        }
        for (const auto& [name, time] : lines) {
            auto* line = new QWidget;
            line->setObjectName(QStringLiteral("status-seen-row"));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(20, 8, 20, 8);
            row->setSpacing(14);
            row->addWidget(new IconView(status_icons::kVisibility, 20, &AppColors::muted, line));
            auto* who = new ElidedLabel(name, AppFonts::body(), &AppColors::ink, line);
            who->setObjectName(QStringLiteral("status-seen-name"));
            row->addWidget(who, 1);
            auto* when = new TextLabel(time, AppFonts::font(13), &AppColors::muted, line);
            when->setObjectName(QStringLiteral("status-seen-time"));
            row->addWidget(when);
            made << line;
        }
        return made;
    };
    QCoro::Task<QVariant> sheet = showRowSheet(this, std::move(rows));
    co_await sheet;
    // The viewer may have gone while the sheet was open.
    if (self) self->m_progress->forward();
}
