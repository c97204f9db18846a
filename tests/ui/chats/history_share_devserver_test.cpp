// A group's history shared with people through the local server: the bundle as it is built, a new member
// getting the history, a copy for one person, a hand-over, and bundles that name the wrong people.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "core/base/console.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/session/history_cut.h"
#include "core/session/history_share.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chat/chat_screen.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/chats/details/history_share_flows.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::waitUntil;

// Runs history sharing between several people's sessions on one local server, whose state the
// tests also read and change directly. A test either drives the flows through a window, with
// clicks and typed text, or calls HistoryShare itself to reach cases the pages do not offer. Flows
// are started detached, so a test waits for a widget or a toast to know how far one has come. A
// change made on the server reaches an open session only after a refresh or a pull, and the
// receiver's store is then checked row by row.
class HistoryShareLive : public test::DevServerPeopleTest {
protected:
    // Dan has an account but is not in the group until joinGroup adds him. Cat is a member, but
    // neither she nor Dan has an open session after SetUp; a test that needs one opens it.
    test::Side ann, bob, cat, dan;
    qint64 chatId = 0;
    qint64 directId = 0;  // Ann and Bob's own chat
    // Ids within the group, not user ids: message rows and a bundle's "by" name people by these,
    // while the server's share payload names the giver by user id.
    qint64 annMember = 0, bobMember = 0;
    std::unique_ptr<Navigator> window;
    // A QPointer, so it turns null when the window that holds the page is destroyed.
    QPointer<QWidget> shown;  // the page the flows start from

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        for (auto [side, name] : {std::pair{&ann, "ann"}, {&bob, "bob"}, {&cat, "cat"}, {&dan, "dan"}})
            addPerson(*side, QString::fromLatin1(name));
        // Set on the server only, after the account was made. Others therefore read "Ann", while
        // her own device still labels her "@ann".
        server.state().user(ann.userId)->displayName = QStringLiteral("Ann");
        dev::Chat& chat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Allotment"), ann.userId,
                                                 {bob.userId, cat.userId});
        chat.policy = Json{{"history_for_new_members", true}};
        chatId = chat.id;
        // The ids are copied out before the next addChat, so nothing later depends on this
        // reference staying valid.
        annMember = chat.memberOf(ann.userId)->memberId;
        bobMember = chat.memberOf(bob.userId)->memberId;
        directId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        for (test::Side* side : {&ann, &bob}) openSession(*side);
        // Ann's own history of the group: two messages that travel and two that never do.
        putRow(ann, Json{{"id", "m1"}, {"chat_id", chatId}, {"mine", true}, {"kind", "text"}, {"body", "Grüße"},
                         {"at", "2026-01-01T10:00:00.000Z"}, {"status", 2}, {"star", true}});
        // A row by someone else carries the writer's member id in "from". Ann's own m1 has none,
        // so a receiver has to fill in hers from the bundle.
        putRow(ann, Json{{"id", "m2"}, {"chat_id", chatId}, {"mine", false}, {"kind", "text"}, {"body", "Beans"},
                         {"from", bobMember}, {"at", "2026-01-02T10:00:00.000Z"}, {"status", 0}});
        putRow(ann, Json{{"id", "m3"}, {"chat_id", chatId}, {"mine", false}, {"kind", "text"}, {"body", "gone"},
                         {"from", bobMember}, {"at", "2026-01-03T10:00:00.000Z"}, {"expires", "2026-01-04T00:00:00Z"}});
        putRow(ann, Json{{"id", "m4"}, {"chat_id", chatId}, {"mine", false}, {"kind", "system"}, {"body", "added"},
                         {"at", "2026-01-03T11:00:00.000Z"}});
    }
    void TearDown() override {
        // The limits are static and outlast a test, so a lowered one would cut the bundles of the
        // tests after it.
        HistoryShare::jsonLimit = HistoryShare::kJsonLimit;
        HistoryShare::filesLimit = HistoryShare::kFilesLimit;
        hideToasts();
        // The pages hold references to the sessions, so the window goes before the sides are
        // closed.
        window.reset();
        screens::settle();
        for (test::Side* side : {&ann, &bob, &cat, &dan}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    static void putRow(test::Side& side, Json row) { await(side.store->putMessage(std::move(row))); }

    // Adds the person to the group on the server, as an add from the details page does.
    void joinGroup(const test::Side& side) {
        // Only the server's state changes. A session that is already open must refresh its chats
        // before it knows the new member.
        dev::Chat* chat = server.state().chat(chatId);
        chat->members.push_back(dev::ChatMember{server.state().newMemberId(), side.userId, QStringLiteral("member")});
    }
    // Pulls up to 40 times and gives the check 250 ms after each pull, so about ten seconds of
    // waiting in all. One pull is not enough, because the other side may not have sent yet and
    // stored rows can follow a pull with some delay. Returns the check's last answer instead of
    // failing, so callers wrap it in an assertion.
    static bool pullUntil(test::Side& side, const std::function<bool()>& check) {
        for (int i = 0; i < 40; ++i) {
            await(side.session->pull());
            if (waitUntil(check, 250)) return true;
        }
        return check();
    }
    // The flows start from the chat's details, as they do in the program.
    void showPage(Session& session) {
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        shown = new ChatInfoScreen(session, chatId);
        window->push(shown, QStringLiteral("chat-info"));
        window->resize(1280, 800);
        window->show();
        screens::settle();
    }
    // Skips hidden widgets, since a page that is covered can hold one with the same name. Gives
    // null when nothing visible matches, which the tests also use to prove that something is not
    // offered. Needs showPage first, as it searches the window.
    template <class T = QWidget>
    T* find(const QString& name) const {
        for (T* found : window->findChildren<T*>(name))
            if (found->isVisible()) return found;
        return nullptr;
    }
    // Waits for the button, so clicks can follow each other while a dialog is still opening. A
    // failed wait ends only this helper, not the test that called it.
    void click(const QString& name) {
        ASSERT_TRUE(waitUntil([&] { return find<QAbstractButton>(name) != nullptr; })) << name.toStdString();
        find<QAbstractButton>(name)->click();
        screens::settle();
    }
    void picture(const QString& name) {
        screens::settle();
        screens::save(window.get(), QStringLiteral("backup-history-") + name);
    }
    // Empty when no toast is up, so "not empty" can serve as the sign that one has appeared. A
    // test that waits for a second toast hides the first one before.
    static QString toastText() { return currentPopup() ? currentPopup()->text() : QString(); }
};

}  // namespace

