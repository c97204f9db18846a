// A group run from the owner's details page through the local server: a member added, made an admin and
// removed, each change and its line reaching the other members.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/chats/details/member_list.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::waitUntil;

// Four accounts on one local server. Ann owns the group and has the only window; Bob and Cat are
// members watched through their sessions alone. Dan starts outside the group and gets no session,
// since the tests need only his account.
class ChatDetailsLive : public test::DevServerPeopleTest {
protected:
    test::Side ann, bob, cat, dan;
    qint64 chatId = 0;
    std::unique_ptr<Navigator> window;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cat, QStringLiteral("cat"));
        addPerson(dan, QStringLiteral("dan"));
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Allotment"), ann.userId,
                                        {bob.userId, cat.userId}).id;
        // Opened after the group was added, so the server already has it when the sessions start.
        for (test::Side* side : {&ann, &bob, &cat}) openSession(*side);
    }
    void TearDown() override {
        hideToasts();
        // The page works on Ann's session, so the window goes before the sides are closed, and
        // settling lets its leftovers finish. The base tears down last, after every side.
        window.reset();
        screens::settle();
        for (test::Side* side : {&ann, &bob, &cat, &dan}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Ann's details page of the chat over a first page.
    void showInfo(qint64 id) {
        // A second call replaces the window, so widget pointers from an earlier one are dead
        // afterwards.
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        window->push(new ChatInfoScreen(*ann.session, id), QStringLiteral("chat-info"));
        window->resize(1280, 800);
        window->show();
        screens::settle();
    }
    template <class T = QWidget>
    T* find(const QString& name) const {
        // findChildren also returns hidden widgets, such as those of a covered page, so only a
        // visible match counts.
        for (T* found : window->findChildren<T*>(name))
            if (found->isVisible()) return found;
        return nullptr;
    }
    // Presses the options button on the member's row of the member list.
    void clickMenuOf(qint64 memberId) {
        // Set inside the wait and used after it. The wait ends only when the list is visible and
        // its model holds the member, which can be some time after the page opens.
        MemberListView* list = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            list = find<MemberListView>(QStringLiteral("info-members"));
            return list && list->members()->rowOf(memberId) >= 0;
        }));
        screens::settle();
        // The row is asked for again, since settling may have moved it. An empty rectangle means
        // the member has no options, and the press goes to the viewport because the button is not
        // a widget of its own.
        const QRect menu = list->menuRect(list->members()->rowOf(memberId));
        ASSERT_FALSE(menu.isEmpty());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, menu.center());
        screens::settle();
    }
    void click(const QString& name) {
        // Dialogs open some time after the press that asks for them, so the button is waited for.
        ASSERT_TRUE(waitUntil([&] { return find<QAbstractButton>(name) != nullptr; })) << name.toStdString();
        find<QAbstractButton>(name)->click();
        screens::settle();
    }
    // Dan's member id in the chat as a side sees it, or none.
    static std::optional<qint64> danIn(const test::Side& side, qint64 chatId, QString* role = nullptr) {
        // None means either that the side does not know the chat or that Dan is not in it. The
        // role is written only when he is found, so otherwise the caller's string keeps its old
        // value.
        const std::optional<ChatInfo> chat = side.session->chatById(chatId);
        if (!chat) return std::nullopt;
        for (const Member& member : chat->members())
            if (member.username() == QStringLiteral("dan")) {
                if (role) *role = member.role();
                return json::optInt(member.map(), "member_id");
            }
        return std::nullopt;
    }
    // Pulls the side until the check holds.
    static bool pullUntil(test::Side& side, const std::function<bool()>& check) {
        // At most 20 pulls. The inner wait has a condition that is never true, which makes it a
        // pause of about 50 ms that keeps events running; the check after the loop covers the last
        // pause.
        for (int i = 0; i < 20; ++i) {
            await(side.session->pull());
            if (check()) return true;
            waitUntil([] { return false; }, 50);
        }
        return check();
    }
    static bool hasLine(test::Side& side, qint64 chatId, const QString& text) {
        for (const QString& body : side.bodies(chatId))
            if (body.contains(text)) return true;
        return false;
    }
};

}  // namespace

TEST_F(ChatDetailsLive, AddPromoteAndRemoveReachTheOthers) {
    showInfo(chatId);

    // Added.
    click("info-add");
    ASSERT_TRUE(waitUntil([&] { return find<TextField>("add-username") != nullptr; }));
    // Typed with an at-sign, while the member's username is compared as plain "dan".
    find<TextField>("add-username")->setText(QStringLiteral("@dan"));
    click("add-people-ok");
    ASSERT_TRUE(waitUntil([&] { return danIn(ann, chatId).has_value(); }, 15000));
    // His member id in this chat, not his user id; the rows of the member list are found by it.
    const qint64 danId = *danIn(ann, chatId);
    for (test::Side* side : {&bob, &cat}) {
        SCOPED_TRACE(side->name.toStdString());
        // Both parts must hold in the same check, so a pull that brings only the new member or
        // only the line is not enough.
        EXPECT_TRUE(pullUntil(*side, [&] { return danIn(*side, chatId) && hasLine(*side, chatId, "added @dan"); }));
    }

    // Made an admin through the member's options.
    clickMenuOf(danId);
    click("member-option-admin");
    QString role;
    ASSERT_TRUE(waitUntil([&] { return danIn(ann, chatId, &role) && role == "admin"; }, 15000));
    for (test::Side* side : {&bob, &cat}) {
        SCOPED_TRACE(side->name.toStdString());
        EXPECT_TRUE(pullUntil(*side, [&] {
            QString seen;
            return danIn(*side, chatId, &seen) && seen == "admin" && hasLine(*side, chatId, "an admin");
        }));
    }
    screens::save(window.get(), QStringLiteral("chats-details-live-admin"), {1280, 800});

    // Removed, after the question.
    clickMenuOf(danId);
    click("member-option-remove");
    click("confirm-yes");
    ASSERT_TRUE(waitUntil([&] { return !danIn(ann, chatId).has_value(); }, 15000));
    for (test::Side* side : {&bob, &cat}) {
        SCOPED_TRACE(side->name.toStdString());
        EXPECT_TRUE(pullUntil(*side, [&] { return !danIn(*side, chatId) && hasLine(*side, chatId, "removed "); }));
    }
}

// The details of a person chat list the groups both are in, from the chats as the server lists them, and a
// tap opens the group's chat.
TEST_F(ChatDetailsLive, APersonChatShowsTheGroupsInCommon) {
    // Allotment has Ann and Bob, and "Without Bob" has only Ann and Cat, so exactly one group is
    // in common.
    const qint64 direct = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    server.state().addChat(QStringLiteral("group"), QStringLiteral("Without Bob"), ann.userId, {cat.userId});
    // Ann's session was opened before these two chats existed, so it has to ask the server for the
    // list again.
    await(ann.session->refreshChats());
    ASSERT_TRUE(ann.session->chatById(direct).has_value());
    showInfo(direct);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("info-common")) != nullptr; }));
    // Case is ignored, so a heading shown in capitals matches too.
    EXPECT_TRUE(find<SectionTitle>(QStringLiteral("info-common"))->label()->text().contains("1 group in common", Qt::CaseInsensitive));
    EXPECT_NE(find(QStringLiteral("info-common-%1").arg(chatId)), nullptr);
    click(QStringLiteral("info-common-%1").arg(chatId));
    ASSERT_TRUE(waitUntil([&] { return window->top() && window->top()->name() == QStringLiteral("chat"); }));
}
