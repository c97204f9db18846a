// Disk space held in reserve so that a panic recording does not fail on a full disk: "reserve.bin", a
// file of zero bytes in the panic folder, sized so that it and the recordings kept on this device come to
// the size the user chose, while always leaving the disk 300 MiB free. A recording gives the space back
// when it starts and takes it again when it stops. The file grows on a worker thread in 1 MiB blocks and
// stops at the next block once the reserve is released or disposed.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/shared_result.h"
#include "core/session/session_services.h"

class LocalStore;
class QTimer;

class PanicReserve : public SessionService {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kInterval{900};
    static constexpr qint64 kMiB = 1'048'576;
    static constexpr qint64 kKeepFree = 314'572'800;  // 300 MiB the reserve never takes
    static constexpr int kDefaultMb = 500;
    static constexpr const char* kMetaKey = "panic_reserve_mb";
    static constexpr const char* kFileName = "reserve.bin";

    // One sizing pass: the reserve file's length afterwards, whether it holds less than wanted, and the
    // bytes of everything else under the folder.
    struct Sizing {
        qint64 held = 0;
        bool isShort = false;
        qint64 used = 0;
    };

    // The free bytes of the disk holding a path, rounded down to whole MiB, or nothing when the platform
    // cannot tell.
    static std::optional<qint64> platformFreeBytes(const QString& path);
    // What sizing asks for the free space, on a worker thread; tests replace it.
    static inline std::function<std::optional<qint64>(const QString& path)> freeBytes = platformFreeBytes;
    // Whether the reserve runs at all: in the program, not under the test harness, unless a test says.
    static bool supported();
    static void setSupportedForTest(std::optional<bool> supported);
    // Called on the worker before each block the file grows by; tests hold the growth here.
    static inline std::function<void()> beforeBlockForTest;

    explicit PanicReserve(LocalStore& store);

    int sizeMb() const { return sizeMb_; }
    qint64 held() const { return held_; }
    qint64 used() const { return used_; }
    bool isShort() const { return short_; }
    bool released() const { return released_; }

    // Where supported and only the first time: one refresh now and another every 900 s.
    QCoro::Task<void> start();
    // Sizes the reserve; a request during a run makes the run repeat once, and returns when it is over.
    QCoro::Task<void> refresh();
    // Reads the chosen size once.
    QCoro::Task<void> load();
    // Keeps the user's new size and sizes the reserve to it.
    QCoro::Task<void> choose(int mb);
    // Gives the space back at once: a growing file stops at its next block and the file is deleted.
    QCoro::Task<void> release();
    // Takes the space again.
    QCoro::Task<void> resume();
    void dispose() override;

    // One sizing pass over the folder for a reserve of `bytes`; `stop` is asked before each 1 MiB block.
    static Sizing apply(const QString& folder, qint64 bytes, const std::function<bool()>& stop);
    // The file cut or grown to `size` bytes (deleted for 0 or less): its length afterwards.
    static qint64 sizeFile(const QString& path, qint64 size, const std::function<bool()>& stop);
    // The sizes of all files under the folder, recursively, except those named "reserve.bin".
    static qint64 dirBytes(const QString& folder);

private:
    QCoro::Task<bool> runPasses();
    QCoro::Task<bool> readSize();
    QString reserveDir() const;
    void notify();
    void updateHalt();

    LocalStore& store_;
    int sizeMb_ = kDefaultMb;
    qint64 held_ = 0;
    qint64 used_ = 0;
    bool short_ = false;
    bool released_ = false;
    bool rerun_ = false;
    bool started_ = false;
    std::optional<SharedResult<bool>> loading_;
    std::optional<SharedResult<bool>> running_;
    QTimer* timer_ = nullptr;
    // Read by the worker: true while the growth must stop (released or disposed).
    std::shared_ptr<std::atomic<bool>> halt_ = std::make_shared<std::atomic<bool>>(false);
};