// Builds one bundle under the normal limits to measure it, then derives tight limits from that
// size. This way the limits keep fitting when the ids or the head of the bundle change length.
TEST_F(HistoryShareLive, BundleIsCompactOrderedAndCutToItsLimits) {
    await(ann.store->putFile(QStringLiteral("small"), chatId, QByteArray(30, 's')));
    await(ann.store->putFile(QStringLiteral("large"), chatId, QByteArray(3000, 'l')));
    putRow(ann, Json{{"id", "p1"}, {"chat_id", chatId}, {"mine", true}, {"kind", "photo"},
                     {"media", {{"media_id", "small"}}}, {"at", "2026-01-04T10:00:00.000Z"}});
    putRow(ann, Json{{"id", "p2"}, {"chat_id", chatId}, {"mine", true}, {"kind", "photo"},
                     {"media", {{"media_id", "large"}}}, {"at", "2026-01-05T10:00:00.000Z"}});
    HistoryShare& share = historyShareFor(*ann.session);

    // Room for the small older file only: the newer large one is counted and the small one still comes.
    const HistoryShare::Bundle whole = await(share.bundle(chatId, std::nullopt));
    // Takes the two file entries and their base64 text off the full size: 30 bytes become 40
    // characters and 3000 become 4000. What is left is the size of the same bundle without files.
    const qint64 withoutFiles = whole.bytes.size() - QByteArray(R"("files":{"small":"","large":""},)").size() -
                                QByteArray(30, 's').toBase64().size() - QByteArray(3000, 'l').toBase64().size();
    // This leaves 153 bytes above the size without files: enough for the small file's 40
    // characters, far too little for the large one's 4000.
    HistoryShare::filesLimit = withoutFiles + QByteArray(30, 's').toBase64().size() + 5 + 8 + 100;
    const HistoryShare::Bundle bundle = await(share.bundle(chatId, std::nullopt));
    // m1, m2, p1 and p2. A photo whose file is left out still travels as a row and is still
    // counted.
    EXPECT_EQ(bundle.count, 4);
    const QByteArray head = QStringLiteral(R"({"v":2,"chat":{"id":%1,"title":"Allotment","type":"group"},"by":%2,"names":{)")
                                .arg(chatId)
                                .arg(annMember)
                                .toUtf8();
    EXPECT_TRUE(bundle.bytes.startsWith(head)) << bundle.bytes.left(200).toStdString();
    EXPECT_TRUE(bundle.bytes.contains(QStringLiteral(R"("%1":"@ann")").arg(annMember).toUtf8())) << "my own name";
    EXPECT_TRUE(bundle.bytes.contains("Grüße")) << "text stays UTF-8";
    // Indented JSON would put a space after each colon. No text in this bundle has a colon
    // followed by a space, so one match would mean the wrong format.
    EXPECT_FALSE(bundle.bytes.contains(": ")) << "compact";
    const Json parsed = *json::parse(bundle.bytes);
    QStringList keys;
    for (auto entry = parsed.begin(); entry != parsed.end(); ++entry) keys << QString::fromStdString(entry.key());
    // Json keeps keys in the order they were written, so this checks the order as well as the
    // names.
    EXPECT_EQ(keys, (QStringList{"v", "chat", "by", "names", "messages", "files", "files_left_out"}));
    EXPECT_EQ(parsed["files"].size(), 1u);
    EXPECT_TRUE(parsed["files"].contains("small"));
    EXPECT_EQ(parsed["files_left_out"], 1);
    QStringList ids;
    for (const Json& row : parsed["messages"]) ids << json::string(row, "id");
    EXPECT_EQ(ids, (QStringList{"m1", "m2", "p1", "p2"})) << "oldest first; disappearing and system rows stay";

    // A limit below the whole: the oldest rows go, "left_out" says how many, and "since" bounds the rest.
    HistoryShare::jsonLimit = withoutFiles - 150;
    const HistoryShare::Bundle cut = await(share.bundle(chatId, QDateTime(QDate(2026, 1, 2), QTime(0, 0), Qt::UTC)));
    const Json cutParsed = *json::parse(cut.bytes);
    EXPECT_EQ(json::string(cutParsed, "since"), "2026-01-02T00:00:00.000Z");
    // The limit is measured on the messages alone, dumped again here, not on the whole bundle.
    EXPECT_LE(qint64(json::dump(Json{{"messages", cutParsed["messages"]}}).size()), HistoryShare::jsonLimit);
    // Three rows are from 2 January or later: m2, p1 and p2. m1 is outside "since" and does not
    // count as left out. How many of the three fit depends on their sizes, so only the sum is
    // fixed, with at least one cut.
    EXPECT_EQ(cut.count + cutParsed.value("left_out", 0), 3);
    EXPECT_GE(cutParsed.value("left_out", 0), 1);
    EXPECT_EQ(json::string(cutParsed["messages"].back(), "id"), "p2") << "the newest stay";
}

