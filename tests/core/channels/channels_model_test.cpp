// The channels model over a scripted server: loading, refreshing with key intake, unread marks, key
// sharing with my devices, pictures and files, follow, create, preview and the content calls.
#include "core/channels/channels_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/channels/channel_key.h"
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

// The id the model is built with. Envelopes sealed to this id and to the public half of myKeys are
// the ones it can open.
constexpr qint64 kMyDevice = 11;
// A fixed start for the test clock. Tests move on from it with addSecs to cross time limits
// without waiting.
const QDateTime kNoon(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

Json map(const char* text) { return Json::parse(text); }

// Gives each test its own directory, server, store and model. The model works through references
// to the Api and the store, so both are declared before it and outlive it.
class ChannelsModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Api> api;
    std::unique_ptr<ChannelsModel> model;
    DeviceKeys myKeys = DeviceKeys::generate();

    // The clock is fixed before the model exists, so no time it reads is the real one. The model
    // is not loaded here: a test that needs stored keys, marks or a cached list writes them first
    // and then calls load() itself.
    void SetUp() override {
        Clock::setNowForTest(kNoon);
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("channels.db")));
        api = std::make_unique<Api>(server.base(), QStringLiteral("tok"));
        model = std::make_unique<ChannelsModel>(*api, kMyDevice, *store);
        model->setDeviceKeys(myKeys);
    }
    // The model goes first because it uses the Api and the store. The condition never holds, so
    // the wait runs its full 20 ms, which lets work still under way end before the store closes.
    // The clock is shared by the whole process and must be released for later tests.
    void TearDown() override {
        model.reset();
        test::waitUntil([] { return false; }, 20);
        store->close();
        Clock::setNowForTest(std::nullopt);
    }

    // Calling this again replaces the answer, which is how a test lets the list change between two
    // refreshes.
    void listChannels(const Json& channels) {
        Json answer = Json::object();
        answer["channels"] = channels;
        server.on("GET", "/api/v1/channels", Reply::json(answer));
    }
    // A refresh may go on to share keys, and that needs the list of my devices; tests not about
    // sharing give an empty one.
    void listDevices(const Json& devices) {
        Json answer = Json::object();
        answer["devices"] = devices;
        server.on("GET", "/api/v1/devices", Reply::json(answer));
    }
    // Reads the store directly and not through the model, so a check sees what was really saved.
    // It is empty when nothing was written under the name.
    std::optional<Json> meta(const char* name) { return await(store->meta(QString::fromLatin1(name))); }
    // Lets started-and-not-awaited work (the key sharing) run.
    void settle() { test::waitUntil([] { return false; }, 100); }
};

// Builds a channel as the server would send it: the name is inside the sealed "meta", and the key
// is not in the record at all. The code is derived from the id, so 7 gives "enc7codecode". It is
// followed by default; tests for outsiders change that.
Json encryptedChannel(qint64 id, const QByteArray& key, const char* name) {
    Json meta = Json::object();
    meta["name"] = name;
    meta["description"] = "";
    meta["website"] = "";
    Json channel = Json::object();
    channel["id"] = id;
    channel["kind"] = "encrypted";
    channel["code"] = "enc" + std::to_string(id) + "codecode";
    channel["following"] = true;
    channel["meta"] = ChannelKey::sealJson(key, meta);
    return channel;
}

// No answer is scripted for the server: what load() gives here comes from the store. It must read
// the keys before the cached list, or the sealed name of channel 7 could not be opened.
TEST_F(ChannelsModelTest, LoadReadsStoredKeysSeenMarksAndTheCachedListInItsOrder) {
    const QByteArray key = ChannelKey::generate();
    Json keys = Json::object();
    keys["7"] = ChannelKey::encode(key);
    // One byte short of the 32 a key needs.
    keys["8"] = ChannelKey::encode(QByteArray(31, 'x'));
    keys["x"] = ChannelKey::encode(key);
    await(store->setMeta("channel_keys", keys));
    // 3.0 reads as mark 3, and "bad" is dropped because it is no channel id.
    await(store->setMeta("channel_seen", map(R"({"7": 12, "9": 3.0, "bad": 1})")));
    Json cache = Json::array();
    // By latest post, channel 5 would come first. The cached order 3, 7, 5 has to survive loading,
    // as load() does not sort.
    cache.push_back(map(R"({"id": 3, "name": "B", "last_post_at": "2026-01-01"})"));
    cache.push_back(encryptedChannel(7, key, "Sealed name"));
    cache.push_back(map(R"({"id": 5, "name": "A", "last_post_at": "2026-12-01"})"));
    await(store->setMeta("channels_cache", cache));

    QSignalSpy changed(model.get(), &ChannelsModel::changed);
    await(model->load());
    // One signal covers keys, marks and list together, so listeners do not see a half-loaded
    // state.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model->keys().size(), 1u) << "a 31-byte key and a key under no id are skipped";
    EXPECT_EQ(model->keyOf(7), key);
    EXPECT_EQ(model->seen(), (std::map<qint64, qint64>{{7, 12}, {9, 3}}));
    ASSERT_EQ(model->channels().size(), 3);
    EXPECT_EQ(model->channels()[0].id(), 3);
    EXPECT_EQ(model->channels()[1].name(), "Sealed name");
    EXPECT_EQ(model->channels()[2].id(), 5);
}

