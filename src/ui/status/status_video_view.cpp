/*
 * Plays the video of one status, showing its still and a spinner until it is ready and a notice
 * when it can't play. load fetches the bytes and prepares a player, then ends in keep or fail, and
 * either one sets the progress going from 0. From there the progress leads: m_pacer keeps calling
 * keepInStep, which plays, pauses or rewinds the video to match. Letting go of a player takes a
 * wait, so it goes through the coroutine drop, even when the widget is already gone.
 */
#include "ui/status/status_video_view.h"

#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/status/status_icons.h"
#include "ui/status/status_progress.h"
#include "ui/status/still_cache.h"
#include "ui/theme/app_fonts.h"

using namespace std::chrono_literals;

namespace {

QColor dimWhite() {
    QColor colour(Qt::white);
    colour.setAlphaF(0.7);
    return colour;
}

// A picture centred in its box: filling it at its own aspect ratio (the video) or fitted inside (the still).
class PictureBox : public QWidget {
public:
    // The function is asked at each paint, so the box holds no picture of its own and an update()
    // is enough to show a new frame. The mouse passes through to the widget below.
    PictureBox(std::function<QImage()> picture, QWidget* parent) : QWidget(parent), m_picture(std::move(picture)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QImage picture = m_picture();
        if (picture.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // A 1920 × 1080 picture in a 400 × 800 box becomes 400 × 225 and starts at y 287.5.
        // Nothing is cropped.
        const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
        const QRectF box(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
        painter.drawImage(box, picture);
    }

private:
    std::function<QImage()> m_picture;
};

}  // namespace

// The extension is put in lower case and kept when it is 2 to 5 letters or digits: "MOV" gives
// "mov", while "m", "tar.gz" or none at all gives "mp4".
QString StatusVideo::nameOf(const Json& media) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]{2,5}$"));
    const std::optional<QString> given = json::optString(media, "ext");
    const QString lower = given ? given->toLower() : QString();
    const QString ext = pattern.match(lower).hasMatch() ? lower : QStringLiteral("mp4");
    return QStringLiteral("status-") + json::string(media, "media_id") + u'.' + ext;
}

// Owns the player in its own frame until the release is done, and touches no widget, so it can run
// on after the StatusVideo is destroyed.
QCoro::Task<void> StatusVideo::drop(std::unique_ptr<VideoPlayer> player) {
    QCoro::Task<void> releasing = video_io::release(std::move(player));
    co_await releasing;
}

StatusVideo::StatusVideo(Session& session, Json media, StatusProgress* progress, QWidget* parent)
    : QWidget(parent), m_progress(progress), m_pacer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("status-video"));
    // Filled only while empty, so a replacement set earlier stays. load calls it, so it must be
    // set before load starts.
    if (!playerFor) playerFor = &video_io::controllerFor;
    if (const std::optional<QString> th = json::optString(media, "th")) m_still = stillFromBase64(*th);
    m_playing = new PictureBox([this] { return m_player ? m_player->frame() : QImage(); }, this);
    m_playing->setObjectName(QStringLiteral("status-video-playing"));
    m_stillView = new PictureBox([this] { return m_still; }, this);
    m_stillView->setObjectName(QStringLiteral("status-video-still"));

    m_failedView = new QWidget(this);
    m_failedView->setObjectName(QStringLiteral("status-video-failed"));
    m_failedView->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* failedColumn = new QVBoxLayout(m_failedView);
    failedColumn->setSpacing(10);
    failedColumn->addStretch(1);
    auto* icon = new IconView(status_icons::kVideoOff, 48, &dimWhite, m_failedView);
    failedColumn->addWidget(icon, 0, Qt::AlignHCenter);
    auto* words = new TextLabel(QStringLiteral("This video can't play here"), AppFonts::font(15), &dimWhite, m_failedView);
    words->setAlignment(Qt::AlignHCenter);
    failedColumn->addWidget(words, 0, Qt::AlignHCenter);
    failedColumn->addStretch(1);

    m_spinner = new Spinner(40, 3.5, [] { return QColor(Qt::white); }, this);
    m_spinner->setObjectName(QStringLiteral("status-video-loading"));
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Each tick starts the next one while there is a player.
    connect(m_pacer, &ClockTimer::timeout, this, [this] {
        keepInStep();
        if (m_player) m_pacer->start(kPace);
    });
    refresh();
    // Started last: it runs at once up to its first wait, and a session already gone leads
    // straight to fail, whose refresh needs all the layers to exist.
    runDetached(load(QPointer<StatusVideo>(this), QPointer<Session>(&session), std::move(media)), "status video");
}

