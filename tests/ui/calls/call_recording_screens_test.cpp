// Call recording on screen: the "Call recording" switch of a group's details (who sees it, a change that
// reaches the server, a refused change falling back), the pill on both call screens with the group call's
// note, the Calls tab's entry, and the kept recordings page (the list, playing a recording whose sound is
// checked, a recording that can't be played, deleting one). Pictures of every state in both themes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <cmath>
#include <numbers>

#include "../chats/chats_fixture.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/tones.h"
#include "core/media/voice_files.h"
#include "core/media/voice_player.h"
#include "core/media/voice_render_io.h"
#include "ui/calls/call_recording_switch.h"
#include "ui/calls/call_recording_ui.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/calls_host.h"
#include "ui/calls/calls_screen.h"
#include "ui/calls/group_call_screen.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/toast.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Reply;

// The id also stands as plain 40 in the server paths of the switch test, so the two must change
// together.
constexpr qint64 kGroup = 40;
constexpr qint64 kLockedGroup = 41;
constexpr qint64 kAdminGroup = 42;
constexpr qint64 kBea = 43;
constexpr qint64 kNews = 44;
// Samples per second for the tones made and measured here. The sink of the sound test writes its
// own 16000, and the lengths and pitches checked there hold only while both agree.
constexpr int kRate = 16000;

// Builds a chat as the server lists it, with you as the one member spelled out. The extra keys are
// written last, so they add to the defaults or replace them.
Json group(qint64 id, const char* role, Json extra = Json::object()) {
    Json chat{{"id", id},           {"type", "group"}, {"title", "Allotment crew"}, {"my_role", role},
              {"member_count", 3}, {"members", Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"you", true},
                                                                  {"username", "alice"}, {"role", role}}})}};
    for (const auto& [key, value] : extra.items()) chat[key] = value;
    return chat;
}

// A mono 16-bit WAV of a sine tone.
QByteArray toneWav(double hz, double seconds) {
    // Half a second gives 8000 samples, which take 16000 bytes after the header.
    const int count = static_cast<int>(seconds * kRate);
    QByteArray bytes(static_cast<qsizetype>(kWavHeaderSize) + count * 2, '\0');
    writeWavHeader(std::span<char, kWavHeaderSize>(bytes.data(), kWavHeaderSize), uint32_t(count * 2));
    // The samples are written straight into the buffer in the machine's own byte order, which
    // matches WAV on a little-endian machine.
    auto* samples = reinterpret_cast<int16_t*>(bytes.data() + kWavHeaderSize);
    // The peak of 9000 is well inside the 16-bit range, so the wave is not clipped and stays a
    // single pure tone.
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * std::numbers::pi * hz * i / kRate)));
    return bytes;
}

