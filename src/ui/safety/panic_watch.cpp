/*
 * Lists one person's recordings and plays a chosen one part by part, as far as it has arrived. The
 * list opens a screen for a row and loads itself again when that screen is left. The screen keeps
 * a lane each for sound, front and back camera; a feed supplies the parts, and its changes redraw
 * the page and nudge the lanes. advance() gets a lane's next part from cache, disk or server,
 * opens it with the key and starts it, and the end of that part calls advance() again. The lane's
 * busy flag keeps two runs off the same part.
 */
#include "ui/safety/panic_watch.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/chat/labels.h"
#include "core/crypto/crypto.h"
#include "core/media/video_io.h"
#include "core/media/voice_player.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/parts_feed.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/loading_rows.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/safety/panic_where_card.h"
#include "ui/safety/recording_row.h"
#include "ui/safety/watch_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr const char* kArea = "panic watch";
const QStringList& laneKinds() {
    static const QStringList kinds{QStringLiteral("audio"), QStringLiteral("front"), QStringLiteral("back")};
    return kinds;
}

// A row's recording id as text: given as a string or a whole number.
std::optional<QString> idOf(const Json& row) {
    const Json* id = row.is_object() ? json::find(row, "id") : nullptr;
    if (!id || !(id->is_string() || id->is_number_integer())) return std::nullopt;
    return json::text(*id);
}

bool isLive(const Json& recording) {
    return json::string(recording, "status") == QLatin1String("recording");
}

bool listHas(const Json& row, const char* key, const char* value) {
    const Json* list = json::find(row, key);
    if (!list || !list->is_array()) return false;
    for (const Json& item : *list)
        if (item.is_string() && item.get<std::string>() == value) return true;
    return false;
}

// The page's scrolling column under its bar.
QVBoxLayout* scrollingBody(QVBoxLayout* column, QWidget* page, int maxWidth) {
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    QScrollArea* scroll = scrollingColumn(body, maxWidth, pagePadding(page, {.bottom = 40, .sides = 16, .top = 16}));
    column->addWidget(scroll, 1);
    return rows;
}

TextLabel* centredText(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(16, 32, 16, 32);
    return label;
}

QCoro::Task<void> underBusy(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action) {
    QCoro::Task<bool> running = busy(context.data(), std::move(action));
    co_await std::move(running);
}

// A black 4:3 box with the lane's newest picture, or a faint camera outline before there is one.
class CameraBox : public QWidget {
public:
    explicit CameraBox(std::function<QImage()> frame, QWidget* parent = nullptr)
        : QWidget(parent), m_frame(std::move(frame)) {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 3 / 4; }
    QSize sizeHint() const override { return {320, 240}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 12, 12);
        painter.setClipPath(clip);
        painter.fillRect(rect(), Qt::black);
        const QImage picture = m_frame ? m_frame() : QImage();
        if (!picture.isNull()) {
            // The picture is fitted whole and centred, with black left at the sides or above and
            // below. In a 320x240 box a 1280x720 picture becomes 320x180 and starts at y = 30; an
            // upright 720x1280 one becomes 135x240 and starts at x = 92.
            const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
            const QRect place(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
            painter.drawImage(place, picture);
            return;
        }
        painter.setFont(AppIcons::font(48));
        painter.setPen(QColor(255, 255, 255, 70));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::Videocam));
    }

private:
    std::function<QImage()> m_frame;
};

}  // namespace

// ---- The list ----

PanicWatchList::PanicWatchList(Session& session, QString username, std::optional<QString> openAtOnce, QWidget* parent)
    : QWidget(parent), m_session(&session), m_username(std::move(username)), m_openAtOnce(std::move(openAtOnce)) {
    setObjectName(QStringLiteral("PanicWatchList"));
    const BarredPage barred = barredPage(this, QStringLiteral("@") + m_username + QStringLiteral(": recordings"));
    m_body = scrollingBody(barred.column, this, Narrow::kPage);
    m_body->setSpacing(4);
    rebuild();
    runDetached(load(), kArea);
}

