/*
 * Moves large files in pieces between devices over direct links, with the host used for
 * signalling, seed lists, announcements and saved state. A downloader sends a want, gets an offer
 * and answers it; once the link opens, both sides say which pieces they hold, and requests, frames
 * and hash checks follow until the file is complete and renamed. The tables of links, requested
 * pieces, byte counts and running checks must stay in step, because the choice of the next piece
 * rests on them. A co_await may let the manager end or a record change, so both are looked at
 * again afterwards.
 */
#include "core/files/p2p_manager.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/files/bigfile_io.h"
#include "core/files/p2p_detail.h"
#include "core/files/random_file.h"

namespace p2p_detail {

// Accepts an empty function, so callers can pass on a close that was not set.
QCoro::Task<void> closeQuietly(std::function<QCoro::Task<void>()> close) {
    if (!close) co_return;
    try {
        QCoro::Task<void> closing = close();
        co_await std::move(closing);
    } catch (const std::exception&) {
    }
}

// Accepts a null link, so callers can pass whatever a failed wait left them.
QCoro::Task<void> closeLinkQuietly(std::shared_ptr<PeerLink> link) {
    if (!link) co_return;
    try {
        QCoro::Task<void> closing = link->close();
        co_await std::move(closing);
    } catch (const std::exception&) {
    }
}

// Needs four bytes from `at` on, so callers check the frame's length first. The cast to quint8
// keeps a byte such as 0xff from being widened as -1. The bytes 00 00 01 02 give 258.
quint32 bigEndian32(const QByteArray& bytes, qsizetype at) {
    quint32 value = 0;
    for (qsizetype i = 0; i < 4; ++i) value = (value << 8) | static_cast<quint8>(bytes.at(at + i));
    return value;
}

// Piece 1 at offset 258 starts with 00 00 00 01 00 00 01 02, and the data follows. The receiving
// code reads its two numbers from these eight bytes and takes the rest as data, so both ends must
// keep to the layout.
QByteArray makeFrame(quint32 index, quint32 offset, QByteArrayView data) {
    QByteArray frame;
    frame.reserve(P2PManager::kFrameHeader + data.size());
    for (const quint32 value : {index, offset})
        for (int shift = 24; shift >= 0; shift -= 8) frame.append(static_cast<char>((value >> shift) & 0xff));
    frame.append(data);
    return frame;
}

QCoro::Task<std::optional<QByteArray>> bytesNow(QByteArray bytes) {
    co_return bytes;
}

}  // namespace p2p_detail

using namespace p2p_detail;

namespace {

// Hashes one piece on a pool thread. The bytes move into the job and are released there before the hash
// comes back, so the caller can read the next piece without two pieces being held at once.
QFuture<QString> hashOnWorker(QByteArray piece) {
    // QPromise cannot be copied; holding it through a shared pointer lets the job that carries it
    // be copied.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, piece = std::move(piece)]() mutable {
        try {
            QString hash;
            {
                const QByteArray bytes = std::move(piece);
                hash = p2p::pieceHash(bytes);
            }
            promise->addResult(std::move(hash));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Reached after a result and after an exception alike, so the future ends in both cases.
        promise->finish();
    });
    return future;
}

// The piece hashes of the file at the path, in order.
QCoro::Task<QStringList> hashPieces(QString path, qint64 size, qint64 ps, P2PManager::Progress progress) {
    const qint64 count = p2p::pieceCount(size, ps);
    std::shared_ptr<RandomFile> file = co_await RandomFile::open(path);
    // C++ allows no co_await inside a catch block, so the error is kept here until the file has
    // been closed and is thrown again after that.
    std::exception_ptr failure;
    QStringList hashes;
    try {
        for (qint64 i = 0; i < count; ++i) {
            // The last piece takes what is left: 10 bytes in pieces of 4 make 3 pieces, the last
            // one 10 - 4 * 2 = 2 bytes long.
            const qint64 length = i == count - 1 ? size - ps * (count - 1) : ps;
            QByteArray piece = co_await file->read(i * ps, length);
            // A short read means the file is smaller than the size given; going on would record
            // hashes that do not describe it.
            if (piece.size() < length) throw std::runtime_error(P2PManager::kChangedText);
            // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
            QFuture<QString> hashing = hashOnWorker(std::move(piece));
            hashes << co_await hashing;
            if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(count));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await file->close();
    } catch (...) {
        // An error on closing counts only when nothing failed earlier, so the caller sees the
        // first cause.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return hashes;
}

// The lowest bit of a byte stands for its first piece: piece 10 is bit 2 of byte 1, mask 4. An
// index outside the array is ignored, so the array keeps its size.
void setBit(QByteArray& bits, qint64 i) {
    if (i < 0 || i / 8 >= bits.size()) return;
    bits[i / 8] = static_cast<char>(static_cast<quint8>(bits.at(i / 8)) | (1u << (i % 8)));
}

// The record's verified-piece bits that still hold on the bytes of its file on disk: a piece whose bytes are
// missing or changed loses its bit; a file that is gone holds nothing.
QCoro::Task<QByteArray> bitsOnDisk(BigFile file) {
    QByteArray held(file.have.size(), '\0');
    if (!file.path || file.haveCount() == 0) co_return held;
    std::shared_ptr<RandomFile> handle;
    // A file that cannot be opened holds nothing, which makes the caller fetch the pieces again
    // instead of failing.
    try {
        handle = co_await RandomFile::open(*file.path);
    } catch (const std::exception&) {
        co_return held;
    }
    try {
        for (qint64 piece = 0; piece < file.pieces(); ++piece) {
            // Pieces the record does not claim are not read, so the result can lose bits against
            // the record but not gain them.
            if (!file.holds(piece)) continue;
            const qint64 length = file.pieceLen(piece);
            QByteArray bytes = co_await handle->read(piece * file.ps, length);
            if (bytes.size() != length) continue;
            QFuture<QString> hashing = hashOnWorker(std::move(bytes));
            if (co_await hashing == file.h.value(piece)) setBit(held, piece);
        }
    } catch (const std::exception&) {
        // What was not read holds nothing.
    }
    try {
        co_await handle->close();
    } catch (const std::exception&) {
    }
    co_return held;
}

bool isStatus(const BigFile& file, const char* status) {
    return file.status == QLatin1String(status);
}

void setStatus(BigFile& file, const char* status) {
    file.status = QString::fromLatin1(status);
}

// Hands the link's opening on to the gate; a link that opens after the gate gave up is closed.
QCoro::Task<void> forwardReady(PeerLinkReady ready, Completer<std::shared_ptr<PeerLink>> gate) {
    std::shared_ptr<PeerLink> link;
    std::exception_ptr failure;
    try {
        link = co_await ready;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        gate.fail(failure);
        co_return;
    }
    // The gate may already have been failed by its time limit or by disposal. complete then
    // returns false and no waiter will receive the link, so it has to be closed here or it would
    // stay open.
    if (gate.complete(link)) co_return;
    QCoro::Task<void> closing = link->close();
    co_await std::move(closing);
}

// Waits for an opening still under way and closes the file it gives, so a slot taken out of the
// map midway does not leave the file open. A slot whose opening failed throws here and has nothing
// to close.
QCoro::Task<void> closeFileQuietly(std::shared_ptr<Completer<std::shared_ptr<RandomFile>>> slot) {
    try {
        std::shared_ptr<RandomFile> file = co_await *slot;
        QCoro::Task<void> closing = file->close();
        co_await std::move(closing);
    } catch (const std::exception&) {
    }
}

// Stops at n because the last byte can have spare bits: 10 pieces take two bytes, and six of those
// sixteen bits stand for no piece.
qint64 bitCount(const QByteArray& bits, qint64 n) {
    qint64 count = 0;
    for (qint64 i = 0; i < n && i / 8 < bits.size(); ++i)
        if ((static_cast<quint8>(bits.at(i / 8)) >> (i % 8)) & 1) ++count;
    return count;
}

// Whether a signal's "ts" is older than the limit; a missing or unreadable time passes.
bool stale(const Json& body, qint64 limitSecs) {
    // With a limit of 60, a signal 61 seconds old is stale and one of exactly 60 passes. A time
    // ahead of this device's clock gives a negative age and passes too.
    const std::optional<QString> ts = json::optString(body, "ts");
    if (!ts) return false;
    QDateTime at = QDateTime::fromString(*ts, Qt::ISODateWithMs);
    if (!at.isValid()) at = QDateTime::fromString(*ts, Qt::ISODate);
    if (!at.isValid()) return false;
    return at.toUTC().secsTo(Clock::now().toUTC()) > limitSecs;
}

}  // namespace

