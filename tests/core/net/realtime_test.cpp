// The real-time client: the protocol's golden frames, the framing rules, and the client's behaviour
// against a scripted WebSocket server, with time driven by a manual scheduler.
#include "core/net/realtime.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <vector>

#include "centrifuge.pb.h"
#include "core/base/json.h"
#include "delimited.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace pb = centrifuge::protocol;
using std::chrono::milliseconds;

namespace {

// --- Golden frames ---------------------------------------------------------------------------------

QString vectorsDir() {
    // The environment variable wins when it is set and not empty; otherwise the directory fixed at
    // build time is used.
    const QString fromEnv = qEnvironmentVariable("QUILVARET_VECTORS_DIR");
    if (!fromEnv.isEmpty()) return fromEnv;
    return QStringLiteral(QUILVARET_VECTORS_DIR_DEFAULT);
}

// Frames are compared as hex so that a mismatch prints readable text instead of raw bytes.
std::string hex(std::string_view bytes) {
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toHex().toStdString();
}

std::string unhex(const std::string& text) {
    return QByteArray::fromHex(QByteArray::fromStdString(text)).toStdString();
}

// These values have to equal those in the golden file, because the connect_reply and batch
// encodings are compared with it byte for byte. The damaged batches start from this reply too.
pb::Reply connectReply() {
    pb::Reply reply;
    reply.set_id(1);
    pb::ConnectResult* result = reply.mutable_connect();
    result->set_client("c1");
    result->set_version("6.0.0");
    result->set_expires(true);
    result->set_ttl(3600);
    result->set_ping(25);
    result->set_pong(true);
    result->set_session("s");
    result->set_node("n");
    return reply;
}

// An offset of 0 means the field is not set at all, which leaves it out of the encoded bytes.
pb::Reply publicationPush(const std::string& data, quint64 offset = 0) {
    pb::Reply reply;
    reply.mutable_push()->set_channel("chat:42");
    reply.mutable_push()->mutable_pub()->set_data(data);
    if (offset) reply.mutable_push()->mutable_pub()->set_offset(offset);
    return reply;
}

// Our own encoding of each golden frame's message(s).
std::string encodeGolden(const std::string& name) {
    // Branches that build a command fall through to the return at the end, while those that build
    // a reply return on the spot. The pong branch is empty on purpose, since a pong is a command
    // with no fields.
    pb::Command command;
    pb::Reply reply;
    if (name == "connect_command") {
        command.set_id(1);
        command.mutable_connect()->set_token("T");
        command.mutable_connect()->set_name("cpp");
        command.mutable_connect()->set_version("0.1");
    } else if (name == "subscribe_command") {
        command.set_id(2);
        command.mutable_subscribe()->set_channel("chat:42");
    } else if (name == "publish_command") {
        command.set_id(5);
        command.mutable_publish()->set_channel("chat:42");
        command.mutable_publish()->set_data("hi");
    } else if (name == "refresh_command") {
        command.set_id(4);
        command.mutable_refresh()->set_token("T2");
    } else if (name == "send_command_no_id") {
        command.mutable_send()->set_data("x");
    } else if (name == "pong_empty_command") {
    } else if (name == "connect_reply") {
        return centrifuge::delimitedFrame(connectReply());
    } else if (name == "error_reply_token_expired") {
        reply.set_id(3);
        reply.mutable_error()->set_code(109);
        reply.mutable_error()->set_message("token expired");
        return centrifuge::delimitedFrame(reply);
    } else if (name == "ping_empty_reply") {
        return centrifuge::delimitedFrame(pb::Reply());
    } else if (name == "publication_push") {
        return centrifuge::delimitedFrame(publicationPush("\x01\x02", 7));
    } else if (name == "disconnect_push") {
        reply.mutable_push()->mutable_disconnect()->set_code(3501);
        reply.mutable_push()->mutable_disconnect()->set_reason("bad request");
        return centrifuge::delimitedFrame(reply);
    } else if (name == "batched_connect_ping_pub") {
        std::string frame;
        centrifuge::appendDelimited(frame, connectReply());
        centrifuge::appendDelimited(frame, pb::Reply());
        centrifuge::appendDelimited(frame, publicationPush("\x01\x02", 7));
        return frame;
    } else {
        // ADD_FAILURE does not stop the function, so an unknown name is reported and then encoded
        // as an empty command.
        ADD_FAILURE() << "no encoder for golden frame " << name;
    }
    return centrifuge::delimitedFrame(command);
}

TEST(RealtimeProtocol, GoldenFramesDecodeAndEncodeByteForByte) {
    QFile file(vectorsDir() + "/centrifuge/centrifuge-golden-frames.json");
    if (!file.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "golden frames not found at " << file.fileName().toStdString();
    const std::optional<Json> frames = json::parse(file.readAll());
    ASSERT_TRUE(frames && frames->is_array() && !frames->empty());

    for (const Json& golden : *frames) {
        const std::string name = golden.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const std::string frame = unhex(golden.at("frame_hex").get<std::string>());
        // Encoding is checked first, from our own messages to the stored bytes; the rest of the
        // loop goes the other way.
        EXPECT_EQ(hex(encodeGolden(name)), hex(frame));

        // The parts are views into frame and not copies, so frame has to live as long as they are
        // used.
        const auto messages = centrifuge::splitFrame(frame);
        ASSERT_TRUE(messages);
        const bool isCommand = golden.at("type") == "Command";
        for (std::string_view bytes : *messages) {
            pb::Command command;
            pb::Reply reply;
            // Both message types share this base class, so one parse and one round trip serve
            // commands and replies alike.
            google::protobuf::MessageLite& message =
                isCommand ? static_cast<google::protobuf::MessageLite&>(command)
                          : static_cast<google::protobuf::MessageLite&>(reply);
            ASSERT_TRUE(message.ParseFromArray(bytes.data(), int(bytes.size())));
            EXPECT_EQ(hex(message.SerializeAsString()), hex(bytes));  // nothing unknown was skipped
        }
        // Entries whose message_hex is not a string have no single message to compare, so this
        // step is left out for them.
        if (golden.at("message_hex").is_string()) {
            EXPECT_EQ(hex(messages->at(0)), golden.at("message_hex").get<std::string>());
        }
    }
}

TEST(RealtimeProtocol, GoldenFramesCarryTheDocumentedFields) {
    QFile file(vectorsDir() + "/centrifuge/centrifuge-golden-frames.json");
    if (!file.open(QIODevice::ReadOnly)) GTEST_SKIP() << "golden frames not found";
    std::map<std::string, std::string> frames;
    // Unreadable JSON becomes an empty list, and the lookups by name below then throw instead of
    // passing quietly.
    const Json all = json::parse(file.readAll()).value_or(Json::array());
    for (const Json& golden : all)
        frames[golden.at("name")] = unhex(golden.at("frame_hex").get<std::string>());

    // Expects exactly one message in the named frame. Parsing clears the target first, so one
    // reply can be reused without fields left from the previous frame. A failed ASSERT in here
    // leaves the lambda alone, and the test carries on.
    const auto only = [&](const std::string& name, google::protobuf::MessageLite& message) {
        const auto parts = centrifuge::splitFrame(frames.at(name));
        ASSERT_TRUE(parts && parts->size() == 1u);
        ASSERT_TRUE(message.ParseFromArray(parts->at(0).data(), int(parts->at(0).size())));
    };
    pb::Reply reply;
    only("connect_reply", reply);
    EXPECT_EQ(reply.id(), 1u);
    EXPECT_EQ(reply.connect().client(), "c1");
    EXPECT_EQ(reply.connect().ttl(), 3600u);
    EXPECT_EQ(reply.connect().ping(), 25u);
    EXPECT_TRUE(reply.connect().pong());

    only("error_reply_token_expired", reply);
    EXPECT_EQ(reply.error().code(), 109u);
    EXPECT_EQ(reply.error().message(), "token expired");

    only("disconnect_push", reply);
    EXPECT_EQ(reply.push().disconnect().code(), 3501u);

    pb::Command command;
    only("connect_command", command);
    EXPECT_EQ(command.connect().token(), "T");
    only("refresh_command", command);
    EXPECT_EQ(command.id(), 4u);
    EXPECT_EQ(command.refresh().token(), "T2");

    const auto batch = centrifuge::splitFrame(frames.at("batched_connect_ping_pub"));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_TRUE(batch->at(1).empty());  // the ping is an empty reply
}

TEST(RealtimeProtocol, MalformedFramesAreRefused) {
    // Each message follows its length as a varint. "0501" promises five bytes and has one; "80"
    // says another length byte follows and none does. Nine varint bytes hold 63 bits, so a tenth
    // may add just one more: ending in 7f overflows, while ending in 01 is a legal length of
    // 2^64-1 that no frame can hold and that could wrap a careless position sum.
    const struct {
        const char* name;
        const char* frameHex;
    } cases[] = {
        {"empty frame", ""},
        {"length past the end", "0501"},
        {"second length past the end", "00020a"},
        {"truncated varint", "80"},
        {"truncated varint after a message", "0080"},
        {"varint of eleven bytes", "ffffffffffffffffffff01"},
        {"varint above 64 bits", "ffffffffffffffffff7f"},
        {"huge length", "ffffffffffffffffff01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One bad length refuses the whole frame, even when a good message comes before it, as in
        // "0080".
        EXPECT_FALSE(centrifuge::splitFrame(unhex(c.frameHex)));
    }
    // The counterpart that must pass: 00 is an empty message and 02 introduces the two bytes 0a00.
    const auto two = centrifuge::splitFrame(unhex("00020a00"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
}

// A valid batch (connect reply, ping, publication) with a few bytes changed, cut or added.
std::string mutatedBatch(QRandomGenerator& rng) {
    std::string frame;
    centrifuge::appendDelimited(frame, connectReply());
    centrifuge::appendDelimited(frame, pb::Reply());
    centrifuge::appendDelimited(frame, publicationPush(R"({"t":"x"})", 3));
    // There is at least one edit, though a changed byte may happen to get its old value back, so
    // the batch can still be valid.
    const int edits = 1 + rng.bounded(3);
    // A resize to 0 empties the frame, and then there is no position left to pick, so the loop
    // ends.
    for (int i = 0; i < edits && !frame.empty(); ++i) {
        const size_t at = rng.bounded(quint32(frame.size()));
        switch (rng.bounded(3)) {
            case 0:
                frame[at] = char(rng.bounded(256));
                break;
            case 1:
                frame.resize(at);
                break;
            default:
                // Inserts one to four copies of a single random byte, which shifts what follows
                // and puts the later lengths out of step.
                frame.insert(at, 1 + rng.bounded(4), char(rng.bounded(256)));
        }
    }
    return frame;
}

TEST(RealtimeProtocol, RandomFramesNeverReadOutsideTheFrame) {
    // The seed is fixed, so a failing frame comes up again at the same round.
    QRandomGenerator rng(20261217);
    for (int i = 0; i < 20000; ++i) {
        const std::string frame = mutatedBatch(rng);
        const auto messages = centrifuge::splitFrame(frame);
        if (!messages) continue;
        for (std::string_view bytes : *messages) {
            // A view may end exactly at the end of the frame but not beyond it. Whether the bytes
            // then parse is ignored, since damaged ones often will not.
            ASSERT_GE(bytes.data(), frame.data());
            ASSERT_LE(bytes.data() + bytes.size(), frame.data() + frame.size());
            pb::Reply reply;
            (void)reply.ParseFromArray(bytes.data(), int(bytes.size()));
        }
    }
}

// --- The client against a scripted server ---------------------------------------------------------

// Time for the client: nothing happens until the test advances it.
class ManualScheduler {
public:
    // due is the moment on the manual clock when the timer fires, while delay keeps the wait as it
    // was asked for. done becomes true when the timer has fired or been cancelled.
    struct Entry {
        qint64 due = 0;
        milliseconds delay{0};
        std::function<void()> fn;
        std::shared_ptr<bool> done;
    };

    // The returned function holds a pointer to this object, so the scheduler has to outlive
    // whoever sets timers through it.
    RealtimeScheduler scheduler() {
        return [this](milliseconds delay, std::function<void()> fn) -> std::function<void()> {
            // The flag is shared between the entry and the cancel function, so cancelling still
            // works after the vector has grown and moved its entries.
            auto done = std::make_shared<bool>(false);
            m_entries.push_back({m_now + delay.count(), delay, std::move(fn), done});
            return [done] { *done = true; };
        };
    }

    // How many timers were ever set.
    size_t created() const { return m_entries.size(); }

    // Delays of the timers still waiting, in the order they were set.
    std::vector<qint64> pendingDelays() const {
        // These are the full delays as first asked for, not the time left, so advancing the clock
        // part of the way does not change them.
        std::vector<qint64> delays;
        for (const Entry& entry : m_entries)
            if (!*entry.done) delays.push_back(entry.delay.count());
        return delays;
    }

    // Moves time on, firing due timers in order.
    void advance(milliseconds by) {
        const qint64 target = m_now + by.count();
        for (;;) {
            Entry* next = nullptr;
            // Picks the earliest timer due by the target. The strict comparison keeps the one set
            // first when two fall on the same moment.
            for (Entry& entry : m_entries)
                if (!*entry.done && entry.due <= target && (!next || entry.due < next->due)) next = &entry;
            if (!next) break;
            // The clock steps to the timer's own moment before the call, so a timer set inside the
            // callback counts from there. With 1000 ms to advance, one that fires at 300 and sets
            // another for 500 sees that one fire at 800 in the same call.
            m_now = next->due;
            *next->done = true;
            // The callback is copied out because it may set new timers, which can grow the vector
            // and leave next pointing at freed memory.
            const std::function<void()> fn = next->fn;
            fn();
        }
        m_now = target;
    }

private:
    qint64 m_now = 0;
    std::vector<Entry> m_entries;
};

// A WebSocket server that records the commands it receives and answers as each test says.
class ScriptedServer : public QObject {
public:
    // When this is empty the server still records commands but answers nothing, which is how a
    // silent server is played.
    std::function<void(QWebSocket*, const pb::Command&)> onCommand;
    std::vector<pb::Command> commands;
    int connections = 0;
    int closedConnections = 0;

    ScriptedServer() : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
        m_server.setSupportedSubprotocols({QStringLiteral("centrifuge-protobuf")});
        // Port 0 lets the system choose a free one, and url() reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                // Parenting the socket to this object ties its lifetime to the server, so tests
                // need not free it.
                socket->setParent(this);
                ++connections;
                connect(socket, &QWebSocket::disconnected, this, [this] { ++closedConnections; });
                connect(socket, &QWebSocket::binaryMessageReceived, this,
                        [this, socket](const QByteArray& frame) {
                            // The split messages are views into this string, so it has to stay
                            // alive through the loop.
                            const std::string bytesOfFrame = frame.toStdString();
                            const auto messages = centrifuge::splitFrame(bytesOfFrame);
                            if (!messages) return;
                            for (std::string_view bytes : *messages) {
                                pb::Command command;
                                command.ParseFromArray(bytes.data(), int(bytes.size()));
                                // The command is recorded before the callback answers it, so by
                                // the time a test sees the effect of an answer its command is
                                // already in the list.
                                commands.push_back(command);
                                if (onCommand) onCommand(socket, command);
                            }
                        });
            }
        });
    }

    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/connection/websocket").arg(m_server.serverPort()));
    }

