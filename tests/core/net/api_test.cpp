/*
 * Runs Api against a local FakeServer and checks the addresses and headers it sends, how answers
 * become Json or an ApiException, the sign-out check after a 401, and raw transfers. A test
 * registers replies with server.on, awaits the call or hands its task to failureOf, then reads the
 * requests the server logged. The install id and the background flag are static on Api and outlive
 * a test, so the ApiTest fixture resets them first. UploadProgress is a shared instance too, and
 * its test at the end cleans up after itself.
 */
#include "core/net/api.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTcpServer>

#include "core/net/upload_progress.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

namespace {

// Turns an expected ApiException into a value the test can inspect. If the task succeeds, the test
// is marked as failed but goes on with status -1, so the caller's own checks still run.
template <class T>
ApiException failureOf(QCoro::Task<T> task) {
    try {
        test::await(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return ApiException(-1, QStringLiteral("no failure"));
}

class ApiTest : public ::testing::Test {
protected:
    // Without this, an install id such as install-1 set by one test would appear in the headers of
    // the next.
    void SetUp() override {
        Api::setInBackground(false);
        Api::setInstallId(QString());
    }
    FakeServer server;
};

}  // namespace

TEST(ApiAddress, NormalisesServerAddresses) {
    const std::pair<QString, QString> cases[] = {
        {"  chat.example:8080/api/v1/ ", "https://chat.example:8080"},
        {"http://10.0.0.2//", "http://10.0.0.2"},
        {"https://h/api/v1", "https://h"},
        {"https://h/api/v1/api/v1", "https://h/api/v1"},
        {"h", "https://h"},
        {" \t ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Api::normaliseServer(in), out) << in.toStdString();
}

TEST(ApiAddress, BuildsRequestUrls) {
    Api api("https://h:8443/");
    // With no query map the path's own query is kept, and the server's trailing slash does not
    // double up.
    EXPECT_EQ(api.uri("/chats/5?x=1").toString(), "https://h:8443/api/v1/chats/5?x=1");
    // A query map replaces the path's own query, every key and value encoded.
    EXPECT_EQ(api.uri("/users/lookup?old=1", Api::Query{{"username", "a&b=c d+"}, {"n", "1"}}).toString(QUrl::FullyEncoded),
              "https://h:8443/api/v1/users/lookup?username=a%26b%3Dc%20d%2B&n=1");
    // An id from a peer stays one segment of the path.
    EXPECT_EQ(api.uri("/media/" + Api::segment("a/../b?c#d e%")).toString(QUrl::FullyEncoded),
              "https://h:8443/api/v1/media/a%2F..%2Fb%3Fc%23d%20e%25");
    // These have no character to percent-encode, yet an empty or dot segment would change which
    // path the URL means, so segment() throws.
    for (const QString id : {"", ".", ".."}) EXPECT_THROW(Api::segment(id), ApiException) << id.toStdString();
    // A query added to a path keeps text from elsewhere inside its own value.
    const QString path = Api::withQuery("/panic/7/segments/2", {{"kind", "front&x=1#y"}, {"code", "a b/c?"}});
    // Left raw, the & would start a second parameter and the # would cut off the rest as a
    // fragment.
    EXPECT_EQ(path, "/panic/7/segments/2?kind=front%26x%3D1%23y&code=a%20b%2Fc%3F");
    EXPECT_EQ(api.uri(path).query(QUrl::FullyEncoded), "kind=front%26x%3D1%23y&code=a%20b%2Fc%3F");
    EXPECT_EQ(Api::withQuery("/panic", {}), "/panic");
}

TEST_F(ApiTest, ReadsAnswerBodies) {
    struct Case {
        const char* name;
        Reply reply;
        Json expected;
    };
    // An object comes back as it is, any other JSON value is wrapped under "data", and an empty
    // body gives an empty object. The byte e9 is é in iso-8859-1 and becomes c3 a9 in UTF-8. Under
    // text/plain with no charset, c3 and a9 are read as two separate characters, so two bytes
    // become four.
    const Case cases[] = {
        {"empty", Reply::empty(204), Json::object()},
        {"object", Reply::json({{"a", 1}}), {{"a", 1}}},
        {"array", Reply::json(Json::array({1, 2})), {{"data", {1, 2}}}},
        {"number", Reply::json(7), {{"data", 7}}},
        {"null", Reply::json(nullptr), {{"data", nullptr}}},
        {"named charset", Reply::raw("{\"n\":\"caf\xe9\"}", 200, "application/json; charset=iso-8859-1"),
         {{"n", "caf\xc3\xa9"}}},
        {"json is utf-8", Reply::raw("{\"n\":\"caf\xc3\xa9\"}", 200, "application/json"), {{"n", "caf\xc3\xa9"}}},
        {"other types are latin-1", Reply::raw("{\"n\":\"caf\xc3\xa9\"}", 200, "text/plain"),
         {{"n", "caf\xc3\x83\xc2\xa9"}}},
    };
    Api api(server.base());
    for (const auto& c : cases) {
        // Registering the same verb and path again replaces the reply, so one path serves every
        // case.
        server.on("GET", "/api/v1/x", c.reply);
        EXPECT_EQ(test::await(api.get("/x")), c.expected) << c.name;
    }
}

TEST_F(ApiTest, UnreachableOrUnreadableAnswersAreStatusZero) {
    Api api(server.base());
    // The status is 200, but a body that is not JSON is reported like an unreachable server, with
    // status 0.
    server.on("GET", "/api/v1/html", Reply::raw("<html>", 200, "text/html"));
    auto bad = failureOf(api.get("/html"));
    EXPECT_EQ(bad.status(), 0);
    EXPECT_EQ(bad.message(), "offline");

    server.on("GET", "/api/v1/slow", Reply::hang());
    auto slow = failureOf(api.get("/slow", {.timeout = 200ms}));
    EXPECT_TRUE(slow.timedOut());
    EXPECT_EQ(slow.friendly(), "The server didn't answer in time. Check your connection and try again.");

    // Listening and then closing yields a port that was just free, so the connection is refused.
    // The port has to be read before close(), because a closed QTcpServer reports 0.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    Api refused(QStringLiteral("http://127.0.0.1:%1").arg(port));
    auto off = failureOf(refused.post("/x"));
    EXPECT_EQ(off.status(), 0);
    EXPECT_EQ(off.message(), "offline");
    EXPECT_EQ(off.friendly(), "Can't reach the server. Check your internet connection.");
}

TEST_F(ApiTest, PlainHttpGoesOnlyToThisMachine) {
    // This address belongs to a range reserved for documentation, so it stands for a host other
    // than this machine.
    Api api("http://192.0.2.1:9");
    EXPECT_EQ(failureOf(api.get("/me")).message(), "offline");
    Api closed(server.base());
    // A closed client fails at once with the same error, and the empty request log shows that
    // nothing was sent.
    closed.close();
    EXPECT_EQ(failureOf(closed.get("/me")).message(), "offline");
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(ApiTest, RequestsInFlightFailWhenTheClientGoes) {
    server.on("GET", "/api/v1/wait", Reply::hang());
    auto closed = std::make_unique<Api>(server.base());
    auto first = closed->get("/wait");
    auto destroyed = std::make_unique<Api>(server.base());
    auto second = destroyed->get("/wait");
    // QCoro tasks start when called, not when awaited. Waiting until the server has seen both
    // requests makes sure they are in flight when the clients go.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/wait") == 2; }));
    closed->close();
    // The second task outlives its client, so it has to finish with an error and not wait for an
    // answer for ever.
    destroyed.reset();
    EXPECT_EQ(failureOf(std::move(first)).message(), "offline");
    EXPECT_EQ(failureOf(std::move(second)).message(), "offline");
}

TEST_F(ApiTest, SendsStandardHeaders) {
    server.on("GET", "/api/v1/a", Reply::json({}));
    server.on("POST", "/api/v1/b", Reply::json({}));
    Api withToken(server.base(), QStringLiteral("tok"));
    Api without(server.base());

    // Sent before the install id and background flag are set, so the first logged request shows
    // the defaults: no token, no install id, presence active.
    test::await(without.get("/a"));
    Api::setInstallId("install-1");
    Api::setInBackground(true);
    test::await(withToken.get("/a", {.headers = {{"accept", "text/plain"}, {"X-Extra", "1"}}}));
    Api::setInBackground(false);
    // The static flag is off again, so the background presence on the POST comes from this
    // client's own setting.
    withToken.alwaysBackground = true;
    test::await(withToken.post("/b"));

    const auto gets = server.requests("GET", "/api/v1/a");
    ASSERT_EQ(gets.size(), 2);
    EXPECT_FALSE(gets[0].hasHeader("authorization"));
    EXPECT_FALSE(gets[0].hasHeader("x-install-id"));
    EXPECT_EQ(gets[0].header("x-presence"), "active");
    EXPECT_EQ(gets[0].header("content-type"), "application/json");
    EXPECT_EQ(gets[1].header("authorization"), "Bearer tok");
    EXPECT_EQ(gets[1].header("x-install-id"), "install-1");
    EXPECT_EQ(gets[1].header("x-presence"), "background");
    EXPECT_EQ(gets[1].header("accept"), "text/plain");
    EXPECT_EQ(gets[1].header("x-extra"), "1");

    const auto post = server.requests("POST", "/api/v1/b").value(0);
    EXPECT_EQ(post.header("x-presence"), "background");
    // A POST without a body sends an empty object, unlike a DELETE, which sends nothing.
    EXPECT_EQ(post.body, "{}");
}

TEST_F(ApiTest, SendsBodiesByVerb) {
    for (const char* verb : {"PUT", "PATCH", "DELETE"}) server.on(verb, "/api/v1/r", Reply::json({}));
    Api api(server.base());
    test::await(api.put("/r", {{"b", 1}, {"a", 2}}));
    test::await(api.patch("/r", {{"t", nullptr}}));
    test::await(api.del("/r"));
    test::await(api.del("/r", Json{{"x", true}}));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4);
    // Keys go out in the order they were written, b before a, not sorted.
    EXPECT_EQ(log[0].body, R"({"b":1,"a":2})");
    EXPECT_EQ(log[1].body, R"({"t":null})");
    EXPECT_EQ(log[2].body, "");
    EXPECT_EQ(log[3].body, R"({"x":true})");
}

TEST(ApiException, MapsErrorsToUserFacingText) {
    struct Case {
        int status;
        Json body;
        const char* friendly;
    };
    // The text is the first non-empty entry in errors, then message, then error if it is a string,
    // then a generic line with the status. In the second case the empty list under a is skipped
    // and b gives "Too short."; in the third the empty string leads on to the message. A 413 has a
    // fixed text whatever the body says.
    const Case cases[] = {
        {422, {{"message", "Invalid"}, {"errors", {{"username", {"Taken.", "x"}}}}}, "Taken."},
        {422, {{"errors", {{"a", Json::array()}, {"b", "Too short."}}}}, "Too short."},
        {422, {{"errors", {{"a", ""}}}, {"message", "Bad input."}}, "Bad input."},
        {413, {{"message", "Payload too large"}}, "That is too big for the server to take."},
        {502, nullptr, "Something went wrong (502)."},
        {404, {{"message", "Not found."}}, "Not found."},
        {422, {{"error", "That code has expired."}}, "That code has expired."},
        {422, {{"error", "Ignored."}, {"message", "The message wins."}}, "The message wins."},
        {422, {{"error", {{"code", 7}}}}, "Something went wrong (422)."},
        {413, {{"error", "Too large."}}, "That is too big for the server to take."},
    };
    FakeServer server;
    Api api(server.base());
    for (const auto& c : cases) {
        // A null body in the table means an answer with no body at all, not the JSON value null.
        server.on("GET", "/api/v1/e", c.body.is_null() ? Reply::empty(c.status) : Reply::json(c.body, c.status));
        const auto e = failureOf(api.get("/e"));
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.friendly(), c.friendly) << c.body.dump();
        EXPECT_STREQ(e.what(), c.friendly);
    }
    EXPECT_EQ(ApiException(502, "").toString(), "ApiException(502, Something went wrong (502).)");
}

TEST(ApiException, ReadsMarkersOnlyWhenTrue) {
    FakeServer server;
    Api api(server.base());
    server.on("POST", "/api/v1/auth/register",
              Reply::json({{"message", "Reserved"}, {"reserved", true}, {"banned", "true"}, {"wipe", 1},
                           {"suggestions", {"ann2", 7}}},
                          422));
    const auto e = failureOf(api.post("/auth/register"));
    EXPECT_TRUE(e.reserved());
    EXPECT_FALSE(e.banned());
    EXPECT_FALSE(e.wipe());
    EXPECT_EQ(e.suggestions(), QStringList({"ann2", "7"}));
}

class UnauthorisedTest : public ApiTest {
protected:
    UnauthorisedTest() : api(server.base(), QStringLiteral("tok")) {
        api.onSignedOut = [this](const ApiException& e) { signOuts.append(e); };
        // Keeps the test with a silent check short.
        api.signOutCheckTimeout = 300ms;
        server.on("GET", "/api/v1/x", Reply::json({{"message", "Unauthenticated."}}, 401));
    }
    // The condition is never true, so this waits the full 50 ms and gives a late check or sign-out
    // time to show up before the counts are read.
    void settle() { test::waitUntil([] { return false; }, 50); }
    Api api;
    QList<ApiException> signOuts;
};

TEST_F(UnauthorisedTest, ConcurrentAnswersShareOneCheck) {
    server.on("GET", "/api/v1/me", [](const test::Request&) {
        Reply r = Reply::json({{"message", "Unauthenticated."}}, 401);
        // The delay keeps the first check open while the second 401 arrives, so the two have to
        // share it.
        r.delayMs = 100;
        return r;
    });
    auto first = api.get("/x");
    auto second = api.get("/x");
    EXPECT_EQ(failureOf(std::move(first)).status(), 401);
    EXPECT_EQ(failureOf(std::move(second)).status(), 401);
    settle();
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 1);
    EXPECT_EQ(signOuts.size(), 2);  // once per confirmed answer
    // The finished check is forgotten: a later 401 asks again.
    failureOf(api.get("/x"));
    settle();
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 2);
}

TEST_F(UnauthorisedTest, AHealthyOrSilentCheckSignsNobodyOut) {
    // A good answer from /me shows the token still works, so the 401 concerned only that one
    // request.
    server.on("GET", "/api/v1/me", Reply::json({{"user", {{"id", 1}}}}));
    EXPECT_EQ(failureOf(api.get("/x")).status(), 401);
    // A check that gets no answer proves nothing about the token, so it must not sign the user out
    // either.
    server.on("GET", "/api/v1/me", Reply::hang());
    EXPECT_EQ(failureOf(api.get("/x")).status(), 401);
    settle();
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 2);
    EXPECT_TRUE(signOuts.isEmpty());
}

