/*
 * Shows photos and videos full screen and a view-once photo in a dialog. A photo is decoded while
 * its page is built and handed to a widget that keeps zoom and offset within bounds. A video page
 * starts empty: load() runs a detached coroutine that fetches the bytes, makes and initialises a
 * player, and gives it to the page through keep(), or shows a reason instead. From then on each
 * new frame repaints the page and lets refresh() place the seek bar and play mark over the
 * picture. The page can be destroyed during any of these waits, so the coroutine reaches it only
 * through a QPointer and releases a player that the page never took.
 */
#include "ui/chat/attach/photo_viewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kViewSide = 4096;
constexpr qint64 kMaxBytes = 209'715'200;
constexpr int kOnceSide = 420;
constexpr int kSeekHeight = 16;  // the grip is taller than the track
constexpr int kSeekTrack = 4;

ColorFn white(int alpha = 255) {
    return [alpha] { return QColor(255, 255, 255, alpha); };
}

// The dark bar over a viewer: close, the heading, and the buttons at the end.
QWidget* viewerBar(QWidget* parent, const QString& who, const QString& when, RoundIconButton** close) {
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    *close = new RoundIconButton(Icon::Close, 40, 24, RoundIconButton::Look::Flat, bar);
    (*close)->setObjectName(QStringLiteral("viewer-close"));
    (*close)->setAccessibleName(QStringLiteral("Close"));
    (*close)->setInk(white());
    row->addWidget(*close);
    row->addSpacing(8);
    // The stretch gives the title all spare width, which pushes a Save button appended later to
    // the far end.
    row->addWidget(viewerTitle(who, when, bar), 1);
    return bar;
}

// Appends to a bar made by viewerBar: the cast below is unchecked and relies on that bar's layout
// being a QHBoxLayout.
RoundIconButton* saveButtonIn(QWidget* bar, std::function<void()> save) {
    auto* button = new RoundIconButton(Icon::FileDownload, 40, 24, RoundIconButton::Look::Flat, bar);
    button->setObjectName(QStringLiteral("viewer-save"));
    button->setAccessibleName(QStringLiteral("Save"));
    button->setToolTip(QStringLiteral("Save"));
    button->setInk(white());
    QObject::connect(button, &QAbstractButton::clicked, bar, [save] {
        if (save) save();
    });
    static_cast<QHBoxLayout*>(bar->layout())->addWidget(button);
    return button;
}

}  // namespace

QWidget* viewerTitle(const QString& title, const QString& subtitle, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("viewer-title"));
    auto* titles = new QVBoxLayout(box);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    auto* top = new ElidedLabel(title, AppFonts::font(16, QFont::DemiBold), white(), box);
    top->setObjectName(QStringLiteral("viewer-who"));
    auto* under = new TextLabel(subtitle, AppFonts::font(12.5), white(178), box);
    under->setObjectName(QStringLiteral("viewer-when"));
    titles->addWidget(top);
    titles->addWidget(under);
    return box;
}

QImage viewerPicture(const QByteArray& bytes) {
    return photo_tools::decodeCapped(bytes, kViewSide, kMaxBytes);
}