TEST_F(HistoryShareLive, NewMemberGetsTheGroupsHistory) {
    joinGroup(dan);
    // Ann's session opened before Dan was added, so it has to read the member list again before
    // she can send him anything.
    await(ann.session->refreshChats());
    showPage(*ann.session);
    // Started without waiting, so the test can follow the flow by its toasts. The two messages it
    // reports are m1 and m2, as m3 disappears and m4 is a system row.
    runDetached(history_flows::sendHistoryAfterAdd(shown.data(), *ann.session, chatId,
                                                   QStringLiteral("dan"), QStringLiteral("all")),
                nullptr);
    ASSERT_TRUE(waitUntil([] { return toastText().startsWith("Added."); }, 20000));
    EXPECT_EQ(toastText(), "Added. The chat history is on its way to @dan (2 messages).");
    picture(QStringLiteral("after-add-sent"));

    // Dan's session opens only after the send has finished, so the history has to reach him
    // through a pull.
    openSession(dan);
    ASSERT_TRUE(pullUntil(dan, [&] { return dan.bodies(chatId).contains("Beans"); }));
    // The row is rewritten for its new owner: "mine" turns false, and the writer and the giver are
    // both set to Ann's member id. m2 keeps Bob as its writer.
    const Json mine = dan.row(QStringLiteral("m1"));
    EXPECT_EQ(mine["from"], annMember) << "Ann's own row names her";
    EXPECT_EQ(mine["mine"], false);
    EXPECT_EQ(mine["shared_by"], annMember);
    EXPECT_FALSE(mine.contains("star")) << "device-only keys stay behind";
    EXPECT_EQ(mine["read_sent"], true);
    EXPECT_EQ(dan.row(QStringLiteral("m2"))["from"], bobMember);
    EXPECT_TRUE(dan.row(QStringLiteral("m3")).is_null());
    ASSERT_TRUE(waitUntil([&] { return dan.session->notice().has_value(); }));
    EXPECT_EQ(*dan.session->notice(), "Ann shared the history of Allotment with you (2 messages).");

    // The members read who shared it with whom.
    ASSERT_TRUE(pullUntil(bob, [&] {
        for (const QString& body : bob.bodies(chatId))
            if (body == "Ann shared the chat history with @dan.") return true;
        return false;
    }));
    // The mark is kept under the share's id, which is 1 for the first share on a fresh server.
    EXPECT_EQ(await(dan.store->meta(QStringLiteral("hshare.1"))), Json(true)) << "taken once";
}

