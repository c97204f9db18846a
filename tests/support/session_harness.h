// The fixture of the session unit tests: one account's session over a scripted server, with an in-memory
// secure store, a store and notification cache in a temporary folder, and the clock at 2026-12-17 12:00
// UTC. A test sets its routes, then opens the session.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/fake_server.h"

namespace test {

class SessionHarness : public ::testing::Test {
protected:
    static constexpr qint64 kMyDevice = 11;

    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;

    // Opens the store under dbName and makes the session of "alice" (user 1, this device) on it.
    void openSession(const QString& dbName);
    // Disposes the session, closes the store, and puts the clock, the folder and the session hooks back.
    void TearDown() override;
};

}  // namespace test
