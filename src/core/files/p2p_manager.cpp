#include "core/files/p2p_manager.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QCoro/QCoroFuture>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/files/random_file.h"

namespace {

// Hashes one piece on a pool thread. The bytes move into the job and are released there before the hash
// comes back, so the caller can read the next piece without two pieces being held at once.
QFuture<QString> hashOnWorker(QByteArray piece) {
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
        promise->finish();
    });
    return future;
}

// The piece hashes of the file at the path, in order.
QCoro::Task<QStringList> hashPieces(QString path, qint64 size, qint64 ps, P2PManager::Progress progress) {
    const qint64 count = p2p::pieceCount(size, ps);
    std::shared_ptr<RandomFile> file = co_await RandomFile::open(path);
    std::exception_ptr failure;
    QStringList hashes;
    try {
        for (qint64 i = 0; i < count; ++i) {
            const qint64 length = i == count - 1 ? size - ps * (count - 1) : ps;
            QByteArray piece = co_await file->read(i * ps, length);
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
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return hashes;
}

}  // namespace

P2PManager::P2PManager(std::unique_ptr<P2PHost> host) : host_(std::move(host)), saveTimer_(this) {
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelay);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { runSave(); });
}

P2PManager::~P2PManager() = default;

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
        if (file->status == QLatin1String(BigFile::kConnecting) || file->status == QLatin1String(BigFile::kActive) ||
            file->status == QLatin1String(BigFile::kNoDirect))
            file->status = QString::fromLatin1(BigFile::kWaiting);
    }
    tell();
}

void P2PManager::dispose() {
    if (isDisposed()) return;
    SessionService::dispose();
    if (dirty_) runSave();
}

const BigFile* P2PManager::onManifest(qint64 chatId, const Json& manifest) {
    if (const std::optional<QString> tid = json::optString(manifest, "tid")) {
        if (const BigFile* known = byId(*tid)) return known;
    }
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

std::vector<const BigFile*> P2PManager::files() const {
    std::vector<const BigFile*> list;
    list.reserve(files_.size());
    for (const auto& file : files_) list.push_back(file.get());
    return list;
}

QCoro::Task<const BigFile*> P2PManager::prepare(qint64 chatId, QString name, QString path, qint64 size,
                                                Progress progress) {
    QPointer<P2PManager> self(this);
    const qint64 ps = p2p::pieceSizeFor(size);
    QStringList hashes = co_await hashPieces(path, size, ps, std::move(progress));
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
        record->announced = Clock::now();
        co_await saveNow();
        if (!self) co_return nullptr;
    }
    tell();
    co_return record;
}

QCoro::Task<std::optional<QByteArray>> P2PManager::fetchBlob(QString) {
    // No direct links to my other devices exist yet, so none can answer.
    co_return std::nullopt;
}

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

QCoro::Task<void> P2PManager::saveNow() {
    dirty_ = false;
    saveTimer_.stop();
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

void P2PManager::saveSoon() {
    dirty_ = true;
    if (!saveTimer_.isActive() && !isDisposed()) saveTimer_.start();
}

void P2PManager::tell() {
    if (!isDisposed()) emit changed();
}