TEST_F(ChannelsModelTest, RefreshIsSingleFlightAndUnforcedAtMostEveryFiveSeconds) {
    listChannels(Json::array());
    auto first = model->refresh(true);
    // The first refresh is still running, so this call must not send a request of its own.
    auto unforced = model->refresh();
    await(std::move(unforced));
    await(std::move(first));
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 1);

    // The last refresh was at noon, so an unforced one at 4 s is skipped while a forced one goes
    // through.
    Clock::setNowForTest(kNoon.addSecs(4));
    await(model->refresh());
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 1) << "unforced within 5 s";
    await(model->refresh(true));
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 2) << "forced";
    // The interval counts from the forced refresh at 4 s, so 10 s is 6 s later and past the limit.
    Clock::setNowForTest(kNoon.addSecs(10));
    await(model->refresh());
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 3);
}

TEST_F(ChannelsModelTest, AForcedRefreshWhileOneRunsWaitsAndSeesWhatChangedSince) {
    // The delay keeps the first refresh waiting long enough for the list to change behind it. Its
    // answer still carries the old name.
    Reply slow = Reply::json(Json{{"channels", Json::array({map(R"({"id":5,"name":"Old name"})")})}});
    slow.delayMs = 300;
    server.on("GET", "/api/v1/channels", slow);
    auto running = model->refresh(true);
    // The running refresh has asked; the change that forces the next one lands after that.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/channels") == 1; }, 2000));
    listChannels(Json::array({map(R"({"id":5,"name":"New name"})")}));
    // Joining the running refresh would give the old name. A forced call has to wait for it to end
    // and then ask again, which makes two requests in all.
    await(model->refresh(true));
    ASSERT_EQ(model->channels().size(), 1);
    EXPECT_EQ(model->channels().first().name(), "New name");
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 2);
    // The first refresh is awaited as well, so that it does not outlive the model.
    await(std::move(running));
}

