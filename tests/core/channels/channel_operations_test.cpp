// The channels model's post, comment and administration operations over a scripted server: the request
// each one sends, what it does locally afterwards, and the failures that stop it before any request.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>

#include "core/base/clock.h"
#include "core/channels/channel_key.h"
#include "core/channels/channels_model.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::FakeServer;
using test::Reply;

// Runs a real ChannelsModel, with a real Api and local store, against a scripted server and reads
// back the requests it received. Most tests script an answer, run one operation to its end with
// await, then check the request and what changed locally. Two channels recur: an open one with id
// 3, and an encrypted one with id 7 whose key is put in the store before the model loads. A forced
// refresh shows up as a GET of the channel list, so counting those GETs tells whether one
// happened.
constexpr qint64 kMyDevice = 11;
const QDateTime kNoon(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

Json map(const char* text) { return Json::parse(text); }

// Builds a channel record as the server would send it: the name, description and website exist
// only inside the sealed "meta". Each call seals anew, so two calls with equal arguments give
// different "meta" texts that open to the same values.
Json encryptedChannel(qint64 id, const QByteArray& key, const char* name, const char* website = "") {
    Json meta = Json::object();
    meta["name"] = name;
    meta["description"] = "old words";
    meta["website"] = website;
    Json channel = Json::object();
    channel["id"] = id;
    channel["kind"] = "encrypted";
    // Channel 7 gets the code "enc7codecode".
    channel["code"] = "enc" + std::to_string(id) + "codecode";
    channel["following"] = true;
    channel["role"] = "owner";
    channel["meta"] = ChannelKey::sealJson(key, meta);
    return channel;
}

// Every test gets its own server, store directory and random channel key. The model is built from
// *api and *store, so it is declared after both and is destroyed before them.
class ChannelOperationsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Api> api;
    std::unique_ptr<ChannelsModel> model;
    const QByteArray key = ChannelKey::generate();
    // Filled in SetUp, since its content has to be sealed and opened with the key; the open
    // channel needs none and can be built in place.
    ChannelInfo sealed;
    const ChannelInfo open{map(R"({"id": 3, "following": true, "role": "owner", "name": "Open",
                                  "description": "d", "code": "c0de3"})")};

    void SetUp() override {
        Clock::setNowForTest(kNoon);
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("channels.db")));
        api = std::make_unique<Api>(server.base(), QStringLiteral("tok"));
        model = std::make_unique<ChannelsModel>(*api, kMyDevice, *store);
        // Saved keys are a JSON object from channel id to key text. This must be written before
        // load(), or the model would start without the key of channel 7.
        await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
        await(model->load());
        // The second argument is the opened meta, which lets the record show its name. It comes
        // from a second sealing of the same content, which opens to the same values.
        sealed = ChannelInfo(encryptedChannel(7, key, "Sealed", "https://s.example"),
                             ChannelKey::openJson(key, QString::fromStdString(encryptedChannel(7, key, "Sealed",
                                                                                                "https://s.example")["meta"])));
        // An empty list lets refreshes succeed by default, so that a test only has to count them.
        Json channels = Json::object();
        channels["channels"] = Json::array();
        server.on("GET", "/api/v1/channels", Reply::json(channels));
        server.on("GET", "/api/v1/devices", Reply::json(map(R"({"devices": []})")));
    }
    // The model goes first, while the store is still open. The wait's condition is never true, so
    // it runs to its limit before the store is closed. Resetting the clock keeps the fixed noon
    // from leaking into other tests.
    void TearDown() override {
        model.reset();
        test::waitUntil([] { return false; }, 20);
        store->close();
        Clock::setNowForTest(std::nullopt);
    }
    int refreshes() { return server.count("GET", "/api/v1/channels"); }
    // Gives name, description and website in that order, or an empty list when the meta does not
    // open, which then fails the caller's comparison.
    QStringList openedMeta(const Json& body) {
        const std::optional<Json> meta = ChannelKey::openJson(key, QString::fromStdString(body["meta"]));
        if (!meta) return {};
        return {json::string(*meta, "name"), json::string(*meta, "description"), json::string(*meta, "website")};
    }
};

