// Recording consent between people's sessions through the local server hosted in-process: a one-to-one
// recording is announced in the chat's sealed "call" payloads and starts only once the other side shows the
// notice; a group recording starts only when every other device of the call answers its device signal, and
// a device that cannot answer keeps it from starting. The group's "Call recording" setting is changed by
// its owner, refused to a member, and said in the chat.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/base/clock_timer.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/tones.h"
#include "core/media/voice_files.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/calls/call_recording_switch.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

// A recorder whose file holds a few bytes once it stops.
class NoteRecorder : public MediaRecorder {
public:
    explicit NoteRecorder(QString path) : m_path(std::move(path)) {}
    QCoro::Task<void> stop() override {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly)) file.write("RIFF recorded");
        co_return;
    }

private:
    QString m_path;
};

class CallRecordingDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side cat;
    QTemporaryDir work;
    QByteArray savedData;
    int captures = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        savedData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        voice_files::setRootForTests(work.filePath("run"));
        Tones::player = [](const QString&) {};
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob, &cat}) closeSide(*side);
        Tones::player = nullptr;
        ClockTimer::useManualTimeForTest(false);
        voice_files::setRootForTests({});
        if (savedData.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", savedData);
        DevServerPeopleTest::TearDown();
    }

    CaptureFactory capture() {
        return [this] {
            ++captures;
            const QString path = work.filePath(QStringLiteral("capture-%1.wav").arg(captures));
            auto made = std::make_unique<WebrtcCapture>();
            made->add(QStringLiteral("audio"), path, std::make_unique<NoteRecorder>(path));
            return made;
        };
    }
    // Ann owns a group with Bob and Cat; everyone's list has it.
    qint64 threeInAGroup(bool recordingAllowed) {
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cat, QStringLiteral("cat"));
        dev::Chat& chat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Allotment crew"), ann.userId,
                                                 {bob.userId, cat.userId});
        chat.callRecording = recordingAllowed;
        for (Side* side : {&ann, &bob, &cat}) openSession(*side);
        return chat.id;
    }
    // Everyone's group engine is in the same call.
    void inOneCall(qint64 chatId) {
        GroupCall call;
        call.id = QStringLiteral("g1");
        call.chatId = chatId;
        for (Side* side : {&ann, &bob, &cat}) call.devices.insert(side->deviceId, std::nullopt);
        for (Side* side : {&ann, &bob, &cat}) groupCallsFor(*side->session).setCurrent(call);
    }
    static GroupRecording& rec(Side& side) { return groupCallsFor(*side.session).rec(); }
    // Signals go out without waiting: the side pulls until what it waits for has come.
    static bool pullUntil(Side& side, const std::function<bool()>& done) {
        return test::waitUntil(
            [&] {
                await(side.session->pull());
                return done();
            },
            20000);
    }
};

TEST_F(CallRecordingDevServerTest, AGroupRecordingStartsOnlyWhenEveryOtherDeviceShowsTheNotice) {
    const qint64 chatId = threeInAGroup(true);
    inOneCall(chatId);
    ClockTimer::useManualTimeForTest(true);

    QCoro::Task<bool> starting = rec(ann).start(capture());
    EXPECT_TRUE(rec(ann).asking());
    ASSERT_TRUE(pullUntil(bob, [&] { return rec(bob).showPill(); }));
    ASSERT_TRUE(pullUntil(cat, [&] { return rec(cat).showPill(); }));
    EXPECT_FALSE(rec(bob).recording());
    EXPECT_EQ(rec(bob).recorders(), QSet<qint64>{ann.deviceId});
    EXPECT_TRUE(rec(cat).showPill());
    ASSERT_TRUE(pullUntil(ann, [&] { return rec(ann).recording(); }));
    EXPECT_TRUE(await(std::move(starting)));
    EXPECT_EQ(captures, 1);

    // Stopping tells both; the pills go and Ann keeps the recording.
    await(rec(ann).stop());
    EXPECT_TRUE(pullUntil(bob, [&] { return !rec(bob).showPill(); }));
    EXPECT_TRUE(pullUntil(cat, [&] { return !rec(cat).showPill(); }));
    CallRecordings& kept = CallRecordings::of(*ann.session);
    ASSERT_TRUE(test::waitUntil([&] { return kept.recordings().size() == 1; }));
    EXPECT_EQ(kept.recordings().first().name, "Allotment crew");
    EXPECT_EQ(kept.recordings().first().chat, chatId);
}

TEST_F(CallRecordingDevServerTest, ADeviceThatCannotShowTheNoticeRefusesIt) {
    const qint64 chatId = threeInAGroup(true);
    inOneCall(chatId);
    ClockTimer::useManualTimeForTest(true);
    // Cat's program hears no recording signals (an older app).
    cat.session->onGroupCallDeviceSignal = nullptr;

    QCoro::Task<bool> starting = rec(ann).start(capture());
    ASSERT_TRUE(pullUntil(bob, [&] { return rec(bob).showPill(); }));
    await(cat.session->pull());
    await(ann.session->pull());
    EXPECT_TRUE(rec(ann).asking());
    ClockTimer::advanceForTest(5s);
    EXPECT_FALSE(await(std::move(starting)));
    EXPECT_FALSE(rec(ann).recording());
    EXPECT_EQ(captures, 0) << "nothing is recorded without everyone's notice";
    // Bob, who showed the notice, hears that nothing records.
    EXPECT_TRUE(pullUntil(bob, [&] { return !rec(bob).showPill(); }));

    // A group whose setting forbids recording asks nobody.
    server.state().chat(chatId)->callRecording = false;
    await(ann.session->refreshChats());
    EXPECT_FALSE(await(rec(ann).start(capture())));
}

