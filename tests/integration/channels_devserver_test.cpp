// Channels on the real local server: an encrypted channel made by one account is read by a follower who
// has its whole link, reaches the owner's other device through a key envelope, and stays sealed for a
// follower whose link has no key and closed to an account without the link.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/channels/channel_key.h"
#include "core/channels/channel_link.h"
#include "core/channels/channels_model.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::signUp;

// One signed-in device: its own key store, local store and session.
struct Device {
    // Steps depend on each other: the store needs its folder and this device's key store, the
    // session is handed the open store, and start() comes last. Member initialisers run before
    // this body, so secure already exists here although it is declared further down. Awaiting
    // start() lets a test use channels() as soon as the constructor returns.
    Device(const Account& account, const QString& dir) : account(account) {
        QDir().mkpath(dir);
        store = await(LocalStore::open(*secure, dir, account.dbName()));
        session = std::make_unique<Session>(account, std::make_unique<Api>(account.server(), account.token()),
                                            *store, secure);
        await(session->start());
    }
    // Takes the device apart from the top down: the session is told to stop, gets a moment to wind
    // up, is destroyed, and only then is the store it works on closed. Closing the store first
    // would leave a live session on a closed store.
    ~Device() {
        session->dispose();
        // The condition is never true, so this simply waits out its short limit, giving work still
        // under way after dispose() a chance to end while the session object exists.
        test::waitUntil([] { return false; }, 50);
        session.reset();
        store->close();
    }
    ChannelsModel& channels() { return session->channels(); }

    Account account;
    // A key store of its own for each Device means that a channel key found on one device can't
    // have come from another through shared memory. It is shared with the session, hence the
    // shared_ptr.
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    // Declared after the store, because members are destroyed in reverse order: if the constructor
    // throws once the session is built, the session still goes before its store.
    std::unique_ptr<Session> session;
};

// A second device of an existing account.
Account signIn(const QString& base, const QString& username) {
    // No token is given, since the login is what yields one.
    Api api(base);
    // The login succeeds only with the password that test::signUp gave the account, so the two
    // must stay equal.
    const Json answer = await(api.post("/auth/login", Json{{"username", username},
                                                           {"password", "correct horse"},
                                                           {"device_name", "Second PC"},
                                                           {"platform", "linux"}}));
    const Json& user = answer["user"];
    // The result has the same user id as the first sign-in but its own device id and token, which
    // is what makes it a second device. The display name is read as optional.
    return Account(api.base(), user["id"].get<qint64>(), json::text(user["username"]),
                   json::optString(user, "display_name"), answer["device_id"].get<qint64>(),
                   json::text(answer["token"]));
}

// Runs a request to its end and turns the outcome into a number a test can compare. Any success
// reads as 200, whatever the exact status was, so this can't tell 200 from 201. Only an
// ApiException is turned into its status; other exceptions go on to the test.
int statusOf(QCoro::Task<Json> task) {
    try {
        // QCoro tasks can't be copied, so the task is moved into await.
        await(std::move(task));
        return 200;
    } catch (const ApiException& e) {
        return e.status();
    }
}

// Counts the account's devices whose identity key is on the server as a string. The comparison is
// for equality, so an unexpected extra device with a key makes it false too.
bool identityKeysUploaded(Api& api, int devices) {
    const Json answer = await(api.get("/devices"));
    int withKey = 0;
    for (const Json& device : answer["devices"])
        if (device["identity_key"].is_string()) ++withKey;
    return withKey == devices;
}

