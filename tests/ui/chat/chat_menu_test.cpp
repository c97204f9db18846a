// The chat menu: which entries a chat offers, and what mute, the sound, the bubble colour, starred
// messages, export, clearing, the assistant's settings and the security code do.
#include "ui/chat/menu/chat_menu.h"

#include <gtest/gtest.h>

#include <QAccessible>

#include "core/base/clock.h"
#include "core/calls/tones.h"
#include "core/crypto/device_keys.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/menu/ai_settings_sheet.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chat/menu/safety_code_sheet.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/thumbnail.h"
#include "chat_tools_fixture.h"

namespace {

using test::await;
using test::Reply;

// Checks the chat menu at two levels: the rule functions are called directly on values built from
// JSON, and the flows send a menu key to the screen, wait for a named widget, click it and then
// look at the chat's local settings, the toast or the server's requests. Work behind a click may
// finish later, so results are often awaited with until(). Some flows replace a hook, such as the
// tone player or the export's save function; this empty task is what the save hook returns.
QCoro::Task<void> nothing() {
    co_return;
}

// Keeps the order of the entries, so comparing the result checks their order as well as their
// presence.
QStringList keys(const QList<ChatMenuEntry>& entries) {
    QStringList out;
    for (const ChatMenuEntry& entry : entries) out << entry.key;
    return out;
}

TEST(ChatMenuEntries, EachChatOffersWhatFitsIt) {
    struct Case {
        const char* name;
        Json row;
        QStringList expected;
    };
    // The entries common to all the cases. Extras stand between "verify" and "more": only the
    // plain group gets "room", since solo, request, announce and call_link each take it away, and
    // a call link's own entry needs the admin role.
    const QStringList base{"info", "search", "mute", "privacy", "wallpaper", "verify"};
    const std::vector<Case> cases = {
        {"direct", Json{{"type", "direct"}}, base + QStringList{"more"}},
        {"group", Json{{"type", "group"}}, base + QStringList{"room", "more"}},
        {"notes to self", Json{{"type", "group"}, {"solo", true}}, base + QStringList{"more"}},
        {"request", Json{{"type", "group"}, {"request", true}}, base + QStringList{"more"}},
        {"announcement", Json{{"type", "group"}, {"announce", true}}, base + QStringList{"more"}},
        {"call link, member", Json{{"type", "group"}, {"call_link", true}}, base + QStringList{"more"}},
        {"call link, admin", Json{{"type", "group"}, {"call_link", true}, {"my_role", "admin"}},
         base + QStringList{"call-link", "more"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keys(chatMenuEntries(ChatInfo(c.row))), c.expected) << c.name;
    // Index 2 is the mute entry, as in the base list above. Its text follows the local muted flag.
    EXPECT_EQ(chatMenuEntries(ChatInfo(Json{{"local", Json{{"muted", true}}}}))[2].text, "Unmute");
    // Even an empty row gets the last entry. The third field is the name by which a test picks the
    // entry in the open menu.
    EXPECT_EQ(chatMenuEntries(ChatInfo(Json::object())).last(),
              (ChatMenuEntry{"More…", "more", "chat-menu-more"}));
}

TEST(ChatMenuRules, ExportNamesAndSounds) {
    // Only the "&" is dropped, so the two spaces around it both stay. The result is not trimmed
    // either, which is why the name with the emoji starts with a space, and a title with nothing
    // usable leaves the bare extension.
    EXPECT_EQ(exportFileName(QStringLiteral("A & B")), "A  B.txt");
    EXPECT_EQ(exportFileName(QStringLiteral("Book_club-2026")), "Book_club-2026.txt");
    EXPECT_EQ(exportFileName(QStringLiteral("🎉 Café")), " Caf.txt");
    EXPECT_EQ(exportFileName(QStringLiteral("🎉é")), ".txt");
    // A null removes the key from the local settings. "quiet" is written for each choice, so
    // picking a tone after "none" also ends the silence.
    EXPECT_EQ(toneLocal("default"), (Json{{"tone", nullptr}, {"quiet", nullptr}}));
    EXPECT_EQ(toneLocal("none"), (Json{{"tone", "none"}, {"quiet", true}}));
    EXPECT_EQ(toneLocal("chime"), (Json{{"tone", "chime"}, {"quiet", nullptr}}));
    EXPECT_EQ(toneToast("none"), "Messages in this chat make no sound now.");
    EXPECT_EQ(toneToast("default"), "Messages in this chat make the usual sound again.");
    EXPECT_EQ(toneToast("chime"), "Messages in this chat play Chime now.");
}

TEST(SafetyCodeRules, FingerprintsGroupsAndReading) {
    // One digit per character, its code modulo 10, in groups of five. Of these 52 letters only the
    // first 40 count, so the result ends with 'n': 110 gives 0.
    const QString key = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // 'A' is 65 and 'a' 97, so the digits run 5, 6, 7, ... and go on at 7 after 'Z'.
    EXPECT_EQ(deviceFingerprint(key), "56789 01234 56789 01234 56789 07890 12345 67890");
    EXPECT_EQ(deviceFingerprint(QStringLiteral("AB")), "56") << "a short key gives what it has";
    EXPECT_EQ(deviceFingerprint(QString()), "");
    // The code has a fixed shape, 12 groups of 5 digits, even for an empty device list.
    const QStringList empty = safetyGroups({});
    ASSERT_EQ(empty.size(), 12);
    for (const QString& group : empty) EXPECT_EQ(group.size(), 5);
    EXPECT_EQ(safetyReading({"12345", "67890"}), "Security code: 12345, 67890");
    // Two people compare this code, so the order in which the devices are listed must not change
    // it.
    EXPECT_EQ(safetyGroups({{2, "b"}, {1, "a"}}), safetyGroups({{1, "a"}, {2, "b"}}));
}

TEST(AiSheetRules, StartValuesAndButton) {
    const Json models = Json::array({Json{{"id", "m1"}, {"name", "Small"}}, Json{{"id", "m2"}}});
    const ChatInfo off(Json{{"type", "group"}});
    // With the AI off, the sheet starts switched on, because it was opened to add it: 7 days and
    // the first model of the list.
    const AiSheetValues start = aiSheetStart(off, models);
    EXPECT_TRUE(start.on);
    EXPECT_EQ(start.days, 7);
    EXPECT_EQ(start.model, "m1");
    EXPECT_EQ(start.name, "Zuli");
    // "Add to this chat" needs both: the AI is off in the chat and the switch is on. The other
    // combinations checked here give "Save".
    EXPECT_EQ(aiSaveLabel(off, true), "Add to this chat");
    EXPECT_EQ(aiSaveLabel(off, false), "Save");
    const ChatInfo on(Json{{"local", Json{{"ai", true}, {"ai_days", 30}, {"ai_model", "m2"}}}});
    // Stored options win over the defaults, and "m2" is kept although the model list is empty. A
    // chat that has the AI but no stored name for it shows "AI", not the name proposed for a new
    // one.
    const AiSheetValues again = aiSheetStart(on, Json::array());
    EXPECT_EQ(again.name, "AI");
    EXPECT_EQ(again.days, 30);
    EXPECT_EQ(again.model, "m2");
    EXPECT_EQ(aiSaveLabel(on, true), "Save");
}

class ChatMenuTest : public test::ChatToolsTest {
protected:
    void run(const QString& key, qint64 chatId) {
        // Skips the menu itself and hands the key to the screen. The chat is read from the session
        // at this moment, so it must be known there, and changes made just before are seen.
        screen->onMenu(key, *session->chatById(chatId));
        settle();
    }
    // Empty when the sheet is not open. Otherwise the titles come in the order of the widget tree,
    // which the comparison of the rows relies on.
    QStringList tileTitles(const char* sheetName) const {
        QStringList titles;
        if (QWidget* sheet = find(sheetName))
            for (Tile* tile : sheet->findChildren<Tile*>()) titles << tile->title();
        return titles;
    }
};

TEST_F(ChatMenuTest, TheTopBarsMenuListsTheEntriesAndTheMoreSheetItsRows) {
    // The group lets its members give copies of it.
    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"}, {"member_count", 3},
                         {"members", members()}, {"policy", Json{{"copy_allowed", true}}}});
    show(kGroup);
    EXPECT_EQ(menuTexts(), (QStringList{"Chat info", "Search", "Mute", "Chat privacy", "Wallpaper", "Security code",
                                        "Voice room", "More…"}));
    chooseMenu("chat-menu-more");
    ASSERT_TRUE(until([&] { return find("menu-tone") != nullptr; }));
    // The copy policy set above is what this group has in addition; the order of the rows is part
    // of the check.
    EXPECT_EQ(tileTitles("chat-more-sheet"), (QStringList{"Starred messages", "Live locations", "Add AI to this chat",
                                                     "Notification sound", "Bubble colour", "Give a copy", "Export chat",
                                                     "Clear chat"}));
    EXPECT_EQ(find<Tile>("menu-tone")->line(), "Usual sound · just for this chat");
    screens::save(navigator.get(), "chat-menu-more");
    click("menu-bubbles");
    EXPECT_TRUE(until([&] { return find("bubble-picker") != nullptr; })) << "a row's key goes back into the menu";
    // The more sheet must be closed when the picker opens, not left lying under it.
    EXPECT_FALSE(routeNames().contains("chat-more-sheet"));
}

TEST_F(ChatMenuTest, ExportIsLeftOutWhereSavingIsBlockedAndSoloHasNoLocations) {
    // Blocked saving takes the export row away. Blocked forwarding is covered in the export test,
    // where running the entry gives a refusal.
    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Quiet"}, {"policy", Json{{"save_media", "blocked"}}}});
    putChat(60, Json{{"id", 60}, {"type", "group"}, {"solo", true}, {"title", "Notes"}});
    show(kGroup);
    // The rows are asked for directly, without opening the sheet.
    const QList<ChatMoreRow> rows = chatMoreRows(*session, *session->chatById(kGroup), false);
    QStringList rowKeys;
    for (const ChatMoreRow& row : rows) rowKeys << row.key;
    EXPECT_FALSE(rowKeys.contains("export"));
    EXPECT_FALSE(rowKeys.contains("copy"));
    QStringList soloKeys;
    for (const ChatMoreRow& row : chatMoreRows(*session, *session->chatById(60), true)) soloKeys << row.key;
    EXPECT_FALSE(soloKeys.contains("locations"));
    EXPECT_TRUE(soloKeys.contains("copy"));
}

TEST_F(ChatMenuTest, MuteAsksAndUnmuteKeepsTheMentionSettings) {
    show(kGroup);
    run("mute", kGroup);
    ASSERT_TRUE(until([&] { return find("mute-8h") != nullptr; }));
    EXPECT_NE(find("mute-everyone"), nullptr) << "a group offers the mention options";
    click("mute-8h");
    // A limited mute is stored as the time at which it ends.
    ASSERT_TRUE(until([&] { return json::optString(local(kGroup), "muted_until").has_value(); }));
    EXPECT_TRUE(until([&] { return toastText() == "Muted"; }));

    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"}});
    await(store->setLocal(kGroup, Json{{"muted", true}, {"mute_hl", false}, {"no_everyone", true}}));
    // The settings were written straight to the store. The session has to read its chats again, or
    // the menu would work with the old state.
    await(session->loadCachedChats());
    run("mute", kGroup);
    ASSERT_TRUE(until([&] { return !local(kGroup).contains("muted"); }));
    EXPECT_EQ(find("mute-8h"), nullptr) << "unmuting asks nothing";
    // The fallbacks are the opposite of what was stored: if unmuting removed mute_hl, value()
    // would return true and the check would fail. The same holds for no_everyone below.
    EXPECT_EQ(local(kGroup).value("mute_hl", true), false);
    EXPECT_EQ(local(kGroup).value("no_everyone", false), true);
    EXPECT_TRUE(until([&] { return toastText() == "Unmuted"; }));

    show(kDirect);
    run("mute", kDirect);
    ASSERT_TRUE(until([&] { return find("mute-8h") != nullptr; }));
    // A direct chat gets the same durations but no option about mentions of everyone.
    EXPECT_EQ(find("mute-everyone"), nullptr);
}

TEST_F(ChatMenuTest, TheSameSoundWritesNothingAndAnotherIsStoredAndTold) {
    QStringList played;
    // Collects the tones instead of playing them. The hook is shared by the whole process and
    // refers to a local list.
    Tones::player = [&](const QString& tone) { played << tone; };
    show(kGroup);
    run("tone", kGroup);
    ASSERT_TRUE(until([&] { return find("tone-picker") != nullptr; }));
    // Without a stored tone the default counts as the current choice.
    EXPECT_TRUE(find<QAbstractButton>("tone-default")->isChecked());
    screens::save(navigator.get(), "chat-menu-tone");
    // Done with the choice unchanged must leave both the settings and the toast untouched.
    click("tone-done");
    EXPECT_FALSE(local(kGroup).contains("tone"));
    EXPECT_TRUE(toastText().isEmpty());

    run("tone", kGroup);
    ASSERT_TRUE(until([&] { return find("tone-picker") != nullptr; }));
    click("tone-chime");
    // The choices exclude each other: checking one unchecks the one before.
    EXPECT_TRUE(find<QAbstractButton>("tone-chime")->isChecked());
    EXPECT_FALSE(find<QAbstractButton>("tone-default")->isChecked());
    click("tone-done");
    ASSERT_TRUE(until([&] { return json::optString(local(kGroup), "tone") == "chime"; }));
    EXPECT_EQ(toastText(), "Messages in this chat play Chime now.");
    EXPECT_TRUE(played.contains("chime"));
    // Taken out before the list it refers to goes out of scope.
    Tones::player = nullptr;

    run("tone", kGroup);
    ASSERT_TRUE(until([&] { return find("tone-picker") != nullptr; }));
    click("tone-default");
    click("tone-done");
    // The default is stored as the absence of a tone: the nulls from toneLocal() remove both keys.
    ASSERT_TRUE(until([&] { return !local(kGroup).contains("tone"); }));
    EXPECT_FALSE(local(kGroup).contains("quiet"));
}

TEST_F(ChatMenuTest, SwatchesStoreTheirIndexAndTheDefaultRemovesIt) {
    show(kGroup);
    run("bubbles", kGroup);
    ASSERT_TRUE(until([&] { return find("bubble-picker") != nullptr; }));
    // A chat without a stored index uses swatch 0.
    EXPECT_TRUE(find<BubbleSwatch>("bubble-0")->current());
    screens::save(navigator.get(), "chat-menu-bubbles");
    click("bubble-3");
    ASSERT_TRUE(until([&] { return json::optInt(local(kGroup), "bubble") == 3; }));

    run("bubbles", kGroup);
    ASSERT_TRUE(until([&] { return find("bubble-picker") != nullptr; }));
    EXPECT_TRUE(find<BubbleSwatch>("bubble-3")->current());
    // Picking swatch 0 removes the key instead of storing 0, so an unset chat and one set back to
    // the default look the same.
    click("bubble-0");
    EXPECT_TRUE(until([&] { return !local(kGroup).contains("bubble"); }));
}

TEST_F(ChatMenuTest, StarredListsThisChatsMarkedMessagesAndJumpsToOne) {
    putMessage(kGroup, "s1", "", false,
               Json{{"kind", "image"}, {"star", true}, {"media", Json{{"media_id", 7}, {"name", "trays.jpg"}}}});
    putMessage(kGroup, "s2", "Bring the seed trays", false, Json{{"star", true}, {"at", "2026-12-17T11:30:00Z"}});
    // Starred too, but in another chat: the list opened for the group must leave it out.
    putMessage(kDirect, "s3", "Elsewhere", false, Json{{"star", true}});
    show(kGroup);
    // The photo as if it had come (the test server has none to give).
    MediaPictures* pictures = screen->files()->pictures();
    // The photo's own loading has to end first, so that its late result cannot arrive after the
    // test picture is set.
    until([&] { return pictures->state("s1") != PhotoState::Loading; });
    pictures->setPhotoForTest("s1", screens::png({120, 90}, QColor(0x5B, 0x8A, 0x3C)));
    run("starred", kGroup);
    ASSERT_TRUE(until([&] { return find("starred-s1") != nullptr; }));
    // The image has no text, so its kind gives the title. A text message shows its own words and
    // gets no thumbnail.
    EXPECT_EQ(find<Tile>("starred-s1")->title(), "Photo");
    ASSERT_NE(find<Thumbnail>("starred-photo-s1"), nullptr) << "a starred photo shows its picture";
    EXPECT_FALSE(find<Thumbnail>("starred-photo-s1")->picture().isNull());
    EXPECT_EQ(find("starred-photo-s2"), nullptr);
    EXPECT_EQ(find<Tile>("starred-s2")->title(), "Bring the seed trays");
    EXPECT_EQ(find("starred-s3"), nullptr);
    screens::save(navigator.get(), "chat-menu-starred");
    click("starred-s2");
    // After the jump the screen's flash holds the id of the message it went to.
    EXPECT_TRUE(until([&] { return screen->flash() == QString("s2"); }));

    // A chat without starred messages gets a notice in place of the list.
    putChat(61, Json{{"id", 61}, {"type", "group"}, {"title", "Empty"}});
    show(61);
    run("starred", 61);
    ASSERT_TRUE(until([&] { return find("starred-none") != nullptr; }));
}

TEST_F(ChatMenuTest, ExportSavesTheTextUnderTheChatsNameUnlessBlocked) {
    putMessage(kGroup, "e1", "Seed swap on Sunday");
    show(kGroup);
    QString savedName;
    QByteArray savedBytes;
    // Stands in for saving to disk and keeps what it was given. Both values are set before the
    // finished task is returned, so once the name is there the bytes are too.
    screen->chatMenu()->saveFile = [&](QString name, QByteArray bytes) {
        savedName = name;
        savedBytes = bytes;
        return nothing();
    };
    run("export", kGroup);
    ASSERT_TRUE(until([&] { return !savedName.isEmpty(); }));
    EXPECT_EQ(savedName, "Allotment crew.txt");
    EXPECT_TRUE(QString::fromUtf8(savedBytes).startsWith("Quilvaret chat export: Allotment crew"));
    EXPECT_TRUE(QString::fromUtf8(savedBytes).contains("Seed swap on Sunday"));

    // Emptied so that a name found later could only come from a second save.
    savedName.clear();
    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                         {"policy", Json{{"forwarding", "blocked"}}}});
    // The chat need not be shown again, because run() reads the new policy from the session. The
    // refusal is a toast, and the save hook must not be called.
    run("export", kGroup);
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "Forwarding is turned off in this chat, so it can't be exported.");
    EXPECT_TRUE(savedName.isEmpty());
}