    static void send(QWebSocket* socket, const std::string& frame) {
        socket->sendBinaryMessage(QByteArray::fromStdString(frame));
    }

    // Counts connects alone, because pongs and refreshes land in the same list.
    int connectCommands() const {
        return int(std::count_if(commands.begin(), commands.end(),
                                 [](const pb::Command& c) { return c.has_connect(); }));
    }

private:
    QWebSocketServer m_server;
};

// The reply carries the command's own id so the client can match the two. A pong is asked for just
// when a ping interval is given.
pb::Reply connectReplyTo(const pb::Command& command, unsigned ping = 0, bool expires = false,
                         unsigned ttl = 0) {
    pb::Reply reply;
    reply.set_id(command.id());
    reply.mutable_connect()->set_client("c1");
    reply.mutable_connect()->set_ping(ping);
    reply.mutable_connect()->set_pong(ping > 0);
    reply.mutable_connect()->set_expires(expires);
    reply.mutable_connect()->set_ttl(ttl);
    return reply;
}

class RealtimeClientTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }

    // Builds a new client, replacing any earlier one, and logs its signals as text in events, so
    // tests can compare their order as well as their content. It does not connect; the test does
    // that itself.
    void makeClient(QString token = QStringLiteral("T1")) {
        RealtimeOptions options;
        options.url = server.url();
        options.token = std::move(token);
        options.refreshToken = [this] { return nextToken(this); };
        client = std::make_unique<RealtimeClient>(options);
        // Set before connecting, so that the connect time-out already runs on the manual clock.
        client->setScheduler(clock.scheduler());
        QObject::connect(client.get(), &RealtimeClient::connected, [this] { events.push_back("connected"); });
        QObject::connect(client.get(), &RealtimeClient::disconnected,
                         [this] { events.push_back("disconnected"); });
        QObject::connect(client.get(), &RealtimeClient::publication,
                         [this](const Json& data) { events.push_back("publication " + data.dump()); });
    }

    // The fixture comes in as a parameter because a coroutine keeps its parameters in its own
    // frame, while a lambda's captures live in the lambda object. The first call gives "T2" and
    // the second "T3", so a test can tell which refresh a token came from.
    static QCoro::Task<QString> nextToken(RealtimeClientTest* test) {
        ++test->refreshCalls;
        co_return QStringLiteral("T%1").arg(test->refreshCalls + 1);
    }

    // Answers every connect command with a good connect reply.
    void acceptConnects(unsigned ping = 0, bool expires = false, unsigned ttl = 0) {
        // The settings are captured by copy, since the handler runs long after this function has
        // returned.
        server.onCommand = [=](QWebSocket* socket, const pb::Command& command) {
            if (command.has_connect())
                ScriptedServer::send(socket,
                                     centrifuge::delimitedFrame(connectReplyTo(command, ping, expires, ttl)));
        };
    }

    bool connectedOnce() {
        return test::waitUntil([&] { return client->state() == RealtimeClient::State::Connected; });
    }

    ManualScheduler clock;  // outlives the client
    ScriptedServer server;
    std::unique_ptr<RealtimeClient> client;
    std::vector<std::string> events;
    int refreshCalls = 0;
};

