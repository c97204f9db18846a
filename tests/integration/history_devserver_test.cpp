// History to the user's own devices against the local server hosted in-process: Ann's phone holds a chat
// with Bob; her new laptop receives the phone's history sealed for it alone, imports it once, and takes
// nothing that a device of another account put up.
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>

#include "core/crypto/sealed.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/session/p2p_host.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"

class SessionHistoryProbe {
public:
    static QCoro::Task<void> importHistory(Session& session, Json payload) {
        return session.importHistory(std::move(payload));
    }
    static void clearNotice(Session& session) { session.notice_.reset(); }
    static QCoro::Task<void> signal(Session& session, qint64 deviceId, Json body) {
        return session.p2pSignal(deviceId, std::nullopt, std::move(body));
    }
    static QCoro::Task<void> onP2P(Session& session, Json payload) {
        return session.onP2P(std::nullopt, std::move(payload));
    }
    static QCoro::Task<void> signalIn(Session& session, qint64 deviceId, qint64 chatId, Json body) {
        return session.p2pSignal(deviceId, chatId, std::move(body));
    }
    // No direct link ever opens here: the manager makes none, so the history goes through the server.
    static void withoutDirectLinks(Session& session) {
        session.p2p_ = std::make_unique<P2PManager>(makeSessionP2PHost(session));
    }
    static QCoro::Task<void> onP2PIn(Session& session, qint64 chatId, Json payload) {
        return session.onP2P(chatId, std::move(payload));
    }
    static QCoro::Task<Session::HistoryPlaced> importBundle(Session& session, QByteArray bytes) {
        return session.importBundle(std::move(bytes));
    }
    static QCoro::Task<void> sharedHistory(Session& session, qint64 fromDevice, qint64 chatId, Json body) {
        return session.onSharedHistory(fromDevice, chatId, std::move(body));
    }
};

namespace {

using test::await;
using test::Side;

Json textRow(const QString& id, qint64 chatId, const QString& at, Json extra = Json::object()) {
    Json row{{"id", id.toStdString()}, {"chat_id", chatId},      {"at", at.toStdString()},
             {"kind", "text"},         {"body", "hello " + id.toStdString()}, {"mine", true},
             {"status", 1},            {"read_sent", true}};
    for (auto& [key, value] : extra.items()) row[key] = value;
    return row;
}

class HistoryDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side annLaptop;
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        chatId = annAndBobInADirectChat(ann, bob);
        annLaptop.name = ann.name;
        annLaptop.userId = ann.userId;
        addDevice(annLaptop, QStringLiteral("ann_laptop"));
        server.state().device(annLaptop.deviceId)->name = QStringLiteral("Laptop");
        openSession(annLaptop);
        SessionHistoryProbe::withoutDirectLinks(*ann.session);
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob, &annLaptop}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    void put(Side& side, const Json& row) { await(side.store->putMessage(row)); }

    // The approval of one of the account's devices for another, through the server; the answer's events
    // reach the other device's history transfer.
    void approve(Side& by, Side& device, bool yes = true) {
        const QString path = QStringLiteral("/devices/%1/history-approval").arg(device.deviceId);
        await(by.session->api().post(path, Json{{"approve", yes}}));
        deliverAnswers(device);
    }
    void deliverAnswers(Side& device) {
        for (const dev::ServerEvent& event : server.state().events(device.deviceId))
            if (event.type == QLatin1String("history_approved") || event.type == QLatin1String("history_denied"))
                device.session->historyTransfer().event(event.type, event.payload);
    }

    // The latest "history_ready" event queued for the device, or null.
    Json historyReady(const Side& side) {
        Json payload;
        for (const dev::ServerEvent& event : server.state().events(side.deviceId))
            if (event.type == QLatin1String("history_ready")) payload = event.payload;
        return payload;
    }

    Json bundleOf(Side& side, std::optional<qint64> maxBytes = std::nullopt) {
        return *json::parse(await(side.session->historyBundle(maxBytes)));
    }

    static QStringList ids(const Json& messages) {
        QStringList out;
        for (const Json& row : messages) out << json::string(row, "id");
        return out;
    }
};

