// Message requests and the safety code against the local server hosted in-process: a stranger's first
// message arrives as a request, which the other person accepts or declines; both sides of a chat compute
// the same safety code from the devices they encrypt to, and it changes when the server adds a device.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/crypto/safety_code.h"
#include "core/net/api.h"
#include "core/session/chat_options.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;
using test::Side;

// Each test starts with Ann and Bob signed in against a server that treats strangers' chats as
// requests. Tests act through one side's session, call catchUp() on the other side, and then look
// at that side's chats and message bodies. Nothing waits for a push, so a check on the receiving
// side is only meaningful after catchUp() or a refresh.
class ChatRequestsDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        // Set before either session opens, so chats started in the tests already fall under the
        // rule.
        server.state().strangerRequests = true;
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        openSession(ann);
        openSession(bob);
    }
    void TearDown() override {
        // Both sessions are closed before the base class takes its part down.
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Starts a direct chat from the side with the username and gives its id.
    qint64 startDirect(Side& from, const QString& username) {
        // The server takes a list of usernames even for a direct chat, so the one name is wrapped
        // in an array.
        const Json body{{"type", "direct"}, {"usernames", Json::array({username.toStdString()})}};
        const Json answer = await(from.session->api().post(QStringLiteral("/chats"), body));
        // Falls back to an empty object when the answer has no chat, so a refusal shows as a
        // missing id, and the function then returns 0. The check is an EXPECT because gtest's
        // ASSERT macros can't be used in a function that returns a value.
        const std::optional<qint64> id = json::optInt(answer.value("chat", Json::object()), "id");
        EXPECT_TRUE(id.has_value());
        // The chat was made through the plain API, so the session has to list its chats again
        // before chatById() can find it.
        await(from.session->refreshChats());
        return id.value_or(0);
    }
    // Gives the identity keys by device id, for all devices in the chat, the side's own included.
    static QMap<qint64, QString> keysOf(Side& side, qint64 chatId) {
        return await(chat_options::safetyKeys(QPointer<Session>(side.session.get()), chatId));
    }
    // Pulls and lists the side's chats again.
    void catchUp(Side& side) {
        // Pulling fetches the messages and refreshing fetches the chat list; the tests need both.
        await(side.session->pull());
        await(side.session->refreshChats());
    }
};

TEST_F(ChatRequestsDevServerTest, AStrangersFirstMessageIsARequestThatAcceptingTurnsIntoAChat) {
    const qint64 chatId = startDirect(ann, QStringLiteral("bob"));
    EXPECT_FALSE(ann.session->chatById(chatId)->isRequest()) << "the one who starts it is not asked";
    await(ann.session->sendText(chatId, QStringLiteral("Hi Bob, it's Ann from the allotments")));

    catchUp(bob);
    // This is a copy taken now. After accept() the chat has to be fetched again, or isRequest()
    // would still give the old answer.
    std::optional<ChatInfo> request = bob.session->chatById(chatId);
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->isRequest());
    ASSERT_TRUE(request->from().has_value());
    EXPECT_EQ(json::string(*request->from(), "username"), "ann");
    EXPECT_TRUE(request->firstContact().has_value());
    // The message is readable before Bob decides.
    EXPECT_TRUE(bob.bodies(chatId).contains("Hi Bob, it's Ann from the allotments"));

    await(bob.session->accept(chatId));
    ASSERT_TRUE(bob.session->chatById(chatId).has_value());
    // Checked twice: here for the session's own state right after accepting, and after catchUp()
    // for what the server says.
    EXPECT_FALSE(bob.session->chatById(chatId)->isRequest());
    catchUp(bob);
    EXPECT_FALSE(bob.session->chatById(chatId)->isRequest()) << "the server keeps it accepted";

    await(ann.session->sendText(chatId, QStringLiteral("Great, see you Sunday")));
    catchUp(bob);
    EXPECT_TRUE(bob.bodies(chatId).contains("Great, see you Sunday"));
}