ZoomPhoto::ZoomPhoto(QImage picture, QWidget* parent) : QWidget(parent), m_picture(std::move(picture)) {
    setObjectName(QStringLiteral("zoom-photo"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The offset is kept while zooming and then pulled back into the new limits, so returning to zoom
// 1 centres the picture again.
void ZoomPhoto::setZoom(qreal zoom) {
    m_zoom = std::clamp(zoom, 1.0, kMaxZoom);
    keepInside();
    update();
}

void ZoomPhoto::wheelEvent(QWheelEvent* event) {
    // Qt reports 120 units for one notch of a common wheel; finer wheels send less and give
    // fractional steps.
    const qreal steps = event->angleDelta().y() / 120.0;
    // Zoom is multiplied, not added, so a notch up and a notch down cancel out unless a limit was
    // hit. Three notches up from 1 give 1.2 * 1.2 * 1.2 = 1.728.
    setZoom(m_zoom * std::pow(1.2, steps));
    event->accept();
}

void ZoomPhoto::mousePressEvent(QMouseEvent* event) {
    // Remembers the pointer relative to the offset, so the drag starts without a jump. Pressed at
    // x = 100 with offset 10, the grab is 90; moving to x = 130 makes the offset 40, the same 30
    // px the pointer travelled.
    m_grab = event->position() - m_offset;
    event->accept();
}

void ZoomPhoto::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    m_offset = event->position() - m_grab;
    keepInside();
    update();
}

void ZoomPhoto::resizeEvent(QResizeEvent*) {
    // A larger view leaves less overhang, so an offset that was allowed before may now be too big.
    keepInside();
}

// The picture fitted inside (never larger than it is) at the zoom.
QSizeF ZoomPhoto::fitted() const {
    QSizeF size = QSizeF(m_picture.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    // Undoes enlargement: a 300x200 picture in a 900x900 view scales to 900x600 and goes back to
    // 300x200. Checking the width is enough because the aspect ratio is kept. The zoom is applied
    // after this cap, so the user can still enlarge a small picture.
    if (size.width() > m_picture.width()) size = m_picture.size();
    return size * m_zoom;
}

// The picture moves only as far as its edges allow: no edge comes inside while it is larger than the view.
void ZoomPhoto::keepInside() {
    if (m_picture.isNull()) return;
    const QSizeF size = fitted();
    // Half of what sticks out is how far the picture may move each way: 1500 px wide in a 900 px
    // view allows -300 to 300. When it fits, the spare is 0 and the clamp forces it to the centre
    // on that axis.
    const qreal spareX = std::max<qreal>(0, (size.width() - width()) / 2);
    const qreal spareY = std::max<qreal>(0, (size.height() - height()) / 2);
    m_offset = QPointF(std::clamp(m_offset.x(), -spareX, spareX), std::clamp(m_offset.y(), -spareY, spareY));
}

void ZoomPhoto::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Bytes that did not decode leave a null picture; the page still opens and shows a
    // broken-image mark.
    if (m_picture.isNull()) {
        p.setFont(AppIcons::font(48));
        p.setPen(QColor(255, 255, 255, 160));
        p.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF size = fitted();
    const QRectF target(width() / 2.0 - size.width() / 2 + m_offset.x(), height() / 2.0 - size.height() / 2 + m_offset.y(),
                        size.width(), size.height());
    p.drawImage(target, m_picture);
}

PhotoScreen::PhotoScreen(const QByteArray& bytes, const QString& who, const QString& when,
                         std::function<void()> save, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("photo-screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    QWidget* bar = viewerBar(this, who, when, &m_close);
    connect(m_close, &QAbstractButton::clicked, this, &PhotoScreen::closeClicked);
    // Without a save function m_save stays null, so callers of saveButton() must expect that.
    if (save) m_save = saveButtonIn(bar, std::move(save));
    column->addWidget(bar);
    m_photo = new ZoomPhoto(viewerPicture(bytes), this);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 8, 16, 16);
    body->addWidget(m_photo, 1);
    column->addLayout(body, 1);
}

void PhotoScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

VideoSeekBar::VideoSeekBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("video-progress"));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Video progress"));
    setFixedHeight(kSeekHeight);
}

void VideoSeekBar::setPlayer(VideoPlayer* player) {
    m_player = player;
    update();
}

double VideoSeekBar::played() const {
    // The duration can be unknown, and the player may be gone since m_player is a QPointer; both
    // count as nothing played and avoid a division by zero.
    if (!m_player || m_player->durationMs() <= 0) return 0;
    return std::clamp(double(m_player->positionMs()) / double(m_player->durationMs()), 0.0, 1.0);
}

void VideoSeekBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The track fills only the lowest 4 px of the 16 px widget; the clear part above it still
    // takes presses, which makes the thin line easier to hit.
    const QRectF track(0, height() - kSeekTrack, width(), kSeekTrack);
    painter.fillRect(track, QColor(255, 255, 255, 77));
    painter.fillRect(QRectF(track.left(), track.top(), track.width() * played(), track.height()), Qt::white);
}

void VideoSeekBar::seekAt(double x) {
    if (!m_player || m_player->durationMs() <= 0 || width() <= 0) return;
    // While the button is held, moves keep arriving from outside the bar, so x can be negative or
    // beyond the width. Inside it, x = 150 on a 600 px bar is a share of 0.25, which in an 80 s
    // video seeks to 20000 ms.
    const double share = std::clamp(x / width(), 0.0, 1.0);
    m_player->seekTo(qint64(share * double(m_player->durationMs())));
    update();
}

void VideoSeekBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) seekAt(event->position().x());
}

void VideoSeekBar::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) seekAt(event->position().x());
}

// The bar lies inside the picture's box, so a release passed on to VideoScreen would count as a
// tap there and toggle playback.
void VideoSeekBar::mouseReleaseEvent(QMouseEvent* event) {
    // A seek is no tap on the picture.
    event->accept();
}