// The retry and tick timers first run in start and set themselves going again on each timeout,
// before the work, so a round that leads to disposal still has them stopped by dispose.
P2PManager::P2PManager(std::unique_ptr<P2PHost> host, std::unique_ptr<PeerLinks> links)
    : host_(std::move(host)),
      links_(std::move(links)),
      retryTimer_(new ClockTimer(this)),
      tickTimer_(new ClockTimer(this)),
      saveTimer_(new ClockTimer(this)) {
    connect(saveTimer_, &ClockTimer::timeout, this, [this] { runSave(); });
    connect(retryTimer_, &ClockTimer::timeout, this, [this] {
        if (isDisposed()) return;
        retryTimer_->start(kRetryPeriod);
        retryAll();
    });
    connect(tickTimer_, &ClockTimer::timeout, this, [this] {
        if (isDisposed()) return;
        tickTimer_->start(kTickPeriod);
        tick();
    });
}

P2PManager::~P2PManager() {
    dispose();
}

// Runs once. Saved records are put in place first; then states that depended on a live link go
// back to waiting, since no link outlives a restart and retryAll would pass over connecting and
// active files. A failed load is treated like an empty state.
QCoro::Task<void> P2PManager::start() {
    if (started_) co_return;
    started_ = true;
    QPointer<P2PManager> self(this);
    std::optional<Json> saved;
    try {
        saved = co_await host_->loadState();
    } catch (const std::exception&) {
    }
    if (!self || isDisposed()) co_return;
    const Json* list = saved ? json::find(*saved, "files") : nullptr;
    if (list && list->is_array()) {
        for (const Json& entry : *list) {
            if (!entry.is_object()) continue;
            if (std::optional<BigFile> file = BigFile::fromJson(entry)) put(std::move(*file));
        }
    }
    for (const auto& file : files_) {
        if (isStatus(*file, BigFile::kConnecting) || isStatus(*file, BigFile::kActive) ||
            isStatus(*file, BigFile::kNoDirect))
            setStatus(*file, BigFile::kWaiting);
    }
    retryTimer_->start(kRetryPeriod);
    tickTimer_->start(kTickPeriod);
    after(kFirstRetry, [this] { retryAll(); });
    runDetached(seedCheck(), "p2p");
    tell();
}

// Goes through the files this device has whole, its own and its finished downloads, and looks
// whether the bytes are still there. A file that exists is announced again when its last
// announcement is older than kAnnounceAgainSecs; one that is gone is marked missing and its seed
// entry withdrawn. The ids are copied first, as files_ can grow during the waits.
QCoro::Task<void> P2PManager::seedCheck() {
    QPointer<P2PManager> self(this);
    QStringList ids;
    for (const auto& file : files_) ids << file->tid;
    for (const QString& tid : ids) {
        BigFile* file = record(tid);
        if (!file || (!file->mine && !isStatus(*file, BigFile::kDone))) continue;
        bool exists = false;
        if (file->path) {
            const QString path = *file->path;
            exists = co_await bigfile_io::fileExists(path);
            if (!self || isDisposed()) co_return;
            file = record(tid);
            if (!file) continue;
        }
        if (exists) {
            // A stopped file that still exists stays stopped and unannounced; a stopped one whose
            // bytes are gone does become missing.
            if (isStatus(*file, BigFile::kStopped)) continue;
            if (file->announced && file->announced->secsTo(Clock::now()) <= kAnnounceAgainSecs) continue;
            co_await announceComplete(tid);
            if (!self || isDisposed()) co_return;
        } else {
            setStatus(*file, BigFile::kMissing);
            file->note = QString::fromLatin1(file->mine ? kMineGoneText : kReceivedGoneText);
            co_await forgetSeedQuietly(tid);
            if (!self || isDisposed()) co_return;
            saveSoon();
        }
    }
    tell();
}

// Ends the service once. The base goes first, so isDisposed is already true while links close and
// waits end, and resumed coroutines back out instead of starting new work. With the timers
// stopped, no time limit will fire any more, so gates, fetches and sleepers have to be ended by
// hand or their waiters would hang.
void P2PManager::dispose() {
    if (isDisposed()) return;
    SessionService::dispose();
    for (ClockTimer* timer : findChildren<ClockTimer*>()) timer->stop();
    if (dirty_) runSave();
    // The connections' onClose leaves conns_ alone once the manager is disposed, so the map does
    // not change under this loop.
    for (auto& list : conns_)
        for (const auto& conn : list) runDetached(closeLinkQuietly(conn->link), nullptr);
    conns_.clear();
    inflight_.clear();
    received_.clear();
    checking_.clear();
    // Taken first: a closing blob link takes itself out of the list.
    const std::vector<std::shared_ptr<PeerLink>> blobLinks = std::move(blobLinks_);
    blobLinks_.clear();
    for (const auto& link : blobLinks) runDetached(closeLinkQuietly(link), nullptr);
    for (const PendingOffer& offer : pendingOffers_) runDetached(closeQuietly(offer.close), nullptr);
    pendingOffers_.clear();
    offerTargets_.clear();
    for (const auto& slot : handles_) runDetached(closeFileQuietly(slot), nullptr);
    handles_.clear();
    // Moved out before being ended, here and for the two lists below, because a resumed waiter may
    // come back to the member lists while the loop runs.
    std::vector<LinkGate> gates = std::move(gates_);
    gates_.clear();
    for (LinkGate& gate : gates) gate.fail(std::runtime_error(PeerLink::kNoConnectionText));
    QHash<QString, Completer<std::optional<QByteArray>>> fetches = std::move(fetches_);
    fetches_.clear();
    for (auto& fetch : fetches) fetch.complete(std::nullopt);
    std::vector<Completer<void>> sleepers = std::move(sleepers_);
    sleepers_.clear();
    for (Completer<void>& sleeper : sleepers) sleeper.complete();
    disconnect(this, &SessionService::changed, nullptr, nullptr);
}

// The timer is a child of the manager: destroying the manager deletes it and disposal stops it, so
// `run` may capture `this`. The other side of this is that work which must happen even on disposal
// cannot be left to it.
void P2PManager::after(std::chrono::milliseconds delay, std::function<void()> run) {
    auto* timer = new ClockTimer(this);
    connect(timer, &ClockTimer::timeout, this, [this, timer, run = std::move(run)] {
        timer->deleteLater();
        if (!isDisposed()) run();
    });
    timer->start(delay);
}

// Without a check, or when the check throws, the transfer is allowed. The check is copied first,
// because networkCheck_ may be replaced while its task is still running.
QCoro::Task<bool> P2PManager::networkAllows(QString transferId) {
    if (!networkCheck_) co_return true;
    NetworkCheck check = networkCheck_;
    try {
        QCoro::Task<bool> asking = check(transferId);
        const bool allowed = co_await std::move(asking);
        co_return allowed;
    } catch (const std::exception&) {
    }
    co_return true;
}

// ---- User operations

QCoro::Task<void> P2PManager::download(QString transferId, bool anyway) {
    // The steps are consent, a reserved name, a check of the pieces kept from before, and then the
    // save and the question to the seeds. An unknown or already complete file is left as it is.
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || isDisposed() || file->complete()) co_return;
    // Kept in the record, so a consent given once also holds for later calls on this file.
    if (anyway) file->anyway = true;
    if (host_->needsConsent(file->chat) && !file->anyway) {
        setStatus(*file, BigFile::kConsent);
        tell();
        co_return;
    }
    if (!file->path) {
        const QString name = file->name;
        std::optional<QString> failure;
        QString path;
        try {
            const QString folder = co_await bigfile_io::bigFilesDir();
            path = co_await bigfile_io::reservePartPath(folder, name);
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!self || isDisposed()) co_return;
        file = record(transferId);
        if (!file || file->path) {
            // Gone, or given a name meanwhile: the reserved name is not needed.
            if (!failure) co_await bigfile_io::deleteBigFile(path + QStringLiteral(".part"));
            co_return;
        }
        if (failure) {
            setStatus(*file, BigFile::kFailed);
            file->note = QString::fromLatin1(kNoRoomText) + *failure;
            tell();
            co_return;
        }
        // The ending stays until completeDownload renames the file, and cancel goes by it when
        // deciding whether there is something to delete.
        file->path = path + QStringLiteral(".part");
    }
    if (file->haveCount() > 0) {
        // Resuming: the ".part" file may have been deleted or changed meanwhile. Its pieces are checked
        // on the bytes on disk (through a newly opened file), and what no longer holds is fetched again.
        co_await closeHandle(transferId);
        if (!self || isDisposed()) co_return;
        file = record(transferId);
        if (!file) co_return;
        const std::optional<QString> path = file->path;
        const QByteArray held = co_await bitsOnDisk(*file);
        if (!self || isDisposed()) co_return;
        file = record(transferId);
        // A cancel during the check resets the path; bits measured on the old file must not be
        // written into the record then.
        if (!file || file->path != path || file->complete()) co_return;
        file->have = held;
    }
    setStatus(*file, BigFile::kConnecting);
    file->note.reset();
    // Saved before the seeds are asked, so the reserved path and the state are already on record
    // if the program ends during the exchange.
    co_await saveNow();
    if (!self || isDisposed()) co_return;
    tell();
    co_await ask(transferId);
}

