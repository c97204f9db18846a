/*
 * Shows one call as a page and drives it from a CallManager: engine signals, a one-second tick,
 * resizes and taps on the tiles lead to refresh, which sets the texts, remakes the controls when
 * their key has changed and places the pictures. Call buttons ask the engine to act, and its
 * changed signal brings the new state back through engineChanged. Actions that wait run as
 * detached coroutines, which hold the page and the engine by QPointer and test the pointer again
 * before using it. A voice message after an unanswered call is held in m_rec and ended by a
 * RecorderStop, which can outlive the page.
 */
#include "ui/calls/call_screen.h"

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/bug_report.h"
#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_recording.h"
#include "core/calls/tones.h"
#include "core/chat/file_drops.h"
#include "core/media/voice_wave.h"
#include "core/session/session.h"
#include "ui/calls/call_haptic.h"
#include "ui/calls/call_info.h"
#include "ui/calls/sound_button.h"
#include "ui/kit/app_lifecycle.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kDisc = 64;
constexpr int kRoundWidth = 84;
constexpr int kControlsWidth = 640;
constexpr int kTileWidth = 110;
constexpr int kTileHeight = 150;
constexpr int kTileSide = 16;
constexpr int kTileTop = 56;
// Clears a tile at kTileTop: 56 + 150 of tile height ends at 206, which leaves a gap of 8 above
// 214.
constexpr int kTileLower = 214;
constexpr auto kVibrateEvery = std::chrono::milliseconds(1500);
// Compared with ">" on whole seconds, so the encryption text of a video call goes at the seventh
// second, not the sixth.
constexpr qint64 kQuietAfterSecs = 6;

QColor white() {
    return QColor(Qt::white);
}
QColor softWhite() {
    return QColor::fromRgba(0xCCFFFFFF);
}

// The controls' box: as wide as the controls need up to a width that keeps them together in the middle of a
// wide window.
class ControlsBox : public QWidget {
public:
    using QWidget::QWidget;
    // Only the width is fixed; the height still comes from the layout inside. The page's column
    // centres the box, so a wide window leaves it at 640 and a narrow one can squeeze it.
    QSize sizeHint() const override { return {kControlsWidth, QWidget::sizeHint().height()}; }
};

// A small video tile that answers a tap.
class TileView : public VideoView {
public:
    std::function<void()> tapped;
    using VideoView::VideoView;

protected:
    void mouseReleaseEvent(QMouseEvent*) override {
        if (tapped) tapped();
    }
};

// The black veil over the self preview while the call rings out.
class Veil : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor::fromRgba(0x66000000));
    }
};

// Over a video picture: a soft dark fall at the top and at the bottom, so the name, the status and the
// controls stay readable on any picture.
class Shade : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A third of the height, capped at 200: a picture 480 high gets a fall of 160, one 900
        // high gets 200. The lower fall works the same way with a half and 300.
        const int top = std::min(height() / 3, 200);
        QLinearGradient fall(0, 0, 0, top);
        fall.setColorAt(0, QColor::fromRgba(0x80000000));
        fall.setColorAt(1, QColor::fromRgba(0x00000000));
        painter.fillRect(QRect(0, 0, width(), top), fall);
        const int bottom = std::min(height() / 2, 300);
        QLinearGradient rise(0, height() - bottom, 0, height());
        rise.setColorAt(0, QColor::fromRgba(0x00000000));
        rise.setColorAt(1, QColor::fromRgba(0x99000000));
        painter.fillRect(QRect(0, height() - bottom, width(), bottom), rise);
    }
};

// Sends a finished clip to the chat and tells the outcome in a toast. The arguments are taken by
// value, so they live in the coroutine while it waits, even when the call page is gone by then. A
// missing or disposed session ends it silently; a failed send becomes a toast and is not passed on
// to the caller. Without a context widget the send still runs, just without a toast.
QCoro::Task<void> sendVoiceClip(QPointer<Session> session, qint64 chatId, VoiceClip clip, QPointer<QWidget> context) {
    if (!session || session->disposed()) co_return;
    Session::FileOptions options;
    options.extra = clip.extra();
    const QString kind = QStringLiteral("voice");
    try {
        QCoro::Task<void> sending = session->sendFile(chatId, clip.bytes, clip.name, kind, options);
        co_await sending;
    } catch (const std::exception& failure) {
        if (context)
            toast(context, QStringLiteral("Couldn't send the voice message: ") + problems::errorText(failure));
        co_return;
    }
    if (context) toast(context, QStringLiteral("Voice message sent."));
}

}  // namespace

// ---- ScreenAwake ----

void ScreenAwake::hold() {
    // The count is shared by every holder, so a hold must be matched by exactly one release.
    // CallScreen keeps that pairing with m_holdsAwake.
    ++s_count;
}

void ScreenAwake::release() {
    // A release without a hold leaves the count at zero; a negative count would swallow the next
    // hold.
    if (s_count >= 1) --s_count;
}

// ---- RecordingPill ----

RecordingPill::RecordingPill(bool show, bool mine, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("call-recording-pill"));
    set(show, mine);
}

// Safe to repeat with the same values, as refresh does on each tick. "mine" changes only the
// accessible name; the painted text is the same for both sides.
void RecordingPill::set(bool show, bool mine) {
    m_show = show;
    m_mine = mine;
    setAccessibleName(mine ? QStringLiteral("You are recording this call") : QStringLiteral("This call is being recorded"));
    setVisible(show);
    // sizeHint depends on m_show, so the layout has to ask for it again.
    updateGeometry();
    update();
}

// The text's width plus 14 on each side. The height of 30 goes with the corner radius of 15 in
// paintEvent, which makes the ends half circles, so change the two together.
QSize RecordingPill::sizeHint() const {
    if (!m_show) return {0, 0};
    const QFontMetrics metrics(AppFonts::font(13, QFont::Bold));
    return {metrics.horizontalAdvance(QStringLiteral("● Recording")) + 28, 30};
}

void RecordingPill::paintEvent(QPaintEvent*) {
    if (!m_show) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize pill = sizeHint();
    // The column can make the widget wider than its hint, so the pill is centred by hand in
    // whatever width it got.
    const QRectF box((width() - pill.width()) / 2.0, 0, pill.width(), pill.height());
    QPainterPath path;
    path.addRoundedRect(box, 15, 15);
    painter.fillPath(path, AppColors::fixedRed());
    painter.setPen(white());
    painter.setFont(AppFonts::font(13, QFont::Bold));
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("● Recording"));
}

// ---- CallRound ----