// A 503 is swallowed: no exception, no signal, nothing cached, and the refreshing flag is cleared.
TEST_F(ChannelsModelTest, AFailedRefreshIsQuietAndMayBeRetriedAtOnce) {
    server.on("GET", "/api/v1/channels", Reply::json(map(R"({"message": "down"})"), 503));
    QSignalSpy changed(model.get(), &ChannelsModel::changed);
    await(model->refresh(true));
    EXPECT_FALSE(model->refreshing());
    EXPECT_EQ(changed.count(), 0);
    // The time of the last refresh stays at its starting value, the epoch. Had the failure counted
    // as a refresh, the unforced call below, at the same clock time, would be skipped for 5 s.
    EXPECT_EQ(model->lastRefresh(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    EXPECT_FALSE(meta("channels_cache"));
    listChannels(Json::array());
    await(model->refresh());
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 2);
    EXPECT_EQ(changed.count(), 1);
}

// An encrypted channel may arrive with a "key_envelope" that holds its key. The refresh opens it
// with this device's keys, saves the channel key and can then open the metadata in the same pass.
TEST_F(ChannelsModelTest, RefreshTakesInKeysSealedToThisDeviceAndSortsByLatestPost) {
    const QByteArray key = ChannelKey::generate();
    Json mine = encryptedChannel(7, key, "Night shift");
    mine["last_post_at"] = "2026-12-17T10:00:00Z";
    // The envelope's content is the encoded key under "k". It is sealed to pairs of device id and
    // public key.
    Json payload = Json::object();
    payload["k"] = ChannelKey::encode(key);
    mine["key_envelope"] = Sealed::seal(payload, {{kMyDevice, myKeys.publicB64()}});
    Json notForMe = encryptedChannel(8, ChannelKey::generate(), "Other");
    // Addressed to device 99 with another key pair, so this device gets no key and channel 8 stays
    // locked.
    notForMe["key_envelope"] = Sealed::seal(payload, {{99, DeviceKeys::generate().publicB64()}});
    Json list = Json::array();
    list.push_back(map(R"({"id": 1, "name": "Quiet"})"));
    list.push_back(notForMe);
    list.push_back(map(R"({"id": 2, "name": "Older", "last_post_at": "2026-12-01T00:00:00Z"})"));
    list.push_back(mine);
    // An entry that is no object must be skipped without spoiling the rest of the list.
    list.push_back("not a map");
    listChannels(list);
    listDevices(Json::array());

    await(model->refresh(true));
    EXPECT_EQ(model->keyOf(7), key);
    EXPECT_FALSE(model->keyOf(8));
    const std::optional<Json> stored = meta("channel_keys");
    ASSERT_TRUE(stored);
    // Compares the whole stored object, so it also shows that nothing was saved for channel 8.
    EXPECT_EQ(*stored, Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}"));
    QList<qint64> order;
    for (const ChannelInfo& channel : model->channels()) order << channel.id();
    // Just the first two are checked: channels 1 and 8 both have no latest post, and their order
    // between themselves is left open.
    EXPECT_EQ(order.mid(0, 2), (QList<qint64>{7, 2})) << "newest activity first, no posts last";
    EXPECT_EQ(model->byId(7)->name(), "Night shift");
    EXPECT_TRUE(model->byId(8)->locked());
    // The cache keeps the server's order.
    const std::optional<Json> cache = meta("channels_cache");
    ASSERT_TRUE(cache && cache->is_array());
    EXPECT_EQ((*cache)[0]["id"], 1);
    EXPECT_EQ((*cache)[3]["id"], 7);
}

// The answer is held back 200 ms, so dispose() falls in the middle of the request. The refresh
// must still run to its end and clear its flag, but leave the store alone and send no signal.
TEST_F(ChannelsModelTest, ARefreshThatEndsAfterDisposeStoresAndTellsNothing) {
    server.on("GET", "/api/v1/channels", Reply{200, R"({"channels": [{"id": 1}]})", {{"Content-Type", "application/json"}}, 200});
    QSignalSpy changed(model.get(), &ChannelsModel::changed);
    auto running = model->refresh(true);
    model->dispose();
    await(std::move(running));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(meta("channels_cache"));
    EXPECT_FALSE(meta("channel_keys"));
    EXPECT_FALSE(model->refreshing());
}

// A channel is unread when it has a latest post above its seen mark and is not muted. The count
// for the tab also leaves out channels that are not followed, like the owned channel 5.
TEST_F(ChannelsModelTest, UnreadAndSeenMarks) {
    listChannels(map(R"([{"id": 1, "last_post_id": 12, "following": true}, {"id": 2, "last_post_id": 13, "following": true},
                         {"id": 3, "last_post_id": 13, "muted": true, "following": true}, {"id": 4, "following": true},
                         {"id": 5, "last_post_id": 30, "role": "owner", "following": false}])"));
    listDevices(Json::array());
    await(model->refresh(true));
    await(model->markSeen(*model->byId(1)));
    // Marks what the given record shows, not what the list holds: this older record ends at post
    // 12, so post 13 of channel 2 stays unread.
    await(model->markSeen(ChannelInfo(map(R"({"id": 2, "last_post_id": 12})"))));
    EXPECT_FALSE(model->unread(*model->byId(1)));
    EXPECT_TRUE(model->unread(*model->byId(2)));
    EXPECT_FALSE(model->unread(*model->byId(3))) << "muted";
    EXPECT_FALSE(model->unread(*model->byId(4)));
    EXPECT_EQ(model->unreadCount(), 1) << "an owned channel one does not follow is not on the tab, nor in its count";
    EXPECT_EQ(meta("channel_seen"), map(R"({"1": 12, "2": 12})"));

    // Overwrites the saved marks behind the model's back. Any later save would replace the
    // sentinel, so its survival shows that the two calls below wrote nothing.
    await(store->setMeta("channel_seen", map(R"({"sentinel": 1})")));
    QSignalSpy changed(model.get(), &ChannelsModel::changed);
    // 11 is below the mark 12 already held, and the next record has no latest post at all. Both
    // must leave the marks alone and send no signal.
    await(model->markSeen(ChannelInfo(map(R"({"id": 1, "last_post_id": 11})"))));
    await(model->markSeen(ChannelInfo(map(R"({"id": 1})"))));
    EXPECT_EQ(changed.count(), 0) << "seen marks never move back";
    EXPECT_EQ(meta("channel_seen"), map(R"({"sentinel": 1})"));
    // The list's own record ends at 13, above the mark 12, so the mark moves, one signal is sent
    // and no unread channel is left.
    await(model->markSeen(*model->byId(2)));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model->unreadCount(), 0);
}