// The verified bits and the ".part" file are kept for a later download call. retryAll takes up
// only waiting and no-direct files, so it leaves a paused one alone.
QCoro::Task<void> P2PManager::pause(QString transferId) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || isDisposed() || file->complete()) co_return;
    setStatus(*file, BigFile::kPaused);
    co_await closeLinks(transferId);
    if (!self || isDisposed()) co_return;
    co_await saveNow();
    if (!self) co_return;
    tell();
}

// Puts a download back to offered with nothing held; my own files are refused. Links and handle
// are closed before the deletion, because frames could otherwise still be written and some
// platforms do not delete an open file. A finished file no longer ends in ".part" and stays on
// disk, while the record forgets its path.
QCoro::Task<void> P2PManager::cancel(QString transferId) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || isDisposed() || file->mine) co_return;
    co_await closeLinks(transferId);
    if (!self || isDisposed()) co_return;
    co_await closeHandle(transferId);
    if (!self || isDisposed()) co_return;
    file = record(transferId);
    if (!file) co_return;
    if (file->path && file->path->endsWith(QLatin1String(".part"))) {
        const QString part = *file->path;
        co_await bigfile_io::deleteBigFile(part);
        if (!self || isDisposed()) co_return;
        file = record(transferId);
        if (!file) co_return;
    }
    file->path.reset();
    // The array is cleared at its old length, because a peer's hello is accepted only when its
    // bits have the same length.
    file->have = QByteArray(file->have.size(), '\0');
    setStatus(*file, BigFile::kOffered);
    file->note.reset();
    co_await forgetSeedQuietly(transferId);
    if (!self || isDisposed()) co_return;
    co_await saveNow();
    if (!self) co_return;
    tell();
}

// Sets the flag, drops the kWifiText note if that is the one shown, and asks the seeds at once
// when the file is being received, so the user does not wait for the next retry round.
QCoro::Task<void> P2PManager::useMobile(QString transferId) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || isDisposed()) co_return;
    file->mobile = true;
    if (file->note == QLatin1String(kWifiText)) file->note.reset();
    co_await saveNow();
    if (!self || isDisposed()) co_return;
    tell();
    file = record(transferId);
    if (file && !file->mine && file->receiving()) co_await ask(transferId);
}

// The status is set before the links are closed, so a want that arrives meanwhile is refused by
// onWant. seedCheck respects the same status and does not announce the file again at the next
// start.
QCoro::Task<void> P2PManager::stopSharing(QString transferId) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || isDisposed()) co_return;
    setStatus(*file, BigFile::kStopped);
    co_await closeLinks(transferId);
    if (!self || isDisposed()) co_return;
    co_await forgetSeedQuietly(transferId);
    if (!self || isDisposed()) co_return;
    co_await saveNow();
    if (!self) co_return;
    tell();
}

// Goes by the one peer that holds the most and does not add peers up: with 8 pieces and peers
// holding 2 and 6, the result is 0.75. Once delivered, it stays at 1 even without an open link. A
// file without pieces is caught before the division.
double P2PManager::sentProgress(const QString& transferId) const {
    const BigFile* file = record(transferId);
    if (!file) return 0;
    if (file->delivered) return 1;
    if (file->pieces() == 0) return 0;
    qint64 best = 0;
    for (const auto& conn : connsOf(transferId))
        if (conn->peerHave) best = std::max(best, bitCount(*conn->peerHave, file->pieces()));
    return static_cast<double>(best) / static_cast<double>(file->pieces());
}

// The reference points into conns_ or to a shared empty list. drop erases from that list, so code
// that may close links while looping takes a copy first.
const std::vector<std::shared_ptr<P2PConn>>& P2PManager::connsOf(const QString& transferId) const {
    static const std::vector<std::shared_ptr<P2PConn>> none;
    const auto it = conns_.constFind(transferId);
    return it == conns_.constEnd() ? none : *it;
}

// ---- Completion and the shared file handle