TEST_F(ChatMenuTest, ClearAsksAndDeletesOnlyOnYes) {
    putMessage(kGroup, "c1", "One");
    show(kGroup);
    run("clear", kGroup);
    ASSERT_TRUE(until([&] { return find<QLabel>("dialog-title") != nullptr; }));
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), "Clear this chat?");
    click("confirm-no");
    // Read from the store and not from the screen, so this shows that nothing was deleted.
    EXPECT_EQ(await(store->messagesOf(kGroup)).size(), 1u);
    run("clear", kGroup);
    ASSERT_TRUE(until([&] { return find<QPushButton>("confirm-yes") != nullptr; }));
    click("confirm-yes");
    // Deleting goes on after the click, so the store is read again until it is empty.
    EXPECT_TRUE(until([&] { return await(store->messagesOf(kGroup)).empty(); }));
}

TEST_F(ChatMenuTest, AiSheetExplainsARefusalOrOffersItsSettings) {
    // The sheet is opened in three states: AI not allowed and not this user's to change, not
    // allowed but changeable by this user, and allowed.
    server.on("GET", "/api/v1/ai/models", Reply::json(Json{{"models", Json::array({Json{{"id", "m1"}, {"name", "Small"}},
                                                                                     Json{{"id", "m2"}}})}}));
    show(kGroup);
    run("ai", kGroup);
    ASSERT_TRUE(until([&] { return find("ai-not-allowed") != nullptr; }));
    EXPECT_EQ(find<QLabel>("ai-not-allowed")->text(), "The owner of this chat hasn't allowed AI here.");
    // The first sheet has to go, or the next search would find its old label and pass too early.
    navigator->pop();
    settle();
    // The same refusal, but this user may change the policy, so the text says where to turn it on
    // instead of pointing to the owner.
    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"}, {"can_change_policy", true}});
    run("ai", kGroup);
    ASSERT_TRUE(until([&] { return find("ai-not-allowed") != nullptr; }));
    EXPECT_EQ(find<QLabel>("ai-not-allowed")->text(),
              "AI is off for this chat. Turn on \"Members may ask an AI\" in Chat privacy first.");
    navigator->pop();
    settle();

    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                         {"policy", Json{{"ai_allowed", true}}}});
    // Days without the "ai" flag: the AI still counts as off, so the button offers to add it, but
    // the stored 30 replaces the default of 7.
    await(store->setLocal(kGroup, Json{{"ai_days", 30}}));
    await(session->loadCachedChats());
    run("ai", kGroup);
    ASSERT_TRUE(until([&] { return find("ai-save") != nullptr; }));
    EXPECT_EQ(find<QPushButton>("ai-save")->text(), "Add to this chat");
    EXPECT_EQ(find<TextField>("ai-name")->text(), "Zuli");
    EXPECT_TRUE(find<QAbstractButton>("ai-days-30")->isChecked());
    EXPECT_FALSE(find<QAbstractButton>("ai-days-7")->isChecked());
    // No model is stored, so the first one in the server's list is chosen.
    EXPECT_TRUE(find<QAbstractButton>("ai-model-m1")->isChecked());
    EXPECT_EQ(find<QAbstractButton>("ai-model-m2")->text(), "m2") << "a model without a name shows its id";
    screens::save(navigator.get(), "chat-menu-ai");
    // Switched off, the button saves the options only.
    click("ai-on");
    EXPECT_EQ(find<QPushButton>("ai-save")->text(), "Save");
    click("ai-days-1");
    click("ai-model-m2");
    click("ai-save");
    ASSERT_TRUE(until([&] { return json::optInt(local(kGroup), "ai_days") == 1; }));
    EXPECT_EQ(json::optString(local(kGroup), "ai_model"), "m2");
    // Saving with the switch off stores the days and the model, but neither marks the chat as
    // having an AI nor posts a message to it.
    EXPECT_FALSE(local(kGroup).contains("ai"));
    EXPECT_EQ(server.count("POST", QStringLiteral("/api/v1/chats/%1/messages").arg(kGroup)), 0);
}

