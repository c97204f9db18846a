// Recording consent of both call engines' consent objects, driven over a recorded wire with the clock moved
// by hand, and the store of kept recordings over an in-memory secure store and a private files folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/tones.h"
#include "core/crypto/pin_keys.h"
#include "core/media/voice_files.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// A recorder that writes its file when it stops (or fails to).
class FileRecorder : public MediaRecorder {
public:
    // With fail set, stop() still writes the file and only then throws, so the bytes are on disk
    // even though the recorder broke.
    FileRecorder(QString path, QByteArray bytes, bool fail = false)
        : m_path(std::move(path)), m_bytes(std::move(bytes)), m_fail(fail) {}
    // The exception is held in the returned task and reaches whoever awaits it.
    QCoro::Task<void> stop() override {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly)) file.write(m_bytes);
        if (m_fail) throw std::runtime_error("the recorder broke");
        co_return;
    }

private:
    QString m_path;
    QByteArray m_bytes;
    bool m_fail;
};

// Base of the one-to-one, group and store tests. It points the process-wide settings (data folder,
// voice folder, clocks, tone and vibration hooks) at this fixture and puts them back afterwards.
// Derived fixtures must run this SetUp first, because their recorders reach the store through it,
// and this TearDown last.
class RecordingFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // XDG_DATA_HOME as it was before the test, put back by TearDown.
    QByteArray savedData;
    // Shared rather than owned by the store, so a second CallRecordings can be built over the same
    // values, and a test can read or damage the index directly.
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<CallRecordings> store;
    QStringList tones;
    int vibrations = 0;
    // Counts how often a capture factory was run. Zero is the proof that nothing was captured
    // before consent.
    int captures = 0;

    void SetUp() override {
        savedData = qgetenv("XDG_DATA_HOME");
        // The data and voice folders are redirected before the store is built, so its files land
        // in the temporary folder and not in the user's own.
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        voice_files::setRootForTests(dir.filePath("run"));
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
        // Timers and the wall clock are set through separate calls; a test that wants both to move
        // has to move both.
        ClockTimer::useManualTimeForTest(true);
        // Both hooks are process-wide and capture this fixture, so TearDown must clear them before
        // the fixture is destroyed.
        Tones::player = [this](const QString& tone) { tones << tone; };
        call_recording_notice::vibrate = [this] { ++vibrations; };
        store = std::make_unique<CallRecordings>(QStringLiteral("acct-1"), secure);
    }
    void TearDown() override {
        // The store goes first, while the folders and clocks it was built under are still in
        // place.
        store.reset();
        Tones::player = nullptr;
        call_recording_notice::vibrate = nullptr;
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
        voice_files::setRootForTests({});
        // qgetenv gives an empty array for an unset variable as well as for an empty one, so in
        // both cases the variable is removed.
        if (savedData.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", savedData);
    }

    // Writes an unsealed file into the temporary folder and returns its full path. A second call
    // with the same name replaces the file.
    QString plain(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // A capture of one audio part that writes the bytes when it stops.
    CaptureFactory captureOf(QByteArray bytes, const QString& name = QStringLiteral("rec-audio.wav")) {
        // Nothing happens until the code under test calls the factory: only then is the count
        // raised and the recorder made, and the file itself appears only when that recorder stops.
        // The bytes and name are captured by copy, because the factory outlives this call.
        return [this, bytes, name] {
            ++captures;
            auto capture = std::make_unique<WebrtcCapture>();
            capture->add(QStringLiteral("audio"), dir.filePath(name), std::make_unique<FileRecorder>(dir.filePath(name), bytes));
            return capture;
        };
    }
    // Builds a signal as it comes over the wire. Without a value the "on" key is left out
    // altogether, which is not the same as false: body("rec_ok", "c1") gives only k and id.
    static Json body(const char* kind, const char* id, std::optional<bool> on = std::nullopt) {
        Json out{{"k", kind}, {"id", id}};
        if (on) out["on"] = *on;
        return out;
    }
};

// ---- One-to-one ----

class CallRecordingTest : public RecordingFixture {
protected:
    QList<Json> sent;
    // The id "c1" is what the signal bodies have to match; 5 and "Bea Marsh" come back as the chat
    // and name of the kept recording.
    std::optional<RecCall> call = RecCall{QStringLiteral("c1"), 5, QStringLiteral("Bea Marsh"), false, {}, {}};
    std::unique_ptr<CallRecording> rec;

    void SetUp() override {
        RecordingFixture::SetUp();
        // The recorder asks for the call and the store through these functions, so what it sees is
        // the fixture's current state and not a snapshot from construction.
        rec = std::make_unique<CallRecording>([this] { return call; }, [this] { return store.get(); },
                                              [this](Json out) -> QCoro::Task<void> {
                                                  // Sending completes at once, so a test can look at
                                                  // the list right after the step that sent.
                                                  sent << out;
                                                  co_return;
                                              });
    }
    void TearDown() override {
        // The recorder must go before the base resets the store it reaches through its lambda.
        rec.reset();
        RecordingFixture::TearDown();
    }
    // The messages sent, in order, as short text: "+" for on, "-" for off, nothing where there is
    // no "on" key. A start reads "rec+", a stop "rec-", an acknowledgement "rec_ok".
    QStringList kinds() const {
        QStringList out;
        for (const Json& one : sent) out << json::string(one, "k") + (json::find(one, "on") ? (json::flag(one, "on") ? "+" : "-") : "");
        return out;
    }
};

TEST_F(CallRecordingTest, TheOtherSidesRecordingIsAcknowledgedShownAndEndsWithoutATone) {
    rec->onSignal(QStringLiteral("rec"), body("rec", "c1", true));
    EXPECT_TRUE(rec->peerRecording());
    EXPECT_EQ(tones, QStringList{"chime"});
    EXPECT_EQ(vibrations, 1);
    EXPECT_EQ(kinds(), QStringList{"rec_ok"});
    EXPECT_EQ(json::string(sent.last(), "id"), "c1");

    // A repeat is acknowledged again, silently.
    rec->onSignal(QStringLiteral("rec"), body("rec", "c1", true));
    EXPECT_EQ(tones.size(), 1);
    EXPECT_EQ(kinds(), (QStringList{"rec_ok", "rec_ok"}));

    // The other side's stop plays a second tone but is not answered, so the number of sent
    // messages stays at two.
    rec->onSignal(QStringLiteral("rec"), body("rec", "c1", false));
    EXPECT_FALSE(rec->peerRecording());
    EXPECT_EQ(tones.size(), 2);
    // A stop from a side that was not recording, and a body without an id, change nothing.
    rec->onSignal(QStringLiteral("rec"), body("rec", "c1", false));
    rec->onSignal(QStringLiteral("rec"), Json{{"k", "rec"}, {"on", true}});
    EXPECT_EQ(tones.size(), 2);
    EXPECT_EQ(sent.size(), 2);

    // The call ends while the other side records: the pill goes without a tone.
    rec->onSignal(QStringLiteral("rec"), body("rec", "c1", true));
    rec->callOver();
    EXPECT_FALSE(rec->peerRecording());
    // Two tones from before plus the one for the new start; the end of the call added none.
    EXPECT_EQ(tones.size(), 3);
}

TEST_F(CallRecordingTest, NothingIsCapturedUntilTheOtherSideShowsTheNotice) {
    // Refused: no answer within 5 s.
    QCoro::Task<bool> first = rec->start(captureOf("RIFF"));
    EXPECT_TRUE(rec->asking());
    EXPECT_EQ(kinds(), QStringList{"rec+"});
    // 4.9 s is still inside the wait; the next 0.2 s brings it to 5.1 s and past the limit.
    ClockTimer::advanceForTest(4900ms);
    EXPECT_TRUE(rec->asking());
    ClockTimer::advanceForTest(200ms);
    EXPECT_FALSE(await(std::move(first)));
    EXPECT_FALSE(rec->recording());
    EXPECT_FALSE(rec->asking());
    EXPECT_EQ(captures, 0);

    // An answer for another call does not count; the right one does.
    sent.clear();
    QCoro::Task<bool> second = rec->start(captureOf("RIFF"));
    rec->onSignal(QStringLiteral("rec_ok"), body("rec_ok", "c0"));
    EXPECT_TRUE(rec->asking());
    rec->onSignal(QStringLiteral("rec_ok"), body("rec_ok", "c1"));
    EXPECT_TRUE(await(std::move(second)));
    EXPECT_TRUE(rec->recording());
    EXPECT_EQ(captures, 1);

    // The stop tells the other side, and the capture is kept.
    ClockTimer::advanceForTest(65'400ms);
    // The wall clock is moved by the same 65.4 s as the timers.
    Clock::setNowForTest(Clock::now().addMSecs(65'400));
    await(rec->stop());
    EXPECT_EQ(kinds(), (QStringList{"rec+", "rec-"}));
    // The recording may reach the list after stop() has finished, so the test polls for it.
    ASSERT_TRUE(test::waitUntil([&] { return store->recordings().size() == 1; }));
    const KeptRecording kept = store->recordings().first();
    EXPECT_EQ(kept.name, "Bea Marsh");
    EXPECT_EQ(kept.chat, 5);
    EXPECT_FALSE(kept.video);
    EXPECT_GE(kept.ms, 0);
    // Once kept, the plain capture file is gone.
    EXPECT_FALSE(QFile::exists(dir.filePath("rec-audio.wav")));
}

TEST_F(CallRecordingTest, ARecordingAtTheCallsEndStopsQuietlyAndIsKept) {
    QCoro::Task<bool> starting = rec->start(captureOf("RIFF"));
    rec->onSignal(QStringLiteral("rec_ok"), body("rec_ok", "c1"));
    ASSERT_TRUE(await(std::move(starting)));
    // Clears what the start left behind, so anything found later can only come from the end of the
    // call.
    sent.clear();
    tones.clear();
    rec->callOver();
    // The state changes at once, without awaiting anything, while the saving finishes later.
    // Unlike stop(), no "rec-" is sent.
    EXPECT_FALSE(rec->recording());
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(tones.isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return store->recordings().size() == 1; }));
}

// ---- Group ----

class GroupRecordingTest : public RecordingFixture {
protected:
    // Each message with the device it went to, since a group recording addresses every device
    // separately.
    QList<std::pair<qint64, Json>> sent;
    std::optional<GroupRecCall> call;
    std::unique_ptr<GroupRecording> rec;

    void SetUp() override {
        RecordingFixture::SetUp();
        // Recording is allowed and 21 and 22 are the other devices. The function supplies the
        // device names used in notes, such as "Device 23".
        call = GroupRecCall{QStringLiteral("g1"), 40, true, {21, 22}, QStringLiteral("Allotment crew"),
                            [](qint64 device) { return QStringLiteral("Device %1").arg(device); }};
        rec = std::make_unique<GroupRecording>([this] { return call; }, [this] { return store.get(); },
                                               [this](qint64 device, Json out) -> QCoro::Task<void> {
                                                   sent.append(std::make_pair(device, out));
                                                   co_return;
                                               });
    }
    void TearDown() override {
        rec.reset();
        RecordingFixture::TearDown();
    }
    void ack(qint64 device) { rec->onSignal(device, body("gc-rec-ok", "g1")); }
    // Recording after both other devices acknowledged.
    void recordNow() {
        QCoro::Task<bool> starting = rec->start(captureOf("RIFF"));
        ack(21);
        ack(22);
        ASSERT_TRUE(await(std::move(starting)));
        sent.clear();
    }
    // Like kinds(), with the device in front: a start sent to device 21 reads "21:gc-rec+".
    QStringList wire() const {
        QStringList out;
        for (const auto& [device, one] : sent)
            out << QStringLiteral("%1:%2%3").arg(device).arg(json::string(one, "k"),
                                                       json::find(one, "on") ? (json::flag(one, "on") ? "+" : "-") : "");
        return out;
    }
};

TEST_F(GroupRecordingTest, OtherDevicesRecordingsAreAnsweredAndShown) {
    rec->onSignal(21, body("gc-rec", "g1", true));
    EXPECT_TRUE(rec->showPill());
    EXPECT_EQ(tones.size(), 1);
    rec->onSignal(21, body("gc-rec", "g1", true));  // a repeat: answered again, no tone
    EXPECT_EQ(tones.size(), 1);
    EXPECT_EQ(wire(), (QStringList{"21:gc-rec-ok", "21:gc-rec-ok"}));
    // A stop from a device that was not recording, and a body without a text id, change nothing.
    rec->onSignal(22, body("gc-rec", "g1", false));
    rec->onSignal(22, Json{{"k", "gc-rec"}, {"id", 7}, {"on", true}});
    EXPECT_EQ(rec->recorders(), QSet<qint64>{21});
    EXPECT_EQ(tones.size(), 1);
    // The recorder leaves: dropped at once. The call ending clears the rest silently.
    rec->onSignal(22, body("gc-rec", "g1", true));
    rec->left(22);
    EXPECT_EQ(rec->recorders(), QSet<qint64>{21});
    // Cleared after left(), so the silence checked below concerns only the end of the call.
    tones.clear();
    rec->callOver();
    EXPECT_FALSE(rec->showPill());
    EXPECT_TRUE(tones.isEmpty());
}

TEST_F(GroupRecordingTest, ADeviceThatDoesNotAcknowledgeKeepsTheRecordingFromStarting) {
    QCoro::Task<bool> starting = rec->start(captureOf("RIFF"));
    EXPECT_EQ(wire(), (QStringList{"21:gc-rec+", "22:gc-rec+"}));
    ack(21);
    // One missing answer is enough to refuse, even though 21 agreed, and the wait is over at
    // exactly 5 s.
    ClockTimer::advanceForTest(5s);
    EXPECT_FALSE(await(std::move(starting)));
    EXPECT_FALSE(rec->recording());
    EXPECT_EQ(captures, 0);
    // Both are told to drop the notice again.
    EXPECT_EQ(wire().mid(2), (QStringList{"21:gc-rec-", "22:gc-rec-"}));

    // A setting that forbids recording asks nobody.
    sent.clear();
    call->allowed = false;
    // Can be awaited straight away: the refusal comes without any wait, so the clock need not
    // move.
    EXPECT_FALSE(await(rec->start(captureOf("RIFF"))));
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(GroupRecordingTest, AJoinerOnAnOlderAppStopsTheRecording) {
    recordNow();
    // The call's device list is changed by the test before joined() is called. That is why the
    // stop further down also goes to 23.
    call->devices << 23;
    QCoro::Task<void> joining = rec->joined(23);
    // Only the joiner is asked; 21 and 22 have already agreed.
    EXPECT_EQ(wire(), QStringList{"23:gc-rec+"});
    ClockTimer::advanceForTest(5s);
    await(std::move(joining));
    EXPECT_FALSE(rec->recording());
    EXPECT_EQ(wire().mid(1), (QStringList{"21:gc-rec-", "22:gc-rec-", "23:gc-rec-"}));
    EXPECT_EQ(rec->takeNote(),
              "Device 23 joined on an older app that can't show the recording notice, so the recording stopped.");
    // The note is handed over once; a second call finds nothing.
    EXPECT_EQ(rec->takeNote(), std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return store->recordings().size() == 1; }));
    EXPECT_EQ(store->recordings().first().name, "Allotment crew");
}

TEST_F(GroupRecordingTest, AJoinerThatAcknowledgesOrLeavesIsSettledAndTheSettingOffStops) {
    recordNow();
    call->devices << 23;
    QCoro::Task<void> joining = rec->joined(23);
    ack(23);
    await(std::move(joining));
    EXPECT_TRUE(rec->recording());

    // A joiner that leaves before answering counts as refusing at once, but is no longer in the call.
    QCoro::Task<void> second = rec->joined(24);
    rec->left(24);
    await(std::move(second));
    EXPECT_TRUE(rec->recording());

    rec->recheck();
    EXPECT_TRUE(rec->recording());
    call->allowed = false;
    rec->recheck();
    // recheck() returns nothing to await, so the test polls until the stop has gone through.
    ASSERT_TRUE(test::waitUntil([&] { return !rec->recording(); }));
    // The last three messages are the stops. 23 is among them because it joined the list; 24 is
    // not.
    EXPECT_EQ(wire().mid(wire().size() - 3), (QStringList{"21:gc-rec-", "22:gc-rec-", "23:gc-rec-"}));
    EXPECT_EQ(rec->takeNote(), "Call recording was turned off in this group, so your recording stopped. What was "
                               "recorded is kept on this computer.");
}

// ---- The store ----

class KeptRecordingsTest : public RecordingFixture {};

TEST_F(KeptRecordingsTest, PartsAreSealedUnderTheIndexAndComeBackForPlaying) {
    // The text is 16 bytes long, which the size check of the sealed file relies on.
    const QString audio = plain("cap-audio.wav", "RIFF plain sound");
    // A name without an extension: the part is listed as "m4a", although it holds video.
    const QString video = plain("capvideo", "plain video");
    // An empty capture is deleted like the others but gets neither an entry in the parts nor a
    // sealed file.
    const QString empty = plain("cap-empty.webm", "");
    const QDateTime start(QDate(2026, 3, 5), QTime(9, 7, 3), Qt::LocalTime);
    await(store->keep(start, 40, {{"audio", audio}, {"video", video}, {"none", empty}}, 65'400, "Allotment crew", true));
    for (const QString& path : {audio, video, empty}) EXPECT_FALSE(QFile::exists(path)) << path.toStdString();

    ASSERT_EQ(store->recordings().size(), 1);
    const KeptRecording kept = store->recordings().first();
    // The id is the start time in milliseconds since the epoch, while "at" is the local time as
    // text with no zone.
    EXPECT_EQ(kept.id, QString::number(start.toMSecsSinceEpoch()));
    EXPECT_EQ(kept.at, "2026-03-05T09:07:03.000");
    EXPECT_EQ(kept.parts, (QList<std::pair<QString, QString>>{{"audio", "wav"}, {"video", "m4a"}}));

    // The index entry and the part files: nonce, ciphertext, tag under the recording's key.
    const std::optional<Json> index = json::parse(secure->values().value("callrec:acct-1").toUtf8());
    ASSERT_TRUE(index && index->is_array() && index->size() == 1);
    EXPECT_EQ(json::string(index->at(0), "name"), "Allotment crew");
    EXPECT_EQ(json::optInt(index->at(0), "ms"), 65'400);
    const QByteArray key = QByteArray::fromBase64(kept.key.toLatin1());
    ASSERT_EQ(key.size(), 32);
    const QString folder = await(store->folderOf(kept.id));
    EXPECT_TRUE(folder.endsWith("/files/callrec/acct-1/" + kept.id)) << folder.toStdString();
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    QFile part(folder + "/audio.bin");
    ASSERT_TRUE(part.open(QIODevice::ReadOnly));
    const QByteArray sealed = part.readAll();
    // 12 bytes of nonce, 16 of ciphertext (as long as the plain text) and 16 of tag make 44.
    EXPECT_EQ(sealed.size(), 12 + 16 + 16);
    EXPECT_FALSE(sealed.contains("plain"));
    EXPECT_EQ(PinKeys::decryptBytes(key, sealed), "RIFF plain sound");
    EXPECT_FALSE(QFile::exists(folder + "/none.bin"));

    // Playing copies are plain, private, and named after the recording.
    const QStringList copies = await(store->open(kept));
    ASSERT_EQ(copies.size(), 2);
    EXPECT_TRUE(copies[0].startsWith(voice_files::folder()));
    EXPECT_TRUE(QFileInfo(copies[0]).fileName().startsWith("callrec-play-" + kept.id + "-audio-"));
    EXPECT_TRUE(copies[0].endsWith(".wav"));
    QFile copy(copies[0]);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "RIFF plain sound");
    EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // A store made afresh reads the same list; removing takes the entry and the folder.
    CallRecordings again(QStringLiteral("acct-1"), secure);
    await(again.load());
    ASSERT_EQ(again.recordings().size(), 1);
    EXPECT_EQ(again.recordings().first().toJson(), kept.toJson());
    await(again.remove(kept));
    EXPECT_TRUE(again.recordings().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Removing the last recording leaves an empty list under the key, not a missing value.
    EXPECT_EQ(secure->values().value("callrec:acct-1"), "[]");
}

TEST_F(KeptRecordingsTest, DamagedEntriesAreDroppedAndAWrongKeyCannotPlay) {
    const QString good = R"({"id":"1","name":"A","chat":4,"video":false,"at":"2026-03-05T09:07:03","ms":1000,"parts":{"audio":"wav"},"key":"AAAA"})";
    // One good entry among four that must go: 2 has an array for its parts, 3 has a date that
    // cannot be read, 7 is not an object, and the last has a number for its id.
    secure->values()["callrec:acct-1"] =
        "[" + good +
        R"(,{"id":"2","key":"k","parts":[],"at":"2026-03-05T09:07:03"},{"id":"3","key":"k","parts":{},"at":"soon"},7,{"id":4,"key":"k","parts":{},"at":"2026-03-05T09:07:03"}])";
    await(store->load());
    ASSERT_EQ(store->recordings().size(), 1);
    EXPECT_EQ(store->recordings().first().chat, 4);

    // The next save leaves them out of the index too.
    await(store->keep(QDateTime(QDate(2026, 3, 6), QTime(8, 0)), std::nullopt, {{"audio", plain("a.ogg", "sound")}}, 10, "", false));
    const std::optional<Json> index = json::parse(secure->values().value("callrec:acct-1").toUtf8());
    ASSERT_TRUE(index && index->size() == 2);
    EXPECT_TRUE(index->at(0).at("chat").is_null());

    // A damaged index reads as empty.
    CallRecordings damaged(QStringLiteral("acct-2"), secure);
    // Written after the store was made but before load(), which is when the index is read. Loading
    // still counts as done when the text cannot be parsed.
    secure->values()["callrec:acct-2"] = "{not json";
    await(damaged.load());
    EXPECT_TRUE(damaged.loaded());
    EXPECT_TRUE(damaged.recordings().isEmpty());

    // A part sealed under another key makes the whole recording unplayable, and leaves no copy behind.
    KeptRecording wrong = store->recordings().first();
    // The key has the proper 32 bytes, so it is the decryption that fails and not a check of the
    // length.
    wrong.key = QString::fromLatin1(QByteArray(32, 'x').toBase64());
    EXPECT_THROW(await(store->open(wrong)), std::exception);
    EXPECT_TRUE(QDir(voice_files::folder()).entryList(QDir::Files).isEmpty());
    // A missing part file is skipped.
    KeptRecording missing = store->recordings().first();
    // This part is named only in the copy of the entry and was never written, so just the audio
    // comes back.
    missing.parts.append(std::make_pair(QStringLiteral("video"), QStringLiteral("webm")));
    EXPECT_EQ(await(store->open(missing)).size(), 1);
}

TEST(CallRecordingExtension, IsTheFileNamesOwn) {
    EXPECT_EQ(call_recording::extensionOf("/tmp/a/rec.webm"), "webm");
    EXPECT_EQ(call_recording::extensionOf("/tmp/a/rec"), "m4a");
    // A dot in a folder name does not count; without one in the file name itself the answer falls
    // back to "m4a".
    EXPECT_EQ(call_recording::extensionOf("/tmp/a.b/rec"), "m4a");
}

}  // namespace
