// The test HTTP server, driven over a raw socket so that framing faults cannot hide behind a client.
#include "devserver/http_server.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <optional>

#include "devserver/router.h"
#include "support/fake_server.h"

using httpd::HttpRequest;
using httpd::HttpResponder;
using httpd::HttpResponse;
using httpd::HttpServer;

namespace {

struct RawResponse {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
};

// A client that writes bytes as given and reads responses framed by Content-Length.
class RawClient {
public:
    // Waits for the connection, so that a test can send as soon as the client is built.
    explicit RawClient(quint16 port) {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(3000);
    }

    // The flush hands the bytes to the system now instead of at the next turn of the event loop,
    // which lets a test send a request in separate pieces.
    void send(const QByteArray& bytes) {
        m_socket.write(bytes);
        m_socket.flush();
    }

    // The next response; nothing when none is complete within the time. A HEAD answer has no body.
    std::optional<RawResponse> read(bool headRequest = false, int timeoutMs = 3000) {
        std::optional<RawResponse> response;
        test::waitUntil(
            [&] {
                // Each look adds what has arrived to the bytes kept from before, so a response
                // split over several packets is put together, and one that came along with an
                // earlier response is found without new input.
                m_buffer += m_socket.readAll();
                response = takeResponse(headRequest);
                return response.has_value();
            },
            timeoutMs);
        return response;
    }

    bool waitClosed(int timeoutMs = 3000) {
        return test::waitUntil([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                               timeoutMs);
    }

    // Bytes that arrived beyond the responses read so far.
    QByteArray unread() {
        // The bytes stay in the buffer, so looking at them here does not take them from a later
        // read().
        m_buffer += m_socket.readAll();
        return m_buffer;
    }

    QTcpSocket& socket() { return m_socket; }

private:
    // Parses the response at the front of the buffer and removes it only when it is whole. Until
    // then the buffer is left untouched, and the next look starts again from the same first byte.
    std::optional<RawResponse> takeResponse(bool headRequest) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) return std::nullopt;
        RawResponse response;
        // Splitting at the line feed leaves a carriage return at the end of the lines before the
        // last; trimmed() below takes it off the header values.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        response.status = lines.first().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            response.headers.insert(lines[i].left(colon).toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A HEAD answer announces the length of a body that never comes, so waiting for those
        // bytes would run into the timeout. An answer without the header, such as a 204, counts as
        // having no body.
        const qsizetype length = headRequest ? 0 : response.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's CRLF CRLF. With the head ending at 60 and a length of 5, 69
        // bytes must be there.
        if (m_buffer.size() < end + 4 + length) return std::nullopt;
        response.body = m_buffer.mid(end + 4, length);
        // Removes just this response; bytes of the next pipelined one stay for the following
        // read().
        m_buffer.remove(0, end + 4 + length);
        return response;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// A server whose handler the test can replace; by default it answers with the request's body, and it
// records every request it is given.
class HttpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so clients must ask server.port() for it.
    HttpServerTest() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0)) << server.errorString().toStdString();
    }

    // Declared before the server, as is the list of requests, because the server's callback uses
    // both: members are destroyed in reverse order, so the server goes first. The callback looks
    // the handler up at each request, which lets a test replace it while the server is listening.
    std::function<void(const HttpRequest&, const HttpResponder&)> handler =
        [](const HttpRequest& r, const HttpResponder& responder) {
            responder.respond(200, r.method + ' ' + r.target + '\n' + r.body, "text/plain");
        };
    QList<HttpRequest> received;
    HttpServer server{[this](HttpRequest request, HttpResponder responder) {
        // Recorded before the handler runs, so a request counts as received even when its answer
        // is held back.
        received.append(request);
        handler(request, responder);
    }};
};