TEST_F(HistoryShareLive, BundlesNamingOtherPeopleAreRefused) {
    joinGroup(dan);
    openSession(dan);
    // Bob makes a share for Dan and uploads a bundle that names Ann as its giver.
    const Json made = await(bob.session->api().post(QStringLiteral("/chats/%1/history-shares").arg(chatId),
                                                    Json{{"to", "dan"}, {"mode", "members"}}));
    const qint64 shareId = made["share"]["id"].get<qint64>();
    // "by" says Ann, so the row marked "mine" would be stored as her words if the bundle were
    // accepted.
    const Json forged{{"v", 2}, {"chat", {{"id", chatId}}}, {"by", annMember}, {"names", Json::object()},
                      {"messages", Json::array({Json{{"id", "f1"}, {"mine", true}, {"kind", "text"},
                                                     {"body", "I owe Bob money"}, {"at", "2026-02-01T10:00:00.000Z"}}})},
                      {"files", Json::object()}};
    // Sealed with the key the server gave for Dan's device, so that he can open the bundle. The
    // refusal then comes from what it says, not from a failed decryption.
    QMap<qint64, QString> devices;
    devices.insert(dan.deviceId, made["devices"][0]["identity_key"].get<std::string>().c_str());
    const SealedHistory sealed = sealHistory(json::dump(forged), devices);
    Api::FormFields fields{{QStringLiteral("sealed_key"), sealed.envelope}, {QStringLiteral("count"), QStringLiteral("1")}};
    await(bob.session->api().upload(QStringLiteral("/history-shares/%1/bundle").arg(shareId), fields, sealed.bytes));

    // "from" is the real giver, Bob. It does not match the bundle's "by", and receive throws on
    // that.
    const Json payload{{"share_id", shareId}, {"chat_id", chatId}, {"sealed_key", sealed.envelope.toStdString()},
                       {"mode", "members"}, {"from", {{"user_id", bob.userId}, {"username", "bob"}}}};
    EXPECT_THROW(await(historyShareFor(*dan.session).receive(payload)), std::runtime_error);
    EXPECT_TRUE(dan.row(QStringLiteral("f1")).is_null());
    // A refused share leaves no mark, so it does not count as taken.
    EXPECT_FALSE(await(dan.store->meta(QStringLiteral("hshare.%1").arg(shareId))).has_value());

    // Ann's own bundle with a row from someone who is no member: that row is dropped and counted.
    Json planted = forged;
    planted["messages"].push_back(Json{{"id", "f2"}, {"mine", false}, {"from", 999999}, {"kind", "text"},
                                       {"body", "planted"}, {"at", "2026-02-01T11:00:00.000Z"}});
    HistoryShare& share = historyShareFor(*dan.session);
    // Calls the import directly, without sealing or upload. The giver is now Ann and matches "by",
    // so f1 is accepted as hers, and only f2, whose writer 999999 is not in the group, is dropped.
    const qint64 count = await(share.importBundle(json::dump(planted), Json{{"user_id", ann.userId}},
                                                  QStringLiteral("members"), 77, chatId));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(share.droppedLastImport(), 1);
    EXPECT_TRUE(dan.row(QStringLiteral("f2")).is_null());
    EXPECT_EQ(dan.row(QStringLiteral("f1"))["from"], annMember);
}

