/*
 * Drives a voice note from the press on the microphone button to a sent file or a draft to listen
 * to. eventFilter() sorts mouse input into taps and holds, both of which can lead to startVoice();
 * sending, cancelling and listening back all end the recorder through endRecording(). The state
 * lies in m_rec (the running recorder), m_clip (the draft) and m_preparing (a note being
 * finished), and a new recording begins only when none of them is set. After a change, rebuild()
 * restyles the button and chooses the bar. Stopping and sending can outlast this object, so the
 * helper coroutines take their own copies or shared pointers.
 */
#include "ui/chat/composer/voice_recording.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <utility>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/media/voice_player.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/composer/voice_bars.h"
#include "ui/chat/composer/voice_changer.h"
#include "ui/kit/round_button.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"

using namespace std::chrono;

namespace {

// The amber mark on the microphone while a voice effect is on.
class FxDot : public QWidget {
public:
    explicit FxDot(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("voice-fx-dot"));
        setFixedSize(8, 8);
        // The dot lies on top of the microphone button, so a press on it has to pass through to
        // the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::secondary());
        painter.drawEllipse(QRectF(rect()));
    }
};

// Tells the server that recording began or ended; chat 42 gives the path "/chats/42/activity".
// This is only a courtesy to the other members, so a failed request is swallowed and never
// disturbs the recording.
QCoro::Task<void> postActivityOf(QPointer<Session> session, qint64 chatId, bool on) {
    if (!session || session->disposed()) co_return;
    Json body = Json::object();
    body["activity"] = "recording";
    body["on"] = on;
    const QString path = QStringLiteral("/chats/") + QString::number(chatId) + QStringLiteral("/activity");
    try {
        co_await session->api().post(path, body);
    } catch (...) {
    }
}

// Sends a clip; a failure reaches `failed` when the screen is still there to show it.
QCoro::Task<void> sendClip(QPointer<Session> session, qint64 chatId, VoiceClip clip,
                           std::function<void(QString)> failed) {
    // The QPointer is null once the session object is gone; a session already disposed also ends
    // the send without a message.
    if (!session || session->disposed()) co_return;
    Session::FileOptions options;
    options.extra = clip.extra();
    const QString kind = QStringLiteral("voice");
    try {
        co_await session->sendFile(chatId, clip.bytes, clip.name, kind, options);
    } catch (const std::exception& failure) {
        if (failed) failed(problems::errorText(failure));
    }
}

// Stops a recorder that nobody shows any more, without keeping it.
QCoro::Task<void> dropRecorder(std::shared_ptr<VoiceRec> recorder) {
    // The shared pointer taken by value keeps the recorder alive in the coroutine's frame until
    // stop() has finished, even when the caller has let go of it.
    try {
        co_await recorder->stop(false);
    } catch (...) {
    }
}

}  // namespace

VoiceRecording::VoiceRecording(Session* session, qint64 chatId, RoundIconButton* mic, QWidget* barParent,
                               QObject* parent)
    : QObject(parent), m_session(session), m_chatId(chatId), m_mic(mic) {
    setObjectName(QStringLiteral("mic-hold"));
    m_mic->setObjectName(QStringLiteral("voice"));
    m_mic->installEventFilter(this);
    connect(m_mic, &QAbstractButton::clicked, this, &VoiceRecording::tap);  // the keyboard's press
    m_fxDot = new FxDot(m_mic);
    m_fxDot->move(m_mic->width() - 14, 6);
    m_fxDot->hide();
    // The bars read this object's state in their constructors, which works because its members are
    // initialised before this body runs. All three must exist before the first rebuild(), which
    // uses them unchecked.
    m_recordingBar = new RecordingBar(this, barParent);
    m_recordingBar->hide();
    m_prepBar = new VoicePrepBar(barParent);
    m_prepBar->hide();
    m_draftBar = new VoiceDraftBar(this, barParent);
    m_draftBar->hide();
    m_holdTimer = new ClockTimer(this);
    connect(m_holdTimer, &ClockTimer::timeout, this, [this] {
        // A press that was released or moved away no longer counts. Setting m_longPress makes the
        // coming release end the hold instead of acting as a tap.
        if (!m_down) return;
        m_longPress = true;
        holdStart();
    });
    styleMic();
}

VoiceRecording::~VoiceRecording() {
    if (m_rec) {
        // The recorder may need time to stop, so it moves into a detached coroutine that does not
        // touch this object. Its limit callback is cleared first, as nobody is left to handle it.
        std::shared_ptr<VoiceRec> recorder = std::move(m_rec);
        recorder->onLimit = nullptr;
        runDetached(dropRecorder(std::move(recorder)), "voice note");
        postActivity(false);
    }
    // The draft disappears with this object, so its playback is stopped; other playback is left
    // running.
    if (m_clip && VoicePlayer::instance().currentId() == VoicePlayer::kDraft)
        runDetached(VoicePlayer::instance().stop(), "voice note");
}