CallRound::CallRound(Icon icon, const QString& label, Disc disc, std::function<void()> tap, std::optional<bool> on,
                     QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_disc(disc) {
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // A value makes the button a switch that shows this state; no value leaves it a plain push
    // button without a checked state.
    if (on) {
        setCheckable(true);
        setChecked(*on);
        // Announced as a switch; the engine decides the state, not the tap.
        setAccessibleDescription(*on ? QStringLiteral("On") : QStringLiteral("Off"));
    }
    // Qt has already flipped a checkable button when clicked arrives, so the flip is taken back
    // before the tap runs. Nothing here uses the button after the tap, because a change in the
    // engine can lead to rebuildControls, which deletes the old controls with their buttons.
    connect(this, &QAbstractButton::clicked, this, [this, tap = std::move(tap)] {
        if (isCheckable()) setChecked(!isChecked());  // undo the toggle: the engine's change rebuilds
        if (tap) tap();
    });
}

// Changes the disc and the icon only; sizeHint and the painting work from m_size, so the label
// moves down along with a larger disc.
void CallRound::setDiscSize(int disc, int glyph) {
    m_size = disc;
    m_glyph = glyph;
    updateGeometry();
    update();
}

// At the standard disc of 64 the button is 84 wide, and a disc of 80 makes it 100. A label wider
// than that sets the width itself, with 4 to spare on each side. The height is the disc, a gap of
// 6 and one line of text.
QSize CallRound::sizeHint() const {
    const QFontMetrics metrics(AppFonts::font(12));
    return {std::max(kRoundWidth + m_size - kDisc, metrics.horizontalAdvance(text()) + 8), m_size + 6 + metrics.height()};
}

void CallRound::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc((width() - m_size) / 2.0, 0, m_size, m_size);
    QColor fill, ink = white();
    switch (m_disc) {
    case Disc::plain: fill = QColor::fromRgba(underMouse() ? 0x40FFFFFF : 0x2EFFFFFF); break;
    case Disc::marked:
        fill = white();
        ink = AppColors::callGround();
        break;
    case Disc::accent:
        fill = AppColors::callAccent();
        ink = AppColors::onGood();
        break;
    case Disc::red: fill = AppColors::fixedRed(); break;
    }
    // Drawn while the painter still has its default empty brush, so the focus mark is a ring and
    // not a filled disc.
    if (hasFocus()) {
        painter.setPen(QPen(softWhite(), 2));
        painter.drawEllipse(disc.adjusted(-3, -3, 3, 3));
    }
    painter.setPen(Qt::NoPen);
    // Over a video the controls keep a dark scrim under the disc's tint and under the label, so both read
    // on the brightest picture as on the call's ground.
    QColor scrim = AppColors::callGround();
    scrim.setAlphaF(0.75f);
    // The plain fill is a see-through white, so it needs the scrim beneath it. The scrim must go
    // down first, or it would darken the tint.
    if (m_disc == Disc::plain) {
        painter.setBrush(scrim);
        painter.drawEllipse(disc);
    }
    painter.setBrush(fill);
    painter.drawEllipse(disc);
    painter.setPen(ink);
    painter.setFont(AppIcons::font(m_glyph));
    painter.drawText(disc, Qt::AlignCenter, AppIcons::glyph(m_icon));
    const QFont labelFont = AppFonts::font(12);
    const QFontMetricsF metrics(labelFont);
    const QRectF labelArea(0, m_size + 6, width(), height() - m_size - 6);
    // The label's backing is the text plus 6 on each side, but never wider than the button: a text
    // of 60 gets 72, while one of 80 in a button of 88 is held to 88.
    const qreal labelWidth = std::min<qreal>(metrics.horizontalAdvance(text()) + 12, width());
    const QRectF label(labelArea.center().x() - labelWidth / 2, labelArea.top() - 1, labelWidth, metrics.height() + 2);
    painter.setBrush(scrim);
    painter.drawRoundedRect(label, label.height() / 2, label.height() / 2);
    painter.setPen(white());
    painter.setFont(labelFont);
    painter.drawText(labelArea, Qt::AlignHCenter | Qt::AlignTop, text());
}

// ---- CallWrapRow ----

CallWrapRow::CallWrapRow(int spacing, int runSpacing, QWidget* parent)
    : QWidget(parent), m_spacing(spacing), m_run(runSpacing) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// Takes the child over as its parent but places nothing; positions are set in resizeEvent.
// Children keep the order in which they were added.
void CallWrapRow::add(QWidget* child) {
    child->setParent(this);
    m_children.append(child);
}

// Measures with the same wrapping that resizeEvent uses for placing, so the height always fits the
// rows that will be made.
int CallWrapRow::heightForWidth(int width) const {
    return lay(width, false);
}

// Asks for the width of all children in a single row. Three children 84 wide with a spacing of 18
// give 84 + 102 + 102 = 288.
QSize CallWrapRow::sizeHint() const {
    int w = 0;
    for (QWidget* child : m_children) w += child->sizeHint().width() + (w ? m_spacing : 0);
    return {w, heightForWidth(w)};
}

// The row can shrink to the width of one standard button; at that width such buttons stand one
// below another, and the height is measured for that.
QSize CallWrapRow::minimumSizeHint() const {
    return {kRoundWidth, heightForWidth(kRoundWidth)};
}

void CallWrapRow::resizeEvent(QResizeEvent*) {
    lay(width(), true);
}

// Breaks the children into rows from left to right, then centres each row. It returns the height
// needed and moves the children only when "place" is true. With children 84 wide, a spacing of 18
// and a width of 300, the used width grows 84, 186, 288; a fourth child would need 390 and starts
// a new row.
int CallWrapRow::lay(int width, bool place) const {
    QList<QList<QWidget*>> rows{{}};
    int used = 0;
    for (QWidget* child : m_children) {
        const int w = child->sizeHint().width();
        // The first child of a row is taken even when it is wider than the row, so no row stays
        // empty in front of it.
        if (!rows.last().isEmpty() && used + m_spacing + w > width) {
            rows.append(QList<QWidget*>());
            used = 0;
        }
        used += (rows.last().isEmpty() ? 0 : m_spacing) + w;
        rows.last().append(child);
    }
    int y = 0;
    for (const QList<QWidget*>& row : rows) {
        int rowWidth = 0, rowHeight = 0;
        for (QWidget* child : row) {
            rowWidth += child->sizeHint().width() + (rowWidth ? m_spacing : 0);
            rowHeight = std::max(rowHeight, child->sizeHint().height());
        }
        // A row wider than the space gets a negative x and sticks out evenly on both sides.
        int x = (width - rowWidth) / 2;
        for (QWidget* child : row) {
            if (place) child->setGeometry(x, y, child->sizeHint().width(), child->sizeHint().height());
            x += child->sizeHint().width() + m_spacing;
        }
        y += rowHeight + m_run;
    }
    // Takes off the gap added after the last row. Without children the one empty row adds just
    // that gap, so the result is 0.
    return std::max(0, y - m_run);
}

