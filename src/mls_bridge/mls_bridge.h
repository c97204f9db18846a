// The binding to the native MLS library libquilvaret_mls.so: loading and starting it once per thread,
// laying out arguments and results, and the client handle's reference rules. Every operation is one
// synchronous call on the calling thread; a failure raises MlsError with the library's error text.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class MlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of building a commit that adds or removes members.
struct MlsAdded {
    QByteArray commit;
    QByteArray welcome; // for the added members; meaningless after a removal
    quint64 epoch = 0;

    bool operator==(const MlsAdded&) const = default;
};
size_t qHash(const MlsAdded& added, size_t seed = 0);

// The result of processing one incoming MLS message.
struct MlsReceived {
    QString kind; // "application" for an application message
    std::optional<QByteArray> plaintext;
    std::optional<QByteArray> extra;
    quint64 epoch = 0;

    bool operator==(const MlsReceived&) const = default;
};
size_t qHash(const MlsReceived& received, size_t seed = 0);

// The library's entries as the binding calls them.
struct MlsLibrary {
    struct Result {
        std::uint8_t* data;
        std::uint32_t length;
    };
    using PostMessage = void (*)(std::int64_t port, const std::uint8_t* data, std::uint32_t length);
    using ShutdownHook = void (*)();

    std::uint32_t (*interfaceHash)() = nullptr;
    Result (*dispatch)(std::int32_t function, std::uint8_t* arguments, std::uint32_t capacity,
                       std::uint32_t used) = nullptr;
    void (*releaseResult)(std::uint8_t* data, std::uint32_t length) = nullptr;
    std::uint8_t* (*bufferNew)() = nullptr;
    std::uint8_t* (*bufferResize)(std::uint8_t* buffer, std::uint32_t oldCapacity, std::uint32_t newCapacity) = nullptr;
    void (*addRef)(std::uint64_t handle) = nullptr;
    void (*dropRef)(std::uint64_t handle) = nullptr;
    void (*runtimeInit)(PostMessage post) = nullptr;
    void (*runtimeShutdown)(ShutdownHook hook) = nullptr;
};

// Opens the library and returns its entries; throws MlsError naming the problem.
using MlsLibraryLoader = std::function<MlsLibrary()>;

class MlsBridge {
public:
    static constexpr std::uint32_t kInterfaceHash = 0x7b21e6c5;
    static constexpr const char* kLibraryName = "libquilvaret_mls.so";

    // Loads and starts the library for this thread. A second start in the same thread fails, also
    // after a failed one. Throws MlsError.
    static void init();
    static void init(const MlsLibraryLoader& loader);
    static bool isStarted();

    // Opens the library file by its bare name, so that the system's search applies (RPATH,
    // LD_LIBRARY_PATH), then beside the program, then as a development copy in a build tree above it.
    static MlsLibrary openLibrary(const char* fileName);

    // The started library of this thread; throws MlsError when the binding has not been started.
    static const MlsLibrary& library();
};

// One device's MLS client: a handle to a reference-counted object inside the library, released when the
// last copy of this object goes. Use it only on the thread that made it.
class MlsClient {
public:
    static MlsClient create(const QByteArray& identity);
    static MlsClient load(const QByteArray& state);

    MlsAdded addMembersPending(const QByteArray& groupId, const QList<QByteArray>& keyPackages) const;
    void clearPending(const QByteArray& groupId) const;
    quint64 createGroup(const QByteArray& groupId) const;
    quint64 createGroupAs(const QByteArray& groupId, const QByteArray& identity) const;
    QByteArray encrypt(const QByteArray& groupId, const QByteArray& plaintext) const;
    quint64 epoch(const QByteArray& groupId) const;
    QByteArray exportSecret(const QByteArray& groupId, const QString& label, const QByteArray& context,
                            quint32 length) const;
    // The exporter secret the program uses: the fixed label, the given context, 32 bytes.
    QByteArray exportSecret(const QByteArray& groupId, const QByteArray& context) const;
    void forgetGroup(const QByteArray& groupId) const;
    bool hasGroup(const QByteArray& groupId) const;
    bool isActive(const QByteArray& groupId) const;
    QByteArray join(const QByteArray& welcome) const;
    QList<QByteArray> keyPackages(quint32 count, bool lastResort) const;
    QList<QByteArray> keyPackagesAs(const QByteArray& identity, quint32 count) const;
    // The two key packages the program hands out for a per-chat identity.
    QList<QByteArray> keyPackagesAs(const QByteArray& identity) const;
    QList<QByteArray> members(const QByteArray& groupId) const;
    quint64 mergePending(const QByteArray& groupId) const;
    QByteArray ownIdentity(const QByteArray& groupId) const;
    MlsReceived receive(const QByteArray& groupId, const QByteArray& message) const;
    // Checks ahead, on several threads, the signatures of the application messages that are to come to
    // receive() next, so that receive() need not check them one by one; receive() still opens and
    // refuses each exactly as it would without. Gives how many signatures were found good.
    quint32 checkAhead(const QByteArray& groupId, const QList<QByteArray>& messages) const;
    MlsAdded removeMembersPending(const QByteArray& groupId, const QList<QByteArray>& identities) const;
    QByteArray save() const;

    // The object's address inside the library and its approximate native size.
    quint64 address() const;
    qint32 sizeHint() const;

private:
    struct Handle;
    explicit MlsClient(std::shared_ptr<Handle> handle);

    std::shared_ptr<Handle> handle;
};

// The fixed ASCII label of the program's exporter secrets.
inline constexpr const char* kMlsExporterLabel = "quilvexp";