TEST_F(HttpServerTest, DecodesBodiesFramedByLengthOrChunks) {
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray body;
    };
    // Chunk sizes are hexadecimal: A announces the 10 bytes of ", chunked!". The binary body is
    // given its size of 4 because it starts with a zero byte, which would end a plain C string.
    // The last case puts CRLF CRLF inside a chunk, so only the size can tell where the data ends.
    const QList<Case> cases = {
        {"length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"length with binary", "PUT /a HTTP/1.1\r\ncontent-length: 4\r\n\r\n" + QByteArray("\0\r\n\xff", 4),
         QByteArray("\0\r\n\xff", 4)},
        {"chunks with extension and trailer",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=x\r\nhello\r\nA\r\n, chunked!\r\n0\r\nX-Trailer: 1\r\n\r\n",
         "hello, chunked!"},
        {"chunk holding CRLF",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        client.send(c.request);
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        // Must stop the test here if nothing was received, since last() may not be called on an
        // empty list.
        ASSERT_FALSE(received.isEmpty());
        EXPECT_EQ(received.last().body, c.body);
    }
}

TEST_F(HttpServerTest, ReadsARequestThatArrivesOneByteAtATime) {
    const QByteArray request =
        "POST /slow?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    RawClient client(server.port());
    for (char byte : request) {
        client.send(QByteArray(1, byte));
        // A condition that is never true makes this a plain pause of 1 ms between bytes, so the
        // server meets the request in fragments, with breaks inside the head, the chunk sizes and
        // the line ends.
        test::waitUntil([] { return false; }, 1);
    }
    const auto response = client.read();
    ASSERT_TRUE(response);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].body, "abcde");
    EXPECT_EQ(received[0].path, "/slow");
    EXPECT_EQ(received[0].query, "x=1");
    // Sent as "Host" and asked for as "HOST": the lookup ignores case.
    EXPECT_EQ(received[0].header("HOST"), "h");
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderOnOneConnection) {
    RawClient client(server.port());
    // All three requests go out in one write, so the server must find where each ends, and keep
    // the rest, by itself.
    client.send(
        "GET /one HTTP/1.1\r\n\r\n"
        "HEAD /two HTTP/1.1\r\n\r\n"
        "POST /three HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    const auto one = client.read();
    // The flag matters: without it the client would take the first 10 bytes of the third response
    // as this one's body.
    const auto two = client.read(/*headRequest=*/true);
    const auto three = client.read();
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(two->status, 200);
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(one->body, "GET /one\n");
    EXPECT_EQ(two->headers.value("content-length"), "10");  // the length a GET would have had, no body
    EXPECT_EQ(three->body, "POST /three\nabc");
    // Nothing may follow the third answer. A body wrongly sent for the HEAD would show earlier, by
    // standing in front of the third status line and spoiling its status.
    EXPECT_TRUE(client.unread().isEmpty());

    // The connection stays open for a later request.
    client.send("GET /four HTTP/1.1\r\n\r\n");
    const auto four = client.read();
    ASSERT_TRUE(four);
    EXPECT_EQ(four->body, "GET /four\n");
    EXPECT_EQ(client.socket().state(), QAbstractSocket::ConnectedState);
}

TEST_F(HttpServerTest, ClosesAfterTheAnswerWhenTheClientAsks) {
    // HTTP/1.1 keeps a connection open unless told otherwise, while HTTP/1.0 closes it by default,
    // so the second request needs no header.
    const QList<QByteArray> requests = {
        "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
    };
    for (const QByteArray& request : requests) {
        SCOPED_TRACE(request.toStdString());
        RawClient client(server.port());
        // The extra request is already on its way when the server closes; the count of 1 below
        // shows that it never reaches the handler.
        client.send(request + "GET /never-read HTTP/1.1\r\n\r\n");
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->headers.value("connection"), "close");
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(received.size(), 1);
        // Emptied so that the next round counts from zero again.
        received.clear();
    }
}

