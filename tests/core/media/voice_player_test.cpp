// The one voice-note player over a scripted sound output and a session whose notes are kept on this
// device: resume points, the draft, seeking idle notes, speeds, racing taps and playing on to the next.
#include <gtest/gtest.h>

#include "core/crypto/sealed.h"
#include "core/media/voice_player.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "support/voice_doubles.h"

using namespace std::chrono;
using test::await;
using test::Reply;

namespace {

constexpr qint64 kChat = 5;

// The fixture pairs a scripted sound output with the process-wide player, which each test reaches
// through the same instance. Tests drive playback by hand: `out()` reports lengths, positions and
// the end of a sound, and `output.log` records the plays, seeks, pauses and rates the player asked
// for.
class VoicePlayerTest : public test::SessionHarness {
protected:
    test::VoiceOutGuard output;
    VoicePlayer& player = VoicePlayer::instance();

    // The chat goes into the store first and is then loaded into the session, because sender names
    // are looked up through the session. Member 7 has a real name, while member 8 is called just
    // "Member"; the name tests depend on that difference.
    void SetUp() override {
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_voice"));
        await(store->putChat(kChat, Json{{"id", kChat},
                                         {"type", "group"},
                                         {"title", "Band"},
                                         {"members", Json::array({Json{{"member_id", 7}, {"display_name", "Cleo"}},
                                                                  Json{{"member_id", 8}, {"display_name", "Member"}}})}}));
        await(session->loadCachedChats());
    }