QCoro::Task<void> P2PManager::completeDownload(QString transferId) {
    // While the id is in finishing_, handleFor refuses to open the file, so nothing reopens the
    // ".part" file in the middle of the rename; readFor waits for the id to go. A failed rename
    // does not undo the download: the file keeps its ".part" name, a note says so, and it still
    // counts as done.
    QPointer<P2PManager> self(this);
    if (!record(transferId) || isDisposed()) co_return;
    finishing_.insert(transferId);
    try {
        co_await closeHandle(transferId);
        if (!self) co_return;
        BigFile* file = record(transferId);
        if (file && file->path && file->path->endsWith(QLatin1String(".part"))) {
            const QString part = *file->path;
            const QString name = file->name;
            // Takes off the five characters of ".part": "/big/a.zip.part" becomes "/big/a.zip".
            QString target = part.chopped(5);
            std::optional<QString> failure;
            try {
                if (co_await bigfile_io::fileExists(target)) {
                    // Both kinds of slash are looked for, so the folder is found in Windows paths
                    // too. With no slash the position is -1 and the folder is empty.
                    const qsizetype cut = std::max(target.lastIndexOf(QLatin1Char('/')), target.lastIndexOf(QLatin1Char('\\')));
                    const QString folder = cut < 0 ? QString() : target.left(cut);
                    target = co_await bigfile_io::uniquePath(folder, name);
                }
                co_await bigfile_io::renameFile(part, target);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            if (!self) co_return;
            file = record(transferId);
            if (file && failure) {
                const qsizetype cut = std::max(part.lastIndexOf(QLatin1Char('/')), part.lastIndexOf(QLatin1Char('\\')));
                file->note = QStringLiteral("Saved as ") + part.mid(cut + 1) + QStringLiteral(" (couldn't rename it: ") +
                             *failure + QStringLiteral(")");
            } else if (file) {
                file->path = target;
            }
        }
    } catch (...) {
        // The id must leave finishing_ on an error as well, or handleFor would go on refusing this
        // file.
        if (self) finishing_.remove(transferId);
        throw;
    }
    finishing_.remove(transferId);
    BigFile* file = record(transferId);
    if (!file) co_return;
    setStatus(*file, BigFile::kDone);
    co_await saveNow();
    if (!self || isDisposed()) co_return;
    file = record(transferId);
    if (!file) co_return;
    co_await announceComplete(transferId);
    if (!self || isDisposed()) co_return;
    tell();
}

QCoro::Task<void> P2PManager::forgetSeedQuietly(QString transferId) {
    try {
        co_await host_->forgetSeed(transferId);
    } catch (const std::exception&) {
        // nothing here depends on the server forgetting it
    }
}

// The time is written only after the host has taken the announcement, so a failed one leaves the
// old time standing and the file still counts as due.
QCoro::Task<void> P2PManager::announceComplete(QString transferId) {
    const BigFile* file = record(transferId);
    if (!file) co_return;
    QPointer<P2PManager> self(this);
    try {
        co_await host_->announce(transferId, file->chat, file->size, true);
    } catch (const std::exception&) {
        co_return;  // the next seed check tries again
    }
    if (!self || isDisposed()) co_return;
    if (BigFile* announced = record(transferId)) {
        announced->announced = Clock::now();
        saveSoon();
    }
}

// A transfer's readers and writers share one open file through a slot: the first caller inserts it
// and starts the opening, and others who come meanwhile wait on the same slot. The file is opened
// for writing only while it is incomplete. Throws when there is no path, when the rename is
// running or when the opening fails, so callers need a catch.
QCoro::Task<std::shared_ptr<RandomFile>> P2PManager::handleFor(QString transferId) {
    const BigFile* file = record(transferId);
    if (!file || !file->path) throw std::runtime_error(kNoFileText);
    if (finishing_.contains(transferId)) throw std::runtime_error(kFinishingText);
    std::shared_ptr<HandleSlot> slot = handles_.value(transferId);
    if (!slot) {
        slot = std::make_shared<HandleSlot>();
        // Inserted before the opening starts, since openHandle takes the slot out again on failure
        // and compares it with the one in the map.
        handles_.insert(transferId, slot);
        runDetached(openHandle(transferId, *file->path, !file->complete(), slot), nullptr);
    }
    std::shared_ptr<RandomFile> handle = co_await *slot;
    co_return handle;
}

// A failed opening leaves the map before its waiters are told. The comparison is needed because
// closeHandle may have taken this slot out meanwhile, and a newer slot under the same id must
// stay.
QCoro::Task<void> P2PManager::openHandle(QString transferId, QString path, bool write,
                                         std::shared_ptr<HandleSlot> slot) {
    QPointer<P2PManager> self(this);
    std::exception_ptr failure;
    try {
        std::shared_ptr<RandomFile> handle = co_await RandomFile::open(path, write);
        slot->complete(std::move(handle));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The next use opens again.
    if (self && handles_.value(transferId) == slot) handles_.remove(transferId);
    slot->fail(failure);
}

// Taken out of the map before the closing, so a use that comes meanwhile opens the file anew and
// is not given the handle that is going away.
QCoro::Task<void> P2PManager::closeHandle(QString transferId) {
    std::shared_ptr<HandleSlot> slot = handles_.take(transferId);
    if (!slot) co_return;
    co_await closeFileQuietly(slot);
}

// The connections leave conns_ before they are closed. Their onClose then finds nothing in drop,
// which would otherwise set an active file back to connecting and ask the seeds again. The piece
// tables go too, so a later start counts from nothing.
QCoro::Task<void> P2PManager::closeLinks(QString transferId) {
    QPointer<P2PManager> self(this);
    std::vector<std::shared_ptr<P2PConn>> list = conns_.take(transferId);
    inflight_.remove(transferId);
    received_.remove(transferId);
    checking_.remove(transferId);
    for (const auto& conn : list) co_await closeLinkQuietly(conn->link);
    if (!self) co_return;
    if (BigFile* file = record(transferId)) file->peers = 0;
}

// ---- Signals and links

QCoro::Task<void> P2PManager::onSignal(qint64 fromDevice, std::optional<qint64> chatId, Json body) {
    // Drops signals from this very device, bodies that are no objects and signals past the age
    // limit of their kind. An error in a handler is logged and ends here, so one bad signal does
    // not reach the caller as an exception.
    if (isDisposed() || fromDevice == host_->deviceId() || !body.is_object()) co_return;
    const QString kind = json::optString(body, "k").value_or(QString());
    const qint64 limit = kind == QLatin1String("want")        ? kWantMaxAgeSecs
                         : kind == QLatin1String("blob-want") ? kBlobWantMaxAgeSecs
                                                              : kSignalMaxAgeSecs;
    if (stale(body, limit)) co_return;
    try {
        if (kind == QLatin1String("want")) {
            co_await onWant(fromDevice, chatId, std::move(body));
        } else if (kind == QLatin1String("offer")) {
            co_await onOffer(fromDevice, chatId, std::move(body));
        } else if (kind == QLatin1String("answer")) {
            co_await onAnswer(fromDevice, std::move(body));
        } else if (kind == QLatin1String("blob-want") || kind == QLatin1String("blob-offer")) {
            co_await onBlobSignal(fromDevice, chatId, kind, std::move(body));
        }
    } catch (const std::exception& error) {
        const QByteArray area = (QStringLiteral("p2p signal ") + kind).toUtf8();
        consoleLine(area.constData(), errorText(error));
    }
}

// Fetches the seed list, sends wants and leaves the verdict to judge after kWantWait. A seed
// listed as offline gets a want as well; the online count serves the notes and the early verdict
// below. When the server cannot be reached, a file being received goes to waiting, which retryAll
// takes up.
QCoro::Task<void> P2PManager::ask(QString transferId) {
    QPointer<P2PManager> self(this);
    if (isDisposed() || !record(transferId)) co_return;
    const bool allowed = co_await networkAllows(transferId);
    if (!self || isDisposed()) co_return;
    BigFile* file = record(transferId);
    if (!file) co_return;
    if (!allowed) {
        setStatus(*file, BigFile::kWaiting);
        file->note = QString::fromLatin1(kWifiText);
        tell();
        co_return;
    }
    QList<Json> seeds;
    bool reached = true;
    try {
        seeds = co_await host_->seeds(transferId);
    } catch (const std::exception&) {
        reached = false;
    }
    if (!self || isDisposed()) co_return;
    file = record(transferId);
    if (!file) co_return;
    if (!reached) {
        if (file->receiving()) {
            setStatus(*file, BigFile::kWaiting);
            file->note = QString::fromLatin1(kNoServerText);
            tell();
        }
        co_return;
    }
    int online = 0;
    for (const Json& seed : seeds)
        if (json::flag(seed, "online")) ++online;
    file->seedsOnline = online;
    if (seeds.isEmpty() && openLinks(transferId) == 0) {
        setStatus(*file, BigFile::kWaiting);
        file->note = QString::fromLatin1(kNobodyText);
        tell();
        co_return;
    }
    const qint64 chat = file->chat;
    const qint64 me = host_->deviceId();
    int sent = 0;
    for (const Json& seed : seeds) {
        // Links already open use up the same allowance: if the limit were 4 and one link open,
        // three wants would go out. A want that could not be sent is not counted, so the next seed
        // gets its turn.
        if (sent + openLinks(transferId) >= kMaxWants) break;
        const Json* id = json::find(seed, "device_id");
        if (!id || !id->is_number_integer()) continue;
        const qint64 device = id->get<qint64>();
        if (device == me || hasLinkWith(transferId, device)) continue;
        Json want{{"k", "want"}, {"tid", transferId.toStdString()}};
        try {
            co_await host_->signal(device, chat, std::move(want));
            ++sent;
        } catch (const std::exception&) {
        }
        if (!self || isDisposed()) co_return;
    }
    file = record(transferId);
    if (!file) co_return;
    if (file->seedsOnline == 0 && openLinks(transferId) == 0 && file->receiving()) {
        setStatus(*file, BigFile::kWaiting);
        file->note = QString::fromLatin1(kNobodyText);
        tell();
        co_return;
    }
    after(kWantWait, [this, transferId] { judge(transferId); });
}

// Runs after a delay, so it first makes sure that the file is still being received and still has
// no link. An offer without a link means a device answered but no direct way was found; without an
// offer, nobody was online or nobody answered. retryAll takes up both resulting states.
void P2PManager::judge(const QString& transferId) {
    if (isDisposed()) return;
    BigFile* file = record(transferId);
    if (!file || !file->receiving() || openLinks(transferId) > 0) return;
    if (file->gotOffer) {
        setStatus(*file, BigFile::kNoDirect);
        file->note = QString::fromLatin1(kNoDirectText);
    } else {
        setStatus(*file, BigFile::kWaiting);
        file->note = QString::fromLatin1(file->seedsOnline == 0 ? kNobodyText : kNoAnswerText);
    }
    tell();
}

// gotOffer is cleared so that judge goes by the new round and not by an offer from an earlier one.
// The ids are gathered first, so the asking does not run inside the loop over files_.
void P2PManager::retryAll() {
    if (isDisposed()) return;
    QStringList ids;
    for (const auto& file : files_) {
        if (file->complete() || !file->receiving() || openLinks(file->tid) > 0) continue;
        if (!isStatus(*file, BigFile::kWaiting) && !isStatus(*file, BigFile::kNoDirect)) continue;
        file->gotOffer = false;
        ids << file->tid;
    }
    for (const QString& tid : ids) runDetached(ask(tid), "p2p");
}

std::shared_ptr<P2PConn> P2PManager::linkWith(const QString& transferId, qint64 device) const {
    for (const auto& conn : connsOf(transferId))
        if (conn->device == device) return conn;
    return nullptr;
}

bool P2PManager::hasLinkWith(const QString& transferId, qint64 device) const {
    return linkWith(transferId, device) != nullptr;
}

// Counts what is in the list. A closed link leaves it through drop, and until then it still
// counts.
int P2PManager::openLinks(const QString& transferId) const {
    return static_cast<int>(connsOf(transferId).size());
}

// Answers a downloader with a connection offer. The want has to come with the chat the file
// belongs to. A partly downloaded file is served as well, since one verified piece is enough to be
// of use.
QCoro::Task<void> P2PManager::onWant(qint64 from, std::optional<qint64> chatId, Json body) {
    QPointer<P2PManager> self(this);
    const QString tid = json::optString(body, "tid").value_or(QString());
    BigFile* file = record(tid);
    if (!file || !chatId || *chatId != file->chat || file->haveCount() == 0 || !file->path) co_return;
    if (isStatus(*file, BigFile::kStopped) || isStatus(*file, BigFile::kMissing) || isStatus(*file, BigFile::kFailed))
        co_return;
    const bool allowed = co_await networkAllows(tid);
    if (!self || isDisposed()) co_return;
    file = record(tid);
    if (!file) co_return;
    if (!allowed) {
        if (file->note != QLatin1String(kWifiText)) {
            file->note = QString::fromLatin1(kWifiText);
            tell();
        }
        co_return;
    }
    if (file->note == QLatin1String(kWifiText)) {
        file->note.reset();
        tell();
    }
    // A downloader asks only devices it holds no link with: a want over a link that has gone quiet means
    // the other side lost it (a new network, a restart), so the new link takes its place. A want that
    // comes right after a link opened is one sent before it and is left alone.
    if (const std::shared_ptr<P2PConn> old = linkWith(tid, from)) {
        if (old->lastHeard.msecsTo(Clock::now()) < kQuietLinkSecs * 1000) co_return;
        const std::shared_ptr<PeerLink> link = old->link;
        // Dropped by hand before the closing, so hasLinkWith below no longer sees the old link;
        // when its onClose comes, drop finds nothing to do.
        drop(tid, old.get());
        co_await closeLinkQuietly(link);
        if (!self || isDisposed()) co_return;
        file = record(tid);
        if (!file) co_return;
    }
    // Checked after the waits above, during which a link with this device or with others may have
    // opened.
    if (hasLinkWith(tid, from) || openLinks(tid) >= kMaxLinksPerFile || !links_) co_return;
    PendingOffer offer = co_await links_->offer();
    if (!self || isDisposed()) {
        co_await closeQuietly(offer.close);
        co_return;
    }
    const QString cid = p2p::newTransferId().left(16);
    // Stored before the offer is sent, because onAnswer matches the answer by cid and by the
    // device asked.
    pendingOffers_.insert(cid, offer);
    offerTargets_.insert(cid, from);
    LinkGate gate = gateFor(offer.ready);
    // Detached, so the handling of this signal ends with the sending and does not last until the
    // link opens.
    runDetached(watchOffer(cid, tid, from, gate), "p2p");
    Json message{{"k", "offer"}, {"tid", tid.toStdString()}, {"cid", cid.toStdString()}, {"sdp", offer.sdp.toStdString()}};
    co_await host_->signal(from, chatId, std::move(message));
}

QCoro::Task<void> P2PManager::onOffer(qint64 from, std::optional<qint64> chatId, Json body) {
    QPointer<P2PManager> self(this);
    const QString tid = json::optString(body, "tid").value_or(QString());
    BigFile* file = record(tid);
    const std::optional<QString> sdp = json::optString(body, "sdp");
    if (!file || !chatId || *chatId != file->chat || !sdp || !file->receiving() || hasLinkWith(tid, from)) co_return;
    // Set before the answer is made, so that if no link comes of it, judge reports the lack of a
    // direct way and not the lack of an answer.
    file->gotOffer = true;
    if (!links_) co_return;
    const QString cid = json::optString(body, "cid").value_or(QString());
    PendingAnswer answer = co_await links_->answer(*sdp);
    if (!self || isDisposed()) {
        co_await closeQuietly(answer.close);
        co_return;
    }
    LinkGate gate = gateFor(answer.ready);
    // An answer is not entered in a table as offers are, so its close function travels with the
    // watcher.
    runDetached(watchAnswer(tid, from, gate, answer.close), "p2p");
    Json message{{"k", "answer"}, {"cid", cid.toStdString()}, {"sdp", answer.sdp.toStdString()}};
    co_await host_->signal(from, chatId, std::move(message));
}

// Serves file offers and blob offers alike, as both are kept in pendingOffers_. The answer has to
// come from the device the offer went to; an unknown cid, or one whose wait is over, is ignored.
QCoro::Task<void> P2PManager::onAnswer(qint64 from, Json body) {
    const QString cid = json::optString(body, "cid").value_or(QString());
    const std::optional<QString> sdp = json::optString(body, "sdp");
    const auto it = pendingOffers_.constFind(cid);
    if (it == pendingOffers_.constEnd() || !sdp || offerTargets_.value(cid) != from || !it->accept) co_return;
    // Copied, because watchOffer or pushBlobs may take the entry out of the table while accept is
    // still running.
    std::function<QCoro::Task<void>(QString)> accept = it->accept;
    QCoro::Task<void> accepting = accept(*sdp);
    co_await std::move(accepting);
}

// Gives the opening of a link a sure end: the link, its failure, the kLinkWait limit or disposal,
// whichever comes first, decides, and what comes later has no effect. Copies of a Completer share
// one outcome, so the list, the timer and the waiter all hold the same gate.
P2PManager::LinkGate P2PManager::gateFor(PeerLinkReady ready) {
    std::erase_if(gates_, [](const LinkGate& gate) { return gate.done(); });
    LinkGate gate;
    gates_.push_back(gate);
    runDetached(forwardReady(std::move(ready), gate), nullptr);
    after(kLinkWait, [gate]() mutable { gate.fail(std::runtime_error(PeerLink::kNoConnectionText)); });
    return gate;
}

// Settles an offer one way or the other: the table entries go, and then the link is attached or
// the half-made connection closed. Without that, a cid that got no answer would stay in the table.
QCoro::Task<void> P2PManager::watchOffer(QString cid, QString transferId, qint64 device, LinkGate gate) {
    QPointer<P2PManager> self(this);
    std::shared_ptr<PeerLink> link;
    try {
        link = co_await gate;
    } catch (const std::exception&) {
    }
    if (!self) {
        co_await closeLinkQuietly(link);
        co_return;
    }
    const PendingOffer offer = pendingOffers_.take(cid);
    offerTargets_.remove(cid);
    if (!link) {
        co_await closeQuietly(offer.close);
        co_return;
    }
    attach(transferId, link, device);
}

// This is the downloader's side, so a failed opening goes to judge at once, which settles the
// file's state unless another link is open. The link is null for a failure, a time limit and
// disposal alike.
QCoro::Task<void> P2PManager::watchAnswer(QString transferId, qint64 device, LinkGate gate,
                                          std::function<QCoro::Task<void>()> close) {
    QPointer<P2PManager> self(this);
    std::shared_ptr<PeerLink> link;
    try {
        link = co_await gate;
    } catch (const std::exception&) {
    }
    if (!self) {
        co_await closeLinkQuietly(link);
        co_return;
    }
    if (!link) {
        co_await closeQuietly(close);
        if (self) judge(transferId);
        co_return;
    }
    attach(transferId, link, device);
}

// Runs on both ends when a link opens. conns_ owns the connection and the callbacks hold it
// weakly, so once drop has erased it, late messages do nothing. The file may have gone since the
// offer; its link is then closed.
void P2PManager::attach(const QString& transferId, std::shared_ptr<PeerLink> link, qint64 device) {
    BigFile* file = record(transferId);
    if (isDisposed() || !file) {
        runDetached(closeLinkQuietly(link), nullptr);
        return;
    }
    auto conn = std::make_shared<P2PConn>();
    conn->link = link;
    conn->device = device;
    // Both times start now, so that onWant does not take a link that has only just opened for a
    // quiet one.
    conn->lastData = conn->lastHeard = Clock::now();
    conns_[transferId].push_back(conn);
    QPointer<P2PManager> self(this);
    std::weak_ptr<P2PConn> weak = conn;
    link->onText = [self, transferId, weak](QString text) {
        const std::shared_ptr<P2PConn> held = weak.lock();
        if (!self || !held || self->isDisposed()) return;
        held->lastHeard = Clock::now();
        self->onLinkText(transferId, held.get(), text);
    };
    link->onBytes = [self, transferId, weak](QByteArray bytes) {
        const std::shared_ptr<P2PConn> held = weak.lock();
        if (!self || !held || self->isDisposed()) return;
        held->lastHeard = Clock::now();
        self->onLinkBytes(transferId, held.get(), bytes);
    };
    link->onClose = [self, transferId, weak] {
        const std::shared_ptr<P2PConn> held = weak.lock();
        if (self && held && !self->isDisposed()) self->drop(transferId, held.get());
    };
    file->peers = openLinks(transferId);
    file->route = QStringLiteral("Direct");
    if (file->receiving()) {
        setStatus(*file, BigFile::kActive);
        file->note.reset();
    }
    sendHello(transferId, *conn);
    tell();
}

// Takes a connection out and gives back what was asked of it. The pieces leave inflight_, so
// another link can ask for them, and their byte counts leave received_, since a count left over
// would make the next attempt look complete too early. A connection no longer in the list is
// ignored, so a second call does nothing.
void P2PManager::drop(const QString& transferId, P2PConn* conn) {
    const auto it = conns_.find(transferId);
    if (it == conns_.end()) return;
    auto& list = *it;
    const auto found = std::find_if(list.begin(), list.end(), [conn](const auto& held) { return held.get() == conn; });
    if (found == list.end()) return;
    const std::shared_ptr<P2PConn> held = *found;
    list.erase(found);
    const int left = static_cast<int>(list.size());
    auto& asked = inflight_[transferId];
    auto& got = received_[transferId];
    for (auto piece = asked.begin(); piece != asked.end();) {
        if (piece.value() == conn || held->asked.contains(piece.key())) {
            got.remove(piece.key());
            piece = asked.erase(piece);
        } else {
            ++piece;
        }
    }
    for (const qint64 piece : std::as_const(held->asked)) got.remove(piece);
    held->asked.clear();
    BigFile* file = record(transferId);
    if (!file) return;
    file->peers = left;
    // The last link of an active download is gone, so the seeds are asked again after kReaskDelay,
    // if the file is still connecting and no link has come by then. Otherwise the links that are
    // left get the freed pieces at once.
    if (left == 0 && isStatus(*file, BigFile::kActive)) {
        setStatus(*file, BigFile::kConnecting);
        after(kReaskDelay, [this, transferId] {
            const BigFile* again = record(transferId);
            if (again && isStatus(*again, BigFile::kConnecting) && openLinks(transferId) == 0)
                runDetached(ask(transferId), "p2p");
        });
    } else {
        requestMore(transferId);
    }
    tell();
}

// ---- The piece exchange on an open link

namespace {

// Uses the bit order of setBit. An index past the array reads as not held.
bool bitSet(const QByteArray& bits, qint64 i) {
    return i >= 0 && i / 8 < bits.size() && ((static_cast<quint8>(bits.at(i / 8)) >> (i % 8)) & 1);
}

// A piece index from a peer's message: a JSON integer below the piece count.
std::optional<qint64> pieceIndex(const Json& value, qint64 pieces) {
    // With 8 pieces, 0 to 7 pass, while 8, -1, 2.5 and the string "3" give nothing.
    if (!value.is_number_integer()) return std::nullopt;
    const std::optional<qint64> index = json::toInt(value);
    if (!index || *index < 0 || *index >= pieces) return std::nullopt;
    return index;
}

// The task holds the link, so it lives until the send has ended, even if its connection is dropped
// meanwhile.
QCoro::Task<void> sendTextQuietly(std::shared_ptr<PeerLink> link, QString text) {
    try {
        QCoro::Task<void> sending = link->sendText(std::move(text));
        co_await std::move(sending);
    } catch (const std::exception&) {
    }
}

}  // namespace

// The pointer is only compared and not followed, so it may belong to a connection that is already
// gone. A null result tells the caller that the link has been dropped.
std::shared_ptr<P2PConn> P2PManager::connOf(const QString& transferId, const P2PConn* conn) const {
    for (const auto& held : connsOf(transferId))
        if (held.get() == conn) return held;
    return nullptr;
}

// A limit of 1000 leaves 992 bytes after the eight-byte header, unless kFrameData is smaller. A
// limit of 0 or less counts as none and gives kFrameData. The floor of 1 keeps the loops that step
// by this value moving.
qint64 P2PManager::frameDataFor(const PeerLink& link) {
    const qint64 limit = link.maxMessageSize();
    if (limit <= 0) return kFrameData;
    return std::clamp(limit - kFrameHeader, qint64(1), kFrameData);
}

void P2PManager::sendOn(std::shared_ptr<PeerLink> link, Json message) {
    if (!link || link->closed()) return;
    runDetached(sendTextQuietly(std::move(link), QString::fromUtf8(json::dump(message))), nullptr);
}

// Ends after the delay, or early when dispose completes the sleepers, so callers must check for
// disposal afterwards. The list is needed because the callback of a stopped timer does not run.
QCoro::Task<void> P2PManager::sleep(std::chrono::milliseconds delay) {
    if (isDisposed()) co_return;
    std::erase_if(sleepers_, [](const Completer<void>& sleeper) { return sleeper.done(); });
    Completer<void> wake;
    sleepers_.push_back(wake);
    after(delay, [wake]() mutable { wake.complete(); });
    co_await wake;
}

// Sends the whole bit array when the link opens; pieces verified later follow one by one as "have"
// messages from verify.
void P2PManager::sendHello(const QString& transferId, P2PConn& conn) {
    const BigFile* file = record(transferId);
    if (!file) return;
    Json hello{{"t", "hello"}, {"tid", transferId.toStdString()}, {"have", encoding::base64(file->have).toStdString()}};
    sendOn(conn.link, std::move(hello));
}

void P2PManager::onLinkText(const QString& transferId, P2PConn* raw, const QString& text) {
    const std::shared_ptr<P2PConn> conn = connOf(transferId, raw);
    BigFile* file = record(transferId);
    if (!conn || !file) return;
    const std::optional<Json> message = json::parse(text.toUtf8());
    if (!message || !message->is_object()) return;
    const QString kind = json::string(*message, "t");
    if (kind == QLatin1String("hello")) {
        // A link serves one transfer, so a hello with another id, or with none, closes it.
        if (json::optString(*message, "tid") != transferId) {
            runDetached(closeLinkQuietly(conn->link), nullptr);
            return;
        }
        const std::optional<QString> haveText = json::optString(*message, "have");
        const std::optional<QByteArray> have = haveText ? encoding::fromBase64(*haveText) : std::nullopt;
        // Bits of another length do not fit this file's piece count. They are ignored, and without
        // a good hello nothing is asked of this peer.
        if (!have || have->size() != file->have.size()) return;
        conn->peerHave = *have;
        requestMore(transferId);
        sentTo(transferId, *conn);
    } else if (kind == QLatin1String("have")) {
        const Json* value = json::find(*message, "i");
        const std::optional<qint64> index = value ? pieceIndex(*value, file->pieces()) : std::nullopt;
        // A "have" before the peer's hello has no bit array to go into and is dropped.
        if (!index || !conn->peerHave) return;
        setBit(*conn->peerHave, *index);
        requestMore(transferId);
        sentTo(transferId, *conn);
    } else if (kind == QLatin1String("req")) {
        const Json* list = json::find(*message, "i");
        if (!list || !list->is_array()) return;
        for (const Json& entry : *list) {
            const std::optional<qint64> index = pieceIndex(entry, file->pieces());
            // Pieces not held here and those already waiting are skipped. A piece being sent has
            // left the queue, so asking for it again does queue it again.
            if (index && file->holds(*index) && !conn->queue.contains(*index)) conn->queue.append(*index);
        }
        // When a serve is already running it takes up the new entries itself, and this call
        // returns at once.
        runDetached(serve(transferId, conn), nullptr);
    }
}

// Fills the links up to kMaxAskedPerLink requests each. A piece is entered in inflight_ before the
// next pick, which keeps two links, or one link twice, from asking for the same piece.
void P2PManager::requestMore(const QString& transferId) {
    BigFile* file = record(transferId);
    if (isDisposed() || !file || !file->receiving()) return;
    // A copy: a send may close a link, which takes it out of the list.
    const std::vector<std::shared_ptr<P2PConn>> list = connsOf(transferId);
    for (const auto& conn : list) {
        if (!conn->peerHave || conn->link->closed()) continue;
        while (conn->asked.size() < kMaxAskedPerLink) {
            const std::optional<qint64> piece = pick(*file, *conn);
            if (!piece) break;
            inflight_[transferId].insert(*piece, conn.get());
            // The stall time starts with the first open request; a link that had been idle for
            // long would otherwise look stalled at the next tick.
            if (conn->asked.isEmpty()) conn->lastData = Clock::now();
            conn->asked.insert(*piece);
            Json ask{{"t", "req"}, {"i", Json::array({*piece})}};
            sendOn(conn->link, std::move(ask));
        }
    }
}

// Starts at a random piece and goes round once, so downloaders do not all fetch in the same order:
// with 5 pieces and a start of 3 it looks at 3, 4, 0, 1, 2. Pieces held, requested or under check
// are passed over, and the first one left that the peer holds is taken.
std::optional<qint64> P2PManager::pick(const BigFile& file, const P2PConn& conn) const {
    const qint64 n = file.pieces();
    if (n <= 0 || !conn.peerHave) return std::nullopt;
    const qint64 start = n > 1 ? static_cast<qint64>(QRandomGenerator::global()->bounded(static_cast<quint64>(n))) : 0;
    const auto flight = inflight_.constFind(file.tid);
    const auto checks = checking_.constFind(file.tid);
    for (qint64 k = 0; k < n; ++k) {
        const qint64 i = (start + k) % n;
        if (file.holds(i)) continue;
        if (flight != inflight_.constEnd() && flight->contains(i)) continue;
        if (checks != checking_.constEnd() && checks->contains(i)) continue;
        if (bitSet(*conn.peerHave, i)) return i;
    }
    return std::nullopt;
}

void P2PManager::onLinkBytes(const QString& transferId, P2PConn* raw, const QByteArray& bytes) {
    std::shared_ptr<P2PConn> conn = connOf(transferId, raw);
    if (conn) runDetached(takeFrame(transferId, std::move(conn), bytes), "p2p");
}

// Writes one frame to its place in the file and counts its bytes. A frame for a piece already
// held, or not asked of this link, is dropped without blame, as it may simply be late; one that
// would run past the end of its piece counts against the peer.
QCoro::Task<void> P2PManager::takeFrame(QString transferId, std::shared_ptr<P2PConn> conn, QByteArray bytes) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file || bytes.size() < kFrameHeader) co_return;
    // Held in 64 bits because the file position is worked out from it: piece 5000 with pieces of 1
    // MiB starts at byte 5242880000, which does not fit in 32 bits.
    const qint64 index = bigEndian32(bytes, 0);
    const qint64 offset = bigEndian32(bytes, 4);
    if (index >= file->pieces() || file->holds(index) || !conn->asked.contains(index)) co_return;
    const qint64 length = bytes.size() - kFrameHeader;
    if (offset + length > file->pieceLen(index)) {
        if (++conn->bad > kMaxBad) runDetached(closeLinkQuietly(conn->link), nullptr);
        co_return;
    }
    conn->lastData = Clock::now();
    const qint64 at = index * file->ps + offset;
    std::optional<QString> failure;
    try {
        std::shared_ptr<RandomFile> handle = co_await handleFor(transferId);
        QByteArray data = bytes.mid(kFrameHeader);
        QCoro::Task<void> writing = handle->write(at, std::move(data));
        co_await std::move(writing);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self || isDisposed()) co_return;
    file = record(transferId);
    if (!file || !file->receiving()) co_return;
    // Looked at only after the check above, so a write that failed because the transfer was paused
    // or cancelled meanwhile does not mark the file as failed.
    if (failure) {
        co_await writeFailed(transferId, *failure);
        co_return;
    }
    // The link may have gone (or its request been dropped) while the data was written.
    if (!connOf(transferId, conn.get()) || !conn->asked.contains(index)) co_return;
    file->tickBytes += length;
    qint64& got = received_[transferId][index];
    got += length;
    // The count says only when to look, and the hash in verify decides: a piece of 100 bytes that
    // comes as 60 and 40 is checked with the second frame.
    if (got >= file->pieceLen(index)) co_await verify(transferId, conn, index);
}