// Every plain operation: its method, path and body, and whether a forced refresh follows.
TEST_F(ChannelOperationsTest, EachOperationSendsItsMethodPathAndBody) {
    const ChannelPost post(map(R"({"id": 40, "kind": "text", "body": "hello"})"));
    const ChannelComment comment(map(R"({"id": 9})"), QStringLiteral("hm"));
    // One row is one operation with the single request it should cause. The run function captures
    // by reference and awaits the result, so the request has been sent when it returns.
    struct Row {
        const char* name;
        std::function<void()> run;
        QByteArray method;
        QString path;
        Json body;  // null: no body
        // Whether exactly one GET of the channel list comes with the operation.
        bool refreshes;
    };
    const QList<Row> rows{
        {"vote", [&] { await(model->vote(open, post, {0, 2})); }, "PUT", "/channels/3/posts/40/vote",
         map(R"({"options": [0, 2]})"), false},
        {"empty vote", [&] { await(model->vote(open, post, {})); }, "PUT", "/channels/3/posts/40/vote",
         map(R"({"options": []})"), false},
        {"react", [&] { await(model->react(open, post, QStringLiteral("👍"))); }, "PUT",
         "/channels/3/posts/40/reaction", map(R"({"emoji": "👍"})"), false},
        {"unreact", [&] { await(model->react(open, post, std::nullopt)); }, "DELETE", "/channels/3/posts/40/reaction",
         Json(), false},
        {"edit", [&] { await(model->editPost(open, post, QStringLiteral("new"))); }, "PATCH", "/channels/3/posts/40",
         map(R"({"body": "new"})"), false},
        {"delete post", [&] { await(model->deletePost(open, post)); }, "DELETE", "/channels/3/posts/40", Json(), true},
        {"comment", [&] { await(model->comment(open, post, QStringLiteral("nice"))); }, "POST",
         "/channels/3/posts/40/comments", map(R"({"body": "nice"})"), false},
        {"delete comment", [&] { await(model->deleteComment(open, post, comment)); }, "DELETE",
         "/channels/3/posts/40/comments/9", Json(), false},
        {"notify on", [&] { await(model->setNotify(open, true)); }, "PATCH", "/channels/3/prefs",
         map(R"({"notify": true})"), true},
        {"notify off", [&] { await(model->setNotify(open, false)); }, "PATCH", "/channels/3/prefs",
         map(R"({"notify": false})"), true},
        {"unfollow", [&] { await(model->unfollow(open)); }, "DELETE", "/channels/3/follow", Json(), true},
        {"update", [&] {
             // Only the fields set here may appear in the body. The description, for one, is left
             // alone and so must not be sent.
             ChannelChanges changes;
             changes.country = "GB";
             changes.name = "Renamed";
             changes.adultsOnly = true;
             changes.listed = false;
             await(model->update(open, changes));
         },
         "PATCH", "/channels/3", map(R"({"listed": false, "adults_only": true, "name": "Renamed", "country": "GB"})"),
         true},
        {"delete channel", [&] { await(model->deleteChannel(open)); }, "DELETE", "/channels/3", Json(), true},
        {"add admin", [&] { EXPECT_EQ(await(model->addAdmin(open, "kim")), (QStringList{"kim"})); }, "POST",
         "/channels/3/admins", map(R"({"username": "kim"})"), false},
        {"remove admin", [&] { EXPECT_EQ(await(model->removeAdmin(open, "a b/c")), (QStringList{"kim"})); }, "DELETE",
         "/channels/3/admins/a b/c", Json(), false},
        {"verification status", [&] { EXPECT_EQ(await(model->verificationStatus(open))["ok"], true); }, "GET",
         "/channels/3/verification", Json(), false},
        {"request verification",
         [&] { await(model->requestVerification(open, map(R"({"email": "a@b.example", "note": "x"})"))); }, "POST",
         "/channels/3/verification", map(R"({"email": "a@b.example", "note": "x"})"), false},
        {"confirm verification", [&] { await(model->confirmVerification(open, "123456")); }, "POST",
         "/channels/3/verification/confirm", map(R"({"code": "123456"})"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = QLatin1String("/api/v1") + row.path;
        // One answer serves all rows: "admins" for the two admin operations, "ok" for the
        // verification status and "post" for operations that may read a post back. Unused members
        // do no harm.
        server.on(row.method, path, Reply::json(map(R"({"ok": true, "admins": ["kim"], "post": {"id": 40}})")));
        // All rows share one server, so both the refresh count and the request list are compared
        // with their state before the row.
        const int before = refreshes();
        const qsizetype sent = server.requests().size();
        row.run();
        // Leaves out the list refresh, which is checked on its own below, so that what remains is
        // the operation's own request.
        QList<test::Request> own;
        for (qsizetype i = sent; i < server.requests().size(); ++i)
            if (server.requests()[i].path != "/api/v1/channels") own.append(server.requests()[i]);
        // Exactly one: a repeated or additional request fails here, and own[0] below relies on it.
        ASSERT_EQ(own.size(), 1);
        EXPECT_EQ(own[0].method, row.method);
        EXPECT_EQ(own[0].path, path);
        EXPECT_EQ(own[0].json(), row.body);
        EXPECT_EQ(refreshes() - before, row.refreshes ? 1 : 0);
    }
    // The row above compares the decoded path, where the '/' in "a b/c" looks like a separator.
    // Only the raw target shows that it went out as %2F and the space as %20.
    EXPECT_EQ(server.requests("DELETE", "/api/v1/channels/3/admins/a b/c")[0].rawTarget,
              "/api/v1/channels/3/admins/a%20b%2Fc")
        << "the username stays one path segment";
}

TEST_F(ChannelOperationsTest, ViewsAreReportedOnceInChunksOfFiftyAndFailuresAreNotRetried) {
    // The answers are used in order, so the second chunk, ids 51 to 100, is the one that fails.
    server.onSequence("POST", "/api/v1/channels/3/posts/seen",
                      {Reply::json(Json::object()), Reply::json(map(R"({"message": "busy"})"), 503),
                       Reply::json(Json::object())});
    QList<qint64> ids;
    // 120 ids split into chunks of 50, 50 and 20.
    for (qint64 id = 1; id <= 120; ++id) ids.append(id);
    // The 503 in the middle must not surface as an exception, which would end the test here.
    await(model->sawPosts(open, ids));
    const QList<test::Request> sent = server.requests("POST", "/api/v1/channels/3/posts/seen");
    ASSERT_EQ(sent.size(), 3) << "a failed chunk does not stop the next";
    EXPECT_EQ(sent[0].json()["ids"].size(), 50u);
    EXPECT_EQ(sent[1].json()["ids"].front(), 51);
    EXPECT_EQ(sent[2].json()["ids"].size(), 20u);
    EXPECT_EQ(sent[2].json()["ids"].back(), 120);
    EXPECT_FALSE(sent[0].json().contains("code")) << "a follower sends no code";

    // 60 was in the failed chunk and 120 in the last one, so both count as reported. 121 is new
    // but given twice, which leaves the single id 121 to send.
    await(model->sawPosts(open, {60, 120, 121, 121}));
    ASSERT_EQ(server.count("POST", "/api/v1/channels/3/posts/seen"), 4) << "the failed chunk is not sent again";
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/3/posts/seen")[3].json(), map(R"({"ids": [121]})"));
    await(model->sawPosts(open, {1, 2}));
    EXPECT_EQ(server.count("POST", "/api/v1/channels/3/posts/seen"), 4) << "nothing new, nothing sent";

    // For a channel that is not followed the report carries the code, empty here because the
    // record has none.
    const ChannelInfo stranger(map(R"({"id": 4, "following": false})"));
    server.on("POST", "/api/v1/channels/4/posts/seen", Reply::json(map(R"({"message": "gone"})"), 404));
    await(model->sawPosts(stranger, {1}));
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/4/posts/seen")[0].json(), map(R"({"ids": [1], "code": ""})"));
    // Even after a 404 the id counts as reported, and it is kept under its own channel's id.
    EXPECT_EQ(model->reportedViews().at(4), QSet<qint64>{1});
}

TEST_F(ChannelOperationsTest, SealedPostsVotesAndCommentsUseTheChannelKey) {
    Json poll = Json::object();
    poll["t"] = "old";
    poll["poll"] = map(R"({"q": "Where?", "o": ["a", "b"], "multi": true})");
    // Sealed once and reused, so the post and the server's answer below carry the same ciphertext.
    const std::string pollText = ChannelKey::sealJson(key, poll).toStdString();
    Json postMap = Json::object();
    postMap["id"] = 5;
    postMap["kind"] = "poll";
    postMap["ciphertext"] = pollText;
    const ChannelPost post(postMap, ChannelKey::openJson(key, QString::fromStdString(pollText)));

    // Answers like a server that knows only the ciphertext and the votes: "mine" is in plain,
    // while the question and options stay sealed.
    server.on("PUT", "/api/v1/channels/7/posts/5/vote", [&](const test::Request&) {
        Json answer = Json::object();
        answer["post"] = postMap;
        answer["post"]["poll"] = map(R"({"mine": [1]})");
        return Reply::json(answer);
    });
    const ChannelPost voted = await(model->vote(sealed, post, {1}));
    // "multi" is added to the vote from the opened poll; the post's plain fields do not tell that
    // several options are allowed.
    EXPECT_EQ(server.requests("PUT", "/api/v1/channels/7/posts/5/vote")[0].json(),
              map(R"({"options": [1], "multi": true})"));
    EXPECT_EQ(voted.pollQuestion(), "Where?") << "the answer's post is opened with the key";
    EXPECT_EQ(voted.myVotes(), QList<qint64>{1});

    server.on("PATCH", "/api/v1/channels/7/posts/5", Reply::json(Json::object()));
    await(model->editPost(sealed, post, QStringLiteral("new")));
    const Json edit = server.requests("PATCH", "/api/v1/channels/7/posts/5")[0].json();
    // The ciphertext must be the only member, so the new words do not also travel as a plain
    // "body".
    EXPECT_EQ(edit.size(), 1u);
    // Editing replaces "t" and seals the rest of the content again with it; sending the text alone
    // would lose the poll.
    EXPECT_EQ(ChannelKey::openJson(key, QString::fromStdString(edit["ciphertext"])),
              map(R"({"t": "new", "poll": {"q": "Where?", "o": ["a", "b"], "multi": true}})"));
    // This post has no opened content to carry over, so the edit seals just the new text.
    await(model->editPost(sealed, ChannelPost(map(R"({"id": 5, "ciphertext": "damaged"})")), QStringLiteral("only")));
    EXPECT_EQ(ChannelKey::openJson(key, QString::fromStdString(
                                            server.requests("PATCH", "/api/v1/channels/7/posts/5")[1].json()["ciphertext"])),
              map(R"({"t": "only"})"));

    server.on("POST", "/api/v1/channels/7/posts/5/comments", Reply::json(Json::object()));
    await(model->comment(sealed, post, QStringLiteral("sealed words")));
    const Json comment = server.requests("POST", "/api/v1/channels/7/posts/5/comments")[0].json();
    EXPECT_FALSE(comment.contains("body"));
    EXPECT_EQ(ChannelKey::openJson(key, QString::fromStdString(comment["ciphertext"])), map(R"({"t": "sealed words"})"));

    // Encrypted, but SetUp saved a key for channel 7 only, so the model has none for this one.
    const ChannelInfo keyless(map(R"({"id": 8, "kind": "encrypted", "following": true})"));
    const qsizetype sent = server.requests().size();
    // Each of these has to seal something: a post, a comment, a picture or the channel's name.
    for (const auto& run : std::initializer_list<std::function<void()>>{
             [&] { await(model->editPost(keyless, post, QStringLiteral("x"))); },
             [&] { await(model->comment(keyless, post, QStringLiteral("x"))); },
             [&] { await(model->setPhoto(keyless, QByteArray("png"), QStringLiteral("me.png"))); },
             [&] {
                 ChannelChanges name;
                 name.name = "New";
                 await(model->update(keyless, name));
             }}) {
        // Reaching ADD_FAILURE means the operation went through without a key. An exception of
        // another type is not caught here and fails the test as well.
        try {
            run();
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "This device doesn't have the channel key.");
        }
    }
    // The total over all paths, so a preparatory GET would be noticed too.
    EXPECT_EQ(server.requests().size(), sent) << "nothing is sent without the key";
}

TEST_F(ChannelOperationsTest, PrivateRepliesAreSealedToTheAdminsDevices) {
    // Two devices that should be able to read the reply, and an outdated key that should not.
    const DeviceKeys admin1 = DeviceKeys::generate();
    const DeviceKeys admin2 = DeviceKeys::generate();
    const DeviceKeys stale = DeviceKeys::generate();
    Json keys = Json::array();
    // Device 21 is listed twice, first with the stale key and then with admin1's, so the order of
    // these lines decides which key counts.
    keys.push_back(Json{{"device_id", 21}, {"identity_key", stale.publicB64().toStdString()}});
    keys.push_back(Json{{"device_id", 21}, {"identity_key", admin1.publicB64().toStdString()}});
    keys.push_back(Json{{"device_id", 22}, {"identity_key", admin2.publicB64().toStdString()}});
    Json answer = Json::object();
    answer["keys"] = keys;
    server.on("GET", "/api/v1/channels/3/admin-keys", Reply::json(answer));
    server.on("POST", "/api/v1/channels/3/replies", Reply::json(Json::object()));

    // The post's id goes out twice: in plain as "post_id", and sealed as "post" beside the text.
    await(model->replyPrivately(open, QStringLiteral("about this"), ChannelPost(map(R"({"id": 40})"))));
    const Json aboutPost = server.requests("POST", "/api/v1/channels/3/replies")[0].json();
    EXPECT_EQ(aboutPost["post_id"], 40);
    const QString envelope = QString::fromStdString(aboutPost["envelope"]);
    // One envelope holds a copy for each device, opened with that device's id and keys.
    EXPECT_EQ(Sealed::open(envelope, 21, admin1), map(R"({"t": "about this", "post": 40})"));
    EXPECT_EQ(Sealed::open(envelope, 22, admin2), map(R"({"t": "about this", "post": 40})"));
    EXPECT_FALSE(Sealed::open(envelope, 21, stale)) << "a repeated device keeps its last key";

    await(model->replyPrivately(open, QStringLiteral("in general"), std::nullopt));
    const Json general = server.requests("POST", "/api/v1/channels/3/replies")[1].json();
    // Without a post both mentions of it disappear, rather than being sent as null.
    EXPECT_FALSE(general.contains("post_id"));
    EXPECT_EQ(Sealed::open(QString::fromStdString(general["envelope"]), 22, admin2), map(R"({"t": "in general"})"));

    // A null list is treated as no devices at all, and not as a malformed answer.
    server.on("GET", "/api/v1/channels/3/admin-keys", Reply::json(map(R"({"keys": null})")));
    try {
        await(model->replyPrivately(open, QStringLiteral("anyone?"), std::nullopt));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // Not a server failure: the user reads this very text, not a connection problem.
        EXPECT_STREQ(e.what(), "The admins have no devices that can receive replies right now.");
    }
    // Still the two replies from above: the third stopped after fetching the keys.
    EXPECT_EQ(server.count("POST", "/api/v1/channels/3/replies"), 2);
}

TEST_F(ChannelOperationsTest, ChangesOfAnEncryptedChannelSealTheWholeMetaAndNeverListIt) {
    server.on("PATCH", "/api/v1/channels/7", Reply::json(Json::object()));
    // Neither change has anything to send. The second sets only "listed", which is dropped for an
    // encrypted channel and so leaves an empty body.
    ChannelChanges nothing;
    await(model->update(sealed, nothing));
    ChannelChanges onlyListed;
    onlyListed.listed = true;
    await(model->update(sealed, onlyListed));
    EXPECT_EQ(server.count("PATCH", "/api/v1/channels/7"), 0) << "an empty change sends nothing";
    EXPECT_EQ(refreshes(), 0) << "and refreshes nothing";

    // Five fields are set, but category, country and listed are dropped for an encrypted channel.
    // The description goes into the sealed meta, and only "interaction" travels in plain.
    ChannelChanges description;
    description.description = "new words";
    description.category = "news";
    description.country = "GB";
    description.listed = true;
    description.interaction = "comments";
    await(model->update(sealed, description));
    const Json body = server.requests("PATCH", "/api/v1/channels/7")[0].json();
    // Compares the complete set of member names, so any field that slips out in plain fails the
    // test.
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"interaction", "meta"}));
    // The meta is one sealed text that replaces the old one whole, so the unchanged name and
    // website must be sealed again with the new description; otherwise they would be lost.
    EXPECT_EQ(openedMeta(body), (QStringList{"Sealed", "new words", "https://s.example"}));
    EXPECT_EQ(refreshes(), 1);

    // Owner-only settings need no key.
    const ChannelInfo keyless(map(R"({"id": 8, "kind": "encrypted", "following": true})"));
    server.on("PATCH", "/api/v1/channels/8", Reply::json(Json::object()));
    // Neither field is part of the meta, so nothing has to be sealed and the missing key does not
    // matter.
    ChannelChanges ownerOnly;
    ownerOnly.allowForward = false;
    ownerOnly.commentNames = "usernames";
    await(model->update(keyless, ownerOnly));
    EXPECT_EQ(server.requests("PATCH", "/api/v1/channels/8")[0].json(),
              map(R"({"comment_names": "usernames", "allow_forward": false})"));
}

