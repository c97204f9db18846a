/*
 * Lists the panic recordings known to the server together with those the vault keeps on this
 * device, and lets the person play, save, delete or keep them. Loading reads the vault, then asks
 * the server, and a rebuild merges both into rows; a change in the vault rebuilds the rows as
 * well. A row joins its audio through the vault and plays it in the one shared VoicePlayer, or
 * opens the watch screen when cameras were recorded. The static playingKey says which recording
 * the player's draft belongs to, because the draft id is the same for all of them. Coroutines
 * recheck their QPointers after waiting, as widgets and session may be gone.
 */
#include "ui/safety/panic_recordings.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/chat/labels.h"
#include "core/media/voice_player.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_vault.h"
#include "core/session/session.h"
#include "ui/kit/common.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/lock/lock_screen.h"
#include "ui/safety/panic_watch.h"
#include "ui/safety/recording_row.h"
#include "ui/safety/watch_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "panic recordings";
// Shown twice: as the question's explanation before a deletion and as the message once the request
// is done.
const QString kDeleteText = QStringLiteral("It goes in 24 hours, on every device that keeps it. You can cancel until then.");

std::optional<QString> textOf(const Json& recording, const char* key) {
    return json::optString(recording, key);
}

// The id wins; a recording not sent yet has none and goes by its vault folder. With neither the
// result is empty.
QString idOrDir(const Json& recording) {
    return textOf(recording, "id").value_or(textOf(recording, "dir").value_or(QString()));
}

// Both parameters are held by value in the coroutine frame, so the row that asked may be destroyed
// while the pieces are joined. A session that has ended comes out as an exception at the caller's
// co_await.
QCoro::Task<PanicAudio> assembled(QPointer<Session> session, Json recording) {
    if (!session) throw std::runtime_error("The session has ended.");
    QCoro::Task<PanicAudio> joining = session->panicVault().assemble(textOf(recording, "dir"), textOf(recording, "id"));
    co_return co_await std::move(joining);
}

QCoro::Task<void> postTo(QPointer<Session> session, QString path) {
    if (!session) throw ApiException::offline();
    std::optional<Json> body = Json::object();
    QCoro::Task<Json> posting = session->api().post(path, body);
    co_await std::move(posting);
}

}  // namespace

// With copies 1, copies_needed 2 and the server still holding its own, the line reads "Copies: 2 ·
// 2 on devices needed before the server deletes its copy". With copies 2 it is just "Copies: 3",
// since the server's copy is added to the total but does not count towards the needed number.
QString panicCopiesLine(const Json& recording) {
    if (json::string(recording, "status") == QLatin1String("recording")) return QStringLiteral("Recording now");
    const qint64 copies = json::optInt(recording, "copies").value_or(0);
    const qint64 needed = json::optInt(recording, "copies_needed").value_or(2);
    const Json* stored = json::find(recording, "on_server");
    // Only an explicit false means the server's copy is gone; a missing or non-boolean value
    // counts as still there.
    const bool onServer = !(stored && stored->is_boolean() && !stored->get<bool>());
    const qint64 shown = copies + (onServer ? 1 : 0);
    if (copies >= needed || !onServer) return QStringLiteral("Copies: %1").arg(shown);
    return QStringLiteral("Copies: %1 · %2 on devices needed before the server deletes its copy").arg(shown).arg(needed);
}

// ---- Row actions ----