// After a refresh the model compares the "key_devices" of each channel with my devices. Where one
// is missing and the key is held, it seals the key and sends it. Channel 7 is covered, 8 lacks
// device 12, and 9 has no key here to share.
TEST_F(ChannelsModelTest, KeysAreSealedToMyDevicesThatLackThem) {
    const QByteArray key = ChannelKey::generate();
    const DeviceKeys other = DeviceKeys::generate();
    Json covered = encryptedChannel(7, key, "Covered");
    covered["key_devices"] = map("[11, 12]");
    Json missing = encryptedChannel(8, key, "Missing");
    missing["key_devices"] = map("[11]");
    await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() +
                                                     "\", \"8\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
    await(model->load());
    Json list = Json::array();
    list.push_back(covered);
    list.push_back(missing);
    list.push_back(encryptedChannel(9, ChannelKey::generate(), "Not held"));
    listChannels(list);
    Json devices = Json::array();
    devices.push_back(Json{{"id", 12}, {"identity_key", other.publicB64()}});
    // A device without an identity key cannot be sealed to. It must not count as missing either,
    // or channel 7 would be sent as well.
    devices.push_back(Json{{"id", 13}, {"identity_key", ""}});
    devices.push_back(Json{{"id", 11}, {"identity_key", myKeys.publicB64()}});
    listDevices(devices);
    server.on("PUT", "/api/v1/channels/8/key", Reply::json(Json::object()));

    await(model->refresh(true));
    // The sharing is started by the refresh but not awaited by it, so the request may arrive after
    // refresh() has returned.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/channels/8/key") == 1; }));
    // Gives unwanted requests time to arrive; without this the two zero counts below could pass
    // too early.
    settle();
    EXPECT_EQ(server.count("PUT", "/api/v1/channels/7/key"), 0);
    EXPECT_EQ(server.count("PUT", "/api/v1/channels/9/key"), 0);
    const Json body = server.requests("PUT", "/api/v1/channels/8/key")[0].json();
    // The envelope goes to all my devices with an identity key, this one included and in the order
    // of the device list, not just to the one that lacked it.
    EXPECT_EQ(body["device_ids"], map("[12, 11]"));
    // Opened as device 12 with that device's keys, which shows the envelope is usable by the
    // device it was meant for.
    const std::optional<Json> opened = Sealed::open(QString::fromStdString(body["envelope"]), 12, other);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["k"], ChannelKey::encode(key).toStdString());

    // The device list is reused for 10 minutes.
    Clock::setNowForTest(kNoon.addSecs(9 * 60));
    // The scripted record still lists device 11 alone, so a further refresh sends the key again.
    // At 9 minutes that must happen without asking for the devices.
    await(model->refresh(true));
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/channels/8/key") == 2; }));
    EXPECT_EQ(server.count("GET", "/api/v1/devices"), 1);
    // 11 minutes after the first fetch the device list is too old and is asked for a second time.
    Clock::setNowForTest(kNoon.addSecs(11 * 60));
    await(model->refresh(true));
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/channels/8/key") == 3; }));
    EXPECT_EQ(server.count("GET", "/api/v1/devices"), 2);
}

// Pictures and files share one pattern, download, open if sealed, keep in the cache, but differ on
// failure: a picture gives nothing, a file throws.
TEST_F(ChannelsModelTest, PicturesAndFilesAreOpenedAndCached) {
    const QByteArray key = ChannelKey::generate();
    Json locked = encryptedChannel(7, key, "Pictures");
    locked["photo"] = 2;
    // For a channel that is not followed the code goes along as a query value. This one holds a
    // slash, a question mark and a hash, which unencoded would change the URL.
    locked["following"] = false;
    locked["code"] = "ab/c?d#e";
    await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
    await(model->load());
    const ChannelInfo channel = ChannelInfo(locked);
    server.on("GET", "/api/v1/channels/7/photo", Reply::raw(ChannelKey::sealBytes(key, "picture")));
    EXPECT_EQ(await(model->photo(channel)), QByteArray("picture"));
    // The second call is answered from the cache, so the request count checked next stays at 1.
    EXPECT_EQ(await(model->photo(channel)), QByteArray("picture"));
    ASSERT_EQ(server.count("GET", "/api/v1/channels/7/photo"), 1);
    EXPECT_EQ(server.requests()[0].query, "code=ab%2Fc%3Fd%23e") << "the code is one encoded query value";

    // A picture that does not open, and a failed download, give nothing.
    Json other = locked;
    other["id"] = 8;
    server.on("GET", "/api/v1/channels/8/photo", Reply::raw("not sealed"));
    EXPECT_FALSE(await(model->photo(ChannelInfo(other))));
    other["id"] = 9;
    server.on("GET", "/api/v1/channels/9/photo", Reply::json(Json::object(), 500));
    EXPECT_FALSE(await(model->photo(ChannelInfo(other))));
    // The record names no photo, so the result is empty although no answer is scripted for it.
    EXPECT_FALSE(await(model->photo(ChannelInfo(map(R"({"id": 10})")))));

    // A public file at the cache limit is handed over but fetched again next time.
    const ChannelInfo open(map(R"({"id": 3, "following": true})"));
    const ChannelPost big(map(R"({"id": 40, "file": true})"));
    const ChannelPost small(map(R"({"id": 41, "file": true})"));
    // The limit is 30 * 1024 * 1024 = 31,457,280 bytes and does not itself fit: a file of just
    // that size is fetched twice, one byte less is fetched once.
    server.on("GET", "/api/v1/channels/3/posts/40/image", Reply::raw(QByteArray(31'457'280, 'z')));
    server.on("GET", "/api/v1/channels/3/posts/41/image", Reply::raw(QByteArray(31'457'279, 'y')));
    EXPECT_EQ(await(model->file(open, big))->size(), 31'457'280);
    await(model->file(open, big));
    EXPECT_EQ(server.count("GET", "/api/v1/channels/3/posts/40/image"), 2);
    await(model->file(open, small));
    await(model->file(open, small));
    EXPECT_EQ(server.count("GET", "/api/v1/channels/3/posts/41/image"), 1);
    // This channel is followed and has no code, so the request carries no query.
    EXPECT_TRUE(server.requests("GET", "/api/v1/channels/3/posts/41/image")[0].query.isEmpty());
    server.on("GET", "/api/v1/channels/3/posts/42/image", Reply::json(Json::object(), 404));
    // Unlike a failed picture, a failed file reaches the caller as an exception.
    EXPECT_THROW(await(model->file(open, ChannelPost(map(R"({"id": 42})")))), ApiException);
}

