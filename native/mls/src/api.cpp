// The C interface: argument decoding, the operation table, result encoding and client handles.
#include "mls/api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "mls/client.h"

namespace {

using mls::ByteView;
using mls::Bytes;

// The status is the first byte of an encoded result. After 0 come the operation's values; after 1
// or 3 comes one length-prefixed message text.
constexpr std::uint8_t statusOk = 0;
constexpr std::uint8_t statusError = 1;
constexpr std::uint8_t statusBreakdown = 3;

// A client with its reference count; its address is the handle.
struct ClientObject {
    explicit ClientObject(mls::Client c) : client(std::move(c)) {}
    // Starts at 1 for whoever receives the new handle. Changes happen only under handlesLock, so
    // reaching zero and leaving the table are one step.
    std::atomic<std::int32_t> references{1};
    mls::Client client;
};

// Live handles, so that an unknown or released address is refused instead of followed.
std::mutex handlesLock;
std::map<std::uint64_t, ClientObject*>& handles()
{
    // Allocated once and not deleted, so the table outlives static destruction and a call arriving
    // during process exit still finds a valid map.
    static auto* live = new std::map<std::uint64_t, ClientObject*>;
    return *live;
}

// The lock is released before the pointer is returned, so the result may be used only while the
// caller holds a reference that keeps the object alive. The lock covers the table and the counts,
// not the client's own state.
ClientObject* findHandle(std::uint64_t handle)
{
    std::lock_guard lock(handlesLock);
    auto found = handles().find(handle);
    return found == handles().end() ? nullptr : found->second;
}

std::uint64_t registerHandle(mls::Client client)
{
    auto* object = new ClientObject(std::move(client));
    auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    std::lock_guard lock(handlesLock);
    handles()[handle] = object;
    return handle;
}

// An unknown handle is ignored, so dropping a handle that has already left the table has no
// effect.
void dropReference(std::uint64_t handle)
{
    ClientObject* doomed = nullptr;
    {
        std::lock_guard lock(handlesLock);
        auto found = handles().find(handle);
        if (found == handles().end())
            return;
        // Counting down and erasing under one lock keeps quilvaret_mls_handle_add_ref from finding
        // an object whose count has just reached zero.
        if (--found->second->references == 0) {
            doomed = found->second;
            handles().erase(found);
        }
    }
    // Deletion waits until the lock is released, so destroying a large client does not hold up
    // calls on other handles.
    delete doomed;
}

// Reads the arguments in the machine's own byte order, with a plain 32-bit length before byte
// strings; this is not the big-endian format of the MLS codec. On a little-endian machine the two
// bytes 01 02 arrive as 02 00 00 00 01 02. The reader only points into the buffer, while bytes(),
// text() and list() return copies.
class ArgumentReader {
public:
    ArgumentReader(const std::uint8_t* data, std::uint32_t size) : data(data), size(size) {}

    template <class T>
    T number()
    {
        T value;
        // Values are packed without padding, so the position may be misaligned for T; copying
        // avoids a misaligned read.
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    Bytes bytes()
    {
        auto length = number<std::uint32_t>();
        const std::uint8_t* start = take(length);
        return Bytes(start, start + length);
    }
    std::string text()
    {
        Bytes b = bytes();
        return std::string(b.begin(), b.end());
    }
    std::vector<Bytes> list()
    {
        auto count = number<std::uint32_t>();
        std::vector<Bytes> out;
        // Nothing is reserved from the count, so an absurdly large one fails at the first item
        // that is not there instead of asking for a huge allocation.
        for (std::uint32_t i = 0; i < count; ++i)
            out.push_back(bytes());
        return out;
    }
    bool flag() { return number<std::uint8_t>() != 0; }
    // Operations call this before they touch the client, so a call with surplus arguments is
    // refused without changing state.
    void finish() const
    {
        if (pos != size)
            throw mls::Error("unexpected bytes after the arguments");
    }

private:
    const std::uint8_t* take(std::size_t length)
    {
        // Since pos never exceeds size, the subtraction cannot wrap, whereas pos + length could
        // where size_t has 32 bits. With size 10 and pos 4, a length of 6 passes and 7 throws.
        if (length > size - pos)
            throw mls::Error("arguments cut short");
        const std::uint8_t* at = data + pos;
        pos += length;
        return at;
    }

    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t pos = 0;
};

// The counterpart of ArgumentReader, with the same number and length layout. Fields carry no tags,
// so the receiver has to read them in exactly the order they are written here.
class ResultWriter {
public:
    explicit ResultWriter(std::uint8_t status) { out.push_back(status); }