QString VoiceRecording::effectLabel(VoiceEffect effect) {
    switch (effect) {
    case VoiceEffect::none: return QStringLiteral("My voice");
    case VoiceEffect::deep: return QStringLiteral("Deep");
    case VoiceEffect::high: return QStringLiteral("High");
    case VoiceEffect::robot: return QStringLiteral("Robot");
    case VoiceEffect::mask: return QStringLiteral("Mask");
    case VoiceEffect::whisper: return QStringLiteral("Whisper");
    case VoiceEffect::monotone: return QStringLiteral("Monotone robot");
    }
    // Reached only by a value outside the cases above, such as an integer cast to the enum; it
    // gets an empty label.
    return {};
}

QString VoiceRecording::effectKey(VoiceEffect effect) {
    switch (effect) {
    case VoiceEffect::none: return QStringLiteral("none");
    case VoiceEffect::deep: return QStringLiteral("deep");
    case VoiceEffect::high: return QStringLiteral("high");
    case VoiceEffect::robot: return QStringLiteral("robot");
    case VoiceEffect::mask: return QStringLiteral("mask");
    case VoiceEffect::whisper: return QStringLiteral("whisper");
    case VoiceEffect::monotone: return QStringLiteral("monotone");
    }
    return {};
}

// The new value reaches a recorder when startVoice() creates the next one. Picking the same effect
// again causes no rebuild.
void VoiceRecording::setEffect(VoiceEffect effect) {
    if (effect == m_effect) return;
    m_effect = effect;
    rebuild();
}

void VoiceRecording::showToast(const QString& text) {
    if (QWidget* context = m_mic->window()) toast(context, text);
}

void VoiceRecording::postActivity(bool on) {
    runDetached(postActivityOf(m_session, m_chatId, on), "voice note");
}

// ---- the button ----

void VoiceRecording::styleMic() {
    // A running recording or a waiting draft turns the button into a send button. The order of the
    // branches matters: recording comes before the draft, and the draft before preparation.
    const bool sending = recording() || m_clip.has_value();
    Icon icon = kIconMicNone;
    RoundIconButton::ColorFn fill = &AppColors::primary;
    QString tip = QStringLiteral("Voice note: hold to record, or click for hands-free");
    if (recording()) {
        // While held, letting go sends the note, so the microphone stays; hands-free, a click
        // sends it and the icon says so.
        icon = m_held ? Icon::Mic : Icon::Send;
        fill = &AppColors::fixedRed;
        tip = QStringLiteral("Send voice note");
    } else if (m_clip) {
        icon = Icon::Send;
        tip = QStringLiteral("Send voice note");
    } else if (m_preparing) {
        fill = &AppColors::muted;
        tip = QStringLiteral("Getting your voice message ready…");
    }
    m_mic->setIcon(icon);
    m_mic->setFill(fill);
    // Disabled only while a note is being finished and there is nothing to send.
    m_mic->setEnabled(!m_preparing || sending);
    m_mic->setToolTip(tip);
    m_mic->setAccessibleName(tip);
    // On a button 48 wide the dot starts at 34 and ends at 42, which leaves 6 to the right edge,
    // equal to the gap above it. The width is read again in case the button was resized.
    m_fxDot->move(m_mic->width() - 14, 6);
    m_fxDot->setVisible(m_effect != VoiceEffect::none && !sending);
}

// To be called after every change of the state. The bars are refreshed before they are shown, so
// old content does not flash up, and the conditions let at most one be visible: recording first,
// then the draft, then preparation.
void VoiceRecording::rebuild() {
    styleMic();
    m_recordingBar->refresh();
    m_draftBar->refresh();
    m_recordingBar->setVisible(recording());
    m_draftBar->setVisible(!recording() && m_clip.has_value());
    m_prepBar->setVisible(!recording() && !m_clip && m_prepShown);
    emit stateChanged();
}

void VoiceRecording::tap() {
    if (recording() || m_clip) {
        runDetached(sendVoice(), "voice note");
    } else if (!m_preparing) {
        runDetached(startVoice(false), "voice note");
    }
}

