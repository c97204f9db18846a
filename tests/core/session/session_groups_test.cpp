// Groups, communities, invites and policy: the request each operation sends and the refresh that follows
// (none of either when the server refuses), the system lines that announce changes, invite codes, policy
// change lines, the groups a community may take; the assistant's switches and the policy check when
// asking; and stored live locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/settings_rules.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Gives the fixture a way to run loadDeviceKeys outside the session's own flow. It adds nothing to
// the call: the task it returns must still be awaited, and the session must live until that is
// done.
class SessionGroupsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

// The paths in the table and the tests spell this id out as "/chats/5", so a new value here means
// changing those literals as well.
constexpr qint64 kChat = 5;
// Used twice and the two must agree: routes() lists this device as a recipient, and lines() opens
// each ciphertext as that device.
constexpr qint64 kTheirDevice = 21;
// Routes are registered as this prefix plus a short path. followUps() cuts off the same number of
// characters, so "/api/v1/chats/5" becomes "/chats/5".
const QString kApi = QStringLiteral("/api/v1");

// What one operation must send, and what it must read again afterwards.
struct Case {
    const char* name;
    // Called twice per case, once for the accepted run and once for the refused one, so it must
    // build a new task at each call and must not use up what it captured.
    std::function<QCoro::Task<void>(Session&)> run;
    QByteArray method;
    QString path;
    // An empty object is not the same as null here: it is compared, and so demands that the
    // request carries "{}".
    Json body;  // null: no JSON body is checked (GET, DELETE, multipart)
    // Compared as a whole with followUps(), so both a missing and an additional follow-up fail the
    // case. An empty list means that none may happen.
    QStringList after;  // the refreshes and posts that follow, in order
};

// Coroutine helpers: the operations whose result the table ignores.
template <class T>
QCoro::Task<void> drop(QCoro::Task<T> task) {
    // The task is taken by value and so lives in this coroutine's frame. The temporary made in a
    // table lambda would otherwise be gone before it was awaited.
    co_await std::move(task);
}

class SessionGroupsTest : public test::SessionHarness {
protected:
    // A new pair for each test. The public half goes out in the reply of the keys route, and the
    // whole pair opens what the session sealed for it.
    DeviceKeys theirs = DeviceKeys::generate();
    // Numbers the accepted message posts, so that two lines sent by one operation get the
    // different ids "s1" and "s2".
    int posted = 0;

    // The order matters: the probe dereferences the session that openSession has just made.
    void SetUp() override {
        openSession(QStringLiteral("msg_groups"));
        await(SessionGroupsProbe::loadKeys(*session));
    }

