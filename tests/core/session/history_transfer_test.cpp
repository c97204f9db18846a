// The history transfer of one session over a scripted server: the new device's first wait state, the asks
// opened and closed by events, the answer with its quiet and its going-on failures, and the asks' labels.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/clock.h"
#include "core/crypto/sealed.h"
#include "core/store/store.h"
#include "core/net/api.h"
#include "core/session/history_transfer.h"
#include "support/await.h"
#include "support/session_harness.h"

// Lets the tests call single steps of a session's history import directly and await them, without
// a server event to set them off. The bundle step also hands back its counts of rows stored, put
// aside and dropped.
class SessionHistoryProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<void> importHistory(Session& session, Json payload) {
        return session.importHistory(std::move(payload));
    }
    static QCoro::Task<Session::HistoryPlaced> importBundle(Session& session, QByteArray bytes) {
        return session.importBundle(std::move(bytes));
    }
};

namespace {

using test::await;
using test::Reply;

const QString kChats = QStringLiteral("/api/v1/chats");
const QString kServerCopy = QStringLiteral("/api/v1/devices/current/history");

// A row as another device would send it. It comes from member 8, while the chat list below makes
// this user member 7, and the id is repeated in the body so that rows can be told apart.
Json historyRow(const QString& id, qint64 chatId, const QString& at) {
    return Json{{"id", id.toStdString()}, {"chat_id", chatId}, {"at", at.toStdString()}, {"kind", "text"},
                {"body", "secret " + id.toStdString()}, {"from", 8}, {"status", 1}, {"read_sent", true}};
}

QByteArray deviceBundle(const Json& messages) {
    return json::dump(Json{{"v", 1}, {"messages", messages}, {"locals", Json::object()}});
}

// A chat list that lists the given group chats, each with me as member 7.
Json listing(const QList<qint64>& groups) {
    Json list = Json::array();
    for (const qint64 id : groups)
        list.push_back(Json{{"id", id}, {"type", "group"}, {"title", "Group"},
                            {"members", Json::array({Json{{"member_id", 7}, {"you", true}}})}});
    return Json{{"people", Json::array()}, {"groups", list}, {"requests", Json::array()}};
}

const QString kDevices = QStringLiteral("/api/v1/devices");
// The devices' last-seen times are counted from here, so the 29-day and 31-day cases hold only
// while the session's clock stands at about this time.
const QDateTime kNow(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Name and platform matter: another entry with the same pair is taken for an older sign-in of this
// very machine and not for a device that could send history.
Json me() {
    return Json{{"id", 11}, {"this_device", true}, {"name", "Laptop"}, {"platform", "linux"}};
}
Json other(qint64 id, const QString& name, const QString& platform, const QDateTime& seen) {
    return Json{{"id", id},
                {"this_device", false},
                {"name", name.toStdString()},
                {"platform", platform.toStdString()},
                {"last_seen_at", seen.toString(Qt::ISODateWithMs).toStdString()}};
}

class HistoryTransferTest : public test::SessionHarness {
protected:
    void SetUp() override { openSession(QStringLiteral("history_transfer")); }
    HistoryTransfer& transfer() { return session->historyTransfer(); }
    std::optional<Json> meta(const QString& name) { return await(store->meta(name)); }
};

TEST(HistoryAskTest, LabelsAndPayloads) {
    // Without a device id, or with the id as text, there is no ask at all, since nobody could be
    // answered.
    EXPECT_FALSE(HistoryAsk::from(Json{{"name", "Laptop"}}).has_value());
    EXPECT_FALSE(HistoryAsk::from(Json{{"device_id", "7"}}).has_value());
    const std::optional<HistoryAsk> full = HistoryAsk::from(
        Json{{"device_id", 7}, {"name", " Laptop "}, {"platform", "linux"}, {"at", "2026-12-17T09:05:00.000Z"}});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->label(), "Laptop (linux)");
    ASSERT_TRUE(full->signedInAt.has_value());
    EXPECT_EQ(full->signedInAt->toUTC(), QDateTime(QDate(2026, 12, 17), QTime(9, 5), Qt::UTC));
    // The name may also come under device_name. With no platform the brackets are left out.
    EXPECT_EQ(HistoryAsk::from(Json{{"device_id", 7}, {"device_name", "Phone"}})->label(), "Phone");
    EXPECT_EQ(HistoryAsk::from(Json{{"device_id", 7}, {"name", "  "}})->label(), "an unknown device");
}

// The first wait state, from what is stored, the chat list and the account's devices.
TEST_F(HistoryTransferTest, StartTable) {
    struct Case {
        const char* what;
        std::optional<Json> imported;
        std::optional<Json> stored;
        bool hasChats;
        std::optional<Json> devices;  // none: the request fails
        HistoryWait expected;
        // How many times the device list may be asked for. Zero shows that the state was settled
        // from the store or from the chats alone.
        int requests;
    };
    // The import flag wins even over a stored "waiting". Other stored states are kept without a
    // request, and an unknown one becomes none. The device list is asked for when there are no
    // chats and either nothing or "waiting" is stored. History is then waited for if another
    // device is neither revoked, nor this machine, nor unseen for about a month.
    const QList<Case> cases = {
        {"imported", Json(true), Json("waiting"), false, Json::array({me()}), HistoryWait::done, 0},
        {"skipped kept", std::nullopt, Json("skipped"), false, Json::array({me()}), HistoryWait::skipped, 0},
        {"denied kept", std::nullopt, Json("denied"), true, Json::array({me()}), HistoryWait::denied, 0},
        {"none kept", std::nullopt, Json("none"), false, Json::array({me()}), HistoryWait::none, 0},
        {"unknown name", std::nullopt, Json("later"), false, Json::array({me()}), HistoryWait::none, 0},
        {"chats, nothing stored", std::nullopt, std::nullopt, true, Json::array({me()}), HistoryWait::none, 0},
        {"seen 31 days ago", std::nullopt, std::nullopt, false,
         Json::array({me(), other(12, "Desk", "windows", kNow.addDays(-31))}), HistoryWait::none, 1},
        {"seen 29 days ago", std::nullopt, std::nullopt, false,
         Json::array({me(), other(12, "Desk", "windows", kNow.addDays(-29))}), HistoryWait::waiting, 1},
        {"an older sign-in of this machine", std::nullopt, Json("waiting"), false,
         Json::array({me(), other(12, "Laptop", "linux", kNow)}), HistoryWait::none, 1},
        {"revoked", std::nullopt, std::nullopt, false,
         Json::array({me(), Json{{"id", 12}, {"revoked_at", "2026-12-17T10:00:00Z"}}}), HistoryWait::none, 1},
        {"no times", std::nullopt, std::nullopt, false, Json::array({me(), Json{{"id", 12}}}), HistoryWait::waiting, 1},
        {"request fails", std::nullopt, std::nullopt, false, std::nullopt, HistoryWait::unknown, 1},
        {"request fails while waiting", std::nullopt, Json("waiting"), false, std::nullopt, HistoryWait::waiting, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so its state comes from start and not from the case before.
        HistoryTransfer fresh(*session);
        // The cases share one store, so a null is written where a case has no value; otherwise the
        // previous case's value would decide this one.
        await(store->setMeta("history_imported", c.imported.value_or(Json())));
        await(store->setMeta("history_wait", c.stored.value_or(Json())));
        // The server's count runs on through the cases, so the difference is compared.
        const int before = server.count("GET", kDevices);
        server.on("GET", kDevices, c.devices ? Reply::json(Json{{"devices", *c.devices}}) : Reply::json(Json::object(), 500));
        // A failed device request may surface as an exception from start. What matters here is the
        // state it leaves: unknown, or still waiting if that was stored.
        try {
            await(fresh.start(c.hasChats));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(fresh.state(), c.expected);
        EXPECT_EQ(server.count("GET", kDevices) - before, c.requests);
    }
    // A decided state is saved; an imported one is not saved again.
    await(store->setMeta("history_imported", Json()));
    await(store->setMeta("history_wait", Json()));
    HistoryTransfer saved(*session);
    server.on("GET", kDevices, Reply::json(Json{{"devices", Json::array({me(), other(12, "Desk", "windows", kNow)})}}));
    await(saved.start(false));
    // Saving may finish after start has returned, so the value is waited for. The null written
    // above makes sure that it comes from this start.
    ASSERT_TRUE(test::waitUntil([&] { return meta("history_wait") == Json("waiting"); }));
}

TEST_F(HistoryTransferTest, EventsOpenAndCloseAsks) {
    QSignalSpy opened(&transfer(), &HistoryTransfer::asks);
    // Three events that must open nothing: a device that needs no approval, one without an id, and
    // this device itself.
    transfer().event("device_linked", Json{{"device_id", 21}, {"name", "A"}, {"needs_approval", false}});
    transfer().event("device_linked", Json{{"name", "no id"}});
    transfer().event("device_linked", Json{{"device_id", kMyDevice}, {"name", "me"}});
    EXPECT_EQ(opened.size(), 0);
    transfer().event("device_linked", Json{{"device_id", 21}, {"name", "Laptop"}});
    // A second event for a device already asking replaces the ask's name but does not signal
    // again, so listeners are not prompted twice.
    transfer().event("device_linked", Json{{"device_id", 21}, {"name", "Laptop 2"}});
    EXPECT_EQ(opened.size(), 1) << "the same device asks once";
    ASSERT_TRUE(transfer().isOpen(21));
    EXPECT_EQ(transfer().openAsks()[0].name, "Laptop 2");
    transfer().event("history_denied", Json{{"device_id", "21"}});
    EXPECT_TRUE(transfer().isOpen(21)) << "no numeric device id";
    // The answer came from device 12, another of the account's devices; the ask closes here as
    // well, so nobody is asked about a settled request.
    transfer().event("history_approved", Json{{"device_id", 21}, {"by_device_id", 12}});
    EXPECT_FALSE(transfer().isOpen(21));

    // On the new device: a refusal while waiting is kept; while skipped nothing changes.
    server.on("GET", kDevices, Reply::json(Json{{"devices", Json::array({me(), other(12, "Desk", "windows", kNow)})}}));
    // Desk was seen just now and this device has no chats, so start settles on waiting, the state
    // from which a refusal counts.
    await(transfer().start(false));
    ASSERT_EQ(transfer().state(), HistoryWait::waiting);
    // An approval leaves the state alone but notes who gave it, and that note is what approvedFrom
    // checks when a history comes in.
    transfer().event("history_approved", Json{{"device_id", kMyDevice}, {"by_device_id", 12}});
    EXPECT_EQ(transfer().state(), HistoryWait::waiting) << "an approval waits for the history";
    EXPECT_TRUE(await(transfer().approvedFrom(12)));
    EXPECT_FALSE(await(transfer().approvedFrom(13))) << "only the approving device";
    transfer().event("history_denied", Json{{"device_id", kMyDevice}});
    EXPECT_EQ(transfer().state(), HistoryWait::denied);
    ASSERT_TRUE(test::waitUntil([&] { return meta("history_wait") == Json("denied"); }));
    // Skipping replaces the refusal, and a refusal that comes later must not undo the user's
    // choice.
    transfer().skip();
    transfer().event("history_denied", Json{{"device_id", kMyDevice}});
    EXPECT_EQ(transfer().state(), HistoryWait::skipped);

    // Approvals outlive the session.
    HistoryTransfer later(*session);
    // This object has seen no event, so the approval can only come from the store.
    EXPECT_TRUE(await(later.approvedFrom(12)));
    EXPECT_FALSE(await(later.approvedFrom(13)));
}

// A refused answer (409) ends quietly and sends nothing; a vanished one (404) still sends the history;
// any other failure reaches the caller.
TEST_F(HistoryTransferTest, AnswerFailures) {
    const HistoryAsk ask = *HistoryAsk::from(Json{{"device_id", 21}, {"name", "Laptop"}});
    const QString approval = QStringLiteral("/api/v1/devices/21/history-approval");
    // Sending a history asks for the device list, so the count of these requests shows whether
    // sending began. The empty list leaves nobody to send to.
    server.on("GET", kDevices, Reply::json(Json{{"devices", Json::array()}}));

    transfer().event("device_linked", Json{{"device_id", 21}, {"name", "Laptop"}});
    server.on("POST", approval, Reply::json(Json{{"message", "answered"}}, 409));
    // A 409 means that the ask was answered already: no exception, the ask closes, and no device
    // list is requested.
    EXPECT_NO_THROW(await(transfer().answer(ask, true)));
    EXPECT_FALSE(transfer().isOpen(21));
    EXPECT_EQ(server.count("GET", kDevices), 0);

    server.on("POST", approval, Reply::json(Json{{"message", "gone"}}, 404));
    await(transfer().answer(ask, true));
    EXPECT_EQ(server.count("GET", kDevices), 1) << "the history is still sent";

    server.on("POST", approval, Reply::json(Json{{"message", "no"}}, 500));
    // Unlike 409 and 404, a 500 says nothing about the ask, so the caller has to hear of it.
    EXPECT_THROW(await(transfer().answer(ask, false)), ApiException);
    server.on("POST", approval, Reply::json(Json::object()));
    await(transfer().answer(ask, false));
    EXPECT_EQ(server.count("GET", kDevices), 1) << "a no sends nothing";
    EXPECT_EQ(server.requests("POST", approval).back().json(), Json({{"approve", false}}));
}

// Through the server, with the chat list out of reach: the event as the server sends it (the sealed key
// alone) is taken because this device's history was approved; the rows wait on this device, so the server
// copy may go, and the history counts as imported only once the chat list loads and they are placed. Rows
// of a chat the server no longer lists are dropped and counted.
TEST_F(HistoryTransferTest, AHistoryWaitsForTheChatListAndCountsWhatWasDropped) {
    // The device's keys have to be there first: the public one seals the bundle key below, and the
    // import needs the private one to open it.
    await(SessionHistoryProbe::loadKeys(*session));
    ASSERT_TRUE(session->keys().has_value());
    const Json messages = Json::array({historyRow("a1", 5, "2026-12-16T09:00:00.000Z"),
                                       historyRow("a2", 5, "2026-12-16T09:01:00.000Z"),
                                       historyRow("g1", 6, "2026-12-16T09:02:00.000Z")});
    // The bundle is encrypted with a key of its own, and that key is sealed for this device alone.
    // The server holds the encrypted bytes while the event carries just the sealed key.
    const auto [sealed, key] = Sealed::encryptBytes(deviceBundle(messages));
    QMap<qint64, QString> me;
    me.insert(kMyDevice, session->keys()->publicB64());
    const QString envelope = Sealed::seal(Json{{"k", key.toStdString()}}, me);
    server.on("GET", kServerCopy, Reply::raw(sealed));
    server.on("DELETE", kServerCopy, Reply::json(Json::object()));
    // With the list down the session can't tell which chats exist, so the rows can be neither
    // placed nor dropped yet.
    server.on("GET", kChats, Reply::json(Json{{"message", "down"}}, 503));

    // Not approved yet: nothing is fetched.
    await(SessionHistoryProbe::importHistory(*session, Json{{"sealed_key", envelope.toStdString()}}));
    EXPECT_EQ(server.count("GET", kServerCopy), 0);

    // This approval names no approving device and the payload names no sender, yet the pair is
    // enough for the same payload to be fetched now.
    transfer().event("history_approved", Json{{"device_id", kMyDevice}});
    await(SessionHistoryProbe::importHistory(*session, Json{{"sealed_key", envelope.toStdString()}}));
    EXPECT_EQ(server.count("GET", kServerCopy), 1);
    EXPECT_FALSE(await(store->hasMessage("a1")));
    EXPECT_FALSE(meta("history_imported").has_value()) << "nothing was placed yet";
    EXPECT_NE(transfer().state(), HistoryWait::done);
    EXPECT_FALSE(session->notice().has_value());
    const std::optional<Json> aside = meta("history_aside");
    ASSERT_TRUE(aside.has_value());
    // All three rows are kept, g1 included, since without a chat list there is no telling that its
    // chat is gone.
    EXPECT_EQ((*aside)["messages"].size(), 3u) << "kept on this device";
    EXPECT_EQ(server.count("DELETE", kServerCopy), 1);

    // The chat list loads and lists chat 5 only.
    server.on("GET", kChats, Reply::json(listing({5})));
    // Loading the list is what sets off the placing of the rows put aside; the import is not
    // called again.
    await(session->refreshChats());
    // The flag is waited for because placing may go on after the refresh returns. Checking the
    // rows earlier could find them half placed.
    ASSERT_TRUE(test::waitUntil([&] { return meta("history_imported") == Json(true); }));
    EXPECT_TRUE(await(store->hasMessage("a1")));
    EXPECT_TRUE(await(store->hasMessage("a2")));
    EXPECT_FALSE(await(store->hasMessage("g1"))) << "its chat is not listed";
    // The rows put aside are cleared once placed, or a later refresh would find them again.
    EXPECT_FALSE(meta("history_aside").has_value());
    EXPECT_EQ(transfer().state(), HistoryWait::done);
    // The notice counts the two rows of chat 5 that were stored and not the dropped g1.
    EXPECT_EQ(session->notice(), "Your history arrived from your other device (2 messages).");

    // A bundle imported while the list answers: what belongs to unlisted chats is counted as dropped.
    const auto placed = await(SessionHistoryProbe::importBundle(
        *session, deviceBundle(Json::array({historyRow("a3", 5, "2026-12-16T09:03:00.000Z"),
                                            historyRow("g2", 6, "2026-12-16T09:04:00.000Z"),
                                            historyRow("g3", 7, "2026-12-16T09:05:00.000Z")}))));
    EXPECT_EQ(placed.stored, 1);
    EXPECT_EQ(placed.aside, 0);
    EXPECT_EQ(placed.dropped, 2);
}

// A chat hidden on this device takes its imported rows into the vault, and its list line reads "Hidden".
TEST_F(HistoryTransferTest, ImportedRowsOfAHiddenChatAreSealed) {
    // The order matters: the chat has to be known and the vault created before the chat can be
    // moved into it, and the move has to come before the import for the rows to be sealed on
    // arrival.
    server.on("GET", kChats, Reply::json(listing({5})));
    await(session->refreshChats());
    await(session->createVault(QStringLiteral("2468")));
    await(session->moveToVault(5));
    // Clears the list line, so the "Hidden" found at the end must have been written by the import
    // and not by the move.
    await(store->setLocal(5, Json{{"last_text", nullptr}}));
    const auto placed = await(SessionHistoryProbe::importBundle(
        *session, deviceBundle(Json::array({historyRow("h1", 5, "2026-12-16T09:00:00.000Z"),
                                            historyRow("h2", 5, "2026-12-16T09:01:00.000Z")}))));
    EXPECT_EQ(placed.stored, 2);
    // Both halves are needed: a row that is in the vault but also readable in the ordinary store
    // would not be hidden.
    for (const char* id : {"h1", "h2"}) {
        EXPECT_TRUE(await(store->inVault(id))) << id;
        EXPECT_FALSE(await(store->message(id)).has_value()) << id << " is not kept in the clear";
    }
    const std::optional<Json> chat = await(store->chat(5));
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ((*chat)["local"]["last_text"], "Hidden");
    // The chat's last time still follows the newest imported row, h2, although its text is
    // withheld.
    EXPECT_EQ((*chat)["local"]["last_at"], "2026-12-16T09:01:00.000Z");
}

}  // namespace
