// The scripted fake server that unit tests lean on: what it records and what it answers.
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace {

// Exercises the fake server over real HTTP: a test sets up routes, sends requests through nam, and
// compares what the client got back with what the server recorded. GoogleTest builds the fixture
// anew for each test, so routes and recorded requests don't carry over. The usual path is request,
// then finish, which spins the event loop until the reply is done, and then the checks on status,
// body and record.
class FakeServerTest : public ::testing::Test {
protected:
    // Waits for the reply to finish; the reply is owned by the test.
    std::unique_ptr<QNetworkReply> finish(QNetworkReply* reply) {
        std::unique_ptr<QNetworkReply> owned(reply);
        // ASSERT_TRUE can't be used in a function that returns a value, so a timeout is noted here
        // and the unfinished reply still goes back to the test.
        EXPECT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
        return owned;
    }
    QNetworkRequest request(const QString& pathAndQuery) {
        return QNetworkRequest(QUrl(server.base() + pathAndQuery));
    }
    static int status(const QNetworkReply& reply) {
        // When no HTTP response came the attribute is an invalid QVariant and this gives 0, which
        // matches no real status.
        return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Declared before nam, so it is destroyed after it and the client goes away first.
    test::FakeServer server;
    QNetworkAccessManager nam;
};

TEST_F(FakeServerTest, RecordsRequestsAndAnswersUnroutedOnesWith404) {
    // The escapes show which fields are decoded: %20 becomes a space in path, while %2F stays as
    // sent in query and rawTarget.
    QNetworkRequest post = request("/api/v1/chats/a%20b?x=1&y=%2F");
    post.setRawHeader("X-Custom", "one");
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const auto reply = finish(nam.post(post, R"({"k":[1,2]})"));

    EXPECT_EQ(status(*reply), 404);
    // A body that doesn't parse becomes JSON null, so the comparison fails with a readable
    // message.
    EXPECT_EQ(json::parse(reply->readAll()).value_or(nullptr), Json({{"message", "no route"}}));
    ASSERT_EQ(server.requests().size(), 1);
    const test::Request seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/v1/chats/a b");
    EXPECT_EQ(seen.query, "x=1&y=%2F");
    EXPECT_EQ(seen.rawTarget, "/api/v1/chats/a%20b?x=1&y=%2F");
    EXPECT_EQ(seen.header("x-CUSTOM"), "one");
    EXPECT_TRUE(seen.headers.contains("x-custom"));
    EXPECT_FALSE(seen.hasHeader("authorization"));
    EXPECT_EQ(seen.json(), Json({{"k", {1, 2}}}));
    EXPECT_EQ(server.count("POST", "/api/v1/chats/a b"), 1);
}

TEST_F(FakeServerTest, SequenceRepeatsItsLastReplyAndALaterRouteReplacesIt) {
    server.onSequence("GET", "/n",
                      {test::Reply::json({{"n", 1}}), test::Reply::raw("two", 503, "text/plain")});
    QList<int> statuses;
    // Three requests meet two replies: 200, then 503, then 503 again. The query differs each time,
    // yet the route still matches because it is keyed by path alone.
    for (int i = 0; i < 3; ++i)
        statuses.append(status(*finish(nam.get(request("/n?i=" + QString::number(i))))));
    EXPECT_EQ(statuses, QList<int>({200, 503, 503}));

    server.on("GET", "/n", [](const test::Request& r) { return test::Reply::raw(r.query.toUtf8(), 202); });
    const auto replaced = finish(nam.get(request("/n?q=5")));
    EXPECT_EQ(status(*replaced), 202);
    EXPECT_EQ(replaced->readAll(), "q=5");
    // Three requests from the loop and one to the new handler: replacing a route keeps the record.
    EXPECT_EQ(server.count("GET", "/n"), 4);

    server.reset();
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(status(*finish(nam.get(request("/n")))), 404);
}

TEST_F(FakeServerTest, DelayedAndHangingReplies) {
    test::Reply late = test::Reply::empty(204);
    late.delayMs = 50;
    server.on("GET", "/late", late);
    server.on("GET", "/hang", test::Reply::hang());

    // Not passed to finish, which would wait out its whole timeout on a reply that stays open.
    std::unique_ptr<QNetworkReply> hanging(nam.get(request("/hang")));
    const auto delayed = finish(nam.get(request("/late")));
    EXPECT_EQ(status(*delayed), 204);
    // Both requests were recorded on arrival, the hanging one without an answer.
    EXPECT_EQ(server.count("GET", "/hang"), 1);
    EXPECT_FALSE(hanging->isFinished());
    hanging->abort();
}

TEST_F(FakeServerTest, SplitsMultipartBodiesIntoParts) {
    // Holds a line that looks like a boundary, a NUL and a byte that isn't valid UTF-8, so cutting
    // at any "--" line or treating the data as text would change it.
    const QByteArray binary = QByteArray("\r\n--not-a-boundary\r\n") + '\0' + '\xff';
    // post does not take ownership, so this must outlive the upload; it does, because finish waits
    // below.
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="caption")");
    field.setBody("hello; \"world\"");
    QHttpPart file;
    // The semicolon is inside the quotes; splitting the header at each ';' would cut the file name
    // to "a".
    file.setHeader(QNetworkRequest::ContentDispositionHeader,
                   R"(form-data; name="photo"; filename="a; b.jpg")");
    file.setHeader(QNetworkRequest::ContentTypeHeader, "image/jpeg");
    file.setBody(binary);
    // It gets no body, and must still be counted as a part with empty data.
    QHttpPart empty;
    empty.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="empty")");
    multipart->append(field);
    multipart->append(file);
    multipart->append(empty);
    server.on("POST", "/upload", test::Reply::empty(200));
    finish(nam.post(request("/upload"), multipart.get()));

    ASSERT_EQ(server.requests().size(), 1);
    const QList<test::Part> parts = server.requests()[0].parts();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0].name, "caption");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[0].data, "hello; \"world\"");
    EXPECT_EQ(parts[1].name, "photo");
    EXPECT_EQ(parts[1].filename, "a; b.jpg");
    EXPECT_EQ(parts[1].contentType, "image/jpeg");
    EXPECT_EQ(parts[1].data, binary);
    EXPECT_EQ(parts[2].name, "empty");
    EXPECT_EQ(parts[2].data, "");
    EXPECT_TRUE(server.requests()[0].json().is_null());
}

}  // namespace