TEST_F(HistoryShareLive, CopyGoesToOnePersonAsItsOwnChat) {
    showPage(*ann.session);
    const ChatInfo chat = *ann.session->chatById(chatId);
    runDetached(history_flows::giveCopy(shown.data(), *ann.session, chat), nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("copy-to-bob")) != nullptr; }));
    picture(QStringLiteral("copy-picker-people"));
    // Typed instead of picked from the list, with extra signs and spaces. The toast below shows
    // that it was cut down to "bob".
    find<TextField>(QStringLiteral("copy-username"))->setText(QStringLiteral(" @@bob "));
    click(QStringLiteral("copy-go"));
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm-yes")) != nullptr; }));
    picture(QStringLiteral("copy-confirm"));
    click(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([] { return toastText().startsWith("A copy"); }, 20000));
    EXPECT_EQ(toastText(), "A copy is on its way to @bob (2 messages).");
    picture(QStringLiteral("copy-sent"));

    qint64 copyId = 0;
    ASSERT_TRUE(pullUntil(bob, [&] {
        // Picks the copy only once it has rows, and the check also waits for the hgot-1 line, so
        // that the lines below do not read a half-arrived copy.
        for (const ChatInfo& each : bob.session->chats())
            if (each.copyOf() == chatId && !bob.rows(*each.id()).empty()) copyId = *each.id();
        return copyId != 0 && !bob.row(QStringLiteral("hgot-1")).is_null();
    }));
    // Rows of a copy get new ids made from the share's id and the old one: share 1 and m1 give
    // c1-m1. So they cannot replace rows of the group itself, which Bob's store also holds.
    EXPECT_EQ(bob.row(QStringLiteral("c1-m1"))["body"], "Grüße");
    EXPECT_EQ(bob.row(QStringLiteral("c1-m2"))["mine"], false) << "even Bob's own row is a copy";
    EXPECT_EQ(json::string(bob.row(QStringLiteral("hcopy-1")), "body"),
              "Ann gave you a copy of this chat. Only you see it, and nobody can write here.");
    // One millisecond before the oldest message, m1 at 10:00:00.000, so the explaining line sorts
    // above everything in the copy.
    EXPECT_EQ(json::string(bob.row(QStringLiteral("hcopy-1")), "at"), "2026-01-01T09:59:59.999Z");
    EXPECT_EQ(json::string(bob.row(QStringLiteral("hgot-1")), "body"),
              "Ann gave you a copy of a chat: \"Allotment\" (2 messages). It's on your chat list.");
    // The next wait takes any toast as its answer, so the old one must be gone first.
    hideToasts();

    // A chat whose messages disappear gives no copy and opens no picker.
    server.state().chat(chatId)->policy = Json{{"disappearing_seconds", 3600}};
    // The flow is given the chat as Ann's session knows it, so the new policy has to reach her
    // before chatById is asked again. The value read at the start of the test would still hold the
    // old policy.
    await(ann.session->refreshChats());
    runDetached(history_flows::giveCopy(shown.data(), *ann.session, *ann.session->chatById(chatId)), nullptr);
    ASSERT_TRUE(waitUntil([] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "Messages in this chat disappear, so its history can't be shared.");
    EXPECT_EQ(find(QStringLiteral("copy-picker")), nullptr);
    picture(QStringLiteral("copy-refused"));
}

// Ann gives Bob a copy of their own chat: Bob's copy is named after Ann, the chat it copies, not after
// himself; its line names the two of them rather than "You", and it offers no call, as nobody is in it.
TEST_F(HistoryShareLive, ACopyOfOnesOwnChatIsNamedAfterTheChatItCopies) {
    // Copying has to be allowed in this direct chat, and Ann's session must know it before the
    // flow starts.
    server.state().chat(directId)->policy = Json{{"copy_allowed", true}};
    await(ann.session->refreshChats());
    putRow(ann, Json{{"id", "d1"}, {"chat_id", directId}, {"mine", true}, {"kind", "text"}, {"body", "Gate at six"},
                     {"at", "2026-01-05T10:00:00.000Z"}, {"status", 2}});
    showPage(*ann.session);
    runDetached(history_flows::giveCopy(shown.data(), *ann.session, *ann.session->chatById(directId)), nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("copy-username")) != nullptr; }));
    find<TextField>(QStringLiteral("copy-username"))->setText(QStringLiteral("@bob"));
    click(QStringLiteral("copy-go"));
    click(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([] { return toastText().startsWith("A copy"); }, 20000));
    hideToasts();

    qint64 copyId = 0;
    // The copy is a chat of its own with its own id, so it is found by copyOf and not by directId.
    ASSERT_TRUE(pullUntil(bob, [&] {
        for (const ChatInfo& each : bob.session->chats())
            if (each.copyOf() == directId && !bob.rows(*each.id()).empty()) copyId = *each.id();
        return copyId != 0 && !bob.row(QStringLiteral("hgot-1")).is_null();
    }));
    const ChatInfo copy = *bob.session->chatById(copyId);
    const QString giver = ann.session->account().label();  // "@ann": her device knows no display name
    EXPECT_EQ(copy.name(), giver);
    const QString line = ChatScreen::subtitle(*bob.session, copy);
    EXPECT_EQ(line, giver + ", @bob");
    EXPECT_FALSE(line.contains("You")) << line.toStdString();
    // One message, so the line uses the singular.
    EXPECT_EQ(json::string(bob.row(QStringLiteral("hgot-1")), "body"),
              "Ann gave you a copy of a chat: \"" + giver + "\" (1 message). It's on your chat list.");

    // A copy given to someone else keeps the name the giver sees.
    EXPECT_EQ(HistoryShare::copyTitle(*ann.session->chatById(directId), ann.session->account(), QStringLiteral("cat")),
              ann.session->chatById(directId)->name());

    // Bob's chat is pushed onto the window that shows Ann's page, because find searches only
    // there.
    window->push(new ChatScreen(*bob.session, copyId), QStringLiteral("ChatScreen"));
    screens::settle();
    // The bar is awaited first, so that the missing call buttons are checked on a finished screen
    // and not on one still being built.
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("copy-bar")) != nullptr; }));
    EXPECT_EQ(find(QStringLiteral("group-call")), nullptr);
    EXPECT_EQ(find(QStringLiteral("group-video-call")), nullptr);
    EXPECT_EQ(find(QStringLiteral("chat-call")), nullptr);
    picture(QStringLiteral("copy-opened"));
}