QString PanicWatchList::rowTitle(const Json& row) {
    const QString when = timeLabel(serverTime(json::find(row, "started_at") ? row["started_at"] : Json()));
    return when + (listHas(row, "kinds", "front") ? QStringLiteral(" · camera") : QStringLiteral(" · sound"));
}

QString PanicWatchList::rowSubtitle(const Json& row) {
    if (isLive(row)) return QStringLiteral("LIVE now: click to watch as it arrives");
    return QStringLiteral("Ended · ") +
           countText(json::optInt(row, "segment_count").value_or(0), QStringLiteral("part"), QStringLiteral("parts"));
}

// Fetches the list, keeps the rows with a usable id and redraws. It also runs each time a watch
// screen opened from here has closed. On failure the old m_rows stay in place but are not shown,
// as rebuild() looks at m_error first; the next success clears it.
QCoro::Task<void> PanicWatchList::load() {
    QPointer<PanicWatchList> self(this);
    if (!m_session) co_return;
    try {
        const QString path = QStringLiteral("/panic/watch/") + Api::segment(m_username);
        QCoro::Task<Json> asking = m_session->api().get(path);
        const Json answer = co_await std::move(asking);
        if (!self) co_return;
        QList<Json> rows;
        const Json* listed = json::find(answer, "recordings");
        if (listed && listed->is_array())
            for (const Json& row : *listed) {
                // A recording id names pieces on disk and paths on the server: only plain ids are shown.
                const std::optional<QString> id = idOf(row);
                if (id && PanicDisk::plainName(*id)) rows.append(row);
            }
        m_rows = std::move(rows);
        m_error.reset();
    } catch (const std::exception& failure) {
        if (!self) co_return;
        m_error = problems::errorText(failure);
    }
    m_loading = false;
    rebuild();
    emit loaded();
    if (m_openAtOnce && !m_openedOnce)
        for (const Json& row : m_rows)
            if (idOf(row) == *m_openAtOnce) {
                // Set before open() because open() calls load() again when the watch screen is
                // left; without the flag that load would come here and open the same recording
                // over and over.
                m_openedOnce = true;
                QCoro::Task<void> opening = open(row);
                co_await std::move(opening);
                // By now the inner load() may have replaced m_rows, or the list may be gone, so
                // the loop must end here without touching either.
                break;
            }
}

QCoro::Task<void> PanicWatchList::open(Json row) {
    QPointer<PanicWatchList> self(this);
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !m_session) co_return;
    auto* screen = new PanicWatchScreen(*m_session, idOf(row).value_or(QString()), {.owner = m_username});
    QCoro::Task<QVariant> showing = navigator->pushForResult(screen, QStringLiteral("PanicWatchScreen"));
    co_await std::move(showing);
    if (!self) co_return;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

void PanicWatchList::rebuild() {
    clearRows(m_body);
    if (m_loading) {
        auto* loading = new LoadingRows(4);
        loading->setObjectName(QStringLiteral("watch-loading"));
        m_body->addWidget(loading);
        return;
    }
    if (m_error) {
        m_body->addWidget(centredText(QStringLiteral("Couldn't load their recordings. ") + *m_error, QStringLiteral("watch-error")));
        return;
    }
    if (m_rows.isEmpty()) {
        m_body->addWidget(new EmptyState(watch_icons::kMicNone, QStringLiteral("No recordings"), QStringLiteral("watch-none")));
        return;
    }
    QStringList ids;
    for (const Json& row : m_rows) ids << idOf(row).value_or(QString());
    if (m_session) {
        auto* where = new PanicWhereCard(m_session->panicV2().where(), ids);
        m_body->addWidget(where);
    }
    for (const Json& row : m_rows) {
        const bool live = isLive(row);
        auto* item = new RecordingRow(live ? Icon::FiberManualRecord : watch_icons::kPlayCircleOutline,
                                      live ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted), rowTitle(row),
                                      rowSubtitle(row));
        item->setObjectName(QStringLiteral("watch-") + idOf(row).value_or(QString()));
        connect(item, &QAbstractButton::clicked, this, [this, row] { runDetached(open(row), kArea); });
        m_body->addWidget(item);
    }
}

