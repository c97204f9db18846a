// The session's status operations against a scripted server: posting to the audience with the status
// upload fields and without message rows, views and their reports, the status pictures, the audience kept
// here and on the server with its dirty flag, and the mutes.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/media/status_posts.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Forwards to two Session members so tests choose when they run: loadKeys in SetUp before the
// chats are added, reload after records were put straight into the store behind the session's
// back.
class SessionStatusProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<void> reload(Session& session) { return session.loadStatuses(); }
};

namespace {

constexpr qint64 kTheirDevice = 21;
const QString kMedia = QStringLiteral("/api/v1/media");
const QString kAudience = QStringLiteral("/api/v1/me/status-audience");
// The time the tests expect the session to see: view and deletion reports carry it as "ts", and a
// new post expires exactly one day after it.
constexpr const char* kNow = "2026-12-17T12:00:00.000Z";

QString messagesOf(qint64 chatId) {
    return QStringLiteral("/api/v1/chats/%1/messages").arg(chatId);
}

class SessionStatusTest : public test::SessionHarness {
protected:
    // Both public keys are announced by keysAnswer, mine under kMyDevice and theirs under
    // kTheirDevice. sentTo opens captured payloads with theirs, as the receiving device would.
    DeviceKeys mine = DeviceKeys::generate();
    DeviceKeys theirs = DeviceKeys::generate();
    // Contacts: 5 (person 21), 6 (person 22, whose sends fail), 7 (no person id). Never contacts: a group,
    // a hidden chat, a request and the notes-to-self chat.
    const QList<qint64> contacts{5, 6, 7};

    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        int mediaCount = 0;
        // The counter is captured by value in a mutable lambda because SetUp has returned by the
        // time uploads arrive. Successive uploads get srv1, srv2 and so on.
        server.on("POST", kMedia, [mediaCount](const test::Request&) mutable {
            return Reply::json(Json{{"media_id", QStringLiteral("srv%1").arg(++mediaCount)}});
        });
        server.on("PUT", kAudience, [](const test::Request& request) { return Reply::json(request.json()); });
        // Chats 8 to 11 get working routes too, so a post that wrongly went to one of them would
        // be answered normally and show up in the request counts.
        for (qint64 chatId : {5, 6, 7, 8, 9, 10, 11}) {
            server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(chatId), Reply::json(keysAnswer()));
            // Chat 6 stands for a failing recipient: its requests are recorded, so the tests see
            // the attempt, but the send must not count as reached.
            if (chatId == 6)
                server.on("POST", messagesOf(chatId), Reply::json(Json{{"message", "Refused."}}, 403));
            else
                server.on("POST", messagesOf(chatId), [chatId](const test::Request&) {
                    return Reply::json(
                        Json{{"message_id", QStringLiteral("m%1").arg(chatId)}, {"sent_ack", true}});
                });
        }
        // The routes are registered before the session opens and loads its keys, so requests made
        // from here on find their answers.
        openSession(QStringLiteral("msg_status"));
        await(SessionStatusProbe::loadKeys(*session));
        addChat(5, Json{{"other", {{"user_id", 21}, {"username", "bo"}}}});
        addChat(6, Json{{"other", {{"user_id", 22}, {"username", "cy"}}}});
        // Without a user_id this contact cannot be named in a list of persons: "contacts" and
        // "except" admit it, "only" never does, and it is missing from the upload's audience
        // field.
        addChat(7, Json{{"other", {{"username", "dee"}}}});
        addChat(8, Json{{"type", "group"}, {"other", {{"user_id", 23}}}});
        addChat(9, Json{{"other", {{"user_id", 24}}}}, Json{{"vault", true}});
        addChat(10, Json{{"request", true}, {"other", {{"user_id", 25}}}});
        addChat(11, Json{{"solo", true}, {"other", {{"user_id", 1}}}});
    }

    // Each chat gets the same two devices, so one key pair is enough to open whatever was posted
    // to any of them.
    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kMyDevice}, {"identity_key", mine.publicB64()}},
                                  Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }

    // Starts from a direct chat and lets extra override the defaults, as chat 8 does with its
    // type. Both store writes come before loadCachedChats, which makes the session pick up the new
    // chat.
    void addChat(qint64 id, Json extra, Json local = Json::object()) {
        Json chat{{"id", id}, {"type", "direct"}, {"mls_ready", true}};
        chat.update(extra);
        await(store->putChat(id, chat));
        local["my_member"] = 7;
        await(store->setLocal(id, local));
        await(session->loadCachedChats());
    }

    // The opened payloads that reached each chat since the given request count.
    QList<Json> sentTo(qint64 chatId, qsizetype since = 0) const {
        QList<Json> payloads;
        const QList<test::Request> requests = server.requests("POST", messagesOf(chatId));
        // The server's request list only grows, so since skips what earlier rounds sent. A payload
        // that does not open stays in the result as a null Json: the size still counts the attempt
        // while content checks fail.
        for (qsizetype i = since; i < requests.size(); ++i)
            payloads << Sealed::open(json::string(requests[i].json(), "ciphertext"), kTheirDevice, theirs)
                            .value_or(Json());
        return payloads;
    }
    // Returning nullopt keeps a field that was not sent apart from one sent empty, which the
    // audience and chat_id checks depend on.
    static std::optional<QByteArray> partOf(const test::Request& request, const QByteArray& name) {
        for (const test::Part& part : request.parts())
            if (part.name == name) return part.data;
        return std::nullopt;
    }
    // An unknown sid yields a null Json, so a later comparison of one of its fields fails as an
    // ordinary expectation.
    Json recordOf(const QString& sid) const {
        for (const Json& record : session->statuses())
            if (json::string(record, "sid") == sid) return record;
        return Json();
    }
};

