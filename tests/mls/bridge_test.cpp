// The binding to libquilvaret_mls.so: starting, the layouts of arguments and results against a recording
// stand-in for the library, and the real library driven through the binding.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>

#include <gtest/gtest.h>

#include "mls_bridge/mls_bridge.h"

namespace {

// Each case runs on a thread of its own: the binding is started once per thread.
template <class Fn>
void onFreshThread(Fn fn)
{
    // The worker is joined before this returns, so cases follow one another and the shared
    // recorder is used by one thread at a time. An exception that left fn would end the whole
    // process, so a case has to catch what it expects inside fn.
    std::thread worker(fn);
    worker.join();
}

// --- a recording stand-in for the library ----------------------------------------------------------

struct Recorder {
    // Raised by bufferNew and by dispatch, so one bridge call that sends arguments counts twice.
    int calls = 0; // every entry but the interface hash
    int released = 0;
    std::uint32_t hash = MlsBridge::kInterfaceHash;
    std::int32_t lastFunction = 0;
    QByteArray lastArguments;
    // What dispatch answers, status byte first. It stays until a test replaces it, so calls in a
    // row can get the same answer.
    QByteArray nextResult;
    std::vector<std::uint64_t> added, dropped;
};
Recorder recorder;

MlsLibrary fakeLibrary()
{
    MlsLibrary lib;
    // The hash is read when the entry is called, so a test can change it before init and make the
    // library look out of step.
    lib.interfaceHash = [] { return recorder.hash; };
    // Dispatch takes over the argument buffer: the bytes in use are copied for the test, then the
    // buffer is freed here. The answer is a fresh block that the binding has to hand back through
    // releaseResult.
    lib.dispatch = [](std::int32_t function, std::uint8_t* arguments, std::uint32_t, std::uint32_t used) {
        ++recorder.calls;
        recorder.lastFunction = function;
        recorder.lastArguments = QByteArray(reinterpret_cast<const char*>(arguments), used);
        std::free(arguments);
        auto* data = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(recorder.nextResult.size())));
        std::memcpy(data, recorder.nextResult.constData(), static_cast<std::size_t>(recorder.nextResult.size()));
        return MlsLibrary::Result{data, static_cast<std::uint32_t>(recorder.nextResult.size())};
    };
    lib.releaseResult = [](std::uint8_t* data, std::uint32_t) {
        ++recorder.released;
        std::free(data);
    };
    // Eight bytes are too few even for the first call: "device:1" takes 4 length bytes and 8 of
    // text, 12 in all, so the binding has to grow the buffer through bufferResize.
    lib.bufferNew = [] {
        ++recorder.calls;
        return static_cast<std::uint8_t*>(std::malloc(8));
    };
    // realloc may move the block, so the binding must go on with the returned pointer. Both buffer
    // entries have to stay with malloc and realloc, because dispatch releases the block with free.
    lib.bufferResize = [](std::uint8_t* buffer, std::uint32_t, std::uint32_t capacity) {
        return static_cast<std::uint8_t*>(std::realloc(buffer, capacity));
    };
    lib.addRef = [](std::uint64_t h) { recorder.added.push_back(h); };
    lib.dropRef = [](std::uint64_t h) { recorder.dropped.push_back(h); };
    lib.runtimeInit = [](MlsLibrary::PostMessage) {};
    lib.runtimeShutdown = [](MlsLibrary::ShutdownHook) {};
    return lib;
}

// Little-endian value bytes, as the library reads them on this machine.
template <class T>
QByteArray le(T value)
{
    return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
}

// A byte string travels as a 4-byte length and then its bytes, so "c" becomes 1, 0, 0, 0, 0x63.
QByteArray str(const QByteArray& b)
{
    return le(static_cast<std::uint32_t>(b.size())) + b;
}

// A result opens with a status byte, and 0 says that the value follows.
QByteArray ok(const QByteArray& value)
{
    return QByteArray(1, '\0') + value;
}