// The key is made on the device and goes to the server in no form. The id is known only from the
// answer, so the key is stored after the request, under 21.
TEST_F(ChannelsModelTest, CreatingAnEncryptedChannelSendsOnlySealedMetadataAndKeepsTheKey) {
    server.on("POST", "/api/v1/channels", [](const test::Request& request) {
        Json channel = map(R"({"id": 21, "kind": "encrypted"})");
        // Sends the sealed metadata back as the record's own. The name checked at the end can then
        // be read only by opening it with the kept key.
        channel["meta"] = request.json()["meta"];
        Json answer = Json::object();
        answer["channel"] = channel;
        return Reply::json(answer);
    });
    listChannels(Json::array());
    listDevices(Json::array());
    NewChannel settings;
    settings.encrypted = true;
    settings.name = "Ops room";
    // Listing, category and country are set although the channel is encrypted. The checks below
    // show that they are left out of the request, as they would tell the server about the channel
    // in plain.
    settings.listed = true;
    settings.category = "news";
    settings.country = "GB";
    settings.interaction = "comments";
    const ChannelInfo made = await(model->create(settings));
    const Json body = server.requests("POST", "/api/v1/channels")[0].json();
    std::vector<std::string> keys;
    for (const auto& [name, value] : body.items()) keys.push_back(name);
    // Both the names and their order are compared, so a new field in the body has to be added
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "interaction", "comment_names", "allow_forward", "meta"}));
    const std::optional<QByteArray> key = model->keyOf(21);
    ASSERT_TRUE(key);
    // The plain name is found inside the sealed text, along with the two empty fields.
    EXPECT_EQ(ChannelKey::openJson(*key, QString::fromStdString(body["meta"])),
              map(R"({"name": "Ops room", "description": "", "website": ""})"));
    EXPECT_TRUE(meta("channel_keys")->contains("21"));
    EXPECT_EQ(made.name(), "Ops room") << "the answer's record, opened, when the list lacks it";

    server.on("POST", "/api/v1/channels", Reply::json(map(R"({"channel": {"id": 22}})")));
    NewChannel open;
    open.name = "Town news";
    open.adultsOnly = true;
    open.category = "local";
    await(model->create(open));
    const Json plain = server.requests("POST", "/api/v1/channels")[1].json();
    // A public channel sends its name and description in plain. A country that was not set is left
    // out, while "listed" is sent even when false.
    EXPECT_EQ(plain, map(R"({"kind": "public", "interaction": "reactions", "comment_names": "nicknames",
        "allow_forward": true, "adults_only": true, "name": "Town news", "description": "", "listed": false,
        "category": "local"})"));
}

// A link may carry a key after its code. The key is tried on the channel's metadata first, so a
// wrong one neither replaces nor adds a stored key.
TEST_F(ChannelsModelTest, PreviewKeepsALinkKeyOnlyWhenItOpensTheMetadata) {
    const QByteArray key = ChannelKey::generate();
    Json channel = encryptedChannel(30, key, "Linked");
    channel["following"] = false;
    Json answer = Json::object();
    answer["channel"] = channel;
    server.on("GET", "/api/v1/channels/by-code/Abc12345xyz", Reply::json(answer));

    // A freshly made key has the right form but does not open this metadata. The preview still
    // succeeds, and the channel is just locked.
    const ChannelInfo wrong =
        await(model->preview(ChannelLink(QStringLiteral("Abc12345xyz"), ChannelKey::encode(ChannelKey::generate()))));
    EXPECT_TRUE(wrong.locked());
    EXPECT_TRUE(model->keys().empty());
    EXPECT_FALSE(meta("channel_keys"));

    const ChannelInfo right = await(model->preview(ChannelLink(QStringLiteral("Abc12345xyz"), ChannelKey::encode(key))));
    EXPECT_EQ(right.name(), "Linked");
    EXPECT_EQ(model->keyOf(30), key);
    EXPECT_TRUE(meta("channel_keys")->contains("30"));
    // Previewing keeps the key but does not put the channel in the list.
    EXPECT_TRUE(model->channels().isEmpty());
    // The key goes after "#": browsers do not send that part of an address to the server.
    EXPECT_EQ(model->link(right), server.base() + "/c/enc30codecode#k=" + ChannelKey::encode(key));

    // A code that is not a plain word stays one path segment.
    EXPECT_THROW(await(model->preview(ChannelLink(QStringLiteral("a/../b"), std::nullopt))), ApiException);
    // The slashes are encoded as %2F, so "a/../b" cannot step up to another path. The raw target
    // is checked because a decoded path would hide the difference.
    EXPECT_EQ(server.requests().last().rawTarget, "/api/v1/channels/by-code/a%2F..%2Fb");
}