PanicRowActions::PanicRowActions(Session& session, Json recording, Action save, std::optional<Action> remove,
                                 bool pending, QWidget* parent)
    : QWidget(parent), m_session(&session), m_recording(std::move(recording)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The key prefixes the buttons' object names, and the section finds the play button by that
    // name, so the "-play" suffix must stay the same in both places.
    const QString key = playKey();
    m_play = new GlyphButton(Icon::PlayArrow, QStringLiteral("Play"), 40, this);
    m_play->setObjectName(key + QStringLiteral("-play"));
    m_play->setColour(&AppColors::primary);
    connect(m_play, &QAbstractButton::clicked, this, [this] { runDetached(play(), kArea); });
    row->addWidget(m_play);
    auto* download = new GlyphButton(Icon::Download, QStringLiteral("Download"), 40, this);
    download->setObjectName(key + QStringLiteral("-save"));
    download->setColour(&AppColors::muted);
    connect(download, &QAbstractButton::clicked, this, [save] { save(); });
    row->addWidget(download);
    // Without a remove action there is no third button. The same action serves for deleting and
    // for keeping: pending changes just the look and name here, and the section's remove() reads
    // the state from the recording itself.
    if (remove) {
        auto* bin = new GlyphButton(pending ? Icon::Undo : Icon::DeleteOutline,
                                    pending ? QStringLiteral("Keep it") : QStringLiteral("Delete"), 40, this);
        bin->setObjectName(key + (pending ? QStringLiteral("-keep") : QStringLiteral("-delete")));
        bin->setColour(pending ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted));
        connect(bin, &QAbstractButton::clicked, this, [remove] { (*remove)(); });
        row->addWidget(bin);
    }
    // The player is shared by all rows, so when another recording starts, this row hears of it
    // here and goes back from Pause to its play icon.
    connect(&VoicePlayer::instance(), &VoicePlayer::changed, this, &PanicRowActions::refresh);
    refresh();
}

QString PanicRowActions::playKeyOf(const Json& recording) {
    return QStringLiteral("panic-") + idOrDir(recording);
}

// A recording without an id answers false even if it lists a camera, because the watch screen is
// opened by id. Such a recording is played as sound instead.
bool PanicRowActions::camerasIn(const Json& recording) {
    if (!textOf(recording, "id")) return false;
    const Json* kinds = json::find(recording, "kinds");
    if (!kinds || !kinds->is_array()) return false;
    for (const Json& kind : *kinds)
        if (kind.is_string() && (kind.get<std::string>() == "front" || kind.get<std::string>() == "back")) return true;
    return false;
}

void PanicRowActions::stopPlaying() {
    VoicePlayer& player = VoicePlayer::instance();
    // playingKey can outlive its draft when something else takes over the player, so the player's
    // current id is checked as well before stopping it. The key is cleared in either case.
    if (playingKey && player.currentId() == VoicePlayer::kDraft) runDetached(player.stop(), kArea);
    playingKey.reset();
}

void PanicRowActions::offerToSave(QWidget* context, const QString& name, const PanicAudio& audio) {
    const QString file = name + (audio.format == PanicFormat::aac ? QStringLiteral(".aac") : QStringLiteral(".wav"));
    // pickSavePath, when set, takes the place of the file dialog.
    const QString path = pickSavePath ? pickSavePath(context, file)
                                      : pickFileToSave(context, {QString(), QString(), folderForName(file)}, file);
    // An empty path means no file was chosen, which is not reported as a failure.
    if (path.isEmpty()) return;
    QFile out(path);
    // An existing file is overwritten, and a write of fewer bytes than the whole recording counts
    // as failed.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(audio.bytes) != audio.bytes.size())
        toast(context, QStringLiteral("Couldn't save the file: ") + out.errorString());
}

// Three things must hold: the key names this recording, the player's current item is a draft, and
// it is not paused. A paused recording therefore shows the play icon while its key stays set.
bool PanicRowActions::isPlaying() const {
    const VoicePlayer& player = VoicePlayer::instance();
    return playingKey == playKey() && player.currentId() == VoicePlayer::kDraft && player.playing();
}

void PanicRowActions::refresh() {
    if (isPlaying())
        m_play->setGlyph(Icon::Pause, QStringLiteral("Pause"));
    else
        m_play->setGlyph(Icon::PlayArrow, camerasIn(m_recording) ? QStringLiteral("Watch") : QStringLiteral("Play"));
    m_play->setToolTip(m_play->accessibleName());
}