TEST_F(ChannelOperationsTest, PhotosAndDeletionChangeLocalStateOnlyAfterTheServerAgrees) {
    // The picture of an encrypted channel is served as sealed bytes, and photo() gives back the
    // opened ones.
    server.on("GET", "/api/v1/channels/7/photo", Reply::raw(ChannelKey::sealBytes(key, "old picture")));
    Json withPhoto = encryptedChannel(7, key, "Sealed");
    withPhoto["photo"] = 2;
    // Built without opened meta: the picture is opened with the key the model keeps for channel 7.
    const ChannelInfo pictured(withPhoto);
    // This first read also fills the cache that the following checks depend on.
    EXPECT_EQ(await(model->photo(pictured)), QByteArray("old picture"));

    server.on("POST", "/api/v1/channels/7/photo", Reply::json(map(R"({"message": "too big"})"), 413));
    EXPECT_THROW(await(model->setPhoto(pictured, "new picture", "me.png")), ApiException);
    EXPECT_EQ(await(model->photo(pictured)), QByteArray("old picture")) << "a failed upload keeps the cache";
    // Still one GET, so the second read came from the cache and the failed upload had not cleared
    // it.
    EXPECT_EQ(server.count("GET", "/api/v1/channels/7/photo"), 1);

    server.on("POST", "/api/v1/channels/7/photo", Reply::json(Json::object()));
    await(model->setPhoto(pictured, "new picture", "me.png"));
    // Index 1, because the refused upload was recorded as request 0.
    const QList<test::Part> parts = server.requests("POST", "/api/v1/channels/7/photo")[1].parts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].name, "photo");
    // The name "me.png" given by the caller is replaced, so the file name and type of a sealed
    // picture are not sent in plain.
    EXPECT_EQ(parts[0].filename, "photo.bin");
    EXPECT_EQ(ChannelKey::openBytes(key, parts[0].data), QByteArray("new picture"));
    EXPECT_EQ(refreshes(), 1);
    // The scripted server still serves the old picture; what matters is that a second GET is made.
    await(model->photo(pictured));
    EXPECT_EQ(server.count("GET", "/api/v1/channels/7/photo"), 2) << "the cached picture was dropped";

    // For an open channel both the file name and the bytes are sent as given.
    server.on("POST", "/api/v1/channels/3/photo", Reply::json(Json::object()));
    await(model->setPhoto(open, "plain", "me.png"));
    const QList<test::Part> plain = server.requests("POST", "/api/v1/channels/3/photo")[0].parts();
    ASSERT_EQ(plain.size(), 1);
    EXPECT_EQ(plain[0].filename, "me.png");
    EXPECT_EQ(plain[0].data, "plain");

    // A refusal must leave the key in place, since without it the channel, which still exists,
    // could no longer be read on this device.
    server.on("DELETE", "/api/v1/channels/7", Reply::json(map(R"({"message": "no"})"), 403));
    EXPECT_THROW(await(model->deleteChannel(sealed)), ApiException);
    EXPECT_TRUE(model->keyOf(7)) << "a failed delete keeps the key";
    server.on("DELETE", "/api/v1/channels/7", Reply::json(Json::object()));
    await(model->deleteChannel(sealed));
    EXPECT_FALSE(model->keyOf(7));
    // The key is removed from the store as well as from memory. Channel 7 was the only entry, so
    // an empty object remains.
    EXPECT_EQ(await(store->meta("channel_keys")), Json::object());
}