// The phone's history reaches the laptop through the server sealed for it, is imported with the chat
// listed and its rows stored, and a second hand-over adds nothing and says nothing.
TEST_F(HistoryDevServerTest, NewDeviceImportsTheHistoryOnce) {
    for (int i = 0; i < 3; ++i)
        put(ann, textRow(QStringLiteral("h-%1").arg(i), chatId, QStringLiteral("2031-04-05T09:0%1:00.000Z").arg(i)));

    approve(ann, annLaptop);
    await(ann.session->sendHistoryTo(annLaptop.deviceId));
    const Json ready = historyReady(annLaptop);
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready.size(), 1u) << "the event carries the sealed key alone";
    EXPECT_TRUE(ready.contains("sealed_key"));
    ASSERT_TRUE(server.state().histories.contains(annLaptop.deviceId));
    EXPECT_FALSE(server.state().histories.at(annLaptop.deviceId).bytes.contains("hello")) << "sealed";

    await(SessionHistoryProbe::importHistory(*annLaptop.session, ready));
    EXPECT_EQ(annLaptop.bodies(chatId), (QStringList{"hello h-0", "hello h-1", "hello h-2"}));
    EXPECT_FALSE(annLaptop.row(QStringLiteral("h-0")).contains("read_sent"));
    EXPECT_EQ(annLaptop.session->notice(), QStringLiteral("Your history arrived from your other device (3 messages)."));
    EXPECT_TRUE(annLaptop.session->historyTransfer().historyImported());
    EXPECT_FALSE(server.state().histories.contains(annLaptop.deviceId)) << "the server copy is deleted";
    const std::optional<ChatInfo> chat = annLaptop.session->chatById(chatId);
    ASSERT_TRUE(chat.has_value());
    if (chat) {
        EXPECT_TRUE(chat->local().contains("last_text"));
    }

    SessionHistoryProbe::clearNotice(*annLaptop.session);
    put(ann, textRow(QStringLiteral("h-3"), chatId, QStringLiteral("2031-04-05T09:04:00.000Z")));
    await(ann.session->sendHistoryTo(annLaptop.deviceId));
    await(SessionHistoryProbe::importHistory(*annLaptop.session, historyReady(annLaptop)));
    EXPECT_EQ(annLaptop.bodies(chatId).size(), 3) << "an imported device takes no second history";
    EXPECT_FALSE(annLaptop.session->notice().has_value());
    EXPECT_FALSE(server.state().histories.contains(annLaptop.deviceId));
}

// Sending to the device itself asks nothing; the server keeps one waiting history per device, and a
// second upload (409) counts as done.
TEST_F(HistoryDevServerTest, SendingEndsQuietly) {
    put(ann, textRow(QStringLiteral("s-1"), chatId, QStringLiteral("2031-04-05T09:00:00.000Z")));
    approve(ann, annLaptop);
    await(ann.session->sendHistoryTo(ann.deviceId));
    EXPECT_TRUE(server.state().histories.empty());
    await(ann.session->sendHistoryTo(annLaptop.deviceId));
    EXPECT_NO_THROW(await(ann.session->sendHistoryTo(annLaptop.deviceId)));
    EXPECT_EQ(server.state().histories.size(), 1u);
    await(ann.session->sendHistoryTo(999999));  // not one of the account's devices: nothing is sent
    EXPECT_EQ(server.state().histories.size(), 1u);
}

