/*
 * Keeps a file of zero bytes at the length that the chosen size, the recordings on disk and the
 * free space allow. Callers of refresh share one run of runPasses, which gets the chosen size
 * through load, has apply do the file work on a worker and stores the result in the fields
 * afterwards. The worker learns of a release or disposal only through halt_, which updateHalt must
 * set after either flag changes. The timer, choose and resume all lead back to refresh, while
 * release deletes the file itself.
 */
#include "core/safety/panic_reserve.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "core/base/abi_io.h"
#include "core/base/console.h"
#include "core/safety/panic_disk.h"
#include "core/base/worker.h"
#include "core/store/store.h"

namespace {

constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;

// While this is empty, supported() goes by underTest(); a value set here wins until it is set to
// nothing again.
std::optional<bool>& supportedOverride() {
    static std::optional<bool> value;
    return value;
}

// The sizes readSize accepts from the store. With another number there, such as 300, sizeMb_ keeps
// the value it had.
bool choosable(qint64 mb) {
    return mb == 250 || mb == 500 || mb == 1024 || mb == 2048;
}

}  // namespace

PanicReserve::PanicReserve(LocalStore& store) : store_(store) {}

bool PanicReserve::supported() {
    return supportedOverride().value_or(!underTest());
}

void PanicReserve::setSupportedForTest(std::optional<bool> supported) {
    supportedOverride() = supported;
}

std::optional<qint64> PanicReserve::platformFreeBytes(const QString& path) {
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady()) return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0) return std::nullopt;
    // Integer division drops the part of a MiB: 1,500,000 bytes become 1,048,576.
    return available / kMiB * kMiB;
}

// ---- Sizing on the worker ----

qint64 PanicReserve::dirBytes(const QString& folder) {
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        // Counted as used, the reserve would lower its own target in apply and shrink because it
        // exists.
        if (files.fileName() == QLatin1String(kFileName)) continue;
        total += files.fileInfo().size();
    }
    return total;
}

qint64 PanicReserve::sizeFile(const QString& path, qint64 size, const std::function<bool()>& stop) {
    if (size <= 0) {
        QFile::remove(path);
        // Tells what is really left: 0 once the file is gone, its length if it could not be
        // removed.
        const QFileInfo left(path);
        return left.exists() ? left.size() : 0;
    }
    PanicDisk::makeDirs(QFileInfo(path).path());
    QFile file(path);
    // Unbuffered, so that a full disk fails the block it happens in.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, kOwnerFile))
        throw std::runtime_error("panic reserve: cannot open the reserve file");
    qint64 length = file.size();
    if (length > size) {
        file.resize(size);
        file.close();
        return QFileInfo(path).size();
    }
    // One buffer serves every block, since none is longer than the first. Growing by 2.5 MiB
    // writes 1, 1 and 0.5 MiB from it.
    const QByteArray zeros(int(std::min(kMiB, size - length)), '\0');
    while (length < size) {
        if (beforeBlockForTest) beforeBlockForTest();
        if (stop && stop()) break;
        const qint64 block = std::min(kMiB, size - length);
        // A short write ends the growth without an exception. The caller gets the length read back
        // from the file, so a partly written block still counts.
        if (file.write(zeros.constData(), block) != block) break;
        length += block;
    }
    file.flush();
    file.close();
    return QFileInfo(path).size();
}

PanicReserve::Sizing PanicReserve::apply(const QString& folder, qint64 bytes,
                                         const std::function<bool()>& stop) {
    PanicDisk::makeDirs(folder);
    const QString file = folder + QLatin1Char('/') + QLatin1String(kFileName);
    Sizing sizing;
    sizing.used = dirBytes(folder);
    const QFileInfo reserve(file);
    sizing.held = reserve.exists() ? reserve.size() : 0;
    const std::optional<qint64> free = freeBytes ? freeBytes(folder) : std::nullopt;

    qint64 want = std::max<qint64>(bytes - sizing.used, 0);
    // The reserve's own bytes count as available, because they are already taken from the free
    // space. With 500 MiB chosen, 100 used, 50 held and 600 free, 400 are wanted but 50 + 600 -
    // 300 = 350 are allowed, so the file becomes 350 MiB and the result is short. An unknown free
    // space sets no limit.
    if (free) want = std::min(want, sizing.held + *free - kKeepFree);
    // On a nearly full disk the limit above goes below zero; at 0 sizeFile deletes the file.
    want = std::max<qint64>(want, 0);

    if (want != sizing.held) sizing.held = sizeFile(file, want, stop);
    // When the recordings alone exceed the chosen size, the right side is negative and the reserve
    // does not count as short.
    sizing.isShort = sizing.held < bytes - sizing.used;
    return sizing;
}