// One frame carries five messages and yields four events: the ping is answered with a pong and
// raises no signal.
TEST_F(RealtimeClientTest, ConnectsWithTokenAndHandlesABatchedFrameInOrder) {
    server.onCommand = [](QWebSocket* socket, const pb::Command& command) {
        if (!command.has_connect()) return;
        std::string frame;
        centrifuge::appendDelimited(frame, connectReplyTo(command, 25));
        centrifuge::appendDelimited(frame, pb::Reply());  // ping
        centrifuge::appendDelimited(frame, publicationPush(R"({"t":"channels"})"));
        centrifuge::appendDelimited(frame, publicationPush("\xff not json"));
        // 100,000 nested brackets are balanced JSON, but too deep to accept. Like the broken text
        // before it, this has to come out as null without exhausting the stack.
        centrifuge::appendDelimited(frame, publicationPush(std::string(100'000, '[') + std::string(100'000, ']')));
        ScriptedServer::send(socket, frame);
    };
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"connected", R"(publication {"t":"channels"})", "publication null",
                                                "publication null"}));
    // The pong travels on its own after the connect, so the test waits for it instead of assuming
    // it has arrived.
    ASSERT_TRUE(test::waitUntil([&] { return server.commands.size() == 2; }));
    EXPECT_EQ(server.commands[0].connect().token(), "T1");
    EXPECT_EQ(server.commands[0].id(), 1u);
    EXPECT_EQ(server.commands[1].SerializeAsString(), "");  // the pong
}