// Power of the samples at one frequency (Goertzel), against the total, so a tone is told from another.
double share(const std::vector<int16_t>& samples, double hz) {
    // The factor ties the filter to one frequency at kRate, so samples of another rate would be
    // measured at the wrong pitch.
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t x : samples) {
        // s1 and s2 are the filter's last two outputs. A tone at hz makes them grow with each
        // period, while other tones largely cancel out.
        const double s = x + c * s1 - s2;
        s2 = s1;
        s1 = s;
        total += double(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // Scaled so that a pure tone at hz gives about 1: with a peak of A over N samples the power is
    // (A * N / 2) squared, and the total, A * A * N / 2, times N / 2 is the same number. Silence
    // or no samples give 0 instead of a division by zero.
    return total > 0 ? power / (total * samples.size() / 2) : 0;
}

// A recorder whose file is already whole.
class DoneRecorder : public MediaRecorder {
public:
    // Returns at once, as the test has written the whole file before the recorder is handed over.
    QCoro::Task<void> stop() override { co_return; }
};

// A player that only notes what it plays; the test ends it.
class NotingOut : public AudioOut {
public:
    // Shared by all players, because the page makes them itself, one for each part, and the test
    // has no hold of them. It keeps growing through a test and is emptied in SetUp.
    static inline QStringList played;
    void play(QByteArray, QString) override {}
    void playFile(const QString& path) override { played << path; }
    void stop() override {}
    void pause() override {}
    void resume() override {}
    void seek(std::chrono::microseconds) override {}
    void rate(double) override {}
    void end() { emit completed(); }
};

// Points the data folder and the voice files at a temporary folder, fills the fake server with
// five chats and puts the shared hooks back afterwards. The recordings, hooks and players are
// reached through process-wide state, so whatever SetUp or a test sets there must be undone in
// TearDown.
class CallRecordingScreensTest : public test::ChatsFixture {
protected:
    QTemporaryDir work;
    QByteArray savedData;

    void SetUp() override {
        ChatsFixture::SetUp();
        savedData = qgetenv("XDG_DATA_HOME");
        // Set before anything asks for the recordings, so they are kept under the test's folder
        // and not among the user's own data.
        qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
        voice_files::setRootForTests(work.filePath("run"));
        // Keeps the recording tones silent while the tests run.
        Tones::player = [](const QString&) {};
        // Puts the switch into the chat details through a hook, which TearDown clears.
        call_recording_switch::install();
        NotingOut::played.clear();
        // One chat for each case of the switch: an owner's group, an admin's locked group, an
        // admin's group with recording on, a direct chat and an announcement group.
        addChats({group(kGroup, "owner"), group(kLockedGroup, "admin", Json{{"locked", true}}),
                  group(kAdminGroup, "admin", Json{{"call_recording", true}}),
                  Json{{"id", kBea}, {"type", "direct"},
                       {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}}},
                  group(kNews, "owner", Json{{"announce", true}})});
        // The session has to know the chats before a test opens a page for one of them.
        await(session().refreshChats());
    }
    void TearDown() override {
        hideToasts();
        // A test may have put its own maker here. It is static, so leaving it would give later
        // tests players that make no sound.
        CallRecordingsPage::makePlayer = nullptr;
        AudioOut::setSinkForTests({});
        ChatsFixture::TearDown();
        Tones::player = nullptr;
        ChatInfoHooks::callRecordingSwitch = nullptr;
        voice_files::setRootForTests({});
        // An unset variable and an empty one look alike in the saved value, and both are put back
        // as unset.
        if (savedData.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", savedData);
    }

    template <class T = QWidget>
    T* find(const QString& name) const {
        // Returns null without a navigator and also when the name exists only on hidden widgets.
        // Pages lower in the stack can hold widgets of the same name, so the tests can read null
        // as "not on show".
        if (!navigator) return nullptr;
        for (T* found : navigator->findChildren<T*>(name))
            if (found->isVisible()) return found;
        return nullptr;
    }
    // The toast on show: in a page's own spot (the group call screen's sits above its controls) or as a popup.
    QString toastText() const {
        // A toast inside the page comes before the popup. With neither on show the text is empty,
        // which the tests use to check that nothing was said.
        if (navigator)
            for (const PopupBox* box : navigator->findChildren<PopupBox*>())
                if (box->isVisible()) return box->text();
        return currentPopup() ? currentPopup()->text() : QString();
    }
    void showInfo(qint64 chatId) {
        // A fresh navigator for each call: the old one goes with all its pages, so widget pointers
        // taken before the call must not be used after it.
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        navigator->push(new ChatInfoScreen(*state, chatId), QStringLiteral("chat-info"));
        navigator->resize(1280, 800);
        navigator->show();
        screens::settle();
    }
    CallRecordings& store() { return CallRecordings::of(session()); }
    // Writes a part as the recorder would leave it. The file is closed when the function returns,
    // so the bytes are on disk before keep() reads the path.
    QString plain(const QString& name, const QByteArray& bytes) {
        const QString path = work.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Two kept recordings: a voice call with Bea (newest) and a video call of the group.
    void keepTwo() {
        // The lengths are in milliseconds. The video part is not real video, so this recording is
        // only played with the noting player. It ends up at index 1 of the store's list and Bea's
        // at 0, which the tests below count on.
        await(store().keep(QDateTime(QDate(2026, 12, 3), QTime(18, 5)), kGroup,
                           {{"audio", plain("g-audio.wav", toneWav(660, 0.5))}, {"video", plain("g-video.webm", "frames")}},
                           754'600, "Allotment crew", true));
        // A full second at 440 Hz, set apart from the group's 660 Hz so that the sound test can
        // tell which recording it hears.
        await(store().keep(QDateTime(QDate(2026, 12, 16), QTime(9, 7)), kBea, {{"audio", plain("b-audio.wav", toneWav(440, 1.0))}},
                           65'400, "Bea Marsh", false));
    }
    CallRecordingsPage* openPage() {
        navigator = std::make_unique<Navigator>();
        // The empty page below gives the recordings page something to be popped back to.
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = new CallRecordingsPage(*state, store());
        navigator->push(page, QStringLiteral("call-recordings"));
        navigator->resize(1280, 800);
        navigator->show();
        screens::settle();
        return page;
    }
    QList<QWidget*> rowButtons(const QString& key) const {
        QList<QWidget*> out;
        for (QWidget* button : navigator->findChildren<QWidget*>(key))
            if (button->isVisible()) out << button;
        // findChildren gives the buttons in the order of the widget tree. Sorting by height on
        // screen makes index 0 the top row, whichever order the page built them in.
        std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
        return out;
    }
    QStringList copiesLeft() const {
        // The playable copies made for a recording, one file for each part. The tests use the
        // count to see that none is left behind after playing.
        return QDir(voice_files::folder()).entryList({QStringLiteral("callrec-play-*")}, QDir::Files);
    }
};

TEST_F(CallRecordingScreensTest, TheSwitchShowsToThoseWhoRunTheGroup) {
    // The switch shows to an owner or admin, but not in a locked group to its admin, nor in a
    // direct chat or an announcement group, even to its owner. The third value counts only where
    // the switch is shown.
    const struct {
        qint64 chat;
        bool shown;
        bool on;
    } cases[] = {{kGroup, true, false}, {kAdminGroup, true, true}, {kLockedGroup, false, false}, {kBea, false, false}, {kNews, false, false}};
    for (const auto& c : cases) {
        showInfo(c.chat);
        auto* row = find<SwitchTile>(QStringLiteral("info-recording"));
        EXPECT_EQ(row != nullptr, c.shown) << c.chat;
        if (row) {
            EXPECT_EQ(row->isOn(), c.on) << c.chat;
        }
    }
    // The loop ended on the announcement group, so the owner's group is opened again to read the
    // words.
    showInfo(kGroup);
    auto* row = find<SwitchTile>(QStringLiteral("info-recording"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title(), "Call recording");
    EXPECT_EQ(row->line(), "Members can record group calls. Everyone in the call sees \u201CRecording\u201D and hears a "
                           "tone. Recordings stay on the recorder's device.");
    auto* alone = new CallRecordingSwitch(session(), *session().chatById(kGroup));
    auto* on = new CallRecordingSwitch(session(), *session().chatById(kAdminGroup));
    screens::save(screens::page({alone, on}), QStringLiteral("calls-recording-switch-off-on"), {640, 240});
}

TEST_F(CallRecordingScreensTest, FlippingTheSwitchChangesTheServerFirstAndARefusalFallsBack) {
    server.on("PATCH", "/api/v1/chats/40/recording", Reply::json(Json{{"call_recording", true}}));
    showInfo(kGroup);
    // The page makes its rows again as the session changes: the switch is found afresh each time.
    const auto row = [this] { return find<CallRecordingSwitch>(QStringLiteral("info-recording")); };
    ASSERT_NE(row(), nullptr);
    // The requests so far, so that the entry at this index is the first one sent after the click.
    const qsizetype before = server.requests().size();
    QTest::mouseClick(row()->toggle(), Qt::LeftButton);
    // Checked straight after the click, before the reply can be handled: the switch already shows
    // the new state and is disabled, so a second click can't send another change meanwhile.
    EXPECT_EQ(row()->pending(), true);
    EXPECT_FALSE(row()->toggle()->isEnabled());
    EXPECT_TRUE(row()->isOn());
    // The row can be missing for a moment while the page rebuilds, hence the check for null before
    // asking whether it is still pending.
    ASSERT_TRUE(test::waitUntil([&] { return row() && !row()->pending(); }));
    screens::settle();
    EXPECT_TRUE(row()->isOn());
    EXPECT_TRUE(row()->toggle()->isEnabled());
    // The change must reach the session's own chat as well, since a page opened later reads it
    // from there.
    EXPECT_TRUE(session().chatById(kGroup)->callRecording());
    const auto& request = server.requests()[before];
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.path, "/api/v1/chats/40/recording");
    EXPECT_EQ(json::parse(request.body).value_or(Json()), (Json{{"call_recording", true}}));
    EXPECT_EQ(toastText(), QString()) << "the chat line's failure is not shown";
    screens::save(navigator.get(), QStringLiteral("calls-recording-switch-details-on"));

    // Refused by the server: its text shows and the switch goes back.
    server.on("PATCH", "/api/v1/chats/40/recording",
              Reply::json(Json{{"message", "Only the group's owner and admins can change its rules."}}, 403));
    // The switch is on by now, so this click asks for off. It shows off at once and goes back to
    // on when the 403 arrives.
    QTest::mouseClick(row()->toggle(), Qt::LeftButton);
    EXPECT_FALSE(row()->isOn());
    ASSERT_TRUE(test::waitUntil([&] { return row() && !row()->pending(); }));
    screens::settle();
    EXPECT_TRUE(row()->isOn());
    EXPECT_EQ(toastText(), "Only the group's owner and admins can change its rules.");
    screens::save(navigator.get(), QStringLiteral("calls-recording-switch-refused"));
}

TEST_F(CallRecordingScreensTest, TheOneToOneScreenShowsWhoRecords) {
    CallManager engine;
    // The state is set directly, so the screen shows an active call without any signalling or
    // media.
    engine.setState(CallStatus::active, kBea, false);
    auto* screen = static_cast<CallScreen*>(calls_host::callScreen(engine, QStringLiteral("Bea Marsh")));
    showOnNavigator(screen, {1280, 800});
    auto* pill = find<RecordingPill>(QStringLiteral("call-recording-pill"));
    EXPECT_EQ(pill, nullptr) << "no pill while nobody records";
    // Stands for the other side's word that it started recording, which the pill has to follow
    // without the screen being opened again.
    engine.rec().onSignal(QStringLiteral("rec"), Json{{"k", "rec"}, {"id", "c1"}, {"on", true}});
    screens::settle();
    pill = find<RecordingPill>(QStringLiteral("call-recording-pill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->accessibleName(), "This call is being recorded");
    screens::save(navigator.get(), QStringLiteral("calls-recording-pill-call"));
    // The other side never sent that it stopped. The end of the call alone must take the pill
    // away.
    engine.rec().callOver();
    screens::settle();
    EXPECT_EQ(find<RecordingPill>(QStringLiteral("call-recording-pill")), nullptr);
}

TEST_F(CallRecordingScreensTest, TheGroupScreenShowsThePillAndTheRecordingsNote) {
    // The group is given again with recording allowed and fetched anew, as SetUp's version of it
    // has recording off.
    addChat(group(kGroup, "owner", Json{{"call_recording", true}}));
    await(session().refreshChats());
    // The session's own engine, not one made for this test, which is why the current call is
    // cleared at the end.
    GroupCallManager& engine = groupCallsFor(session());
    GroupCall call;
    call.id = QStringLiteral("g1");
    call.chatId = kGroup;
    // Device ids lead to member ids: this device belongs to member 1 and device 21 to member 2.
    call.devices = {{engine.me(), 1}, {21, 2}};
    engine.setCurrent(call);
    auto* screen = static_cast<GroupCallScreen*>(calls_host::groupCallScreen(session(), engine, kGroup));
    navigator = std::make_unique<Navigator>();
    navigator->push(new QWidget, QStringLiteral("home"));
    navigator->push(screen, QStringLiteral("group-call"), RouteKind::FullscreenDialog);
    navigator->resize(1280, 800);
    navigator->show();
    screens::settle();
    EXPECT_EQ(find<RecordingPill>(QStringLiteral("call-recording-pill")), nullptr);

    engine.rec().onSignal(21, Json{{"k", "gc-rec"}, {"id", "g1"}, {"on", true}});
    screens::settle();
    ASSERT_NE(find<RecordingPill>(QStringLiteral("call-recording-pill")), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-recording-pill-group"));
    // The other device stops first, so the pill checked next can only come from this device's own
    // recording.
    engine.rec().onSignal(21, Json{{"k", "gc-rec"}, {"id", "g1"}, {"on", false}});

    // This device records; a device joins that can't show the notice.
    QCoro::Task<bool> starting = engine.rec().start([this] {
        // The capture is ready-made: its sound file is already written and its recorder stops at
        // once, so no microphone is needed.
        auto capture = std::make_unique<WebrtcCapture>();
        capture->add(QStringLiteral("audio"), plain("grp.wav", toneWav(440, 0.2)), std::make_unique<DoneRecorder>());
        return capture;
    });
    // start() waits for the other device to confirm that it can show the notice. The task is
    // therefore begun first, answered here and only then awaited; awaiting it straight away would
    // leave no chance to answer.
    engine.rec().onSignal(21, Json{{"k", "gc-rec-ok"}, {"id", "g1"}});
    ASSERT_TRUE(await(std::move(starting)));
    screens::settle();
    auto* pill = find<RecordingPill>(QStringLiteral("call-recording-pill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->accessibleName(), "You are recording this call");
    // The new device must be in the current call before joined() is told of it.
    call.devices.insert(22, 3);
    engine.setCurrent(call);
    QCoro::Task<void> joining = engine.rec().joined(22);
    // Device 22 sends no confirmation. Moving the test clock by 5 seconds lets the wait run out
    // without really waiting, and the recording must then stop by itself.
    ClockTimer::advanceForTest(5s);
    await(std::move(joining));
    screens::settle();
    EXPECT_FALSE(engine.rec().recording());
    // Only the end of the sentence is checked, which leaves open how the new member is named in
    // front of it.
    EXPECT_TRUE(toastText().endsWith(" joined on an older app that can't show the recording notice, so the recording stopped."))
        << toastText().toStdString();
    screens::save(navigator.get(), QStringLiteral("calls-recording-pill-group-stopped"));
    engine.setCurrent(std::nullopt);
}

TEST_F(CallRecordingScreensTest, TheCallsTabShowsTheEntryOnlyWithKeptRecordings) {
    auto* tab = new CallsScreen(*state, [](qint64) {});
    showOnNavigator(tab, {420, 800});
    // Until the store has loaded, the entry would be missing anyway and the check below would
    // prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return store().loaded(); }));
    screens::settle();
    EXPECT_EQ(find(QStringLiteral("callrec-entry")), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-recording-tab-none"), {420, 800});

    // Kept while the tab is open, so the entry has to appear by following the store, not by
    // building the tab again.
    keepTwo();
    screens::settle();
    auto* entry = find<CallsEntryRow>(QStringLiteral("callrec-entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->accessibleName(), "Call recordings");
    EXPECT_EQ(entry->accessibleDescription(), "2 on this computer only");
    screens::save(navigator.get(), QStringLiteral("calls-recording-tab-entry"), {420, 800});
    QTest::mouseClick(entry, Qt::LeftButton);
    screens::settle();
    // The cast gives null for any other page, so this checks what was opened and not only that
    // something was.
    EXPECT_NE(qobject_cast<CallRecordingsPage*>(navigator->top()->widget()), nullptr);
}

TEST_F(CallRecordingScreensTest, ThePageListsPlaysAndSwitchesBetweenRecordings) {
    keepTwo();
    // Set before a play button is pressed, so the page takes its players from here and no sound
    // device is needed.
    CallRecordingsPage::makePlayer = [] { return std::make_unique<NotingOut>(); };
    CallRecordingsPage* page = openPage();
    auto* note = find<TextLabel>(QStringLiteral("callrec-note"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), "Kept on this computer only, encrypted. Never sent to our server, never among your pictures or in backups.");
    const QList<QWidget*> rows = rowButtons(QStringLiteral("callrec-row"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(static_cast<Tile*>(rows[0])->title(), "Bea Marsh");
    // The length is rounded to whole seconds: 65.4 s shows as 1:05 and 754.6 s as 12:35. The day
    // has no leading zero, the hour has.
    EXPECT_EQ(static_cast<Tile*>(rows[0])->line(), "16/12/2026 09:07 \u00B7 1:05");
    EXPECT_EQ(static_cast<Tile*>(rows[1])->line(), "3/12/2026 18:05 \u00B7 12:35");
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-list"));

    // Play the group's recording: both parts play at once.
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[1], Qt::LeftButton);
    // The sound and the video each get a player, so one press notes two paths.
    ASSERT_TRUE(test::waitUntil([&] { return NotingOut::played.size() == 2; }));
    screens::settle();
    EXPECT_EQ(page->playing(), store().recordings()[1].id);
    EXPECT_EQ(copiesLeft().size(), 2);
    EXPECT_EQ(rowButtons(QStringLiteral("callrec-play"))[1]->toolTip(), "Stop");
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-playing"));

    // Another recording stops the first; pressing it again stops it.
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[0], Qt::LeftButton);
    // Three in all, as the list still holds the group's two paths and Bea's recording adds one.
    ASSERT_TRUE(test::waitUntil([&] { return NotingOut::played.size() == 3; }));
    EXPECT_EQ(page->playing(), store().recordings()[0].id);
    // The group's two copies must be gone by now, which leaves only the one of Bea's recording.
    EXPECT_EQ(copiesLeft().size(), 1);
    screens::settle();
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[0], Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(page->playing(), std::nullopt);
    EXPECT_TRUE(copiesLeft().isEmpty());
    EXPECT_EQ(rowButtons(QStringLiteral("callrec-play"))[0]->toolTip(), "Play");

    // Leaving the page while it plays takes the copies with it.
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[0], Qt::LeftButton);
    // Waits until the copy is there, as popping the page earlier would pass without anything to
    // clean up.
    ASSERT_TRUE(test::waitUntil([&] { return copiesLeft().size() == 1; }));
    navigator->pop();
    screens::settle();
    EXPECT_TRUE(copiesLeft().isEmpty());
}

TEST_F(CallRecordingScreensTest, AKeptRecordingPlaysItsSoundAndEnds) {
    keepTwo();
    const QString heard = work.filePath("heard.raw");
    // A GStreamer chain takes the place of the loudspeaker and writes what is played as bare
    // 16-bit mono samples. No maker is set in this test, so the real player does the work.
    AudioOut::setSinkForTests(QStringLiteral("audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=16000 ! "
                                             "filesink location=\"%1\"")
                                  .arg(heard));
    CallRecordingsPage* page = openPage();
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[0], Qt::LeftButton);
    // Waits for the start first. The wait for the end would otherwise pass at once, before
    // anything had played.
    ASSERT_TRUE(test::waitUntil([&] { return page->playing().has_value(); }));
    // Playback ends by itself when the part has played.
    ASSERT_TRUE(test::waitUntil([&] { return !page->playing().has_value(); }, 30000));
    EXPECT_TRUE(copiesLeft().isEmpty());
    QFile file(heard);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    std::vector<int16_t> samples(bytes.size() / 2);
    // Copied rather than cast, so the samples are properly aligned. The file has no header to
    // skip, and two bytes make one sample.
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    // The tone was one second long, so a tenth either way allows for the player's edges but not
    // for a part that is cut off or played twice.
    EXPECT_NEAR(double(samples.size()) / kRate, 1.0, 0.1);
    EXPECT_GT(share(samples, 440), 0.8) << "the kept 440 Hz tone is what plays";
    // 660 Hz is the group's tone, so a high share here would mean that the wrong recording was
    // played.
    EXPECT_LT(share(samples, 660), 0.05);
}

TEST_F(CallRecordingScreensTest, ARecordingThatDoesNotOpenSaysSoAndDeletingRemovesIt) {
    keepTwo();
    CallRecordingsPage::makePlayer = [] { return std::make_unique<NotingOut>(); };
    // Bea's recording's key is damaged.
    KeptRecording bad = store().recordings()[0];
    // The folder is asked from the store by id, so the test doesn't depend on how folders are
    // named.
    const QString folder = await(store().folderOf(bad.id));
    QFile part(folder + "/audio.bin");
    // ReadWrite keeps the rest of the file. WriteOnly would empty it, and the test would then be
    // about a cut-off file and not a damaged one.
    ASSERT_TRUE(part.open(QIODevice::ReadWrite));
    part.seek(20);
    part.write("xx");
    // Closed before the page opens, so the damage is on disk when the part is read.
    part.close();
    CallRecordingsPage* page = openPage();
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[0], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "This recording can't be played."; }));
    EXPECT_EQ(page->playing(), std::nullopt);
    // The failure must come before any player is started, and it must leave no copy behind.
    EXPECT_TRUE(NotingOut::played.isEmpty());
    EXPECT_TRUE(copiesLeft().isEmpty());
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-cant-play"));
    // The old toast is cleared so that it can't be taken for the one that follows the deletion.
    hideToasts();
    screens::settle();

    // Deleting the one that plays: asked first, stopped, then gone with its folder.
    const KeptRecording group = store().recordings()[1];
    // Asked for before the deletion, as the id no longer leads to a recording afterwards.
    const QString groupFolder = await(store().folderOf(group.id));
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-play"))[1], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page->playing() == group.id; }));
    screens::settle();
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-delete"))[1], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return find(QStringLiteral("confirm-yes")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-delete-confirm"));
    // The question alone must not touch anything: the folder stays until yes is pressed.
    EXPECT_TRUE(QFileInfo::exists(groupFolder));
    QTest::mouseClick(find(QStringLiteral("confirm-yes")), Qt::LeftButton);
    // The list and the folder are waited for separately, since the recording may leave the list
    // before its files are gone.
    ASSERT_TRUE(test::waitUntil([&] { return store().recordings().size() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(groupFolder); }));
    EXPECT_EQ(page->playing(), std::nullopt);
    EXPECT_TRUE(copiesLeft().isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Recording deleted"; }));
    screens::settle();
    EXPECT_EQ(rowButtons(QStringLiteral("callrec-row")).size(), 1);
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-deleted"));
}

TEST_F(CallRecordingScreensTest, WithTheAppLockOnDeletingAsksForTheCode) {
    keepTwo();
    await(state->setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    openPage();
    QTest::mouseClick(rowButtons(QStringLiteral("callrec-delete"))[0], Qt::LeftButton);
    // Home, the recordings page and the lock page on top make three routes.
    ASSERT_TRUE(test::waitUntil([&] { return navigator->routes().size() == 3; }));
    // The code takes the place of the yes or no question, so the two are not asked one after the
    // other.
    EXPECT_EQ(find(QStringLiteral("confirm-yes")), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-recording-page-delete-code"));
    QWidget* lock = navigator->top()->widget();
    // The keys are found by name, "pin-" and the digit. They are looked up inside the top page, so
    // nothing of the same name below it can be hit.
    for (QChar digit : QStringLiteral("1234")) QTest::mouseClick(lock->findChild<QWidget*>(QStringLiteral("pin-") + digit), Qt::LeftButton);
    QTest::mouseClick(lock->findChild<QWidget*>("pin-ok"), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return store().recordings().size() == 1; }));
    // The top row was Bea's, so the group's recording is the one that must be left.
    EXPECT_EQ(store().recordings()[0].name, "Allotment crew");
}

}  // namespace