// ---- The watch screen ----

PanicWatchScreen::PanicWatchScreen(Session& session, QString id, Options options, QWidget* parent)
    : QWidget(parent), m_session(&session), m_id(std::move(id)), m_options(std::move(options)) {
    setObjectName(QStringLiteral("PanicWatchScreen"));
    // operator[] creates the lane. Later code uses at(), which throws for a missing name, so all
    // three must be made here, before the feed or the audio can call back.
    for (const QString& kind : laneKinds()) m_lanes[kind].kind = kind;
    const QString title = m_options.mine ? QStringLiteral("My recording")
                                         : QStringLiteral("@") + m_options.owner.value_or(QString());
    const BarredPage barred = barredPage(this, title);
    auto* bar = qobject_cast<TopBar*>(barred.column->itemAt(0)->widget());
    m_status = new TextLabel(QString(), AppFonts::font(13, QFont::ExtraBold), &AppColors::muted);
    m_status->setObjectName(QStringLiteral("watch-status"));
    m_status->setContentsMargins(0, 0, 12, 0);
    if (bar) bar->addAction(m_status);
    m_body = scrollingBody(barred.column, this, 960);

    m_audio = makeAudio ? makeAudio() : AudioOut::makeDefault();
    connect(m_audio.get(), &AudioOut::completed, this, [this] {
        m_lanes.at(QStringLiteral("audio")).busy = false;
        runDetached(advance(QStringLiteral("audio")), kArea);
    });
    m_feed = std::make_unique<PartsFeed>(session.api(), m_id, clock);
    connect(m_feed.get(), &PartsFeed::changed, this, &PanicWatchScreen::onFeed);
    // The feed asks through the session's client: it stops when the session ends, the screen open or not.
    connect(&session, &Session::disposing, m_feed.get(), &PartsFeed::dispose);
    // rebuild() reads the feed for the status and the counts, so the feed has to exist by now. It
    // is started only after its signal is connected, so that no change is missed.
    rebuild();
    m_feed->start();
    // Pieces kept on this device play before the server answers.
    if (m_options.folder) onFeed();
}

PanicWatchScreen::~PanicWatchScreen() {
    close();
}

// Stops everything once and for good. m_closed is set first, so a coroutine that resumes later or
// a signal that arrives late finds the screen closed and returns. A second call, such as the
// destructor's after an earlier close, does nothing.
void PanicWatchScreen::close() {
    if (m_closed) return;
    m_closed = true;
    if (m_feed) {
        // Disconnected before dispose() and, below, before stop(), so that a signal sent during
        // the teardown cannot start another part.
        disconnect(m_feed.get(), nullptr, this, nullptr);
        m_feed->dispose();
    }
    if (m_audio) {
        disconnect(m_audio.get(), nullptr, this, nullptr);
        // The destructor runs through here, and an exception leaving a destructor ends the
        // program.
        try {
            m_audio->stop();
        } catch (...) {
        }
    }
    for (auto& [kind, lane] : m_lanes) dropVideo(lane);
}

bool PanicWatchScreen::live() const {
    return isLive(m_feed->recording());
}

bool PanicWatchScreen::ended() const {
    return m_feed->ended();
}

int PanicWatchScreen::partsOf(const QString& kind) const {
    return static_cast<int>(m_feed->ofKind(kind).size());
}

// next counts the parts already taken, so it doubles as the number of the piece being played. The
// clamp keeps the text sensible if the list is shorter: a next of 3 with 2 parts shows 2 of 2.
int PanicWatchScreen::shownNext(const QString& kind) const {
    return std::clamp(m_lanes.at(kind).next, 0, partsOf(kind));
}