// ---- CallRinger ----

CallRinger::CallRinger(QObject* owner) : m_owner(owner) {}

CallRinger::~CallRinger() {
    stop();
}

// Matches the sound to the call's status: ring for an incoming call, ringback for an outgoing one,
// silence otherwise. It is called for every engine change, so an unchanged sound returns early;
// otherwise a mute during ringing would start the ring from the beginning.
void CallRinger::follow(CallStatus status) {
    std::optional<QString> wanted;
    if (status == CallStatus::ringingIn) wanted = QStringLiteral("sounds/ring.wav");
    if (status == CallStatus::ringingOut) wanted = QStringLiteral("sounds/ringback.wav");
    if (wanted == m_asset) return;
    stop();
    if (!wanted) return;
    // Set before the player is made, so a sound that fails to load is logged once and not tried
    // again on every change while the status lasts.
    m_asset = wanted;
    ++m_starts;
    try {
        m_player = Tones::loop(*wanted, m_owner);
    } catch (const std::exception& error) {
        consoleLine("ringtone", errorText(error));
    }
    // Stands outside the try, so an incoming call still vibrates when its sound failed. The first
    // pulse is given by hand because the timer gives its own only after 1.5 seconds.
    if (status == CallStatus::ringingIn) {
        call_haptic::pulse();
        m_vibration = new QTimer(m_owner);
        m_vibration->setInterval(kVibrateEvery);
        QObject::connect(m_vibration, &QTimer::timeout, m_vibration, [] { call_haptic::pulse(); });
        m_vibration->start();
    }
}

// Can be called at any time and more than once: the pointers turn null when the player or the
// timer is deleted, here or by its owner. Clearing m_asset lets the next follow start the same
// sound again.
void CallRinger::stop() {
    if (m_vibration) delete m_vibration.data();
    m_asset.reset();
    if (m_player) delete m_player.data();
}

// ---- RecorderStop ----

RecorderStop::RecorderStop(std::shared_ptr<VoiceRec> recorder, bool keep) {
    // Stopping begins with the construction. The object has no parent and deletes itself when it
    // is done, so callers may drop the pointer, as startVoiceMessage does, and must not delete it.
    runDetached(run(std::move(recorder), keep), "voice message");
}

// Owns a share of the recorder until the stop is over, so the page can let go of its own share at
// once.
QCoro::Task<void> RecorderStop::run(std::shared_ptr<VoiceRec> recorder, bool keep) {
    QPointer<RecorderStop> self(this);
    std::optional<VoiceClip> clip;
    try {
        QCoro::Task<std::optional<VoiceClip>> stopping = recorder->stop(keep);
        clip = co_await stopping;
    } catch (const std::exception& error) {
        // A failed stop is logged and goes on with no clip. The signal below still has to be sent,
        // or a coroutine waiting in result would never wake.
        consoleLine("voice message", errorText(error));
    }
    if (!self) co_return;
    // The clip and the flag are set before the signal, and the deletion is only queued, so a
    // waiter woken by the signal can still read the clip.
    m_clip = std::move(clip);
    m_done = true;
    emit finished();
    deleteLater();
}

// Gives the clip at once when the stop is over, otherwise waits for finished. No clip comes back
// when it was thrown away, when stopping failed or when this object went away during the wait.
// Hold the object by QPointer before calling, since it deletes itself.
QCoro::Task<std::optional<VoiceClip>> RecorderStop::result() {
    QPointer<RecorderStop> self(this);
    if (!m_done) co_await qCoro(this, &RecorderStop::finished);
    if (!self) co_return std::nullopt;
    co_return std::optional<VoiceClip>(m_clip);  // a copy: the task would move from the member
}

// ---- CallScreen ----