TEST_F(ChatRequestsDevServerTest, DecliningARequestRemovesIt) {
    const qint64 chatId = startDirect(ann, QStringLiteral("bob"));
    await(ann.session->sendText(chatId, QStringLiteral("Want cheap seeds?")));
    catchUp(bob);
    ASSERT_TRUE(bob.session->chatById(chatId).has_value());
    await(bob.session->decline(chatId));
    EXPECT_FALSE(bob.session->chatById(chatId).has_value());
    catchUp(bob);
    // The second look follows a fresh listing, so the chat must be gone on the server's side too
    // and not just hidden locally.
    EXPECT_FALSE(bob.session->chatById(chatId).has_value());
}

TEST_F(ChatRequestsDevServerTest, BothSidesShowOneSafetyCodeThatChangesWithANewDevice) {
    // The chat is put straight into the server's state, so no request has to be accepted first.
    const qint64 chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    await(ann.session->refreshChats());
    await(bob.session->refreshChats());
    const QMap<qint64, QString> annKeys = keysOf(ann, chatId);
    const QMap<qint64, QString> bobKeys = keysOf(bob, chatId);
    // One device each for Ann and Bob.
    EXPECT_EQ(annKeys.size(), 2);
    EXPECT_EQ(annKeys, bobKeys);
    EXPECT_EQ(safetyCode(annKeys), safetyCode(bobKeys));

    Side bobDesk;
    // Taking over Bob's user id makes this a further device of his and not a third person.
    bobDesk.userId = bob.userId;
    bobDesk.name = bob.name;
    addDevice(bobDesk, QStringLiteral("bob-desk"));
    // The send path asks for the chat's devices again once its list is 20 s old.
    Clock::setNowForTest(Clock::now().addSecs(21));
    const QMap<qint64, QString> later = keysOf(ann, chatId);
    EXPECT_EQ(later.size(), 3);
    EXPECT_TRUE(later.contains(bobDesk.deviceId));
    EXPECT_NE(safetyCode(later), safetyCode(annKeys));
    // Bob's side is asked again as well: the codes must agree after the change, not only before
    // it.
    EXPECT_EQ(safetyCode(later), safetyCode(keysOf(bob, chatId)));
    // TearDown() closes only ann and bob, so this side is closed here.
    closeSide(bobDesk);
}

TEST_F(ChatRequestsDevServerTest, TurningTheAssistantOnAndOffTellsTheOthers) {
    auto& chat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Plot 7"), ann.userId, {bob.userId});
    // Set before the sessions refresh, so both learn that the assistant is allowed in this chat.
    chat.policy = Json{{"ai_allowed", true}};
    const qint64 chatId = chat.id;
    await(ann.session->refreshChats());
    await(bob.session->refreshChats());
    const QPointer<Session> session(ann.session.get());
    // The spaces around the name are deliberate: it is stored, and announced to Bob, as \"Zuli\".
    await(session->setAiInChat(chatId, true, 30, QStringLiteral("m1"), QStringLiteral(" Zuli ")));
    const Json local = ann.session->chatById(chatId)->local();
    EXPECT_EQ(local.value("ai", false), true);
    EXPECT_EQ(json::optInt(local, "ai_days"), 30);
    EXPECT_EQ(json::optString(local, "ai_name"), "Zuli");
    catchUp(bob);
    EXPECT_TRUE(bob.bodies(chatId).contains("added AI to this chat (start a message with \"Zuli\" to ask it)"));

    // Options alone tell nobody.
    await(session->setAiOptions(chatId, 1, std::nullopt, QString()));
    // The two left-out values differ: nullopt for the model keeps \"m1\", while an empty name
    // removes the stored one.
    EXPECT_EQ(json::optString(ann.session->chatById(chatId)->local(), "ai_model"), "m1");
    EXPECT_FALSE(ann.session->chatById(chatId)->local().contains("ai_name"));

    await(session->setAiInChat(chatId, false, 1, std::nullopt, QString()));
    EXPECT_FALSE(ann.session->chatById(chatId)->aiOn());
    catchUp(bob);
    EXPECT_TRUE(bob.bodies(chatId).contains("removed AI from this chat"));
    // Exactly two messages, one for turning it on and one for turning it off; the change of
    // options in between added none.
    EXPECT_EQ(bob.bodies(chatId).size(), 2);
}

}  // namespace
