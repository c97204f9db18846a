/*
 * Uploads recording pieces that are on disk but absent from the server's list. later() arms a
 * one-shot timer that starts run(), which takes the vault entries one at a time: it creates a
 * server recording where an entry holds only a sealed key, asks listed() for the server's part
 * keys, and gives the difference to upload() in catchUpOrder(). Keys such as "audio:12" tie the
 * disk, the server's list and the upload together. One process-wide flag keeps passes from
 * overlapping, and because the session can end during a wait, run() checks its guard pointer after
 * each one.
 */
#include "core/safety/panic_catch_up.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "core/base/console.h"
#include "core/base/json.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_jobs.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/panic_vault.h"
#include "core/safety/parts_feed.h"
#include "core/session/session.h"

namespace {

// The flag is one static for the whole process, so a pass for one session also holds back a pass
// for another.
bool& runningFlag() {
    static bool flag = false;
    return flag;
}

int rankOf(const QString& kind) {
    if (kind == QLatin1String("audio")) return 0;
    if (kind == QLatin1String("front")) return 1;
    if (kind == QLatin1String("back")) return 2;
    return 3;
}

// The number after the last ":" when it is written in decimal digits.
std::optional<qint64> numberOf(const QString& key) {
    // The digit check comes before the conversion because toLongLong() would also take a sign.
    // "front:12" gives 12; "front", "front:" and "front:-1" give nothing, and so does a number too
    // large for 64 bits.
    const qsizetype colon = key.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) return std::nullopt;
    const QString digits = key.mid(colon + 1);
    if (digits.isEmpty()) return std::nullopt;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return number;
}

// Gives nothing for an absent, null or unreadable time. run() then applies no age limit, so such
// an entry is still caught up.
std::optional<QDateTime> timeOf(const Json* value) {
    if (!value || value->is_null()) return std::nullopt;
    const QString text = json::text(*value);
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) return std::nullopt;
    return time;
}

QString uploadPath(const QString& id, const QString& kind, qint64 seq) {
    Api::Query query{{QStringLiteral("kind"), kind}};
    // Only audio carries a position, worked out from the piece number at 5000 ms a piece: piece 3
    // is sent with offset_ms 15000 and duration_ms 5000.
    if (kind == QLatin1String("audio"))
        query << Api::Query{{QStringLiteral("offset_ms"), QString::number(seq * 5000)},
                            {QStringLiteral("duration_ms"), QStringLiteral("5000")}};
    return Api::withQuery(QStringLiteral("/panic/") + Api::segment(id) + QStringLiteral("/segments/") + QString::number(seq),
                          query);
}

// Both next and skipRecording let run() go on to the following vault entry; only stop ends the
// pass.
enum class Outcome { next, skipRecording, stop };

// Uploads the missing pieces of one recording.
QCoro::Task<Outcome> upload(Api& api, QString id, QString dir, QStringList missing, int* count) {
    for (const QString& key : missing) {
        const QString kind = key.left(key.indexOf(QLatin1Char(':')));
        // The dereference relies on the caller passing keys that went through catchUpOrder(),
        // which drops those without a readable number.
        const qint64 seq = *numberOf(key);
        const std::optional<QByteArray> bytes = PanicDisk::get(partFolder(dir, kind), seq);
        // A piece that is gone from disk or empty is passed over without ending the upload.
        if (!bytes || bytes->isEmpty()) continue;
        const Api::Headers headers{{"X-Content-Sha256", sha256Hex(*bytes).toLatin1()}};
        // The time limit grows with the piece: 60 s plus one second for each full 25,000 bytes, so
        // 1,000,000 bytes get 40 + 60 = 100 s.
        const std::chrono::milliseconds timeout = std::chrono::seconds(bytes->size() / 25'000 + 60);
        try {
            const QString path = uploadPath(id, kind, seq);
            co_await api.putRaw(path, *bytes, headers, timeout);
        } catch (const ApiException& failure) {
            // Status 0 stops the whole pass. 403, 404 and 410 give up the rest of this recording,
            // and another status costs only the one piece, which stays on disk.
            if (failure.status() == 0) co_return Outcome::stop;
            if (failure.status() == 403 || failure.status() == 404 || failure.status() == 410)
                co_return Outcome::skipRecording;
            continue;
        }
        // Reached only when putRaw() did not throw. The counter lives in run(), so pieces sent
        // before a later failure still count in its result.
        ++*count;
    }
    co_return Outcome::next;
}

// Creates the server recording of pieces kept while the server could not be reached: its id, or nothing
// when the server answered without one. Failures reach the caller.
QCoro::Task<std::optional<QString>> createRecording(Api& api, QString sealedKey) {
    const std::optional<Json> body = PanicRecorder::createBody(sealedKey, std::nullopt);
    const Json answer = co_await api.post(QStringLiteral("/panic"), body);
    co_return PanicRecorder::createdId(answer);
}

// Turns the counting task into one without a result for runDetached(). The task is taken by value,
// so this coroutine owns it while it waits.
QCoro::Task<void> discard(QCoro::Task<int> task) {
    co_await std::move(task);
}

}  // namespace

bool PanicCatchUp::running() {
    return runningFlag();
}

void PanicCatchUp::later(Session& session) {
    QPointer<Session> self(&session);
    panic_jobs::after(&session, kStartDelay, [self] {
        if (self && !self->disposed()) runDetached(discard(run(*self)), nullptr);
    });
}