TEST_F(ChatMenuTest, AiSheetWithoutModelsSaysSo) {
    // A failed request for the models still opens the sheet, with a notice in place of the model
    // choice.
    server.on("GET", "/api/v1/ai/models", Reply::json(Json{{"message", "down"}}, 500));
    putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                         {"policy", Json{{"ai_allowed", true}}}});
    show(kGroup);
    run("ai", kGroup);
    ASSERT_TRUE(until([&] { return find("ai-no-models") != nullptr; }));
    EXPECT_EQ(find<QLabel>("ai-no-models")->text(), "No AI models are set up on the server yet (GROQ_API_KEY).");
    EXPECT_EQ(find("ai-model"), nullptr);
}

TEST_F(ChatMenuTest, SecurityCodeShowsTheCodeTheEncryptionAndEachDevice) {
    // A real key for one device. The other gets a string too short for a full fingerprint and an
    // owner outside the chat; it must still count in the code and in the list.
    const DeviceKeys bea = DeviceKeys::generate();
    server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(kDirect),
              Reply::json(Json{{"my_device_ref", kMyDevice},
                               {"devices", Json::array({Json{{"device_id", 31}, {"member_id", 2}, {"identity_key", bea.publicB64()}},
                                                        Json{{"device_id", 32}, {"member_id", 77}, {"identity_key", "short"}}})}}));
    show(kDirect);
    run("verify", kDirect);
    ASSERT_TRUE(until([&] { return find("security-code") != nullptr; }));
    // The expected code comes from the same rule functions, whose results are checked on their own
    // above. What is tested here is that the sheet feeds them both devices.
    const QStringList groups = safetyGroups({{31, bea.publicB64()}, {32, QStringLiteral("short")}});
    EXPECT_EQ(find("security-code")->accessibleName(), safetyReading(groups));
    EXPECT_EQ(find<QLabel>("encryption-kind")->text(),
              "Encryption: sealed for each device. It moves to MLS when every device in the chat can.");
    EXPECT_EQ(find<QLabel>("device-count")->text(), "It changes when someone adds or removes a device. 2 devices in this chat:");
    EXPECT_EQ(find<Tile>("device-31")->title(), "Bea Marsh");
    // Each device has its own fingerprint next to the code for the whole chat.
    EXPECT_EQ(find<Tile>("device-31")->line(), deviceFingerprint(bea.publicB64()));
    EXPECT_EQ(find<Tile>("device-32")->title(), "Former member");  // its owner is not in the chat any more
    screens::save(navigator.get(), "chat-menu-security");
    navigator->pop();
    settle();

    // Once the send path's list is old it is asked for again, and the code needs it.
    Clock::setNowForTest(Clock::now().addSecs(21));
    // The server now answers with an error. A list still held from the first visit would open the
    // sheet again, so the toast without a code shows that the keys were asked for anew.
    server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(kDirect), Reply::json(Json{{"message", "Offline"}}, 503));
    run("verify", kDirect);
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(find("security-code"), nullptr);
}

}  // namespace