TEST_F(UnauthorisedTest, MarkersSignOutWithoutACheck) {
    server.on("GET", "/api/v1/w", Reply::json({{"wipe", true}}, 401));
    server.on("GET", "/api/v1/b", Reply::json({{"banned", true}}, 401));
    // A check would find the token healthy here, so the two sign-outs can come only from the wipe
    // and banned markers.
    server.on("GET", "/api/v1/me", Reply::json({}, 200));
    failureOf(api.get("/w"));
    failureOf(api.get("/b"));
    settle();
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 0);
    ASSERT_EQ(signOuts.size(), 2);
    EXPECT_TRUE(signOuts[0].wipe());
    EXPECT_TRUE(signOuts[1].banned());
}

TEST_F(UnauthorisedTest, OnlyTokenRequestsRunTheCheck) {
    // A check would confirm the sign-out, so an empty signOuts list shows that none ran: not for a
    // client without a token, nor for a download that does send one.
    server.on("GET", "/api/v1/me", Reply::json({}, 401));
    Api tokenless(server.base());
    tokenless.onSignedOut = [this](const ApiException& e) { signOuts.append(e); };
    failureOf(tokenless.get("/x"));
    server.on("GET", "/api/v1/media/1", Reply::json({}, 401));
    EXPECT_EQ(failureOf(api.download("/media/1")).status(), 401);
    settle();
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 0);
    EXPECT_TRUE(signOuts.isEmpty());
}