// A client made through the stand-in, at address 0x1234.
MlsClient fakeClient()
{
    // Create answers an 8-byte handle and a 4-byte size hint, 13 bytes with the status byte.
    recorder.nextResult = ok(le(quint64{0x1234}) + le(qint32{100}));
    return MlsClient::create("device:1");
}

TEST(MlsBridge, CallsBeforeStartFailWithoutTouchingTheLibrary)
{
    onFreshThread([] {
        recorder = {};
        EXPECT_THROW(MlsClient::create("device:1"), MlsError);
        // One off the expected hash is enough for init to refuse the library.
        recorder.hash = MlsBridge::kInterfaceHash + 1;
        try {
            MlsBridge::init(fakeLibrary);
            ADD_FAILURE() << "a library out of step started";
        } catch (const MlsError& e) {
            EXPECT_NE(std::string(e.what()).find("out of step"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(MlsBridge::isStarted());
        try {
            MlsClient::create("device:1");
            ADD_FAILURE() << "a call went through before the start";
        } catch (const MlsError& e) {
            EXPECT_NE(std::string(e.what()).find("not been started"), std::string::npos) << e.what();
        }
        // Neither a buffer nor a dispatch was asked for, so the refusals came from the binding
        // itself.
        EXPECT_EQ(recorder.calls, 0);
        recorder.hash = MlsBridge::kInterfaceHash;
        EXPECT_THROW(MlsBridge::init(fakeLibrary), MlsError); // not retried in this thread
    });
}

TEST(MlsBridge, MissingLibraryFailsTheStart)
{
    onFreshThread([] {
        try {
            // The failure arises in the loader that init calls. It has to name the file and leave
            // the thread unstarted, so that the create below is refused too.
            MlsBridge::init([] { return MlsBridge::openLibrary("libquilvaret_mls_absent.so"); });
            ADD_FAILURE() << "started without a library";
        } catch (const MlsError& e) {
            EXPECT_NE(std::string(e.what()).find("libquilvaret_mls_absent.so"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(MlsBridge::isStarted());
        EXPECT_THROW(MlsClient::create("device:1"), MlsError);
    });
}

TEST(MlsBridge, ArgumentLayouts)
{
    onFreshThread([] {
        recorder = {};
        MlsBridge::init(fakeLibrary);
        {
            MlsClient client = fakeClient();
            // Create has no handle to send yet, so its arguments are the identity alone.
            EXPECT_EQ(recorder.lastFunction, 4);
            EXPECT_EQ(recorder.lastArguments, str("device:1"));
            EXPECT_EQ(client.sizeHint(), 100);

            QByteArray handle = le(quint64{0x1234});
            recorder.nextResult = ok(str("c") + str("") + le(quint64{3}));
            MlsAdded added = client.addMembersPending("chat:1", {});
            EXPECT_EQ(recorder.lastFunction, 2);
            // An empty list is still sent, as a count of 0 with nothing after it.
            EXPECT_EQ(recorder.lastArguments, handle + str("chat:1") + le(quint32{0}));
            EXPECT_EQ(added, (MlsAdded{"c", "", 3}));

            recorder.nextResult = ok(str("c") + str("w") + le(quint64{4}));
            // An empty entry keeps its place in the list as a zero length, so the count of 2 still
            // matches what follows.
            client.removeMembersPending("chat:1", {"device:2", ""});
            EXPECT_EQ(recorder.lastArguments, handle + str("chat:1") + le(quint32{2}) + str("device:2") + str(""));

            recorder.nextResult = ok(le(quint32{0}));
            EXPECT_TRUE(client.members("chat:1").isEmpty());

            recorder.nextResult = ok(str("k"));
            // The caller gives only the group and the context; the binding adds the label and the
            // length of 32 itself.
            client.exportSecret("chat:1", "ctx");
            EXPECT_EQ(recorder.lastArguments,
                      handle + str("chat:1") + str(kMlsExporterLabel) + str("ctx") + le(quint32{32}));
            recorder.nextResult = ok(le(quint32{2}) + str("a") + str("b"));
            client.keyPackages(2, true);
            EXPECT_EQ(recorder.lastArguments, handle + le(quint32{2}) + QByteArray(1, '\1'));
            // No count is passed here, and 2 goes out as the default. The answer set for the call
            // before serves again.
            client.keyPackagesAs("anon:1");
            EXPECT_EQ(recorder.lastArguments, handle + str("anon:1") + le(quint32{2}));

            // Optional byte strings: absent is one 0 byte, present-empty is 1 and a zero length.
            recorder.nextResult = ok(str("application") + QByteArray(1, '\1') + str("") + QByteArray(1, '\0')
                                     + le(quint64{9}));
            // The result is read in order: kind, optional plaintext, optional extra, epoch. A
            // misread presence byte would shift everything after it, which the check of the epoch
            // would show.
            MlsReceived r = client.receive("chat:1", "m");
            EXPECT_EQ(r.kind, "application");
            ASSERT_TRUE(r.plaintext.has_value());
            EXPECT_TRUE(r.plaintext->isEmpty());
            EXPECT_FALSE(r.extra.has_value());
            EXPECT_EQ(r.epoch, 9u);

            recorder.nextResult = ok(le(quint32{2}));
            EXPECT_EQ(client.checkAhead("chat:1", {"m1", ""}), 2u);
            EXPECT_EQ(recorder.lastFunction, 24);
            EXPECT_EQ(recorder.lastArguments, handle + str("chat:1") + le(quint32{2}) + str("m1") + str(""));

            // Flags: any non-zero byte reads as true.
            recorder.nextResult = ok(QByteArray(1, '\x7f'));
            EXPECT_TRUE(client.hasGroup("chat:1"));

            // Every call added one reference to the handle, which the library drops itself.
            for (auto h : recorder.added)
                EXPECT_EQ(h, 0x1234u);
            EXPECT_TRUE(recorder.dropped.empty());
        }
        // The client's own reference is dropped once, when it leaves the scope above.
        EXPECT_EQ(recorder.dropped, (std::vector<std::uint64_t>{0x1234}));
        // Ten calls reached dispatch, each with one new buffer, so calls is 20 and released has to
        // be 10.
        EXPECT_EQ(recorder.released, recorder.calls / 2); // one result per dispatch (plus its buffer)
    });
}

TEST(MlsBridge, FailureResults)
{
    onFreshThread([] {
        recorder = {};
        MlsBridge::init(fakeLibrary);
        MlsClient client = fakeClient();
        struct Case {
            QByteArray result;
            std::string message;
        };
        // Status 1 and 3 carry a text, 2 stands alone, and an unknown one is reported by its
        // number. The last case succeeds but lacks the 8 bytes of an epoch.
        const Case cases[] = {
            {QByteArray(1, '\1') + str("no such group"), "no such group"},
            {QByteArray(1, '\3') + str("ran out"), "ran out"},
            {QByteArray(1, '\2'), "stream was closed"},
            {QByteArray(1, '\7'), "Unsupported message (action=7)"},
            {ok(""), "cut short"},
        };
        for (const auto& c : cases) {
            recorder.nextResult = c.result;
            int releasedBefore = recorder.released;
            try {
                client.epoch("chat:1");
                ADD_FAILURE() << "no error for " << c.message;
            } catch (const MlsError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            // The result block has to go back to the library even when reading it ends in an
            // exception, or each failed call would leak one.
            EXPECT_EQ(recorder.released, releasedBefore + 1) << c.message;
        }
        // The epoch call above passes the library's text on; an error from isActive must not
        // contain it.
        recorder.nextResult = QByteArray(1, '\1') + str("library text");
        try {
            client.isActive("chat:1");
        } catch (const MlsError& e) {
            EXPECT_EQ(std::string(e.what()).find("library text"), std::string::npos);
        }
    });
}

// --- the real library ------------------------------------------------------------------------------

using RefCount = std::int32_t (*)(std::uint64_t);

// Finds the library's reference counter, which is looked up by name rather than taken from the
// MlsLibrary table. Returns null if the library or the symbol can't be found, so the caller has to
// check.
RefCount refCountEntry()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(MlsBridge::library().dispatch), &info))
        return nullptr;
    // RTLD_NOLOAD gives a handle to the copy already loaded and loads nothing new, so the counter
    // belongs to the same library that holds the clients.
    void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<RefCount>(dlsym(lib, "quilvaret_mls_handle_ref_count")) : nullptr;
}

TEST(MlsBridge, RealLibraryThroughTheBinding)
{
    onFreshThread([] {
        MlsBridge::init();
        ASSERT_TRUE(MlsBridge::isStarted());
        RefCount refCount = refCountEntry();
        ASSERT_NE(refCount, nullptr);

        MlsClient a = MlsClient::create("device:1");
        MlsClient b = MlsClient::create("device:2");
        a.createGroup("chat:1");
        MlsAdded added = a.addMembersPending("chat:1", b.keyPackages(1, false));
        a.mergePending("chat:1");
        b.join(added.welcome);
        EXPECT_EQ(b.members("chat:1"), (QList<QByteArray>{"device:1", "device:2"}));
        EXPECT_EQ(b.ownIdentity("chat:1"), "device:2");
        EXPECT_EQ(a.exportSecret("chat:1", "call-1"), b.exportSecret("chat:1", "call-1"));
        EXPECT_EQ(a.exportSecret("chat:1", "call-1").size(), 32);

        // Only a itself holds the handle between calls. The loop makes 50 rounds that succeed and
        // 50 that fail, and a reference left behind by either kind would show in the count
        // afterwards.
        std::int32_t before = refCount(a.address());
        EXPECT_EQ(before, 1);
        for (int i = 0; i < 100; ++i) {
            if (i % 2 == 0) {
                MlsReceived r = b.receive("chat:1", a.encrypt("chat:1", QByteArray::number(i)));
                EXPECT_EQ(r.plaintext, QByteArray::number(i));
            } else {
                EXPECT_THROW(a.epoch("chat:9"), MlsError); // failed calls drop their reference too
            }
        }
        EXPECT_EQ(refCount(a.address()), before);

        // The messages are sealed first and looked at together. Looking ahead must not use them
        // up, since each one is received in order afterwards.
        QList<QByteArray> coming;
        for (int i = 0; i < 20; ++i)
            coming.append(a.encrypt("chat:1", "coming " + QByteArray::number(i)));
        EXPECT_EQ(b.checkAhead("chat:1", coming), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(b.receive("chat:1", coming[i]).plaintext, "coming " + QByteArray::number(i));
        EXPECT_THROW(b.checkAhead("chat:9", coming), MlsError);

        // The restored client stands where b stood, at epoch 1 after the one commit that added it,
        // and can open what a sends next.
        MlsClient restored = MlsClient::load(b.save());
        EXPECT_EQ(restored.epoch("chat:1"), 1u);
        EXPECT_EQ(restored.receive("chat:1", a.encrypt("chat:1", "after load")).plaintext, "after load");
        EXPECT_FALSE(a.hasGroup("chat:2"));
        EXPECT_THROW(MlsClient::load("not a state"), MlsError);

        // The address is kept as a plain number because b is given another handle below. A copy
        // shares the handle, so the count is back at 1 when the copy ends.
        quint64 address = b.address();
        { MlsClient copy = b; }
        EXPECT_EQ(refCount(address), 1);
        // Assigning drops b's old handle and shares the one of restored.
        b = restored;
        EXPECT_EQ(refCount(address), 0); // released with its last holder
    });
}

} // namespace
