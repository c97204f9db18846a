// Leaving the open chat: another person's direct chat (mine refused, an existing one reused, a request
// not counted, a locked one only after the unlock), one-to-one calls only while no call runs, and the
// group call: started, joined or reopened, asking whom to ring only in groups of more than two others.
#include <gtest/gtest.h>

#include <QTest>

#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chat/open/chat_openers.h"

namespace {

using test::await;
using test::Reply;

// A group-call engine that records what it was asked to do.
class RecordingGroupCalls : public GroupCallManager {
public:
    using GroupCallManager::GroupCallManager;
    struct Start {
        qint64 chatId;
        bool video;
        std::optional<QList<qint64>> ring;
        bool room;
    };
    QList<Start> starts;
    QList<GroupCall> joins;
    QCoro::Task<void> start(qint64 chatId, bool video, std::optional<QList<qint64>> ring, bool room) override {
        starts.append({chatId, video, ring, room});
        co_return;
    }
    QCoro::Task<void> join(GroupCall call) override {
        joins.append(call);
        co_return;
    }
};

class ChatOpenersTest : public test::ChatToolsTest {
protected:
    static constexpr qint64 kRequest = 42;
    static constexpr qint64 kLocked = 43;
    static constexpr qint64 kBig = 44;
    static constexpr qint64 kLink = 45;

    void SetUp() override {
        // The one-to-one engine only takes the states the test sets: no media.
        makeCallsForTest = [](Session& owner) { return new CallManager(static_cast<QObject*>(&owner)); };
        ChatToolsTest::SetUp();
        calls = new RecordingGroupCalls(session.get());
        putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true},
                               {"other", Json{{"username", "dan"}}}});
        putChat(kLocked, Json{{"id", kLocked}, {"type", "direct"}, {"other", Json{{"username", "eve"}}}});
        await(store->setLocal(kLocked, Json{{"lock", true}}));
        await(session->loadCachedChats());
        Json big = members();
        big.push_back(Json{{"member_id", 4}, {"user_id", 4}, {"username", "dee"}});
        putChat(kBig, Json{{"id", kBig}, {"type", "group"}, {"title", "Big crew"}, {"members", big}});
        putChat(kLink, Json{{"id", kLink}, {"type", "group"}, {"title", "Standup"}, {"call_link", true},
                            {"members", members()}});
        for (qint64 id : {kRequest, kLocked, kBig, kLink})
            server.on("GET", QStringLiteral("/api/v1/chats/%1").arg(id), Reply::empty(404));
    }
    void TearDown() override {
        ChatToolsTest::TearDown();
        makeCallsForTest = nullptr;
    }
    ChatOpeners* openers() const { return ChatOpeners::of(screen); }
    ChatInfo chat(qint64 id) const { return *session->chatById(id); }
    QString topRoute() const { return navigator->top() ? navigator->top()->name() : QString(); }

    QPointer<RecordingGroupCalls> calls;
};

}  // namespace

TEST_F(ChatOpenersTest, OpeningAPersonRefusesMeReusesTheirChatAndAsksForTheUnlock) {
    show(kGroup);
    const int before = int(navigator->routes().size());

    runDetached(openers()->openPerson(QStringLiteral("alice")), "test");
    settle();
    EXPECT_EQ(toastText(), QStringLiteral("That's you."));
    EXPECT_EQ(navigator->routes().size(), before);

    // An existing direct chat opens at once, nothing is created.
    runDetached(openers()->openPerson(QStringLiteral("bea"), Json{{"id", "m1"}, {"b", "Hi"}, {"in", "Allotment crew"}}),
                "test");
    ASSERT_TRUE(until([&] { return navigator->routes().size() == before + 1; }));
    auto* opened = qobject_cast<ChatScreen*>(navigator->top()->widget());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->chatId(), kDirect);
    // The quote went with it and the new screen took it.
    ASSERT_TRUE(opened->quote().has_value());
    EXPECT_EQ(json::string(*opened->quote(), "b"), QStringLiteral("Hi"));
    EXPECT_FALSE(session->pendingQuote.has_value());
    EXPECT_EQ(server.count("POST", QStringLiteral("/api/v1/chats")), 0);
    navigator->pop();
    settle();

    // A message request from the person is no chat of theirs: one is created (here it fails, so the busy
    // dialog's error shows and nothing opens).
    server.on("POST", QStringLiteral("/api/v1/chats"), Reply::json(Json{{"error", "no"}}, 500));
    runDetached(openers()->openPerson(QStringLiteral("dan")), "test");
    ASSERT_TRUE(until([&] { return server.count("POST", QStringLiteral("/api/v1/chats")) == 1; }));
    settle();
    EXPECT_EQ(navigator->routes().size(), before);

    // A locked chat: a refused unlock opens nothing and keeps no quote; a granted one opens it.
    bool answer = false;
    QStringList asked;
    openers()->unlockArea = [&](QWidget*, QString area, QString title) -> QCoro::Task<bool> {
        asked << area + u'|' + title;
        return [](bool yes) -> QCoro::Task<bool> { co_return yes; }(answer);
    };
    runDetached(openers()->openPerson(QStringLiteral("eve"), Json{{"id", "m2"}, {"b", "Secret"}}), "test");
    settle();
    EXPECT_EQ(asked, QStringList{"locked_chats|Unlock chat"});
    EXPECT_FALSE(session->pendingQuote.has_value());
    EXPECT_EQ(navigator->routes().size(), before);
    answer = true;
    runDetached(openers()->openPerson(QStringLiteral("eve")), "test");
    ASSERT_TRUE(until([&] { return navigator->routes().size() == before + 1; }));
    EXPECT_EQ(qobject_cast<ChatScreen*>(navigator->top()->widget())->chatId(), kLocked);
}