    // Serves as the stored row and as the server's answer alike, so a refresh brings back the same
    // group. Member 8, bob, is the one the role lines name. There is no member 99, which the role
    // test relies on.
    static Json chatRow(const char* type = "group") {
        return Json{{"id", kChat},
                    {"type", type},
                    {"title", "Trip"},
                    {"my_role", "owner"},
                    {"members",
                     Json::array({Json{{"member_id", 7}, {"username", "alice"}, {"you", true}, {"role", "owner"}},
                                  Json{{"member_id", 8}, {"username", "bob"}, {"role", "member"}}})}};
    }
    // Chat 5 as stored, with one message row, before every case.
    void seed(const Json& chat = chatRow()) {
        await(store->putChat(kChat, chat));
        // Gives the refused runs a row to count: an operation that dropped the chat's messages in
        // spite of the refusal would change the count.
        await(store->putMessage(Json{{"id", "r1"},
                                     {"chat_id", kChat},
                                     {"mine", false},
                                     {"kind", "text"},
                                     {"body", "kept"},
                                     {"at", "2026-12-17T11:00:00.000Z"},
                                     {"status", 0}}));
        // Writing to the store does not stand in for this step: the tests reload the cached chats
        // after a store write, so that the session works from the rows just written.
        await(session->loadCachedChats());
    }
    // The routes every operation may touch; the operation's own route answers `main`.
    void routes(const QByteArray& method, const QString& path, Reply main) {
        // Drops the recorded requests along with the routes. Every check after a call of routes()
        // therefore covers just what was sent since then, which is why the tests call it again
        // before a new step.
        server.reset();
        posted = 0;
        const Json chat = chatRow();
        server.on("GET", kApi + "/chats/5", Reply::json(Json{{"chat", chat}}));
        server.on("GET", kApi + "/chats",
                  Reply::json(Json{{"people", Json::array()}, {"groups", Json::array({chat})}, {"requests", Json::array()}}));
        // One foreign device with a known identity key is enough for the session to have somebody
        // to seal a line for, and for lines() to read it back.
        server.on("GET", kApi + "/chats/5/keys",
                  Reply::json(Json{{"anonymous", false},
                                   {"my_device_ref", kMyDevice},
                                   {"devices", Json::array({Json{{"device_id", kTheirDevice},
                                                                 {"identity_key", theirs.publicB64()}}})}}));
        server.on("GET", kApi + "/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        // Captures this to count, so the handler depends on the fixture being alive. The plain
        // replies above are fixed values and need no such state.
        server.on("POST", kApi + "/chats/5/messages", [this](const test::Request&) {
            ++posted;
            return Reply::json(Json{{"message_id", QStringLiteral("s%1").arg(posted)}, {"sent_ack", true}});
        });
        // Comes last, since a later registration for the same method and path replaces an earlier
        // one, as the message route does further down when a test makes it fail. The operation's
        // own answer would thus win over a shared one.
        server.on(method, kApi + path, std::move(main));
    }
    // One reply holds the fields that the different operations look for, so the whole table can
    // share it: joinInvite takes "chat_id" and "status" from it, createGroupInvite the "invite",
    // joinRequests the "requests".
    static Reply accepted() {
        return Reply::json(Json{{"chat", chatRow()},
                                {"invite", {{"code", "Ab12"}, {"url", "https://h/g/Ab12"}}},
                                {"community", {{"id", 3}, {"name", "Club"}}},
                                {"chat_id", kChat},
                                {"status", "pending"},
                                {"past_members", Json::array({Json{{"member_id", 9}, {"removed", true}}})},
                                {"requests", Json::array({Json{{"id", 3}, {"username", "dan"}}})}});
    }
    // The refreshes and message posts in the order they were made.
    QStringList followUps() const {
        QStringList seen;
        for (const test::Request& request : server.requests()) {
            const QString line = QString::fromLatin1(request.method) + u' ' + request.path.mid(kApi.size());
            if (line == QLatin1String("GET /chats") || line == QLatin1String("GET /chats/5") ||
                line == QLatin1String("POST /chats/5/messages"))
                seen << line;
        }
        return seen;
    }
    // The bodies of the system lines sent into the chat.
    QStringList lines() const {
        QStringList out;
        for (const test::Request& request : server.requests("POST", kApi + "/chats/5/messages")) {
            // A ciphertext that does not open yields a null value in place of an empty optional,
            // which must not be dereferenced.
            const Json sent =
                Sealed::open(json::string(request.json(), "ciphertext"), kTheirDevice, theirs).value_or(Json());
            out << json::string(sent, "b");
        }
        return out;
    }
};

// Runs each table row twice against the same session, first with the server agreeing and then with
// a 403. A new operation needs just a row here, provided that accepted() holds the fields it
// reads.
TEST_F(SessionGroupsTest, EachOperationSendsItsRequestAndRefreshesOnlyWhenAccepted) {
    Session::NewChat trip;
    trip.title = QStringLiteral("Trip");
    trip.settings = Json{{"forwarding", "blocked"}};
    Session::ChatInfoChange rename;
    rename.title = QStringLiteral("New");
    // An object without members, unlike the null Json() in other rows: it makes the loop check
    // that a bare POST still carries "{}".
    const Json empty = Json::object();
    // The order in the last column is part of the check. setRole and a settings change post their
    // line first and refresh second, while updateChatInfo posts without reading the chat again. A
    // change of the lock alone refreshes but announces nothing. The invite rows show that
    // surrounding blanks are dropped and that both "/g/" and "/call/" links lead to the code
    // "Ab12". 168 hours are 7 times 24, the week in the row's name.
    const QList<Case> cases = {
        {"createChat", [trip](Session& s) { return drop(s.createChat("group", {"bob", "cat"}, trip)); }, "POST", "/chats",
         Json{{"type", "group"}, {"usernames", {"bob", "cat"}}, {"title", "Trip"}, {"settings", {{"forwarding", "blocked"}}}, {"locked", false}},
         {"GET /chats", "GET /chats/5"}},
        {"addMembers", [](Session& s) { return s.addMembers(kChat, {"dan"}); }, "POST", "/chats/5/members",
         Json{{"usernames", {"dan"}}}, {"GET /chats/5"}},
        {"setRole", [](Session& s) { return s.setRole(kChat, 8, "admin"); }, "PATCH", "/chats/5/members/8/role",
         Json{{"role", "admin"}}, {"POST /chats/5/messages", "GET /chats/5"}},
        {"removeMember", [](Session& s) { return s.removeMember(kChat, 8); }, "DELETE", "/chats/5/members/8", Json(),
         {"GET /chats/5"}},
        {"transferOwnership", [](Session& s) { return s.transferOwnership(kChat, 8); }, "POST", "/chats/5/transfer",
         Json{{"member_id", 8}}, {"GET /chats/5"}},
        {"leave", [](Session& s) { return s.leave(kChat); }, "POST", "/chats/5/leave", empty, {"GET /chats"}},
        {"updateChatInfo", [rename](Session& s) { return s.updateChatInfo(kChat, rename); }, "PATCH", "/chats/5",
         Json{{"title", "New"}}, {"POST /chats/5/messages"}},
        {"setChatAvatar", [](Session& s) { return s.setChatAvatar(kChat, "picture", "p.jpg"); }, "POST",
         "/chats/5/avatar", Json(), {"GET /chats/5"}},
        {"removeChatAvatar", [](Session& s) { return s.removeChatAvatar(kChat); }, "DELETE", "/chats/5/avatar", Json(),
         {"GET /chats/5"}},
        {"pastMembers", [](Session& s) { return drop(s.pastMembers(kChat)); }, "GET", "/chats/5/past-members", Json(), {}},
        {"joinRequests", [](Session& s) { return drop(s.joinRequests(kChat)); }, "GET", "/chats/5/join-requests", Json(),
         {}},
        {"decideJoin approve", [](Session& s) { return s.decideJoin(kChat, 3, true); }, "POST",
         "/chats/5/join-requests/3/approve", empty, {"GET /chats/5"}},
        {"decideJoin decline", [](Session& s) { return s.decideJoin(kChat, 3, false); }, "POST",
         "/chats/5/join-requests/3/decline", empty, {"GET /chats/5"}},
        {"createGroupInvite", [](Session& s) { return drop(s.createGroupInvite(kChat)); }, "POST", "/chats/5/invites",
         Json{{"needs_approval", false}}, {}},
        {"createGroupInvite for a week", [](Session& s) { return drop(s.createGroupInvite(kChat, true, 168)); }, "POST",
         "/chats/5/invites", Json{{"needs_approval", true}, {"expires_in_hours", 168}}, {}},
        {"previewInvite", [](Session& s) { return drop(s.previewInvite(" " + s.account().server() + "/g/Ab12 ")); },
         "GET", "/group-invites/Ab12", Json(), {}},
        {"joinInvite", [](Session& s) { return drop(s.joinInvite(s.account().server() + "/call/Ab12")); }, "POST",
         "/group-invites/Ab12/join", empty, {"GET /chats"}},
        {"community", [](Session& s) { return drop(s.community(3)); }, "GET", "/communities/3", Json(), {}},
        {"createCommunity", [](Session& s) { return drop(s.createCommunity("Club", "", {kChat})); }, "POST",
         "/communities", Json{{"name", "Club"}, {"chat_ids", {kChat}}}, {"GET /chats"}},
        {"createCommunity described", [](Session& s) { return drop(s.createCommunity("Club", "Us", {})); }, "POST",
         "/communities", Json{{"name", "Club"}, {"description", "Us"}, {"chat_ids", Json::array()}}, {"GET /chats"}},
        {"addCommunityGroup", [](Session& s) { return drop(s.addCommunityGroup(3, kChat)); }, "POST",
         "/communities/3/groups", Json{{"chat_id", kChat}}, {"GET /chats"}},
        {"removeCommunityGroup", [](Session& s) { return drop(s.removeCommunityGroup(3, kChat)); }, "DELETE",
         "/communities/3/groups/5", Json(), {"GET /chats"}},
        {"joinCommunityGroup", [](Session& s) { return s.joinCommunityGroup(3, kChat); }, "POST",
         "/communities/3/groups/5/join", empty, {"GET /chats"}},
        {"updatePolicy settings",
         [](Session& s) { return drop(s.updatePolicy(kChat, std::nullopt, Json{{"forwarding", "blocked"}})); }, "PATCH",
         "/chats/5/policy", Json{{"settings", {{"forwarding", "blocked"}}}}, {"POST /chats/5/messages", "GET /chats/5"}},
        {"updatePolicy lock", [](Session& s) { return drop(s.updatePolicy(kChat, true, std::nullopt)); }, "PATCH",
         "/chats/5/policy", Json{{"locked", true}}, {"GET /chats/5"}},
        {"updatePrefs", [](Session& s) { return s.updatePrefs(kChat, Json{{"hide_online", true}}); }, "PATCH",
         "/chats/5/prefs", Json{{"prefs", {{"hide_online", true}}}}, {"GET /chats/5"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted.
        seed();
        // Follows seed(), so that whatever the preparation might have asked of the server is not
        // counted.
        routes(c.method, c.path, accepted());
        EXPECT_NO_THROW(await(c.run(*session)));
        const QList<test::Request> main = server.requests(c.method, kApi + c.path);
        // An assertion that stops the test, because front() below must not be called on an empty
        // list.
        ASSERT_EQ(main.size(), 1);
        if (!c.body.is_null()) {
            EXPECT_EQ(main.front().json(), c.body);
        }
        EXPECT_EQ(followUps(), c.after);

        // Refused: the refusal reaches the caller and nothing here changes.
        seed();
        const std::optional<Json> before = await(store->chat(kChat));
        const size_t rowsBefore = await(store->messagesOf(kChat)).size();
        // The operation's own route is the sole one that refuses. The refresh and message routes
        // still answer normally, so a follow-up made by mistake would succeed and show up in the
        // record.
        routes(c.method, c.path, Reply::json(Json{{"message", "Not allowed."}}, 403));
        // Written out instead of EXPECT_THROW because the status inside the exception is checked
        // too.
        try {
            await(c.run(*session));
            ADD_FAILURE() << "a refusal was not thrown";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.status(), 403);
        }
        // Counts requests of all kinds, not just those followUps() knows, so even fetching the
        // device keys for a line would fail here.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_EQ(await(store->chat(kChat)), before);
        EXPECT_EQ(await(store->messagesOf(kChat)).size(), rowsBefore);
        // The store was compared above; this looks at the session's own list, which could have
        // lost the chat separately.
        EXPECT_TRUE(session->chatById(kChat));
    }
}

// Covers what the table leaves out: the multipart body of a picture, the values handed back to the
// caller, and replies with fields missing or of the wrong type.
TEST_F(SessionGroupsTest, PicturesAndAnswersAreSentAsTheServerExpects) {
    seed();
    routes("POST", "/chats/5/avatar", accepted());
    await(session->setChatAvatar(kChat, "picture", "p.jpg"));
    const QList<test::Part> parts = server.requests("POST", kApi + "/chats/5/avatar").front().parts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].name, "photo");
    EXPECT_EQ(parts[0].filename, "p.jpg");
    EXPECT_EQ(parts[0].data, "picture");