// Runs on a feed change, and once from the constructor when a folder is given. It adds the pieces
// held on disk, looks for a key, redraws, then nudges all lanes. The key comes before the nudge
// because bytesOf() gives nothing without it.
void PanicWatchScreen::onFeed() {
    if (m_closed) return;
    if (m_options.folder) {
        try {
            m_feed->addHeld(partsHeld(*m_options.folder));
        } catch (...) {
            // What is on the server still plays.
        }
    }
    if (!m_key && m_options.key) m_key = m_options.key;
    const int count = PanicKey::countOf(m_feed->recording());
    // Opening the key is tried again only when the number from countOf() has changed: after a
    // failure with 2, further feed changes with 2 are passed over and a 3 brings a new try.
    // m_noKey is set only when there was something to open and none of it worked, so a count of 0
    // shows no notice.
    if (!m_key && count != m_envelopes && m_session) {
        m_envelopes = count;
        m_key = PanicKey::openAny(*m_session, m_feed->recording());
        m_noKey = !m_key && count > 0;
    }
    if (m_key) m_noKey = false;
    rebuild();
    for (const QString& kind : laneKinds()) runDetached(advance(kind), kArea);
    emit fed();
}

// Moves one lane on by one part: takes the part at next, gets its bytes, counts it as taken and
// starts it. The call then ends; AudioOut::completed or checkVideoEnd() starts the following one.
// Lanes run apart from each other, so a slow camera part does not hold up the sound.
QCoro::Task<void> PanicWatchScreen::advance(QString kind) {
    QPointer<PanicWatchScreen> self(this);
    if (m_closed || m_paused || m_lanes.at(kind).busy) co_return;
    const QList<Json> parts = m_feed->ofKind(kind);
    Lane& lane = m_lanes.at(kind);
    // A recording that goes on will bring more parts, so the lane waits; an ended one is simply
    // finished. The next feed change calls advance() again either way.
    if (lane.next >= parts.size()) {
        lane.waiting = live();
        rebuild();
        co_return;
    }
    // Must be set before the first co_await. onFeed() and togglePause() call advance() too, and
    // while this run waits for bytes they would otherwise take the same part a second time.
    lane.busy = true;
    const Json part = parts.at(lane.next);
    const qint64 seq = json::optInt(part, "seq").value_or(-1);
    QCoro::Task<std::optional<QByteArray>> fetching = bytesOf(part);
    const std::optional<QByteArray> bytes = co_await std::move(fetching);
    if (!self || m_closed) co_return;
    // next is left alone, so the same part is tried again on the next feed change. This covers a
    // key or a download that is still to come.
    if (!bytes) {
        lane.busy = false;
        lane.waiting = true;
        rebuild();
        co_return;
    }
    // Counted before it is played, so that a part that cannot be played is passed over and not
    // tried again for ever.
    ++lane.next;
    lane.waiting = false;
    const QString key = partKey(kind, seq);
    m_cache.remove(key);
    rebuild();
    bool playing = false;
    if (kind == QLatin1String("audio")) {
        playing = playAudio(*bytes);
    } else {
        // Everything goes in as parameters, because a coroutine keeps copies of its parameters but
        // not of its lambda's captures. With captures, this temporary lambda could be gone by the
        // time initialise() resumes.
        QCoro::Task<bool> starting = [](QPointer<PanicWatchScreen> screen, QString kind, QByteArray bytes,
                                        QString number) -> QCoro::Task<bool> {
            std::unique_ptr<VideoPlayer> made;
            try {
                made = playerFor ? playerFor(bytes, QStringLiteral("panic-") + kind + QLatin1Char('-') + number +
                                                        QStringLiteral(".mp4"),
                                             true)
                                 : video_io::controllerFor(bytes,
                                                           QStringLiteral("panic-") + kind + QLatin1Char('-') + number +
                                                               QStringLiteral(".mp4"),
                                                           true);
                QCoro::Task<void> initialising = made->initialise();
                co_await std::move(initialising);
            } catch (const std::exception& failure) {
                consoleLine(kArea, QStringLiteral("camera part not played: ") + errorText(failure));
                if (made) {
                    const QString copy = made->copyPath();
                    made->dispose();
                    if (!copy.isEmpty()) runDetached(video_io::dropCopy(copy), kArea);
                }
                co_return false;
            }
            // No lane owns the new player yet, so close() could not have cleaned it up; that is
            // done here.
            if (!screen || screen->m_closed) {
                const QString copy = made->copyPath();
                made->dispose();
                if (!copy.isEmpty()) runDetached(video_io::dropCopy(copy), kArea);
                co_return false;
            }
            Lane& lane = screen->m_lanes.at(kind);
            // The previous player stays in the lane until the new one is initialised, so the
            // camera box keeps its last picture through the gap and does not turn blank.
            screen->dropVideo(lane);
            lane.player = std::move(made);
            connect(lane.player.get(), &VideoPlayer::frameChanged, screen.data(), [screen] {
                if (screen) screen->update();
            });
            // The end of a camera part is found by looking four times a second, so the next part
            // may begin up to about 250 ms late.
            lane.pacer = new QTimer(screen.data());
            lane.pacer->setInterval(250);
            connect(lane.pacer, &QTimer::timeout, screen.data(), [screen, kind] {
                if (screen) screen->checkVideoEnd(kind);
            });
            lane.pacer->start();
            // The camera box on the page is still connected to the old player's frames. Rebuilding
            // makes a box that listens to the new one, and it comes before play() so that the
            // first frames are not missed.
            screen->rebuild();
            lane.player->play();
            co_return true;
        }(self, kind, *bytes, QString::number(seq));
        playing = co_await std::move(starting);
        if (!self || m_closed) co_return;
    }
    if (!playing) {
        // A part that cannot play is skipped.
        m_lanes.at(kind).busy = false;
        QCoro::Task<void> again = advance(kind);
        co_await std::move(again);
        co_return;
    }
    emit started(key);
}