TEST_F(HistoryShareLive, PickerWithNobodyToOffer) {
    // Cat has no direct chats: the picker only asks for a username. The chat lets members give copies.
    server.state().chat(chatId)->policy["copy_allowed"] = true;
    openSession(cat);
    showPage(*cat.session);
    runDetached(history_flows::giveCopy(shown.data(), *cat.session, *cat.session->chatById(chatId)), nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("copy-picker")) != nullptr; }));
    EXPECT_NE(find(QStringLiteral("copy-nobody")), nullptr);
    picture(QStringLiteral("copy-picker-nobody"));
}

// Bob is a plain member of the group. While "Others may give a copy of this chat" is off he is offered no
// copy, and neither his client nor the server makes one; once it is on he may, and "Tell the chat when a
// copy is given" decides whether the chat hears of it.
TEST_F(HistoryShareLive, CopiesFollowTheChatsSwitches) {
    const QString off = QStringLiteral("Giving copies is turned off in this chat.");
    QSet<qint64> taken;
    // Collects the shares Ann's session has finished with, whether or not they left a line in the
    // chat. Without it there would be nothing to wait for when no line is expected.
    QObject::connect(&historyShareFor(*ann.session), &HistoryShare::taken, [&taken](qint64 id, qint64) { taken.insert(id); });
    showPage(*bob.session);
    EXPECT_FALSE(HistoryShare::canCopy(*bob.session->chatById(chatId)));
    runDetached(history_flows::giveCopy(shown.data(), *bob.session, *bob.session->chatById(chatId)), nullptr);
    ASSERT_TRUE(waitUntil([] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), off);
    EXPECT_EQ(find(QStringLiteral("copy-picker")), nullptr);
    picture(QStringLiteral("copy-refused-member"));
    hideToasts();
    // The refusal is tried at three levels: the flow above, HistoryShare here, and the plain
    // request below, which goes past the client's own check. Caught by hand rather than with
    // EXPECT_THROW, so that the wording can be compared too.
    try {
        await(historyShareFor(*bob.session).send(chatId, QStringLiteral("copy"), QStringLiteral("ann")));
        ADD_FAILURE() << "a copy was sent";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), off);
    }
    try {
        await(bob.session->api().post(QStringLiteral("/chats/%1/history-shares").arg(chatId),
                                      Json{{"to", "ann"}, {"mode", "copy"}}));
        ADD_FAILURE() << "the server made a copy";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 403);
        EXPECT_EQ(QString::fromUtf8(error.what()), off);
    }
    // No refused attempt left a share behind on the server.
    EXPECT_TRUE(server.state().historyShares.empty());

    // On, with the chat not told: the picker does not say that everyone sees it, and nobody is told.
    server.state().chat(chatId)->policy = Json{{"copy_allowed", true}, {"copy_notice", false}};
    await(bob.session->refreshChats());
    await(ann.session->refreshChats());
    runDetached(history_flows::giveCopy(shown.data(), *bob.session, *bob.session->chatById(chatId)), nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("copy-to-ann")) != nullptr; }));
    EXPECT_EQ(find<TextLabel>(QStringLiteral("copy-note"))->text(),
              "They get a read-only copy in their account, with the photos and files this device has.");
    picture(QStringLiteral("copy-picker-untold"));
    click(QStringLiteral("copy-to-ann"));
    click(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([] { return toastText().startsWith("A copy"); }, 20000));
    // Read after the toast, when the share exists, and before the next one takes its place as the
    // last.
    const qint64 untold = server.state().lastHistoryShareId;
    ASSERT_TRUE(pullUntil(ann, [&] { return taken.contains(untold); }));

    // Told: the members' line comes with the copy.
    server.state().chat(chatId)->policy["copy_notice"] = true;
    await(bob.session->refreshChats());
    await(ann.session->refreshChats());
    await(historyShareFor(*bob.session).send(chatId, QStringLiteral("copy"), QStringLiteral("ann")));
    const qint64 told = server.state().lastHistoryShareId;
    ASSERT_TRUE(pullUntil(ann, [&] { return taken.contains(told); }));
    EXPECT_FALSE(ann.row(QStringLiteral("hshare-%1").arg(told)).is_null());
    // Checked only after both shares were taken, so a missing line for the first means it was not
    // written, not that it is late.
    EXPECT_TRUE(ann.row(QStringLiteral("hshare-%1").arg(untold)).is_null());

    // A client whose chat says not to tell writes no line for a copy, whatever the server sends.
    server.state().chat(chatId)->policy["copy_notice"] = false;
    await(bob.session->refreshChats());
    const Json by{{"member_id", annMember}, {"display_name", "Ann"}, {"username", "ann"}};
    // The two lines differ only in share id and mode. The copy's line is held back by the switch,
    // while the one for a new member is still written, as the switch covers copies alone.
    await(historyShareFor(*bob.session).line(chatId, Json{{"share_id", 90}, {"mode", "copy"}, {"by", by}, {"to", by}}));
    await(historyShareFor(*bob.session).line(chatId, Json{{"share_id", 91}, {"mode", "members"}, {"by", by}, {"to", by}}));
    EXPECT_TRUE(bob.row(QStringLiteral("hshare-90")).is_null());
    EXPECT_FALSE(bob.row(QStringLiteral("hshare-91")).is_null());
}