    routes("POST", "/group-invites/Ab12/join", accepted());
    // "pending" comes back as it was sent, so the caller can tell a join that awaits approval from
    // one that is done.
    EXPECT_EQ(await(session->joinInvite("Ab12")), (std::pair<qint64, QString>{kChat, "pending"}));
    // The id is the text "5" here, not a number. It is not converted: the call throws even though
    // the server answered with success.
    routes("POST", "/group-invites/Ab12/join", Reply::json(Json{{"chat_id", "5"}, {"status", "joined"}}));
    EXPECT_THROW(await(session->joinInvite("Ab12")), std::runtime_error);
    // A reply without "past_members" counts as nobody and not as an error, unlike the missing or
    // malformed ids around it.
    routes("GET", "/chats/5/past-members", Reply::json(Json::object()));
    EXPECT_TRUE(await(session->pastMembers(kChat)).isEmpty());
    routes("GET", "/chats/5/join-requests", accepted());
    EXPECT_EQ(await(session->joinRequests(kChat)).front()["username"], "dan");
    routes("POST", "/chats", Reply::json(Json{{"chat", {{"id", "five"}}}}));
    EXPECT_THROW(await(session->createChat("direct", {"bob"})), std::runtime_error);
    routes("POST", "/chats/5/invites", accepted());
    EXPECT_EQ(await(session->createGroupInvite(kChat))["code"], "Ab12");
}