TEST_F(ChannelsModelTest, FollowDirectoryAndReportCarryTheirInputsEncoded) {
    server.on("POST", "/api/v1/channels/5/follow", Reply::json(Json::object()));
    // The answer to the follow call is an empty object, so the followed record returned below can
    // only come from the list fetched after it.
    listChannels(map(R"([{"id": 5, "name": "Followed", "following": true}])"));
    listDevices(Json::array());
    const ChannelInfo followed = await(model->follow(ChannelInfo(map(R"({"id": 5, "code": "c0de5xyz"})"))));
    EXPECT_TRUE(followed.following());
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/5/follow")[0].json(), map(R"({"code": "c0de5xyz"})"));

    // The entry 3 is no object and is dropped, which leaves one channel.
    server.on("GET", "/api/v1/channels/directory", Reply::json(map(R"({"channels": [{"id": 9}, 3]})")));
    EXPECT_EQ(await(model->directory(std::nullopt, QString())).size(), 1);
    EXPECT_EQ(server.requests("GET", "/api/v1/channels/directory")[0].query, "");
    // The ampersand, equals sign, space and hash are all encoded; otherwise the text would split
    // into further parameters or be cut short.
    await(model->directory(QStringLiteral("news"), QStringLiteral("a&b=c #1")));
    EXPECT_EQ(server.requests("GET", "/api/v1/channels/directory")[1].query, "q=a%26b%3Dc%20%231&category=news");

    server.on("POST", "/api/v1/channels/5/report", Reply::json(map(R"({"ok": true})")));
    EXPECT_EQ(await(model->report(*model->byId(5), QStringLiteral("spam"))), map(R"({"ok": true})"));
    // The code is sent as an empty text because the list's record has none, and the server's
    // answer is handed back unchanged.
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/5/report")[0].json(), map(R"({"reason": "spam", "code": ""})"));
}

// Runs the same call on an encrypted and on a public channel. For the first, text, poll and file
// name go into one ciphertext and the file bytes are sealed apart; for the second, all of it is
// sent plain.
TEST_F(ChannelsModelTest, PublishingSealsContentForEncryptedChannels) {
    const QByteArray key = ChannelKey::generate();
    const ChannelInfo sealedChannel(encryptedChannel(7, key, "Sealed"));
    const ChannelInfo openChannel(map(R"({"id": 3, "following": true})"));
    listChannels(Json::array());
    listDevices(Json::array());
    server.on("POST", "/api/v1/channels/7/posts", [](const test::Request& request) {
        Json post = Json::object();
        post["id"] = 100;
        // A post with a file arrives as multipart and not as JSON, so there is no ciphertext field
        // to send back in that case.
        if (request.json().is_object()) post["ciphertext"] = request.json()["ciphertext"];
        Json answer = Json::object();
        answer["post"] = post;
        return Reply::json(answer);
    });
    server.on("POST", "/api/v1/channels/3/posts", Reply::json(map(R"({"post": {"id": 101}})")));

    try {
        // The key is not stored yet. The call has to fail before any request, or the content could
        // leave the device unsealed.
        await(model->post(sealedChannel, std::nullopt, QStringLiteral("hi")));
        ADD_FAILURE() << "posted without the key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "This device doesn't have the channel key.");
    }
    EXPECT_EQ(server.requests().size(), 0) << "nothing is sent without the key";

    await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
    await(model->load());
    NewPost poll;
    poll.kind = "poll";
    poll.pollQuestion = "Where?";
    poll.pollOptions = QStringList{"here", "there", "anywhere"};
    const ChannelPost made =
        await(model->post(sealedChannel, QDateTime(QDate(2026, 12, 18), QTime(9, 30), Qt::OffsetFromUTC, 3600),
                          QString(), poll));
    const Json body = server.requests("POST", "/api/v1/channels/7/posts")[0].json();
    EXPECT_EQ(body["kind"], "poll");
    EXPECT_EQ(body["publish_at"], "2026-12-18T08:30:00.000Z");
    // The server learns the number of options, 3, and not their texts, which are in the ciphertext
    // together with the question.
    EXPECT_EQ(body["poll_options"], 3);
    EXPECT_FALSE(body.contains("poll"));
    EXPECT_FALSE(body.contains("body"));
    EXPECT_EQ(ChannelKey::openJson(key, QString::fromStdString(body["ciphertext"])),
              map(R"({"t": "", "poll": {"q": "Where?", "o": ["here", "there", "anywhere"], "multi": false}})"));
    // The question is readable since the returned post was opened with the channel key.
    EXPECT_EQ(made.pollQuestion(), "Where?");
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), 1) << "a forced refresh follows";

    NewPost file;
    file.kind = "file";
    file.file = QByteArray("secret report");
    file.fileName = "q3 report.pdf";
    await(model->post(sealedChannel, std::nullopt, QStringLiteral("numbers"), file));
    const QList<test::Part> parts = server.requests("POST", "/api/v1/channels/7/posts")[1].parts();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0].name, "kind");
    EXPECT_EQ(parts[1].name, "ciphertext");
    EXPECT_EQ(parts[2].name, "file");
    // The real name would give the content away, so the part is called file.bin, and "q3
    // report.pdf" travels as "fn" in the ciphertext.
    EXPECT_EQ(parts[2].filename, "file.bin");
    EXPECT_EQ(ChannelKey::openBytes(key, parts[2].data), QByteArray("secret report"));
    EXPECT_EQ(ChannelKey::openJson(key, QString::fromLatin1(parts[1].data)),
              map(R"({"t": "numbers", "fn": "q3 report.pdf"})"));

    await(model->post(openChannel, std::nullopt, QString()));
    // An empty text leaves "body" out altogether instead of sending an empty one.
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/3/posts")[0].json(), map(R"({"kind": "text"})"));
    NewPost unnamed;
    unnamed.kind = "photo";
    unnamed.file = QByteArray("jpeg");
    await(model->post(openChannel, std::nullopt, QStringLiteral("look"), unnamed));
    const QList<test::Part> plainParts = server.requests("POST", "/api/v1/channels/3/posts")[1].parts();
    ASSERT_EQ(plainParts.size(), 3);
    EXPECT_EQ(plainParts[1].name, "body");
    EXPECT_EQ(plainParts[1].data, "look");
    // A file without a name still gets one for its part, here the plain word "file".
    EXPECT_EQ(plainParts[2].filename, "file");
    EXPECT_EQ(plainParts[2].data, "jpeg");
}

