// Ann, Bob and Cleo on a devserver hosted in this process, with Ann's panic recorder as her session makes
// it, but with a scripted microphone and a clock that moves only when the test says so. Her recorder keeps
// each recording in her device's index of recordings, as the program does.
#pragma once

#include <QRandomGenerator>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_jobs.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_recorder.h"
#include "platform/location_access.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"

namespace test {

class PanicPeopleTest : public DevServerPeopleTest {
protected:
    Side ann, bob, cleo;
    std::shared_ptr<FakePanicClock> recorderClock = std::make_shared<FakePanicClock>();
    std::shared_ptr<FakePanicClock> jobsClock = std::make_shared<FakePanicClock>();
    std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
    std::unique_ptr<PanicRecorder> recorder;
    // Everything the microphone heard, in order.
    QByteArray heard;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        PanicDisk::setFilesDirForTest(files.filePath("files"));
        panic_jobs::setClockForTest(jobsClock);
        LocationAccess::replace(std::make_shared<FakeLocationAccess>());
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cleo, QStringLiteral("cleo"));
        for (Side* side : {&ann, &bob, &cleo}) openSession(*side);

        // As her session makes it, with the reserve left alone.
        PanicRecorder::Env env = PanicRecorder::envFor(*ann.session);
        env.releaseReserve = [] {};
        env.resumeReserve = [] {};
        auto m = mic;
        env.makeAudio = [m] { return std::make_unique<FakeAudioCapture>(m); };
        env.clock = recorderClock;
        recorder = std::make_unique<PanicRecorder>(std::move(env));
    }
    void TearDown() override {
        recorder->dispose();
        for (Side* side : {&ann, &bob, &cleo}) closeSide(*side);
        panic_jobs::setClockForTest(nullptr);
        PanicDisk::setFilesDirForTest({});
        DevServerPeopleTest::TearDown();
    }

    const dev::DevState::PanicRecording& recording() { return server.state().panicRecordings.begin()->second; }

    // Ann makes Bob a person who may watch her recordings, and he accepts.
    void annTrustsBob() {
        const Json added = await(ann.session->api().post(QStringLiteral("/trusted-contacts"), Json{{"username", "bob"}}));
        await(bob.session->api().post(QStringLiteral("/trusted-contacts/%1/accept").arg(added["id"].get<qint64>())));
    }

    // Seconds of sound: a piece each five seconds, sealed, kept and uploaded.
    void speak(int seconds) {
        // The recording is created on the server a moment after the start returns.
        ASSERT_TRUE(waitUntil([&] { return !server.state().panicRecordings.empty(); }));
        const std::size_t before = recording().segments.size();
        for (int s = 0; s < seconds; ++s) {
            for (int q = 0; q < 4; ++q) {
                QByteArray chunk(8'000, Qt::Uninitialized);
                for (char& c : chunk) c = char(QRandomGenerator::global()->bounded(256));
                heard += chunk;
                mic->say(chunk);
            }
            recorderClock->advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(waitUntil([&] { return recording().segments.size() == before + std::size_t(seconds / 5); }));
    }

    // Stops the recording and lets its finish rounds run until the server has it as ended.
    void stopAndEnd() {
        await(recorder->stop());
        for (int i = 0; i < 50 && (recorder->finishing() > 0 || !recording().ended); ++i) {
            recorderClock->advance(std::chrono::seconds(5));
            waitUntil([] { return false; }, 20);
        }
        ASSERT_TRUE(recording().ended);
    }
};

}  // namespace test
