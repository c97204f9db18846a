// The local server keeps its state in a file: killed and started again on the same file, it still knows
// the accounts (their tokens and passwords), the chats with the messages waiting in their queues, the
// channels with their posts and followers, the chats' MLS groups and the uploaded files. The file holds no
// token that signs anyone in, and a file it cannot read stops it from starting instead of being
// overwritten.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <sqlite3.h>
#include <string_view>

#include "core/channels/channel_link.h"
#include "core/channels/channels_model.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "support/sessions.h"

namespace {

using test::await;

// One person's device: key storage and a local store that outlive its sessions, as on a real machine.
struct Person {
    Person(const Account& account, const QString& dir) : account(account), dir(dir) { QDir().mkpath(dir); }
    ~Person() { stop(); }

    // Starts a session of the device, as the program does when it opens.
    void start() {
        if (!store) store = await(LocalStore::open(*secure, dir, account.dbName()));
        session = std::make_unique<Session>(account, std::make_unique<Api>(account.server(), account.token()),
                                            *store, secure);
        await(session->start());
    }
    void stop() {
        test::closeSession(session);
        if (store) store->close();
        store.reset();
    }
    QStringList bodies(qint64 chatId) {
        QStringList out;
        for (const Json& row : await(store->messagesOf(chatId))) out << json::string(row, "body");
        return out;
    }

    Account account;
    QString dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
};

int statusOf(QCoro::Task<Json> task) {
    try {
        await(std::move(task));
        return 200;
    } catch (const ApiException& e) {
        return e.status();
    }
}

Json signInBody(const QString& username, const QString& password) {
    return Json{{"username", username}, {"password", password}, {"device_name", "Laptop"}, {"platform", "linux"}};
}

bool identityKeyUploaded(Api& api) {
    const Json answer = await(api.get("/devices"));
    for (const Json& device : answer["devices"])
        if (device["identity_key"].is_string()) return true;
    return false;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DevServerRestart, AccountsChatsAndChannelsOutliveAKilledServer) {
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));
    test::DevServerOptions options;
    options.stateFile = dir.filePath("state.sqlite3");
    auto server = std::make_unique<test::DevServerProcess>(options);
    ASSERT_TRUE(server->started()) << server->error().toStdString();
    const QString base = server->base();

    Person ann(test::signUp(base, "ann_rs", "Ann"), dir.filePath("ann"));
    Person ben(test::signUp(base, "ben_rs", "Ben"), dir.filePath("ben"));
    qint64 chatId = 0;
    qint64 channelId = 0;
    {
        // Ben's device puts up its key and closes: what Ann sends waits for him on the server.
        ben.start();
        Api benApi(base, ben.account.token());
        ASSERT_TRUE(test::waitUntil([&] { return identityKeyUploaded(benApi); }, 10000));
        ann.start();
        const Json made = await(ann.session->api().post(
            "/chats", Json{{"type", "direct"}, {"usernames", Json::array({"ben_rs"})}}));
        chatId = made["chat"]["id"].get<qint64>();
        await(ann.session->refreshChats());

        NewChannel settings;
        settings.name = "Allotment news";
        const ChannelInfo channel = await(ann.session->channels().create(settings));
        channelId = channel.id();
        await(ann.session->channels().post(channel, std::nullopt, QStringLiteral("Seeds on Saturday")));
        const std::optional<ChannelLink> link = ChannelLink::parse(ann.session->channels().link(channel));
        ASSERT_TRUE(link);
        await(ben.session->channels().follow(await(ben.session->channels().preview(*link))));
        ben.stop();

        await(ann.session->sendText(chatId, QStringLiteral("The shed key is under the pot")));
        ann.stop();
    }

    // The server goes the way a stopped run ends it, and comes back on the same file and port.
    const quint16 port = server->port();
    server.reset();
    options.port = port;
    server = std::make_unique<test::DevServerProcess>(options);
    ASSERT_TRUE(server->started()) << server->error().toStdString();
    ASSERT_EQ(server->base(), base);

    // The devices stay signed in, and the password still signs in elsewhere.
    Api annApi(base, ann.account.token());
    EXPECT_EQ(await(annApi.get("/me"))["user"]["username"], "ann_rs");
    Api anyone(base);
    EXPECT_EQ(statusOf(anyone.post("/auth/login", signInBody("ben_rs", "correct horse"))), 200);
    EXPECT_EQ(statusOf(anyone.post("/auth/login", signInBody("ben_rs", "wrong horse"))), 422);
    // The names stay taken, and a new account gets an id of its own.
    EXPECT_NE(statusOf(anyone.post("/auth/register", Json{{"username", "ann_rs"},
                                                          {"password", "correct horse"},
                                                          {"password_confirmation", "correct horse"},
                                                          {"age_band", "18+"},
                                                          {"device_name", "PC"},
                                                          {"platform", "linux"}})),
              200);
    const Account cid = test::signUp(base, "cid_rs");
    EXPECT_GT(cid.id(), ben.account.id());

    // Ben opens the program again: the chat and the message that waited for him arrive.
    ben.start();
    ASSERT_TRUE(test::waitUntil([&] { return ben.bodies(chatId).contains("The shed key is under the pot"); }, 10000))
        << ben.bodies(chatId).join(" | ").toStdString();
    ASSERT_TRUE(ben.session->chatById(chatId).has_value());
    EXPECT_EQ(ben.session->chatById(chatId)->type(), "direct");

    // The channel keeps its post and its follower.
    const Json channels = await(ben.session->api().get("/channels"));
    bool following = false;
    for (const Json& channel : channels["channels"])
        if (channel["id"] == channelId) following = true;
    EXPECT_TRUE(following) << channels.dump();
    const Json posts = await(annApi.get(QStringLiteral("/channels/%1/posts").arg(channelId)));
    ASSERT_EQ(posts["posts"].size(), 1u) << posts.dump();
    EXPECT_EQ(posts["posts"][0]["body"], "Seeds on Saturday");
    ben.stop();

    // No token that signs anyone in is in the file.
    server.reset();
    const QByteArray saved = fileBytes(options.stateFile) + fileBytes(options.stateFile + "-wal");
    ASSERT_FALSE(saved.isEmpty());
    for (const Account* account : std::initializer_list<const Account*>{&ann.account, &ben.account, &cid})
        EXPECT_FALSE(saved.contains(account->token().toLatin1())) << account->username().toStdString();
    NotifyCache::setFolder({});
}