// Content that is sealed correctly may still be hostile to a parser: one that went down a level
// per bracket without limit could run out of stack. The failure must stay with this one comment.
TEST_F(ChannelsModelTest, ACommentNestedFarTooDeepDoesNotOpenAndTheNextOneDoes) {
    const QByteArray key = ChannelKey::generate();
    await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
    await(model->load());
    const ChannelInfo channel(encryptedChannel(7, key, "Sealed"));
    // 100,000 arrays inside one another, written as raw text. It is sealed as bytes, so the test
    // never has to build or destroy such a deep value itself.
    const QByteArray deep = "{\"t\":" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + "}";
    Json comments = Json::array();
    comments.push_back(Json{{"id", 1}, {"ciphertext", encoding::base64(ChannelKey::sealBytes(key, deep)).toStdString()}});
    comments.push_back(Json{{"id", 2}, {"ciphertext", ChannelKey::sealJson(key, Json{{"t", "after"}}).toStdString()}});
    server.on("GET", "/api/v1/channels/7/posts/2/comments", Reply::json(Json{{"comments", comments}}));
    QStringList texts;
    for (const ChannelComment& comment : await(model->comments(channel, ChannelPost(Json{{"id", 2}}, std::nullopt))))
        texts << comment.text();
    EXPECT_EQ(texts, (QStringList{"Can't open this comment on this device.", "after"}));
}