TEST_F(ChannelOperationsTest, AFailedRequestIsNotFollowedByARefresh) {
    const ChannelPost post(map(R"({"id": 40})"));
    // All three operations refresh the list when they succeed, as the operations table shows, so a
    // count of zero below is down to the failures.
    server.on("DELETE", "/api/v1/channels/3/posts/40", Reply::json(map(R"({"message": "gone"})"), 404));
    server.on("PATCH", "/api/v1/channels/3/prefs", Reply::json(map(R"({"message": "no"})"), 500));
    server.on("DELETE", "/api/v1/channels/3/follow", Reply::json(map(R"({"message": "no"})"), 500));
    server.on("GET", "/api/v1/channels/3/admins", Reply::json(Json::object()));
    server.on("POST", "/api/v1/channels/3/admins", Reply::json(Json::object()));
    EXPECT_THROW(await(model->deletePost(open, post)), ApiException);
    EXPECT_THROW(await(model->setNotify(open, true)), ApiException);
    EXPECT_THROW(await(model->unfollow(open)), ApiException);
    EXPECT_EQ(refreshes(), 0);
    // The request itself succeeds here, so a missing "admins" member must give an empty result
    // instead of an exception.
    EXPECT_TRUE(await(model->addAdmin(open, "kim")).isEmpty()) << "an answer without admins is an empty list";
}

}  // namespace