// ---- System lines ----

TEST_F(SessionGroupsTest, ChangesAreAnnouncedInGroupsOnly) {
    seed();
    Session::ChatInfoChange both;
    both.title = QStringLiteral("Beach");
    both.description = QStringLiteral("sun");
    routes("PATCH", "/chats/5", accepted());
    await(session->updateChatInfo(kChat, both));
    // One request changes both fields, yet each gets its own line, the name before the
    // description.
    EXPECT_EQ(lines(), (QStringList{"changed the group name to \"Beach\"", "changed the group description"}));

    Session::ChatInfoChange clear;
    // Clearing is a flag of its own because an unset description already means "leave it". On the
    // wire it becomes an explicit null, while an untouched field is left out, as the next step
    // shows with "{}".
    clear.clearDescription = true;
    routes("PATCH", "/chats/5", accepted());
    await(session->updateChatInfo(kChat, clear));
    EXPECT_EQ(server.requests("PATCH", kApi + "/chats/5").front().json(), (Json{{"description", nullptr}}));
    EXPECT_EQ(lines(), QStringList{"removed the group description"});

    routes("PATCH", "/chats/5", accepted());
    await(session->updateChatInfo(kChat, Session::ChatInfoChange{}));
    EXPECT_EQ(server.requests("PATCH", kApi + "/chats/5").front().json(), Json::object());
    EXPECT_TRUE(lines().isEmpty());

    // The second line is not tried when the first could not be sent; the change stands.
    routes("PATCH", "/chats/5", accepted());
    // Replaces the answer that routes() has just set up. The change to the chat was already
    // accepted by then, so a failed announcement must not reach the caller as an error.
    server.on("POST", kApi + "/chats/5/messages", Reply::json(Json{{"message", "No."}}, 400));
    EXPECT_NO_THROW(await(session->updateChatInfo(kChat, both)));
    EXPECT_EQ(server.count("POST", kApi + "/chats/5/messages"), 1);

    // "solo" is not a chat type but a flag on a group, so the row is built as "group" and marked
    // afterwards. The PATCH reply still describes an ordinary group, so the silence must come from
    // the chat as it was seeded.
    for (const char* kind : {"direct", "solo"}) {
        Json chat = chatRow(strcmp(kind, "solo") == 0 ? "group" : kind);
        if (strcmp(kind, "solo") == 0) chat["solo"] = true;
        seed(chat);
        routes("PATCH", "/chats/5", accepted());
        await(session->updateChatInfo(kChat, both));
        EXPECT_TRUE(lines().isEmpty()) << kind;
    }
}