CallScreen::CallScreen(CallManager& engine, QString name, QWidget* parent)
    : QWidget(parent), m_engine(&engine), m_name(std::move(name)) {
    setObjectName(QStringLiteral("call-screen"));
    // Tells Qt that the page covers its whole area itself, which paintEvent does by filling it. A
    // paintEvent that left a part out would leave stale pixels there.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_ringer = std::make_unique<CallRinger>(this);

    // Later children lie above earlier ones, so the order of creation is the order of depth: big
    // picture, self preview, veil, shade, then the scrolled texts and controls, and the tiles on
    // top.
    m_big = new VideoView(this);
    m_big->setObjectName(QStringLiteral("call-big-picture"));
    m_preview = new VideoView(this);
    m_preview->setObjectName(QStringLiteral("call-self-preview"));
    m_veil = new Veil(this);
    m_shade = new Shade(this);
    m_shade->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto tile = [this](const char* key, CallPic picture) {
        auto* view = new TileView(this);
        view->setObjectName(QLatin1String(key));
        view->setCorners(12, QColor::fromRgba(0xFF26252E));
        view->setCursor(Qt::PointingHandCursor);
        // The tap only changes which picture is chosen as the big one; refresh then checks the
        // choice against the available pictures and fills the views.
        view->tapped = [this, picture] {
            m_pics.tap(picture);
            refresh();
        };
        view->resize(kTileWidth, kTileHeight);
        return view;
    };

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("call-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(24, 0, 24, 0);
    m_column->setSpacing(0);
    m_topGap = new QWidget;
    m_column->addWidget(m_topGap);
    m_avatarBox = new QWidget;
    auto* avatarRow = new QHBoxLayout(m_avatarBox);
    avatarRow->setContentsMargins(0, 0, 0, 16);
    m_column->addWidget(m_avatarBox);
    m_title = new TextLabel(m_name, AppFonts::withEmoji(AppFonts::font(26, QFont::ExtraBold)), &white);
    m_title->setObjectName(QStringLiteral("call-name"));
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setWordWrap(true);
    m_column->addWidget(m_title);
    m_column->addSpacing(6);
    m_status = new TextLabel({}, AppFonts::font(16), &softWhite);
    m_status->setObjectName(QStringLiteral("call-status"));
    m_status->setAlignment(Qt::AlignHCenter);
    m_status->setWordWrap(true);  // a failed call's reason says what to do
    m_column->addWidget(m_status);
    m_column->addSpacing(8);
    auto* lock = new QWidget;
    lock->setObjectName(QStringLiteral("call-lock-row"));
    auto* lockRow = new QHBoxLayout(lock);
    lockRow->setContentsMargins(0, 0, 0, 0);
    lockRow->setSpacing(4);
    lockRow->addStretch(1);
    lockRow->addWidget(new IconView(Icon::Lock, 14, &softWhite));
    m_lockText = new TextLabel(QStringLiteral("End-to-End Encrypted"), AppFonts::font(13), &softWhite);
    m_lockText->setObjectName(QStringLiteral("call-encrypted"));
    lockRow->addWidget(m_lockText);
    // The page can outlive the engine, so the button tests the pointer when it is pressed rather
    // than when it is made.
    m_infoButton = new CallInfoButton([this] {
        if (m_engine)
            runDetached(call_info::showCallInfo(this, m_engine->relayOnly(), m_engine->routeLabel()), "call info");
    });
    lockRow->addWidget(m_infoButton);
    lockRow->addStretch(1);
    lock->setMinimumHeight(28);
    m_column->addWidget(lock);
    m_recording = new RecordingPill(false, false);
    m_column->addSpacing(10);
    m_column->addWidget(m_recording);
    m_unreachable = new TextLabel({}, AppFonts::font(14), &softWhite);
    m_unreachable->setObjectName(QStringLiteral("call-unreachable"));
    m_unreachable->setAlignment(Qt::AlignHCenter);
    m_unreachable->setWordWrap(true);
    m_unreachable->setContentsMargins(0, 12, 0, 0);
    m_column->addWidget(m_unreachable);
    // Takes up the free height, which pushes the controls to the bottom of a tall page.
    m_column->addStretch(1);
    // Also marks the place of the controls: rebuildControls inserts each new set just above this
    // gap.
    m_bottomGap = new QWidget;
    m_column->addWidget(m_bottomGap);
    m_scroll->setWidget(m_content);
    // Has to come after setWidget, which switches the background filling on again.
    m_content->setAutoFillBackground(false);  // the page's ground and pictures show through

    // The tiles lie over the page's text, so a tap on them reaches them.
    m_theirSecondTile = tile("call-tile-their-second", CallPic::theirSecond);
    m_mySecondTile = tile("call-tile-my-second", CallPic::mySecond);
    m_mineTile = tile("call-tile-mine", CallPic::mine);

    // Taken back in the destructor, so the two calls must stay paired.
    BugButtonHidden::add();
    applyAwake();
    m_tick = new ClockTimer(this);
    connect(m_tick, &ClockTimer::timeout, this, [this] {
        // Each tick starts the timer again. The tick is what moves the call's time and the voice
        // message's clock, since no engine change comes with them.
        m_tick->start(std::chrono::seconds(1));
        refresh();
    });
    m_tick->start(std::chrono::seconds(1));
    connect(&engine, &CallManager::changed, this, &CallScreen::engineChanged);
    connect(&CallAudio::instance(), &CallAudio::currentChanged, this, &CallScreen::refresh);
    m_pipAvailable = Pip::available();
    applyPip();
    // The changed signal tells only of later changes, so the status at opening has to be applied
    // by hand here, as applyAwake and applyPip are above.
    m_ringer->follow(engine.status());
    // A call can be over before its page opens, and then no change would come to close it. close
    // needs the route that holds this page, so the closing waits for the event loop instead of
    // running inside the constructor.
    const bool idleAtOpen = engine.status() == CallStatus::idle;
    QPointer<CallScreen> self(this);
    QTimer::singleShot(0, this, [self, idleAtOpen] {
        if (self && idleAtOpen) self->close();
    });
    refresh();
}

// Gives back what the page holds beyond itself: the hidden bug button, the engine's background
// state, the awake count, the armed Pip and the ringing. The flags make sure that only what was
// taken is released.
CallScreen::~CallScreen() {
    BugButtonHidden::remove();
    if (m_engine) m_engine->setBackground(false);
    if (m_holdsAwake) ScreenAwake::release();
    if (m_pipArmed) Pip::arm(false);
    m_ringer->stop();
    // A recording that is still open is thrown away. One that is being sent is no longer in m_rec
    // and goes on without the page. The limit callback is cleared first because the recorder lives
    // on until its stop is over.
    if (m_rec) {
        m_rec->onLimit = nullptr;
        stopRecorder(false);
    }
}

void CallScreen::showEvent(QShowEvent*) {
    // The window is looked up when the page is shown, since it may have no window of its own
    // before. Later show events find m_life set and do not connect a second time.
    if (m_life || !window()) return;
    m_life = new AppLifecycle(this);
    m_life->watch(window());
    connect(m_life, &AppLifecycle::stateChanged, this, [this](LifecycleState state) {
        if (!m_engine) return;
        m_engine->setBackground(state == LifecycleState::Hidden || state == LifecycleState::Paused);
    });
}

// Pictures of the call itself appear from connecting on; the ringing stage belongs to selfPreview.
// The two ask for different statuses, so they are never true together.
bool CallScreen::videoShown() const {
    return m_engine && m_engine->video() &&
           (m_engine->status() == CallStatus::connecting || m_engine->status() == CallStatus::active);
}

// Needs a local stream and a camera that is on; without them the ringing page keeps the avatar.
bool CallScreen::selfPreview() const {
    return m_engine && m_engine->video() && m_engine->status() == CallStatus::ringingOut && m_engine->localStream() &&
           !m_engine->cameraOff();
}

// The order matters: sound, awake state and Pip follow the new status first and the notice is
// taken, so all of them are handled even when the page closes right after.
void CallScreen::engineChanged() {
    if (!m_engine) return;
    CallManager& engine = *m_engine;
    m_ringer->follow(engine.status());
    // Asked once, at the first change that finds a video call active, and kept. A call that begins
    // as voice and gets video later is still asked then. Until the answer is there, the button for
    // both cameras is left out.
    if (!m_bothAsked && engine.video() && engine.status() == CallStatus::active) {
        m_bothAsked = true;
        m_bothOffered = BothCameras::available();
    }
    applyAwake();
    applyPip();
    const QString notice = engine.takeNotice();
    if (!notice.isEmpty()) toast(this, notice);
    // A running recording keeps the page open although the engine is idle. cancelVoiceMessage and
    // sendVoiceMessage then do the closing, because no further change may come.
    if (engine.status() == CallStatus::idle && !m_rec) {
        close();
        return;
    }
    refresh();
}

// Holds the screen awake for a video call until the engine is free. Comparing with m_holdsAwake
// means repeated calls change the shared count only when the wish changes, so hold and release
// stay in pairs.
void CallScreen::applyAwake() {
    const bool wanted = m_engine && m_engine->video() && !m_engine->free();
    if (wanted == m_holdsAwake) return;
    m_holdsAwake = wanted;
    if (wanted)
        ScreenAwake::hold();
    else
        ScreenAwake::release();
}

// Armed only while a video call is active. As with the awake state, m_pipArmed keeps Pip::arm from
// being called again on each change.
void CallScreen::applyPip() {
    const bool wanted = m_engine && m_engine->video() && m_engine->status() == CallStatus::active;
    if (wanted == m_pipArmed) return;
    m_pipArmed = wanted;
    Pip::arm(wanted);
}

// The voice message comes before every call status, because it is recorded while the call is
// already over. While calling out, a ringing device wins over "unreachable".
QString CallScreen::statusLine(const CallManager& engine, bool voiceMessage, bool full) {
    if (voiceMessage) return full ? QStringLiteral("Voice message ready to send") : QStringLiteral("Recording a voice message…");
    switch (engine.status()) {
    case CallStatus::idle: return {};
    case CallStatus::ringingOut:
        if (engine.ringing()) return QStringLiteral("Ringing…");
        if (engine.unreachable()) return QStringLiteral("Can't be reached right now");
        return QStringLiteral("Calling…");
    case CallStatus::ringingIn:
        return engine.video() ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call");
    case CallStatus::connecting: return QStringLiteral("Connecting…");
    case CallStatus::active: {
        if (!engine.startedAt()) return {};
        // A start time ahead of the clock counts as 0 and not as a negative time. A call begun 75
        // seconds ago passes 75,000 to clockText, which takes milliseconds.
        const qint64 seconds = std::max<qint64>(0, engine.startedAt()->secsTo(Clock::now()));
        return file_drops::clockText(seconds * 1000);
    }
    case CallStatus::ended: return engine.endReason().value_or(QStringLiteral("Call ended"));
    }
    return {};
}

// Brings the whole page in line with the engine. It keeps no state between runs that a second run
// would spoil, so any change, tick or resize may call it.
void CallScreen::refresh() {
    if (!m_engine) return;
    CallManager& engine = *m_engine;
    // The back step is blocked as long as the engine is not free, so a running call cannot be left
    // by accident through it.
    Navigator::setBackAllowed(this, engine.free());
    const bool video = videoShown();
    const bool preview = selfPreview();
    m_compact = m_scroll->viewport()->height() < kCompactBelow;
    m_topGap->setFixedHeight(m_compact ? 12 : 40);

    // The avatar, only without pictures.
    const int avatarSize = m_compact ? 64 : 110;
    auto* avatar = m_avatarBox->findChild<Avatar*>();
    // The avatar is replaced when the page passes between compact and full height, 64 against 110.
    // At an unchanged size it stays, so the ticks do not build a new one each second.
    if (avatar && avatar->avatarSize() != avatarSize) {
        delete avatar;
        avatar = nullptr;
    }
    if (!avatar) {
        avatar = new Avatar(m_name, avatarSize, false, m_avatarBox);
        avatar->setObjectName(QStringLiteral("call-avatar"));
        static_cast<QHBoxLayout*>(m_avatarBox->layout())->addWidget(avatar, 0, Qt::AlignHCenter);
    }
    m_avatarBox->setVisible(!video && !preview);

    m_status->setText(statusLine(engine, static_cast<bool>(m_rec), m_full));
    // A video call that has run for a few seconds drops the encryption text to leave the picture
    // clear. Before startedAt is set, the text stays.
    const bool quiet = video && engine.status() == CallStatus::active && engine.startedAt() &&
                       engine.startedAt()->secsTo(Clock::now()) > kQuietAfterSecs;
    m_lockText->setVisible(!quiet);
    m_infoButton->setVisible(engine.routeLabel().has_value() || engine.relayOnly());
    // Null while the call has no recording object, which hides the pill. When both sides record,
    // the pill speaks of your own recording.
    const CallRecording* rec = engine.recIfAny();
    m_recording->set(rec && (rec->recording() || rec->peerRecording()), rec && rec->recording());
    // The explanation is hidden as soon as a device rings or a voice message is being recorded, so
    // it never contradicts the status line.
    const bool unreachable =
        engine.status() == CallStatus::ringingOut && engine.unreachable() && !engine.ringing() && !m_rec;
    m_unreachable->setText(m_name + QStringLiteral(" isn't online on a device that can ring. They'll see a missed call when they're back."));
    m_unreachable->setVisible(unreachable);
    m_bottomGap->setFixedHeight(engine.status() == CallStatus::ringingIn ? 48 : 40);

    // Must run before placeVideo, which takes the big picture from m_pics: a picture that has just
    // ended would otherwise still be asked for.
    m_pics.keep(call_pics::available(engine));
    rebuildControls();
    placeVideo();
}

// Lays the pictures over the whole page and the tiles over them. During a video call the big view
// and the shade show; while it rings out the preview and the veil do. In a voice call all of them
// are hidden.
void CallScreen::placeVideo() {
    if (!m_engine) return;
    CallManager& engine = *m_engine;
    const bool video = videoShown();
    const bool preview = selfPreview();
    m_big->setGeometry(rect());
    m_big->setVisible(video);
    if (video) call_pics::show(m_big, call_pics::callPicView(engine, m_pics.big));
    m_shade->setGeometry(rect());
    m_shade->setVisible(video);
    m_preview->setGeometry(rect());
    m_veil->setGeometry(rect());
    m_preview->setVisible(preview);
    m_veil->setVisible(preview);
    if (preview) {
        m_preview->setRenderer(engine.localRenderer());
        m_preview->setFit(VideoView::Fit::cover);
        m_preview->setMirrored(engine.frontCamera());
    }
    // A tile shows its own picture, or the peer's main one while its own is the big one.
    auto showTile = [this, &engine, video](VideoView* tile, CallPic own, bool wanted, int x, int y) {
        tile->setVisible(video && wanted);
        if (!video || !wanted) return;
        tile->move(x, y);
        call_pics::show(tile, call_pics::callPicView(engine, m_pics.big == own ? CallPic::theirs : own));
        tile->raise();
    };
    const QList<CallPic> available = call_pics::available(engine);
    const bool mySecond = available.contains(CallPic::mySecond);
    // Measured from the right edge: a page 400 wide gives 400 - 16 - 110 = 274.
    const int right = width() - kTileSide - kTileWidth;
    showTile(m_theirSecondTile, CallPic::theirSecond, available.contains(CallPic::theirSecond), kTileSide, kTileTop);
    // My two tiles share the right side and must not both take the top. With the front camera,
    // "mine" is at 56 and the second at 214; with the other camera they change places. Without a
    // second picture "mine" stays at the top.
    showTile(m_mySecondTile, CallPic::mySecond, mySecond, right, engine.frontCamera() ? kTileLower : kTileTop);
    showTile(m_mineTile, CallPic::mine, available.contains(CallPic::mine), right,
             mySecond && !engine.frontCamera() ? kTileLower : kTileTop);
}

// The key becomes the object name, which controls() reports and by which a single button can be
// found.
CallRound* CallScreen::round(Icon icon, const QString& label, const QString& key, CallRound::Disc disc,
                             std::function<void()> tap, std::optional<bool> on) {
    auto* button = new CallRound(icon, label, disc, std::move(tap), on);
    button->setObjectName(key);
    return button;
}

void CallScreen::rebuildControls() {
    if (!m_engine) return;
    // The controls are made again only when what they show changed.
    const CallManager& engine = *m_engine;
    // Joins all the state on which the controls are chosen. refresh runs every second, and making
    // new buttons each time would lose the focus and any press in progress. When makeControls
    // starts to depend on something else that can change, add it here, or the old controls stay on
    // screen.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(int(engine.status()))
                            .arg(engine.video())
                            .arg(engine.muted())
                            .arg(engine.cameraOff())
                            .arg(engine.sharingScreen())
                            .arg(int(sound_button::shownSound(engine.speakerOn())))
                            .arg(QStringLiteral("%1%2%3").arg(bool(m_rec)).arg(m_full).arg(m_bothOffered))
                            .arg(engine.bothIfAny() && engine.bothIfAny()->on())
                            .arg(engine.unanswered() && engine.chatId().has_value());
    if (key == m_controlsKey && m_controls) {
        // Only the recorder's clock moves.
        if (auto* clock = m_controls->findChild<TextLabel*>(QStringLiteral("call-voice-clock")); clock && m_rec)
            clock->setText(voiceClock(m_rec->elapsed()));
        return;
    }
    m_controlsKey = key;
    // Deleting the box also takes it out of the column, which shifts the positions; that is why
    // the place is looked up again through m_bottomGap.
    delete m_controls;
    m_controls = makeControls();
    // On a wide window the controls keep together in the middle.
    m_column->insertWidget(m_column->indexOf(m_bottomGap), m_controls, 0, Qt::AlignHCenter);
}

// Builds the controls for the present state; the first case that fits wins: incoming call, voice
// message or unanswered call, finished call, running call. The recorder is tested before free(),
// so it keeps its Delete and Send buttons after the call is over. The tap handlers hold the engine
// and the page by QPointer, as either can go away before a tap.
QWidget* CallScreen::makeControls() {
    using Disc = CallRound::Disc;
    CallManager& engine = *m_engine;
    QPointer<CallManager> e = m_engine;
    QPointer<CallScreen> self(this);
    auto* box = new ControlsBox;
    box->setObjectName(QStringLiteral("call-controls"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Puts equal stretches before, between and after the items, so one button lands in the middle
    // and several spread evenly.
    auto spread = [column](QList<QWidget*> items) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        row->addStretch(1);
        for (QWidget* item : items) {
            row->addWidget(item);
            row->addStretch(1);
        }
        column->addLayout(row);
    };
    const CallStatus status = engine.status();
    const bool video = engine.video();
    const Icon callIcon = video ? Icon::Videocam : Icon::Phone;

    if (status == CallStatus::ringingIn) {
        auto* top = new CallWrapRow(18, 12);
        top->add(round(engine.muted() ? Icon::MicOff : Icon::Mic, engine.muted() ? QStringLiteral("Muted") : QStringLiteral("Mic on"),
                       QStringLiteral("call-mic"), engine.muted() ? Disc::marked : Disc::plain, [e] {
                           if (e) e->toggleMute();
                       }));
        if (video)
            top->add(round(engine.cameraOff() ? Icon::VideocamOff : Icon::Videocam,
                           engine.cameraOff() ? QStringLiteral("Camera off") : QStringLiteral("Camera on"),
                           QStringLiteral("call-camera"), engine.cameraOff() ? Disc::marked : Disc::plain, [e] {
                               if (e) runDetached(e->toggleCamera(), "call");
                           }));
        top->add(round(Icon::Message, QStringLiteral("Message"), QStringLiteral("call-message"), Disc::plain, [self] {
            if (self) runDetached(self->declineWithMessage(), "call");
        }));
        column->addWidget(top);
        column->addSpacing(28);
        QList<QWidget*> answers;
        answers << round(Icon::CallEnd, QStringLiteral("Decline"), QStringLiteral("call-decline"), Disc::red, [e] {
            if (e) runDetached(e->decline(), "call");
        });
        // Only a video call offers this second way to answer: it passes false to accept, while
        // Answer leaves the argument at its default.
        if (video)
            answers << round(Icon::Phone, QStringLiteral("Voice only"), QStringLiteral("call-voice-only"), Disc::accent, [e] {
                if (e) runDetached(e->accept(false), "call");
            });
        answers << round(callIcon, QStringLiteral("Answer"), QStringLiteral("call-answer"), Disc::accent, [e] {
            if (e) runDetached(e->accept(), "call");
        });
        spread(answers);
        return box;
    }
    if (m_rec || (status == CallStatus::ended && engine.unanswered() && engine.chatId())) {
        if (!m_rec) {
            // Read now and kept by the button together with "video", so calling again uses the
            // call shown here even if the engine's values change before the tap.
            const std::optional<qint64> chatId = engine.chatId();
            spread({round(Icon::Close, QStringLiteral("Close"), QStringLiteral("call-close"), Disc::plain, [self] {
                        if (self) self->dismiss();
                    }),
                    round(Icon::Mic, QStringLiteral("Voice message"), QStringLiteral("call-voice-message"), Disc::plain, [self] {
                        if (self) runDetached(self->startVoiceMessage(), "voice message");
                    }),
                    round(callIcon, QStringLiteral("Call again"), QStringLiteral("call-again"), Disc::accent, [e, chatId, video] {
                        if (e && chatId) e->start(*chatId, video);
                    })});
            return box;
        }
        auto* middle = new QWidget;
        middle->setObjectName(QStringLiteral("call-voice-recording"));
        auto* middleColumn = new QVBoxLayout(middle);
        middleColumn->setContentsMargins(0, 0, 0, 0);
        middleColumn->setSpacing(8);
        // At the time limit the red dot becomes a grey stop sign, since the recorder has been
        // stopped while the clip still waits for Send or Delete.
        auto* dot = new IconView(m_full ? Icon::Stop : Icon::FiberManualRecord, 22,
                                 m_full ? ColorFn([] { return QColor::fromRgba(0xFF9E9E9E); }) : ColorFn(&AppColors::fixedRed));
        dot->setObjectName(QStringLiteral("call-voice-dot"));
        middleColumn->addWidget(dot, 0, Qt::AlignHCenter);
        auto* clock = new TextLabel(voiceClock(m_rec->elapsed()), AppFonts::font(18), &white);
        // rebuildControls finds the clock by this name and changes its text in place, so the name
        // must match there.
        clock->setObjectName(QStringLiteral("call-voice-clock"));
        clock->setAlignment(Qt::AlignHCenter);
        middleColumn->addWidget(clock);
        spread({round(Icon::DeleteOutline, QStringLiteral("Delete"), QStringLiteral("call-voice-delete"), Disc::plain, [self] {
                    if (self) runDetached(self->cancelVoiceMessage(), "voice message");
                }),
                middle,
                round(Icon::Send, QStringLiteral("Send"), QStringLiteral("call-voice-send"), Disc::accent, [self] {
                    if (self) runDetached(self->sendVoiceMessage(), "voice message");
                })});
        return box;
    }
    if (engine.free()) {
        spread({round(Icon::Close, QStringLiteral("Close"), QStringLiteral("call-close"), Disc::plain, [self] {
            if (self) self->close();
        })});
        return box;
    }
    // Calling, connecting or in the call.
    auto* row = new CallWrapRow(18, 18);
    row->add(round(engine.muted() ? Icon::MicOff : Icon::Mic, engine.muted() ? QStringLiteral("Unmute") : QStringLiteral("Mute"),
                   QStringLiteral("call-mute"), engine.muted() ? Disc::marked : Disc::plain, [e] {
                       if (e) e->toggleMute();
                   }));
    // The sound button is lit and switched on for every route but the phone's own.
    const SoundRoute shown = sound_button::shownSound(engine.speakerOn());
    row->add(round(sound_button::iconOf(shown), sound_button::soundLabel(shown), QStringLiteral("call-sound"),
                   shown == SoundRoute::phone ? Disc::plain : Disc::marked, sound_button::tapFor(this, m_engine.data()),
                   shown != SoundRoute::phone));
    if (video) {
        // The disc is marked while the camera is on, unlike in the row for an incoming call, where
        // marked stands for a camera that is off.
        row->add(round(engine.cameraOff() ? Icon::VideocamOff : Icon::Videocam, QStringLiteral("Camera"),
                       QStringLiteral("call-camera"), engine.cameraOff() ? Disc::plain : Disc::marked,
                       [e] {
                           if (e) runDetached(e->toggleCamera(), "call");
                       },
                       !engine.cameraOff()));
        row->add(round(Icon::Cameraswitch, QStringLiteral("Flip"), QStringLiteral("call-flip"), Disc::plain, [e] {
            if (e) runDetached(e->switchCamera(), "call");
        }));
        if (m_bothOffered) {
            // The object for both cameras may not exist yet, which counts as off.
            const bool on = engine.bothIfAny() && engine.bothIfAny()->on();
            row->add(round(on ? Icon::CameraFront : Icon::CameraRear, on ? QStringLiteral("One camera") : QStringLiteral("Both cameras"),
                           QStringLiteral("call-both"), on ? Disc::marked : Disc::plain, [self, e] {
                               if (!e) return;
                               // The coroutine gets the pointers as parameters because parameters
                               // are copied into its frame. Captures would belong to the lambda,
                               // which is gone after the first wait.
                               QPointer<CallScreen> page = self;
                               QPointer<CallManager> engine = e;
                               runDetached(
                                   [](QPointer<CallScreen> page, QPointer<CallManager> engine) -> QCoro::Task<void> {
                                       QCoro::Task<std::optional<QString>> toggling = engine->both().toggle();
                                       const std::optional<QString> text = co_await toggling;
                                       // The toggle may bring a text for the user; it is shown
                                       // only if the page is still there after the wait.
                                       if (text && page) toast(page, *text);
                                   }(page, engine),
                                   "call");
                           }));
        }
        if (m_pipAvailable)
            row->add(round(Icon::PictureInPicture, QStringLiteral("Float"), QStringLiteral("call-float"), Disc::plain,
                           [] {
                               runDetached([]() -> QCoro::Task<void> { co_await Pip::enter(); }(), "call");
                           }));
        // Asked of the class and not of this call: where sharing is not possible at all, the
        // button is left out.
        if (CallManager::canShareScreen())
            row->add(round(engine.sharingScreen() ? Icon::StopScreenShare : Icon::ScreenShare,
                           engine.sharingScreen() ? QStringLiteral("Stop sharing") : QStringLiteral("Share screen"),
                           QStringLiteral("call-share"), engine.sharingScreen() ? Disc::marked : Disc::plain, [self, e] {
                               if (!e) return;
                               // The pointers go in as parameters for the same reason as with both
                               // cameras above.
                               QPointer<CallScreen> page = self;
                               QPointer<CallManager> engine = e;
                               runDetached(
                                   [](QPointer<CallScreen> page, QPointer<CallManager> engine) -> QCoro::Task<void> {
                                       QCoro::Task<std::optional<QString>> sharing = engine->toggleScreenShare();
                                       const std::optional<QString> text = co_await sharing;
                                       if (text && page) toast(page, *text);
                                   }(page, engine),
                                   "call");
                           }));
    }
    column->addWidget(row);
    column->addSpacing(18);
    spread({round(Icon::CallEnd, QStringLiteral("End"), QStringLiteral("call-end"), Disc::red, [e] {
        if (e) runDetached(e->hangUp(), "call");
    })});
    return box;
}

// Lists the keys of the buttons now on screen; it is empty before the first controls are made.
// Widgets that are not a CallRound, such as the voice clock, are left out.
QStringList CallScreen::controls() const {
    QStringList keys;
    if (!m_controls) return keys;
    for (const CallRound* button : m_controls->findChildren<CallRound*>()) keys << button->objectName();
    return keys;
}

void CallScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::callGround());
}