VideoScreen::VideoScreen(const QString& name, const QString& title, const QString& subtitle,
                         std::function<void()> save, QWidget* parent)
    : QWidget(parent), m_name(name) {
    setObjectName(QStringLiteral("video-screen"));
    // playerFor is shared by all video pages; a replacement has to be set before load() runs, and
    // one set before the first page is built is kept.
    if (!playerFor) playerFor = &video_io::controllerFor;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    RoundIconButton* close = nullptr;
    m_bar = viewerBar(this, title, subtitle, &close);
    connect(close, &QAbstractButton::clicked, this, &VideoScreen::closeClicked);
    if (save) {
        m_save = saveButtonIn(m_bar, std::move(save));
        m_save->setObjectName(QStringLiteral("video-save"));
    }
    column->addWidget(m_bar);
    // This stretch and its twin below the spinner keep the status text or spinner in the middle of
    // the space under the bar.
    column->addStretch(1);
    m_status = new TextLabel(QString(), AppFonts::body(), white(178), this);
    m_status->setObjectName(QStringLiteral("video-status"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->setContentsMargins(24, 24, 24, 24);
    m_status->hide();
    column->addWidget(m_status);
    m_spinner = new Spinner(40, 3.5, white(), this);
    m_spinner->setObjectName(QStringLiteral("video-loading"));
    column->addWidget(m_spinner, 0, Qt::AlignCenter);
    column->addStretch(1);
    // Over the picture, placed by placeOverlays.
    // A dim disc under the mark keeps it readable over a light picture.
    m_play = new RoundIconButton(Icon::PlayArrow, 96, 72, RoundIconButton::Look::Filled, this);
    m_play->setObjectName(QStringLiteral("video-play"));
    m_play->setFill([] { return QColor(0, 0, 0, 96); });
    m_play->setAccessibleName(QStringLiteral("Play"));
    m_play->setToolTip(QStringLiteral("Play"));
    m_play->hide();
    connect(m_play, &QAbstractButton::clicked, this, &VideoScreen::toggle);
    // The seek bar and play mark are in no layout; refresh() alone sets their place and
    // visibility, and they stay hidden until there is a frame.
    m_seek = new VideoSeekBar(this);
    m_seek->hide();
}

// Releasing is asynchronous and a destructor cannot wait, so ownership of the player moves into a
// detached task that outlives the page.
VideoScreen::~VideoScreen() {
    // The copy goes once the player has let go of it.
    if (m_player) runDetached(video_io::release(std::move(m_player)), "video");
}

void VideoScreen::load(Fetch fetch) {
    runDetached(run(QPointer<VideoScreen>(this), std::move(fetch), m_name), "video");
}

// Static, with its arguments taken by value: the fetch function and name live in the coroutine's
// own frame, and nothing here depends on the page surviving a wait. After each co_await, self must
// be tested again before use. Until keep() takes the player, this coroutine owns it and has to
// release it on each way out.
QCoro::Task<void> VideoScreen::run(QPointer<VideoScreen> self, Fetch fetch, QString name) {
    std::unique_ptr<VideoPlayer> made;
    try {
        QCoro::Task<std::optional<QByteArray>> fetching = fetch();
        const std::optional<QByteArray> bytes = co_await fetching;
        if (!self) co_return;
        // No bytes is an expected outcome with its own message, kept apart from fail(), which puts
        // "Can't play this video here" before an error.
        if (!bytes) {
            self->m_spinner->hide();
            self->m_status->setText(QStringLiteral("The video isn't on the server any more."));
            self->m_status->show();
            self->refresh();
            co_return;
        }
        made = playerFor(*bytes, name, false);
        // Turned into an exception so that a missing player is reported through the same handler
        // as a failed fetch or initialisation.
        if (!made) throw std::runtime_error("there is no video player");
        QCoro::Task<void> ready = made->initialise();
        co_await ready;
        // The page closed during initialisation; the player is released here because no page
        // destructor will do it.
        if (!self) {
            QCoro::Task<void> releasing = video_io::release(std::move(made));
            co_await releasing;
            co_return;
        }
        // Started before keep(), whose refresh() reads playing() to decide whether the play mark
        // shows.
        made->play();
        self->keep(std::move(made));
        co_return;
    } catch (const std::exception& error) {
        if (self) self->fail(problems::errorText(error));
    }
    // C++ forbids co_await inside a catch handler, so the release waits until after it. The
    // pointer is set here only when something failed after the player was made, such as
    // initialise(); if the fetch or the factory threw, it is null and there is nothing to release.
    if (made) {
        QCoro::Task<void> releasing = video_io::release(std::move(made));
        co_await releasing;
    }
}

void VideoScreen::keep(std::unique_ptr<VideoPlayer> player) {
    m_player = std::move(player);
    // The picture's size is known only from a frame, so each one also calls refresh(): the first
    // makes the overlays appear, later ones move the progress along.
    connect(m_player.get(), &VideoPlayer::frameChanged, this, [this] {
        update();
        refresh();
    });
    m_seek->setPlayer(m_player.get());
    m_status->clear();
    m_status->hide();
    m_spinner->hide();
    refresh();
    update();
}

void VideoScreen::fail(const QString& text) {
    m_spinner->hide();
    m_status->setText(QStringLiteral("Can't play this video here: ") + text);
    m_status->show();
    refresh();
    update();
}

void VideoScreen::toggle() {
    // Taps do nothing until keep() has handed over a player.
    if (!m_player) return;
    if (m_player->playing()) m_player->pause();
    else m_player->play();
    refresh();
    update();
}

// Fits the current frame into the area below the bar, enlarging small videos too. An empty result
// also means there is no player or no frame yet, and callers rely on that.
QRect VideoScreen::videoBox() const {
    if (!m_player) return {};
    const QImage frame = m_player->frame();
    if (frame.isNull()) return {};
    const QRect area = rect().adjusted(0, m_bar->height(), 0, 0);
    const QSize fitted = frame.size().scaled(area.size(), Qt::KeepAspectRatio);
    // QRect::center() rounds down for even sizes, and the + 1 makes up for it. On an 800x650 page
    // with a 50 px bar, a 1920x1080 frame fits as 800x450; the area's centre is y = 349, so the
    // top is 349 - 225 + 1 = 125, leaving 75 px above and below.
    return QRect(area.center().x() - fitted.width() / 2 + 1, area.center().y() - fitted.height() / 2 + 1,
                 fitted.width(), fitted.height());
}

// Brings both overlays in line with the player and the page size. Call it after anything that
// changes the player, its play state or the geometry.
void VideoScreen::refresh() {
    const QRect box = videoBox();
    const bool shown = m_player && !box.isEmpty();
    m_seek->setVisible(shown);
    m_play->setVisible(shown && !m_player->playing());
    if (shown) {
        // QRect::bottom() is the last row inside the box, so + 1 gives the edge: a box from 125
        // with height 450 has bottom 574, and the 16 px bar starts at 559.
        m_seek->setGeometry(box.left(), box.bottom() + 1 - m_seek->height(), box.width(), m_seek->height());
        m_play->move(box.center().x() - m_play->width() / 2, box.center().y() - m_play->height() / 2);
        m_play->raise();
        // Raised after the play mark, so in a low picture where the two overlap the seek bar stays
        // on top and can still be pressed.
        m_seek->raise();
        m_seek->update();
    }
}

QString VideoScreen::status() const {
    return m_status->text();
}

void VideoScreen::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && videoBox().contains(event->position().toPoint())) toggle();
    QWidget::mouseReleaseEvent(event);
}

void VideoScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout moves the overlays, so they have to follow the new size here.
    refresh();
}

void VideoScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect box = videoBox();
    // This also guards the drawing below: a box that is not empty implies that m_player is set and
    // has a frame.
    if (box.isEmpty()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(box, m_player->frame());
}

QCoro::Task<void> showPhotoScreen(QWidget* context, QByteArray bytes, QString who, QString when,
                                  std::function<void()> save) {
    Navigator* root = Navigator::root(context);
    // Without a root navigator no page is built and the call returns at once, just as if it had
    // been closed.
    if (!root) co_return;
    auto* page = new PhotoScreen(bytes, who, when, std::move(save));
    // The close handler runs later, so it holds guarded pointers, and it closes the page's own
    // route, found through routeOf, rather than whichever route is on top.
    QPointer<Navigator> navigator(root);
    QPointer<PhotoScreen> guard(page);
    QObject::connect(page, &PhotoScreen::closeClicked, page, [navigator, guard] {
        if (!navigator || !guard) return;
        if (Route* route = navigator->routeOf(guard)) navigator->close(route, {});
    });
    co_await root->pushForResult(page, QStringLiteral("PhotoScreen"), RouteKind::FullscreenDialog);
}

// Returned without a parent, so whoever receives the widget has to give it one or delete it.
QWidget* onceMiddle(const QByteArray& bytes) {
    auto* middle = new QWidget;
    middle->setObjectName(QStringLiteral("view-once-photo"));
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* picture = new QLabel(middle);
    picture->setAlignment(Qt::AlignCenter);
    const QImage image = photo_tools::decodeCapped(bytes, kOnceSide, kMaxBytes);
    // If the photo does not decode, the label stays blank and the note below is still shown.
    if (!image.isNull()) picture->setPixmap(QPixmap::fromImage(image));
    column->addWidget(picture);
    auto* note = new TextLabel(QStringLiteral("View once: this photo is gone when you close it."), AppFonts::small(),
                               [] { return AppColors::muted(); }, middle);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note);
    return middle;
}

QCoro::Task<void> showOnce(QWidget* context, QByteArray bytes) {
    co_await inform(context, QString(), onceMiddle(bytes), QStringLiteral("view-once"), QStringLiteral("Close"));
}