QStringList PanicCatchUp::catchUpOrder(const QStringList& keys) {
    QStringList order;
    for (const QString& key : keys)
        if (key.contains(QLatin1Char(':')) && numberOf(key)) order.append(key);
    // Numbers are compared as numbers, so "audio:2" comes before "audio:10", which text order
    // would reverse. Given back:0, audio:10, front:1 and audio:2, the result is audio:2, audio:10,
    // front:1, back:0. The sort is stable, so keys of two other kinds with the same number keep
    // their given order.
    std::stable_sort(order.begin(), order.end(), [](const QString& a, const QString& b) {
        const int rankA = rankOf(a.left(a.indexOf(QLatin1Char(':'))));
        const int rankB = rankOf(b.left(b.indexOf(QLatin1Char(':'))));
        if (rankA != rankB) return rankA < rankB;
        return *numberOf(a) < *numberOf(b);
    });
    return order;
}

QCoro::Task<QSet<QString>> PanicCatchUp::listed(Api& api, QString id) {
    QSet<QString> keys;
    const QString path = QStringLiteral("/panic/") + Api::segment(id) + QStringLiteral("/parts");
    qint64 cursor = 0;
    for (int page = 0; page < kMaxPages; ++page) {
        Api::GetOptions options;
        options.query = Api::Query{{QStringLiteral("after"), QString::number(cursor)}};
        const Json answer = co_await api.get(path, options);
        if (const Json* parts = json::find(answer, "parts"); parts && parts->is_array())
            for (const Json& part : *parts) {
                const Json* kind = json::find(part, "kind");
                const Json* seq = json::find(part, "seq");
                // A part without a kind counts as audio, so its key matches the "audio:<number>"
                // form used for pieces on disk.
                keys.insert((kind && !kind->is_null() ? json::text(*kind) : QStringLiteral("audio")) +
                            QLatin1Char(':') + json::text(seq ? *seq : Json()));
            }
        const Json* next = json::find(answer, "after");
        // Another page is fetched only when the server says there is more and gives an integer
        // cursor beyond the current one. With the cursor at 50, an answer of 50 or less ends the
        // loop instead of fetching the same page again.
        if (!json::flag(answer, "more") || !next || !next->is_number_integer() || next->get<qint64>() <= cursor)
            break;
        cursor = next->get<qint64>();
    }
    co_return keys;
}

QCoro::Task<int> PanicCatchUp::run(Session& session) {
    if (runningFlag()) co_return 0;
    // No wait lies between the test above and this line, so another pass cannot start in between.
    // The guard lowers the flag on each way out, exceptions included.
    const panic_jobs::RunningPass flag(runningFlag());
    QPointer<Session> self(&session);
    int count = 0;
    try {
        PanicVault& vault = session.panicVault();
        co_await vault.load();
        // The vault and the API are references obtained from the session, so this check has to
        // come before they are used again after a wait.
        if (!self || self->disposed()) co_return count;
        // The loop walks its own copy of the index, so the keep() call further down cannot disturb
        // the iteration.
        const Json entries = vault.entries();
        Api& api = session.api();
        for (const auto& [name, entry] : entries.items()) {
            std::optional<QString> id = json::optString(entry, "id");
            const std::optional<QString> dir = json::optString(entry, "dir");
            // A recording made here that never reached the server still has its key's envelope.
            const std::optional<QString> sealedKey = json::optString(entry, "sk");
            if (!dir || (!id && !sealedKey)) continue;
            if (const std::optional<QDateTime> at = timeOf(json::find(entry, "at"));
                at && panic_jobs::clock()->now() > at->addSecs(std::chrono::seconds(kWindow).count()))
                continue;
            PanicRecorder& recorder = session.panic();
            if (recorder.recording() && recorder.folder() == *dir) continue;
            if (!id) {
                // The recorder may still be creating it; an empty folder needs no recording.
                if (recorder.busyWith(*dir) || partsHeld(*dir).isEmpty()) continue;
                try {
                    id = co_await createRecording(api, *sealedKey);
                } catch (const ApiException& failure) {
                    // Status 0 ends the pass, while another refusal skips only this recording. The
                    // session check must precede the continue, because the next round uses the
                    // session again.
                    if (failure.status() == 0) co_return count;
                    if (!self || self->disposed()) co_return count;
                    continue;
                }
                if (!self || self->disposed()) co_return count;
                if (!id) continue;
                // The new id goes to the vault before the first upload: a pass that finds an id in
                // the entry skips creation, so the same pieces do not start a second recording.
                PanicVault::KeepOptions found;
                found.id = id;
                co_await vault.keep(*dir, std::move(found));
                if (!self || self->disposed()) co_return count;
            }
            // A failure while listing is not caught here; it reaches the outer handler and ends
            // the pass, with the count so far still returned.
            const QSet<QString> onServer = co_await listed(api, *id);
            if (!self || self->disposed()) co_return count;
            QStringList missing;
            // With audio:0, audio:1 and front:0 on disk and audio:0 on the server, audio:1 and
            // front:0 are left to send.
            for (const QString& key : partsHeld(*dir))
                if (!onServer.contains(key)) missing.append(key);
            const Outcome outcome = co_await upload(api, *id, *dir, catchUpOrder(missing), &count);
            if (!self || self->disposed() || outcome == Outcome::stop) co_return count;
        }
    } catch (const std::exception&) {
        // What is left waits for the catch-up of the next session.
    }
    co_return count;
}
