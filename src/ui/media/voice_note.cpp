/*
 * Shows voice notes, plays them and has them written out as text. The widgets hold no playback
 * state: clicks call the one VoicePlayer, and its changed signal makes the notes and the mini bar
 * read the player and their message again. VoiceTranscript starts transcribeNote, which may first
 * open ModelDownloadView; the text appears once setMessage() brings a message whose row holds it.
 * Widgets and the session can vanish while a coroutine waits, so the coroutines hold QPointers and
 * test them before use. A note's size is worked out from its message alone, so the static size
 * functions have to agree with what the widgets show.
 */
#include "ui/media/voice_note.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/media/transcripts.h"
#include "core/media/voice_player.h"
#include "core/media/voice_wave.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/media/voice_wave.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

using namespace std::chrono;

namespace {

// The icon font's text-lines glyph.
constexpr Icon kIconNotes = static_cast<Icon>(0xe26c);
// Height of the row under the waveform. The speed chip is fixed to it, and sizeFor() counts it
// even while the chip is hidden, so starting a note does not resize the bubble.
constexpr int kRowHeight = 20;
// Used both as the column's spacing and in sizeFor(); the two have to stay the same.
constexpr int kGap = 4;
// Stands for the Transcribe button and the busy line alike, so the bubble keeps its height when
// the work starts.
constexpr int kButtonLine = 28;

QString idOf(const Msg& message) {
    return json::string(message.row(), "id");
}

// A "tr" that is missing or not a string counts as no transcript, the same as an empty one.
QString transcriptOf(const Msg& message) {
    const Json* tr = json::find(message.row(), "tr");
    return tr && tr->is_string() ? json::string(message.row(), "tr") : QString();
}

QFont transcriptFont() {
    return AppFonts::font(13);
}

// The chat's tick level: 3 when neither its rules nor its row give one, or the chat is unknown.
int tickLevelOf(Session* session, qint64 chatId) {
    const std::optional<ChatInfo> chat = session ? session->chatById(chatId) : std::nullopt;
    if (!chat) return 3;
    // The rules are asked before the row: with 2 in the rules and 3 in the row the answer is 2. A
    // value that is not a number is passed over and the search goes on.
    for (const Json& holder : {chat->policy().value_or(Json::object()), chat->row()}) {
        const Json* level = json::find(holder, "tick_level");
        if (level && level->is_number()) return int(level->get<double>());
    }
    return 3;
}

void setTip(RoundIconButton* button, const QString& tip) {
    button->setToolTip(tip);
    button->setAccessibleName(tip);
}

// Shared by the note's chip and the mini bar's button, so both read the same to a screen reader.
void speedLabels(QAbstractButton* button, const QString& label) {
    button->setText(label);
    button->setAccessibleName(label + QStringLiteral(" speed"));
    button->setAccessibleDescription(QStringLiteral("change"));
}

}  // namespace

// ---- playing and writing out ----

bool isVoiceNote(const Msg& message) {
    const std::optional<Json> media = message.media();
    // A note marked "once" and a deleted one are turned down even though their kind is still
    // voice.
    return message.kind() == QLatin1String("voice") && media && !json::flag(*media, "once") && !message.deleted();
}

// The arguments are taken by value because a coroutine's reference parameters could dangle after
// its first wait, while copies live on in its frame.
QCoro::Task<void> playVoiceNote(QPointer<QWidget> context, QPointer<Session> session, Msg message) {
    if (!session) co_return;
    bool played = true;
    std::optional<QString> failure;
    try {
        played = co_await VoicePlayer::instance().toggle(session, message);
    } catch (const std::exception& error) {
        // The text is carried out of the handler so that the one check of the context below covers
        // both toasts.
        failure = problems::errorText(error);
    }
    if (!context) co_return;
    if (failure) toast(context, QStringLiteral("Couldn't play it: ") + *failure);
    else if (!played) toast(context, QStringLiteral("This voice note isn't on this device."));
}