StatusVideo::~StatusVideo() {
    m_pacer->stop();
    // Released without waiting: the copy goes once the player has let go of it.
    if (m_player) runDetached(drop(std::move(m_player)), "status video");
}

// Works through self and session because either may vanish during a wait; self is checked again
// after each one. If the widget goes while the player is being prepared, the player is dropped
// here, since nobody else owns it.
QCoro::Task<void> StatusVideo::load(QPointer<StatusVideo> self, QPointer<Session> session, Json media) {
    std::unique_ptr<VideoPlayer> made;
    try {
        if (!session) throw std::runtime_error("not downloaded");
        QCoro::Task<std::optional<QByteArray>> fetch = session->statusVideo(media);
        const std::optional<QByteArray> bytes = co_await fetch;
        if (!bytes) throw std::runtime_error("not downloaded");
        if (!self) co_return;
        made = playerFor(*bytes, nameOf(media), false);
        if (!made) throw std::runtime_error("no player");
        QCoro::Task<void> ready = made->initialise();
        co_await ready;
        if (!self) {
            QCoro::Task<void> dropping = drop(std::move(made));
            co_await dropping;
            co_return;
        }
        // Moves the player out, which leaves "made" null, so the clean-up below runs only after a
        // failure.
        self->keep(std::move(made));
    } catch (const std::exception&) {
        // Download, opening, player and preparation failures all end in the failed state below.
    }
    // A failure of this load: the player made for it goes; the kept one (if any) stays.
    if (made) {
        // Stands after the handler because co_await isn't allowed inside a catch block.
        QCoro::Task<void> dropping = drop(std::move(made));
        co_await dropping;
    }
    if (self && !self->m_player) self->fail();
}

// Sets how long the progress runs: the video's own length, at most kLongest, or kPostTime when the
// player reports 0 or less. m_player is assigned before refresh, which decides by it what to show.
void StatusVideo::keep(std::unique_ptr<VideoPlayer> player) {
    const qint64 length = player->durationMs();
    std::chrono::milliseconds shown(length);
    if (length <= 0) shown = StatusProgress::kPostTime;
    else if (shown > kLongest) shown = kLongest;
    m_player = std::move(player);
    connect(m_player.get(), &VideoPlayer::frameChanged, m_playing, qOverload<>(&QWidget::update));
    refresh();
    if (m_progress) {
        m_progress->setDuration(shown);
        m_progress->forward(0);
    }
    m_pacer->start(kPace);
    m_player->play();
}

// The progress runs for a failed video too, for the time of an ordinary post.
void StatusVideo::fail() {
    m_failed = true;
    refresh();
    if (!m_progress) return;
    m_progress->setDuration(StatusProgress::kPostTime);
    m_progress->forward(0);
}

void StatusVideo::keepInStep() {
    if (!m_player || !m_progress || !m_player->initialised()) return;
    const bool running = m_progress->running();
    const qint64 length = m_player->durationMs();
    const qint64 position = m_player->positionMs();
    // With no length known the end is unknown, so it can always play on.
    const bool roomLeft = length <= 0 || length - position > kEndMarginMs;
    if (running && !m_player->playing() && roomLeft) m_player->play();
    else if (!running && m_player->playing()) m_player->pause();
    // The place in the video that matches the progress: at 0.3 of 10,000 ms it is 3,000 ms. A
    // progress set back to 0 thus takes the video back to its start.
    const qint64 target = qint64(double(m_progress->duration().count()) * m_progress->value());
    // The video never jumps forward to catch up with the progress, only back.
    if (position - target > kAheadMs) m_player->seekTo(target);
}

// A ready player shows alone. Before that the still, if there is one, lies under either the
// spinner or the failure notice, never both.
void StatusVideo::refresh() {
    const bool ready = m_player && m_player->initialised();
    m_playing->setVisible(ready);
    m_stillView->setVisible(!ready && hasStill());
    m_failedView->setVisible(!ready && m_failed);
    m_spinner->setVisible(!ready && !m_failed);
}

// The layers lie over one another without a layout, so each resize must place them: three fill the
// widget, the spinner keeps its own size in the middle.
void StatusVideo::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QWidget* layer : {m_playing, m_stillView, m_failedView}) layer->setGeometry(rect());
    const QSize spin = m_spinner->sizeHint();
    m_spinner->setGeometry(QRect(QPoint((width() - spin.width()) / 2, (height() - spin.height()) / 2), spin));
}
