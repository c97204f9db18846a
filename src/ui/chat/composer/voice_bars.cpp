/*
 * Builds the bars that stand in for the writing row during a voice note and wires their buttons to
 * VoiceRecording. The bars keep no copy of the recording or the draft: refresh() reads m_owner
 * again and sets icons, texts and visible parts from it. Clicks go the other way, as coroutines of
 * the owner handed to runDetached. VoiceRecording calls refresh() after its state changes, while
 * the recording bar's timer moves its clock and the shared player's signal updates the draft bar.
 * The owner must not be null, since the constructors of both bars that take one already read it
 * through refresh().
 */
#include "ui/chat/composer/voice_bars.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/media/voice_player.h"
#include "core/media/voice_wave.h"
#include "ui/chat/composer/voice_recording.h"
#include "ui/kit/choices.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/media/voice_wave.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

using namespace std::chrono;

namespace {

// Must agree with the height of 48 that the three bars return from sizeHint() in the header.
constexpr int kBarHeight = 48;
// A button of 40 in a bar of 48 leaves 4 above and 4 below, the same as the left margin of the
// rows that begin with a button.
constexpr int kButton = 40;
constexpr int kWaveMaxWidth = 360;

// The key becomes the object name. The tip serves as the accessible name too, because the button
// shows only an icon and has no text to read out.
RoundIconButton* barButton(Icon icon, const QString& key, const QString& tip, ColorFn ink, QWidget* parent) {
    auto* button = new RoundIconButton(icon, kButton, 22, RoundIconButton::Look::Flat, parent);
    button->setObjectName(key);
    button->setInk(std::move(ink));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

// For buttons whose meaning changes with the state: the tooltip and the accessible name must
// change together, or a screen reader would announce the old action.
void setTip(RoundIconButton* button, const QString& tip) {
    button->setToolTip(tip);
    button->setAccessibleName(tip);
}

}  // namespace

// ---- the recording dot ----

RecordingDot::RecordingDot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("voice-dot"));
    setFixedSize(14, 14);
}

void RecordingDot::setPaused(bool paused) {
    // The bar passes the state on at every refresh, so an unchanged value returns before asking
    // for a repaint.
    if (paused == m_paused) return;
    m_paused = paused;
    update();
}

void RecordingDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_paused ? AppColors::muted() : AppColors::fixedRed());
    // Half a pixel comes off each side, so the 14 by 14 widget holds a circle 13 across and its
    // smoothed edge is not cut off at the border.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- the recording bar ----

RecordingBar::RecordingBar(VoiceRecording* owner, QWidget* parent) : WritingBox(parent), m_owner(owner) {
    setObjectName(QStringLiteral("voice-recording-bar"));
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);

    m_cancel = barButton(Icon::DeleteOutline, QStringLiteral("voice-cancel"), QStringLiteral("Delete"),
                         &AppColors::danger, this);
    row->addWidget(m_cancel);
    row->addSpacing(4);
    m_dot = new RecordingDot(this);
    row->addWidget(m_dot);
    row->addSpacing(6);

    m_clock = new TextLabel(QString(), AppFonts::font(15, QFont::DemiBold), &AppColors::ink, this);
    m_clock->setObjectName(QStringLiteral("voice-clock"));
    m_clock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(m_clock);
    row->addSpacing(8);
    m_chip = new Chip(QString(), false, this);
    m_chip->setObjectName(QStringLiteral("voice-fx-chip"));
    // The chip only names the effect here: it takes no focus and lets mouse events through, so it
    // does not act as a button.
    m_chip->setFocusPolicy(Qt::NoFocus);
    m_chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_chip);
    row->addSpacing(8);
    // Keeps the clock and the chip at the start when the hint is not shown.
    row->addStretch(1);
    m_hint = new ElidedLabel(QStringLiteral("‹ Slide to cancel   ↑ Lock"), AppFonts::font(13), &AppColors::muted,
                             this);
    m_hint->setObjectName(QStringLiteral("voice-hold-hint"));
    m_hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The weight of 100 against the stretch's 1 gives the hint nearly all the spare width. When it
    // is hidden it drops out of the layout and the stretch takes that width instead.
    row->addWidget(m_hint, 100);

    m_pause = barButton(Icon::Pause, QStringLiteral("voice-pause"), QStringLiteral("Pause"), &AppColors::primary,
                        this);
    m_stop = barButton(kIconStopCircle, QStringLiteral("voice-stop"), QStringLiteral("Stop and listen"),
                       &AppColors::primary, this);
    row->addWidget(m_pause);
    row->addWidget(m_stop);
    row->addSpacing(4);

    // Passing false ends the recording without keeping or sending it. A slot cannot await a
    // coroutine, so the task is handed to runDetached, as for the other buttons.
    connect(m_cancel, &QAbstractButton::clicked, this,
            [this] { runDetached(m_owner->stopVoice(false), "voice note"); });
    connect(m_pause, &QAbstractButton::clicked, this, [this] { runDetached(m_owner->togglePause(), "voice note"); });
    connect(m_stop, &QAbstractButton::clicked, this, [this] { runDetached(m_owner->listenBack(), "voice note"); });

    // Must exist before the refresh() below, which asks whether it is active and starts or stops
    // it.
    m_timer = new ClockTimer(this);
    connect(m_timer, &ClockTimer::timeout, this, &RecordingBar::tick);
    refresh();
}