// What the routes above do not reach: a chat's MLS group and the bytes of an uploaded file.
TEST(DevServerRestart, MlsGroupsAndFilesAreKept) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state.sqlite3");
    qint64 chatId = 0;
    QString mediaId;
    {
        dev::DevServer server;
        QString error;
        ASSERT_TRUE(server.useStateFile(path, error)) << error.toStdString();
        const qint64 ann = server.state().addUser(QStringLiteral("ann")).id;
        const qint64 bob = server.state().addUser(QStringLiteral("bob")).id;
        dev::Chat& chat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Plot 7"), ann, {bob});
        chatId = chat.id;
        chat.mlsEpoch = 2;
        chat.mlsCommits = {QStringLiteral("Y29tbWl0MQ=="), QStringLiteral("Y29tbWl0Mg==")};
        chat.mlsDevices = {4, 9};
        chat.chatKeyPackages[4] = {QStringLiteral("cGFja2FnZQ==")};
        dev::MediaBlob blob;
        blob.bytes = QByteArray("sealed photo bytes\0with a zero", 30);
        blob.chatId = chatId;
        blob.viewOnce = true;
        blob.waitingDevices = {9};
        mediaId = server.state().media.add(blob);
        server.saveState();
    }
    dev::DevServer server;
    QString error;
    ASSERT_TRUE(server.useStateFile(path, error)) << error.toStdString();
    const dev::Chat* chat = server.state().chat(chatId);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->title, "Plot 7");
    EXPECT_EQ(chat->members.size(), 2u);
    EXPECT_EQ(chat->mlsEpoch, 2);
    EXPECT_EQ(chat->mlsCommits.size(), 2u);
    EXPECT_EQ(chat->mlsDevices, (QSet<qint64>{4, 9}));
    EXPECT_EQ(chat->chatKeyPackages.at(4).front(), "cGFja2FnZQ==");
    const dev::MediaBlob* kept = server.state().media.find(mediaId);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bytes, QByteArray("sealed photo bytes\0with a zero", 30));
    EXPECT_TRUE(kept->viewOnce);
    EXPECT_EQ(kept->waitingDevices, QSet<qint64>{9});
    // New ids go on from the saved ones.
    EXPECT_EQ(server.state().addUser(QStringLiteral("cid")).id, 3);

    // A file that goes is removed from the state file as well.
    server.state().media.remove(mediaId);
    server.saveState();
    dev::DevServer again;
    ASSERT_TRUE(again.useStateFile(path, error)) << error.toStdString();
    EXPECT_FALSE(again.state().media.find(mediaId));
    EXPECT_TRUE(again.state().media.gone(mediaId));
}

TEST(DevServerRestart, AFileItCannotReadStopsTheStartAndIsLeftAlone) {
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"not a database", QByteArray("these are someone's notes, not a state file\n")},
        {"a later layout", QByteArray()},  // made below
        {"a row that is not JSON", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath("state.sqlite3");
        if (!c.bytes.isEmpty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        } else {
            {
                dev::DevServer server;
                QString error;
                ASSERT_TRUE(server.useStateFile(path, error));
                server.state().addUser(QStringLiteral("ann"));
            }
            const char* sql = std::string_view(c.what) == "a later layout"
                                  ? "PRAGMA user_version = 99;"
                                  : "UPDATE state_rows SET body = '{not json' WHERE name = 'm_users/1';";
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        const QByteArray before = fileBytes(path);
        dev::DevServer server;
        QString error;
        EXPECT_FALSE(server.useStateFile(path, error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(fileBytes(path), before);
    }
}

}  // namespace