// Chats and rows that must not travel stay behind.
TEST_F(HistoryDevServerTest, BundleLeavesOutWhatDisappears) {
    struct Case {
        const char* id;
        Json extra;
        bool travels;
    };
    const Case cases[] = {
        {"plain", Json::object(), true},
        {"pending", {{"pending", true}}, false},
        {"failed", {{"failed", true}}, false},
        {"expiring", {{"expires", "2031-04-06T09:00:00.000Z"}}, false},
        {"read-clock", {{"rd", 5}}, false},
        {"view-once", {{"kind", "image"}, {"media", {{"once", true}, {"name", "a.png"}}}}, false},
        {"photo", {{"kind", "image"}, {"media", {{"once", false}, {"name", "b.png"}}}}, true},
        {"read-clock-zero", {{"rd", 0}}, true},
    };
    int minute = 0;
    for (const Case& c : cases)
        put(ann, textRow(QString::fromLatin1(c.id), chatId,
                         QStringLiteral("2031-04-05T09:%1:00.000Z").arg(minute++, 2, 10, QLatin1Char('0')), c.extra));
    struct ChatCase {
        qint64 id;
        Json record;
    };
    const ChatCase hiddenChats[] = {
        {9001, {{"policy", {{"disappearing_seconds", 60}}}}},
        {9002, {{"policy", {{"read_disappear_seconds", 30}}}}},
        {9003, {{"local", {{"vault", true}}}}},
    };
    for (const ChatCase& c : hiddenChats) {
        Json record = c.record;
        record["id"] = c.id;
        await(ann.store->putChat(c.id, record));
        if (record.contains("local")) {
            await(ann.store->setLocal(c.id, record["local"]));
        }
        put(ann, textRow(QStringLiteral("in-%1").arg(c.id), c.id, QStringLiteral("2031-04-05T10:00:00.000Z")));
    }

    const Json bundle = bundleOf(ann);
    EXPECT_EQ(bundle["v"], 1);
    EXPECT_FALSE(bundle.contains("left_out"));
    QStringList expected;
    for (const Case& c : cases)
        if (c.travels) expected << QString::fromLatin1(c.id);
    EXPECT_EQ(ids(bundle["messages"]), expected);
    EXPECT_TRUE(bundle["locals"].contains(std::to_string(chatId)));
    for (const ChatCase& c : hiddenChats) {
        EXPECT_FALSE(bundle["locals"].contains(std::to_string(c.id))) << c.id;
    }
}

// A chat longer than a page of the store travels whole: the bundle carries every row, oldest first.
TEST_F(HistoryDevServerTest, BundleCarriesEveryRow) {
    constexpr int total = 600;
    for (int i = 0; i < total; ++i)
        put(ann, textRow(QStringLiteral("r-%1").arg(i, 3, 10, QLatin1Char('0')), chatId,
                         QStringLiteral("2031-04-05T09:%1:%2.000Z")
                             .arg(i / 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 60, 2, 10, QLatin1Char('0'))));
    const Json bundle = bundleOf(ann);
    const QStringList kept = ids(bundle["messages"]);
    ASSERT_EQ(kept.size(), total);
    EXPECT_EQ(kept.front(), "r-000");
    EXPECT_EQ(kept.back(), "r-599");
    EXPECT_FALSE(bundle.contains("left_out"));

    // Through the server as well: the laptop gets all of them, and its notice names no rows left behind.
    approve(ann, annLaptop);
    await(ann.session->sendHistoryTo(annLaptop.deviceId));
    await(SessionHistoryProbe::importHistory(*annLaptop.session, historyReady(annLaptop)));
    EXPECT_EQ(await(annLaptop.store->messagesOf(chatId, LocalStore::kAllRows)).size(), size_t(total));
    EXPECT_EQ(annLaptop.session->notice(), QStringLiteral("Your history arrived from your other device (600 messages)."));
}

// The heavy parts of a send run off the event loop: between the rows read and the bundle built, and
// between the direct try and the sealed upload, the loop turns; the progress grows to 1.
TEST_F(HistoryDevServerTest, SendingLetsTheEventLoopRunAndTellsItsProgress) {
    for (int i = 0; i < 50; ++i)
        put(ann, textRow(QStringLiteral("p-%1").arg(i), chatId, QStringLiteral("2031-04-05T09:00:%1.000Z").arg(i, 2, 10, QLatin1Char('0'))));
    approve(ann, annLaptop);
    QList<double> seen;
    bool turned = false;
    QStringList stepsWithoutATurn;
    const auto progress = [&](double fraction) {
        const double before = seen.isEmpty() ? 0 : seen.back();
        seen << fraction;
        if (fraction == Session::kHistoryBuilt && !turned) stepsWithoutATurn << "building";
        if (fraction == Session::kHistorySealed && !turned) stepsWithoutATurn << "sealing";
        // The last step before each heavy part: a turn of the loop must come before the part ends.
        const auto reached = [&](double step) { return before < step && fraction >= step; };
        if (reached(Session::kHistoryRowsRead) || reached(Session::kHistoryDirectTried)) {
            turned = false;
            // Posted, so it runs before the part's own end is delivered, unless the part blocks the loop
            // (a zero timer can come after a posted end in the same turn).
            QMetaObject::invokeMethod(qApp, [&turned] { turned = true; }, Qt::QueuedConnection);
        }
    };
    await(ann.session->sendHistoryTo(annLaptop.deviceId, progress));
    EXPECT_TRUE(stepsWithoutATurn.isEmpty()) << stepsWithoutATurn.join(", ").toStdString();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the progress only grows";
    EXPECT_TRUE(seen.contains(Session::kHistoryBuilt));
    EXPECT_TRUE(seen.contains(Session::kHistorySealed));
    EXPECT_TRUE(server.state().histories.contains(annLaptop.deviceId));
}