TEST_F(ApiTest, UploadsMultipartWithProgress) {
    server.on("POST", "/api/v1/media", Reply::json({{"media_id", "m1"}}));
    Api::setInstallId("install-2");
    Api api(server.base(), QStringLiteral("tok"));
    QByteArray bytes(150'000, 'x');
    // A leading NUL shows that the bytes are sent by length and not cut off as a C string.
    bytes[0] = '\0';
    QList<qint64> counts;
    const Json answer = test::await(api.upload(
        "/media", {{"chat_id", "4"}, {"view_once", "1"}}, bytes,
        {.filename = "a\"b", .onProgress = [&](qint64 n) { counts.append(n); }}));
    EXPECT_EQ(answer, Json({{"media_id", "m1"}}));
    // Counts are running totals of file bytes in steps of 65536, without the multipart framing:
    // 65536, 131072, then the last 18928 bytes to reach 150000.
    EXPECT_EQ(counts, QList<qint64>({65536, 131072, 150000}));

    const auto request = server.requests("POST", "/api/v1/media").value(0);
    EXPECT_FALSE(request.hasHeader("x-presence"));
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.header("x-install-id"), "install-2");
    EXPECT_TRUE(request.header("content-type").startsWith("multipart/form-data"));
    const auto parts = request.parts();
    // The fields come first in the order given, and the file is the last part.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0].name, "chat_id");
    EXPECT_EQ(parts[0].data, "4");
    EXPECT_EQ(parts[1].name, "view_once");
    EXPECT_EQ(parts[2].name, "file");
    // The quote is escaped, as a raw one would end the quoted filename in the part's header.
    EXPECT_EQ(parts[2].filename, "a%22b");
    EXPECT_EQ(parts[2].data, bytes);

    counts.clear();
    // An empty upload still reports progress once, with 0, and still sends a file part, named blob
    // when no filename is given.
    test::await(api.upload("/media", {}, QByteArray(), {.onProgress = [&](qint64 n) { counts.append(n); }}));
    EXPECT_EQ(counts, QList<qint64>({0}));
    const auto empty = server.requests("POST", "/api/v1/media").value(1).parts();
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0].filename, "blob");
    EXPECT_TRUE(empty[0].data.isEmpty());
}