// A failed write stops the transfer as a whole, since the next frames would go to the same file.
// retryAll does not take up a failed file; a new download call does.
QCoro::Task<void> P2PManager::writeFailed(QString transferId, QString error) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file) co_return;
    setStatus(*file, BigFile::kFailed);
    file->note = QString::fromLatin1(kWriteFailedText) + error;
    co_await closeLinks(transferId);
    if (!self) co_return;
    saveSoon();
    tell();
}

// Judges a piece by hashing what is read back from the file, so a bad write is caught as well as
// bad data. The piece moves from requested to under check without a wait in between: the link is
// free for a new request at once, while pick still passes this piece over.
QCoro::Task<void> P2PManager::verify(QString transferId, std::shared_ptr<P2PConn> conn, qint64 piece) {
    QPointer<P2PManager> self(this);
    BigFile* file = record(transferId);
    if (!file) co_return;
    received_[transferId].remove(piece);
    inflight_[transferId].remove(piece);
    conn->asked.remove(piece);
    checking_[transferId].insert(piece);
    requestMore(transferId);

    const std::optional<QString> path = file->path;
    const qint64 at = piece * file->ps;
    const qint64 length = file->pieceLen(piece);
    const QString expected = file->h.value(piece);
    bool match = false;
    try {
        std::shared_ptr<RandomFile> handle = co_await handleFor(transferId);
        QByteArray bytes = co_await handle->read(at, length);
        if (bytes.size() == length) {
            // Pieces of a foreign manifest may be large: the hash runs on a worker thread.
            QFuture<QString> hashing = hashOnWorker(std::move(bytes));
            const QString hash = co_await hashing;
            match = hash == expected;
        }
    } catch (const std::exception&) {
        // A read error counts as a mismatch.
    }
    if (!self || isDisposed()) co_return;
    // Looked up with find because closeLinks may have removed the table during the check, and
    // operator[] would put an empty one back.
    if (const auto it = checking_.find(transferId); it != checking_.end()) it->remove(piece);
    file = record(transferId);
    // Cancelled (or started again elsewhere) while the piece was checked: its result no longer applies.
    if (!file || file->path != path || !file->receiving()) {
        tell();
        co_return;
    }
    // On a mismatch the bit stays unset and the piece is no longer under check, so the next
    // requestMore can ask for it again, from this link or another. A peer with more than kMaxBad
    // bad results loses its link.
    if (match) {
        setBit(file->have, piece);
        saveSoon();
        const std::vector<std::shared_ptr<P2PConn>> list = connsOf(transferId);
        for (const auto& open : list) sendOn(open->link, Json{{"t", "have"}, {"i", piece}});
        // Done once, at the first verified piece of a file that is still incomplete, so others can
        // learn of this device before it has the whole file.
        if (!file->complete() && !file->partialAnnounced) {
            file->partialAnnounced = true;
            runDetached(announcePartly(transferId), nullptr);
        }
    } else if (++conn->bad > kMaxBad) {
        runDetached(closeLinkQuietly(conn->link), nullptr);
    }
    if (file->complete()) {
        // Received only when every piece holds on the bytes on disk (the file may have been deleted or
        // changed under the download); what does not is fetched again into a newly opened file.
        const std::optional<QString> checkedPath = file->path;
        const QByteArray held = co_await bitsOnDisk(*file);
        if (!self || isDisposed()) co_return;
        file = record(transferId);
        if (!file || file->path != checkedPath || !file->complete()) co_return;
        if (held != file->have) {
            file->have = held;
            saveSoon();
            // An open handle could still point to a file that has been deleted from its folder.
            // With it closed, the next frame opens the path again.
            co_await closeHandle(transferId);
            if (!self || isDisposed()) co_return;
            requestMore(transferId);
            tell();
            co_return;
        }
        co_await completeDownload(transferId);
        if (!self || isDisposed()) co_return;
    } else {
        requestMore(transferId);
    }
    tell();
}