TEST_F(RealtimeClientTest, MalformedFramingClosesCleanlyAndReconnects) {
    const char* malformed[] = {"0501", "80", "ffffffffffffffffffff01"};
    for (const char* frameHex : malformed) {
        SCOPED_TRACE(frameHex);
        // Each round counts its own connect commands, so the list starts empty, while the
        // connection counters run on through all the rounds.
        server.commands.clear();
        server.onCommand = [&](QWebSocket* socket, const pb::Command& command) {
            if (!command.has_connect()) return;
            ScriptedServer::send(socket, centrifuge::delimitedFrame(connectReplyTo(command)));
            ScriptedServer::send(socket, unhex(frameHex));
        };
        const int closedBefore = server.closedConnections;
        makeClient();
        client->connectToServer();
        ASSERT_TRUE(test::waitUntil([&] { return server.closedConnections == closedBefore + 1; }));
        // A framing error counts as a lost connection and not a final one, so the client is
        // already waiting to try again.
        EXPECT_EQ(client->state(), RealtimeClient::State::Connecting);
        EXPECT_EQ(events, (std::vector<std::string>{"connected", "disconnected"}));
        events.clear();

        clock.advance(milliseconds(1000));  // the first delay is at most 1 s
        ASSERT_TRUE(test::waitUntil([&] { return server.connectCommands() == 2; }));
        // Dropping the client and waiting until all sockets are closed keeps a late close from
        // being counted in the next round's closedBefore.
        client.reset();
        ASSERT_TRUE(test::waitUntil([&] { return server.closedConnections == server.connections; }));
    }
}