// Three cases: without a recorder the clock reads zero, with one that is not live yet it says the
// microphone is starting, and after that it shows the recorder's elapsed time.
QString RecordingBar::clockText() const {
    VoiceRec* recorder = m_owner->recorder();
    if (recorder && !recorder->live()) return QStringLiteral("Mic starting…");
    return voiceClock(recorder ? recorder->elapsed() : microseconds(0));
}

void RecordingBar::tick() {
    m_clock->setText(clockText());
    // Each tick arms the next one, so the chain ends by itself at the first tick after the
    // recording is over.
    if (m_owner->recording()) m_timer->start(kClockTick);
}

void RecordingBar::refresh() {
    const bool held = m_owner->held();
    const bool paused = m_owner->paused();
    m_dot->setPaused(paused);
    m_clock->setText(clockText());
    const VoiceEffect effect = m_owner->effect();
    // With the plain voice there is nothing to name, so the chip is hidden and its old text stays
    // unseen.
    m_chip->setVisible(effect != VoiceEffect::none);
    if (effect != VoiceEffect::none) m_chip->setText(VoiceRecording::effectLabel(effect));
    // While the button is held the pointer is busy with it, so the bar shows the slide hint; once
    // the recording is locked or was started by a click, Pause and Stop take the hint's place.
    m_hint->setVisible(held);
    m_pause->setVisible(!held);
    m_stop->setVisible(!held);
    m_pause->setIcon(paused ? Icon::Mic : Icon::Pause);
    setTip(m_pause, paused ? QStringLiteral("Go on recording") : QStringLiteral("Pause"));
    // A running timer is left alone: a refresh 400 ms into the 500 ms wait still lets the tick
    // come 100 ms later, instead of putting it off again.
    if (m_owner->recording() && !m_timer->isActive()) m_timer->start(kClockTick);
    if (!m_owner->recording()) m_timer->stop();
}

// ---- the preparation bar ----

VoicePrepBar::VoicePrepBar(QWidget* parent) : WritingBox(parent) {
    // Nothing here changes after construction; VoiceRecording decides when the bar is visible.
    setObjectName(QStringLiteral("voice-prep"));
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(0);
    auto* ring = new Spinner(18, 2, &AppColors::primary, this);
    ring->setFixedSize(18, 18);
    row->addWidget(ring);
    row->addSpacing(12);
    auto* text = new ElidedLabel(QStringLiteral("Getting your voice message ready…"), AppFonts::body(),
                                 &AppColors::muted, this);
    text->setObjectName(QStringLiteral("voice-prep-text"));
    // Screen readers announce it as it appears.
    text->setAccessibleDescription(QStringLiteral("live"));
    row->addWidget(text, 1);
}