QCoro::Task<void> transcribeNote(QPointer<QWidget> context, QPointer<Session> session, Msg message) {
    Transcripts* service = Transcripts::instance();
    if (!service || !context || !session) co_return;
    // Asked on each run, since the model may have been fetched since the last one. When it is
    // there, the download steps are skipped.
    const bool ready = co_await service->ready();
    if (!ready) {
        if (!context) co_return;
        ConfirmOptions options;
        options.yes = QStringLiteral("Download it");
        const bool yes = co_await confirm(
            context, QStringLiteral("Transcripts on this device?"),
            QStringLiteral("Voice notes are written out here, on this device, never on a server. That needs the "
                           "Whisper speech model: a 75 MB download, once."),
            options);
        // The user may take a long time to answer, and the widget can be gone by then. The
        // download dialog needs a living context to find its window.
        if (!yes || !context) co_return;
        const bool inPlace = co_await ModelDownloadView::show(context);
        if (!inPlace || !context) co_return;
    }
    // The session is tested again here because the dialogs above can outlast it. The context is
    // not needed to go on: without it the note is still written out and only the toast is dropped.
    if (!session) co_return;
    std::optional<QString> text;
    std::optional<QString> failure;
    try {
        text = co_await service->transcribe(session, message);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!context) co_return;
    if (failure) toast(context, QStringLiteral("Couldn't write it out: ") + *failure);
    else if (!text || text->isEmpty()) toast(context, QStringLiteral("Nothing to write out in this one."));
}

// ---- the transcript line ----

VoiceTranscript::VoiceTranscript(Session* session, const Msg& message, QWidget* parent)
    : QWidget(parent), m_session(session), m_message(message) {
    setObjectName(QStringLiteral("voice-transcript-line"));
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);
    m_text = new TextLabel(QString(), transcriptFont(), &AppColors::ink, this);
    // Plain text keeps characters such as < and & in a transcript from being read as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setCursor(Qt::IBeamCursor);
    m_button = new IconTextButton(kIconNotes, QStringLiteral("Transcribe"), IconTextButton::Look::Quiet, this);
    m_busy = new QWidget(this);
    auto* busyRow = new QHBoxLayout(m_busy);
    busyRow->setContentsMargins(8, 0, 0, 0);
    busyRow->setSpacing(6);
    busyRow->addWidget(new Spinner(14, 2, &AppColors::muted, m_busy));
    busyRow->addWidget(new TextLabel(QStringLiteral("Writing it out…"), AppFonts::small(), &AppColors::muted, m_busy));
    busyRow->addStretch(1);
    auto* buttonPage = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttonPage);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addWidget(m_button);
    buttonRow->addStretch(1);
    // The order matters: refresh() picks the pages by number, with 0 the text, 1 the button and 2
    // the busy line.
    m_pages->addWidget(m_text);
    m_pages->addWidget(buttonPage);
    m_pages->addWidget(m_busy);
    connect(m_button, &QPushButton::clicked, this, [this] {
        // The line itself is the context, so if its bubble goes away while the work runs, no toast
        // is shown.
        runDetached(transcribeNote(QPointer<QWidget>(this), m_session, m_message), "transcripts");
    });
    // The signal concerns the service as a whole, so refresh() asks whether the work is on this
    // line's own message.
    if (Transcripts* service = Transcripts::instance())
        connect(service, &Transcripts::changed, this, &VoiceTranscript::refresh);
    refresh();
}

void VoiceTranscript::setMessage(const Msg& message) {
    m_message = message;
    refresh();
}

bool VoiceTranscript::busy() const {
    return m_pages->currentWidget() == m_busy;
}