QCoro::Task<void> PanicRowActions::play() {
    QPointer<PanicRowActions> self(this);
    if (camerasIn(m_recording)) {
        QCoro::Task<void> watching = watch();
        co_await std::move(watching);
        co_return;
    }
    VoicePlayer& player = VoicePlayer::instance();
    // This recording is already the player's draft, so the tap toggles it without bytes and the
    // audio is not assembled a second time.
    if (playingKey == playKey() && player.currentId() == VoicePlayer::kDraft) {
        QCoro::Task<void> toggling = player.toggleDraft(QByteArray(), QStringLiteral("panic.aac"));
        co_await std::move(toggling);
        if (self) refresh();
        co_return;
    }
    // Session and recording are copied for the lambda, since a rebuild of the list can take this
    // row away while the audio is being joined.
    QPointer<Session> session(m_session);
    const Json recording = m_recording;
    std::function<QCoro::Task<PanicAudio>()> joining = [session, recording] { return assembled(session, recording); };
    QCoro::Task<std::optional<PanicAudio>> running = busy<PanicAudio>(this, std::move(joining));
    const std::optional<PanicAudio> audio = co_await std::move(running);
    if (!self || !audio) co_return;
    // The old draft has to stop before playingKey changes. The other way round, isPlaying() would
    // be true for this row while the previous recording was still sounding.
    QCoro::Task<void> stopping = player.stop();
    co_await std::move(stopping);
    if (!self) co_return;
    // Set before the start, so that a changed signal sent during it already finds this row as the
    // playing one.
    playingKey = playKey();
    const QString name = audio->format == PanicFormat::aac ? QStringLiteral("panic.aac") : QStringLiteral("panic.wav");
    QCoro::Task<void> starting = player.toggleDraft(audio->bytes, name);
    co_await std::move(starting);
    if (self) refresh();
}

QCoro::Task<void> PanicRowActions::watch() {
    QPointer<PanicRowActions> self(this);
    if (!m_session) co_return;
    // The key stays empty for a recording that has no folder in this device's vault; the watch
    // screen is then opened without key and folder.
    std::optional<QByteArray> key;
    const std::optional<QString> folder = textOf(m_recording, "dir");
    if (folder) {
        QCoro::Task<std::optional<QByteArray>> opening = m_session->panicVault().keyOf(*folder);
        key = co_await std::move(opening);
        if (!self || !m_session) co_return;
    }
    QCoro::Task<void> stopping = VoicePlayer::instance().stop();
    co_await std::move(stopping);
    // Cleared before the check of self: the key is shared, and the player has been stopped whether
    // or not this row still exists.
    playingKey.reset();
    if (!self || !m_session) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    auto* screen = new PanicWatchScreen(*m_session, json::string(m_recording, "id"),
                                        {.owner = m_session->account().username(), .key = key, .folder = folder, .mine = true});
    navigator->push(screen, QStringLiteral("PanicWatchScreen"));
}

// ---- The section ----