TEST_F(RealtimeClientTest, BackOffGrowsWithJitterWithinBounds) {
    // The server drops every connection before answering.
    server.onCommand = [](QWebSocket* socket, const pb::Command&) {
        // 3000 is a code that allows reconnecting, so the client goes on trying.
        socket->close(QWebSocketProtocol::CloseCode(3000), QStringLiteral("closed"));
    };
    makeClient();
    client->connectToServer();
    for (int step = 0; step < 8; ++step) {
        SCOPED_TRACE(step);
        // Each attempt sets its connect time-out, then the delay before the next attempt.
        ASSERT_TRUE(test::waitUntil(
            [&] { return clock.created() == size_t(2 * (step + 1)) && clock.pendingDelays().size() == 1; }));
        const qint64 delay = clock.pendingDelays().back();
        // The delay is 500 ms plus a random part whose limit doubles with each step, and the total
        // is capped at 20 s. Step 0 allows up to 1000 ms and step 3 up to 4500; at step 6 the
        // doubled part is 32000, so the cap applies.
        const qint64 upper = std::min<qint64>(20000, 500 + std::min<qint64>(20000, 500LL << step));
        EXPECT_GE(delay, 500);
        EXPECT_LE(delay, upper);
        const int before = server.connectCommands();
        clock.advance(milliseconds(delay));
        ASSERT_TRUE(test::waitUntil([&] { return server.connectCommands() == before + 1; }));
    }
    // Doubling 500 would overflow long before step 200, so this shows that the cap still holds for
    // very high steps.
    for (int step = 0; step < 200; ++step) EXPECT_LE(client->reconnectDelay(step).count(), 20000);
}