    template <class T>
    void number(T value)
    {
        std::uint8_t raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        out.insert(out.end(), raw, raw + sizeof value);
    }
    void bytes(ByteView b)
    {
        number(static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    void text(std::string_view t) { bytes(ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())); }
    void list(const std::vector<Bytes>& items)
    {
        number(static_cast<std::uint32_t>(items.size()));
        for (const auto& item : items)
            bytes(item);
    }
    void flag(bool value) { number(static_cast<std::uint8_t>(value ? 1 : 0)); }
    // An absent value is the single byte 0; a present one is the byte 1 followed by the length and
    // the content.
    void optional(const std::optional<Bytes>& value)
    {
        flag(value.has_value());
        if (value)
            bytes(*value);
    }

    // Copies the result into malloc memory, because the receiver gives it back through
    // quilvaret_mls_release_result, which calls free. The status byte keeps the size above zero,
    // so a null pointer here means that memory ran out.
    QuilvaretMlsResult release()
    {
        auto* data = static_cast<std::uint8_t*>(std::malloc(out.size()));
        if (!data)
            throw std::bad_alloc();
        std::memcpy(data, out.data(), out.size());
        return {data, static_cast<std::uint32_t>(out.size())};
    }

private:
    Bytes out;
};

// Serves removals as well as additions, so both have the same result layout.
void writeAdded(ResultWriter& w, const mls::BuiltCommit& built)
{
    w.bytes(built.commit);
    w.bytes(built.welcome);
    w.number(built.epoch);
}

void writeReceived(ResultWriter& w, const mls::Received& r)
{
    bool application = r.kind == mls::ReceivedKind::application;
    w.text(application ? "application" : r.kind == mls::ReceivedKind::commit ? "commit" : "proposal");
    w.optional(application ? std::optional<Bytes>(r.plaintext) : std::nullopt);
    // A second optional field that is absent for every kind of message. Its zero byte still has to
    // be written, or the epoch would be read from the wrong place.
    w.optional(std::nullopt);
    w.number(r.epoch);
}

// Twice the state plus 4096, so a new client reports 4096 and one loaded from 1000 bytes reports
// 6096. The cap is applied before the cast, since a larger value would not fit the signed result.
std::int32_t sizeHint(std::size_t stateSize)
{
    return static_cast<std::int32_t>(std::min<std::size_t>(4096 + 2 * stateSize, INT32_MAX));
}

void writeNewHandle(ResultWriter& w, mls::Client client, std::size_t stateSize)
{
    w.number(registerHandle(std::move(client)));
    w.number(sizeHint(stateSize));
}

// Operations on a client: the handle has been read and is valid.
void runClientOperation(std::int32_t function, mls::Client& c, ArgumentReader& in, ResultWriter& out)
{
    // Each case reads its arguments into locals, one statement at a time, because the order in
    // which C++ evaluates the arguments of a single call is unspecified. Then it calls finish()
    // and only after that the client. Cases that write nothing, such as
    // QUILVARET_MLS_CLEAR_PENDING, answer with the status byte alone.
    switch (function) {
    case QUILVARET_MLS_ADD_MEMBERS_PENDING: {
        Bytes group = in.bytes();
        std::vector<Bytes> packages = in.list();
        in.finish();
        writeAdded(out, c.addMembersPending(group, packages));
        return;
    }
    case QUILVARET_MLS_CLEAR_PENDING: {
        Bytes group = in.bytes();
        in.finish();
        c.clearPending(group);
        return;
    }
    case QUILVARET_MLS_CREATE_GROUP: {
        Bytes group = in.bytes();
        in.finish();
        c.createGroup(group);
        // An MLS group begins at epoch 0. The explicit type matters, because number() writes as
        // many bytes as its argument has.
        out.number(std::uint64_t{0});
        return;
    }
    case QUILVARET_MLS_CREATE_GROUP_AS: {
        Bytes group = in.bytes();
        Bytes identity = in.bytes();
        in.finish();
        c.createGroupAs(group, identity);
        out.number(std::uint64_t{0});
        return;
    }
    case QUILVARET_MLS_ENCRYPT: {
        Bytes group = in.bytes();
        Bytes plaintext = in.bytes();
        in.finish();
        out.bytes(c.encrypt(group, plaintext));
        return;
    }
    case QUILVARET_MLS_EPOCH: {
        Bytes group = in.bytes();
        in.finish();
        out.number(c.epoch(group));
        return;
    }
    case QUILVARET_MLS_EXPORT_SECRET: {
        Bytes group = in.bytes();
        std::string label = in.text();
        Bytes context = in.bytes();
        auto length = in.number<std::uint32_t>();
        in.finish();
        out.bytes(c.exportSecret(group, label, context, length));
        return;
    }
    case QUILVARET_MLS_FORGET_GROUP: {
        Bytes group = in.bytes();
        in.finish();
        c.forgetGroup(group);
        return;
    }
    case QUILVARET_MLS_HAS_GROUP: {
        Bytes group = in.bytes();
        in.finish();
        out.flag(c.hasGroup(group));
        return;
    }
    case QUILVARET_MLS_IS_ACTIVE: {
        Bytes group = in.bytes();
        in.finish();
        out.flag(c.isActive(group));
        return;
    }
    case QUILVARET_MLS_JOIN: {
        Bytes welcome = in.bytes();
        in.finish();
        out.bytes(c.join(welcome));
        return;
    }
    case QUILVARET_MLS_KEY_PACKAGES: {
        auto count = in.number<std::uint32_t>();
        bool lastResort = in.flag();
        in.finish();
        out.list(c.keyPackages(count, lastResort));
        return;
    }
    case QUILVARET_MLS_KEY_PACKAGES_AS: {
        Bytes identity = in.bytes();
        auto count = in.number<std::uint32_t>();
        in.finish();
        out.list(c.keyPackagesAs(identity, count));
        return;
    }
    case QUILVARET_MLS_MEMBERS: {
        Bytes group = in.bytes();
        in.finish();
        out.list(c.members(group));
        return;
    }
    case QUILVARET_MLS_MERGE_PENDING: {
        Bytes group = in.bytes();
        in.finish();
        c.mergePending(group);
        // Asked for after the merge, so the caller gets the epoch the group is in now.
        out.number(c.epoch(group));
        return;
    }
    case QUILVARET_MLS_OWN_IDENTITY: {
        Bytes group = in.bytes();
        in.finish();
        out.bytes(c.ownIdentity(group));
        return;
    }
    case QUILVARET_MLS_RECEIVE: {
        Bytes group = in.bytes();
        Bytes message = in.bytes();
        in.finish();
        writeReceived(out, c.receive(group, message));
        return;
    }
    case QUILVARET_MLS_REMOVE_MEMBERS_PENDING: {
        Bytes group = in.bytes();
        std::vector<Bytes> identities = in.list();
        in.finish();
        writeAdded(out, c.removeMembersPending(group, identities));
        return;
    }
    case QUILVARET_MLS_CHECK_AHEAD: {
        Bytes group = in.bytes();
        std::vector<Bytes> messages = in.list();
        in.finish();
        // Narrowed to a fixed 32 bits, so the result has the same width on every platform.
        out.number(static_cast<std::uint32_t>(c.checkAhead(group, messages)));
        return;
    }
    case QUILVARET_MLS_SAVE:
        in.finish();
        out.bytes(c.save());
        return;
    default:
        throw mls::Error("unknown function " + std::to_string(function));
    }
}

QuilvaretMlsResult run(std::int32_t function, ArgumentReader& in)
{
    ResultWriter out(statusOk);
    // Creating and loading come first because their arguments do not begin with a handle; every
    // other function reads one before anything else.
    if (function == QUILVARET_MLS_CREATE) {
        Bytes identity = in.bytes();
        in.finish();
        writeNewHandle(out, mls::Client(identity), 0);
        return out.release();
    }
    if (function == QUILVARET_MLS_LOAD) {
        Bytes state = in.bytes();
        in.finish();
        writeNewHandle(out, mls::Client::load(state), state.size());
        return out.release();
    }
    auto handle = in.number<std::uint64_t>();
    ClientObject* object = findHandle(handle);
    // Checked before the guard below exists, so a call with an unknown handle drops no reference.
    if (!object)
        throw mls::Error("unknown client handle");
    // The caller added a reference for this call; it is dropped however the call ends.
    struct CallReference {
        std::uint64_t handle;
        ~CallReference() { dropReference(handle); }
    } reference{handle};
    // The result is complete before the guard runs. If the call's reference was the last one, the
    // client is deleted only then. When an operation throws, whatever it had written to out is
    // discarded and failure() builds a new result.
    runClientOperation(function, object->client, in, out);
    return out.release();
}

// Lets no exception out, since none may cross the C boundary. If even the error text cannot be
// allocated, the caller gets a null pointer and size 0 instead of a status byte.
QuilvaretMlsResult failure(std::uint8_t status, std::string_view text)
{
    try {
        ResultWriter out(status);
        out.text(text);
        return out.release();
    } catch (...) {
        return {nullptr, 0};
    }
}

} // namespace

extern "C" {

uint32_t quilvaret_mls_interface_hash(void)
{
    return QUILVARET_MLS_INTERFACE_HASH;
}

QuilvaretMlsResult quilvaret_mls_dispatch(int32_t function, uint8_t* arguments, uint32_t capacity, uint32_t used)
{
    // The call takes over the argument buffer and frees it on every way out. The guard therefore
    // stands before the first check, so that a refused call releases the buffer too.
    struct Owned {
        uint8_t* buffer;
        ~Owned() { std::free(buffer); }
    } owned{arguments};
    // A null buffer with zero bytes used passes this check and then fails in the reader as
    // arguments cut short, which gives status 1 instead of 3.
    if (used > capacity || (arguments == nullptr && used != 0))
        return failure(statusBreakdown, "argument buffer overrun");
    try {
        ArgumentReader in(arguments, used);
        return run(function, in);
    } catch (const mls::Error& e) {
        // Caught ahead of the general handlers, so a refused operation reports status 1, while
        // failures such as std::bad_alloc report 3.
        return failure(statusError, e.what());
    } catch (const std::exception& e) {
        return failure(statusBreakdown, e.what());
    } catch (...) {
        return failure(statusBreakdown, "unknown failure");
    }
}

void quilvaret_mls_release_result(uint8_t* data, uint32_t)
{
    std::free(data);
}

// Must come from malloc, because the buffer is later grown with realloc and freed by
// quilvaret_mls_dispatch. Returns null when memory runs out.
uint8_t* quilvaret_mls_buffer_new(void)
{
    return static_cast<uint8_t*>(std::malloc(8));
}

uint8_t* quilvaret_mls_buffer_resize(uint8_t* buffer, uint32_t, uint32_t newCapacity)
{
    // A realloc to size zero may free the block and return null, which would look like a failure,
    // so at least one byte is requested.
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer, newCapacity == 0 ? 1 : newCapacity));
    // A failed realloc leaves the old block allocated. It is freed here, so a caller that gets
    // null has nothing left to release.
    if (!grown)
        std::free(buffer);
    return grown;
}

// Needed before each dispatch that takes a handle, because the dispatch drops one reference when
// it ends. Without it, the first call on a new handle would take the count from 1 to 0 and delete
// the client.
void quilvaret_mls_handle_add_ref(uint64_t handle)
{
    std::lock_guard lock(handlesLock);
    auto found = handles().find(handle);
    if (found != handles().end())
        ++found->second->references;
}

void quilvaret_mls_handle_drop_ref(uint64_t handle)
{
    dropReference(handle);
}

// Returns 0 for a handle that is not in the table; a registered one has a count of at least 1.
int32_t quilvaret_mls_handle_ref_count(uint64_t handle)
{
    ClientObject* object = findHandle(handle);
    return object ? object->references.load() : 0;
}

namespace {
std::atomic<QuilvaretMlsPostMessage> postMessage{nullptr};
std::atomic<QuilvaretMlsShutdownHook> shutdownHook{nullptr};
} // namespace

void quilvaret_mls_runtime_init(QuilvaretMlsPostMessage post)
{
    postMessage = post;
}

void quilvaret_mls_runtime_shutdown(QuilvaretMlsShutdownHook hook)
{
    shutdownHook = hook;
}

} // extern "C"