TEST_F(HistoryShareLive, HandOverStillOffersToLeaveWhenTheHistoryFails) {
    // Cat has no device that can open a bundle: the share makes her the owner, then sending stops.
    server.state().device(cat.deviceId)->identityKey.clear();
    showPage(*ann.session);
    runDetached(history_flows::handOverGroup(shown.data(), *ann.session, *ann.session->chatById(chatId)),
                nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("hand-over-picker")) != nullptr; }));
    picture(QStringLiteral("hand-over-picker"));
    // The picker's buttons are named by member id, not by user id.
    const qint64 catMember = server.state().chat(chatId)->memberOf(cat.userId)->memberId;
    click(QStringLiteral("hand-to-%1").arg(catMember));
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm-yes")) != nullptr; }));
    picture(QStringLiteral("hand-over-confirm"));
    click(QStringLiteral("confirm-yes"));
    // Waits for both signs at once: the toast that tells of the failure and the question about
    // leaving, which has to come in spite of it.
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm-no")) != nullptr && !toastText().isEmpty(); }, 20000));
    EXPECT_EQ(toastText(), "@cat is now the owner, but the history did not go: They have no device that can receive "
                           "it yet.");
    // The role changed on the server before the sending failed, and the failure does not take it
    // back.
    EXPECT_EQ(server.state().chat(chatId)->memberOf(cat.userId)->role, "owner");
    picture(QStringLiteral("hand-over-leave"));
    click(QStringLiteral("confirm-no"));
    EXPECT_EQ(server.state().chat(chatId)->memberOf(ann.userId)->role, "admin") << "Stay keeps Ann as an admin";
}

TEST_F(HistoryShareLive, HandOverOfAGroupThatKeepsItsHistory) {
    // Hidden names keep a group's history from travelling, so the flow hands over the ownership
    // alone and its note says why.
    server.state().chat(chatId)->policy = Json{{"anonymous_names", true}};
    await(ann.session->refreshChats());
    showPage(*ann.session);
    runDetached(history_flows::handOverGroup(shown.data(), *ann.session, *ann.session->chatById(chatId)),
                nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("hand-over-note")) != nullptr; }));
    EXPECT_EQ(find<TextLabel>(QStringLiteral("hand-over-note"))->text(),
              "They become the owner. Names are hidden in this chat, so its history stays where it is.");
    picture(QStringLiteral("hand-over-picker-no-history"));
    click(QStringLiteral("hand-to-%1").arg(bobMember));
    click(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm-no")) != nullptr && !toastText().isEmpty(); }, 20000));
    EXPECT_EQ(server.state().chat(chatId)->memberOf(bob.userId)->role, "owner");
    // No share was even started, unlike in the test above, where one was made and then failed.
    EXPECT_TRUE(server.state().historyShares.empty()) << "the ownership moved without any history";
}

