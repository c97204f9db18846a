/*
 * Turns each MlsClient method into one synchronous call to a native library loaded at run time.
 * MlsBridge::init opens the library, checks its interface hash and stores its table of function
 * pointers in thread-local state, which must happen on a thread before a client can be created or
 * used there. A client method packs its inputs with Arguments and hands them to call(), which
 * prepends the object's handle, dispatches by function number, checks the status byte and decodes
 * the rest through ResultReader. Failures surface as MlsError, and the native result is released
 * on both success and failure.
 */
#include "mls_bridge/mls_bridge.h"

#include <QHashFunctions>
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>

namespace {

// These numbers go unchanged to the library's dispatch entry and select the operation, so they
// must agree with the library's own numbering. They need not be contiguous: 12 has no constant
// here.
constexpr std::int32_t kAddMembersPending = 2;
constexpr std::int32_t kClearPending = 3;
constexpr std::int32_t kCreate = 4;
constexpr std::int32_t kCreateGroup = 5;
constexpr std::int32_t kCreateGroupAs = 6;
constexpr std::int32_t kEncrypt = 7;
constexpr std::int32_t kEpoch = 8;
constexpr std::int32_t kExportSecret = 9;
constexpr std::int32_t kForgetGroup = 10;
constexpr std::int32_t kHasGroup = 11;
constexpr std::int32_t kIsActive = 13;
constexpr std::int32_t kJoin = 14;
constexpr std::int32_t kKeyPackages = 15;
constexpr std::int32_t kKeyPackagesAs = 16;
constexpr std::int32_t kLoad = 17;
constexpr std::int32_t kMembers = 18;
constexpr std::int32_t kMergePending = 19;
constexpr std::int32_t kOwnIdentity = 20;
constexpr std::int32_t kReceive = 21;
constexpr std::int32_t kRemoveMembersPending = 22;
constexpr std::int32_t kSave = 23;
constexpr std::int32_t kCheckAhead = 24;

// Start-up state of one thread. With attempted true and library empty, a start has failed or is
// still running, and a further init is refused.
struct ThreadState {
    bool attempted = false;
    std::optional<MlsLibrary> library;
};
thread_local ThreadState threadState;

// Arguments in the order written: numbers in the machine's byte order, byte strings and lists with
// 32-bit lengths.
class Arguments {
public:
    // Appends the raw bytes of the value, so the argument's C++ type fixes its width on the wire:
    // a quint32 takes 4 bytes and a quint64 takes 8. Changing a parameter's type changes the
    // layout the library has to read.
    template <class T>
    Arguments& number(T value)
    {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    // Writes a 4-byte length and then the bytes. For example, "ab" becomes 6 bytes: the number 2
    // followed by the two characters. An empty value still writes its length of 0, so the fields
    // after it stay in place.
    Arguments& data(const QByteArray& value)
    {
        number(static_cast<std::uint32_t>(value.size()));
        bytes.append(value);
        return *this;
    }
    Arguments& text(const QString& value) { return data(value.toUtf8()); }
    // Writes the element count, then each element with its own length. Two elements of 3 and 5
    // bytes take 4 + (4 + 3) + (4 + 5) = 20 bytes.
    Arguments& list(const QList<QByteArray>& values)
    {
        number(static_cast<std::uint32_t>(values.size()));
        for (const auto& v : values)
            data(v);
        return *this;
    }
    Arguments& flag(bool value) { return number(static_cast<std::uint8_t>(value ? 1 : 0)); }

    QByteArray bytes;
};

// Reads one result value; throws MlsError when it is cut short.
class ResultReader {
public:
    // Keeps a pointer into the caller's memory without owning it, so the result buffer must
    // outlive the reader. The values it returns are copies and may be kept longer.
    ResultReader(const std::uint8_t* data, std::uint32_t length) : data(data), length(length) {}