void CallScreen::resizeEvent(QResizeEvent*) {
    m_scroll->setGeometry(rect());
    // Makes the content at least as tall as the view, so the stretch can push the controls down.
    // Taller content keeps its own height and scrolls. This has to be set before refresh, which
    // also uses the new height to choose the compact form.
    m_content->setMinimumHeight(m_scroll->viewport()->height());
    refresh();
}

// ---- Closing ----

void CallScreen::close() {
    Navigator* navigator = Navigator::of(this);
    Route* route = navigator ? navigator->routeOf(this) : nullptr;
    // Nothing happens when the page is on no route or its route is not active, so a late call from
    // a timer or a coroutine does no harm.
    if (!route || !route->isActive()) return;
    navigator->close(route, {});
}

// Tells the engine that the ended call is done with, then leaves. Use close when the engine needs
// no word.
void CallScreen::dismiss() {
    if (m_engine) m_engine->dismiss();
    close();
}

// ---- Declining with a message ----

QCoro::Task<void> CallScreen::declineWithMessage() {
    // Offers ready replies and one of your own, then declines with the chosen text. Leaving either
    // step without a text declines nothing, so the call goes on as it was.
    QPointer<CallScreen> self(this);
    static const QStringList ready{QStringLiteral("Can't talk now. I'll call you back."), QStringLiteral("I'm on my way."),
                                   QStringLiteral("Can you message me instead?")};
    QCoro::Task<QVariant> showing = showRowSheet(this, [](std::function<void(QVariant)> close) {
        QList<QWidget*> rows;
        for (int index = 0; index < ready.size(); ++index) {
            auto* row = new Tile(Icon::Message, ready[index], {});
            row->setObjectName(QStringLiteral("call-reply-%1").arg(index));
            QObject::connect(row, &QAbstractButton::clicked, row, [close, index] { close(index); });
            rows << row;
        }
        auto* own = new Tile(Icon::Edit, QStringLiteral("Write your own…"), {});
        own->setObjectName(QStringLiteral("call-reply-own"));
        // The number after the last ready reply stands for "own": with three replies the rows give
        // 0, 1 and 2, and this one gives 3. Further replies shift it by themselves.
        QObject::connect(own, &QAbstractButton::clicked, own, [close] { close(int(ready.size())); });
        rows << own;
        return rows;
    });
    const QVariant picked = co_await showing;
    if (!self || !picked.isValid()) co_return;
    QString text;
    if (picked.toInt() < ready.size()) {
        text = ready[picked.toInt()];
    } else {
        AskTextOptions options;
        options.hint = QStringLiteral("Can't talk now…");
        options.ok = QStringLiteral("Send");
        QCoro::Task<std::optional<QString>> asking = askText(this, QStringLiteral("Your message"), options);
        const std::optional<QString> typed = co_await asking;
        // A text of spaces only counts as none. Any other text goes out as it was typed, without
        // trimming.
        if (!self || !typed || typed->trimmed().isEmpty()) co_return;
        text = *typed;
    }
    // The engine can have gone while the sheets were open, so it is tested again after the last
    // wait.
    if (!m_engine) co_return;
    QCoro::Task<void> declining = m_engine->declineWith(text);
    co_await declining;
}