// Handles the button's mouse events in its place. Returning true keeps them from QAbstractButton,
// which would otherwise emit clicked as well and run tap() a second time.
bool VoiceRecording::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_mic) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt reports the second press of a quick pair as a double click, so without this case that
    // press would be lost.
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return true;
        m_down = true;
        m_longPress = false;
        m_pressAt = mouse->globalPosition();
        m_holdTimer->start(kHoldDelay);
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!m_down) return true;
        const QPointF offset = mouse->globalPosition() - m_pressAt;
        if (m_longPress) {
            // The offset is measured from where the press began, not from the last move, so slow
            // dragging adds up towards the limits.
            holdMove(offset);
        } else if (std::hypot(offset.x(), offset.y()) > kSlop) {
            // Moved away before the press became long: neither a tap nor a hold.
            m_down = false;
            m_holdTimer->stop();
            holdCancel();
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !m_down) return true;
        m_down = false;
        m_holdTimer->stop();
        // The flag is read and cleared in one step. The filter also sees mouse events of a
        // disabled button, hence the check before the tap.
        if (std::exchange(m_longPress, false)) holdEnd();
        else if (m_mic->isEnabled()) tap();
        return true;
    }
    default: return false;
    }
}

// ---- holding ----

void VoiceRecording::holdStart() {
    if (recording() || m_clip || m_preparing) return;
    m_pressing = true;
    runDetached(startVoice(true), "voice note");
}

void VoiceRecording::holdMove(QPointF offset) {
    if (!m_held || !recording()) return;
    // Left and up are negative in Qt's coordinates. Cancelling is tested first, so a diagonal drag
    // beyond both limits deletes the note rather than locking it.
    if (offset.x() < -kCancelLeft) {
        m_pressing = false;
        runDetached(stopVoice(false), "voice note");
    } else if (offset.y() < -kLockUp) {
        // Locked: the recording goes on hands-free (the desktop has no haptics for the click).
        m_held = false;
        rebuild();
    }
}

void VoiceRecording::holdEnd() {
    // When the button is let go before the recorder has started, m_held is still false and only
    // this flag changes; startVoice() looks at it once it is ready.
    m_pressing = false;
    if (m_held && recording()) runDetached(stopVoice(true), "voice note");
}

void VoiceRecording::holdCancel() { m_pressing = false; }

// ---- starting and ending ----

