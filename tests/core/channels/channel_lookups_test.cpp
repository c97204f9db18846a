// Our own channel links in text and the program-wide lookups of link codes: which hosts count as ours,
// one request for many cards of one code, no request for a followed code, a failed lookup tried again,
// a code that two servers both know showing each server's own channel, and a followed channel that this
// device cannot open yet opened with the key of a link.
#include "core/channels/channel_lookups.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/channels/channel_key.h"
#include "core/channels/channel_link.h"
#include "core/channels/channels_model.h"
#include "core/net/api.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::FakeServer;
using test::Reply;

constexpr const char* kCode = "AbCdEf123456";

Json channelMap(qint64 id, const char* name, bool following = false) {
    Json map = Json::object();
    map["id"] = id;
    map["kind"] = "public";
    map["name"] = name;
    map["code"] = kCode;
    map["followers"] = 3;
    map["following"] = following;
    return map;
}

// One account's channels on one scripted server.
struct Account {
    explicit Account(qint64 device) {
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("channels.db")));
        api = std::make_unique<Api>(server.base(), QStringLiteral("tok"));
        model = std::make_unique<ChannelsModel>(*api, device, *store);
    }
    ~Account() {
        model.reset();
        test::waitUntil([] { return false; }, 20);
        store->close();
    }
    void answerCode(const Json& channel) {
        Json answer = Json::object();
        answer["channel"] = channel;
        server.on("GET", QStringLiteral("/api/v1/channels/by-code/") + kCode, Reply::json(answer));
    }
    int lookups() const { return server.count("GET", QStringLiteral("/api/v1/channels/by-code/") + kCode); }

    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Api> api;
    std::unique_ptr<ChannelsModel> model;
};

class ChannelLookupsTest : public ::testing::Test {
protected:
    void SetUp() override { channel_links::forgetLookups(); }
    void TearDown() override { channel_links::forgetLookups(); }

    std::optional<ChannelInfo> lookUp(Account& account) {
        return await(channel_links::lookUp(QPointer<ChannelsModel>(account.model.get()),
                                           ChannelLink(QString::fromLatin1(kCode), std::nullopt)));
    }
};

}  // namespace

TEST_F(ChannelLookupsTest, OnlyTheServersAndTheProductsHostsAreOurs) {
    Account ann(11);
    const QString server = ann.server.base();
    const QString web = channel_links::webHost();
    struct Case {
        QString text;
        bool ours;
    };
    const QList<Case> cases = {
        {server + "/c/" + kCode, true},
        {"https://" + web + "/c/" + kCode, true},
        {"https://www." + web.toUpper() + "/c/" + kCode + "?from=chat", true},
        {QStringLiteral("https://elsewhere.example/c/") + kCode, false},
        {"https://" + web + "/g/" + kCode, false},
        {"not a link at all /c/" + QString::fromLatin1(kCode), false},
    };
    for (const Case& c : cases) {
        const std::optional<ChannelLink> link = channel_links::ourChannelLink(*ann.model, c.text);
        EXPECT_EQ(link.has_value(), c.ours) << c.text.toStdString();
        if (link) {
            EXPECT_EQ(link->code(), kCode);
        }
    }
    const std::optional<ChannelLink> inText = channel_links::channelLinkIn(
        *ann.model, "see https://elsewhere.example/c/ZZZZZZZZZZ and " + server + "/c/" + kCode + ".");
    ASSERT_TRUE(inText);
    EXPECT_EQ(inText->code(), kCode);
    EXPECT_FALSE(channel_links::channelLinkIn(*ann.model, QStringLiteral("no links here")));
}

TEST_F(ChannelLookupsTest, CardsOfOneCodeShareOneLookupAndAFailureIsTriedAgain) {
    Account ann(11);
    ann.answerCode(channelMap(5, "Allotment news"));
    // Two cards at once: one request.
    auto first = channel_links::lookUp(ann.model.get(), ChannelLink(kCode, std::nullopt));
    auto second = channel_links::lookUp(ann.model.get(), ChannelLink(kCode, std::nullopt));
    EXPECT_EQ(await(std::move(first))->name(), "Allotment news");
    EXPECT_EQ(await(std::move(second))->name(), "Allotment news");
    EXPECT_EQ(lookUp(ann)->id(), 5);
    EXPECT_EQ(ann.lookups(), 1);

    Account ben(12);
    ben.server.on("GET", QStringLiteral("/api/v1/channels/by-code/") + kCode, Reply::json(Json::object(), 500));
    EXPECT_FALSE(lookUp(ben));
    EXPECT_FALSE(lookUp(ben));
    EXPECT_EQ(ben.lookups(), 2);
}

TEST_F(ChannelLookupsTest, AFollowedCodeNeedsNoRequest) {
    Account ann(11);
    Json list = Json::object();
    list["channels"] = Json::array({channelMap(8, "Followed", true)});
    ann.server.on("GET", "/api/v1/channels", Reply::json(list));
    await(ann.model->refresh(true));
    EXPECT_EQ(lookUp(ann)->name(), "Followed");
    EXPECT_EQ(ann.lookups(), 0);
}

TEST_F(ChannelLookupsTest, ACodeKnownToTwoServersShowsEachServersOwnChannel) {
    // The same device id on both servers: only the server tells the accounts apart.
    Account ann(11);
    Account other(11);
    ann.answerCode(channelMap(5, "Ann's server channel"));
    other.answerCode(channelMap(5, "Other server channel"));
    EXPECT_EQ(lookUp(ann)->name(), "Ann's server channel");
    EXPECT_EQ(lookUp(other)->name(), "Other server channel");
    EXPECT_EQ(lookUp(ann)->name(), "Ann's server channel");
    EXPECT_EQ(ann.lookups(), 1);
    EXPECT_EQ(other.lookups(), 1);
    EXPECT_EQ(channel_links::lookupsKept(), 2);
}

// A new device of a sealed channel's follower has the channel in its list but not its key: a link that
// carries the key is looked up all the same, so the preview keeps the key, and the list's record opens.
TEST_F(ChannelLookupsTest, AFollowedChannelThisDeviceCannotOpenOpensWithTheLinksKey) {
    Account ann(11);
    const QByteArray key = ChannelKey::generate();
    Json meta = Json::object();
    meta["name"] = "Night shift";
    meta["description"] = "";
    meta["website"] = "";
    Json sealed = channelMap(7, "", true);
    sealed.erase("name");
    sealed["kind"] = "encrypted";
    sealed["meta"] = ChannelKey::sealJson(key, meta);
    Json list = Json::object();
    list["channels"] = Json::array({sealed});
    ann.server.on("GET", "/api/v1/channels", Reply::json(list));
    ann.answerCode(sealed);
    await(ann.model->refresh(true));
    ASSERT_TRUE(ann.model->byId(7) && ann.model->byId(7)->locked());

    // Without a key the followed record is all there is: no request.
    EXPECT_TRUE(lookUp(ann)->locked());
    EXPECT_EQ(ann.lookups(), 0);

    const std::optional<ChannelLink> link = ChannelLink::parse(ChannelLink::build(ann.server.base(), kCode, key));
    ASSERT_TRUE(link && link->keyBytes());
    const std::optional<ChannelInfo> found = await(channel_links::lookUp(ann.model.get(), *link));
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->locked());
    EXPECT_EQ(found->name(), "Night shift");
    EXPECT_EQ(ann.lookups(), 1);
    EXPECT_EQ(ann.model->keyOf(7), key);
    EXPECT_FALSE(ann.model->byId(7)->locked());
    EXPECT_EQ(ann.model->byId(7)->name(), "Night shift");
}