TEST_F(SessionGroupsTest, RoleChangesNameTheMemberTheChatShowed) {
    seed();
    routes("PATCH", "/chats/5/members/8/role", accepted());
    await(session->setRole(kChat, 8, "admin"));
    routes("PATCH", "/chats/5/members/8/role", accepted());
    await(session->setRole(kChat, 8, "member"));
    // Just the second change is listed, as routes() cleared the record between the two.
    EXPECT_EQ(lines(), QStringList{"made @bob a member"});
    // Nobody in the chat row has the id 99, so there is no name to put into a line and none is
    // posted.
    routes("PATCH", "/chats/5/members/99/role", accepted());
    await(session->setRole(kChat, 99, "admin"));
    EXPECT_TRUE(lines().isEmpty());

    routes("PATCH", "/chats/5/members/8/role", accepted());
    await(session->setRole(kChat, 8, "admin"));
    EXPECT_EQ(lines(), QStringList{"made @bob an admin"});
}

// An announcement is posted if at least one changed setting has a wording; the lock has none, and
// neither does show_online.
TEST_F(SessionGroupsTest, PolicyChangesAreAnnouncedUnlessNothingToldChanged) {
    seed();
    routes("PATCH", "/chats/5/policy", accepted());
    // false and std::nullopt differ for the lock: false is sent as "locked": false, nullopt leaves
    // the key out. The 604800 seconds are 7 times 86400, hence "7 days" in the line.
    await(session->updatePolicy(kChat, false, Json{{"disappearing_seconds", 604800}, {"forwarding", "blocked"}}));
    EXPECT_EQ(server.requests("PATCH", kApi + "/chats/5/policy").front().json(),
              (Json{{"settings", {{"disappearing_seconds", 604800}, {"forwarding", "blocked"}}}, {"locked", false}}));
    EXPECT_EQ(lines(), QStringList{"turned on disappearing messages: 7 days · turned off forwarding"});

    routes("PATCH", "/chats/5/policy", accepted());
    await(session->updatePolicy(kChat, std::nullopt, Json{{"show_online", false}}));
    EXPECT_TRUE(lines().isEmpty());
}

// ---- Pure rules ----