// A bundle over the size limit keeps the newest rows and says how many were left out; the new device's
// notice names them.
TEST_F(HistoryDevServerTest, SizeCutKeepsTheNewest) {
    constexpr int total = 100;
    for (int i = total - 1; i >= 0; --i)  // stored newest first, listed by time after the cut
        put(ann, textRow(QStringLiteral("c-%1").arg(i, 3, 10, QLatin1Char('0')), chatId,
                         QStringLiteral("2031-04-05T09:00:00.%1Z").arg(i, 3, 10, QLatin1Char('0'))));
    const qint64 whole = await(ann.session->historyBundle()).size();
    const qint64 limit = whole * 4 / 5;
    const QByteArray cut = await(ann.session->historyBundle(limit));
    EXPECT_LE(cut.size(), limit);
    const Json bundle = *json::parse(cut);
    const QStringList kept = ids(bundle["messages"]);
    ASSERT_GT(kept.size(), 60);
    ASSERT_LT(kept.size(), total);
    EXPECT_EQ(bundle["left_out"], total - kept.size());
    EXPECT_EQ(kept.front(), QStringLiteral("c-%1").arg(total - kept.size(), 3, 10, QLatin1Char('0')));
    EXPECT_EQ(kept.back(), QStringLiteral("c-099"));

    // Delivered as a cut bundle, the laptop's notice names the rows left behind.
    const auto [sealed, key] = Sealed::encryptBytes(cut);
    QMap<qint64, QString> to;
    to.insert(annLaptop.deviceId, server.state().device(annLaptop.deviceId)->identityKey);
    const QString envelope = Sealed::seal(Json{{"k", key.toStdString()}}, to);
    server.state().histories[annLaptop.deviceId] = dev::DevState::DeviceHistory{sealed, envelope, ann.deviceId};
    approve(ann, annLaptop);
    await(SessionHistoryProbe::importHistory(*annLaptop.session,
                                             Json{{"sealed_key", envelope.toStdString()}, {"from_device_id", ann.deviceId}}));
    EXPECT_EQ(annLaptop.session->notice(),
              QStringLiteral("Your history arrived from your other device (%1 messages). The oldest %2 were too many "
                             "to send through the server: they are still on that device.")
                  .arg(kept.size())
                  .arg(total - kept.size()));
}

// History from a device that is not one of Ann's is refused: by the server at upload, and by the laptop
// when a server hands it over anyway.
TEST_F(HistoryDevServerTest, HistoryFromAnotherAccountIsRefused) {
    put(bob, textRow(QStringLiteral("forged"), chatId, QStringLiteral("2031-04-05T09:00:00.000Z")));
    const QByteArray bundle = await(bob.session->historyBundle());
    const auto [sealed, key] = Sealed::encryptBytes(bundle);
    QMap<qint64, QString> to;
    to.insert(annLaptop.deviceId, server.state().device(annLaptop.deviceId)->identityKey);
    const QString envelope = Sealed::seal(Json{{"k", key.toStdString()}}, to);

    Api::FormFields fields;
    fields.append({QStringLiteral("sealed_key"), envelope});
    const QString path = QStringLiteral("/devices/%1/history").arg(annLaptop.deviceId);
    try {
        await(bob.session->api().upload(path, fields, sealed));
        ADD_FAILURE() << "the server took history for another account's device";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.status(), 403);
    }

    struct Case {
        const char* name;
        Json from;
    };
    const Case cases[] = {{"another account's device", bob.deviceId},
                          {"no sender", nullptr},
                          {"sender as text", std::to_string(ann.deviceId)}};
    for (const Case& c : cases) {
        server.state().histories[annLaptop.deviceId] = dev::DevState::DeviceHistory{sealed, envelope, bob.deviceId};
        Json payload{{"sealed_key", envelope.toStdString()}, {"from_device_id", c.from}};
        await(SessionHistoryProbe::importHistory(*annLaptop.session, payload));
        EXPECT_TRUE(annLaptop.row(QStringLiteral("forged")).is_null()) << c.name;
        EXPECT_FALSE(annLaptop.session->notice().has_value()) << c.name;
        EXPECT_FALSE(await(annLaptop.store->meta(QStringLiteral("history_imported"))).has_value()) << c.name;
    }
}

