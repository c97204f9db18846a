// The panic keys and the vault index as a started session uses them: its device id and key pair open
// what is sealed for this device.
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_vault.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session_services.h"
#include "platform/audio_capture.h"
#include "support/await.h"
#include "support/panic_doubles.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

// Starts a real session against the fake server, so that the device's id and key pair are there
// for sealing and opening. The files folder is redirected before the session opens, and the empty
// chat list is ready before it starts.
class PanicSessionTest : public test::SessionHarness {
protected:
    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_panic"));
        await(session->start());
        // The tests dereference these keys, so the fixture stops here if the start did not load
        // them.
        ASSERT_TRUE(session->keys());
    }
    void TearDown() override {
        // The session goes first, while the files folder still points into the test's own
        // directory.
        SessionHarness::TearDown();
        PanicDisk::setFilesDirForTest({});
    }
};

}  // namespace

// The server names only the laptop, device 12, as a holder. The envelope must still open with the
// session's own keys, so creating a key seals it for this device as well as for the listed ones.
TEST_F(PanicSessionTest, AKeyMadeForTheSessionOpensWithItsOwnDeviceAndKeys) {
    const DeviceKeys laptop = DeviceKeys::generate();
    server.on(
        "GET", "/api/v1/panic/holders",
        Reply::json(Json{
            {"devices",
             Json::array({Json{{"device_id", 12}, {"identity_key", laptop.publicB64()}, {"mine", true}}})}}));
    const auto [key, envelope] = await(PanicKey::create(*session));
    const Json recording{{"sealed_key", envelope}};
    EXPECT_EQ(PanicKey::openAny(*session, recording), key);
    // Opens the same envelope as the laptop would, with its id and its private key.
    EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(recording), 12, laptop), key);
}

// Without a vault the index keeps no copy of the key, so the sound on this disk can be opened only
// through the envelope the server returns. The server lists no segments, which leaves the local
// piece as the whole sound.
TEST_F(PanicSessionTest, TheSessionsIndexOpensServerEnvelopesWithThisDevicesKeys) {
    const QByteArray key = crypto::randomBytes(32);
    const QString envelope =
        Sealed::seal(Json{{"k", encoding::base64(key)}}, {{kMyDevice, session->keys()->publicB64()}});
    PanicVault& index = session->panicVault();
    // Repeated calls must give the same index, or entries kept through one would be missing from
    // the other.
    EXPECT_EQ(&index, &session->panicVault());
    await(index.keep(QStringLiteral("rec-1"), {.id = QStringLiteral("r1"), .key = key}));
    EXPECT_FALSE(index.entries()["rec-1"].contains("vk")) << "the account has no vault";

    PanicDisk::put("rec-1", 0, PinKeys::encryptBytes(key, wavFromPcm("ab", 16'000)));
    server.on("GET", "/api/v1/panic/r1",
              Reply::json(Json{{"recording", {{"id", "r1"}, {"sealed_key", envelope}}},
                               {"segments", Json::array()}}));
    EXPECT_EQ(await(index.assemble(QStringLiteral("rec-1"), std::nullopt)).bytes, wavFromPcm("ab", 16'000));
}

// The entry has no server id, so its own "sk" envelope is the only way back to the key. An empty
// holder list is enough, because the envelope is sealed for this device too.
TEST_F(PanicSessionTest, ARecordingThatNeverReachedTheServerStillOpensHereWithoutAVault) {
    server.on("GET", "/api/v1/panic/holders", Reply::json(Json{{"devices", Json::array()}}));
    const auto [key, envelope] = await(PanicKey::create(*session));
    PanicVault& index = session->panicVault();
    await(index.keep(QStringLiteral("rec-2"), {.key = key, .sealedKey = envelope}));
    EXPECT_FALSE(index.entries()["rec-2"].contains("vk"));
    EXPECT_FALSE(index.entries()["rec-2"]["sk"].get<std::string>().empty());
    EXPECT_EQ(index.entries()["rec-2"]["sk"], envelope.toStdString());
    // Searches the entry's whole text, so the key would be found under whatever name it was
    // stored.
    EXPECT_EQ(index.entries()["rec-2"].dump().find(encoding::base64(key).toStdString()), std::string::npos)
        << "the key itself is never stored";

    PanicDisk::put("rec-2", 0, PinKeys::encryptBytes(key, wavFromPcm("cd", 16'000)));
    EXPECT_EQ(await(index.assemble(QStringLiteral("rec-2"), std::nullopt)).bytes, wavFromPcm("cd", 16'000));
    // The folder name must not be used as a recording id when the entry has none.
    EXPECT_EQ(server.count("GET", "/api/v1/panic/rec-2"), 0);
}

namespace {

// The panic controller of a session whose device keys are not loaded yet: a recording key cannot be made.
class PanicControllerTest : public test::SessionHarness {
protected:
    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        // The factory is static, so it is put back in TearDown. Each capture it makes shares the
        // fixture's mic, through which a test sees whether the microphone was opened.
        AudioCapture::make = [mic = mic] { return std::make_unique<test::FakeAudioCapture>(mic); };
        openSession(QStringLiteral("msg_panic_controller"));
    }
    void TearDown() override {
        SessionHarness::TearDown();
        AudioCapture::make = &AudioCapture::makeDefault;
        PanicDisk::setFilesDirForTest({});
    }
    std::shared_ptr<test::FakeMic> mic = std::make_shared<test::FakeMic>();
};

}  // namespace

TEST_F(PanicControllerTest, AStartThatThrowsLeavesDiscreetModeAndSaysItCouldNotStart) {
    PanicV2& panic = session->panicV2();
    QList<bool> seen;
    // Connected before the start, so that the list holds the mode at each signal in order.
    QObject::connect(&panic, &PanicV2::changed, [&] { seen.append(panic.discreet()); });
    // The failure comes back as a text to show; it does not reach the caller as an exception.
    const std::optional<QString> result = await(panic.start(true));
    EXPECT_EQ(result, QString::fromUtf8(PanicV2::kStartFailedText));
    EXPECT_FALSE(panic.discreet()) << "no black screen over a recording that never began";
    EXPECT_EQ(seen, (QList<bool>{true, false})) << "discreet from the moment the start begins, until it fails";
    EXPECT_FALSE(session->panic().recording());
    // No value here means that the start failed before the microphone was touched.
    EXPECT_FALSE(mic->open.has_value());
}