// A link names its invite only on the account's server or the program's own web address; any other text,
// links of other hosts among it, is one code.
TEST(SessionGroupRulesTest, InviteCodes) {
    // Taken from the settings instead of being written out, so the rows built from it keep holding
    // if the address changes.
    const QString web = settings::webDomain();
    // In a recognised link the code ends at the first character that cannot belong to it: "X9?x=1"
    // gives X9 and "Zz9-rest" gives Zz9. Other text is trimmed and percent-encoded as a whole,
    // slashes included, so it stays a single path segment when put into a request. The host must
    // match in full, which is why "q.example.elsewhere.example" is not taken for "q.example", and
    // the ftp link shows that the scheme counts too.
    const std::pair<QString, QString> cases[] = {
        {" https://q.example/g/Ab12 ", "Ab12"},
        {"https://q.example/call/X9?x=1", "X9"},
        {"see https://q.example/g/Zz9-rest", "Zz9"},
        {"https://" + web + "/g/Ab12", "Ab12"},
        {"https://www." + web + "/call/X9", "X9"},
        {"Ab12", "Ab12"},
        {"a b/c", "a%20b%2Fc"},
        {"  x&y  ", "x%26y"},
        {"/G/abc", "%2FG%2Fabc"},
        {"see /g/Zz9-rest", "see%20%2Fg%2FZz9-rest"},
        {"https://elsewhere.example/g/Ab12", "https%3A%2F%2Felsewhere.example%2Fg%2FAb12"},
        {"https://q.example.elsewhere.example/g/Ab12", "https%3A%2F%2Fq.example.elsewhere.example%2Fg%2FAb12"},
        {"ftp://q.example/g/Ab12", "ftp%3A%2F%2Fq.example%2Fg%2FAb12"},
    };
    for (const auto& [text, code] : cases)
        EXPECT_EQ(Session::inviteCode(text, QStringLiteral("https://q.example")), code) << text.toStdString();
}

TEST(SessionGroupRulesTest, PolicyChangeLines) {
    // Durations are whole numbers of the unit chosen: 300 / 60 gives 5 minutes, 43200 / 3600 gives
    // 12 hours, and 30 seconds come out as 0 minutes. A single day is still told in hours, 86400
    // as "24 hours", whereas 172800 becomes "2 days". Null and 0 both mean off for a timer, but
    // not for ticks: there null reads like level 4, receipts on, and 0 turns them off. Settings
    // without a wording give an empty line.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"disappearing_seconds": 604800, "forwarding": "blocked"})",
         "turned on disappearing messages: 7 days · turned off forwarding"},
        {R"({"read_disappear_seconds": 300})", "turned on Gone after they're read: 5 minutes"},
        {R"({"disappearing_seconds": 3600})", "turned on disappearing messages: 1 hour"},
        {R"({"disappearing_seconds": 43200})", "turned on disappearing messages: 12 hours"},
        {R"({"disappearing_seconds": 86400})", "turned on disappearing messages: 24 hours"},
        {R"({"disappearing_seconds": 172800})", "turned on disappearing messages: 2 days"},
        {R"({"disappearing_seconds": 30})", "turned on disappearing messages: 0 minutes"},
        {R"({"disappearing_seconds": null, "read_disappear_seconds": 0})",
         "turned off disappearing messages · turned off Gone after they're read"},
        {R"({"forwarding": "labelled", "save_media": "blocked", "screenshots": "allowed"})",
         "allowed forwarding (marked \"Forwarded\") · turned off saving photos and files · allowed screenshots"},
        {R"({"save_media": "allowed", "screenshots": "blocked"})", "allowed saving photos and files · blocked screenshots"},
        {R"({"tick_level": null})", "turned on read receipts"},
        {R"({"tick_level": 4})", "turned on read receipts"},
        {R"({"tick_level": 2})", "set ticks to Delivered only"},
        {R"({"tick_level": 1})", "set ticks to Sent only"},
        {R"({"tick_level": 0})", "turned off ticks"},
        {R"({"pin_by": "everyone", "info_by": "admins"})",
         "let everyone pin messages · set the group name, photo and description to admins only"},
        {R"({"pin_by": "admins", "info_by": "everyone"})",
         "set pinning messages to admins only · let everyone change the group name, photo and description"},
        {R"({"record_voice_calls": "blocked", "record_video_calls": "notify"})",
         "turned off voice call recording · set video call recording to tell everyone"},
        {R"({"record_video_calls": "allowed"})", "allowed video call recording"},
        {R"({"show_online": true})", ""},
        {R"({})", ""},
    };
    // The result of parse is dereferenced unchecked, so the table must hold valid JSON. The
    // wording is read as UTF-8 because of the dot between the parts.
    for (const auto& [settings, line] : cases)
        EXPECT_EQ(Session::policyChangeLine(*json::parse(settings)), QString::fromUtf8(line)) << settings;
}