TEST_F(SessionStatusTest, PostGoesToTheAdmittedContactsWithoutRows) {
    struct Case {
        QString mode;
        QSet<qint64> except, only;
        QList<qint64> to;                    // the admitted chats
        int reached;                         // chat 6 refuses every send
        std::optional<QByteArray> audience;  // the upload's "audience" field
    };
    // "contacts" ignores both lists. Excluding 21 drops chat 5; chats 6 and 7 remain, but only
    // person 22 has an id to put in the field, and chat 6 refuses, so one is reached. An empty
    // "only" still uploads, with "0", since leaving the field out is what "contacts" does. In the
    // last row 99 matches no contact and is dropped from the field.
    const Case cases[] = {
        {"contacts", {21}, {21}, {5, 6, 7}, 2, std::nullopt},
        {"except", {21}, {}, {6, 7}, 1, "22"},
        {"only", {}, {}, {}, 0, "0"},
        {"only", {}, {21, 22, 99}, {5, 6}, 1, "21,22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        await(session->setStatusAudience(c.mode, c.except, c.only));
        // Requests pile up on the server across the four cases, so each round compares against the
        // counts taken before its post.
        QMap<qint64, qsizetype> before;
        for (qint64 chatId : contacts) before[chatId] = server.requests("POST", messagesOf(chatId)).size();
        const qsizetype uploadsBefore = server.requests("POST", kMedia).size();

        Session::StatusPostOptions media;
        media.photo = QByteArray(5000, 'p');
        // The thumbnail is one byte over the 24,576 limit, the smallest size that must be left out
        // of the record.
        const int reached =
            await(session->postStatus(QStringLiteral("look"), 0xFF00FF00, QByteArray(24'577, 't'), media));
        EXPECT_EQ(reached, c.reached);

        const QList<test::Request> uploads = server.requests("POST", kMedia);
        ASSERT_EQ(uploads.size(), uploadsBefore + 1);
        EXPECT_EQ(partOf(uploads.last(), "status"), std::optional<QByteArray>("1"));
        EXPECT_EQ(partOf(uploads.last(), "audience"), c.audience);
        EXPECT_EQ(partOf(uploads.last(), "chat_id"), std::nullopt);
        // The photo is 5000 equal bytes, so a run of 64 of them in the upload would show that it
        // went up unsealed.
        EXPECT_FALSE(partOf(uploads.last(), "file")->contains(QByteArray(64, 'p')))
            << "only sealed bytes go up";

        // Posts of earlier cases are still listed, so the new one is the last.
        const Json record = session->statuses().last();
        const QString sid = json::string(record, "sid");
        EXPECT_TRUE(sid.startsWith(QStringLiteral("st-11-")));
        // "to" lists the admitted chats, not the reached ones: in the first case it is 5, 6, 7
        // although only two sends succeed. Deletion later relies on this list.
        Json to = Json::array();
        for (qint64 chatId : c.to) to.push_back(chatId);
        EXPECT_EQ(record["to"], to);
        EXPECT_EQ(record["mine"], true);
        EXPECT_EQ(record["exp"], "2026-12-18T12:00:00.000Z");
        EXPECT_FALSE(record["m"].contains("th")) << "a thumbnail over 24,576 bytes stays out";
        EXPECT_EQ(await(session->statusImage(record["m"])), media.photo)
            << "my own photo is not fetched back";

        // Walks all the contacts rather than c.to, so a chat left out by the audience is checked
        // for having received nothing.
        for (qint64 chatId : contacts) {
            const QList<Json> sent = sentTo(chatId, before[chatId]);
            EXPECT_EQ(sent.size(), c.to.contains(chatId) ? 1 : 0) << chatId << " tried once, never queued";
            for (const Json& payload : sent) {
                EXPECT_EQ(payload["t"], "status");
                EXPECT_EQ(payload["sid"], sid.toStdString());
                EXPECT_EQ(payload["b"], "look");
                EXPECT_EQ(payload["bg"], 0xFF00FF00);
                EXPECT_EQ(payload["m"], record["m"]);
            }
        }
    }
    for (qint64 chatId : {8, 9, 10, 11}) EXPECT_EQ(server.count("POST", messagesOf(chatId)), 0) << chatId;
    // A status is not a chat message: sending one must leave neither a row in the chat nor a
    // change in its unread count.
    for (qint64 chatId : contacts) {
        EXPECT_TRUE(await(store->messagesOf(chatId)).empty()) << chatId;
        EXPECT_EQ(json::optInt(session->chatById(chatId)->local(), "unread").value_or(0), 0);
    }
    // The refusals of chat 6 must not leave anything behind to be sent again later.
    EXPECT_EQ(await(store->meta(QStringLiteral("queued_controls"))), std::nullopt);
}

TEST_F(SessionStatusTest, TextPostAndAFailedUpload) {
    // No audience was set, so all three contacts are admitted; chat 6 refuses, which leaves 2.
    EXPECT_EQ(await(session->postStatus(QStringLiteral("hi"), 3, std::nullopt)), 2);
    EXPECT_EQ(server.count("POST", kMedia), 0);
    EXPECT_FALSE(session->statuses().front().contains("m"));
    EXPECT_FALSE(sentTo(5).front().contains("m"));

    // Takes the place of the upload route from SetUp, so the next post fails before it has a media
    // id.
    server.on("POST", kMedia, Reply::json(Json{{"message", "Too big."}}, 413));
    Session::StatusPostOptions media;
    media.video = QByteArray(100, 'v');
    // An upload failure reaches the caller as an exception, unlike a refused send, which only
    // lowers the returned count. The upload has to come before storing and sending for the checks
    // below to hold.
    EXPECT_THROW(await(session->postStatus(QString(), 3, std::nullopt, media)), ApiException);
    EXPECT_EQ(session->statuses().size(), 1) << "nothing stored or sent after a failed upload";
    EXPECT_EQ(sentTo(5).size(), 1);
}

TEST_F(SessionStatusTest, ViewsAreReportedOnlyForOthersPostsWhenShared) {
    // This local hides the fixture's key pair of the same name inside the test; sentTo still uses
    // the member.
    const Json theirs{{"sid", "theirs"},
                      {"chat_id", 5},
                      {"mine", false},
                      {"b", ""},
                      {"at", "2026-12-17T11:00:00.000Z"},
                      {"exp", "2026-12-18T11:00:00.000Z"}};
    Json own = theirs;
    own["sid"] = "own";
    // A post of one's own came from no chat, so its record has no chat_id to report a view to.
    own.erase("chat_id");
    own["mine"] = true;
    Json quiet = theirs;
    quiet["sid"] = "quiet";
    await(store->putStatus(theirs));
    await(store->putStatus(own));
    await(store->putStatus(quiet));
    // The records were written directly to the store, so the session has to load them before
    // markStatusSeen can find them.
    await(SessionStatusProbe::reload(*session));

    // The order separates the two reasons for silence: "own" is marked while sharing is still on,
    // so it stays unreported for being mine, and "quiet" only after the switch is off.
    await(session->markStatusSeen(QStringLiteral("theirs")));
    await(session->markStatusSeen(QStringLiteral("own")));
    await(session->setSendsStatusViews(false));
    EXPECT_EQ(await(store->metaAs<bool>(QStringLiteral("status_views"))), std::optional(false));
    await(session->markStatusSeen(QStringLiteral("quiet")));

    EXPECT_EQ(recordOf(QStringLiteral("theirs"))["seen"], true);
    // Turning reports off affects only what is sent; the post is still marked as seen here.
    EXPECT_EQ(recordOf(QStringLiteral("quiet"))["seen"], true);
    // Comparing the whole list also proves that neither "own" nor "quiet" produced a report.
    EXPECT_EQ(sentTo(5), (QList<Json>{Json{{"t", "status_seen"}, {"sid", "theirs"}, {"ts", kNow}}}));
    EXPECT_TRUE(await(store->messagesOf(5)).empty());
}

TEST_F(SessionStatusTest, DeletionGoesToTheChatsThePostWentTo) {
    // The recorded recipients differ from the audience set below on purpose: 7 and 8 are not
    // admitted by it, and 42 is not a known chat and must be skipped without stopping the
    // deletion.
    await(store->putStatus(Json{{"sid", "old"},
                                {"mine", true},
                                {"b", ""},
                                {"at", "2026-12-17T11:00:00.000Z"},
                                {"exp", "2026-12-18T11:00:00.000Z"},
                                {"to", {7, 8, 42}}}));
    await(session->setStatusAudience(QStringLiteral("only"), {}, {21}));
    await(SessionStatusProbe::reload(*session));
    await(session->deleteStatus(QStringLiteral("old")));
    EXPECT_TRUE(session->statuses().isEmpty());
    EXPECT_EQ(sentTo(7), (QList<Json>{Json{{"t", "status_del"}, {"sid", "old"}, {"ts", kNow}}}));
    EXPECT_EQ(server.count("POST", messagesOf(8)), 1) << "every listed chat still in the list";
    // Chat 5 is the one the current audience admits, but it never got this post, so it hears
    // nothing of the deletion.
    EXPECT_EQ(server.count("POST", messagesOf(5)), 0);

    // With no record there is no "to" list, so the current audience decides: person 21, which is
    // chat 5. Chat 7 stays at its one earlier deletion.
    await(session->deleteStatus(QStringLiteral("unknown")));
    EXPECT_EQ(sentTo(5), (QList<Json>{Json{{"t", "status_del"}, {"sid", "unknown"}, {"ts", kNow}}}))
        << "without a record, the chats the audience admits now";
    EXPECT_EQ(sentTo(7).size(), 1);
}

TEST_F(SessionStatusTest, PicturesAreFetchedOnceAndFailuresStayEmpty) {
    const std::pair<QByteArray, QString> sealed = Sealed::encryptBytes(QByteArray("picture"));
    // The server hands out the sealed bytes, and the key travels in the media reference, so the
    // expected "picture" also proves the decryption.
    server.on("GET", "/api/v1/media/ok", Reply::raw(sealed.first));
    server.on("GET", "/api/v1/media/bad", Reply::json(Json{{"message", "gone"}}, 410));
    const Json ok{{"media_id", "ok"}, {"key", sealed.second.toStdString()}};
    const Json bad{{"media_id", "bad"}, {"key", sealed.second.toStdString()}};

    // QCoro tasks start running when called, so the second request begins before the first is
    // awaited. Both must share one download, and the third call below is served from the kept
    // picture.
    QCoro::Task<std::optional<QByteArray>> first = session->statusImage(ok);
    QCoro::Task<std::optional<QByteArray>> second = session->statusImage(ok);
    EXPECT_EQ(await(std::move(first)), std::optional<QByteArray>("picture"));
    EXPECT_EQ(await(std::move(second)), std::optional<QByteArray>("picture"));
    EXPECT_EQ(await(session->statusImage(ok)), std::optional<QByteArray>("picture"));
    EXPECT_EQ(server.count("GET", "/api/v1/media/ok"), 1);
    EXPECT_EQ(await(session->statusVideo(ok)), std::optional<QByteArray>("picture"));
    EXPECT_EQ(server.count("GET", "/api/v1/media/ok"), 2) << "videos are not kept";

    EXPECT_EQ(await(session->statusImage(bad)), std::nullopt);
    // The failure is remembered as well: asking again gives the same empty result without a second
    // request.
    EXPECT_EQ(await(session->statusImage(bad)), std::nullopt);
    EXPECT_EQ(server.count("GET", "/api/v1/media/bad"), 1);
    // An id of ".." would change the path of the request it was put into; the caller just gets the
    // same empty result as for a failed download.
    EXPECT_EQ(await(session->statusImage(Json{{"media_id", ".."}, {"key", "x"}})), std::nullopt);
}

TEST_F(SessionStatusTest, AudienceCountFollowsTheMode) {
    struct Case {
        QString mode;
        QSet<qint64> except, only;
        int count;
    };
    // The count is worked out from the lists, not from deliveries, so chat 6 counts. Excluding 21
    // and 22 leaves chat 7, and "only" with 22 leaves chat 6. An unknown mode acts as "contacts",
    // and the check after the loop shows it is also read back as that.
    for (const Case& c : {Case{"contacts", {}, {}, 3}, Case{"except", {21, 22}, {}, 1},
                          Case{"only", {}, {22}, 1}, Case{"only", {}, {}, 0}, Case{"bogus", {}, {}, 3}}) {
        await(session->setStatusAudience(c.mode, c.except, c.only));
        EXPECT_EQ(session->statusAudienceCount(), c.count) << c.mode.toStdString();
    }
    EXPECT_EQ(session->statusMode(), QStringLiteral("contacts"));
    EXPECT_EQ(session->statusContacts().size(), 3);
}

TEST_F(SessionStatusTest, AudienceChangeStaysDirtyUntilTheServerHasIt) {
    // The first PUT fails and the second succeeds, so the change is saved here first and reaches
    // the server only on the refresh.
    server.onSequence("PUT", kAudience,
                      {Reply::json(Json{{"message", "down"}}, 503), Reply::json(Json::object())});
    await(session->setStatusAudience(QStringLiteral("except"), {22, 21}, {}));
    // The ids are stored and sent in ascending order although the set was given as 22, 21, which
    // makes the JSON comparable.
    const Json expected{{"mode", "except"}, {"except", {21, 22}}, {"only", Json::array()}};
    EXPECT_EQ(await(store->meta(QStringLiteral("status_audience"))), std::optional(expected));
    EXPECT_EQ(await(store->metaAs<bool>(QStringLiteral("status_audience_dirty"))), std::optional(true));

    // While the flag is set, a refresh pushes the local audience and does not fetch, since the
    // server's older answer would overwrite the unsent change.
    await(session->refreshStatusAudience());
    ASSERT_EQ(server.count("PUT", kAudience), 2);
    EXPECT_EQ(server.requests("PUT", kAudience).last().json(), expected);
    EXPECT_EQ(server.count("GET", kAudience), 0);
    EXPECT_EQ(await(store->metaAs<bool>(QStringLiteral("status_audience_dirty"))), std::optional(false));

    // With the flag cleared, the next refresh takes over the server's audience. The answer has no
    // "except", which is stored as an empty list.
    server.on("GET", kAudience, Reply::json(Json{{"mode", "only"}, {"only", {21}}}));
    await(session->refreshStatusAudience());
    EXPECT_EQ(session->statusMode(), QStringLiteral("only"));
    EXPECT_EQ(session->statusInclude(), QSet<qint64>{21});
    EXPECT_EQ(await(store->meta(QStringLiteral("status_audience"))),
              std::optional(Json{{"mode", "only"}, {"except", Json::array()}, {"only", {21}}}));
}

TEST_F(SessionStatusTest, ALocalChangeDuringARefreshWins) {
    // The handler runs while the refresh waits for its answer. The task it starts is not awaited,
    // but it begins at once, so the change is under way before the reply is built.
    server.on("GET", kAudience, [this](const test::Request&) {
        // The user changes the audience while the server's answer is on its way.
        session->setStatusAudience(QStringLiteral("except"), {21}, {});
        return Reply::json(Json{{"mode", "only"}, {"only", {22}}});
    });
    await(session->refreshStatusAudience());
    // The refresh has to notice that the audience changed after it asked and drop the answer, both
    // in memory and in the store.
    EXPECT_EQ(session->statusMode(), QStringLiteral("except"));
    EXPECT_EQ(session->statusExclude(), QSet<qint64>{21});
    EXPECT_EQ(json::string(*await(store->meta(QStringLiteral("status_audience"))), "mode"),
              QStringLiteral("except"));
}

TEST_F(SessionStatusTest, StoredAudienceIsLoadedBeforeTheFirstPost) {
    // Written after the session was opened, so postStatus itself must read the stored audience
    // before choosing recipients. With the default mode chat 7 would get the post too.
    await(store->setMeta(QStringLiteral("status_audience"), Json{{"mode", "only"}, {"only", {21}}}));
    EXPECT_EQ(await(session->postStatus(QStringLiteral("x"), 1, std::nullopt)), 1);
    EXPECT_EQ(sentTo(5).size(), 1);
    EXPECT_EQ(server.count("POST", messagesOf(7)), 0);
}

TEST_F(SessionStatusTest, MutesAreKeptAndMergedWithTheStoredList) {
    // The stored list mixes a name and a number; keys are compared as text, so 5 is read as "5".
    await(store->setMeta(QStringLiteral("status_muted"), Json::array({"bo", 5})));
    StatusMutes* mutes = StatusMutes::of(*session);
    // The object is returned before its stored list has been read, so the test waits for the keys
    // to appear.
    test::waitUntil([&] { return !mutes->keys().isEmpty(); }, 1000);
    EXPECT_EQ(mutes->keys(), (QSet<QString>{"bo", "5"}));
    // One object serves the whole session, so the pointer taken earlier sees the changes made
    // through set below.
    EXPECT_EQ(StatusMutes::of(*session), mutes);

    // Each call changes a single key and keeps the others: bo and 5 become bo, 5 and cy, then 5
    // and cy. The list is written back as text, so the number 5 is now "5".
    await(StatusMutes::set(*session, QStringLiteral("cy"), true));
    await(StatusMutes::set(*session, QStringLiteral("bo"), false));
    EXPECT_EQ(mutes->keys(), (QSet<QString>{"5", "cy"}));
    EXPECT_EQ(await(store->meta(QStringLiteral("status_muted"))), std::optional(Json::array({"5", "cy"})));
}

}  // namespace