// Ann's two devices, Ben and Cid run full sessions, while Dan only speaks to the server through an
// Api. The stages build on each other: Ben's unread count starts from what Ann posted earlier, and
// Cid's link is cut out of Ben's.
TEST(ChannelsWithDevServer, AnEncryptedChannelOpensOnlyWithItsKey) {
    // Declared before everything that talks to it, so it is destroyed last.
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    // The folder is a static setting that outlives the test, so it points into the temporary
    // folder here and is emptied again at the end.
    NotifyCache::setFolder(dir.filePath("files"));

    const Account ann = signUp(server.base(), "ann_ch", "Ann");
    const Account annSecond = signIn(server.base(), "ann_ch");
    const Account ben = signUp(server.base(), "ben_ch", "Ben");
    const Account cid = signUp(server.base(), "cid_ch", "Cid");
    const Account dan = signUp(server.base(), "dan_ch", "Dan");
    {
        // The inner block ends the devices, and with them their sessions and stores, before the
        // cache folder is reset and the server and temporary folder go away.
        Device annDevice(ann, dir.filePath("ann"));
        Device annOther(annSecond, dir.filePath("ann2"));
        Device benDevice(ben, dir.filePath("ben"));
        Device cidDevice(cid, dir.filePath("cid"));
        // A plain Api with Ann's token shows the server's raw answers, which the model would
        // otherwise open with the key first.
        Api annApi(ann.server(), ann.token());
        // The channel key is sealed to devices, so both of Ann's must have an identity key on the
        // server before the channel is made. The 2 stands for annDevice and annOther.
        ASSERT_TRUE(test::waitUntil([&] { return identityKeysUploaded(annApi, 2); }, 10000));

        // Ann makes the channel and posts to it.
        NewChannel settings;
        settings.encrypted = true;
        settings.name = "Night shift";
        settings.description = "Rota changes";
        settings.interaction = "comments";
        const ChannelInfo made = await(annDevice.channels().create(settings));
        ASSERT_FALSE(made.locked());
        EXPECT_EQ(made.name(), "Night shift");
        EXPECT_TRUE(made.isOwner());
        // The second argument is the time to publish at: nullopt publishes now, while the
        // directory test passes tomorrow's date.
        await(annDevice.channels().post(made, std::nullopt, QStringLiteral("Swap on Friday")));
        NewPost file;
        file.kind = "file";
        file.file = QByteArray("rota bytes");
        file.fileName = "rota.csv";
        // The returned post is already readable on the sending device, so its file name can be
        // compared here although the server's copy doesn't show it.
        const ChannelPost filed = await(annDevice.channels().post(made, std::nullopt, QStringLiteral("Rota"), file));
        EXPECT_EQ(filed.fileName(), "rota.csv");

        // The server holds only sealed content.
        const Json stored = await(annApi.get(QStringLiteral("/channels/%1/posts").arg(made.id())));
        // The size is asserted first, because the loop below would pass without checking a thing
        // on an empty list.
        ASSERT_EQ(stored["posts"].size(), 2u);
        for (const Json& post : stored["posts"]) {
            // The readable fields must be absent altogether; a field that is present but null
            // would fail as well.
            EXPECT_FALSE(post.contains("body"));
            EXPECT_FALSE(post.contains("file_name"));
            EXPECT_TRUE(post["ciphertext"].is_string());
        }
        EXPECT_FALSE(stored["channel"].contains("name"));

        // Ben follows by the whole link and reads the posts and the file.
        const QString link = annDevice.channels().link(made);
        const std::optional<ChannelLink> parsed = ChannelLink::parse(link);
        // The whole link has to carry the key as well as the code; without the key bytes the name
        // and texts below could not be read.
        ASSERT_TRUE(parsed && parsed->keyBytes());
        // A preview opens the channel from the link alone and doesn't make Ben a follower.
        const ChannelInfo previewed = await(benDevice.channels().preview(*parsed));
        EXPECT_EQ(previewed.name(), "Night shift");
        EXPECT_FALSE(previewed.following());
        // Posts can be read from the previewed channel too, before following.
        const QList<ChannelPost> peek = await(benDevice.channels().posts(previewed));
        ASSERT_EQ(peek.size(), 2);
        // Posts come newest first: the file was posted second and stands at 0, so the first text
        // stands at 1.
        EXPECT_EQ(peek[1].text(), "Swap on Friday");
        const ChannelInfo followed = await(benDevice.channels().follow(previewed));
        EXPECT_TRUE(followed.following());
        EXPECT_EQ(followed.name(), "Night shift");
        // Only Ben has followed so far, so a count of 2 includes Ann, the owner.
        EXPECT_EQ(followed.followers(), 2);
        // Posts made before he followed count as unread, even though he has already peeked at them
        // in the preview.
        EXPECT_TRUE(benDevice.channels().unread(followed));
        const QList<ChannelPost> posts = await(benDevice.channels().posts(followed));
        ASSERT_EQ(posts.size(), 2);
        EXPECT_EQ(posts[0].text(), "Rota");
        EXPECT_EQ(posts[0].fileName(), "rota.csv");
        EXPECT_EQ(posts[1].text(), "Swap on Friday");
        // The bytes must come back exactly as Ann gave them, which shows that the file is fetched
        // and opened with the key from the link.
        EXPECT_EQ(await(benDevice.channels().file(followed, posts[0])), QByteArray("rota bytes"));
        // Marking the channel seen brings the count to 0, so the 1 awaited after the next post can
        // only come from that post.
        await(benDevice.channels().markSeen(followed));
        EXPECT_EQ(benDevice.channels().unreadCount(), 0);

        // A new post reaches Ben's session over the real-time connection and marks the channel unread.
        await(annDevice.channels().post(made, std::nullopt, QStringLiteral("Shift starts at six")));
        // Ben's side calls neither refresh nor posts in this wait; the count has to change by
        // itself.
        ASSERT_TRUE(test::waitUntil([&] { return benDevice.channels().unreadCount() == 1; }, 10000));

        // Ann's other device gets the key through the envelope sealed to her devices.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                // Each round asks the server again, since the envelope may not be there at the
                // first try. The wait ends once this device holds the key, not merely once the
                // channel is listed.
                await(annOther.channels().refresh(true));
                return annOther.channels().keyOf(made.id()).has_value();
            },
            10000));
        EXPECT_EQ(annOther.channels().byId(made.id())->name(), "Night shift");
        // With three posts, newest first, last() is the oldest one, \"Swap on Friday\". The
        // channel info comes from Ann's first device, but the key used is this device's own.
        EXPECT_EQ(await(annOther.channels().posts(made)).last().text(), "Swap on Friday");

        // Cid follows by the code alone: the channel and its posts stay sealed.
        const std::optional<ChannelLink> keyless = ChannelLink::parse(link.section(QLatin1Char('#'), 0, 0));
        // Cutting the link at '#' keeps the part with the code and drops the key. It must still
        // parse, or the checks below would not be about a follower without a key.
        ASSERT_TRUE(keyless && !keyless->key());
        const ChannelInfo locked = await(cidDevice.channels().preview(*keyless));
        EXPECT_TRUE(locked.locked());
        // A locked channel shows this fixed text in place of its name.
        EXPECT_EQ(locked.name(), "Encrypted channel");
        // Following needs only the code, so it succeeds, and it doesn't unlock anything.
        const ChannelInfo cidFollowed = await(cidDevice.channels().follow(locked));
        EXPECT_TRUE(cidFollowed.locked());
        for (const ChannelPost& post : await(cidDevice.channels().posts(cidFollowed))) {
            EXPECT_TRUE(post.locked());
            // A locked post gives an empty text rather than its ciphertext.
            EXPECT_EQ(post.text(), "");
        }
        // The post passed in is Ben's opened copy, so Cid lacks nothing but the channel key, and
        // the result is no value instead of an exception.
        EXPECT_FALSE(await(cidDevice.channels().file(cidFollowed, posts[0])));
        // Caught by hand because the message matters: it shows that the missing key stopped the
        // post, not the server's refusal of a follower.
        try {
            await(cidDevice.channels().post(cidFollowed, std::nullopt, QStringLiteral("hello?")));
            ADD_FAILURE() << "posted without the key";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "This device doesn't have the channel key.");
        }

        // Dan has no link: the server keeps the channel closed to him.
        Api danApi(dan.server(), dan.token());
        // This path is used again below for Ben's and Ann's requests.
        const QString posts1 = QStringLiteral("/channels/%1/posts").arg(made.id());
        EXPECT_EQ(statusOf(danApi.get(posts1)), 403);
        Api::GetOptions wrongCode;
        wrongCode.query = Api::Query{{QStringLiteral("code"), QStringLiteral("notTheCode1")}};
        // A wrong code gets the same answer as no code at all.
        EXPECT_EQ(statusOf(danApi.get(posts1, wrongCode)), 403);
        EXPECT_EQ(statusOf(danApi.post(QStringLiteral("/channels/%1/follow").arg(made.id()),
                                       Json{{"code", "notTheCode1"}})),
                  403);
        // The refused follow must leave no trace in Dan's own list.
        EXPECT_EQ(await(danApi.get("/channels"))["channels"].size(), 0u);
        // Followers cannot publish, and nobody puts a key envelope on another user's devices.
        Api benApi(ben.server(), ben.token());
        // Sealed under a fresh key that has nothing to do with the channel, but well formed, so
        // the refusal that follows is about Ben's role and not about the shape of the request.
        const QString sealed = ChannelKey::sealJson(ChannelKey::generate(), Json{{"t", "x"}});
        EXPECT_EQ(statusOf(benApi.post(posts1, Json{{"kind", "text"}, {"ciphertext", sealed}})), 403);
        // The device id is Ann's, so the request is refused as invalid input, with 422 where the
        // post above got 403.
        EXPECT_EQ(statusOf(benApi.put(QStringLiteral("/channels/%1/key").arg(made.id()),
                                      Json{{"envelope", "x"}, {"device_ids", {ann.deviceId()}}})),
                  422);
        // An encrypted channel takes no plain text.
        EXPECT_EQ(statusOf(annApi.post(posts1, Json{{"kind", "text"}, {"body", "leak"}, {"ciphertext", sealed}})),
                  422);
    }
    // The temporary folder is deleted when the test returns, so the static setting must not go on
    // pointing into it.
    NotifyCache::setFolder({});
}