// Follows what the model shows when sealed content does not open: posts become locked, comments
// and replies get a fixed text. The channel is not followed, so its code goes along with the
// request.
TEST_F(ChannelsModelTest, PostsCommentsAndRepliesThatDoNotOpen) {
    const QByteArray key = ChannelKey::generate();
    await(store->setMeta("channel_keys", Json::parse("{\"7\": \"" + ChannelKey::encode(key).toStdString() + "\"}")));
    await(model->load());
    Json notFollowed = encryptedChannel(7, key, "Sealed");
    notFollowed["following"] = false;
    notFollowed["code"] = "c0de7xyz";
    const ChannelInfo channel = ChannelInfo(notFollowed);
    Json t = Json::object();
    t["t"] = "opened text";
    Json posts = Json::array();
    posts.push_back(Json{{"id", 2}, {"ciphertext", ChannelKey::sealJson(key, t).toStdString()}});
    // Sealed properly but with a different key, which must end as a locked post and not as an
    // error for the whole page.
    posts.push_back(Json{{"id", 1}, {"ciphertext", ChannelKey::sealJson(ChannelKey::generate(), t).toStdString()}});
    // Every post of an encrypted channel is sealed: a plain one did not come from the channel.
    posts.push_back(Json{{"id", 0}, {"body", "inserted in plain"}, {"ciphertext", nullptr}});
    Json answer = Json::object();
    // The answer also carries a fresh record of the channel. It may update a listed channel but
    // must not add one.
    answer["channel"] = Json{{"id", 7}, {"name", "fresh"}};
    answer["posts"] = posts;
    server.on("GET", "/api/v1/channels/7/posts", Reply::json(answer));
    const QList<ChannelPost> page = await(model->posts(channel, 5));
    ASSERT_EQ(page.size(), 3);
    EXPECT_EQ(page[0].text(), "opened text");
    EXPECT_TRUE(page[1].locked());
    // Read alone, a post with a null ciphertext counts as plain. The model knows the channel is
    // encrypted and locks it, so neither its text nor its headline shows.
    EXPECT_TRUE(page[2].locked());
    EXPECT_EQ(page[2].text(), "");
    EXPECT_EQ(page[2].headline(), "");
    // The second argument of posts() becomes "before", the post id to page back from, and comes
    // ahead of the code.
    EXPECT_EQ(server.requests("GET", "/api/v1/channels/7/posts")[0].query, "before=5&code=c0de7xyz");
    EXPECT_TRUE(model->channels().isEmpty()) << "a channel I do not follow stays out of the list";

    Json comments = Json::array();
    // Of these four comments one opens. The others are plain, damaged, and sealed correctly but
    // without a "t", and all three get the same text.
    comments.push_back(Json{{"id", 1}, {"body", "plain"}});
    comments.push_back(Json{{"id", 2}, {"ciphertext", ChannelKey::sealJson(key, t).toStdString()}});
    comments.push_back(Json{{"id", 3}, {"ciphertext", "damaged"}});
    comments.push_back(Json{{"id", 4}, {"ciphertext", ChannelKey::sealJson(key, Json::object()).toStdString()}});
    Json commentAnswer = Json::object();
    commentAnswer["comments"] = comments;
    server.on("GET", "/api/v1/channels/7/posts/2/comments", Reply::json(commentAnswer));
    QStringList texts;
    for (const ChannelComment& comment : await(model->comments(channel, page[0]))) texts << comment.text();
    EXPECT_EQ(texts, (QStringList{"Can't open this comment on this device.", "opened text",
                                  "Can't open this comment on this device.",
                                  "Can't open this comment on this device."}))
        << "a plain comment in an encrypted channel is not shown either";
    const ChannelInfo keyless(map(R"({"id": 8, "kind": "encrypted", "following": true})"));
    server.on("GET", "/api/v1/channels/8/posts/2/comments", Reply::json(commentAnswer));
    // Comment 2 could be opened above. Channel 8 has no key on this device, so the same comment
    // gives the fixed text.
    EXPECT_EQ(await(model->comments(keyless, page[0]))[1].text(), "Can't open this comment on this device.");

    Json reply = Json::object();
    reply["t"] = "psst";
    Json replies = Json::array();
    replies.push_back(Json{{"from", "kim"}, {"created_at", "2026-12-17T11:00:00Z"}, {"post_id", 2},
                           {"envelope", Sealed::seal(reply, {{kMyDevice, myKeys.publicB64()}}).toStdString()}});
    replies.push_back(Json{{"from", "lee"}, {"envelope", "old"}});
    Json replyAnswer = Json::object();
    replyAnswer["replies"] = replies;
    server.on("GET", "/api/v1/channels/7/replies", Reply::json(replyAnswer));
    const QList<Json> opened = await(model->replies(channel));
    ASSERT_EQ(opened.size(), 2);
    // The reply is rebuilt for display: "created_at" becomes "at", the opened text is added and
    // the envelope is left out.
    EXPECT_EQ(opened[0], map(R"({"from": "kim", "at": "2026-12-17T11:00:00Z", "post_id": 2, "text": "psst"})"));
    EXPECT_EQ(opened[1]["text"], "This reply was sealed before this device joined.");

    // A second model on the same store that was never given device keys. Even the valid envelope
    // must then give the fixed text rather than fail.
    ChannelsModel fresh(*api, kMyDevice, *store);
    const QList<Json> beforeKeys = await(fresh.replies(channel));
    EXPECT_EQ(beforeKeys[0]["text"], "This reply was sealed before this device joined.");

    server.on("GET", "/api/v1/channels/7/admins", Reply::json(map(R"({"admins": ["kim", 5]})")));
    // Names are read as text, so the number 5 becomes "5" instead of being dropped.
    EXPECT_EQ(await(model->admins(channel)), (QStringList{"kim", "5"}));
}

// Loading posts also brings the channel's current record, which replaces the one in the list. No
// signal is sent for it, so a listener that loads posts on each change is not set off again by its
// own call.
TEST_F(ChannelsModelTest, PostsOfAFollowedChannelRefreshItsRecordQuietly) {
    listChannels(map(R"([{"id": 3, "name": "Old", "following": true}])"));
    listDevices(Json::array());
    await(model->refresh(true));
    server.on("GET", "/api/v1/channels/3/posts",
              Reply::json(map(R"({"channel": {"id": 3, "name": "New", "following": true}, "posts": []})")));
    QSignalSpy changed(model.get(), &ChannelsModel::changed);
    await(model->posts(*model->byId(3)));
    EXPECT_EQ(model->byId(3)->name(), "New");
    EXPECT_EQ(changed.count(), 0);
    // A followed channel needs no code, and without a post id to page from the query is empty.
    EXPECT_TRUE(server.requests("GET", "/api/v1/channels/3/posts")[0].query.isEmpty());
}

}  // namespace