TEST_F(CallRecordingDevServerTest, AOneToOneRecordingWaitsForTheOtherSidesNotice) {
    const qint64 chatId = annAndBobInADirectChat(ann, bob);
    ClockTimer::useManualTimeForTest(true);
    // Each side's consent object speaks through its session, for the call "c1" of the chat.
    const auto consent = [chatId](Side& side) {
        QPointer<Session> session(side.session.get());
        auto* made = new CallRecording([chatId] { return std::optional<RecCall>(RecCall{QStringLiteral("c1"), chatId, {}, false, {}, {}}); },
                                       [session] { return session ? &CallRecordings::of(*session) : nullptr; },
                                       [session, chatId](Json body) { return session->sendCallSignal(chatId, std::move(body)); },
                                       side.session.get());
        side.session->onCallSignal = [made](qint64, std::optional<qint64>, bool mine, Json payload) {
            if (!mine) made->onSignal(json::string(payload, "k"), payload);
        };
        return made;
    };
    CallRecording* annRec = consent(ann);
    CallRecording* bobRec = consent(bob);

    QCoro::Task<bool> starting = annRec->start(capture());
    ASSERT_TRUE(pullUntil(bob, [&] { return bobRec->peerRecording(); }));
    EXPECT_FALSE(annRec->recording());
    EXPECT_EQ(captures, 0);
    ASSERT_TRUE(pullUntil(ann, [&] { return annRec->recording(); }));
    EXPECT_TRUE(await(std::move(starting)));
    EXPECT_EQ(captures, 1);
    await(annRec->stop());
    EXPECT_TRUE(pullUntil(bob, [&] { return !bobRec->peerRecording(); }));

    // Bob's side no longer answers: the next recording never starts.
    bob.session->onCallSignal = nullptr;
    QCoro::Task<bool> refused = annRec->start(capture());
    await(bob.session->pull());
    await(ann.session->pull());
    ClockTimer::advanceForTest(5s);
    EXPECT_FALSE(await(std::move(refused)));
    EXPECT_EQ(captures, 1);
}

TEST_F(CallRecordingDevServerTest, TheOwnerChangesTheGroupSettingAndTheChatHearsOfIt) {
    const qint64 chatId = threeInAGroup(false);
    EXPECT_FALSE(ann.session->chatById(chatId)->callRecording());

    await(call_recording_switch::setCallRecording(ann.session.get(), chatId, true));
    EXPECT_TRUE(server.state().chat(chatId)->callRecording);
    EXPECT_TRUE(ann.session->chatById(chatId)->callRecording());
    await(bob.session->pull());
    await(bob.session->refreshChats());
    EXPECT_TRUE(bob.session->chatById(chatId)->callRecording());
    EXPECT_TRUE(bob.bodies(chatId).join("\n").contains(
        "allowed call recording in this group (everyone sees and hears when a call is recorded)"))
        << bob.bodies(chatId).join(" | ").toStdString();

    // A member may not change it.
    try {
        await(call_recording_switch::setCallRecording(bob.session.get(), chatId, false));
        ADD_FAILURE() << "a member changed the setting";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 403);
    }
    EXPECT_TRUE(server.state().chat(chatId)->callRecording);

    await(call_recording_switch::setCallRecording(ann.session.get(), chatId, false));
    EXPECT_FALSE(server.state().chat(chatId)->callRecording);
    await(cat.session->pull());
    EXPECT_TRUE(cat.bodies(chatId).join("\n").contains("turned call recording off in this group"));
}

TEST_F(CallRecordingDevServerTest, TurningTheSettingOffStopsARunningGroupRecording) {
    const qint64 chatId = threeInAGroup(true);
    inOneCall(chatId);
    ClockTimer::useManualTimeForTest(true);
    QCoro::Task<bool> starting = rec(ann).start(capture());
    ASSERT_TRUE(pullUntil(bob, [&] { return rec(bob).showPill(); }));
    ASSERT_TRUE(pullUntil(cat, [&] { return rec(cat).showPill(); }));
    ASSERT_TRUE(pullUntil(ann, [&] { return rec(ann).recording(); }));
    ASSERT_TRUE(await(std::move(starting)));

    await(call_recording_switch::setCallRecording(ann.session.get(), chatId, false));
    rec(ann).recheck();
    ASSERT_TRUE(test::waitUntil([&] { return !rec(ann).recording(); }));
    EXPECT_EQ(rec(ann).takeNote(), "Call recording was turned off in this group, so your recording stopped. What was "
                                   "recorded is kept on this computer.");
    EXPECT_TRUE(pullUntil(bob, [&] { return !rec(bob).showPill(); }));
}

}  // namespace