TEST_F(ApiTest, DownloadsAndPutsRawBytes) {
    // The length is given because the data starts with a NUL and would otherwise be read as empty.
    const QByteArray blob("\x00\x01\xff", 3);
    server.on("GET", "/api/v1/media/m", Reply::raw(blob));
    server.on("GET", "/api/v1/media/gone", Reply::json({{"message", "Gone"}}, 410));
    server.on("PUT", "/api/v1/panic/1", Reply::json({{"ok", true}}));
    Api api(server.base(), QStringLiteral("tok"));
    Api::setInstallId("install-3");
    EXPECT_EQ(test::await(api.download("/media/m")), blob);
    // A failed download still has its body read as JSON, so the server's message reaches the user.
    EXPECT_EQ(failureOf(api.download("/media/gone")).friendly(), "Gone");
    EXPECT_EQ(test::await(api.putRaw("/panic/1", blob, {{"content-type", "audio/ogg"}, {"X-Content-Sha256", "ab"}})),
              Json({{"ok", true}}));

    const auto download = server.requests("GET", "/api/v1/media/m").value(0);
    EXPECT_EQ(download.header("authorization"), "Bearer tok");
    // The install id is set above, yet raw downloads and puts leave it out, along with the
    // presence header.
    EXPECT_FALSE(download.hasHeader("x-install-id"));
    EXPECT_FALSE(download.hasHeader("x-presence"));
    const auto put = server.requests("PUT", "/api/v1/panic/1").value(0);
    EXPECT_EQ(put.body, blob);
    EXPECT_EQ(put.header("content-type"), "audio/ogg");
    EXPECT_EQ(put.header("x-content-sha256"), "ab");
    EXPECT_FALSE(put.hasHeader("x-presence"));
    EXPECT_FALSE(put.hasHeader("x-install-id"));
}