// The export lists the rows as the conversation shows them, one line each; a chat whose policy turns
// forwarding off is not exported; clearing empties the chat on this device and keeps it listed.
TEST_F(HistoryDevServerTest, ExportAndClear) {
    const std::optional<ChatInfo> chat = ann.session->chatById(chatId);
    ASSERT_TRUE(chat.has_value());
    Json bobMemberId;
    QString bobName;
    for (const Member& member : chat->members())
        if (!member.you()) {
            bobMemberId = member.map()["member_id"];
            bobName = member.name();
        }
    const QStringList ats{"2031-04-05T09:07:00.000Z", "2031-04-05T09:08:00.000Z", "2031-04-05T09:09:00.000Z",
                          "2031-04-05T09:10:00.000Z"};
    QStringList shown;
    for (const QString& at : ats)
        shown << QDateTime::fromString(at, Qt::ISODateWithMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    put(ann, textRow(QStringLiteral("e-1"), chatId, ats[0], {{"body", "hi"}}));
    put(ann, textRow(QStringLiteral("e-2"), chatId, ats[1], {{"body", "hey"}, {"mine", false}, {"from", bobMemberId}}));
    put(ann, textRow(QStringLiteral("e-3"), chatId, ats[2],
                     {{"kind", "image"}, {"body", "caption"}, {"media", {{"name", "name.png"}}}}));
    put(ann, textRow(QStringLiteral("e-4"), chatId, ats[3], {{"body", "who"}, {"mine", false}, {"from", 424242}}));

    const QString text = await(ann.session->exportText(chatId));
    const QString expected = QStringLiteral("Quilvaret chat export: ") + chat->name() + QStringLiteral("\n\n") +
                             shown[0] + QStringLiteral(" You: hi\n") + shown[1] + QLatin1Char(' ') + bobName +
                             QStringLiteral(": hey\n") + shown[2] + QStringLiteral(" You: [image: name.png] caption\n") +
                             shown[3] + QStringLiteral(" Member: who\n");
    EXPECT_EQ(text.toStdString(), expected.toStdString());

    await(ann.session->clearChat(chatId));
    EXPECT_TRUE(ann.rows(chatId).empty());
    EXPECT_TRUE(ann.session->chatById(chatId).has_value());

    Json blocked = chat->row();
    blocked["policy"] = Json{{"forwarding", "blocked"}};
    await(ann.store->putChat(chatId, blocked));
    await(ann.session->setChatLocal(chatId, Json::object()));
    try {
        await(ann.session->exportText(chatId));
        ADD_FAILURE() << "a chat without forwarding was exported";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "Forwarding is turned off in this chat, so it can't be exported.");
    }
}

// A signal to an own device is sealed for it alone with its sending time; the receiving device routes a
// group-call kind to the group-call hook and drops malformed events; a device without a key is refused.
TEST_F(HistoryDevServerTest, SignalsToOwnDevices) {
    await(SessionHistoryProbe::signal(*ann.session, annLaptop.deviceId, Json{{"k", "gc-offer"}, {"sdp", "x"}}));
    Json event;
    for (const dev::ServerEvent& queued : server.state().events(annLaptop.deviceId))
        if (queued.type == QLatin1String("p2p")) event = queued.payload;
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["from_device_id"], ann.deviceId);

    std::vector<std::pair<qint64, Json>> heard;
    annLaptop.session->onGroupCallDeviceSignal = [&heard](qint64 device, std::optional<qint64>, Json signal) {
        heard.emplace_back(device, std::move(signal));
    };
    Json asText = event;
    asText["from_device_id"] = std::to_string(ann.deviceId);
    Json damaged = event;
    damaged["c"] = "not an envelope";
    for (const Json& dropped : {asText, damaged}) {
        await(SessionHistoryProbe::onP2P(*annLaptop.session, dropped));
    }
    EXPECT_TRUE(heard.empty());
    await(SessionHistoryProbe::onP2P(*annLaptop.session, event));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, ann.deviceId);
    EXPECT_EQ(heard[0].second["sdp"], "x");
    EXPECT_TRUE(heard[0].second.contains("ts"));

    // A device the cached list does not know is looked up afresh; without a key nothing is posted.
    const qint64 keyless = server.state().addDevice(ann.userId, QStringLiteral("PC"), QStringLiteral("linux")).id;
    try {
        await(SessionHistoryProbe::signal(*ann.session, keyless, Json{{"k", "offer"}}));
        ADD_FAILURE() << "a signal went to a device without a key";
    } catch (const std::exception& failure) {
        EXPECT_EQ(std::string(failure.what()), "No key for device " + std::to_string(keyless) + ".");
    }
}

}  // namespace