TEST_F(SessionGroupsTest, OnlyGroupsIRunAndMayShareJoinACommunity) {
    const auto put = [this](qint64 id, Json extra, Json local = Json::object()) {
        Json chat{{"id", id}, {"type", "group"}, {"my_role", "owner"}};
        chat.update(extra);
        await(store->putChat(id, chat));
        if (!local.empty()) await(store->setLocal(id, local));
    };
    // Chat 1 is the plain case that qualifies. Each later one differs from it in a single
    // property, so a rule that stops working lets exactly one more id into the result.
    put(1, Json::object());
    put(2, Json{{"my_role", "admin"}});
    put(3, Json{{"my_role", "member"}});
    put(4, Json{{"type", "direct"}});
    put(5, Json{{"solo", true}});
    put(6, Json{{"request", true}});
    put(7, Json{{"announce", true}});
    put(8, Json{{"community_id", 2}});
    put(9, Json{{"policy", {{"anonymous_names", true}}}});
    put(10, Json::object(), Json{{"vault", true}});
    await(session->loadCachedChats());
    QList<qint64> ids;
    // A chat without an id would appear as 0 and fail the comparison instead of going unnoticed.
    for (const ChatInfo& chat : session->groupsForCommunity()) ids << json::optInt(chat.row(), "id").value_or(0);
    // Sorted because the order in which the session returns the groups is not part of what is
    // tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<qint64>{1, 2}));
}

// ---- The assistant ----

TEST_F(SessionGroupsTest, TheAssistantIsSwitchedWithItsOptionsAndAnnounced) {
    seed(Json{{"id", kChat}, {"type", "group"}, {"policy", {{"ai_allowed", true}}}});
    routes("GET", "/ai/models", Reply::json(Json{{"models", Json::array()}}));
    // The blanks around the name are deliberate: both the announcement and the stored name must
    // come out as "Zuli".
    await(session->setAiInChat(kChat, true, 3, QStringLiteral("mini"), QStringLiteral("  Zuli ")));
    EXPECT_EQ(lines(), QStringList{"added AI to this chat (start a message with \"Zuli\" to ask it)"});
    ChatInfo chat = *session->chatById(kChat);
    EXPECT_TRUE(chat.aiOn());
    EXPECT_EQ(chat.aiModel(), "mini");
    EXPECT_EQ(chat.aiDays(), 3);
    EXPECT_EQ(chat.aiName(), "Zuli");

    // Three kinds of input side by side: 0 days is a real value and is stored, nullopt leaves the
    // model "mini" alone, and a name of nothing but blanks removes the stored key.
    await(session->setAiOptions(kChat, 0, std::nullopt, QStringLiteral("   ")));
    // chat is a copy, so the changed options show up only after it is fetched again.
    chat = *session->chatById(kChat);
    EXPECT_EQ(chat.aiModel(), "mini");
    EXPECT_EQ(chat.aiDays(), 0);
    EXPECT_FALSE(chat.local().contains("ai_name"));

    // The reply lacks the "models" list altogether, and turning the assistant on and off must
    // still work.
    routes("GET", "/ai/models", Reply::json(Json::object()));
    await(session->setAiInChat(kChat, true, 7, std::nullopt, QString()));
    await(session->setAiInChat(kChat, false, 7, std::nullopt, QString()));
    // Both switches happened after the same routes() call, so both lines are here. Without a name
    // the first one drops the hint in brackets.
    EXPECT_EQ(lines(), (QStringList{"added AI to this chat", "removed AI from this chat"}));
    EXPECT_FALSE(session->chatById(kChat)->aiOn());
}