TEST(UploadProgress, KeepsFractionsPerRow) {
    // The instance is shared by the whole process, so rows left behind here would be visible to
    // later tests.
    auto& progress = UploadProgress::instance();
    QStringList told;
    auto connection = QObject::connect(&progress, &UploadProgress::changed, [&](const QString& id) { told << id; });
    progress.set("r1", 0.5);
    progress.set("r1", 0.505);  // too small a step
    // Both small steps are measured from 0.5, and at 0.005 either way neither is announced.
    progress.set("r1", 0.495);
    progress.set("r1", 1.7);    // clamped to 1, always told
    progress.set("r1", 1.0);
    EXPECT_EQ(progress.value("r1"), 1.0);
    // Values below the range are raised to 0, which is still a stored value, unlike a cleared row,
    // which has none.
    progress.set("r2", -3);
    EXPECT_EQ(progress.value("r2"), 0.0);
    progress.clear("r1");
    progress.clear("r1");
    EXPECT_FALSE(progress.value("r1").has_value());
    // The r1 entries come from 0.5, 1.7 and 1.0, then r2, then the first clear. The second clear
    // finds nothing to remove and stays silent.
    EXPECT_EQ(told, QStringList({"r1", "r1", "r1", "r2", "r1"}));
    // The handler holds a reference to the local list told, so it has to be disconnected before
    // the test returns.
    QObject::disconnect(connection);
    progress.clear("r2");
}
