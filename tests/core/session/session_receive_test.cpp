// Receiving: the cleaning of peer payloads, the inbox pass (duplicates, locked rows, handshake items,
// failures that end the pass), storing by kind, unread counts and notification lines, and the line makers.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/safety/family_places.h"
#include "core/chat/lines.h"
#include "core/store/notify_cache.h"
#include "core/session/payload_clean.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/session/session_services.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Collects the session internals these tests need. It stands outside the anonymous namespace
// below, since in there the same name would be a different class and a friend declaration for this
// one would not match it.
class SessionReceiveProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    // Runs one inbox pass on given items, without a pull or a server answer around it. The items
    // are moved on, so a caller who needs them later passes a copy.
    static QCoro::Task<void> receive(Session& session, Json items) {
        return session.storeInbox(std::move(items));
    }
    // The queue ids waiting to be acknowledged, as a copy that later passes do not change.
    static QSet<qint64> acks(const Session& session) { return session.ackMessages_; }
    static void setVaultPub(Session& session, const QString& pub) { session.vaultPub_ = pub; }
    static QSet<QString> mediaAcks(const Session& session) { return session.mediaAcks_; }
};

namespace {

constexpr qint64 kTheirDevice = 21;
constexpr qint64 kChat = 5;
constexpr qint64 kMe = 7;
constexpr qint64 kThem = 8;
const QString kNow = QStringLiteral("2026-12-17T12:00:00.000Z");
// One minute before noon, the time used wherever a message brings no usable time of its own.
const QString kSentAt = QStringLiteral("2026-12-17T11:59:00.000Z");

// A payload that is refused altogether becomes null, on which contains() is false.
Json cleaned(const Json& payload) {
    return payload::clean(payload).value_or(Json());
}

// ---- Cleaning ----

TEST(PayloadClean, TableOfPeerValues) {
    // With the clock at 12:00 a sender's time may lie up to ten minutes ahead: 12:10:00.000 stays
    // and 12:10:01.000 is dropped.
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
    EXPECT_FALSE(cleaned(Json{{"t", "text"}, {"ts", "2026-12-17T12:10:01.000Z"}}).contains("ts"));
    EXPECT_EQ(cleaned(Json{{"t", "text"}, {"ts", "2026-12-17T12:10:00.000Z"}})["ts"],
              "2026-12-17T12:10:00.000Z");
    EXPECT_FALSE(cleaned(Json{{"ts", "not a time"}}).contains("ts"));
    // Media kinds without a valid media map become text.
    EXPECT_EQ(cleaned(Json{{"t", "image"}})["t"], "text");
    // A numeric media id does not count as an id; in the next line the id is good but the key is a
    // number. Both turn the message into text.
    EXPECT_EQ(cleaned(Json{{"t", "image"}, {"m", {{"media_id", 5}}}})["t"], "text");
    EXPECT_EQ(cleaned(Json{{"t", "voice"}, {"m", {{"media_id", "a"}, {"key", 3}}}})["t"], "text");
    const Json media =
        cleaned(Json{{"t", "image"}, {"m", {{"media_id", "a"}, {"size", 12.7}, {"ms", "x"}, {"th", 1}}}});
    // The id alone makes the map valid. Of the optional fields the fractional size is cut from
    // 12.7 to 12, while a duration in text form and a numeric "th" are dropped without costing the
    // image its kind.
    EXPECT_EQ(media["t"], "image");
    EXPECT_EQ(media["m"], (Json{{"media_id", "a"}, {"size", 12}}));
    // Vote options must all be 0..99; other kinds keep only text options.
    EXPECT_FALSE(cleaned(Json{{"t", "vote"}, {"o", {1, 100}}}).contains("o"));
    // Both ends of the range are allowed. The case above loses its whole list for one bad number,
    // whereas the poll below loses just the entry that is not text.
    EXPECT_EQ(cleaned(Json{{"t", "vote"}, {"o", {0, 99}}})["o"], (Json{0, 99}));
    EXPECT_EQ(cleaned(Json{{"t", "poll"}, {"o", {"a", 1, "b"}}})["o"], (Json{"a", "b"}));
    EXPECT_FALSE(cleaned(Json{{"t", "poll"}, {"o", "a"}}).contains("o"));
    // Emoji length in UTF-16 code units: 16 surrogate pairs are 32 units, a 17th goes over.
    QString emoji;
    for (int i = 0; i < 16; ++i) emoji += QStringLiteral("😀");
    EXPECT_TRUE(cleaned(Json{{"t", "react"}, {"e", emoji}}).contains("e"));
    EXPECT_FALSE(cleaned(Json{{"t", "react"}, {"e", emoji + QStringLiteral("x")}}).contains("e"));
    // Wrong types.
    const Json wrong = cleaned(Json{{"t", 3},
                                    {"b", 4},
                                    {"r", {{"from", 3.9}, {"id", 1}}},
                                    {"lp", "x"},
                                    {"lat", "1"},
                                    {"bg", 1.5},
                                    {"bf", {{"size", "big"}}},
                                    {"label", nullptr}});
    // Fields of the wrong type vanish one by one without spoiling the rest. In "r" the sender 3.9
    // is cut to 3 and the numeric id goes; "bf" loses its size but stays as an empty object; a
    // null label is passed on as null.
    EXPECT_EQ(wrong, (Json{{"r", {{"from", 3}}}, {"bf", Json::object()}, {"label", nullptr}}));
    // Call payloads are left as they are past the time check.
    const Json call{{"t", "call"}, {"b", 4}, {"o", "x"}};
    // In any other kind the number in "b" and the text in "o" would be dropped, as the cases above
    // show.
    EXPECT_EQ(cleaned(call), call);
    EXPECT_FALSE(payload::clean(std::nullopt));
    // The test time is shared by the whole process, so it is reset here or later tests would run
    // at this noon.
    Clock::setNowForTest(std::nullopt);
}

// Times from the server or a peer without a zone are UTC (the tests run in Europe/Berlin, UTC+1).
TEST(PayloadClean, ATimeWithoutAZoneIsUtc) {
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
    // Read as local time in Berlin, 12:30 would be 11:30 UTC and pass, so dropping it proves the
    // reading as UTC.
    EXPECT_FALSE(cleaned(Json{{"ts", "2026-12-17T12:30:00"}}).contains("ts"));
    // 12:05 UTC is within the ten minutes. The accepted text is handed back as it came, without a
    // zone added.
    EXPECT_EQ(cleaned(Json{{"ts", "2026-12-17T12:05:00"}})["ts"], "2026-12-17T12:05:00");
    // With its offset this is 12:05 UTC and stays; 13:30 in the next check is 12:30 UTC and goes.
    EXPECT_EQ(cleaned(Json{{"ts", "2026-12-17T13:05:00+01:00"}})["ts"], "2026-12-17T13:05:00+01:00");
    EXPECT_FALSE(cleaned(Json{{"ts", "2026-12-17T13:30:00+01:00"}}).contains("ts"));
    Clock::setNowForTest(std::nullopt);
}

// ---- Line makers ----

TEST(ReceiveLines, PreviewsListLinesPingsAndMentions) {
    EXPECT_EQ(lines::previewOf("locked", Json::object()), "🔒 Encrypted message");
    // 65000 ms are 65 seconds, shown as 1:05. Without a duration, as in the next check, the
    // brackets are left out too.
    EXPECT_EQ(lines::previewOf("voice", Json{{"media", {{"ms", 65000}}}}), "🎤 Voice note (1:05)");
    EXPECT_EQ(lines::previewOf("voice", Json::object()), "🎤 Voice note");
    // Markers that come in pairs are taken out, while the star that has no partner stays in the
    // text.
    EXPECT_EQ(lines::previewOf("text", Json{{"body", "a *bold* and _it_ * lone"}}), "a bold and it * lone");
    // The list reads "📍 Location" exactly for the texts whose bubble shows a pin.
    const QString pin = QStringLiteral(
        "📍 Location (within 12 m)\nhttps://www.openstreetmap.org/?mlat=52.52&mlon=13.405#map=17/52.52/13.405");
    // Line breaks around the text are tolerated. Each refused variant alters one thing: words
    // after the link, another host, plain http, or a latitude of 95.52, which is beyond 90
    // degrees.
    const std::pair<QString, bool> pins[] = {
        {pin, true},
        {QStringLiteral("\n") + pin + QStringLiteral("\n"), true},
        {pin + " now", false},
        {QString(pin).replace("www.openstreetmap.org", "maps.example"), false},
        {QString(pin).replace("https://", "http://"), false},
        {QString(pin).replace("mlat=52.52", "mlat=95.52"), false},
    };
    for (const auto& [body, isPin] : pins)
        EXPECT_EQ(lines::previewOf("text", Json{{"body", body}}), isPin ? QStringLiteral("📍 Location") : body)
            << body.toStdString();

    const ChatInfo group(
        Json{{"type", "group"}, {"members", Json::array({Json{{"member_id", 8}, {"username", "ann"}}})}});
    const Json row{{"from", 8}, {"body", "hi"}};
    EXPECT_EQ(lines::listLine(group, "text", row), "ann: hi");
    EXPECT_EQ(lines::listLine(group, "text", Json{{"from", 8}, {"body", "hi"}, {"mine", true}}), "You: hi");
    // A locked row gets no name in front, even in a group where the sender is known.
    EXPECT_EQ(lines::listLine(group, "locked", row), "🔒 Encrypted message");
    const ChatInfo anonymous(Json{{"type", "group"},
                                  {"policy", {{"anonymous_names", true}}},
                                  {"members", Json::array({Json{{"member_id", 8}, {"username", "ann"}}})}});
    // The sender is in the member list, but the policy hides names, so the line must not give the
    // name away.
    EXPECT_EQ(lines::listLine(anonymous, "text", row), "hi");
    // System lines name who did it, as the chat shows them; plain ones are whole sentences already.
    struct SystemCase {
        const char* name;
        Json row;
        // Points to one of the two chats above, which outlive the table.
        const ChatInfo* chat;
        QString line;
    };
    const Json family{{"from", 8}, {"body", "made this a family group"}};
    // The same sentence is put through different senders and chats. Member 99 is not in the list,
    // so the line goes without a name instead of showing an id.
    const std::vector<SystemCase> systems = {
        {"a member's", family, &group, "ann made this a family group"},
        {"mine", Json{{"from", 8}, {"body", "made this a family group"}, {"mine", true}}, &group,
         "You made this a family group"},
        {"plain", Json{{"from", 8}, {"body", "Messages are end-to-end encrypted."}, {"plain", true}}, &group,
         "Messages are end-to-end encrypted."},
        {"names hidden", family, &anonymous, "made this a family group"},
        {"unknown sender", Json{{"from", 99}, {"body", "made this a family group"}}, &group, "made this a family group"},
    };
    for (const SystemCase& c : systems) EXPECT_EQ(lines::listLine(*c.chat, "system", c.row), c.line) << c.name;
    EXPECT_EQ(lines::pingLine(group, 8, "is here"), "ann is here");
    // Without a chat there is no member list to take the name from, so the bare text is used.
    EXPECT_EQ(lines::pingLine(std::nullopt, 8, "is here"), "is here");

    // Case does not matter and punctuation ends a name. A letter right before the @ rules the
    // mention out, and so does a letter or underscore that continues the name after it, as in
    // @anna or @ann_x.
    EXPECT_TRUE(lines::mentions("hey @ANN!", "ann"));
    EXPECT_TRUE(lines::mentions("@ann", "ann"));
    EXPECT_FALSE(lines::mentions("mail@ann", "ann"));
    EXPECT_FALSE(lines::mentions("@anna", "ann"));
    EXPECT_FALSE(lines::mentions("@ann_x", "ann"));
    // The two calls differ in the flag alone, so it decides whether @everyone counts as a mention.
    EXPECT_TRUE(lines::highlight("text", Json{{"body", "@everyone up"}}, true, "bob", std::nullopt));
    EXPECT_FALSE(lines::highlight("text", Json{{"body", "@everyone up"}}, false, "bob", std::nullopt));
    // A reply to member 7, given as my id in the last argument, highlights without any mention,
    // here for an image and with the flag off.
    EXPECT_TRUE(lines::highlight("image", Json{{"reply", {{"from", 7}}}}, false, "bob", 7));
}

// ---- The inbox pass ----

class SessionReceiveTest : public test::SessionHarness {
protected:
    // The key pair of the other person's device; keysAnswer() publishes its public half under
    // device 21.
    DeviceKeys theirs = DeviceKeys::generate();
    // Counted up before use, so the first item built in a test has queue id 1. The acknowledgement
    // checks rely on these numbers, so the order in which items are built matters.
    int queueId = 0;