QCoro::Task<void> VoiceRecording::startVoice(bool held) {
    if (m_rec || m_clip || m_preparing) co_return;
    QPointer<VoiceRecording> self = this;
    // Playback is paused before the microphone opens, so that it is not recorded along with the
    // voice.
    VoicePlayer::instance().pause();
    auto recorder = std::make_shared<VoiceRec>(m_effect);
    bool started = false;
    std::optional<QString> failure;
    try {
        started = co_await recorder->start();
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (failure) {
        co_await dropRecorder(recorder);
        if (self) self->showToast(QStringLiteral("Couldn't record: ") + *failure);
        co_return;
    }
    if (!started) {
        if (self) self->showToast(QStringLiteral("Quilvaret needs the microphone for voice notes."));
        co_return;
    }
    // Starting can take a while, so everything tested at the top is tested again: this object may
    // be gone, or another start may have won. The surplus recorder is stopped and its sound
    // dropped. The test of self must come first, since the others read members.
    if (!self || m_rec || m_clip || m_preparing) {
        co_await dropRecorder(recorder);
        co_return;
    }
    // The callback is stored in the recorder itself; a shared pointer in it would make the
    // recorder own itself and never be freed.
    std::weak_ptr<VoiceRec> weak = recorder;
    recorder->onLimit = [self, weak] {
        if (std::shared_ptr<VoiceRec> running = weak.lock(); running && self)
            runDetached(self->full(running), "voice note");
    };
    postActivity(true);
    m_rec = recorder;
    m_held = held;
    m_paused = false;
    connect(recorder.get(), &VoiceRec::liveChanged, this, [this] { m_recordingBar->refresh(); });
    rebuild();
    // A held recording whose button was let go while it started ends at once.
    if (held && !m_pressing) co_await stopVoice(true);
}

// The one way out of a recording. The recorder is taken out of m_rec before the first wait, so a
// second call finds none and returns no clip, and the bars change at once. With keep, m_preparing
// then blocks new recordings until the clip is ready.
QCoro::Task<std::optional<VoiceClip>> VoiceRecording::endRecording(bool keep) {
    QPointer<VoiceRecording> self = this;
    std::shared_ptr<VoiceRec> recorder = std::move(m_rec);
    m_rec.reset();
    const bool slow = keep && recorder && recorder->slowToStop();
    m_held = false;
    m_paused = false;
    if (keep && recorder) {
        m_preparing = true;
        m_prepShown = slow;
    }
    rebuild();
    if (!recorder) co_return std::nullopt;
    recorder->onLimit = nullptr;
    postActivity(false);
    if (!keep) co_return co_await recorder->stop(false);
    // A recorder that expects to stop slowly shows the preparation bar straight away. For the
    // others it appears only if stopping outlasts kPrepDelay, which spares a quick stop the
    // flicker.
    if (!slow) {
        m_prepTimer = new ClockTimer(this);
        connect(m_prepTimer, &ClockTimer::timeout, this, [this] {
            if (!m_preparing) return;
            m_prepShown = true;
            rebuild();
        });
        m_prepTimer->start(kPrepDelay);
    }
    std::optional<VoiceClip> clip;
    std::exception_ptr failure;
    try {
        clip = co_await recorder->stop(true);
    } catch (...) {
        // The exception is held back until the state is restored below; thrown at once, it would
        // leave m_preparing set and the button disabled.
        failure = std::current_exception();
    }
    if (self) {
        delete m_prepTimer;
        m_prepTimer = nullptr;
        m_preparing = false;
        m_prepShown = false;
        rebuild();
    }
    if (failure) std::rethrow_exception(failure);
    co_return clip;
}

QCoro::Task<void> VoiceRecording::stopVoice(bool send) {
    QPointer<VoiceRecording> self = this;
    QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    // Read before endRecording(), which clears it.
    const bool wasHeld = m_held;
    std::optional<VoiceClip> clip = co_await endRecording(send);
    if (!send) co_return;
    // A held note must last at least kShortestHeld, so that a brief press does not send a scrap;
    // one of exactly that length passes. A hands-free note passes at any length.
    const bool passes = clip && (!wasHeld || clip->ms >= kShortestHeld.count());
    if (self) {
        if (!clip) showToast(QStringLiteral("No microphone found."));
        else if (passes) sendDraft(*clip);
        else
            showToast(QStringLiteral("Hold the mic to record, and let go to send. Or click it to record hands-free."));
    } else if (passes) {
        // The chat was closed while the note was being finished, but the user had already let it
        // go: it is still sent, using the session and chat id copied at the start. The empty
        // function means that a failure is not shown.
        const std::function<void(QString)> unseen;
        const VoiceClip kept = *clip;
        co_await sendClip(session, chatId, kept, unseen);
    }
}

void VoiceRecording::sendDraft(VoiceClip clip) {
    QPointer<VoiceRecording> self = this;
    runDetached(sendClip(m_session, m_chatId, std::move(clip),
                         [self](const QString& text) {
                             if (self) self->showToast(text);
                         }),
                "voice note");
}

QCoro::Task<void> VoiceRecording::sendVoice() {
    if (recording()) {
        co_await stopVoice(true);
        co_return;
    }
    if (!m_clip) co_return;
    // The draft is taken out and the bar hidden before the first wait, so a second click finds no
    // clip and cannot send it twice.
    VoiceClip clip = std::move(*m_clip);
    m_clip.reset();
    rebuild();
    if (VoicePlayer::instance().currentId() == VoicePlayer::kDraft) co_await VoicePlayer::instance().stop();
    sendDraft(std::move(clip));
}

QCoro::Task<void> VoiceRecording::listenBack() {
    QPointer<VoiceRecording> self = this;
    std::optional<VoiceClip> clip = co_await endRecording(true);
    if (!self) co_return;
    if (!clip) {
        showToast(QStringLiteral("Nothing was recorded."));
        co_return;
    }
    // The finished note is kept here as the draft; it goes out only through sendVoice().
    m_clip = std::move(clip);
    rebuild();
}

QCoro::Task<void> VoiceRecording::full(std::shared_ptr<VoiceRec> recorder) {
    QPointer<VoiceRecording> self = this;
    // Ignores a limit reported by a recorder that has already been ended or replaced.
    if (m_rec != recorder) co_return;
    m_pressing = false;
    // A note that reaches the limit becomes a draft instead of being sent, even if the button is
    // still held. Ending it clears m_held, so the later release does nothing.
    co_await listenBack();
    if (self && m_clip) showToast(QStringLiteral("Voice messages can be up to an hour."));
}

QCoro::Task<void> VoiceRecording::togglePause() {
    if (!m_rec) co_return;
    try {
        if (m_rec->paused()) m_rec->resume();
        else m_rec->pause();
    } catch (const std::exception&) {
        showToast(QStringLiteral("Pausing doesn't work on this device: stop and send it, or delete it."));
        co_return;
    }
    // Read back from the recorder rather than flipped, so the bar shows what the recorder really
    // does.
    m_paused = m_rec->paused();
    rebuild();
}

QCoro::Task<void> VoiceRecording::discardDraft() {
    m_clip.reset();
    rebuild();
    if (VoicePlayer::instance().currentId() == VoicePlayer::kDraft) co_await VoicePlayer::instance().stop();
}

QCoro::Task<void> VoiceRecording::pickVoice() {
    QPointer<VoiceRecording> self = this;
    const std::optional<VoiceEffect> chosen = co_await pickVoiceEffect(m_mic, m_effect);
    // Closing the sheet without a pick leaves the effect as it was.
    if (!self || !chosen) co_return;
    setEffect(*chosen);
}