// Static, so that a bubble can be measured before its widget exists. It has to choose between the
// same cases as refresh(): a transcript, the button line or nothing.
int VoiceTranscript::heightFor(const Msg& message) {
    const QString text = transcriptOf(message);
    if (!text.isEmpty()) {
        // Measured with the label's own font at the note's full width; a different font or width
        // would wrap the text differently and cut it off or leave a gap. The 100,000 px are just
        // room enough not to limit the height.
        const QRect box = QFontMetrics(transcriptFont())
                              .boundingRect(QRect(0, 0, VoiceNote::kWidth, 100'000), Qt::TextWordWrap, text);
        return box.height() + 2;
    }
    const std::optional<Json> media = message.media();
    // Whether a note can be written out depends on its media's name. Without media there is no
    // name to ask about.
    if (!media || !Transcripts::offeredFor(json::string(*media, "name"))) return 0;
    return kButtonLine;
}

void VoiceTranscript::refresh() {
    const QString text = transcriptOf(m_message);
    const QString id = idOf(m_message);
    // The names carry the message's id and are set again on each refresh, so they follow a message
    // swapped in by setMessage().
    m_text->setObjectName(QStringLiteral("voice-transcript-") + id);
    m_button->setObjectName(QStringLiteral("voice-transcribe-") + id);
    if (!text.isEmpty()) {
        m_text->setText(text);
        m_pages->setCurrentWidget(m_text);
        setVisible(true);
        return;
    }
    // The transcript is known to be empty here, so 0 means the note cannot be written out. A
    // stored transcript shows even then, because it was handled above.
    if (heightFor(m_message) == 0) {
        setVisible(false);
        return;
    }
    const Transcripts* service = Transcripts::instance();
    // Without a service nothing can be running, so the button page is chosen.
    const bool working = service && service->busyWith(id);
    m_pages->setCurrentIndex(working ? 2 : 1);
    m_button->setEnabled(!working);
    setVisible(true);
}

// ---- the bubble's note ----

VoiceNote::VoiceNote(Session* session, const Msg& message, QWidget* parent)
    : QWidget(parent), m_session(session), m_message(message) {
    setObjectName(QStringLiteral("voice-note"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kGap);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    m_play = new RoundIconButton(Icon::PlayArrow, kButton, 24, RoundIconButton::Look::Filled, this);
    m_play->setObjectName(QStringLiteral("voice-play"));
    top->addWidget(m_play, 0, Qt::AlignVCenter);
    // The strip is held against the right edge: 230 - 38 - 174 leaves 18 px between the button and
    // the column.
    top->addSpacing(kWidth - kButton - kColumn);
    auto* stripBox = new QWidget(this);
    stripBox->setFixedWidth(kColumn);
    auto* strip = new QVBoxLayout(stripBox);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(2);
    m_wave = new VoiceWave(this);
    m_wave->setStripWidth(kWaveWidth);
    strip->addWidget(m_wave);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_time = new TextLabel(QString(), AppFonts::font(11), &AppColors::muted, this);
    m_time->setObjectName(QStringLiteral("voice-time"));
    row->addWidget(m_time, 0, Qt::AlignVCenter);
    // The small accent dot of a note nobody has played yet.
    m_dot = new Dot(7, &AppColors::primary, QStringLiteral("Not played yet"), this);
    m_dot->setObjectName(QStringLiteral("voice-unplayed"));
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_mic = new IconView(Icon::Mic, 14, &AppColors::muted, this);
    m_mic->setObjectName(QStringLiteral("voice-mic"));
    row->addWidget(m_mic, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_speed = new Chip(QString(), false, this);
    m_speed->setObjectName(QStringLiteral("voice-speed"));
    m_speed->setFont(AppFonts::font(11, QFont::Bold));
    m_speed->setFixedHeight(kRowHeight);
    row->addWidget(m_speed, 0, Qt::AlignVCenter);
    // The column is 4 px wider than the waveform (174 - 170), and this space makes the speed chip
    // end where the waveform ends.
    row->addSpacing(kColumn - kWaveWidth);
    strip->addLayout(row);
    top->addWidget(stripBox);
    column->addLayout(top);
    m_transcript = new VoiceTranscript(session, message, this);
    column->addWidget(m_transcript);
    column->addStretch(1);
    // The size is fixed rather than left to the layout, so a change of message has to set it
    // again, as setMessage() does.
    setFixedSize(sizeFor(message));

    connect(m_play, &QAbstractButton::clicked, this,
            [this] { runDetached(playVoiceNote(QPointer<QWidget>(this), m_session, m_message), "voice note"); });
    connect(m_speed, &QAbstractButton::clicked, this, [] { VoicePlayer::instance().nextSpeed(); });
    // A click on the waveform also works for a note that is not playing. The player knows the
    // length of its current note only, so other notes fall back on the "ms" stored with their
    // media.
    m_wave->setSeek([this](double fraction) {
        const std::optional<Json> media = m_message.media();
        const qint64 known = media ? json::optInt(*media, "ms").value_or(0) : 0;
        const VoicePlayer& player = VoicePlayer::instance();
        const bool current = player.currentId() == id();
        const microseconds length = current && player.length() >= microseconds(1) ? player.length() : milliseconds(known);
        // With no known length a fraction cannot be turned into a time, so the click does nothing.
        if (length < microseconds(1)) return;
        VoicePlayer::instance().seek(id(), length, fraction);
    });
    // Notes that are not playing listen too: when another note takes over the player, this one has
    // to drop its pause icon and speed chip.
    connect(&VoicePlayer::instance(), &VoicePlayer::changed, this, &VoiceNote::refresh);
    // The chat's tick level comes from the session and decides in played() whether the played mark
    // may show.
    if (session) connect(session, &Session::changed, this, &VoiceNote::refresh);
    refresh();
}

QString VoiceNote::id() const {
    return idOf(m_message);
}

void VoiceNote::setMessage(const Msg& message) {
    // An unchanged row is dropped here, which spares the new layout and repaint when a list hands
    // over the same message again.
    if (message.row() == m_message.row()) return;
    m_message = message;
    m_transcript->setMessage(message);
    setFixedSize(sizeFor(message));
    refresh();
}

// The button and the strip stand side by side, so the taller one counts; the 2 is the strip's
// spacing between waveform and row. A note offering Transcribe adds 4 + 28 = 32 px, and one with
// nothing below it adds no gap either.
QSize VoiceNote::sizeFor(const Msg& message) {
    const int line = VoiceTranscript::heightFor(message);
    const int top = std::max(kButton, VoiceWave::kHeight + 2 + kRowHeight);
    return {kWidth, top + (line > 0 ? kGap + line : 0)};
}

bool VoiceNote::played() const {
    // For a received note the flag alone decides. For one's own note the chat must also have a
    // tick level above 2, so with level 2 a note the other side has played still counts as
    // unplayed here. An unknown chat gives 3 and lets the mark show.
    if (!json::flag(m_message.row(), "played")) return false;
    if (!m_message.mine()) return true;
    return tickLevelOf(m_session, m_message.chatId()) > 2;
}

void VoiceNote::refresh() {
    const VoicePlayer& player = VoicePlayer::instance();
    const QString own = id();
    const bool current = player.currentId() == own;
    const bool playing = current && player.playing();
    const std::optional<Json> media = m_message.media();
    const Json map = media.value_or(Json::object());
    const microseconds known = milliseconds(json::optInt(map, "ms").value_or(0));
    // The player's measured length wins over the stored one, but only for the current note and
    // once it is known.
    const microseconds length = current && player.length() >= microseconds(1) ? player.length() : known;
    microseconds position(0);
    if (current) position = player.position();
    else if (const std::optional<microseconds> left = player.leftAt(own)) position = *left;
    const qint64 lengthMs = duration_cast<milliseconds>(length).count();
    // Both times are compared in whole milliseconds: 3000 of 12000 gives 0.25. A length of 500 µs
    // passes the first test but cuts down to 0 ms, so the second one prevents a division by zero.
    // The clamp covers a position past a stored length that is too short.
    const double progress =
        length < microseconds(1) || lengthMs <= 0
            ? 0.0
            : std::clamp(double(duration_cast<milliseconds>(position).count()) / double(lengthMs), 0.0, 1.0);

    m_play->setIcon(playing ? Icon::Pause : Icon::PlayArrow);
    setTip(m_play, playing ? QStringLiteral("Pause") : QStringLiteral("Play voice note"));
    const Json* wf = json::find(map, "wf");
    m_wave->setBars(waveBars(wf ? *wf : Json()));
    m_wave->setProgress(progress);
    m_wave->setCursor(length >= microseconds(1) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A started note shows its position and an untouched one its length. When no length is known
    // either, the file size stands in.
    if (position >= microseconds(1)) m_time->setText(voiceClock(position));
    else if (length < microseconds(1)) m_time->setText(sizeLabel(json::optInt(map, "size").value_or(0)));
    else m_time->setText(voiceClock(length));

    const bool heard = played();
    // The dot is for received notes only; one's own notes show the microphone, whose colour tells
    // whether they were played.
    m_dot->setVisible(!m_message.mine() && !heard);
    m_mic->setVisible(m_message.mine());
    if (m_message.mine()) {
        m_mic->setIcon(Icon::Mic, heard ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted));
        m_mic->setAccessibleName(heard ? QStringLiteral("Played") : QString());
    }
    m_speed->setVisible(current);
    if (current) {
        speedLabels(m_speed, player.speedLabel());
        // The new label can differ in width, so the row has to be laid out again.
        m_speed->updateGeometry();
    }
}

void VoiceNote::mousePressEvent(QMouseEvent* event) {
    // Accepting ends the event here. The base handler ignores it, which passes the other buttons
    // on to the parent widget.
    if (event->button() == Qt::LeftButton) event->accept();
    else QWidget::mousePressEvent(event);
}

void VoiceNote::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) event->accept();
    else QWidget::mouseReleaseEvent(event);
}

// ---- the mini bar ----

VoiceMiniBar::VoiceMiniBar(Session* session, std::optional<qint64> chatId, QWidget* parent)
    : QWidget(parent), m_session(session), m_chatId(chatId) {
    setObjectName(QStringLiteral("voice-mini-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(6);
    m_play = new RoundIconButton(Icon::Pause, 36, 22, RoundIconButton::Look::Flat, this);
    m_play->setObjectName(QStringLiteral("voice-mini-play"));
    m_play->setInk(&AppColors::primaryInk);
    row->addWidget(m_play);
    row->addWidget(new IconView(Icon::Mic, 16, &AppColors::primary, this));
    m_line = new ElidedLabel(QString(), AppFonts::font(13, QFont::Medium), &AppColors::primaryInk, this);
    m_line->setObjectName(QStringLiteral("voice-mini-line"));
    row->addWidget(m_line, 1);
    m_speed = new TextButton(QString(), this);
    m_speed->setObjectName(QStringLiteral("voice-mini-speed"));
    row->addWidget(m_speed);
    m_stop = new RoundIconButton(Icon::Close, 36, 20, RoundIconButton::Look::Flat, this);
    m_stop->setObjectName(QStringLiteral("voice-mini-stop"));
    m_stop->setInk(&AppColors::primaryInk);
    setTip(m_stop, QStringLiteral("Stop"));
    row->addWidget(m_stop);

    // The bar acts on whatever note the player holds, so it needs no message of its own.
    connect(m_play, &QAbstractButton::clicked, this, [] {
        VoicePlayer& player = VoicePlayer::instance();
        if (player.playing()) player.pause();
        else player.resume();
    });
    connect(m_speed, &QPushButton::clicked, this, [] { VoicePlayer::instance().nextSpeed(); });
    // Stopping is a coroutine, so it is started detached and the click returns at once.
    connect(m_stop, &QAbstractButton::clicked, this, [] { runDetached(VoicePlayer::instance().stop(), "voice note"); });
    connect(&VoicePlayer::instance(), &VoicePlayer::changed, this, &VoiceMiniBar::refresh);
    // Only a bar without a fixed chat depends on the session's open chat, so only that one has to
    // hear when it changes.
    if (session && !chatId) connect(session, &Session::changed, this, &VoiceMiniBar::refresh);
    // The background colour is read anew in paintEvent(), so a repaint is enough after a change of
    // theme.
    Theme::follow(this, [this] { update(); });
    refresh();
}

bool VoiceMiniBar::wanted() const {
    const VoicePlayer& player = VoicePlayer::instance();
    // A draft being listened to before sending is held by the same player under the id kDraft, and
    // it gets no bar.
    if (!player.currentId() || *player.currentId() == VoicePlayer::kDraft) return false;
    // The player is shared between sessions, and a note of another one does not belong in this
    // bar.
    if (!m_session || player.session() != m_session.data()) return false;
    const std::optional<qint64> onScreen = m_chatId ? m_chatId : m_session->openChatId();
    // With a note of chat 7 playing, the bar hides while chat 7 is on screen and shows over chat 9
    // or when no chat is open.
    return !(onScreen && player.chatId() == onScreen);
}

void VoiceMiniBar::refresh() {
    const bool show = wanted();
    setVisible(show);
    // A hidden bar keeps its old texts; they are brought up to date in the same call that shows it
    // again.
    if (!show) return;
    const VoicePlayer& player = VoicePlayer::instance();
    const bool playing = player.playing();
    m_play->setIcon(playing ? Icon::Pause : Icon::PlayArrow);
    setTip(m_play, playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    QString text = (player.who().isEmpty() ? QStringLiteral("Voice note") : player.who()) + QStringLiteral(" · ") +
                   voiceClock(player.position());
    // The total is added only once the player knows it, so the line may begin with the position
    // alone.
    if (player.length() >= microseconds(1)) text += QStringLiteral(" / ") + voiceClock(player.length());
    m_line->setFull(text);
    speedLabels(m_speed, player.speedLabel());
}

void VoiceMiniBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::primarySoft());
}

// ---- the speech model's download ----

ModelDownloadView::ModelDownloadView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("model-download"));
    setMinimumWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* title = new TextLabel(QStringLiteral("Downloading the speech model"), AppFonts::font(19, QFont::DemiBold),
                                &AppColors::ink, this);
    title->setObjectName(QStringLiteral("dialog-title"));
    title->setWordWrap(true);
    column->addWidget(title);
    m_bar = new LinearProgress(this);
    m_bar->setObjectName(QStringLiteral("model-progress"));
    column->addWidget(m_bar);
    m_line = new TextLabel(QString(), AppFonts::body(), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("model-line"));
    m_line->setWordWrap(true);
    column->addWidget(m_line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_button = new TextButton(QStringLiteral("Cancel"), this);
    m_button->setObjectName(QStringLiteral("model-cancel"));
    buttons->addWidget(m_button);
    column->addSpacing(4);
    column->addLayout(buttons);
    // One button has two jobs. After a failure it closes the dialog itself; before that it only
    // tells the service to cancel, and go() closes the dialog when the download ends with
    // DownloadCancelled.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (!m_error.isEmpty()) {
            Navigator::closeRouteOf(this, false);
            return;
        }
        if (Transcripts* service = Transcripts::instance()) service->cancel();
    });
    if (Transcripts* service = Transcripts::instance())
        connect(service, &Transcripts::changed, this, &ModelDownloadView::refresh);
    refresh();
}

