// The chats tab over a signed-in account: the application state on a scripted server, a session whose
// store the test fills with chats and messages, and the clock pinned at 2026-12-17 12:00 UTC.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace test {

class ChatsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
        NotifyCache::setFolder(dir.filePath("files"));
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        server.on("POST", "/api/v1/auth/logout", Reply::json(Json::object()));
        buildTheme(false);
        ClockTimer::useManualTimeForTest(true);
        const Account account(Api::normaliseServer(server.base()), 1, QStringLiteral("alice"), std::nullopt, 10,
                              QStringLiteral("t1"));
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({account})));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        state->openStore = [this](QString dbName) -> QCoro::Task<std::unique_ptr<LocalStore>> {
            co_return co_await LocalStore::open(*secure, dir.path(), dbName);
        };
        await(state->load());
        ASSERT_NE(state->session(), nullptr);
    }
    void TearDown() override {
        navigator.reset();
        state.reset();
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
        buildTheme(false);
    }

    Session& session() { return *state->session(); }

    // Stores a chat (its "local" map apart) and reloads the list.
    void addChat(Json chat) {
        const qint64 id = chat.at("id").get<qint64>();
        Json local = chat.contains("local") ? chat.at("local") : Json::object();
        chat.erase("local");
        await(session().store().putChat(id, chat));
        if (!local.empty()) await(session().store().setLocal(id, local));
    }
    void addChats(const QList<Json>& chats) {
        for (const Json& chat : chats) addChat(chat);
        await(session().loadCachedChats());
    }
    void addMessage(qint64 chatId, const QString& id, const QString& body, const QString& at) {
        await(session().store().putMessage(
            Json{{"id", id}, {"chat_id", chatId}, {"body", body}, {"at", at}, {"kind", "text"}}));
    }

    // Puts the widget on a navigator of the size and shows it.
    void showOnNavigator(QWidget* widget, QSize size = {420, 800}) {
        navigator = std::make_unique<Navigator>();
        navigator->push(widget, QStringLiteral("home"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
    }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    FakeServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;
};

// A time today, or days before today, as the server writes it.
inline QString at(int daysBack, int hour, int minute = 0) {
    const QDateTime time(QDate(2026, 12, 17).addDays(-daysBack), QTime(hour, minute), Qt::UTC);
    return time.toString(Qt::ISODateWithMs);
}

}  // namespace test