// A bundle's files serve only the rows it brings of its own chat. A media id of a photo in another chat
// (whose row this device holds, or has not seen yet) takes nothing from the bundle: that chat's photo
// still comes from the server. A stored file is never replaced.
TEST_F(HistoryShareLive, BundleFilesServeOnlyTheRowsTheyBring) {
    joinGroup(dan);
    // A chat between Bob and Dan that Ann is not in, so nothing in her bundle may speak for its
    // photos.
    const qint64 other = server.state().addChat(QStringLiteral("direct"), QString(), bob.userId, {dan.userId}).id;
    const auto [sealed, key] = Sealed::encryptBytes(QByteArray("Bob's real photo"));
    // The same sealed photo under two ids. Dan's store gets a row for the first only, which gives
    // the two cases: an id his device already knows and one it has yet to meet.
    const QString seen = server.state().media.add(dev::MediaBlob{sealed, other, bob.deviceId});
    const QString unseen = server.state().media.add(dev::MediaBlob{sealed, other, bob.deviceId});
    openSession(dan);
    putRow(dan, Json{{"id", "o1"}, {"chat_id", other}, {"mine", false}, {"kind", "photo"},
                     {"media", {{"media_id", seen.toStdString()}, {"key", key.toStdString()}}},
                     {"at", "2026-01-01T09:00:00.000Z"}});
    await(dan.store->putFile(QStringLiteral("kept"), other, QByteArray("Dan's kept file")));

    auto photo = [&](const char* id, const QString& mediaId) {
        return Json{{"id", id}, {"mine", true}, {"kind", "photo"}, {"media", {{"media_id", mediaId.toStdString()}}},
                    {"at", "2026-02-01T10:00:00.000Z"}};
    };
    auto base64 = [](const char* bytes) { return QByteArray(bytes).toBase64().toStdString(); };
    // Four rows of the group, each pointing at one file in the bundle: two ids from the other
    // chat, one that Dan already has stored, and one that is the bundle's own.
    const Json bundle{{"v", 2}, {"chat", {{"id", chatId}}}, {"by", annMember}, {"names", Json::object()},
                      {"messages", Json::array({photo("b1", seen), photo("b2", unseen), photo("b3", QStringLiteral("kept")),
                                                photo("b4", QStringLiteral("own"))})},
                      {"files", {{seen.toStdString(), base64("planted")}, {unseen.toStdString(), base64("planted")},
                                 {"kept", base64("planted")}, {"own", base64("Ann's photo")}}}};
    HistoryShare& share = historyShareFor(*dan.session);
    // All four rows are accepted. The rule withholds files, not the messages that name them.
    EXPECT_EQ(await(share.importBundle(json::dump(bundle), Json{{"user_id", ann.userId}}, QStringLiteral("members"),
                                       78, chatId)),
              4);

    EXPECT_FALSE(await(dan.store->file(seen)).has_value()) << "an id another chat's row uses takes no file";
    EXPECT_EQ(await(dan.store->file(QStringLiteral("kept"))), QByteArray("Dan's kept file"));
    // Asked for on behalf of the other chat, both ids must give the server's photo, opened with
    // its key, and not the planted bytes.
    for (const QString& mediaId : {seen, unseen})
        EXPECT_EQ(await(dan.session->fetchFile(other, Json{{"media_id", mediaId}, {"key", key}})),
                  QByteArray("Bob's real photo"))
            << mediaId.toStdString();
    // This id was never put on the server and no key is given, so the bytes can only come from the
    // bundle. The stored file answers for the group's chat, but not for another chat or for none.
    EXPECT_EQ(await(dan.session->fetchFile(chatId, Json{{"media_id", "own"}})), QByteArray("Ann's photo"));
    EXPECT_FALSE(await(dan.store->fileFor(QStringLiteral("own"), other)).has_value());
    EXPECT_FALSE(await(dan.store->fileFor(QStringLiteral("own"), std::nullopt)).has_value()) << "nor for no chat";
}

// A person being given history did not write any of it: rows naming the receiver as their writer are
// refused in a new member's history and in a hand-over alike, and counted as dropped.
TEST_F(HistoryShareLive, RowsNamingTheReceiverAsWriterAreRefused) {
    joinGroup(dan);
    openSession(dan);
    const qint64 danMember = server.state().chat(chatId)->memberOf(dan.userId)->memberId;
    HistoryShare& share = historyShareFor(*dan.session);
    qint64 shareId = 80;
    // Each round has its own share id, 81 and then 82, and its own message ids, so the first
    // import cannot decide the outcome of the second.
    for (const QString& mode : {QStringLiteral("members"), QStringLiteral("handover")}) {
        SCOPED_TRACE(mode.toStdString());
        const std::string planted = "planted-" + mode.toStdString(), real = "real-" + mode.toStdString();
        const Json bundle{
            {"v", 2}, {"chat", {{"id", chatId}}}, {"by", annMember}, {"names", Json::object()},
            {"messages", Json::array({Json{{"id", planted}, {"mine", false}, {"from", danMember}, {"kind", "text"},
                                           {"body", "I agree to everything"}, {"at", "2026-02-01T10:00:00.000Z"}},
                                      Json{{"id", real}, {"mine", true}, {"kind", "text"}, {"body", "Hello"},
                                           {"at", "2026-02-01T11:00:00.000Z"}}})},
            {"files", Json::object()}};
        EXPECT_EQ(await(share.importBundle(json::dump(bundle), Json{{"user_id", ann.userId}}, mode, ++shareId, chatId)),
                  1);
        EXPECT_EQ(share.droppedLastImport(), 1);
        EXPECT_TRUE(dan.row(QString::fromStdString(planted)).is_null());
        // Ann's real row arrives as someone else's message, although the bundle marks it as
        // "mine".
        EXPECT_EQ(dan.row(QString::fromStdString(real))["mine"], false);
    }
}
