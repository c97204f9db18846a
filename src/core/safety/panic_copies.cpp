/*
 * Keeps local copies of the recordings the server lists and reads them back as sound. sync()
 * fetches the list and runs copy() on each entry, which downloads absent pieces, stores them
 * through PanicDisk and reports the count; the finished entries replace copies_ together. The
 * running_ and again_ flags fold overlapping calls into one loop. The object can be destroyed
 * during a wait, so copy() then throws and sync() returns without touching a member. assemble()
 * works apart from that state, needing only a session and a recording id.
 */
#include "core/safety/panic_copies.h"

#include <QPointer>
#include <QSet>
#include <exception>
#include <stdexcept>

#include "core/base/console.h"
#include "core/crypto/crypto.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_jobs.h"
#include "core/safety/panic_keys.h"
#include "core/safety/parts_feed.h"
#include "core/session/session.h"

namespace {

QString recordingPath(const QString& id) {
    return QStringLiteral("/panic/") + Api::segment(id);
}

Json report(qint64 held, bool complete) {
    Json body = Json::object();
    body["segments"] = held;
    body["complete"] = complete;
    return body;
}

// Whether the server's record of this device's copy differs from what is here.
bool needsWork(const Json& entry, qint64 held, bool ended) {
    // Work is needed when fewer pieces are here than the entry counts, for example 3 held against
    // a segment_count of 5. An absent segment_count counts as 0 and leaves the decision to the
    // checks below.
    if (held < json::optInt(entry, "segment_count").value_or(0)) return true;
    const Json* mine = json::find(entry, "my_copy");
    if (!mine || !mine->is_object()) return true;
    const Json* segments = json::find(*mine, "segments");
    if (!segments || !segments->is_number_integer() || segments->get<qint64>() != held) return true;
    const Json* complete = json::find(*mine, "complete");
    // The reported completeness must equal the ended state. A recording that has ended but is
    // still reported as incomplete is worked on again, even if the piece counts agree.
    return !complete || !complete->is_boolean() || complete->get<bool>() != ended;
}

}  // namespace

PanicCopies::PanicCopies(Api& api, QString username, KeepMine keepMine, std::shared_ptr<PanicClock> clock)
    : api_(api),
      username_(std::move(username)),
      keepMine_(std::move(keepMine)),
      clock_(clock ? std::move(clock) : panic_jobs::clock()) {}

PanicCopies::~PanicCopies() = default;

QCoro::Task<void> PanicCopies::start() {
    // The timer doubles as the "already started" mark. It is set before the first wait, so a
    // second call made during the initial sync returns here.
    if (timer_ || isDisposed()) co_return;
    QPointer<PanicCopies> self(this);
    timer_ = clock_->every(kEvery, [self] {
        if (self) runDetached(self->sync(true), nullptr);
    });
    co_await sync();
}

void PanicCopies::dispose() {
    timer_.reset();
    SessionService::dispose();
}

QCoro::Task<void> PanicCopies::sync(bool quiet) {
    if (isDisposed()) co_return;
    // A quiet pass looks only at the last good listing. With nothing listed, or each entry done,
    // it returns without a request, so new recordings are found by a pass that is not quiet or
    // while another copy is unfinished.
    if (quiet) {
        bool unfinished = false;
        for (const auto& [id, entry] : copies_.items())
            if (!json::flag(entry, "_done")) unfinished = true;
        if (!unfinished) co_return;
    }
    // Several calls during one pass set the same flag, so together they lead to one further round,
    // not one each.
    if (running_) {
        again_ = true;
        co_return;
    }
    running_ = true;
    QPointer<PanicCopies> self(this);
    do {
        again_ = false;
        try {
            const Json answer = co_await api_.get(QStringLiteral("/panic/copies"));
            if (!self || isDisposed()) break;
            // Entries gather here first, so an exception from one copy() leaves copies_ as it was
            // instead of half replaced.
            Json fresh = Json::object();
            const Json* listed = json::find(answer, "recordings");
            if (listed && !listed->is_null() && !listed->is_array())
                throw std::runtime_error("panic copies: the list is not a list");
            if (listed && listed->is_array())
                for (const Json& item : *listed) {
                    const std::optional<QString> id = json::optString(item, "id");
                    // An id becomes the name of the copy's folder: only plain names are taken.
                    if (!id || !PanicDisk::plainName(*id)) continue;
                    Json done = co_await copy(item);
                    if (!self) co_return;
                    // This leaves only the inner loop; the check after it then ends the pass
                    // before a partial listing can replace copies_.
                    if (isDisposed()) break;
                    fresh[id->toStdString()] = std::move(done);
                }
            if (!self || isDisposed()) break;
            copies_ = std::move(fresh);
            emit changed();
        } catch (const std::exception&) {
            // The previous copies stay; the next trigger tries again.
            if (!self) co_return;
            break;
        }
    } while (self && again_ && !isDisposed());
    // The guard must be tested before running_ is cleared, because the flag is part of the object
    // that may be gone.
    if (!self) co_return;
    running_ = false;
}