// Decides whether a camera part has reached its end. A player that stands still is not enough,
// since pausing does that too: the position must have reached the duration, such as 15000 of 15000
// ms. A duration of 0 does not count, as position 0 would pass at once.
void PanicWatchScreen::checkVideoEnd(const QString& kind) {
    Lane& lane = m_lanes.at(kind);
    VideoPlayer* player = lane.player.get();
    if (!player || !player->initialised() || player->playing() || m_paused) return;
    if (player->durationMs() <= 0 || player->positionMs() < player->durationMs()) return;
    // Stopped so that the next tick does not call advance() again. The player is kept, so its last
    // picture stays up until the next part is ready.
    if (lane.pacer) lane.pacer->stop();
    lane.busy = false;
    runDetached(advance(kind), kArea);
}

// Looks for a part in turn in the cache of opened pieces, the folder from the options, this
// recording's own folder and the server. Pieces from disk and server are still sealed and are
// opened at the end with m_key. A part that cannot be had gives nullopt, which advance() treats as
// not there yet.
QCoro::Task<std::optional<QByteArray>> PanicWatchScreen::bytesOf(Json part) {
    QPointer<PanicWatchScreen> self(this);
    if (!m_key) co_return std::nullopt;
    // A part that names no kind is taken as sound. The kind goes into folder names and the
    // request, so partKind() has to accept it before it is used.
    const Json* kindValue = json::find(part, "kind");
    const QString kind = kindValue && !kindValue->is_null() ? json::text(*kindValue) : QStringLiteral("audio");
    const std::optional<qint64> seq = json::optInt(part, "seq");
    if (!seq || !PanicDisk::partKind(kind)) co_return std::nullopt;
    const QString key = partKey(kind, *seq);
    if (const auto cached = m_cache.constFind(key); cached != m_cache.constEnd()) co_return *cached;

    std::optional<QByteArray> sealed;
    // A disk read that throws counts the same as a piece not kept here, so the server still gets
    // its turn.
    try {
        if (m_options.folder) sealed = PanicDisk::get(partFolder(*m_options.folder, kind), *seq);
        if (!sealed) sealed = PanicDisk::get(partFolder(m_id, kind), *seq);
    } catch (const std::exception&) {
        sealed.reset();
    }
    const Json* stored = json::find(part, "on_server");
    if (!sealed && stored && stored->is_boolean() && stored->get<bool>() && m_session) {
        try {
            const QString path = Api::withQuery(QStringLiteral("/panic/") + Api::segment(m_id) + QStringLiteral("/segments/") +
                                                    QString::number(*seq),
                                                {{QStringLiteral("kind"), kind}});
            QCoro::Task<QByteArray> downloading = m_session->api().download(path);
            QByteArray downloaded = co_await std::move(downloading);
            if (!self || m_closed) co_return std::nullopt;
            // Bytes whose hash differs from the one listed for the part are dropped, and the part
            // then counts as missing and is tried again later.
            if (sha256Hex(downloaded) == json::string(part, "sha256")) sealed = std::move(downloaded);
        } catch (const std::exception&) {
            if (!self) co_return std::nullopt;
        }
    }
    if (!sealed || !m_key) co_return std::nullopt;
    std::optional<QByteArray> opened = crypto::aesGcmOpen(*m_key, *sealed);
    if (!opened) co_return std::nullopt;
    m_cache.insert(key, *opened);
    co_return opened;
}