TEST_F(HttpServerTest, HeldAnswerDelaysTheNextRequestAndAStaleResponderCannotAnswerIt) {
    QList<HttpResponder> held;
    // Keeps the responder and returns without answering, which leaves the request open until the
    // test decides.
    handler = [&](const HttpRequest&, const HttpResponder& responder) { held.append(responder); };
    RawClient client(server.port());
    client.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");

    ASSERT_TRUE(test::waitUntil([&] { return held.size() == 1; }));
    EXPECT_FALSE(client.read(false, 100));  // nothing is answered yet...
    EXPECT_EQ(received.size(), 1);          // ...and the second request waits its turn

    const HttpResponder first = held[0];
    // Answers from a timer while read() is waiting, so the response is sent long after the handler
    // returned.
    QTimer::singleShot(20, [first] { first.respond(201, "late"); });
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "late");
    EXPECT_FALSE(first.isOpen());

    ASSERT_TRUE(test::waitUntil([&] { return held.size() == 2; }));
    EXPECT_EQ(received[1].target, "/second");
    first.respond(500, "stale");  // belongs to the first request: must not answer the second
    EXPECT_FALSE(client.read(false, 100));
    // The stale answer must neither reach the client nor use up the second request's own
    // responder.
    EXPECT_TRUE(held[1].isOpen());
    held[1].respond(202, "second");
    held[1].respond(500, "again");  // only the first answer counts
    const auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 202);
    // Catches the 500, had it been sent after the 202.
    EXPECT_FALSE(client.read(false, 100));
}

TEST_F(HttpServerTest, AnsweringAfterTheClientLeftDoesNothing) {
    // A responder built without a request is not open, so the wait below ends only once the
    // handler has stored a real one.
    HttpResponder held;
    handler = [&](const HttpRequest&, const HttpResponder& responder) { held = responder; };
    {
        RawClient client(server.port());
        client.send("GET /never HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::waitUntil([&] { return held.isOpen(); }));
        // Drops the connection at once, without the orderly close that could let an answer
        // through.
        client.socket().abort();
    }
    ASSERT_TRUE(test::waitUntil([&] { return !held.isOpen(); }));
    test::waitUntil([] { return false; }, 50);  // let the connection be deleted
    held.respond(200, "nobody listens");

    // The earlier handler only stores responders, so a new one is needed to show that the server
    // still serves other clients.
    handler = [](const HttpRequest&, const HttpResponder& responder) { responder.respond(204); };
    RawClient next(server.port());
    next.send("GET / HTTP/1.1\r\n\r\n");
    const auto response = next.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 204);
    // HTTP forbids a Content-Length on a 204, even one of zero.
    EXPECT_FALSE(response->headers.contains("content-length"));
}

TEST_F(HttpServerTest, RefusesMalformedRequestsAndCloses) {
    struct Case {
        QByteArray request;
        int status;
    };
    // Broken syntax gives 400, an unsupported version 505 and an unknown transfer coding 501. Two
    // differing lengths, or a length together with chunks, are refused because the end of the body
    // would be ambiguous. The "0x3" size guards against a number parser that accepts a prefix, and
    // "abcXY" has other bytes where the CRLF after a 3-byte chunk belongs.
    const QList<Case> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET relative HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        RawClient client(server.port());
        client.send(c.request);
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_TRUE(client.waitClosed());
    }
    // Checked once for all cases: no refused request may have reached the handler.
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(HttpServerTest, RefusesHeadsAndBodiesOverTheLimits) {
    server.setLimits({.maxHeadBytes = 1024, .maxBodyBytes = 100});
    // 8 + 1100 + 2 = 1110 bytes, so this one line is over the head limit of 1024.
    const QByteArray longHeader = "X-Long: " + QByteArray(1100, 'a') + "\r\n";
    // 5a is 90 and b is 11. Each chunk fits the limit of 100 but their sum of 101 does not, so the
    // server has to add up the sizes.
    const QByteArray chunks90and11 =
        "5a\r\n" + QByteArray(90, 'b') + "\r\nb\r\n" + QByteArray(11, 'c') + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // Refusal must not wait for the rest: the first head never ends, and the bodies announced as
    // too long are never sent. The absurd length does not fit in 64 bits, yet it must count as too
    // large rather than malformed. Trailers fall under the head limit, and a body of exactly 100
    // bytes is still accepted.
    const QList<Case> cases = {
        {"head without end", "GET / HTTP/1.1\r\n" + longHeader, 431},
        {"head with end", "GET / HTTP/1.1\r\n" + longHeader + "\r\n", 431},
        {"length over", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"length absurd", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"chunks over", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks90and11, 413},
        {"trailers over", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + longHeader + "\r\n",
         431},
        {"length at the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'd'), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        client.send(c.request);
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(client.waitClosed());
        }
    }
    // Only the request at the limit got through to the handler.
    EXPECT_EQ(received.size(), 1);
}