// Eve owns a public channel and Fay finds, reads and follows it. The last part uses Fay's Api
// directly, to send values that the typed NewChannel could not hold.
TEST(ChannelsWithDevServer, PublicChannelsInTheDirectoryAndTheirComments) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));
    const Account eve = signUp(server.base(), "eve_ch", "Eve");
    const Account fay = signUp(server.base(), "fay_ch", "Fay");
    {
        Device eveDevice(eve, dir.filePath("eve"));
        Device fayDevice(fay, dir.filePath("fay"));
        NewChannel settings;
        // The name holds a space and an ampersand on purpose: an unescaped \"&\" in the search
        // below would end the query parameter early.
        settings.name = "Town & country news";
        // Being listed and having a category is what the directory search below relies on.
        settings.listed = true;
        settings.category = "news";
        settings.interaction = "comments";
        const ChannelInfo made = await(eveDevice.channels().create(settings));
        EXPECT_EQ(made.name(), "Town & country news");
        NewPost poll;
        poll.kind = "poll";
        poll.pollQuestion = "Market day?";
        poll.pollOptions = QStringList{"Saturday", "Sunday"};
        // A poll needs no text, so it goes out with an empty string; the question and options
        // travel in NewPost.
        await(eveDevice.channels().post(made, std::nullopt, QString(), poll));
        // Publishing is set a day ahead, so the post stays unpublished for the whole test.
        await(eveDevice.channels().post(made, QDateTime::currentDateTimeUtc().addDays(1), QStringLiteral("Later")));

        const QList<ChannelInfo> found =
            await(fayDevice.channels().directory(QStringLiteral("news"), QStringLiteral("town &")));
        // The search ignores case: \"town &\" finds \"Town & country news\".
        ASSERT_EQ(found.size(), 1);
        EXPECT_FALSE(found[0].following());
        // The other category must give nothing, which shows that the category really filters.
        EXPECT_TRUE(await(fayDevice.channels().directory(QStringLiteral("sport"), QString())).isEmpty());
        // Fay reads the posts before following, straight from the directory entry.
        const QList<ChannelPost> visible = await(fayDevice.channels().posts(found[0]));
        ASSERT_EQ(visible.size(), 1) << "a scheduled post stays with the admins";
        EXPECT_EQ(visible[0].pollQuestion(), "Market day?");
        EXPECT_EQ(visible[0].pollOptions(), (QStringList{"Saturday", "Sunday"}));
        // The owner gets the poll and the scheduled post, so 2 where Fay gets 1.
        EXPECT_EQ(await(eveDevice.channels().posts(made)).size(), 2);

        const ChannelInfo followed = await(fayDevice.channels().follow(found[0]));
        Api fayApi(fay.server(), fay.token());
        const QString commentsPath = QStringLiteral("/channels/%1/posts/%2/comments").arg(made.id()).arg(visible[0].id());
        // The comment is sent as a plain body; the channel is not encrypted, so nothing has to be
        // sealed.
        await(fayApi.post(commentsPath, Json{{"body", "Saturday please"}}));
        const QList<ChannelComment> comments = await(eveDevice.channels().comments(made, visible[0]));
        ASSERT_EQ(comments.size(), 1);
        EXPECT_EQ(comments[0].text(), "Saturday please");
        EXPECT_NE(comments[0].author(), "fay_ch") << "the channel shows nicknames";
        // The owner counts as an admin without having been added.
        EXPECT_EQ(await(eveDevice.channels().admins(made)), QStringList{"eve_ch"});
        EXPECT_EQ(statusOf(fayApi.get(QStringLiteral("/channels/%1/admins").arg(made.id()))), 403);
        EXPECT_TRUE(await(eveDevice.channels().replies(made)).isEmpty());
        EXPECT_EQ(await(fayDevice.channels().report(followed, QStringLiteral("spam")))["reported"], true);

        // Values of the wrong type are refused or read as not given.
        EXPECT_EQ(statusOf(fayApi.post("/channels", Json{{"kind", 5}, {"name", "x"}})), 422);
        EXPECT_EQ(statusOf(fayApi.post("/channels", Json{{"kind", "public"}, {"name", "x"}, {"interaction", true}})), 422);
        // \"yes\" and 0 are not booleans, so both read as not given and the defaults apply: listed
        // becomes false and allow_forward true. Had 0 been converted, forwarding would be off.
        const Json oddly = await(fayApi.post("/channels", Json{{"kind", "public"}, {"name", "Odd"}, {"listed", "yes"},
                                                              {"allow_forward", 0}}));
        EXPECT_EQ(oddly["channel"]["listed"], false);
        EXPECT_EQ(oddly["channel"]["allow_forward"], true);
        // Fay owns this channel and may post to it. \"multi\" is a string here, which the server
        // accepts instead of refusing the poll.
        EXPECT_EQ(statusOf(fayApi.post(QStringLiteral("/channels/%1/posts").arg(oddly["channel"]["id"].get<qint64>()),
                                       Json{{"kind", "poll"}, {"poll", {{"question", "q"}, {"options", {"a", "b"}},
                                                                        {"multi", "no"}}}})),
                  200);
    }
    NotifyCache::setFolder({});
}