// A WAV file begins with RIFF, so the letters RI tell it apart; everything else is announced as
// aac. True means that playing has begun; the end comes through AudioOut::completed.
bool PanicWatchScreen::playAudio(const QByteArray& bytes) {
    const bool wav = bytes.size() > 4 && bytes.startsWith("RI");
    try {
        m_audio->play(bytes, wav ? QStringLiteral("wav") : QStringLiteral("aac"));
        return true;
    } catch (const std::exception& failure) {
        consoleLine(kArea, QStringLiteral("sound part not played: ") + errorText(failure));
        return false;
    }
}

// Takes the lane's player and timer away and can be called on a lane that has neither. The player
// moves out of the lane first, so a repaint during the teardown finds no player and draws the
// camera outline.
void PanicWatchScreen::dropVideo(Lane& lane) {
    if (lane.pacer) {
        lane.pacer->stop();
        lane.pacer->deleteLater();
        lane.pacer = nullptr;
    }
    std::unique_ptr<VideoPlayer> player = std::move(lane.player);
    if (!player) return;
    disconnect(player.get(), nullptr, this, nullptr);
    const QString copy = player->copyPath();
    try {
        player->dispose();
    } catch (...) {
    }
    player.reset();
    if (!copy.isEmpty()) runDetached(video_io::dropCopy(copy), kArea);
}

void PanicWatchScreen::togglePause() {
    m_paused = !m_paused;
    rebuild();
    if (m_paused) {
        try {
            m_audio->pause();
            for (auto& [kind, lane] : m_lanes)
                if (lane.player) lane.player->pause();
        } catch (...) {
        }
        return;
    }
    try {
        if (m_lanes.at(QStringLiteral("audio")).busy) m_audio->resume();
        for (auto& [kind, lane] : m_lanes)
            if (lane.busy && lane.player) lane.player->play();
    } catch (...) {
    }
    // advance() does nothing while paused, so a sound part that ended during the pause left its
    // lane idle. This call gets such lanes going again.
    for (const QString& kind : laneKinds()) runDetached(advance(kind), kArea);
}

QString PanicWatchScreen::statusWord() const {
    if (live()) return QStringLiteral("LIVE");
    return ended() ? QStringLiteral("Ended") : QStringLiteral("…");
}

