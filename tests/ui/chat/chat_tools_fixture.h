// A chat screen over a session on a scripted server, for the bars and menus at the bottom and top of a
// chat: a group, a direct chat and what a test stores, shown as a page of a window.
#pragma once

#include <QLabel>
#include <QAbstractButton>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "core/base/json.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace test {

// Puts a chat screen on a navigator over a session whose two chats come from the local store.
// SetUp stores the group and the direct chat, a test adds messages with putMessage(), and show()
// builds the page. The other helpers then find widgets by object name under the navigator, click
// them and wait for the result. Apart from find() and visible(), which answer null or false
// without a navigator, the widget helpers need show() to have run.
class ChatToolsTest : public SessionHarness {
protected:
    static constexpr qint64 kGroup = 40;
    static constexpr qint64 kDirect = 41;

    void SetUp() override {
        buildTheme(false);
        MessageListView::setAnimationsForTest(false);
        openSession(QStringLiteral("chat-tools.db"));
        // A fetch of either chat gets an empty 404, so the server supplies no row and the tests
        // work with the stored ones.
        server.on("GET", QStringLiteral("/api/v1/chats/%1").arg(kGroup), Reply::empty(404));
        server.on("GET", QStringLiteral("/api/v1/chats/%1").arg(kDirect), Reply::empty(404));
        putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"}, {"member_count", 3},
                             {"members", members()}});
        putChat(kDirect, Json{{"id", kDirect}, {"type", "direct"},
                              {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}},
                              {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                       Json{{"member_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}})}});
    }
    // The theme is built light once more at the end, so a test that switched it does not affect
    // the next one. The pages go before the session they were built on.
    void TearDown() override {
        screen.clear();
        navigator.reset();
        screens::settle();
        MessageListView::setAnimationsForTest(true);
        SessionHarness::TearDown();
        buildTheme(false);
    }

    static Json members() {
        return Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                            Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}},
                            Json{{"member_id", 3}, {"user_id", 3}, {"username", "cal"}, {"display_name", "Cal Ortiz"}}});
    }
    // Loading the cached chats again after the write is what brings the new row into the session;
    // the store alone is not enough for chatById().
    void putChat(qint64 id, Json row) {
        await(store->putChat(id, std::move(row)));
        await(session->loadCachedChats());
    }
    // A row has either "mine" or a sender, here bea as member 2. The default time is the same for
    // all rows, so a test that depends on their order has to pass its own "at" in the extra keys,
    // which are merged last.
    void putMessage(qint64 chatId, const QString& id, const QString& body, bool mine = false, Json extra = Json::object()) {
        Json r{{"id", id.toStdString()}, {"chat_id", chatId}, {"kind", "text"}, {"at", "2026-12-17T11:00:00Z"},
               {"body", body.toStdString()}, {"status", 3}};
        if (mine) r["mine"] = true;
        else r["from"] = 2;
        r.update(extra);
        await(store->putMessage(r));
    }

    // The home page lies under the chat, so the chat is not the only route. A second call replaces
    // the navigator and the earlier screen with it.
    ChatScreen& show(qint64 chatId, QSize size = {1280, 800}) {
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = new ChatScreen(*session, chatId);
        screen = page;
        navigator->push(page, QStringLiteral("chat"));
        navigator->resize(size);
        navigator->show();
        settle();
        return *page;
    }
    void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            waitUntil([] { return false; }, 5);
        }
    }
    // Waits until the condition holds, settling in between; false when it never did.
    bool until(const std::function<bool()>& condition, int rounds = 200) {
        // With 200 rounds of 5 ms this gives up after about a second plus the settling. The
        // condition is tried once more after the last wait, so a change made by that round still
        // counts.
        for (int i = 0; i < rounds; ++i) {
            if (condition()) return true;
            screens::settle();
            waitUntil([] { return false; }, 5);
        }
        return condition();
    }
    template <class T = QWidget>
    T* find(const char* name) const {
        return navigator ? navigator->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    bool visible(const char* name) const {
        QWidget* widget = find(name);
        return widget && widget->isVisible();
    }
    void click(const char* name) {
        QWidget* widget = find(name);
        // A failed assertion leaves this helper but not the test that called it, which runs on
        // with the failure recorded.
        ASSERT_NE(widget, nullptr) << name;
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
    }
    QString toastText() const {
        // Takes the last box in child order; an empty string can mean that there is no box.
        const QList<PopupBox*> boxes = navigator->findChildren<PopupBox*>();
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
    QStringList routeNames() const {
        QStringList names;
        for (Route* route : navigator->routes()) names << route->name();
        return names;
    }
    // Opens the top bar's "More" menu; none when it did not open.
    PopupMenu* openChatMenu() {
        click("chat-menu");
        until([&] { return find<PopupMenu>("chat-menu-list") != nullptr; });
        return find<PopupMenu>("chat-menu-list");
    }
    // The entries of the top bar's "More" menu, by text; the menu is closed again.
    QStringList menuTexts() {
        QStringList texts;
        PopupMenu* menu = openChatMenu();
        if (!menu) return texts;
        // The names are copied while the menu is open, since its buttons need not outlive the pop
        // below.
        for (QAbstractButton* row : menu->findChildren<QAbstractButton*>()) texts << row->accessibleName();
        navigator->pop();
        // Without this wait the next openChatMenu() could find the menu that is still closing.
        until([&] { return find<PopupMenu>("chat-menu-list") == nullptr; });
        return texts;
    }
    void chooseMenu(const char* entryName) {
        // The entry is given by its object name, not by the text that menuTexts() returns.
        ASSERT_NE(openChatMenu(), nullptr);
        click(entryName);
    }
    Json local(qint64 chatId) const {
        // An unknown chat gives an empty object, the same as a chat with no local settings.
        const std::optional<ChatInfo> chat = session->chatById(chatId);
        return chat ? chat->local() : Json::object();
    }

    std::unique_ptr<Navigator> navigator;
    QPointer<ChatScreen> screen;
};

}  // namespace test