QCoro::Task<void> P2PManager::announcePartly(QString transferId) {
    const BigFile* file = record(transferId);
    if (!file) co_return;
    try {
        co_await host_->announce(transferId, file->chat, file->size, false);
    } catch (const std::exception&) {
    }
}

// Sends the queued pieces of one connection. The serving flag allows one loop per connection, so
// requests that come in meanwhile lengthen the queue and do not start a second sender on the same
// link.
QCoro::Task<void> P2PManager::serve(QString transferId, std::shared_ptr<P2PConn> conn) {
    if (conn->serving) co_return;
    conn->serving = true;
    QPointer<P2PManager> self(this);
    const std::shared_ptr<PeerLink> link = conn->link;
    const qint64 step = frameDataFor(*link);
    try {
        while (!conn->queue.isEmpty() && !link->closed()) {
            const qint64 piece = conn->queue.takeFirst();
            const BigFile* file = record(transferId);
            if (!file) break;
            // A piece held when it was asked for may have lost its bit since, when a check of the
            // file on disk found it changed.
            if (!file->holds(piece)) continue;
            const qint64 length = file->pieceLen(piece);
            const qint64 base = piece * file->ps;
            for (qint64 offset = 0; offset < length && !link->closed(); offset += step) {
                const qint64 want = std::min(step, length - offset);
                QByteArray data = co_await readFor(transferId, base + offset, want);
                if (!self || isDisposed()) co_return;
                if (data.size() < want) throw std::runtime_error(kChangedText);
                QByteArray frame = makeFrame(static_cast<quint32>(piece), static_cast<quint32>(offset), data);
                // Waits until the link's waiting data is down to kDrainLimit, so a slow peer does
                // not make the file pile up in memory.
                co_await link->drain(PeerLink::kDrainLimit);
                QCoro::Task<void> sending = link->sendBytes(std::move(frame));
                co_await std::move(sending);
                if (!self || isDisposed()) co_return;
                if (BigFile* sent = record(transferId)) sent->tickBytes += want;
            }
        }
    } catch (const std::exception&) {
        // The rest of the queue waits for the next request.
    }
    conn->serving = false;
}

