// The session's group engine: one per session, wired to the session's group-call payloads and device
// signals, checking device claims against the chat's key list, and ending with its session.
#include <gtest/gtest.h>

#include <QPointer>

#include "core/base/clock.h"
#include "core/calls/call_engines.h"
#include "core/calls/group_call_manager.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

constexpr qint64 kChat = 5;

class GroupEngineHostTest : public test::SessionHarness {
protected:
    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        server.on("GET", "/api/v1/calls/config", Reply::json(Json{{"livekit", false}}));
        server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(kChat),
                  Reply::json(Json{{"anonymous", false},
                                   {"my_chat_key", false},
                                   {"my_device_ref", kMyDevice},
                                   {"devices", Json::array({Json{{"device_id", kMyDevice}, {"member_id", 1}},
                                                            Json{{"device_id", 21}, {"member_id", 2}},
                                                            Json{{"device_id", 22}, {"member_id", 3}}})}}));
        openSession(QStringLiteral("group_engine_host"));
        Json row{{"id", kChat}, {"type", "group"}, {"title", "Team"}, {"member_count", 3}};
        await(store->putChat(kChat, row));
        await(store->setLocal(kChat, Json{{"my_member", 1}}));
        await(session->loadCachedChats());
    }

    static Json start(const QString& id, qint64 dev) {
        return Json{{"k", "start"}, {"id", id}, {"video", false}, {"key", "a2V5"}, {"mode", "mesh"},
                    {"dev", dev}, {"ts", payload::isoUtc(Clock::now())}};
    }
};

TEST_F(GroupEngineHostTest, OneEnginePerSessionHearsItsSignalsAndEndsWithIt) {
    GroupCallManager& engine = groupCallsFor(*session);
    EXPECT_EQ(&engine, &groupCallsFor(*session));
    ASSERT_TRUE(session->onGroupCallSignal);
    ASSERT_TRUE(session->onGroupCallDeviceSignal);

    // Member 3 announcing member 2's device is dropped once the key list has been read; its own is taken.
    session->onGroupCallSignal(kChat, 3, false, start(QStringLiteral("c1"), 21));
    test::waitUntil([this] { return server.requests("GET", "/api/v1/chats/5/keys").size() >= 1; });
    test::waitUntil([] { return false; }, 50);
    EXPECT_FALSE(engine.knownCall(kChat));
    session->onGroupCallSignal(kChat, 3, false, start(QStringLiteral("c2"), 22));
    ASSERT_TRUE(test::waitUntil([&engine] { return engine.knownCall(kChat).has_value(); }));
    EXPECT_EQ(engine.knownCall(kChat)->devices.value(22), 3);

    // Disposing the session disposes its engine: nothing is taken any more, and the engine goes with it.
    QPointer<GroupCallManager> watched(&engine);
    int notified = 0;
    QObject::connect(&engine, &GroupCallManager::changed, [&notified] { ++notified; });
    session->dispose();
    engine.onMessage(kChat, 2, false, start(QStringLiteral("c3"), 21));
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(engine.knownCall(kChat)->id, QStringLiteral("c2"));
    EXPECT_EQ(notified, 0);
    session.reset();
    EXPECT_TRUE(watched.isNull());
}

}  // namespace