// Three people comment in a fixed order, and the lists are then compared by position: 0 is Lea, 1
// is Max and 2 is Kim, who speaks for the channel.
TEST(ChannelsWithDevServer, CommentersShowAsNicknamesUnlessTheChannelShowsUsernames) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));
    const Account kim = signUp(server.base(), "kim_owner", "Kim");
    const Account lea = signUp(server.base(), "lea_follows", "Lea");
    const Account max = signUp(server.base(), "max_follows", "Max");
    {
        Device kimDevice(kim, dir.filePath("kim"));
        Device leaDevice(lea, dir.filePath("lea"));
        Device maxDevice(max, dir.filePath("max"));
        NewChannel settings;
        settings.name = "Allotment news";
        settings.interaction = "comments";
        const ChannelInfo made = await(kimDevice.channels().create(settings));
        // The setting was left out of NewChannel, so this is the default.
        EXPECT_EQ(made.commentNames(), "nicknames");
        await(kimDevice.channels().post(made, std::nullopt, QStringLiteral("Plots free in spring")));
        // Each follower keeps the info returned to their own device.
        const ChannelInfo leaSees = await(leaDevice.channels().follow(made));
        const ChannelInfo maxSees = await(maxDevice.channels().follow(made));
        // The channel has a single post, so first() is that one, and all three comment on the same
        // object.
        const ChannelPost post = await(leaDevice.channels().posts(leaSees)).first();
        await(leaDevice.channels().comment(leaSees, post, QStringLiteral("Count me in")));
        await(maxDevice.channels().comment(maxSees, post, QStringLiteral("Me too")));
        await(kimDevice.channels().comment(made, post, QStringLiteral("Noted, thanks")));

        // Whoever reads them, followers and the owner alike, sees the same nicknames and no account.
        const QList<ChannelComment> byLea = await(leaDevice.channels().comments(leaSees, post));
        const QList<ChannelComment> byMax = await(maxDevice.channels().comments(maxSees, post));
        const QList<ChannelComment> byKim = await(kimDevice.channels().comments(made, post));
        ASSERT_EQ(byLea.size(), 3);
        ASSERT_EQ(byMax.size(), 3);
        ASSERT_EQ(byKim.size(), 3);
        // Usernames and display names are both listed, so a nickname built from either is caught.
        const QStringList accounts{"kim_owner", "lea_follows", "max_follows", "Kim", "Lea", "Max"};
        for (const QList<ChannelComment>* list : {&byLea, &byMax, &byKim}) {
            // Stops before index 2, the channel's own comment, for which the opposite holds: it is
            // from the channel and has no author.
            for (int i = 0; i < 2; ++i) {
                EXPECT_FALSE((*list)[i].fromChannel());
                EXPECT_FALSE((*list)[i].author().isEmpty());
                for (const QString& account : accounts)
                    EXPECT_FALSE((*list)[i].author().contains(account, Qt::CaseInsensitive))
                        << (*list)[i].author().toStdString();
            }
            // Lea's list is the yardstick: Max's and Kim's views must show the same nickname for
            // the same person.
            EXPECT_EQ((*list)[0].author(), byLea[0].author()) << "one nickname per person for everyone";
            EXPECT_EQ((*list)[1].author(), byLea[1].author());
            EXPECT_TRUE((*list)[2].fromChannel());
            EXPECT_TRUE((*list)[2].author().isEmpty()) << "the channel's own comment names no admin";
        }
        EXPECT_NE(byLea[0].author(), byLea[1].author()) << "two people, two nicknames";
        EXPECT_EQ(await(leaDevice.channels().comments(leaSees, post))[0].author(), byLea[0].author())
            << "a nickname stays";

        // A channel set to show usernames shows them.
        ChannelChanges changes;
        changes.commentNames = QStringLiteral("usernames");
        await(kimDevice.channels().update(made, changes));
        // The comments and maxSees both date from before the change, so the names follow the
        // channel's present setting and are not fixed when a comment is written.
        const QList<ChannelComment> named = await(maxDevice.channels().comments(maxSees, post));
        ASSERT_EQ(named.size(), 3);
        EXPECT_EQ(named[0].author(), "lea_follows");
        EXPECT_EQ(named[1].author(), "max_follows");
        EXPECT_TRUE(named[2].author().isEmpty());
    }
    NotifyCache::setFolder({});
}