namespace {

// A member shares messages from before Bob joined the group: the "hist" signal reaches Bob's session, which
// takes valid entries once, cuts long bodies and adds the sharing line just before the earliest of them;
// a device the chat's key list gives to another member is not believed.
TEST_F(HistoryDevServerTest, SharedHistoryFromAMemberIsTakenOnce) {
    dev::Chat& group = server.state().addChat(QStringLiteral("group"), QStringLiteral("Trip"), ann.userId, {bob.userId});
    const qint64 groupId = group.id;
    qint64 annMember = 0;
    qint64 bobMember = 0;
    for (const dev::ChatMember& member : group.members)
        (member.userId == ann.userId ? annMember : bobMember) = member.memberId;
    const Json entries = Json::array({
        Json{{"id", "old-2"}, {"at", "2031-04-05T09:07:00.000Z"}, {"b", "second"}, {"f", annMember}},
        Json{{"id", "old-1"}, {"at", "2031-04-05T09:06:00.000Z"}, {"b", std::string(5000, 'x')}},
        Json{{"id", std::string(65, 'i')}, {"at", "2031-04-05T09:05:00.000Z"}, {"b", "id too long"}},
        Json{{"id", "old-3"}, {"at", "yesterday"}, {"b", "no time"}},
        Json{{"id", "old-4"}, {"at", "2031-04-05T09:08:00.000Z"}, {"b", 42}},
    });

    // Ann's laptop claims to share as Bob: the key list says the laptop is Ann's, so nothing happens.
    await(SessionHistoryProbe::sharedHistory(*bob.session, annLaptop.deviceId, groupId,
                                             Json{{"k", "hist"}, {"by", bobMember}, {"msgs", entries}}));
    EXPECT_FALSE(await(bob.store->meta(QStringLiteral("hist.%1.%2").arg(groupId).arg(bobMember))).has_value());
    EXPECT_TRUE(bob.rows(groupId).empty());

    // Ann's phone shares as Ann, sealed and routed as a per-device signal in the group.
    await(SessionHistoryProbe::signalIn(*ann.session, bob.deviceId, groupId,
                                        Json{{"k", "hist"}, {"by", annMember}, {"msgs", entries}}));
    Json event;
    for (const dev::ServerEvent& queued : server.state().events(bob.deviceId))
        if (queued.type == QLatin1String("p2p")) event = queued.payload;
    ASSERT_TRUE(event.is_object());
    await(SessionHistoryProbe::onP2PIn(*bob.session, groupId, event));

    const std::vector<Json> rows = bob.rows(groupId);
    ASSERT_EQ(rows.size(), 3u);
    const Json line = bob.row(QStringLiteral("shared-%1-%2").arg(groupId).arg(annMember));
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(json::string(line, "kind"), "system");
    EXPECT_EQ(json::string(line, "at"), "2031-04-05T09:05:59.999Z");
    const std::optional<ChatInfo> chat = bob.session->chatById(groupId);
    ASSERT_TRUE(chat.has_value());
    QString annName;
    for (const Member& member : chat->members())
        if (member.map().value("member_id", qint64(0)) == annMember) annName = member.name();
    EXPECT_EQ(json::string(line, "body"), annName + " shared the last 2 messages from before you joined.");
    const Json first = bob.row(QStringLiteral("old-1"));
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(json::string(first, "body").size(), 4000);
    EXPECT_TRUE(!first.contains("from") || first.at("from").is_null());
    EXPECT_EQ(first.value("shared_by", qint64(0)), annMember);
    EXPECT_TRUE(json::flag(first, "read_sent"));
    EXPECT_EQ(bob.row(QStringLiteral("old-2")).value("from", qint64(0)), annMember);

    // A second share from Ann in this chat is ignored.
    await(SessionHistoryProbe::sharedHistory(
        *bob.session, ann.deviceId, groupId,
        Json{{"k", "hist"}, {"by", annMember},
             {"msgs", Json::array({Json{{"id", "new"}, {"at", "2031-04-05T10:00:00.000Z"}, {"b", "later"}}})}}));
    EXPECT_EQ(bob.rows(groupId).size(), 3u);
}

// The whole way through the server: the laptop signs in, Ann's phone hears of it and approves, and the
// laptop, pulling as it would, shows Ann's chat with its messages; Ann's rows are hers, Bob's are Bob's,
// whatever the bundle claims. A second import adds nothing.
TEST_F(HistoryDevServerTest, AnApprovedNewDeviceShowsTheChatsAndMessages) {
    qint64 bobMember = 0;
    for (const dev::ChatMember& member : server.state().chat(chatId)->members)
        if (member.userId == bob.userId) bobMember = member.memberId;
    put(ann, textRow(QStringLiteral("a-1"), chatId, QStringLiteral("2031-04-05T09:00:00.000Z")));
    put(ann, textRow(QStringLiteral("b-1"), chatId, QStringLiteral("2031-04-05T09:01:00.000Z"),
                     Json{{"mine", false}, {"from", bobMember}}));
    put(ann, textRow(QStringLiteral("b-2"), chatId, QStringLiteral("2031-04-05T09:02:00.000Z"),
                     Json{{"mine", true}, {"from", bobMember}}));  // a row that calls Bob's words mine
    put(ann, textRow(QStringLiteral("x-1"), 424242, QStringLiteral("2031-04-05T09:03:00.000Z")));  // no such chat
    await(ann.store->putChat(424242, Json{{"id", 424242}, {"type", "group"}}));

    await(annLaptop.session->historyTransfer().start(false));
    EXPECT_EQ(annLaptop.session->historyTransfer().state(), HistoryWait::waiting);

    server.state().announceLinkedDevice(*server.state().device(annLaptop.deviceId));
    await(ann.session->pull());
    HistoryTransfer& phone = ann.session->historyTransfer();
    ASSERT_TRUE(phone.isOpen(annLaptop.deviceId));
    EXPECT_EQ(phone.openAsks()[0].label(), "Laptop (linux)");
    await(phone.answer(phone.openAsks()[0], true));

    await(annLaptop.session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return annLaptop.bodies(chatId).size() == 3; }));
    EXPECT_EQ(annLaptop.bodies(chatId), (QStringList{"hello a-1", "hello b-1", "hello b-2"}));
    EXPECT_TRUE(json::flag(annLaptop.row("a-1"), "mine"));
    EXPECT_FALSE(json::flag(annLaptop.row("b-1"), "mine"));
    EXPECT_FALSE(json::flag(annLaptop.row("b-2"), "mine")) << "the bundle's word alone makes nothing mine";
    EXPECT_TRUE(annLaptop.row("x-1").is_null()) << "only chats the server lists me in";
    ASSERT_TRUE(test::waitUntil([&] { return annLaptop.session->notice().has_value(); }));
    EXPECT_EQ(annLaptop.session->historyTransfer().state(), HistoryWait::done);
    const std::optional<ChatInfo> chat = annLaptop.session->chatById(chatId);
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(json::string(chat->local(), "last_text").isEmpty(), false);
    EXPECT_EQ(annLaptop.session->notice(), "Your history arrived from your other device (3 messages).");

    SessionHistoryProbe::clearNotice(*annLaptop.session);
    await(SessionHistoryProbe::importBundle(*annLaptop.session, await(ann.session->historyBundle())));
    EXPECT_EQ(annLaptop.bodies(chatId).size(), 3) << "importing twice adds nothing";
    EXPECT_FALSE(annLaptop.session->notice().has_value());
}