    template <class T>
    T number()
    {
        T value;
        // The value is copied out because the position in the result need not be aligned for T.
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    QByteArray bytes()
    {
        auto size = number<std::uint32_t>();
        return QByteArray(reinterpret_cast<const char*>(take(size)), static_cast<qsizetype>(size));
    }
    QString text() { return QString::fromUtf8(bytes()); }
    // The count comes from the result itself. Too large a count ends in MlsError when an element's
    // length or bytes run out, because every read goes through take().
    QList<QByteArray> list()
    {
        auto count = number<std::uint32_t>();
        QList<QByteArray> out;
        for (std::uint32_t i = 0; i < count; ++i)
            out.append(bytes());
        return out;
    }
    bool flag() { return number<std::uint8_t>() != 0; }
    // An absent value is only its flag byte; a present one has a length and bytes after the flag.
    // An empty but present value therefore stays distinct from an absent one.
    std::optional<QByteArray> optional()
    {
        if (!flag())
            return std::nullopt;
        return bytes();
    }

private:
    const std::uint8_t* take(std::size_t size)
    {
        // Since pos never exceeds length, the subtraction cannot wrap. Comparing pos + size with
        // length instead could wrap for a large size read from the result where size_t is 32 bits
        // wide.
        if (size > length - pos)
            throw MlsError("MLS result cut short");
        const std::uint8_t* at = data + pos;
        pos += static_cast<std::uint32_t>(size);
        return at;
    }

    const std::uint8_t* data;
    std::uint32_t length;
    std::uint32_t pos = 0;
};

// Copies the arguments into a buffer of the library, grown by its resize entry.
std::uint8_t* libraryBuffer(const MlsLibrary& lib, const QByteArray& bytes, std::uint32_t& capacity)
{
    // Works from a starting capacity of 8 bytes and grows at most once, to the larger of double
    // that and the need: 12 bytes get a capacity of 16, while 40 bytes get exactly 40. Exactly 8
    // bytes, the size of a lone handle, need no growth.
    std::uint8_t* buffer = lib.bufferNew();
    capacity = 8;
    auto needed = static_cast<std::uint32_t>(bytes.size());
    if (buffer && needed > capacity) {
        std::uint32_t grown = std::max(capacity * 2, needed);
        buffer = lib.bufferResize(buffer, capacity, grown);
        capacity = grown;
    }
    // Covers a null from either the first allocation or the resize.
    if (!buffer)
        throw MlsError("MLS library could not allocate an argument buffer");
    if (needed > 0)
        std::memcpy(buffer, bytes.constData(), needed);
    return buffer;
}

// One call: the handle (when given) gets a reference for the call, which the library drops at its end.
template <class Decode>
auto call(std::int32_t function, std::optional<quint64> handle, const Arguments& args, Decode decode,
          bool withErrorText = true)
{
    const MlsLibrary& lib = MlsBridge::library();
    Arguments all;
    // The handle comes first, ahead of the method's own arguments. Creating and loading a client
    // pass no handle, because no object exists yet.
    if (handle)
        all.number(*handle);
    all.bytes.append(args.bytes);

    std::uint32_t capacity = 0;
    std::uint8_t* buffer = libraryBuffer(lib, all.bytes, capacity);
    // The reference is taken only after the buffer has been filled, the last step that can throw
    // before dispatch. Taken earlier, it would stay behind if the allocation failed, since only
    // the dispatched call drops it.
    if (handle)
        lib.addRef(*handle);
    MlsLibrary::Result result = lib.dispatch(function, buffer, capacity, static_cast<std::uint32_t>(all.bytes.size()));
    // Releases the result on every way out of the function, including exceptions thrown by a
    // decoder. The decoders and error texts copy what they need before this destructor runs.
    struct Release {
        const MlsLibrary& lib;
        MlsLibrary::Result result;
        ~Release() { lib.releaseResult(result.data, result.length); }
    } release{lib, result};

    if (result.data == nullptr || result.length == 0)
        throw MlsError("MLS library returned no result");
    // The first byte is the status and the reader sees only what follows. A successful 64-bit
    // answer is thus 9 bytes long: status 0 and 8 bytes of value.
    ResultReader reader(result.data + 1, result.length - 1);
    std::uint8_t status = result.data[0];
    switch (status) {
    case 0:
        return decode(reader);
    case 1:
        // With error text turned off, the rest of the result is left unread and a fixed message is
        // thrown. hasGroup and isActive use this.
        if (!withErrorText)
            throw MlsError("MLS operation failed");
        throw MlsError(reader.text().toStdString());
    case 2:
        throw MlsError("MLS stream was closed");
    case 3:
        throw MlsError("MLS library failure: " + reader.text().toStdString());
    default:
        throw MlsError("Unsupported message (action=" + std::to_string(status) + ")");
    }
}

void nothing(ResultReader&) {}

quint64 readU64(ResultReader& r)
{
    return r.number<quint64>();
}

quint32 readU32(ResultReader& r)
{
    return r.number<quint32>();
}

QByteArray readBytes(ResultReader& r)
{
    return r.bytes();
}

QList<QByteArray> readList(ResultReader& r)
{
    return r.list();
}

bool readFlag(ResultReader& r)
{
    return r.flag();
}

// The fields carry no tags, so the reads must follow the order in which the library writes them:
// commit, welcome, epoch. Swapping the first two would go unnoticed, as both are plain byte
// strings.
MlsAdded readAdded(ResultReader& r)
{
    MlsAdded added;
    added.commit = r.bytes();
    added.welcome = r.bytes();
    added.epoch = r.number<quint64>();
    return added;
}

MlsReceived readReceived(ResultReader& r)
{
    MlsReceived received;
    received.kind = r.text();
    received.plaintext = r.optional();
    received.extra = r.optional();
    received.epoch = r.number<quint64>();
    return received;
}

// Looks up one entry and casts it to the function pointer type T. Nothing checks that type against
// the library, so MlsLibrary's declarations have to match it exactly.
template <class T>
T symbol(void* library, const char* name)
{
    void* entry = dlsym(library, name);
    if (!entry)
        throw MlsError(std::string("MLS library lacks the entry ") + name);
    return reinterpret_cast<T>(entry);
}

// Gives an empty path when the link cannot be read, which makes openFile skip this place.
std::filesystem::path programFolder()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

// Tries each place in turn and returns null when all fail. firstError keeps the reason from the
// search by bare name, even if a later attempt fails for a different reason.
void* openFile(const char* fileName, std::string& firstError)
{
    if (void* lib = dlopen(fileName, RTLD_NOW | RTLD_LOCAL))
        return lib;
    // The text must be fetched before the next dlopen, which would replace or clear it.
    const char* error = dlerror();
    firstError = error ? error : "unknown error";
    // An installed program keeps the library beside itself.
    std::filesystem::path folder = programFolder();
    if (!folder.empty())
        if (void* lib = dlopen((folder / fileName).c_str(), RTLD_NOW | RTLD_LOCAL))
            return lib;
#ifdef QUILVARET_MLS_BUILD_DIR
    // Programs and tests run from the build tree use the library built beside them.
    if (void* lib = dlopen((std::filesystem::path(QUILVARET_MLS_BUILD_DIR) / fileName).c_str(), RTLD_NOW | RTLD_LOCAL))
        return lib;
#endif
    return nullptr;
}

} // namespace

size_t qHash(const MlsAdded& added, size_t seed)
{
    return qHash(added.commit, seed) ^ qHash(added.welcome, seed) ^ qHash(added.epoch, seed);
}

size_t qHash(const MlsReceived& received, size_t seed)
{
    // An absent value contributes the bare seed. Each field compared by operator== also enters the
    // hash, so equal objects hash alike.
    auto optionalHash = [seed](const std::optional<QByteArray>& v) { return v ? qHash(*v, seed) : seed; };
    return qHash(received.kind, seed) ^ optionalHash(received.plaintext) ^ optionalHash(received.extra)
        ^ qHash(received.epoch, seed);
}

// --- MlsBridge -----------------------------------------------------------------------------------

MlsLibrary MlsBridge::openLibrary(const char* fileName)
{
    // A missing entry throws here, at load time, and not at the first call that needs it. The
    // library is never closed, so the returned pointers stay valid.
    std::string error;
    void* lib = openFile(fileName, error);
    if (!lib)
        throw MlsError(std::string("MLS library ") + fileName + " could not be loaded: " + error);
    MlsLibrary entries;
    entries.interfaceHash = symbol<decltype(entries.interfaceHash)>(lib, "quilvaret_mls_interface_hash");
    entries.dispatch = symbol<decltype(entries.dispatch)>(lib, "quilvaret_mls_dispatch");
    entries.releaseResult = symbol<decltype(entries.releaseResult)>(lib, "quilvaret_mls_release_result");
    entries.bufferNew = symbol<decltype(entries.bufferNew)>(lib, "quilvaret_mls_buffer_new");
    entries.bufferResize = symbol<decltype(entries.bufferResize)>(lib, "quilvaret_mls_buffer_resize");
    entries.addRef = symbol<decltype(entries.addRef)>(lib, "quilvaret_mls_handle_add_ref");
    entries.dropRef = symbol<decltype(entries.dropRef)>(lib, "quilvaret_mls_handle_drop_ref");
    entries.runtimeInit = symbol<decltype(entries.runtimeInit)>(lib, "quilvaret_mls_runtime_init");
    entries.runtimeShutdown = symbol<decltype(entries.runtimeShutdown)>(lib, "quilvaret_mls_runtime_shutdown");
    return entries;
}

void MlsBridge::init()
{
    init([] { return openLibrary(kLibraryName); });
}

void MlsBridge::init(const MlsLibraryLoader& loader)
{
    if (threadState.attempted)
        throw MlsError("MLS binding already started in this thread");
    // Set before the loader runs, so that a loader that throws also counts as this thread's one
    // attempt.
    threadState.attempted = true;
    MlsLibrary lib = loader();
    std::uint32_t theirs = lib.interfaceHash();
    // Compared before the runtime is started or anything is dispatched, because a mismatch means
    // that function numbers and layouts cannot be relied on.
    if (theirs != kInterfaceHash)
        throw MlsError("MLS library and program are out of step (interface hash " + std::to_string(theirs)
                       + ", expected " + std::to_string(kInterfaceHash) + ")");
    // The binding expects no posted messages, since results come back from dispatch directly, so
    // both callbacks do nothing.
    lib.runtimeInit([](std::int64_t, const std::uint8_t*, std::uint32_t) {});
    lib.runtimeShutdown([] {});
    // Stored last, so isStarted() turns true only after every step has succeeded.
    threadState.library = lib;
}

bool MlsBridge::isStarted()
{
    return threadState.library.has_value();
}

const MlsLibrary& MlsBridge::library()
{
    if (!threadState.library)
        throw MlsError("MLS binding has not been started");
    return *threadState.library;
}

// --- MlsClient -----------------------------------------------------------------------------------

struct MlsClient::Handle {
    MlsLibrary library;
    quint64 address = 0;
    qint32 sizeHint = 0;

