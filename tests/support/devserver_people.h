// People on a devserver hosted in this process. Each person's device has key storage and a store of its
// own that outlive its sessions, as they would across a restart. Sessions are made but not started, so
// every pull is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "core/base/json.h"
#include "core/net/account.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"

namespace test {

// One person's device.
struct Side {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
    qint64 userId = 0;
    qint64 deviceId = 0;
    QByteArray token;
    QString name;

    std::vector<Json> rows(qint64 chatId);
    QStringList bodies(qint64 chatId);
    // The stored row, or null.
    Json row(const QString& id);
    // The chat's row with this body, or null.
    Json rowWithBody(qint64 chatId, const QString& body);
};

class DevServerPeopleTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir files;

    // Starts the server on a free port and gives the notification cache a folder of the test's.
    void SetUp() override;
    // Puts the notification cache folder and the clock back.
    void TearDown() override;

    // A new user with one device, its store and its device keys.
    void addPerson(Side& side, const QString& name);
    // A further device of the side's user (the side has its user id and name already).
    void addDevice(Side& side, const QString& storeName);
    Account accountOf(const Side& side) const;
    QString base() const;
    // A session for the side's device with its keys loaded and its chats listed.
    void openSession(Side& side);
    // Ends the side's session (when open) and closes its store (when open).
    static void closeSide(Side& side);
    // Ann and Bob as new people in a direct chat, both with open sessions; the chat's id.
    qint64 annAndBobInADirectChat(Side& ann, Side& bob);
};

}  // namespace test