// ---- The voice message after an unanswered call ----

RecorderStop* CallScreen::stopRecorder(bool keep) {
    // While a stop is set, further calls return it and their "keep" has no effect, so the first
    // caller decides what happens to the clip. Without a recorder the result is whatever m_recStop
    // holds, which can be null.
    if (!m_recStop && m_rec) m_recStop = new RecorderStop(m_rec, keep);
    return m_recStop;
}

// Starts the recorder and hands it to the page only once it runs. Until then m_rec is empty and
// the page shows no recording.
QCoro::Task<void> CallScreen::startVoiceMessage() {
    if (m_rec || !m_engine) co_return;
    QPointer<CallScreen> self(this);
    auto recorder = std::make_shared<VoiceRec>();
    // Read before the wait, so the message goes to the chat of this call even if the engine moves
    // on while the microphone starts.
    const std::optional<qint64> chatId = m_engine->chatId();
    bool started = false;
    try {
        QCoro::Task<bool> starting = recorder->start();
        started = co_await starting;
    } catch (const std::exception& failure) {
        const QString why = problems::errorText(failure);
        // The recorder may have got partway, so it is stopped and its clip thrown away. The stop
        // looks after itself and needs no pointer.
        new RecorderStop(recorder, false);
        if (self) toast(self, QStringLiteral("Couldn't record: ") + why);
        co_return;
    }
    if (!started) {
        if (self) toast(self, QStringLiteral("Quilvaret needs the microphone for voice notes."));
        co_return;
    }
    if (!self) {
        // The page closed while the recorder was starting. Nobody else holds it, so it has to be
        // stopped here or it would end without a proper stop.
        new RecorderStop(recorder, false);
        co_return;
    }
    m_rec = recorder;
    m_recChat = chatId;
    m_recStop = nullptr;
    m_full = false;
    // The callback is stored in the recorder itself. Capturing the shared pointer there would make
    // the recorder keep itself alive for good, so it gets the bare address, used only for
    // comparing.
    VoiceRec* raw = recorder.get();
    recorder->onLimit = [self, raw] {
        if (self) self->limitReached(raw);
    };
    refresh();
}