// Hal's rights change twice on the server, and each time his session learns of it through
// refresh(true). The steps run in order: refused, added, posting, removed, refused again.
TEST(ChannelsWithDevServer, AnAdminAddedByTheOwnerPostsUntilRemoved) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));
    const Account gus = signUp(server.base(), "gus_ch", "Gus");
    const Account hal = signUp(server.base(), "hal_ch", "Hal");
    const Account ida = signUp(server.base(), "ida_ch", "Ida");
    {
        Device gusDevice(gus, dir.filePath("gus"));
        Device halDevice(hal, dir.filePath("hal"));
        Device idaDevice(ida, dir.filePath("ida"));
        // These refer into the sessions of the devices above, so they are valid only inside this
        // block.
        ChannelsModel& owner = gusDevice.channels();
        ChannelsModel& helper = halDevice.channels();
        ChannelsModel& reader = idaDevice.channels();
        NewChannel settings;
        settings.name = "Harbour notes";
        settings.interaction = "comments";
        const ChannelInfo made = await(owner.create(settings));
        const ChannelInfo halSees = await(helper.follow(made));
        await(reader.follow(made));
        EXPECT_FALSE(halSees.canPost());
        // An ApiException, unlike the runtime_error for a missing key, carries the server's
        // status.
        EXPECT_THROW(await(helper.post(halSees, std::nullopt, QStringLiteral("too soon"))), ApiException);

        EXPECT_EQ(await(owner.addAdmin(made, QStringLiteral("hal_ch"))), (QStringList{"gus_ch", "hal_ch"}));
        // Hal is an admin by now, so the refusal can't come from his being a mere follower. The
        // temporary Api lives to the end of the full expression, which covers the await inside
        // statusOf.
        EXPECT_EQ(statusOf(Api(hal.server(), hal.token()).post(QStringLiteral("/channels/%1/admins").arg(made.id()),
                                                               Json{{"username", "ida_ch"}})),
                  403)
            << "only the owner names admins";
        // Hal's session still holds what it learned when he followed, so the new role is fetched
        // before canPost() is checked.
        await(helper.refresh(true));
        ASSERT_TRUE(helper.byId(made.id()));
        EXPECT_TRUE(helper.byId(made.id())->canPost());
        // The refreshed entry is passed, not halSees, which still says that he can't post.
        const ChannelPost posted = await(helper.post(*helper.byId(made.id()), std::nullopt, QStringLiteral("Tide at 6")));
        await(helper.editPost(made, posted, QStringLiteral("Tide at 7")));

        // A follower sees the admin's post and acts on it.
        const QList<ChannelPost> seen = await(reader.posts(*reader.byId(made.id())));
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].text(), "Tide at 7");
        EXPECT_TRUE(seen[0].edited());
        // react() returns the post with the reader's own reaction on it; passing nullopt takes the
        // reaction back.
        EXPECT_EQ(await(reader.react(made, seen[0], QStringLiteral("🌊"))).myReaction(), "🌊");
        EXPECT_FALSE(await(reader.react(made, seen[0], std::nullopt)).myReaction());
        // Reports the post as seen; the owner's view count further down rests on this.
        await(reader.sawPosts(*reader.byId(made.id()), {seen[0].id()}));
        await(reader.comment(made, seen[0], QStringLiteral("Thanks")));
        const QList<ChannelComment> comments = await(reader.comments(made, seen[0]));
        ASSERT_EQ(comments.size(), 1);
        // The right to delete comes with the comment, and Ida wrote this one herself.
        EXPECT_TRUE(comments[0].canDelete());
        await(reader.deleteComment(made, seen[0], comments[0]));
        EXPECT_TRUE(await(reader.comments(made, seen[0])).isEmpty());
        await(reader.setNotify(made, true));
        EXPECT_TRUE(reader.byId(made.id())->notify());
        // Only Ida reported the post as seen, so Hal's writing and the owner's own reading add
        // nothing.
        EXPECT_EQ(await(owner.posts(made))[0].views(), 1);

        EXPECT_EQ(await(owner.removeAdmin(made, QStringLiteral("hal_ch"))), QStringList{"gus_ch"});
        // Caught by hand so that the status is checked too: it has to be 403, not just some
        // failure. Hal's session hasn't refreshed yet, so the server is the one that refuses.
        try {
            await(helper.post(made, std::nullopt, QStringLiteral("still here?")));
            ADD_FAILURE() << "a removed admin posted";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.status(), 403);
        }
        await(helper.refresh(true));
        EXPECT_FALSE(helper.byId(made.id())->canPost());

        // Settings: admins change the texts, the owner the rest; deleting takes it from every list.
        ChannelChanges ownerOnly;
        ownerOnly.allowForward = false;
        EXPECT_THROW(await(helper.update(made, ownerOnly)), ApiException);
        ChannelChanges renamed;
        renamed.name = "Harbour news";
        renamed.allowForward = false;
        // The owner may change the name and the forwarding rule in one update, and the model's own
        // entry shows both without a refresh.
        await(owner.update(made, renamed));
        EXPECT_EQ(owner.byId(made.id())->name(), "Harbour news");
        EXPECT_FALSE(owner.byId(made.id())->allowForward());
        // Done before the channel is deleted, so its absence from Ida's list comes from
        // unfollowing.
        await(reader.unfollow(made));
        EXPECT_FALSE(reader.byId(made.id()));
        await(owner.deleteChannel(made));
        EXPECT_FALSE(owner.byId(made.id()));
    }
    NotifyCache::setFolder({});
}

}  // namespace