TEST(RealtimeReconnectRule, FollowsTheCloseCode) {
    // The rows sit on the edges of the two ranges that end the connection for good, 3500 to 3999
    // and 4500 to 4999. The codes outside them allow another attempt.
    const struct {
        int code;
        bool reconnect;
    } cases[] = {{1000, true}, {1006, true},  {3000, true},  {3005, true},  {3012, true},
                 {3499, true}, {3500, false}, {3501, false}, {3999, false}, {4000, true},
                 {4499, true}, {4500, false}, {4999, false}, {5000, true}};
    for (const auto& c : cases) EXPECT_EQ(RealtimeClient::reconnectAllowed(c.code), c.reconnect) << c.code;
}

TEST_F(RealtimeClientTest, TerminalCloseCodeStopsReconnecting) {
    server.onCommand = [](QWebSocket* socket, const pb::Command&) {
        socket->close(QWebSocketProtocol::CloseCode(3500), QStringLiteral("invalid token"));
    };
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(test::waitUntil([&] { return server.closedConnections == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return client->state() == RealtimeClient::State::Disconnected; }));
    // A minute is well beyond the longest delay of 20 s, so a retry planned by mistake would fire
    // here. The short real wait then gives its connection time to reach the server.
    clock.advance(milliseconds(60000));
    QTest::qWait(50);
    EXPECT_EQ(server.connections, 1);
}