TEST_F(ChatOpenersTest, AOneToOneCallStartsOnlyWhileNoCallRuns) {
    show(kDirect);
    CallManager& engine = callsFor(*session);
    engine.setState(CallStatus::active, kGroup);
    runDetached(openers()->call(chat(kDirect), true), "test");
    settle();
    EXPECT_NE(topRoute(), QStringLiteral("call"));

    engine.setState(CallStatus::ended, kGroup);
    runDetached(openers()->call(chat(kDirect), false), "test");
    ASSERT_TRUE(until([&] { return topRoute() == QStringLiteral("call"); }));
    EXPECT_NE(find("call-screen"), nullptr);
}

TEST_F(ChatOpenersTest, AGroupCallAsksWhomToRingOnlyInBigGroupsAndJoinsARunningOne) {
    show(kGroup);
    // Another chat's call: refused.
    calls->setCurrent(GroupCall{QStringLiteral("c0"), kBig});
    runDetached(openers()->groupCall(chat(kGroup), false), "test");
    settle();
    EXPECT_EQ(toastText(), QStringLiteral("Leave the other call first."));
    EXPECT_TRUE(calls->starts.isEmpty());
    calls->setCurrent(std::nullopt);
    hideToasts();

    // Two others: everyone rings, nothing is asked.
    runDetached(openers()->groupCall(chat(kGroup), true), "test");
    ASSERT_TRUE(until([&] { return calls->starts.size() == 1; }));
    EXPECT_EQ(calls->starts[0].chatId, kGroup);
    EXPECT_TRUE(calls->starts[0].video);
    EXPECT_FALSE(calls->starts[0].ring.has_value());
    EXPECT_FALSE(calls->starts[0].room);
    ASSERT_TRUE(until([&] { return topRoute() == QStringLiteral("group-call"); }));
    navigator->pop();
    settle();

    // Three others: the question, all selected.
    runDetached(openers()->groupCall(chat(kBig), false), "test");
    ASSERT_TRUE(until([&] { return find<RingSheet>("ring-sheet") != nullptr; }));
    auto* sheet = find<RingSheet>("ring-sheet");
    EXPECT_EQ(sheet->toggleText(), QStringLiteral("None"));
    EXPECT_EQ(sheet->ringText(), QStringLiteral("Ring everyone"));
    if (ToastSpot* spot = ToastSpot::current()) spot->hide();
    screens::save(navigator.get(), QStringLiteral("chat-cards-ring-sheet"));
    click("ring-3");
    EXPECT_EQ(sheet->toggleText(), QStringLiteral("All"));
    EXPECT_EQ(sheet->ringText(), QStringLiteral("Ring 2"));
    click("ring-toggle");
    EXPECT_EQ(sheet->ringText(), QStringLiteral("Ring everyone"));
    click("ring-toggle");
    EXPECT_FALSE(sheet->ringEnabled());
    click("ring-2");
    click("ring-4");
    EXPECT_EQ(sheet->ringText(), QStringLiteral("Ring 2"));
    click("ring-go");
    ASSERT_TRUE(until([&] { return calls->starts.size() == 2; }));
    EXPECT_EQ(calls->starts[1].ring, (QList<qint64>{2, 4}));
    navigator->pop();
    settle();

    // A cancelled question starts nothing.
    runDetached(openers()->groupCall(chat(kBig), false), "test");
    ASSERT_TRUE(until([&] { return find<RingSheet>("ring-sheet") != nullptr; }));
    navigator->pop();
    settle();
    EXPECT_EQ(calls->starts.size(), 2);
    EXPECT_NE(topRoute(), QStringLiteral("group-call"));

    // A call-link chat and a voice room never ask; a room starts without video.
    runDetached(openers()->groupCall(chat(kLink), true), "test");
    ASSERT_TRUE(until([&] { return calls->starts.size() == 3; }));
    EXPECT_TRUE(calls->starts[2].room);
    EXPECT_TRUE(calls->starts[2].video);
    navigator->pop();
    settle();
    screen->chatMenu()->voiceRoom(chat(kBig));
    ASSERT_TRUE(until([&] { return calls->starts.size() == 4; }));
    EXPECT_TRUE(calls->starts[3].room);
    EXPECT_FALSE(calls->starts[3].video);
    navigator->pop();
    settle();

    // Someone is in the chat's call: it is joined, not started.
    GroupCall inCall{QStringLiteral("c1"), kGroup};
    inCall.devices.insert(7, std::nullopt);
    calls->setKnown(inCall);
    runDetached(openers()->groupCall(chat(kGroup), false), "test");
    ASSERT_TRUE(until([&] { return calls->joins.size() == 1; }));
    EXPECT_EQ(calls->joins[0].id, QStringLiteral("c1"));
    navigator->pop();
    settle();

    // Already in this chat's call: its screen opens again, nothing more.
    calls->setCurrent(GroupCall{QStringLiteral("c1"), kGroup});
    runDetached(openers()->groupCall(chat(kGroup), false), "test");
    ASSERT_TRUE(until([&] { return topRoute() == QStringLiteral("group-call"); }));
    EXPECT_EQ(calls->starts.size(), 4);
    EXPECT_EQ(calls->joins.size(), 1);
}