    Handle(const MlsLibrary& lib, quint64 addr, qint32 size) : library(lib), address(addr), sizeHint(size) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { library.dropRef(address); }
};

MlsClient::MlsClient(std::shared_ptr<Handle> h) : handle(std::move(h)) {}

namespace {

struct NewHandle {
    quint64 address;
    qint32 sizeHint;
};

NewHandle readNewHandle(ResultReader& r)
{
    NewHandle h;
    h.address = r.number<quint64>();
    h.sizeHint = r.number<qint32>();
    return h;
}

} // namespace

// The reference that comes with the returned address passes to Handle, which is why no addRef is
// made here.
MlsClient MlsClient::create(const QByteArray& identity)
{
    NewHandle h = call(kCreate, std::nullopt, Arguments().data(identity), readNewHandle);
    return MlsClient(std::make_shared<Handle>(MlsBridge::library(), h.address, h.sizeHint));
}

MlsClient MlsClient::load(const QByteArray& state)
{
    NewHandle h = call(kLoad, std::nullopt, Arguments().data(state), readNewHandle);
    return MlsClient(std::make_shared<Handle>(MlsBridge::library(), h.address, h.sizeHint));
}

quint64 MlsClient::address() const
{
    return handle->address;
}

qint32 MlsClient::sizeHint() const
{
    return handle->sizeHint;
}

// Sends the group id and then the key packages. Neither mergePending nor clearPending is called
// here; that choice stays with the caller.
MlsAdded MlsClient::addMembersPending(const QByteArray& groupId, const QList<QByteArray>& keyPackages) const
{
    return call(kAddMembersPending, address(), Arguments().data(groupId).list(keyPackages), readAdded);
}

void MlsClient::clearPending(const QByteArray& groupId) const
{
    call(kClearPending, address(), Arguments().data(groupId), nothing);
}

quint64 MlsClient::createGroup(const QByteArray& groupId) const
{
    return call(kCreateGroup, address(), Arguments().data(groupId), readU64);
}

quint64 MlsClient::createGroupAs(const QByteArray& groupId, const QByteArray& identity) const
{
    return call(kCreateGroupAs, address(), Arguments().data(groupId).data(identity), readU64);
}

QByteArray MlsClient::encrypt(const QByteArray& groupId, const QByteArray& plaintext) const
{
    return call(kEncrypt, address(), Arguments().data(groupId).data(plaintext), readBytes);
}

quint64 MlsClient::epoch(const QByteArray& groupId) const
{
    return call(kEpoch, address(), Arguments().data(groupId), readU64);
}

QByteArray MlsClient::exportSecret(const QByteArray& groupId, const QString& label, const QByteArray& context,
                                   quint32 length) const
{
    return call(kExportSecret, address(), Arguments().data(groupId).text(label).data(context).number(length),
                readBytes);
}

QByteArray MlsClient::exportSecret(const QByteArray& groupId, const QByteArray& context) const
{
    return exportSecret(groupId, QString::fromLatin1(kMlsExporterLabel), context, 32);
}

void MlsClient::forgetGroup(const QByteArray& groupId) const
{
    call(kForgetGroup, address(), Arguments().data(groupId), nothing);
}

// A failed call throws; it does not come back as false.
bool MlsClient::hasGroup(const QByteArray& groupId) const
{
    return call(kHasGroup, address(), Arguments().data(groupId), readFlag, false);
}

bool MlsClient::isActive(const QByteArray& groupId) const
{
    return call(kIsActive, address(), Arguments().data(groupId), readFlag, false);
}

QByteArray MlsClient::join(const QByteArray& welcome) const
{
    return call(kJoin, address(), Arguments().data(welcome), readBytes);
}

QList<QByteArray> MlsClient::keyPackages(quint32 count, bool lastResort) const
{
    return call(kKeyPackages, address(), Arguments().number(count).flag(lastResort), readList);
}

// The identity precedes the count here, whereas keyPackages starts with the count. The order is
// part of each operation's layout.
QList<QByteArray> MlsClient::keyPackagesAs(const QByteArray& identity, quint32 count) const
{
    return call(kKeyPackagesAs, address(), Arguments().data(identity).number(count), readList);
}

QList<QByteArray> MlsClient::keyPackagesAs(const QByteArray& identity) const
{
    return keyPackagesAs(identity, 2);
}

QList<QByteArray> MlsClient::members(const QByteArray& groupId) const
{
    return call(kMembers, address(), Arguments().data(groupId), readList);
}

quint64 MlsClient::mergePending(const QByteArray& groupId) const
{
    return call(kMergePending, address(), Arguments().data(groupId), readU64);
}

QByteArray MlsClient::ownIdentity(const QByteArray& groupId) const
{
    return call(kOwnIdentity, address(), Arguments().data(groupId), readBytes);
}

MlsReceived MlsClient::receive(const QByteArray& groupId, const QByteArray& message) const
{
    return call(kReceive, address(), Arguments().data(groupId).data(message), readReceived);
}

// The count is read as 32 bits. Using readU64 here would ask for 8 bytes and fail on a 4-byte
// answer.
quint32 MlsClient::checkAhead(const QByteArray& groupId, const QList<QByteArray>& messages) const
{
    return call(kCheckAhead, address(), Arguments().data(groupId).list(messages), readU32);
}

MlsAdded MlsClient::removeMembersPending(const QByteArray& groupId, const QList<QByteArray>& identities) const
{
    return call(kRemoveMembersPending, address(), Arguments().data(groupId).list(identities), readAdded);
}

// The handle is the only argument, so exactly 8 bytes are sent.
QByteArray MlsClient::save() const
{
    return call(kSave, address(), Arguments(), readBytes);
}