// The entry is taken by value, so it stays valid across the waits and can be returned with its
// "_done" mark.
QCoro::Task<Json> PanicCopies::copy(Json entry) {
    QPointer<PanicCopies> self(this);
    const QString id = json::string(entry, "id");
    QSet<QString> held;
    for (const QString& key : partsHeld(id)) held.insert(key);
    const bool ended = json::string(entry, "status") == QLatin1String("ended");

    if (!needsWork(entry, held.size(), ended)) {
        // A copy that is up to date but whose recording has not ended stays unfinished, so the
        // quiet passes keep asking for new pieces.
        entry["_done"] = ended;
    } else {
        const QString path = recordingPath(id);
        const Json answer = co_await api_.get(path);
        if (!self) throw std::runtime_error("panic copies: disposed");
        const Json* segments = json::find(answer, "segments");
        const Json pieces = segments && segments->is_array() ? *segments : Json::array();
        for (const Json& piece : pieces) {
            const Json* seq = json::find(piece, "seq");
            if (!seq || !seq->is_number_integer()) continue;
            const Json* kindValue = json::find(piece, "kind");
            const QString kind = kindValue && !kindValue->is_null() ? json::text(*kindValue) : QStringLiteral("audio");
            // Other kinds are never counted as held, so they would be fetched again on every pass.
            if (!PanicDisk::partKind(kind)) continue;
            const qint64 number = seq->get<qint64>();
            const QString key = partKey(kind, number);
            // Pieces already on disk are not downloaded again, and one the server no longer has,
            // or does not have yet, cannot be fetched.
            if (held.contains(key) || !json::flag(piece, "on_server")) continue;
            QByteArray bytes;
            try {
                const QString from = Api::withQuery(path + QStringLiteral("/segments/") + QString::number(number),
                                                    {{QStringLiteral("kind"), kind}});
                bytes = co_await api_.download(from);
            } catch (const ApiException& failure) {
                // Status 0 is passed on and ends the whole pass. Another status skips this piece
                // only, which then stays out of the held count.
                if (failure.status() == 0) throw;
                if (!self) throw std::runtime_error("panic copies: disposed");
                continue;
            }
            if (!self) throw std::runtime_error("panic copies: disposed");
            // A piece whose digest differs is neither stored nor counted, so the report below does
            // not claim it.
            if (sha256Hex(bytes) != json::string(piece, "sha256")) continue;
            PanicDisk::put(partFolder(id, kind), number, bytes);
            held.insert(key);
        }
        // The status in the recording's own answer wins over the one in the listing, since the
        // recording may have ended between the two requests.
        QString status = json::string(entry, "status");
        if (const Json* recording = json::find(answer, "recording"))
            if (const Json* given = json::find(*recording, "status"); given && !given->is_null())
                status = json::text(*given);
        // The copy is complete only when the recording has ended and the held parts are at least
        // as many as the server lists. With 4 listed and 3 held, it is reported as incomplete.
        const bool complete = status == QLatin1String("ended") && held.size() >= qsizetype(pieces.size());
        const std::optional<Json> body = report(held.size(), complete);
        co_await api_.post(path + QStringLiteral("/copy"), body);
        if (!self) throw std::runtime_error("panic copies: disposed");
        entry["_done"] = complete;
    }
    if (json::string(entry, "owner") == username_ && keepMine_) {
        // The function is called through a local copy, so it outlives this object if that is
        // destroyed during the wait. It runs for the user's own recordings on each pass, even when
        // no piece was needed.
        const KeepMine keep = keepMine_;
        co_await keep(entry);
        if (!self) throw std::runtime_error("panic copies: disposed");
    }
    co_return entry;
}

void PanicCopies::forget(const QString& recordingId) {
    // Only a plain id names a copy; the folder is that id's own inside the panic folder.
    if (PanicDisk::plainName(recordingId)) {
        PanicDisk::remove(PanicFolder(recordingId));
        copies_.erase(recordingId.toStdString());
    }
    // Listeners are told even when the id was refused and nothing was deleted.
    if (!isDisposed()) emit changed();
}

QCoro::Task<PanicAudio> PanicCopies::assemble(Session& session, QString recordingId) {
    QPointer<Session> self(&session);
    Api& api = session.api();
    const QString path = recordingPath(recordingId);
    const Json answer = co_await api.get(path);
    if (!self) throw std::runtime_error("The session has ended.");
    const Json* recording = json::find(answer, "recording");
    // A missing key is not an error yet: the loop still has to learn whether there are any pieces
    // to open.
    const std::optional<QByteArray> key = PanicKey::openAny(session, recording ? *recording : Json());
    const Json* segments = json::find(answer, "segments");
    const Json pieces = segments && segments->is_array() ? *segments : Json::array();
    QList<QByteArray> opened;
    bool foundAny = false;
    for (const Json& piece : pieces) {
        const Json* seq = json::find(piece, "seq");
        if (!seq || !seq->is_number_integer()) continue;
        const Json* kind = json::find(piece, "kind");
        // Only sound is joined. A piece without a kind counts as audio; camera parts are passed
        // over.
        if (kind && !kind->is_null() && json::text(*kind) != QLatin1String("audio")) continue;
        const qint64 number = seq->get<qint64>();
        // The copy on disk comes first, and the server is asked only for pieces not found here.
        std::optional<QByteArray> bytes = PanicDisk::get(PanicFolder(recordingId), number);
        if (!bytes && json::flag(piece, "on_server")) {
            try {
                bytes = co_await api.download(path + QStringLiteral("/segments/") + QString::number(number));
            } catch (...) {
                // A failed download leaves a gap instead of ending the assembly, so the remaining
                // pieces can still be played.
                bytes.reset();
            }
            if (!self) throw std::runtime_error("The session has ended.");
        }
        if (!bytes) continue;
        foundAny = true;
        // Without a key the pieces would join to noise: such a recording is unreadable, never sound.
        if (!key) continue;
        // Opening fails when the key or the bytes do not match. Such a piece is left out, and the
        // others are joined in the order the server lists them.
        if (std::optional<QByteArray> plain = crypto::aesGcmOpen(*key, *bytes)) opened.append(std::move(*plain));
    }
    // This separates "pieces found, none opened" from "no pieces found". In the second case the
    // empty list goes on to joinPanicPieces().
    if (foundAny && opened.isEmpty()) throw std::runtime_error(kUnreadableText);
    co_return joinPanicPieces(opened);
}