TEST_F(RealtimeClientTest, ExpiringConnectionRefreshesItsTokenOnTheClock) {
    // Both answers say that the token expires in 100 s, so a refresh is due 90 s after each of
    // them.
    server.onCommand = [](QWebSocket* socket, const pb::Command& command) {
        if (command.has_connect())
            ScriptedServer::send(socket, centrifuge::delimitedFrame(connectReplyTo(command, 0, true, 100)));
        if (command.has_refresh()) {
            pb::Reply reply;
            reply.set_id(command.id());
            reply.mutable_refresh()->set_expires(true);
            reply.mutable_refresh()->set_ttl(100);
            ScriptedServer::send(socket, centrifuge::delimitedFrame(reply));
        }
    };
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(connectedOnce());
    clock.advance(milliseconds(89000));
    // At 89 s nothing may have happened yet, which together with the next step pins the refresh to
    // 90 s.
    EXPECT_EQ(refreshCalls, 0);
    clock.advance(milliseconds(1000));  // 90 % of the 100 s
    ASSERT_TRUE(test::waitUntil([&] { return server.commands.size() == 2; }));
    EXPECT_EQ(refreshCalls, 1);
    EXPECT_EQ(server.commands[1].refresh().token(), "T2");
    EXPECT_GT(server.commands[1].id(), server.commands[0].id());

    // The refresh result plans the next refresh.
    ASSERT_TRUE(test::waitUntil([&] { return clock.pendingDelays() == std::vector<qint64>{90000}; }));
    clock.advance(milliseconds(90000));
    ASSERT_TRUE(test::waitUntil([&] { return server.commands.size() == 3; }));
    EXPECT_EQ(server.commands[2].refresh().token(), "T3");
    // The token was renewed twice over the same connection, without a reconnect.
    EXPECT_EQ(server.connections, 1);
}

TEST_F(RealtimeClientTest, ExpiredTokenAtConnectGetsAFreshOneBeforeReconnecting) {
    server.onCommand = [](QWebSocket* socket, const pb::Command& command) {
        if (!command.has_connect()) return;
        // Only the first token is turned down, so the second attempt succeeds just when the client
        // brings a new one.
        if (command.connect().token() == "T1") {
            pb::Reply reply;
            reply.set_id(command.id());
            reply.mutable_error()->set_code(109);
            reply.mutable_error()->set_message("token expired");
            ScriptedServer::send(socket, centrifuge::delimitedFrame(reply));
        } else {
            ScriptedServer::send(socket, centrifuge::delimitedFrame(connectReplyTo(command)));
        }
    };
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(
        test::waitUntil([&] { return server.closedConnections == 1 && clock.pendingDelays().size() == 1; }));
    // The token is not fetched while the client waits; that happens once the delay is over, right
    // before the new attempt.
    EXPECT_EQ(refreshCalls, 0);
    clock.advance(milliseconds(1000));
    ASSERT_TRUE(connectedOnce());
    EXPECT_EQ(refreshCalls, 1);
    ASSERT_EQ(server.connectCommands(), 2);
    EXPECT_EQ(server.commands.back().connect().token(), "T2");
}