    // A voice note row with its file kept on this device; `bytes` empty keeps no file.
    Msg note(const std::string& id, int minute, bool mine = false, QByteArray bytes = {}, const char* kind = "voice",
             qint64 from = 7) {
        const std::string mediaId = "media-" + id;
        // The minute is padded to two digits, so 1 gives 11:01:00. It places the note in the
        // chat's order, which decides what plays next.
        Json row{{"id", id},
                 {"chat_id", kChat},
                 {"kind", kind},
                 {"at", "2026-12-17T11:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z"},
                 {"media", Json{{"media_id", mediaId}, {"name", "voice-note.m4a"}, {"ms", 2000}}}};
        // A note of one's own carries no sender id at all, only the `mine` flag.
        if (mine) row["mine"] = true;
        else row["from"] = from;
        await(store->putMessage(row));
        // Without bytes of its own a note gets a text naming it, such as "sound of a", so the log
        // of played sounds shows which note was started.
        if (bytes.isEmpty()) bytes = QByteArray::fromStdString("sound of " + id);
        await(store->putFile(QString::fromStdString(mediaId), kChat, bytes));
        return Msg(row);
    }
    test::ScriptedVoiceOut& out() { return *output.out; }
};

TEST_F(VoicePlayerTest, ASecondNoteKeepsTheFirstsPlaceAndStartsAtItsOwn) {
    const Msg first = note("a", 1);
    const Msg second = note("b", 2);
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    EXPECT_EQ(player.currentId(), "a");
    EXPECT_EQ(player.who(), "Cleo");
    EXPECT_TRUE(player.keepingAlive());
    ASSERT_EQ(output.log->played.size(), 1u);
    EXPECT_EQ(output.log->played[0].bytes, "sound of a");
    EXPECT_EQ(output.log->played[0].extension, "m4a");
    out().reportLength(2s);
    // This reported position is what the player must remember for "a" when "b" pushes it aside
    // below.
    out().reportPosition(700ms);

    // A quarter of 2 s is 500 ms. "a" is still the current note, so this must change only the
    // stored place of "b" and leave the output alone.
    player.seek(QStringLiteral("b"), 2s, 0.25);  // an idle note with a known length moves its place
    EXPECT_EQ(player.leftAt(QStringLiteral("b")), microseconds(500ms));
    player.seek(QStringLiteral("c"), microseconds(0), 0.5);  // unknown length: nothing
    EXPECT_FALSE(player.leftAt(QStringLiteral("c")));

    EXPECT_TRUE(await(player.toggle(session.get(), second)));
    EXPECT_EQ(player.leftAt(QStringLiteral("a")), microseconds(700ms));
    EXPECT_FALSE(player.leftAt(QStringLiteral("b")));  // taken out as it starts
    // One seek in total: starting "a" from its beginning needed none, and moving the idle "b"
    // earlier did not reach the output.
    ASSERT_EQ(output.log->seeks.size(), 1u);
    EXPECT_EQ(output.log->seeks[0], microseconds(500ms));
    EXPECT_EQ(player.position(), microseconds(500ms));

    // Back to the first: it goes on where it was left.
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    EXPECT_EQ(output.log->seeks.back(), microseconds(700ms));
}

TEST_F(VoicePlayerTest, TappingTheCurrentNotePausesAndResumesIt) {
    const Msg first = note("a", 1);
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    out().reportPosition(300ms);
    // The same id again means pause. The note stays current, yet its place is already stored and
    // the player no longer keeps itself alive.
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    EXPECT_FALSE(player.playing());
    EXPECT_FALSE(player.keepingAlive());
    EXPECT_EQ(player.leftAt(QStringLiteral("a")), microseconds(300ms));
    EXPECT_EQ(output.log->pauses, 1);
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(output.log->resumes, 1);
}

TEST_F(VoicePlayerTest, NotesWithoutMediaOrFileAreNotPlayed) {
    Json row{{"id", "t"}, {"chat_id", kChat}, {"kind", "voice"}, {"at", "2026-12-17T11:00:00Z"}};
    EXPECT_FALSE(await(player.toggle(session.get(), Msg(row))));
    // This row does name a media id, but no file was kept under it. Like the row with no media, it
    // gives false instead of an exception.
    row["media"] = Json{{"media_id", "local-gone"}, {"name", "x.m4a"}};
    EXPECT_FALSE(await(player.toggle(session.get(), Msg(row))));
    EXPECT_FALSE(player.currentId());
    EXPECT_TRUE(output.log->played.empty());
}

// The failure has to reach whoever awaited the tap, and the player must not go on showing a note
// that never started.
TEST_F(VoicePlayerTest, AFailedStartLeavesThePlayerIdleAndPassesTheFailureOn) {
    const Msg first = note("a", 1);
    output.log->failPlay = true;
    EXPECT_THROW(await(player.toggle(session.get(), first)), std::runtime_error);
    EXPECT_FALSE(player.currentId());
    EXPECT_FALSE(player.playing());
    EXPECT_FALSE(player.keepingAlive());
}

TEST_F(VoicePlayerTest, OfTwoQuickTapsOnlyTheSecondPlays) {
    // The first note is still on the server and comes slowly; the second is here.
    const auto [sealed, key] = Sealed::encryptBytes(QByteArray("sound of a"));
    Reply slow = Reply::raw(sealed);
    // The delay keeps the first note's download pending while the second tap arrives, which is the
    // race under test.
    slow.delayMs = 300;
    server.on("GET", "/api/v1/media/media-slow", slow);
    const Msg first(Json{{"id", "a"},
                         {"chat_id", kChat},
                         {"kind", "voice"},
                         {"from", 7},
                         {"media", Json{{"media_id", "media-slow"}, {"key", key.toStdString()}, {"name", "a.m4a"}}}});
    const Msg second = note("b", 2);
    // A QCoro task starts running when it is called, so both taps are under way before either is
    // awaited. The second is awaited first, and the overtaken one still ends normally with true.
    QCoro::Task<bool> one = player.toggle(session.get(), first);
    QCoro::Task<bool> two = player.toggle(session.get(), second);
    EXPECT_TRUE(await(std::move(two)));
    EXPECT_TRUE(await(std::move(one)));
    // The slow file was really requested, so "a" stays unplayed because it was overtaken, not
    // because its download never began.
    EXPECT_EQ(server.count("GET", "/api/v1/media/media-slow"), 1);
    ASSERT_EQ(output.log->played.size(), 1u);
    EXPECT_EQ(output.log->played[0].bytes, "sound of b");
    EXPECT_EQ(player.currentId(), "b");
}

TEST_F(VoicePlayerTest, AFinishedNotePlaysTheNextVoiceNoteAndStartsOverNextTime) {
    const Msg first = note("a", 1);
    note("b", 2, true);  // my own note plays on too
    // This row has media and a kept file like the others; only its kind stops it from being played
    // on to.
    note("c", 3, false, {}, "text");
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    // A position close to the end is reported first, so the check below shows that finishing
    // leaves no resume point behind, unlike being interrupted.
    out().reportPosition(1900ms);
    out().end();
    test::waitUntil([&] { return player.currentId() == QStringLiteral("b"); });
    EXPECT_EQ(player.who(), "You");
    EXPECT_FALSE(player.leftAt(QStringLiteral("a")));  // finished: from the beginning next time
    // The text message after it ends the chain.
    out().end();
    test::waitUntil([&] { return !player.keepingAlive(); });
    EXPECT_FALSE(player.currentId());
    EXPECT_EQ(output.log->played.size(), 2u);
}

TEST_F(VoicePlayerTest, ADeletedNextMessageEndsTheChain) {
    const Msg first = note("a", 1);
    // The deleted row also still has media and a file, so the chain ends on its kind alone.
    note("b", 2, false, {}, "deleted");
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    out().end();
    test::waitUntil([&] { return !player.keepingAlive(); });
    EXPECT_EQ(output.log->played.size(), 1u);
}

TEST_F(VoicePlayerTest, TheDraftKeepsNoPlaceAndTogglesPauseAndResume) {
    // The upper-case ending shows that the extension reaches the output in lower case.
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.WAV")));
    EXPECT_EQ(player.currentId(), VoicePlayer::kDraft);
    EXPECT_EQ(output.log->played.back().extension, "wav");
    EXPECT_FALSE(player.session());
    out().reportPosition(400ms);
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.wav")));
    EXPECT_FALSE(player.playing());
    EXPECT_FALSE(player.leftAt(VoicePlayer::kDraft));
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.wav")));
    EXPECT_TRUE(player.playing());
    // Twice the length would be 4 s, so the target is held at 2 s. The draft is the current sound,
    // so this seek goes straight to the output.
    player.seek(VoicePlayer::kDraft, 2s, 2.0);  // clamped to the end
    EXPECT_EQ(output.log->seeks.back(), microseconds(2s));
    out().end();
    EXPECT_FALSE(player.currentId());
    EXPECT_FALSE(player.keepingAlive());
    EXPECT_EQ(output.log->played.size(), 1u);
}

TEST_F(VoicePlayerTest, TheDraftStopsAPlayingNoteKeepingItsPlaceAndPausesAndResumesWhereItWas) {
    const Msg received = note("a", 1);
    EXPECT_TRUE(await(player.toggle(session.get(), received)));
    out().reportPosition(900ms);
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.m4a")));
    EXPECT_EQ(player.currentId(), VoicePlayer::kDraft);
    // A draft belongs to no chat, so the chat of the interrupted note must be cleared while that
    // note's place is kept.
    EXPECT_FALSE(player.chatId());
    EXPECT_EQ(player.leftAt(QStringLiteral("a")), microseconds(900ms));
    ASSERT_EQ(output.log->played.size(), 2u);
    EXPECT_EQ(output.log->played[1].bytes, "draft sound");
    out().reportPosition(1200ms);
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.m4a")));
    EXPECT_FALSE(player.playing());
    await(player.toggleDraft(QByteArray("draft sound"), QStringLiteral("voice-note.m4a")));
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(player.position(), microseconds(1200ms));
    EXPECT_EQ(output.log->played.size(), 2u) << "resumed, not started again";
}

TEST_F(VoicePlayerTest, TheSpeedStaysForTheNextNoteFromItsStart) {
    EXPECT_EQ(player.speedLabel(), "1x");
    // Nothing is playing yet, so this speed can only reach the output when the next note starts;
    // the single logged rate of 1.5 shows that it does.
    player.nextSpeed();
    EXPECT_EQ(player.speedLabel(), "1.5x");
    const Msg first = note("a", 1);
    EXPECT_TRUE(await(player.toggle(session.get(), first)));
    ASSERT_EQ(output.log->rates.size(), 1u);
    EXPECT_EQ(output.log->rates[0], 1.5);
    player.nextSpeed();
    EXPECT_EQ(player.speedLabel(), "2x");
    EXPECT_EQ(output.log->rates.back(), 2.0);
    // The speeds go round: 1x, 1.5x, 2x and back to 1x.
    player.nextSpeed();
    EXPECT_EQ(player.speedLabel(), "1x");
    await(player.stop());
    EXPECT_FALSE(player.currentId());
    EXPECT_FALSE(player.chatId());
    EXPECT_EQ(player.position(), microseconds(0));
}

TEST(VoicePlayerNames, ExtensionsAndSenderNames) {
    // An ending is kept, in lower case, only if it is short and plain. An empty one, one of seven
    // letters, or one holding a slash or a space gives "m4a", as does a name without a dot.
    const std::pair<const char*, const char*> table[] = {
        {"note.OGG", "ogg"}, {"voice-note.wav", "wav"}, {"a.b.m4a", "m4a"}, {"noext", "m4a"},
        {"x.", "m4a"},       {"x.toolong", "m4a"},       {"x.../etc", "m4a"}, {"x.mp3 ", "m4a"},
    };
    for (const auto& [name, extension] : table)
        EXPECT_EQ(VoicePlayer::extensionOf(QString::fromUtf8(name)), QString::fromUtf8(extension)) << name;
    // One's own note needs no lookup, so it is "You" even without a session; any other sender then
    // gets the general label.
    EXPECT_EQ(VoicePlayer::whoOf(nullptr, Msg(Json{{"mine", true}})), "You");
    EXPECT_EQ(VoicePlayer::whoOf(nullptr, Msg(Json{{"from", 3}})), "Voice note");
}

TEST_F(VoicePlayerTest, SenderNameFallsBackToTheChatTitle) {
    // Member 8 is found, but the placeholder name "Member" says nothing, so the chat's title is
    // used, just as for the unknown sender 99.
    EXPECT_EQ(VoicePlayer::whoOf(session.get(), Msg(Json{{"chat_id", kChat}, {"from", 8}})), "Band");
    EXPECT_EQ(VoicePlayer::whoOf(session.get(), Msg(Json{{"chat_id", kChat}, {"from", 99}})), "Band");
    // Sender 7 has a name only within chat 5. For a chat the session does not hold there is
    // neither member nor title, which leaves the general label.
    EXPECT_EQ(VoicePlayer::whoOf(session.get(), Msg(Json{{"chat_id", 404}, {"from", 7}})), "Voice note");
}

}  // namespace