    void SetUp() override {
        server.on("GET", "/api/v1/chats/5/keys", Reply::json(keysAnswer()));
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_receive"));
        // item() seals to the session's own device key, so the keys must be loaded before a test
        // builds its first item.
        await(SessionReceiveProbe::loadKeys(*session));
    }

    Json keysAnswer() const {
        return Json{{"devices",
                     Json::array({Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }
    // A direct chat unless extra says otherwise. Setting my member id last makes sure that items
    // from member 7 count as mine, whatever the caller passed in local.
    void addChat(Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", kChat}, {"type", "direct"}};
        chat.update(extra);
        await(store->putChat(kChat, chat));
        local["my_member"] = kMe;
        await(store->setLocal(kChat, local));
        await(session->loadCachedChats());
    }
    // An inbox item sealed for this device.
    Json item(const QString& id, const Json& payload, std::optional<qint64> sender = kThem) {
        // This device is the sole recipient, so a session with other keys could not open the item.
        const QMap<qint64, QString> to{{kMyDevice, session->keys()->publicB64()}};
        return itemWith(id, Sealed::seal(payload, to), sender);
    }
    // Takes the ciphertext as it is, which lets tests pass garbage or handshake prefixes. With no
    // sender given the field is left out entirely, not set to null.
    Json itemWith(const QString& id, const QString& ciphertext, std::optional<qint64> sender = kThem) {
        Json entry{{"queue_id", ++queueId},
                   {"chat_id", kChat},
                   {"message_id", id},
                   {"ciphertext", ciphertext},
                   {"sent_at", kSentAt}};
        if (sender) entry["sender_member_id"] = *sender;
        return entry;
    }
    // Runs the pass to its end before returning; an exception that ends the pass comes out here.
    void receive(Json items) { await(SessionReceiveProbe::receive(*session, std::move(items))); }
    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    Json chatLocal() { return ChatInfo(*await(store->chat(kChat))).local(); }
    // The count is removed from the chat when nothing is unread, so a missing value means 0.
    qint64 unread() { return json::optInt(chatLocal(), "unread").value_or(0); }
};

TEST_F(SessionReceiveTest, TextIsStoredCountedAndAnnounced) {
    addChat();
    // The spy has to exist before the pass, since it records just the signals sent after it was
    // made.
    QSignalSpy banners(session.get(), &Session::banner);
    // The sender's time is one second beyond the ten minutes allowed, so it is dropped.
    receive(
        Json::array({item("m1", Json{{"t", "text"}, {"b", "hello"}, {"ts", "2026-12-17T12:10:01.000Z"}})}));
    const Json stored = row("m1");
    EXPECT_EQ(stored["kind"], "text");
    EXPECT_EQ(stored["body"], "hello");
    EXPECT_EQ(stored["from"], kThem);
    EXPECT_EQ(stored["mine"], false);
    EXPECT_EQ(json::text(stored["at"]), kSentAt) << "a sender time too far ahead gives way to the server's";
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(chatLocal()["last_text"], "hello");
    ASSERT_EQ(banners.size(), 1);
    // Argument 1 of the signal is the text of the notification.
    EXPECT_EQ(banners[0][1].toString(), "hello");
    EXPECT_EQ(SessionReceiveProbe::acks(*session), QSet<qint64>{1});
}

TEST_F(SessionReceiveTest, DuplicatesAreSkippedAndHandshakesStoreNothingButBothAreAcknowledged) {
    addChat();
    receive(Json::array({item("m1", Json{{"t", "text"}, {"b", "one"}})}));
    // Made after the first message, so that message's banner is not counted.
    QSignalSpy banners(session.get(), &Session::banner);
    // The repeated id arrives under a new queue id, followed by two handshake items told apart by
    // their prefix.
    receive(Json::array({item("m1", Json{{"t", "text"}, {"b", "again"}}), itemWith("w1", "mlsw:AAAA"),
                         itemWith("c1", "mlsc:AAAA")}));
    EXPECT_EQ(row("m1")["body"], "one");
    EXPECT_FALSE(await(store->hasMessage("w1")) || await(store->hasMessage("c1")));
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(banners.size(), 0);
    // Queue ids 1 to 4 are all there. An item that stores no row must still be acknowledged, or it
    // would be delivered again and again.
    EXPECT_EQ(SessionReceiveProbe::acks(*session), (QSet<qint64>{1, 2, 3, 4}));
}

TEST_F(SessionReceiveTest, UnopenableItemBecomesALockedUnreadRow) {
    addChat();
    // Sealed for device 99 alone, this envelope is well formed but holds nothing for this device.
    // The second item is no envelope at all. Both must end as the same kind of row.
    const QMap<qint64, QString> elsewhere{{99, DeviceKeys::generate().publicB64()}};
    receive(
        Json::array({itemWith("m1", Sealed::seal(Json{{"b", "x"}}, elsewhere)), itemWith("m2", "garbage")}));
    for (const QString id : {"m1", "m2"}) {
        EXPECT_EQ(row(id)["kind"], "locked");
        EXPECT_EQ(row(id)["body"], "Couldn't decrypt this message on this device.");
    }
    EXPECT_EQ(unread(), 2);
    EXPECT_EQ(chatLocal()["last_text"], "🔒 Encrypted message");
    EXPECT_EQ(SessionReceiveProbe::acks(*session), (QSet<qint64>{1, 2}));
}

// Envelopes are opened ahead of the pass in slices: a backlog longer than a slice, with items that do not
// open among them, still gives every message its own text, in order.
TEST_F(SessionReceiveTest, ALongBacklogGivesEveryMessageItsOwnText) {
    addChat();
    const QMap<qint64, QString> elsewhere{{99, DeviceKeys::generate().publicB64()}};
    constexpr int kItems = 600;
    Json items = Json::array();
    for (int i = 0; i < kItems; ++i) {
        const QString id = QStringLiteral("m%1").arg(i);
        const Json payload{{"t", "text"}, {"b", QStringLiteral("text %1").arg(i)}};
        // Seven of the 600 items, number 5, 102 and so on up to 587, cannot be opened. They lie
        // spread over the backlog, so a result assigned one place off would show up as a wrong
        // text or kind.
        items.push_back(i % 97 == 5 ? itemWith(id, Sealed::seal(payload, elsewhere)) : item(id, payload));
    }
    receive(std::move(items));
    for (int i = 0; i < kItems; ++i) {
        const Json stored = row(QStringLiteral("m%1").arg(i));
        if (i % 97 == 5) {
            EXPECT_EQ(stored["kind"], "locked") << i;
        } else {
            EXPECT_EQ(json::text(stored["body"]), QStringLiteral("text %1").arg(i));
        }
    }
    // The locked rows count as unread like the others.
    EXPECT_EQ(unread(), kItems);
    EXPECT_EQ(SessionReceiveProbe::acks(*session).size(), kItems);
}

// One pass that stores its rows together still reads as items handled one after another: a message twice
// is one row, a reaction and an edit find the messages just before them, banners come in order.
TEST_F(SessionReceiveTest, ControlsAndRepeatsInOnePassSeeTheMessagesBeforeThem) {
    addChat();
    QSignalSpy banners(session.get(), &Session::banner);
    // Six items in a single pass, with queue ids 1 to 6 in this order. The reaction and the edit
    // refer to rows that the same pass has only just taken in.
    receive(Json::array({item("m1", Json{{"t", "text"}, {"b", "first"}}),
                         item("m1", Json{{"t", "text"}, {"b", "first again"}}),
                         item("m2", Json{{"t", "text"}, {"b", "second"}}),
                         item("r1", Json{{"t", "react"}, {"id", "m1"}, {"e", "👍"}}),
                         item("e1", Json{{"t", "edit"}, {"id", "m2"}, {"b", "second, edited"}}),
                         item("m3", Json{{"t", "text"}, {"b", "third"}})}));
    EXPECT_EQ(row("m1")["body"], "first");
    // Reactions are kept by the member who sent them, here "8", one entry per member.
    EXPECT_EQ(row("m1")["reactions"], (Json{{std::to_string(kThem), "👍"}}));
    EXPECT_EQ(row("m2")["body"], "second, edited");
    EXPECT_EQ(row("m3")["body"], "third");
    // The three messages count; the repeat, the reaction and the edit do not.
    EXPECT_EQ(unread(), 3);
    EXPECT_EQ(chatLocal()["last_text"], "third");
    ASSERT_EQ(banners.size(), 3);
    // The second banner shows the text from before the edit, as it would if the items had come one
    // by one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(banners[i][1].toString(), (QStringList{"first", "second", "third"}[i]));
    EXPECT_EQ(SessionReceiveProbe::acks(*session), (QSet<qint64>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SessionReceiveTest, AFailingOpenEndsThePassAndLeavesTheRestForLater) {
    addChat();
    // Replaces the answer from SetUp with a 200 that is not JSON. The "mls1:" item needs the
    // chat's keys and so runs into it, while sealed items open without asking.
    server.on("GET", "/api/v1/chats/5/keys", Reply::raw("not json", 200, "text/plain"));
    Json items = Json::array(
        {item("m1", Json{{"b", "first"}}), itemWith("m2", "mls1:AAAA"), item("m3", Json{{"b", "third"}})});
    EXPECT_THROW(receive(items), ApiException);
    // What was handled before the failure stays stored; m2 and m3 are not touched, so the messages
    // keep their order when they come again.
    EXPECT_TRUE(await(store->hasMessage("m1")));
    EXPECT_FALSE(await(store->hasMessage("m2")) || await(store->hasMessage("m3")));
    // Just the first item is acknowledged, which leaves the other two on the server for a later
    // pass.
    EXPECT_EQ(SessionReceiveProbe::acks(*session), QSet<qint64>{1});
}

TEST_F(SessionReceiveTest, AnMlsItemOfAChatWhoseKeysAreRefusedIsLockedNotRedeliveredForever) {
    addChat();
    // A 404 is a clear refusal that would repeat on each try, unlike the broken answer in the test
    // before. The pass therefore goes on, stores a locked row and acknowledges the item.
    server.on("GET", "/api/v1/chats/5/keys", Reply::json(Json{{"errors", "not found"}}, 404));
    receive(Json::array({itemWith("m1", "mls1:AAAA")}));
    EXPECT_EQ(row("m1")["kind"], "locked");
    EXPECT_EQ(SessionReceiveProbe::acks(*session), QSet<qint64>{1});
}

// One line of the notice table: how the chat is set up, which message arrives, and whether it
// should raise the unread count and show a banner.
struct NoticeCase {
    const char* name;
    // Null here or in local stands for an empty object; the loop puts that in before calling
    // addChat().
    Json chat;
    Json local;
    Json payload;
    bool openInFront;
    // The lock of the whole app, not of the chat.
    bool locked;
    bool unread;
    bool banner;
};

TEST_F(SessionReceiveTest, UnreadAndNotificationTable) {
    const Json text{{"t", "text"}, {"b", "hi"}};
    // My own name in capitals and followed by a full stop, which still counts as a mention.
    const Json mention{{"t", "text"}, {"b", "look @ALICE."}};
    // A message goes uncounted just when its chat is open in front and the app is not locked.
    // Muting stops the banner but not the count; a mention breaks through unless "mute_hl" is
    // false. A request is silent in a group but announced in a direct chat, and a system line
    // needs "ping" for its banner.
    const std::vector<NoticeCase> cases = {
        {"plain", {}, {}, text, false, false, true, true},
        {"open chat in front", {}, {}, text, true, false, false, false},
        {"open chat behind the app lock", {}, {}, text, true, true, true, true},
        {"muted", {}, {{"muted", true}}, text, false, false, true, false},
        {"muted with a mention", {}, {{"muted", true}}, mention, false, false, true, true},
        {"muted, highlights off",
         {},
         {{"muted", true}, {"mute_hl", false}},
         mention,
         false,
         false,
         true,
         false},
        {"group request", {{"type", "group"}, {"request", true}}, {}, text, false, false, true, false},
        {"direct request", {{"request", true}}, {}, text, false, false, true, true},
        {"system without ping", {}, {}, Json{{"t", "system"}, {"b", "joined"}}, false, false, true, false},
        {"system ping",
         {},
         {},
         Json{{"t", "system"}, {"b", "joined"}, {"ping", true}},
         false,
         false,
         true,
         true},
    };
    int n = 0;
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fresh chat keeps the unread count and the flags of one case out of the
        // next.
        await(store->removeChat(kChat));
        addChat(c.chat.is_null() ? Json::object() : c.chat, c.local.is_null() ? Json::object() : c.local);
        session->setOpenChat(c.openInFront ? std::optional<qint64>(kChat) : std::nullopt);
        // The hook is static and holds a reference to the current case, so it has to be replaced
        // once the loop is over.
        Session::appLocked = [&c] { return c.locked; };
        QSignalSpy banners(session.get(), &Session::banner);
        // Each case needs a message id of its own, because a repeated one would be skipped as a
        // duplicate.
        receive(Json::array({item(QStringLiteral("n%1").arg(++n), c.payload)}));
        EXPECT_EQ(unread(), c.unread ? 1 : 0);
        EXPECT_EQ(banners.size(), c.banner ? 1 : 0);
    }
    // Without this reset later tests would call a lambda whose case no longer exists.
    Session::appLocked = [] { return false; };
    session->setOpenChat(std::nullopt);
}

TEST_F(SessionReceiveTest, HiddenChatRowIsSealedCountedAndSilent) {
    addChat(Json::object(), Json{{"vault", true}});
    // Only the public half reaches the session: it can seal rows for the vault but not open them
    // again.
    SessionReceiveProbe::setVaultPub(*session, DeviceKeys::generate().publicB64());
    QSignalSpy banners(session.get(), &Session::banner);
    receive(Json::array({item("m1", Json{{"b", "secret"}})}));
    // message() finds nothing it can read while hasMessage() knows the id. Both checks together
    // show a row that is present and sealed.
    EXPECT_FALSE(await(store->message("m1")));
    EXPECT_TRUE(await(store->hasMessage("m1")));
    EXPECT_EQ(chatLocal()["last_text"], "Hidden");
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(banners.size(), 0);
    // A redelivery finds the sealed row and is skipped, yet acknowledged.
    receive(Json::array({item("m1", Json{{"b", "secret"}})}));
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(SessionReceiveProbe::acks(*session), (QSet<qint64>{1, 2}));
}

// A hidden chat's rows and files never land in the clear: the vault's key is read from the store when the
// session holds none yet, and without any vault they are not kept at all (a file is then not acknowledged,
// so the server keeps it).
TEST_F(SessionReceiveTest, HiddenChatRowsAndFilesAreSealedEvenBeforeTheSessionHasTheVaultKey) {
    addChat(Json::object(), Json{{"vault", true}});
    // Both media ids serve the same sealed bytes under one key, so the two halves of the test
    // differ just in whether a vault exists.
    const auto [sealed, key] = Sealed::encryptBytes(QByteArray("hidden picture"));
    server.on("GET", "/api/v1/media/p1", Reply::raw(sealed));
    server.on("GET", "/api/v1/media/p2", Reply::raw(sealed));

    receive(Json::array({item("m1", Json{{"b", "no vault yet"}})}));
    // Neither the session nor the store has a vault key at this point, so the row is dropped
    // instead of being written in the clear.
    EXPECT_FALSE(await(store->hasMessage("m1")));
    // The caller still gets the picture; it is the keeping and the acknowledging that are left
    // out.
    EXPECT_EQ(await(session->fetchFile(kChat, Json{{"media_id", "p1"}, {"key", key}})), "hidden picture");
    EXPECT_FALSE(await(store->file("p1")));
    EXPECT_TRUE(SessionReceiveProbe::mediaAcks(*session).isEmpty());

    const DeviceKeys vault = DeviceKeys::generate();
    // The key goes into the store alone, not into the session, so the next pass has to look it up
    // there.
    await(store->setMeta(QStringLiteral("vault"), Json{{"pub", vault.publicB64()}}));
    receive(Json::array({item("m2", Json{{"b", "secret"}})}));
    EXPECT_FALSE(await(store->message("m2")));
    EXPECT_TRUE(await(store->hasMessage("m2")));
    EXPECT_EQ(await(session->fetchFile(kChat, Json{{"media_id", "p2"}, {"key", key}})), "hidden picture");
    // Without the vault's keys the file reads as absent; the next line opens the same file with
    // them.
    EXPECT_FALSE(await(store->file("p2")));
    EXPECT_EQ(await(store->file("p2", vault)), "hidden picture");
    EXPECT_EQ(chatLocal()["last_text"], "Hidden");
    // The dropped message m1 is acknowledged all the same, unlike the file p1.
    EXPECT_EQ(SessionReceiveProbe::acks(*session), (QSet<qint64>{1, 2}));
}

TEST_F(SessionReceiveTest, ExpiryCountsFromAServerTimeWithoutAZoneAsUtc) {
    addChat(Json{{"policy", {{"disappearing_seconds", 3600}}}});
    Json entry = item("m1", Json{{"b", "brief"}});
    // The zone is taken off the server's time. Read as UTC, 11:59 plus 3600 seconds gives 12:59;
    // read as Berlin time it would give 11:59.
    entry["sent_at"] = "2026-12-17T11:59:00";
    receive(Json::array({entry}));
    EXPECT_EQ(row("m1")["expires"], "2026-12-17T12:59:00.000Z");
}

TEST_F(SessionReceiveTest, CallsGoToTheHookOnceAndLocationsLeaveNoRow) {
    addChat();
    int calls = 0;
    session->onCallSignal = [&](qint64, std::optional<qint64> sender, bool mine, Json signal) {
        ++calls;
        EXPECT_EQ(sender, kThem);
        EXPECT_FALSE(mine);
        // The payload has no time of its own, so the signal is handed on with the server's sending
        // time filled in.
        EXPECT_EQ(json::text(signal["ts"]), kSentAt);
    };
    const Json call = item("c1", Json{{"t", "call"}, {"b", ""}});
    // The location has no sender, a case the pass must accept.
    receive(Json::array({call, item("l1", Json{{"t", "loc"}, {"lat", 1.5}, {"lng", 2.5}}, std::nullopt)}));
    // The same call signal again (a redelivery the store never saw) is not handed over twice.
    Json again = call;
    // The message id stays and the queue id changes, as in a real redelivery. No row was stored
    // for the call, so the session has to recognise it by other means than the message table.
    again["queue_id"] = 99;
    receive(Json::array({again}));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(await(store->hasMessage("c1")) || await(store->hasMessage("l1")));
    // The locations are kept as JSON text inside the chat's local data, so they have to be parsed
    // a second time.
    const Json locations = json::parse(json::string(chatLocal(), "locations").toUtf8()).value_or(Json());
    // A position without a sender goes under the key "-1", with its "from" left null.
    EXPECT_EQ(locations["-1"]["lat"], 1.5);
    EXPECT_TRUE(locations["-1"]["from"].is_null());
    EXPECT_EQ(unread(), 0);
}

TEST_F(SessionReceiveTest, MyOwnDevicesMessagesAreMineAndNotCounted) {
    addChat();
    QSignalSpy banners(session.get(), &Session::banner);
    // The sender is my own member id, which addChat() stored with the chat; that comparison makes
    // the row mine.
    receive(Json::array({item("m1", Json{{"b", "from my phone"}}, kMe)}));
    EXPECT_EQ(row("m1")["mine"], true);
    EXPECT_EQ(row("m1")["status"], 1);
    // My own line starts with "You:" even in a direct chat, where the other person's lines carry
    // no name.
    EXPECT_EQ(chatLocal()["last_text"], "You: from my phone");
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(banners.size(), 0);
}

// ---- Media, family places and big files ----

TEST_F(SessionReceiveTest, AutomaticDownloadsFollowKindSettingAndViewOnce) {
    addChat();
    const auto [sealed, key] = Sealed::encryptBytes(QByteArray("picture bytes"));
    // A peer's media id is one path segment, whatever it holds.
    const QString tricky = QStringLiteral("p/../../me?x=1#y");
    for (const QString& id :
         {tricky, QStringLiteral("voice1"), QStringLiteral("later"), QStringLiteral("once")})
        server.on("GET", "/api/v1/media/" + id, Reply::raw(sealed));
    auto media = [&](const QString& id) { return Json{{"media_id", id}, {"key", key}}; };
    Json viewOnce = media("once");
    viewOnce["once"] = true;

    receive(Json::array({item("m1", Json{{"t", "image"}, {"m", media(tricky)}}),
                         item("m2", Json{{"t", "image"}, {"m", viewOnce}})}));
    // The download goes on after the pass has returned, so the test has to wait for the file.
    ASSERT_TRUE(test::waitUntil([&] { return await(store->file(tricky)).has_value(); }));
    EXPECT_EQ(*await(store->file(tricky)), "picture bytes");
    const QList<test::Request> fetched = server.requests("GET", "/api/v1/media/" + tricky);
    ASSERT_EQ(fetched.size(), 1);
    // The recorded path alone would look right either way; the raw request shows that the slashes
    // and the question mark were escaped.
    EXPECT_FALSE(fetched[0].rawTarget.mid(QByteArray("/api/v1/media/").size()).contains('/'));
    EXPECT_FALSE(fetched[0].rawTarget.contains('?'));
    // The view-once picture from the same pass was neither fetched nor acknowledged.
    EXPECT_EQ(SessionReceiveProbe::mediaAcks(*session), QSet<QString>{tricky});

    // With automatic download off a voice note is still fetched, an image is not.
    await(store->setMeta(QStringLiteral("auto_download"), false));
    receive(Json::array({item("m3", Json{{"t", "voice"}, {"m", media("voice1")}}),
                         item("m4", Json{{"t", "image"}, {"m", media("later")}})}));
    ASSERT_TRUE(test::waitUntil([&] { return await(store->file("voice1")).has_value(); }));
    // The condition never holds, so this simply waits 100 ms and gives an unwanted download time
    // to reach the server before the counts are checked.
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(server.count("GET", "/api/v1/media/later"), 0);
    EXPECT_EQ(server.count("GET", "/api/v1/media/once"), 0) << "view-once media waits to be opened";
}

TEST_F(SessionReceiveTest, FetchFileTellsWhyAFileCannotBeHad) {
    addChat();
    await(store->putFile(QStringLiteral("kept"), kChat, QByteArray("kept bytes")));
    // A stored file needs neither a key nor a server; no route is registered for this id.
    EXPECT_EQ(await(session->fetchFile(kChat, Json{{"media_id", "kept"}})), "kept bytes");

    // Gives back the exception so its text and status can be checked, or nullopt if the fetch
    // worked. Other kinds of exception pass through and fail the test.
    auto failure = [&](const Json& media) -> std::optional<ApiException> {
        try {
            await(session->fetchFile(kChat, media));
        } catch (const ApiException& error) {
            return error;
        }
        return std::nullopt;
    };
    const std::optional<ApiException> neverSent = failure(Json{{"media_id", "local-abc"}});
    ASSERT_TRUE(neverSent);
    EXPECT_EQ(neverSent->message(), "This file didn't finish sending, and this device no longer has it.");
    server.on("GET", "/api/v1/media/gone", Reply::json(Json{{"detail", "Not found."}}, 410));
    const std::optional<ApiException> gone = failure(Json{{"media_id", "gone"}, {"key", "x"}});
    ASSERT_TRUE(gone);
    // The server said 410, but the caller sees 404, so "gone" and "not found" are handled as one
    // case.
    EXPECT_EQ(gone->status(), 404);
    EXPECT_EQ(gone->message(),
              "This file is no longer on the server, and your other devices don't have it. "
              "Ask the sender to send it again.");

    // A wrong key is its own failure, and nothing is kept or acknowledged.
    server.on("GET", "/api/v1/media/bad", Reply::raw(Sealed::encryptBytes(QByteArray("x")).first));
    // A valid key from a separate encryption: well formed, but it does not fit the bytes served.
    const QString otherKey = Sealed::encryptBytes(QByteArray("y")).second;
    EXPECT_THROW(await(session->fetchFile(kChat, Json{{"media_id", "bad"}, {"key", otherKey}})),
                 std::exception);
    EXPECT_FALSE(await(store->file("bad")));
    EXPECT_TRUE(SessionReceiveProbe::mediaAcks(*session).isEmpty());
}

TEST_F(SessionReceiveTest, FamilyPlacesAndBigFileManifestsGoToTheirOwners) {
    addChat(Json{{"type", "group"}});
    // The blank name makes this entry invalid, yet it still uses up one of the ten places read.
    Json places = Json::array({Json{{"id", "bad"}, {"n", "  "}, {"lat", 1.0}, {"lng", 2.0}}});
    // With the invalid one there are twelve entries. The first ten are that one and the places 0
    // to 8, so nine are kept and 9 and 10 are never looked at.
    for (int i = 0; i < 11; ++i)
        places.push_back(
            Json{{"id", std::to_string(i)}, {"n", "Place"}, {"lat", 52.5}, {"lng", 13.4}, {"r", 10}});
    const QString newer = QStringLiteral("2026-12-17T11:58:00.000Z");
    receive(Json::array(
        {item("p1", Json{{"t", "system"}, {"b", "Places changed"}, {"fp", places}, {"ts", newer}})}));
    const QList<FamilyPlace> kept = FamilyPlaces::of(session->chatById(kChat));
    ASSERT_EQ(kept.size(), 9) << "only the first ten entries are read, and an unnamed one is skipped";
    // The radius of 10 that was sent is raised to 50, the smallest one kept.
    EXPECT_EQ(kept[0].r, 50);
    // The list is dated by the sender's time, 11:58, not by the server's 11:59. Later lists are
    // compared with this value.
    EXPECT_EQ(chatLocal()["family_places_at"], newer.toStdString());
    EXPECT_EQ(row("p1")["kind"], "system");

    // An older list does not replace a newer one.
    receive(Json::array(
        {item("p2", Json{{"t", "system"}, {"fp", Json::array()}, {"ts", "2026-12-17T11:00:00.000Z"}})}));
    // The empty list was dated 11:00, before the stored 11:58; had it been applied, no place would
    // be left.
    EXPECT_EQ(FamilyPlaces::of(session->chatById(kChat)).size(), 9);

    const std::string hash(44, 'A');
    const std::string t1(32, 'a'), t2(32, 'b');
    // 2500 bytes in pieces of 1024 make three pieces, the last with 452 bytes, so three hashes are
    // needed. The second item below gives one for the same size and is refused.
    const Json manifest{{"tid", t1}, {"name", "disk.iso"}, {"size", 2500}, {"ps", 1024}, {"h", {hash, hash, hash}}};
    receive(Json::array(
        {item("b1", Json{{"t", "bigfile"}, {"b", ""}, {"bf", manifest}}),
         item("b2", Json{{"t", "bigfile"},
                         {"bf", {{"tid", t2}, {"name", "x"}, {"size", 2500}, {"ps", 1024}, {"h", {hash}}}}})}));
    const BigFile* transfer = session->p2p().byId(QString::fromStdString(t1));
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->chat, kChat);
    // The manifest comes back unchanged, so it can be passed on as it was received.
    EXPECT_EQ(transfer->manifest(), manifest);
    EXPECT_FALSE(session->p2p().byId(QString::fromStdString(t2)))
        << "a manifest whose hashes do not cover the size does not read";
    // The refused manifest costs the message its transfer but not its row in the chat.
    EXPECT_EQ(row("b2")["kind"], "bigfile");
}

TEST_F(SessionReceiveTest, StatusPostsDeletionsAndViewsAreKeptByTheirRules) {
    addChat();
    constexpr qint64 kOtherChat = 6;
    await(store->putChat(kOtherChat, Json{{"id", kOtherChat}, {"type", "direct"}}));
    await(store->setLocal(kOtherChat, Json{{"my_member", kMe}}));
    await(session->loadCachedChats());
    // Moves an item to another chat while keeping its sealed payload, which works because the chat
    // is named outside the ciphertext.
    auto from = [&](Json entry, qint64 chatId) {
        entry["chat_id"] = chatId;
        return entry;
    };
    auto sids = [&] {
        QStringList out;
        for (const Json& record : session->statuses()) out << json::string(record, "sid");
        return out;
    };

    // Four items in one pass. The second post is dated 11:58 the day before, so its day ended two
    // minutes before the test's noon. The last two come through chat 6 and must not touch the post
    // that belongs to chat 5.
    receive(
        Json::array({item("s1", Json{{"t", "status"}, {"sid", "a"}, {"b", "sunny"}, {"bg", 3}}),
                     item("s2", Json{{"t", "status"}, {"sid", "old"}, {"ts", "2026-12-16T11:58:00.000Z"}}),
                     // The same id through another chat neither replaces nor deletes the post.
                     from(item("s3", Json{{"t", "status"}, {"sid", "a"}, {"b", "forged"}}), kOtherChat),
                     from(item("s4", Json{{"t", "status_del"}, {"sid", "a"}}), kOtherChat)}));
    ASSERT_EQ(sids(), QStringList{"a"}) << "a post older than a day is not kept";
    const Json post = session->statuses().front();
    EXPECT_EQ(post["b"], "sunny");
    EXPECT_EQ(post["chat_id"], kChat);
    // One day after the sending time of 11:59, since the post gave no time of its own.
    EXPECT_EQ(post["exp"], "2026-12-18T11:59:00.000Z");
    EXPECT_FALSE(await(store->hasMessage("s1"))) << "status items leave no message row";

    // My own post is put straight into the store, so there is something the others can have seen.
    await(store->putStatus(Json{
        {"sid", "mine"}, {"mine", true}, {"b", ""}, {"at", kSentAt}, {"exp", "2026-12-18T11:59:00.000Z"}}));
    // The second view arrives after the first and must not overwrite its time. The third comes
    // from my own member id. The deletion comes through chat 5, where the post belongs, and so
    // takes effect.
    receive(Json::array(
        {item("v1", Json{{"t", "status_seen"}, {"sid", "mine"}, {"ts", "2026-12-17T11:59:30.000Z"}}),
         item("v2", Json{{"t", "status_seen"}, {"sid", "mine"}}),
         from(item("v3", Json{{"t", "status_seen"}, {"sid", "mine"}}, kMe), kOtherChat),
         item("d1", Json{{"t", "status_del"}, {"sid", "a"}})}));
    ASSERT_EQ(sids(), QStringList{"mine"});
    // Views are kept by chat id, here "5", and not by the member id 8 of the sender.
    EXPECT_EQ(session->statuses().front()["seen_by"], (Json{{"5", "2026-12-17T11:59:30.000Z"}}))
        << "the first view per chat is kept, and my own devices' views are not views";
}

TEST_F(SessionReceiveTest, MyOwnPostFromSeveralChatsIsOneRecordThatMyDeletionRemoves) {
    addChat();
    for (qint64 other : {6, 16}) {
        await(store->putChat(other, Json{{"id", other}, {"type", "direct"}}));
        await(store->setLocal(other, Json{{"my_member", kMe}}));
    }
    await(session->loadCachedChats());
    auto from = [&](Json entry, qint64 chatId) {
        entry["chat_id"] = chatId;
        return entry;
    };
    const Json own{{"t", "status"}, {"sid", "st-3-1"}, {"b", "hello"}, {"bg", 5}};
    // One post with the same "sid" arrives through chats 5, 6 and 16, each time under a different
    // message id, so the duplicate check on messages cannot merge it.
    receive(Json::array({item("o1", own, kMe), from(item("o2", own, kMe), 6), from(item("o3", own, kMe), 16)}));
    ASSERT_EQ(session->statuses().size(), 1);
    const Json record = session->statuses().front();
    EXPECT_EQ(record["mine"], true);
    // A post of mine belongs to no single chat, so no chat id is stored with it.
    EXPECT_FALSE(record.contains("chat_id"));
    EXPECT_EQ(unread(), 0);

    // The sender here is the other person, as item() assumes by default.
    receive(Json::array({from(item("x1", Json{{"t", "status_del"}, {"sid", "st-3-1"}}), 6)}));
    EXPECT_EQ(session->statuses().size(), 1) << "someone else cannot delete my post";
    // The sender is now me, and the chat is 16, not the one the post first came through. For my
    // own posts the chat does not matter.
    receive(Json::array({from(item("x2", Json{{"t", "status_del"}, {"sid", "st-3-1"}}, kMe), 16)}));
    EXPECT_TRUE(session->statuses().isEmpty()) << "my deletion from another of my devices";
}

TEST_F(SessionReceiveTest, OthersPostsAndViewsInAGroupAreIgnored) {
    addChat(Json{{"type", "group"}});
    await(store->putStatus(Json{
        {"sid", "mine"}, {"mine", true}, {"b", ""}, {"at", kSentAt}, {"exp", "2026-12-18T11:59:00.000Z"}}));
    // Three items in a group: another member's post, another member's view of my post, and a post
    // of my own. Being mine lets the last one through.
    receive(Json::array({item("g1", Json{{"t", "status"}, {"sid", "g"}, {"b", "group post"}}),
                         item("g2", Json{{"t", "status_seen"}, {"sid", "mine"}}),
                         item("g3", Json{{"t", "status"}, {"sid", "own"}}, kMe)}));
    QStringList sids;
    for (const Json& record : session->statuses()) sids << json::string(record, "sid");
    EXPECT_EQ(sids, (QStringList{"mine", "own"}));
    EXPECT_FALSE(session->statuses().front().contains("seen_by"));
}

TEST_F(SessionReceiveTest, AnUnknownChatIsFetchedAndAnAnonymousOneJoinedUnderItsOwnKey) {
    constexpr qint64 kNewChat = 9;
    // A value beyond 32 bits; cut to 32 it would turn into 5, so a narrow integer on the way would
    // be noticed.
    constexpr qint64 kMyRef = (qint64{1} << 40) + 5;
    // The chat is not in the store, so the pass has to fetch it before it can keep the message.
    server.on("GET", "/api/v1/chats/9",
              Reply::json(Json{{"chat",
                                {{"id", kNewChat},
                                 {"type", "group"},
                                 {"policy", {{"anonymous_names", true}}},
                                 {"members", Json::array({Json{{"member_id", kMe}, {"you", true}}})}}}}));
    // The first answer says that no key for this chat exists yet. The second, served after the key
    // has been sent, confirms it and gives the reference this device goes by in the chat.
    server.onSequence(
        "GET", "/api/v1/chats/9/keys",
        {Reply::json(Json{{"anonymous", true}, {"my_chat_key", false}, {"devices", Json::array()}}),
         Reply::json(Json{{"anonymous", true},
                          {"my_chat_key", true},
                          {"my_device_ref", kMyRef},
                          {"my_chat_packages", 1},
                          {"devices", Json::array()}})});
    server.on("PUT", "/api/v1/chats/9/device-key", Reply::json(Json::object()));
    Json entry = item("n1", Json{{"b", "welcome"}}, kMe + 1);
    entry["chat_id"] = kNewChat;
    receive(Json::array({entry}));

    EXPECT_EQ(row("n1")["body"], "welcome");
    // My member id is taken from the fetched member marked "you", since nothing was set up locally
    // here.
    EXPECT_EQ(json::optInt(ChatInfo(*await(store->chat(kNewChat))).local(), "my_member"), kMe);
    // Joining goes on after the pass has returned, so the test waits until the session uses the
    // new reference.
    ASSERT_TRUE(test::waitUntil([&] { return session->myIdIn(kNewChat) == kMyRef; }))
        << "a silent member joins in with a per-chat key once the chat is known";
    const QList<test::Request> joined = server.requests("PUT", "/api/v1/chats/9/device-key");
    // A single upload: once the second answer confirms the key, it is not sent again.
    ASSERT_EQ(joined.size(), 1);
    // Comparing the whole body shows that the chat's own public key is sent and nothing beside it.
    EXPECT_EQ(joined[0].json().dump(),
              Json({{"identity_key", session->chatKeys(kNewChat).publicB64()}}).dump());
}

}  // namespace