// ---- the draft bar ----

VoiceDraftBar::VoiceDraftBar(VoiceRecording* owner, QWidget* parent) : WritingBox(parent), m_owner(owner) {
    setObjectName(QStringLiteral("voice-draft"));
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(0);
    m_discard = barButton(Icon::Delete, QStringLiteral("voice-discard"), QStringLiteral("Delete"),
                          &AppColors::danger, this);
    m_play = barButton(Icon::PlayArrow, QStringLiteral("voice-draft-play"), QStringLiteral("Listen"),
                       &AppColors::primary, this);
    m_wave = new VoiceWave(this);
    // Bars as wide as a long row would turn into blobs.
    m_wave->setMaximumWidth(kWaveMaxWidth);
    m_clock = new TextLabel(QString(), AppFonts::font(12), &AppColors::muted, this);
    m_clock->setObjectName(QStringLiteral("voice-draft-clock"));
    row->addWidget(m_discard);
    row->addWidget(m_play);
    row->addSpacing(4);
    row->addWidget(m_wave, 1);
    row->addSpacing(8);
    row->addWidget(m_clock);
    row->addStretch(0);
    row->addSpacing(8);
    // The composer's mic button follows the bar; the box's round end needs a little room.
    row->addSpacing(6);

    connect(m_discard, &QAbstractButton::clicked, this,
            [this] { runDetached(m_owner->discardDraft(), "voice note"); });
    connect(m_play, &QAbstractButton::clicked, this, [this] {
        // Without a draft there is nothing to play, and the next line dereferences the optional.
        if (!m_owner->clip()) return;
        const VoiceClip clip = *m_owner->clip();
        runDetached(VoicePlayer::instance().toggleDraft(clip.bytes, clip.name), "voice note");
    });
    // Seeking works only while the player holds this draft; a click on the wave before the first
    // play is ignored. The fraction is passed with the clip's length in milliseconds.
    m_wave->setSeek([this](double fraction) {
        VoicePlayer& player = VoicePlayer::instance();
        if (!m_owner->clip() || player.currentId() != VoicePlayer::kDraft) return;
        player.seek(VoicePlayer::kDraft, milliseconds(m_owner->clip()->ms), fraction);
    });
    // The player is a single shared instance, so its signal need not concern this draft; refresh()
    // compares the id before using the position.
    connect(&VoicePlayer::instance(), &VoicePlayer::changed, this, &VoiceDraftBar::refresh);
    refresh();
}

void VoiceDraftBar::refresh() {
    const std::optional<VoiceClip>& clip = m_owner->clip();
    const VoicePlayer& player = VoicePlayer::instance();
    // A paused draft is still current: it keeps its progress and clock while the button goes back
    // to Listen.
    const bool current = player.currentId() == VoicePlayer::kDraft;
    const bool playing = current && player.playing();
    m_play->setIcon(playing ? Icon::Pause : Icon::PlayArrow);
    setTip(m_play, playing ? QStringLiteral("Pause") : QStringLiteral("Listen"));
    const qint64 length = clip ? clip->ms : 0;
    const qint64 at = duration_cast<milliseconds>(player.position()).count();
    m_wave->setBars(clip ? waveBars(Json(clip->wf.toStdString())) : std::vector<double>{});
    // For example, 1500 ms into a clip of 6000 ms gives 0.25. The length test avoids a division by
    // zero, and the clamp holds a position beyond the stated length at 1.
    m_wave->setProgress(current && length > 0 ? std::clamp(double(at) / double(length), 0.0, 1.0) : 0.0);
    m_wave->setCursor(current ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Shows the position once playback has moved past zero, otherwise the whole length, so an
    // unplayed draft tells how long it is.
    m_clock->setText(voiceClock(current && at > 0 ? milliseconds(at) : milliseconds(length)));
}