// ---- The model on the main thread ----

QString PanicReserve::reserveDir() const {
    PanicDisk::makeDirs(PanicDisk::filesDir());
    return PanicDisk::root();
}

void PanicReserve::notify() {
    if (!isDisposed()) emit changed();
}

void PanicReserve::updateHalt() {
    halt_->store(released_ || isDisposed());
}

QCoro::Task<void> PanicReserve::start() {
    if (!supported() || started_ || isDisposed()) co_return;
    // Set before the first suspension, so that a second call cannot add another timer.
    started_ = true;
    timer_ = new QTimer(this);
    timer_->setInterval(kInterval);
    connect(timer_, &QTimer::timeout, this, [this] { runDetached(refresh(), "panic reserve"); });
    timer_->start();
    co_await refresh();
}

QCoro::Task<void> PanicReserve::refresh() {
    if (isDisposed()) co_return;
    if (running_ && !running_->done()) {
        rerun_ = true;
    } else {
        running_ = SharedResult<bool>::start(runPasses());
    }
    // A copy: the run's state outlives this model when it is deleted meanwhile.
    const SharedResult<bool> run = *running_;
    co_await run;
}

QCoro::Task<bool> PanicReserve::runPasses() {
    QPointer<PanicReserve> self(this);
    try {
        co_await load();
        if (!self) co_return false;
        do {
            // Cleared before the pass, so that a request arriving while the worker is busy is
            // still seen by the loop condition. Several such requests together cost one more pass,
            // which reads the size and released_ afresh.
            rerun_ = false;
            if (released_ || isDisposed()) break;
            const QString folder = reserveDir();
            const qint64 bytes = qint64(sizeMb_) * kMiB;
            // The pass takes copies and its own share of halt_, never `this`, because the model
            // may be deleted while the worker still writes.
            auto pass = [folder, bytes, halt = halt_] {
                return apply(folder, bytes, [&halt] { return halt->load(); });
            };
            const Sizing sizing = co_await worker::run(std::move(pass));
            if (!self || isDisposed()) co_return false;
            held_ = sizing.held;
            used_ = sizing.used;
            short_ = sizing.isShort;
            notify();
        } while (rerun_ && !isDisposed());
    } catch (...) {
        // The sizing waits for the next refresh; the fields keep the last values that were read.
    }
    co_return true;
}

QCoro::Task<void> PanicReserve::load() {
    if (!loading_) loading_ = SharedResult<bool>::start(readSize());
    const SharedResult<bool> reading = *loading_;
    QPointer<PanicReserve> self(this);
    try {
        co_await reading;
    } catch (...) {
        // A failed read is tried again by the next caller.
        if (self) loading_.reset();
        throw;
    }
}

QCoro::Task<bool> PanicReserve::readSize() {
    QPointer<PanicReserve> self(this);
    const std::optional<Json> stored = co_await store_.meta(QString::fromLatin1(kMetaKey));
    if (!self) co_return false;
    if (stored && stored->is_number_integer() && choosable(stored->get<qint64>()))
        sizeMb_ = int(stored->get<qint64>());
    notify();
    co_return true;
}

QCoro::Task<void> PanicReserve::choose(int mb) {
    QPointer<PanicReserve> self(this);
    // The stored size has to be read first; a read finishing later would overwrite the new choice.
    co_await load();
    if (!self) co_return;
    sizeMb_ = mb;
    co_await store_.setMeta(QString::fromLatin1(kMetaKey), Json(mb));
    if (!self) co_return;
    notify();
    co_await refresh();
}

QCoro::Task<void> PanicReserve::release() {
    QPointer<PanicReserve> self(this);
    // The flag and halt_ are set before waiting: the first keeps the run from beginning another
    // pass, the second ends the growth in progress.
    released_ = true;
    updateHalt();
    notify();
    if (running_ && !running_->done()) {
        const SharedResult<bool> run = *running_;
        co_await run;  // ends within one block: the growth now stops
        if (!self) co_return;
    }
    if (!released_) co_return;  // resumed meanwhile: the space is wanted again
    try {
        held_ = sizeFile(reserveDir() + QLatin1Char('/') + QLatin1String(kFileName), 0, {});
    } catch (...) {
        // The file stays; the next sizing after the recording settles it.
    }
    notify();
}

QCoro::Task<void> PanicReserve::resume() {
    // Cleared before refresh, since a pass is not begun while it is set. If the run that release
    // stopped is still ending, refresh makes it go round again.
    released_ = false;
    updateHalt();
    notify();
    co_await refresh();
}

void PanicReserve::dispose() {
    if (isDisposed()) return;
    // Comes before updateHalt, which reads isDisposed().
    SessionService::dispose();
    updateHalt();
    if (timer_) timer_->stop();
}