// A refusal leaves the new device empty: its wait says so, the server takes no history for it, a history
// handed over anyway is not imported, and neither is one offered directly.
TEST_F(HistoryDevServerTest, ADeniedNewDeviceStaysEmpty) {
    put(ann, textRow(QStringLiteral("d-1"), chatId, QStringLiteral("2031-04-05T09:00:00.000Z")));
    await(annLaptop.session->historyTransfer().start(false));
    server.state().announceLinkedDevice(*server.state().device(annLaptop.deviceId));
    await(ann.session->pull());
    HistoryTransfer& phone = ann.session->historyTransfer();
    ASSERT_TRUE(phone.isOpen(annLaptop.deviceId));
    await(phone.answer(phone.openAsks()[0], false));
    await(annLaptop.session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return annLaptop.session->historyTransfer().state() == HistoryWait::denied; }));

    try {
        await(ann.session->sendHistoryTo(annLaptop.deviceId));
        ADD_FAILURE() << "the server took history for a device that was refused it";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.status(), 403);
    }
    const QByteArray bundle = await(ann.session->historyBundle());
    const auto [sealed, key] = Sealed::encryptBytes(bundle);
    QMap<qint64, QString> to;
    to.insert(annLaptop.deviceId, server.state().device(annLaptop.deviceId)->identityKey);
    const QString envelope = Sealed::seal(Json{{"k", key.toStdString()}}, to);
    server.state().histories[annLaptop.deviceId] = dev::DevState::DeviceHistory{sealed, envelope, ann.deviceId};
    await(SessionHistoryProbe::importHistory(*annLaptop.session,
                                             Json{{"sealed_key", envelope.toStdString()}, {"from_device_id", ann.deviceId}}));
    EXPECT_TRUE(annLaptop.bodies(chatId).isEmpty());
    EXPECT_TRUE(server.state().histories.contains(annLaptop.deviceId)) << "what was not taken stays";

    const std::unique_ptr<P2PHost> host = makeSessionP2PHost(*annLaptop.session);
    EXPECT_FALSE(await(host->wantsBlobFrom(ann.deviceId, QStringLiteral("history"))));
    await(host->gotBlobFrom(ann.deviceId, QStringLiteral("history"), Json::object(), bundle));
    EXPECT_TRUE(annLaptop.bodies(chatId).isEmpty());
    EXPECT_EQ(annLaptop.session->historyTransfer().state(), HistoryWait::denied);
}