TEST_F(RealtimeClientTest, MissingServerPingsAndConnectTimeOutReconnect) {
    acceptConnects(25);
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(connectedOnce());
    clock.advance(milliseconds(34000));  // 25 s + 10 s allowed delay not yet over
    EXPECT_EQ(client->state(), RealtimeClient::State::Connected);
    clock.advance(milliseconds(1000));
    EXPECT_EQ(client->state(), RealtimeClient::State::Connecting);
    EXPECT_EQ(events, (std::vector<std::string>{"connected", "disconnected"}));

    // The next attempt: the server stays silent, the 10 s time-out gives up on it.
    server.onCommand = nullptr;
    // The one timer left is the delay before the next attempt, which shows that the ping watch
    // went away with the connection.
    ASSERT_EQ(clock.pendingDelays().size(), 1u);
    clock.advance(milliseconds(clock.pendingDelays().front()));
    ASSERT_TRUE(test::waitUntil([&] { return server.connectCommands() == 2; }));
    // One millisecond short of the time-out the second connection must still be open, so the count
    // stays at the one closed earlier.
    clock.advance(milliseconds(9999));
    EXPECT_EQ(server.closedConnections, 1);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return server.closedConnections == 2; }));
    EXPECT_EQ(client->state(), RealtimeClient::State::Connecting);
}

TEST_F(RealtimeClientTest, UnreachableServerIsRetried) {
    RealtimeOptions options;
    {
        // Listening for a moment gets a free port from the system; leaving the block closes it
        // again, so connecting there should be refused.
        QWebSocketServer closed(QStringLiteral("closed"), QWebSocketServer::NonSecureMode);
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        options.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/connection/websocket").arg(closed.serverPort()));
    }
    options.token = QStringLiteral("T1");
    RealtimeClient unreachable(options);
    unreachable.setScheduler(clock.scheduler());
    unreachable.connectToServer();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The connect time-out is replaced by the delay before the next attempt.
        ASSERT_TRUE(test::waitUntil([&] {
            return clock.created() == size_t(2 * (attempt + 1)) && clock.pendingDelays().size() == 1;
        }));
        EXPECT_EQ(unreachable.state(), RealtimeClient::State::Connecting);
        // Running out the delay starts the next attempt, which sets two more timers; that is why
        // the expected count grows by two each round.
        clock.advance(milliseconds(clock.pendingDelays().front()));
    }
}

TEST_F(RealtimeClientTest, DisconnectStopsEverything) {
    acceptConnects(25);
    makeClient();
    client->connectToServer();
    ASSERT_TRUE(connectedOnce());
    client->disconnectFromServer();
    EXPECT_EQ(client->state(), RealtimeClient::State::Disconnected);
    // Without a pending timer neither the ping watch nor a retry can wake the client again.
    EXPECT_TRUE(clock.pendingDelays().empty());
    ASSERT_TRUE(test::waitUntil([&] { return server.closedConnections == 1; }));
    // Long enough for both the 35 s ping limit and the longest retry delay, had either been left
    // running.
    clock.advance(milliseconds(120000));
    EXPECT_EQ(server.connections, 1);
}

TEST_F(RealtimeClientTest, DamagedFramesNeverBreakTheClient) {
    QRandomGenerator rng(4242);
    server.onCommand = [&](QWebSocket* socket, const pb::Command& command) {
        if (!command.has_connect()) return;
        ScriptedServer::send(socket, centrifuge::delimitedFrame(connectReplyTo(command)));
        // Each connection gets different damage between a good connect reply and the end marker,
        // so the client meets it while connected.
        ScriptedServer::send(socket, mutatedBatch(rng));
        ScriptedServer::send(socket, centrifuge::delimitedFrame(publicationPush(R"({"t":"end"})")));
    };
    makeClient();
    for (int i = 1; i <= 40; ++i) {
        SCOPED_TRACE(i);
        events.clear();
        client->connectToServer();
        // The client either read the whole connection to its end marker or closed it to start again.
        ASSERT_TRUE(test::waitUntil([&] {
            // Either outcome is fine. For the second, the connect count shows that this round's
            // attempt reached the server, and a delay of at most 1000 ms tells the first retry
            // apart from the 10 s connect time-out, which also runs in the Connecting state.
            return (!events.empty() && events.back() == R"(publication {"t":"end"})") ||
                   (server.connectCommands() == i && client->state() == RealtimeClient::State::Connecting &&
                    clock.pendingDelays().size() == 1 && clock.pendingDelays().front() <= 1000);
        }));
        // The same client serves all the rounds, so each must end with no timers left, or an old
        // retry would disturb the next count.
        client->disconnectFromServer();
        EXPECT_TRUE(clock.pendingDelays().empty());
    }
}

}  // namespace