TEST_F(SessionGroupsTest, TheAssistantIsAskedOnlyWhileThePolicyAllowsIt) {
    const Json allowed{{"id", kChat}, {"type", "group"}, {"policy", {{"ai_allowed", true}}}};
    seed(allowed);
    routes("POST", "/ai/complete", Reply::json(Json{{"text", "42"}, {"label", "mini"}}));
    // routes() takes a single extra route, so the list of models is added by hand. It has to come
    // after that call, which clears the routes.
    server.on("GET", kApi + "/ai/models", Reply::json(Json{{"models", Json::array({Json{{"id", "mini"}}})}}));
    await(session->setAiInChat(kChat, true, 7, std::nullopt, QString()));
    await(session->askAi(kChat, QStringLiteral("why?")));
    EXPECT_EQ(server.count("POST", kApi + "/ai/complete"), 1);
    // No model was chosen when the assistant was turned on, so the name must have come from the
    // server's list, where "mini" is the one entry.
    EXPECT_EQ(server.requests("POST", kApi + "/ai/complete").front().json()["model"], "mini");

    // The owner withdraws the permission after the assistant was turned on: asking is refused and nothing
    // of the chat leaves.
    Json withdrawn = allowed;
    withdrawn["policy"] = Json{{"ai_allowed", false}};
    await(store->putChat(kChat, withdrawn));
    await(session->loadCachedChats());
    // Makes sure that the local switch survived the new chat row. Otherwise the refusal below
    // could come from the assistant being off and would say nothing about the policy.
    ASSERT_TRUE(session->chatById(kChat)->aiOn());
    // The server would answer the question, so the exception can only come from the session's own
    // check before sending.
    routes("POST", "/ai/complete", Reply::json(Json{{"text", "42"}}));
    EXPECT_THROW(await(session->askAi(kChat, QStringLiteral("why?"))), std::runtime_error);
    EXPECT_EQ(server.count("POST", kApi + "/ai/complete"), 0);
    EXPECT_EQ(server.count("POST", kApi + "/chats/5/messages"), 0);
    // Nor can it be turned on again.
    EXPECT_THROW(await(session->setAiInChat(kChat, true, 7, std::nullopt, QString())), std::runtime_error);
    EXPECT_EQ(server.count("POST", kApi + "/chats/5/messages"), 0);

    // No model on the server: the question is not posted either.
    await(store->putChat(kChat, allowed));
    // Takes away any remembered model, so that asking depends on the server's list, which is empty
    // in this step.
    await(store->setLocal(kChat, Json{{"ai_model", nullptr}}));
    await(session->loadCachedChats());
    routes("GET", "/ai/models", Reply::json(Json{{"models", Json::array()}}));
    // Caught by hand to compare the text of the error; the type alone would not tell it from the
    // refusal by policy above.
    try {
        await(session->askAi(kChat, QStringLiteral("why?")));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No AI models are set up on the server yet.");
    }
    EXPECT_EQ(server.count("POST", kApi + "/chats/5/messages"), 0);

    // A failed answer leaves the question posted.
    routes("POST", "/ai/complete", Reply::json(Json{{"message", "busy"}}, 500));
    server.on("GET", kApi + "/ai/models", Reply::json(Json{{"models", Json::array({Json{{"id", "mini"}}})}}));
    EXPECT_THROW(await(session->askAi(kChat, QStringLiteral("again?"))), ApiException);
    // The question goes into the chat before the answer is asked for, so the failure with status
    // 500 comes too late to hold it back.
    EXPECT_EQ(lines(), QStringList{"✨ again?"});
}

// ---- Live locations ----

TEST_F(SessionGroupsTest, StoredLocationsAreLoadedWhenThereAreAny) {
    seed();
    session->loadLocations(kChat);
    EXPECT_TRUE(session->liveLocations(kChat).isEmpty());
    // The value is itself JSON written as text, with member ids as keys. "8" becomes the number 8
    // in the result, and the key "x", which is no number, is skipped, so one place is left.
    await(session->setChatLocal(kChat, Json{{"locations", R"({"8": {"lat": 1.5, "from": 8}, "x": {}})"}}));
    session->loadLocations(kChat);
    const QHash<qint64, Json> places = session->liveLocations(kChat);
    ASSERT_EQ(places.size(), 1);
    EXPECT_EQ(places.value(8)["lat"], 1.5);
    await(session->setChatLocal(kChat, Json{{"locations", nullptr}}));
    session->loadLocations(kChat);
    // Loading with nothing stored leaves the places in memory as they are; it does not clear them.
    EXPECT_EQ(session->liveLocations(kChat).size(), 1);
    // No chat has this id. Loading must put up with that and leave nothing behind for it.
    session->loadLocations(404);
    EXPECT_TRUE(session->liveLocations(404).isEmpty());
}

}  // namespace