// Reads through the shared handle and tries a second time after a failure, with a newly opened
// one. This covers the moment when completeDownload closes and renames the file under a running
// serve. An error in the second try goes to serve, which then stops sending.
QCoro::Task<QByteArray> P2PManager::readFor(QString transferId, qint64 offset, qint64 length) {
    QPointer<P2PManager> self(this);
    bool failed = false;
    QByteArray bytes;
    try {
        std::shared_ptr<RandomFile> handle = co_await handleFor(transferId);
        bytes = co_await handle->read(offset, length);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!failed) co_return bytes;
    if (!self || isDisposed()) throw std::runtime_error(PeerLink::kClosedText);
    // The download may just be finishing: its file is moved into place, then read from there.
    co_await closeHandle(transferId);
    // The wait has a bound of kFinishSteps rounds, so a rename that hangs does not hold the peer's
    // request for ever.
    for (int i = 0; i < kFinishSteps && self && !isDisposed() && finishing_.contains(transferId); ++i)
        co_await sleep(kFinishStep);
    if (!self || isDisposed()) throw std::runtime_error(PeerLink::kClosedText);
    std::shared_ptr<RandomFile> handle = co_await handleFor(transferId);
    QByteArray again = co_await handle->read(offset, length);
    co_return again;
}

// Looks only at files that are mine. Delivered means that one peer holds each piece; it is not
// taken back here, so a receiver that leaves afterwards does not lower the progress.
void P2PManager::sentTo(const QString& transferId, const P2PConn& conn) {
    BigFile* file = record(transferId);
    if (!file || !file->mine) return;
    if (!file->delivered && conn.peerHave && bitCount(*conn.peerHave, file->pieces()) == file->pieces()) {
        file->delivered = true;
        saveSoon();
    }
    tell();
}

