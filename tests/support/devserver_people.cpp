/*
 * Builds users, devices and chats directly in the state of a server in this process, then opens
 * client sessions that talk to it over HTTP. A Side is filled in steps: user, device, store and
 * keys, and last the session, which uses all of them. Closing goes the other way round.
 */
#include "support/devserver_people.h"

#include "core/base/clock.h"
#include "core/crypto/device_keys.h"
#include "core/net/api.h"
#include "core/store/notify_cache.h"
#include "support/await.h"
#include "support/sessions.h"

// Device keys are loaded as a started session would load them.
class DevServerPeopleProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace test {

std::vector<Json> Side::rows(qint64 chatId) {
    return await(store->messagesOf(chatId));
}

QStringList Side::bodies(qint64 chatId) {
    QStringList out;
    for (const Json& row : rows(chatId)) out << json::string(row, "body");
    return out;
}

Json Side::row(const QString& id) {
    // An unknown id becomes a null Json here, so callers need no optional.
    return await(store->message(id)).value_or(Json());
}

Json Side::rowWithBody(qint64 chatId, const QString& body) {
    for (const Json& row : rows(chatId))
        if (json::string(row, "body") == body) return row;
    return Json();
}

void DevServerPeopleTest::SetUp() {
    // Port 0 lets the system pick a free port; base() reads the real one afterwards.
    ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
    NotifyCache::setFolder(files.filePath("files"));
}

void DevServerPeopleTest::TearDown() {
    NotifyCache::setFolder({});
    Clock::setNowForTest(std::nullopt);
}

void DevServerPeopleTest::addPerson(Side& side, const QString& name) {
    side.name = name;
    side.userId = server.state().addUser(name).id;
    addDevice(side, name);
}

void DevServerPeopleTest::addDevice(Side& side, const QString& storeName) {
    // This is a reference to the server's own record, so the identity key set at the end is the
    // one the server holds for this device.
    dev::Device& device = server.state().addDevice(side.userId, QStringLiteral("PC"), QStringLiteral("linux"));
    side.deviceId = device.id;
    side.token = device.token;
    side.store = await(LocalStore::open(*side.secure, side.dir.path(), QStringLiteral("msg_") + storeName));
    // accountOf() reads the device id and token, so both must be set before this line.
    const DeviceKeys keys = await(DeviceKeys::loadOrCreate(*side.secure, accountOf(side).id()));
    device.identityKey = keys.publicB64();
}

Account DevServerPeopleTest::accountOf(const Side& side) const {
    return Account(base(), side.userId, side.name, std::nullopt, side.deviceId, QString::fromLatin1(side.token));
}

QString DevServerPeopleTest::base() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.port());
}

qint64 DevServerPeopleTest::annAndBobInADirectChat(Side& ann, Side& bob) {
    addPerson(ann, QStringLiteral("ann"));
    addPerson(bob, QStringLiteral("bob"));
    // The chat is made before the sessions open, so the chat refresh in openSession() can already
    // list it.
    const qint64 chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    openSession(ann);
    openSession(bob);
    return chatId;
}

void DevServerPeopleTest::openSession(Side& side) {
    side.session = std::make_unique<Session>(
        accountOf(side), std::make_unique<Api>(base(), QString::fromLatin1(side.token)), *side.store, side.secure);
    await(DevServerPeopleProbe::loadKeys(*side.session));
    await(side.session->refreshChats());
}

void DevServerPeopleTest::closeSide(Side& side) {
    // The session goes first because it works on the store. A side whose set-up never got as far
    // as a store is accepted too.
    closeSession(side.session);
    if (side.store) side.store->close();
}

}  // namespace test