QString PanicWatchScreen::soundTitle() const {
    const QString kind = QStringLiteral("audio");
    return QStringLiteral("Sound · piece %1 of %2").arg(shownNext(kind)).arg(partsOf(kind));
}

// The first test that holds wins, so a pause hides the waiting text. The closing sentence needs
// every lane to be through: in an ended recording with sound at 4 of 4 and the front camera at 3
// of 4, it still says Playing. A lane without parts counts as played.
QString PanicWatchScreen::soundLine() const {
    if (m_paused) return QStringLiteral("Paused. Click Play to go on.");
    if (m_lanes.at(QStringLiteral("audio")).waiting) return QStringLiteral("Waiting for the next piece…");
    bool allPlayed = true;
    for (const QString& kind : laneKinds())
        if (m_lanes.at(kind).next < partsOf(kind)) allPlayed = false;
    if (ended() && allPlayed) return QStringLiteral("That's all of it.");
    if (live()) return QStringLiteral("Playing as it arrives, about half a minute behind.");
    return QStringLiteral("Playing.");
}

QString PanicWatchScreen::explanation() const {
    if (m_options.mine)
        return live() ? QStringLiteral("Still recording: parts show here as they are made.")
                      : QStringLiteral("The recording has ended. What your device kept and sent is here.");
    return live() ? QStringLiteral("Their device is recording now. Parts arrive every 15 seconds or so; with no signal "
                                   "they come later. If they may be in danger, call the emergency services.")
                  : QStringLiteral("The recording has ended. Everything their device sent is here.");
}

QWidget* PanicWatchScreen::tile(const QString& kind) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("watch-tile-") + kind);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QPointer<PanicWatchScreen> self(this);
    // The function finds the lane anew on each paint and does not keep the player pointer, because
    // dropVideo() destroys a player while the box that showed it is still on the page.
    auto* camera = new CameraBox([self, kind]() -> QImage {
        if (!self) return {};
        const Lane& lane = self->m_lanes.at(kind);
        return lane.player && lane.player->initialised() ? lane.player->frame() : QImage();
    });
    camera->setObjectName(QStringLiteral("watch-camera-") + kind);
    if (const Lane& lane = m_lanes.at(kind); lane.player)
        connect(lane.player.get(), &VideoPlayer::frameChanged, camera, qOverload<>(&QWidget::update));
    column->addWidget(camera);
    QString text = (kind == QLatin1String("front") ? QStringLiteral("Front") : QStringLiteral("Back")) +
                   QStringLiteral(" camera · part %1 of %2").arg(shownNext(kind)).arg(partsOf(kind));
    if (m_lanes.at(kind).waiting) text += QStringLiteral(" · waiting for the next part…");
    auto* label = new TextLabel(text, AppFonts::font(12), &AppColors::muted);
    label->setObjectName(QStringLiteral("watch-tile-line"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    column->addWidget(label);
    return box;
}

// The page is laid out again only when its width crosses kSideBySide, which flips the camera tiles
// between a row and a column. Other size steps leave the widgets alone. While m_laidWidth is 0
// there is no width to compare with.
void PanicWatchScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = m_body->parentWidget() && m_body->parentWidget()->width() > kSideBySide;
    if (m_laidWidth != 0 && wide != (m_laidWidth > kSideBySide)) rebuild();
}