// The fraction is clamped and rounded: 0.426 reads as 43% and 1.2 as 100%. No fraction means that
// no progress is known yet, which is not the same as 0%.
QString ModelDownloadView::progressText(std::optional<double> fraction) {
    if (!fraction) return QStringLiteral("Starting…");
    const int percent = int(std::lround(std::clamp(*fraction, 0.0, 1.0) * 100));
    return QString::number(percent) + QStringLiteral("% of about ") + QString::number(Transcripts::kModelMb) +
           QStringLiteral(" MB");
}

QString ModelDownloadView::line() const {
    return m_line->text();
}

void ModelDownloadView::refresh() {
    // Nothing clears the error once it is set, so this state is final: a later signal from the
    // service cannot bring the progress back, and trying again takes a new dialog.
    if (!m_error.isEmpty()) {
        m_bar->hide();
        m_line->setText(QStringLiteral("It didn't download: ") + m_error);
        m_line->setColour(&AppColors::danger);
        m_button->setText(QStringLiteral("Close"));
        m_button->setObjectName(QStringLiteral("model-close"));
        return;
    }
    const Transcripts* service = Transcripts::instance();
    const std::optional<double> fraction = service ? service->progress() : std::nullopt;
    m_bar->setFraction(fraction);
    m_line->setText(progressText(fraction));
}