PanicVaultSection::PanicVaultSection(Session& session, AppState& state, QWidget* parent)
    : QWidget(parent), m_session(&session), m_state(&state) {
    setObjectName(QStringLiteral("PanicVaultSection"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    connect(&session.panicVault(), &SessionService::changed, this, &PanicVaultSection::rebuild);
    // The first build needs no network: it shows what the vault already holds, and load() fills in
    // the server's list later.
    rebuild();
}

PanicVaultSection::~PanicVaultSection() {
    // The pause button lives in the rows, so playback ends with the section. stopPlaying() is
    // static and touches no row, which makes it usable here.
    PanicRowActions::stopPlaying();
}

void PanicVaultSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The list is loaded on the first show; coming back to the page later does not ask the server
    // again.
    if (m_started) return;
    m_started = true;
    runDetached(load(), kArea);
}

QCoro::Task<void> PanicVaultSection::load() {
    QPointer<PanicVaultSection> self(this);
    if (!m_session) co_return;
    // The vault is read to the end before the server is asked, so its entries are there for the
    // rebuild even if the request fails.
    QCoro::Task<void> reading = m_session->panicVault().load();
    co_await std::move(reading);
    if (!self || !m_session) co_return;
    try {
        QCoro::Task<Json> asking = m_session->api().get(QStringLiteral("/panic"));
        const Json answer = co_await std::move(asking);
        if (!self) co_return;
        // Built aside and moved into m_server once complete, so a failed request leaves the former
        // list untouched. An answer without a recordings array empties it.
        QList<Json> listed;
        const Json* recordings = json::find(answer, "recordings");
        if (recordings && recordings->is_array())
            for (const Json& recording : *recordings)
                if (recording.is_object()) listed.append(recording);
        m_server = std::move(listed);
    } catch (const std::exception& failure) {
        // The last list stays; the recordings this device keeps are listed all the same.
        if (!self) co_return;
        consoleLine(kArea, QStringLiteral("not loaded: ") + errorText(failure));
    }
    // Reached after a failed request too, so loaded() means the attempt is over, not that the
    // server answered.
    rebuild();
    emit loaded();
}

// Merges by id, or by folder for what was not sent. If the server lists A and B, and the vault
// holds A in folder d1 and an unsent d2, the rows are A with dir d1, B without a folder, and d2
// with a null id.
void PanicVaultSection::rebuild() {
    if (!m_session) return;
    QStringList order;
    QHash<QString, Json> byKey;
    for (const Json& recording : m_server) {
        const QString key = json::string(recording, "id");
        // An id listed twice gives one row: it keeps its first place in the order and takes the
        // later data.
        if (!byKey.contains(key)) order << key;
        byKey.insert(key, recording);
    }
    const Json& entries = m_session->panicVault().entries();
    for (const auto& [name, entry] : entries.items()) {
        const std::optional<QString> id = textOf(entry, "id");
        const QString dir = textOf(entry, "dir").value_or(QString::fromStdString(name));
        const QString key = id.value_or(dir);
        // Starts from the server's data when there is any, so copies, kinds and deletion time
        // survive; an unsent entry starts from an empty object.
        Json row = byKey.value(key, Json::object());
        row["dir"] = dir.toStdString();
        // The server's start time goes first; the vault's own "at" fills in when it is missing.
        if (const std::optional<QString> started = textOf(row, "started_at"))
            row["started_at"] = started->toStdString();
        else
            row["started_at"] = json::string(entry, "at").toStdString();
        // The null id marks the row as not sent, and that decides its copies text, its missing
        // delete button and that it plays as sound.
        row["id"] = id ? Json(id->toStdString()) : Json();
        if (!byKey.contains(key)) order << key;
        byKey.insert(key, row);
    }
    QList<Json> shown;
    for (const QString& key : order) shown.append(byKey.value(key));
    // Newest first, comparing the times as text, so server and vault times must be written in a
    // form that sorts as text. Equal times keep the order of the merge.
    std::stable_sort(shown.begin(), shown.end(), [](const Json& a, const Json& b) {
        return json::string(a, "started_at") > json::string(b, "started_at");
    });
    m_shown = shown;

    // The rows are made anew on each rebuild. A recording that goes on playing still gets its
    // Pause icon, because the new row's constructor compares its key with the static playingKey.
    clearRows(m_rows);
    auto* title = new SectionTitle(QStringLiteral("Panic recordings"));
    title->setObjectName(QStringLiteral("vault-panic-title"));
    m_rows->addWidget(title);
    if (shown.isEmpty()) {
        m_rows->addWidget(emptyListLine(QStringLiteral("None."), QStringLiteral("vault-panic-none")));
        return;
    }
    for (const Json& recording : shown) {
        QString heading = timeLabel(serverTime(recording.value("started_at", Json())));
        if (const Json* count = json::find(recording, "segment_count"); count && !count->is_null())
            heading += QStringLiteral(" · ") + countText(json::optInt(recording, "segment_count").value_or(0), QStringLiteral("piece"), QStringLiteral("pieces"));
        const bool sent = textOf(recording, "id").has_value();
        // The single copy of an unsent recording is the one in this device's vault.
        QString text = sent ? panicCopiesLine(recording) : QStringLiteral("Copies: 1 · not sent yet");
        const Json* deletesAt = json::find(recording, "deletes_at");
        // A deletion time that is set means the recording is waiting to be deleted, which turns
        // its delete button into "Keep it".
        const bool pending = deletesAt && !deletesAt->is_null();
        if (pending) text += QStringLiteral(" · deleting ") + json::text(*deletesAt);
        const bool cameras = PanicRowActions::camerasIn(recording);
        auto* row = new RecordingRow(cameras ? Icon::Videocam : watch_icons::kAudiotrack, &AppColors::muted, heading, text);
        row->setObjectName(QStringLiteral("vault-panic-") + idOrDir(recording));
        // The actions hold the section weakly and the recording by value, so neither depends on
        // the lists that the next rebuild replaces.
        QPointer<PanicVaultSection> self(this);
        PanicRowActions::Action saving = [self, recording] {
            if (self) runDetached(self->save(recording), kArea);
        };
        // Deleting is a request to the server by id, so an unsent recording gets no such button.
        std::optional<PanicRowActions::Action> removing;
        if (sent)
            removing = [self, recording] {
                if (self) runDetached(self->remove(recording), kArea);
            };
        auto* actions = new PanicRowActions(*m_session, recording, saving, removing, pending);
        row->addTrailing(actions);
        // A tap on the row plays it, as its play button does.
        connect(row, &QAbstractButton::clicked, actions, [actions] {
            if (auto* button = actions->findChild<QAbstractButton*>(actions->playKey() + QStringLiteral("-play")))
                button->click();
        });
        m_rows->addWidget(row);
    }
}

QCoro::Task<void> PanicVaultSection::save(Json recording) {
    QPointer<PanicVaultSection> self(this);
    QPointer<Session> session(m_session);
    std::function<QCoro::Task<PanicAudio>()> joining = [session, recording] { return assembled(session, recording); };
    QCoro::Task<std::optional<PanicAudio>> running = busy<PanicAudio>(this, std::move(joining));
    const std::optional<PanicAudio> audio = co_await std::move(running);
    if (!self || !audio) co_return;
    // The name goes without an ending; offerToSave() adds .aac or .wav by the audio's format.
    PanicRowActions::offerToSave(this, QStringLiteral("panic-") + idOrDir(recording), *audio);
}

QCoro::Task<void> PanicVaultSection::remove(Json recording) {
    QPointer<PanicVaultSection> self(this);
    const std::optional<QString> id = textOf(recording, "id");
    if (!id || !m_state) co_return;
    const Json* deletesAt = json::find(recording, "deletes_at");
    // Decided from the recording as this row showed it, not from a fresh answer of the server.
    const bool pending = deletesAt && !deletesAt->is_null();
    QPointer<Session> session(m_session);
    const QString base = QStringLiteral("/panic/") + Api::segment(*id);
    if (!pending) {
        bool yes = false;
        // With the app lock on, the lock code takes the place of the plain question.
        if (m_state->lockConfig().enabled) {
            QCoro::Task<bool> asking = confirmLockCode(this, *m_state);
            yes = co_await std::move(asking);
        } else {
            QCoro::Task<bool> asking = confirm(this, QStringLiteral("Delete this recording?"), kDeleteText,
                                               {.yes = QStringLiteral("Delete"), .no = QStringLiteral("Cancel"), .danger = true});
            yes = co_await std::move(asking);
        }
        // The page may have been left while the question was open; a yes that arrives when the
        // section is no longer visible deletes nothing.
        if (!yes || !self || !isVisible()) co_return;
        std::function<QCoro::Task<void>()> deleting = [session, base] { return postTo(session, base + QStringLiteral("/delete")); };
        QCoro::Task<bool> running = busy(this, std::move(deleting), {.done = kDeleteText});
        co_await std::move(running);
    } else {
        // Keeping a recording loses nothing, so it is sent without a question.
        std::function<QCoro::Task<void>()> keeping = [session, base] {
            return postTo(session, base + QStringLiteral("/cancel-delete"));
        };
        QCoro::Task<bool> running = busy(this, std::move(keeping), {.done = QStringLiteral("Kept")});
        co_await std::move(running);
    }
    if (!self) co_return;
    // Reloads whether the request went through or not, so the row shows the deletion state the
    // server reports.
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}