// Throws away the column's widgets and builds them from the present state. Lanes, players and the
// feed live outside those widgets, so playing goes on undisturbed. m_status sits in the bar and is
// updated in place. Nothing may keep a pointer to a widget in m_body across this call.
void PanicWatchScreen::rebuild() {
    if (m_closed) return;
    const bool isLiveNow = live();
    m_status->setText(statusWord());
    m_status->setColour(isLiveNow ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted));
    m_status->setToolTip(isLiveNow ? QStringLiteral("Still recording: new parts play here as they arrive.") : QString());

    clearRows(m_body);
    if (m_noKey) {
        auto* card = new NoticeCard;
        card->setObjectName(QStringLiteral("watch-no-key"));
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(16, 12, 16, 12);
        auto* text = new TextLabel(QStringLiteral("Not ready to play on this device yet. It will be once a phone or "
                                                  "computer that can already play it is online."),
                                   AppFonts::notice(), &AppColors::noticeInk);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        inside->addWidget(text);
        m_body->addWidget(card);
    }

    const QStringList kinds = m_feed->kinds();
    QStringList cameras;
    for (const char* kind : {"front", "back"})
        if (kinds.contains(QLatin1String(kind))) cameras << QString::fromLatin1(kind);
    m_laidWidth = m_body->parentWidget() ? m_body->parentWidget()->width() : 0;
    if (!cameras.isEmpty()) {
        auto* tiles = new QWidget;
        tiles->setObjectName(QStringLiteral("watch-tiles"));
        QBoxLayout* line = m_laidWidth > kSideBySide ? static_cast<QBoxLayout*>(new QHBoxLayout(tiles))
                                                     : static_cast<QBoxLayout*>(new QVBoxLayout(tiles));
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        for (const QString& kind : cameras) line->addWidget(tile(kind), 1, Qt::AlignTop);
        m_body->addWidget(tiles);
    }

    auto* sound = new SurfaceCard(12);
    sound->setObjectName(QStringLiteral("watch-sound"));
    auto* row = new QHBoxLayout(sound);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(16);
    const bool audioBusy = m_lanes.at(QStringLiteral("audio")).busy;
    row->addWidget(new IconView(audioBusy ? Icon::GraphicEq : watch_icons::kMicNone, 24,
                                audioBusy ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted)),
                   0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new TextLabel(soundTitle(), AppFonts::font(15, QFont::DemiBold), &AppColors::ink);
    title->setObjectName(QStringLiteral("watch-sound-title"));
    auto* line = new TextLabel(soundLine(), AppFonts::font(13), &AppColors::muted);
    line->setObjectName(QStringLiteral("watch-sound-line"));
    line->setWordWrap(true);
    for (TextLabel* label : {title, line}) {
        label->setTextFormat(Qt::PlainText);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    // The button names what a click will do, not the present state. togglePause() rebuilds the
    // page, so a fresh button with the other icon takes this one's place.
    auto* pause = new GlyphButton(m_paused ? watch_icons::kPlayCircleOutline : watch_icons::kPauseCircleOutline,
                                  m_paused ? QStringLiteral("Play") : QStringLiteral("Pause"), 40);
    pause->setObjectName(QStringLiteral("watch-pause"));
    pause->setToolTip(m_paused ? QStringLiteral("Play") : QStringLiteral("Pause"));
    connect(pause, &QAbstractButton::clicked, this, [this] { togglePause(); });
    row->addWidget(pause, 0, Qt::AlignVCenter);
    m_body->addWidget(sound);

    auto* explained = new TextLabel(explanation(), AppFonts::font(13), &AppColors::muted);
    explained->setObjectName(QStringLiteral("watch-explained"));
    explained->setTextFormat(Qt::PlainText);
    explained->setWordWrap(true);
    explained->setContentsMargins(4, 0, 4, 0);
    m_body->addWidget(explained);

    auto* again = new TextButton(QStringLiteral("Check again"));
    again->setObjectName(QStringLiteral("watch-again"));
    Theme::follow(again, [again] { again->setIcon(glyphIcon(Icon::Refresh, 18, AppColors::primary())); });
    QPointer<PanicWatchScreen> self(this);
    connect(again, &QPushButton::clicked, this, [self] {
        if (!self) return;
        PartsFeed* feed = self->m_feed.get();
        std::function<QCoro::Task<void>()> polling = [feed] { return feed->poll(); };
        runDetached(underBusy(self.data(), std::move(polling)), kArea);
    });
    m_body->addWidget(again, 0, Qt::AlignHCenter);
}