TEST_F(HttpServerTest, HandsAWebSocketUpgradeOverWithTheRequestUnread) {
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    QByteArray seenRaw;
    QByteArray readFromSocket;
    // Declared outside the handler to keep the socket alive after it returns, while the client
    // still waits for the bytes.
    std::unique_ptr<QTcpSocket> takenOver;
    server.setUpgradeHandler([&](QTcpSocket* socket, const HttpRequest& request, const QByteArray& raw) {
        // The handler owns the socket from here on, so it must keep or delete it.
        takenOver.reset(socket);
        EXPECT_EQ(request.path, "/ws");
        seenRaw = raw;
        // The head can still be read from the socket although the server has parsed it, so whoever
        // takes over can do the whole handshake from the first byte.
        readFromSocket = socket->readAll();
        socket->write("taken over");
    });
    RawClient client(server.port());
    client.send(upgrade);
    // What comes back is not an HTTP response, so the raw bytes are compared instead of using
    // read().
    ASSERT_TRUE(test::waitUntil([&] { return client.unread() == "taken over"; }));
    EXPECT_EQ(seenRaw, upgrade);
    EXPECT_EQ(readFromSocket, upgrade);
    EXPECT_TRUE(received.isEmpty());
}

TEST(RouterTest, MatchesPatternsAndDecodesParameters) {
    httpd::Router router;
    QString hit;
    httpd::PathParams params;
    auto route = [&](const QString& name) {
        // The name is copied because the handler outlives the call that made it; the results are
        // shared by reference with the loop below.
        return [&, name](const HttpRequest&, const httpd::PathParams& p, const HttpResponder&) {
            hit = name;
            params = p;
        };
    };
    router.add("GET", "/api/v1/chats/{chat}/messages/{id}", route("message"));
    router.add("GET", "/api/v1/chats/{chat}", route("chat"));
    router.add("POST", "/api/v1/chats", route("create"));

    struct Case {
        QByteArray method, path;
        httpd::Router::Outcome outcome;
        QString hit;
        httpd::PathParams params;
    };
    using enum httpd::Router::Outcome;
    // Segments are split before they are decoded: "a%2Fb%20c" stays one segment and becomes "a/b
    // c". HEAD falls back to the GET route. A parameter does not match an empty segment, so a
    // trailing slash finds no path, while a known path under another method gives WrongMethod.
    const QList<Case> cases = {
        {"GET", "/api/v1/chats/7/messages/9", Handled, "message", {{"chat", "7"}, {"id", "9"}}},
        {"GET", "/api/v1/chats/a%2Fb%20c", Handled, "chat", {{"chat", "a/b c"}}},
        {"GET", "/api/v1/chats/%C3%A9", Handled, "chat", {{"chat", QString::fromUtf8("\xc3\xa9")}}},
        {"HEAD", "/api/v1/chats/7", Handled, "chat", {{"chat", "7"}}},
        {"GET", "/api/v1/chats/", NoSuchPath, {}, {}},
        {"GET", "/api/v1/chats/7/", NoSuchPath, {}, {}},
        {"GET", "/api/v1/chats/7/messages", NoSuchPath, {}, {}},
        {"DELETE", "/api/v1/chats/7", WrongMethod, {}, {}},
        {"GET", "/api/v1/chats", WrongMethod, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + ' ' + c.path).toStdString());
        // Cleared for each case, so that an empty hit proves no handler ran.
        hit.clear();
        params.clear();
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        EXPECT_EQ(router.dispatch(request, HttpResponder()), c.outcome);
        EXPECT_EQ(hit, c.hit);
        EXPECT_EQ(params, c.params);
    }
}

}  // namespace