QCoro::Task<void> ModelDownloadView::go() {
    // Taken before the first wait, because afterwards the view may be deleted and its members must
    // not be touched until this pointer has been tested.
    QPointer<ModelDownloadView> self(this);
    Transcripts* service = Transcripts::instance();
    if (!service) {
        // Without a service there is nothing to wait for, so the dialog closes at once with false.
        Navigator::closeRouteOf(this, false);
        co_return;
    }
    try {
        co_await service->download();
        if (self) Navigator::closeRouteOf(self, true);
    } catch (const DownloadCancelled&) {
        if (self) Navigator::closeRouteOf(self, false);
    } catch (const std::exception& error) {
        // A failure leaves the dialog open to show the reason; the user's click on Close then
        // gives the answer false.
        if (!self) co_return;
        m_error = problems::errorText(error);
        refresh();
    }
}

QCoro::Task<bool> ModelDownloadView::show(QWidget* context) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return false;
    auto* view = new ModelDownloadView;
    // The dialog is opened before go() runs, since go() may close it straight away. The waiting
    // task is kept and awaited only after the download has been started.
    QCoro::Task<QVariant> closed = root->showForResult(view, RouteKind::Dialog, QStringLiteral("model-download"), false);
    runDetached(view->go(), "transcripts");
    const QVariant answer = co_await std::move(closed);
    // A dialog that went away without an answer gives an invalid value, which counts as false.
    co_return answer.isValid() && answer.toBool();
}