void P2PManager::tick() {
    const QDateTime now = Clock::now();
    // Gathered first, because closing a link may lead to drop, which changes conns_. A link counts
    // as stalled when it owes pieces and has sent no piece data for more than kStallSecs; one with
    // nothing asked of it is left alone.
    std::vector<std::shared_ptr<PeerLink>> stalled;
    for (const auto& list : std::as_const(conns_))
        for (const auto& conn : list)
            if (!conn->asked.isEmpty() && conn->lastData.msecsTo(now) > kStallSecs * 1000) stalled.push_back(conn->link);
    for (const auto& link : stalled) runDetached(closeLinkQuietly(link), nullptr);
    bool changed = false;
    for (const auto& file : files_) {
        // tickBytes adds up what went in and out since the last tick, so the rate is in bytes per
        // kTickPeriod. A rate that stays the same causes no notice.
        if (file->rate != file->tickBytes) changed = true;
        file->rate = file->tickBytes;
        file->tickBytes = 0;
    }
    if (changed) tell();
}

// ---- Records

const BigFile* P2PManager::onManifest(qint64 chatId, const Json& manifest) {
    // A known id gives back the record as it stands, so seeing the same manifest again does not
    // reset a download's path, bits or state.
    if (const std::optional<QString> tid = json::optString(manifest, "tid")) {
        if (const BigFile* known = byId(*tid)) return known;
    }
    // A manifest that cannot be read gives null, and nothing is stored.
    std::optional<BigFile> file = BigFile::fromManifest(chatId, manifest);
    if (!file) return nullptr;
    const BigFile* kept = put(std::move(*file));
    saveSoon();
    tell();
    return kept;
}

const BigFile* P2PManager::byId(const QString& transferId) const {
    return byId_.value(transferId, nullptr);
}

// The list is a snapshot, but the records in it still belong to the manager and go on changing.
std::vector<const BigFile*> P2PManager::files() const {
    std::vector<const BigFile*> list;
    list.reserve(files_.size());
    for (const auto& file : files_) list.push_back(file.get());
    return list;
}

QCoro::Task<const BigFile*> P2PManager::prepare(qint64 chatId, QString name, QString path, qint64 size,
                                                Progress progress) {
    // Hashes the file where it lies and records it as complete under a new id, so it is later
    // served from that same path and not from a copy. Moving or deleting the file makes seedCheck
    // mark it missing.
    QPointer<P2PManager> self(this);
    const qint64 ps = p2p::pieceSizeFor(size);
    QStringList hashes = co_await hashPieces(path, size, ps, std::move(progress));
    // Closed during the hashing: no record is made, and the caller learns of it by an exception.
    if (!self || isDisposed()) throw std::runtime_error("The transfers of this account have closed.");

    BigFile file;
    file.tid = p2p::newTransferId();
    file.chat = chatId;
    file.name = name;
    file.size = size;
    file.ps = ps;
    file.h = std::move(hashes);
    file.mine = true;
    file.path = path;
    file.have = BigFile::fullBits(file.pieces());
    file.status = QString::fromLatin1(BigFile::kDone);
    BigFile* record = put(std::move(file));
    const QString tid = record->tid;
    co_await saveNow();
    if (!self) co_return nullptr;

    bool announced = false;
    try {
        co_await host_->announce(tid, chatId, size, true);
        announced = true;
    } catch (const std::exception&) {
        // The start-up check announces it later.
    }
    if (!self) co_return nullptr;
    if (announced) {
        // The pointer is still good after the waits, because put overwrites a known record in
        // place and does not replace the object.
        record->announced = Clock::now();
        co_await saveNow();
        if (!self) co_return nullptr;
    }
    tell();
    co_return record;
}

// Records are held through unique_ptr, so a growing files_ does not move them and the pointers in
// byId_ stay valid.
BigFile* P2PManager::put(BigFile file) {
    if (BigFile* known = byId_.value(file.tid, nullptr)) {
        // Replaced in place, so a record handed out earlier stays valid.
        *known = std::move(file);
        return known;
    }
    files_.push_back(std::make_unique<BigFile>(std::move(file)));
    BigFile* added = files_.back().get();
    byId_.insert(added->tid, added);
    return added;
}

// Writes the whole list each time. dirty_ is cleared before the wait, so a change made while the
// host is saving marks the state again and gets a save of its own.
QCoro::Task<void> P2PManager::saveNow() {
    dirty_ = false;
    saveTimer_->stop();
    Json list = Json::array();
    for (const auto& file : files_) list.push_back(file->toJson());
    Json state = Json::object();
    state["files"] = std::move(list);
    try {
        co_await host_->saveState(std::move(state));
    } catch (const std::exception&) {
        // The next change saves again.
    }
}

void P2PManager::runSave() {
    runDetached(saveNow(), nullptr);
}

// A running timer is not started again, so under a steady stream of changes a save still comes
// kSaveDelay after the first. The flag lets dispose write at once what the timer had not reached.
void P2PManager::saveSoon() {
    dirty_ = true;
    if (!saveTimer_->isActive() && !isDisposed()) saveTimer_->start(kSaveDelay);
}

// Emits nothing after disposal, so coroutines that end late can call it without a check of their
// own.
void P2PManager::tell() {
    if (!isDisposed()) emit changed();
}