// An approval holds for the device that gave it: another of Ann's devices can neither upload history for
// the laptop nor have it taken there; a second answer is refused.
TEST_F(HistoryDevServerTest, OnlyTheApprovingDeviceMaySend) {
    Side annTablet;
    annTablet.name = ann.name;
    annTablet.userId = ann.userId;
    addDevice(annTablet, QStringLiteral("ann_tablet"));
    openSession(annTablet);
    SessionHistoryProbe::withoutDirectLinks(*annTablet.session);
    put(annTablet, textRow(QStringLiteral("t-1"), chatId, QStringLiteral("2031-04-05T09:00:00.000Z")));

    approve(ann, annLaptop);
    try {
        await(annTablet.session->api().post(QStringLiteral("/devices/%1/history-approval").arg(annLaptop.deviceId),
                                            Json{{"approve", true}}));
        ADD_FAILURE() << "a second answer was taken";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.status(), 409);
    }
    EXPECT_THROW(await(annTablet.session->sendHistoryTo(annLaptop.deviceId)), ApiException);

    const QByteArray bundle = await(annTablet.session->historyBundle());
    const std::unique_ptr<P2PHost> host = makeSessionP2PHost(*annLaptop.session);
    EXPECT_TRUE(await(host->wantsBlobFrom(ann.deviceId, QStringLiteral("history"))));
    EXPECT_FALSE(await(host->wantsBlobFrom(annTablet.deviceId, QStringLiteral("history"))));
    EXPECT_FALSE(await(host->wantsBlob(QStringLiteral("history")))) << "without a sender nothing is taken";
    await(host->gotBlobFrom(annTablet.deviceId, QStringLiteral("history"), Json::object(), bundle));
    EXPECT_TRUE(annLaptop.row("t-1").is_null());
    closeSide(annTablet);
}

}  // namespace