void CallScreen::limitReached(VoiceRec* recorder) {
    // A recorder that has been sent or cancelled is no longer in m_rec, so its late callback is
    // ignored.
    if (m_rec.get() != recorder) return;
    // m_rec stays set, so the page keeps showing the message and the user still chooses between
    // Send and Delete.
    m_full = true;
    stopRecorder(true);
    toast(this, QStringLiteral("Voice messages can be up to an hour."));
    refresh();
}

QCoro::Task<void> CallScreen::sendVoiceMessage() {
    if (!m_rec) co_return;
    QPointer<CallScreen> self(this);
    // The stop must be asked for before m_rec is cleared, since stopRecorder works on it. Clearing
    // it then makes a second tap on Send return at the top.
    QPointer<RecorderStop> stop = stopRecorder(true);
    m_rec.reset();
    m_recStop = nullptr;
    // Chat, session and window are taken into locals before the first wait. The engine may turn
    // idle meanwhile and close the page, and the message is still sent.
    const std::optional<qint64> chatId = m_recChat;
    // An engine that screens' tests drive has no session of its own but belongs to one.
    QPointer<Session> session = !m_engine                ? nullptr
                                : m_engine->session()    ? m_engine->session()
                                                         : qobject_cast<Session*>(m_engine->parent());
    // The toast that tells how the send went shows on the window, which outlives this page.
    QPointer<QWidget> window = Navigator::root(this);
    refresh();
    std::optional<VoiceClip> clip;
    if (stop) {
        QCoro::Task<std::optional<VoiceClip>> stopping = stop->result();
        clip = co_await stopping;
    }
    // The page leaves as soon as the clip is ready and does not wait for the sending. It also
    // leaves when there is no clip, in which case nothing is sent.
    if (self) self->dismiss();
    if (!clip || !chatId) co_return;
    QCoro::Task<void> sending = sendVoiceClip(session, *chatId, std::move(*clip), window);
    co_await sending;
}

QCoro::Task<void> CallScreen::cancelVoiceMessage() {
    if (!m_rec) co_return;
    QPointer<CallScreen> self(this);
    // Cleared before the stop, so the limit cannot announce itself for a message that is being
    // deleted.
    m_rec->onLimit = nullptr;
    QPointer<RecorderStop> stop = stopRecorder(false);
    m_rec.reset();
    m_recStop = nullptr;
    if (stop) {
        QCoro::Task<std::optional<VoiceClip>> stopping = stop->result();
        // The result is not needed; the wait only makes sure that the recorder has finished before
        // the page goes on.
        co_await stopping;
    }
    if (!self || !m_engine) co_return;
    // The engine may have turned idle while the recording held the page open, and engineChanged
    // skipped the closing then, so it is made up for here. Otherwise refresh brings back the
    // controls that fit the call's status.
    if (m_engine->status() == CallStatus::idle) {
        close();
        co_return;
    }
    refresh();
}
