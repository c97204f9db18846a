// The chat details page over a scripted server: which rows each kind of chat shows, the member options,
// the name and description dialogs, leaving and deleting, the hidden-chats row, and the group flows with
// their requests (photo, add, invite, join requests, past members). Pictures of every kind of chat and of
// each flow's dialogs in both themes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>

#include "core/app/bug_log.h"
#include "core/chat/aliases.h"
#include "core/chat/labels.h"
#include "ui/chats/details/details_rules.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/chats/details/group_flows.h"
#include "ui/chats/details/member_list.h"
#include "ui/chats/vault_entry.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/menu.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/safety/family.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// My own entry, marked by "you"; both its member id and its user id are 1.
Json me(const char* role = "owner") {
    return Json{{"member_id", 1}, {"user_id", 1}, {"you", true}, {"username", "alice"}, {"role", role}};
}
// The member id belongs to the chat and the user id to the account. They differ for the others, 2
// and 7 for maya, so mixing them up shows.
Json person(qint64 memberId, qint64 userId, const char* username, const char* name, const char* role = "member") {
    return Json{{"member_id", memberId}, {"user_id", userId}, {"username", username}, {"display_name", name}, {"role", role}};
}

Json personChat() {
    return Json{{"id", 1},
                {"type", "direct"},
                {"other", {{"user_id", 7}, {"username", "maya"}, {"display_name", "Maya Lind"}, {"about", "Out on the hills"}}},
                {"members", Json::array({me("member"), person(2, 7, "maya", "Maya Lind")})}};
}

// A group of alice, bob (admin) and carol with my role and extra keys.
Json groupChat(qint64 id, const char* myRole, Json extra = Json::object()) {
    Json chat{{"id", id},
              {"type", "group"},
              {"title", "Weekend hikers"},
              {"description", "Saturday walks, weather allowing."},
              {"my_role", myRole},
              {"member_count", 3},
              {"members", Json::array({me(myRole), person(2, 7, "maya", "Maya Lind", std::string(myRole) == "owner" ? "admin" : "owner"),
                                       person(3, 8, "carol", "Carol Hay")})}};
    // Extra keys replace whole values and are not merged into them, so a case can override the
    // title, the description or the count.
    for (const auto& [key, value] : extra.items()) chat[key] = value;
    return chat;
}

// Runs the details page on a fixture's scripted server. Helpers find rows by name, whether they
// are widgets or entries of the member list, and answer the dialogs that the page's tasks wait on.
class ChatInfoTest : public test::ChatsFixture {
protected:
    void TearDown() override {
        // The hooks are global and outlive the test, and some lambdas set here hold references to
        // a test's local variables, so they must not stay behind. ChatInfoHooks and VaultEntry are
        // not restored here; a test that sets one clears it itself.
        hideToasts();
        GroupFlowHooks::pickImage = saved.pick;
        GroupFlowHooks::openUrl = saved.open;
        GroupFlowHooks::share = saved.share;
        GroupFlowHooks::sendHistory = {};
        test::ChatsFixture::TearDown();
    }

    // The details page of the chat over a first page, as the chat screen opens it.
    ChatInfoScreen* showInfo(qint64 chatId, QSize size = {1280, 800}) {
        // The previous navigator goes with its pages, so a page pointer from an earlier call is
        // dead after the next one.
        navigator = std::make_unique<Navigator>();
        // Gives the details page something to return to; after leaving, this is the one route
        // left.
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = new ChatInfoScreen(*state, chatId);
        infoRoute = navigator->push(page, QStringLiteral("chat-info"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
        return page;
    }
    template <class T = QWidget>
    T* find(const QString& name) const {
        // Covered pages stay in the tree, so a name may match hidden widgets; the first visible
        // one is taken.
        for (T* found : navigator->findChildren<T*>(name))
            if (found->isVisible()) return found;
        return nullptr;
    }
    // "member-<id>" and "member-menu-<id>" name a member's row and its options button in the member list.
    std::optional<std::pair<MemberListView*, int>> memberRow(const QString& name, bool* menu = nullptr) const {
        // "member-3" asks for the row of member 3 and "member-menu-3" for its options button. The
        // anchors keep out names such as "member-options" and "info-member-count".
        static const QRegularExpression pattern(QStringLiteral("^member-(menu-)?(\\d+)$"));
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch()) return std::nullopt;
        if (menu) *menu = !match.captured(1).isEmpty();
        auto* list = find<MemberListView>(QStringLiteral("info-members"));
        // The list may be null here, always together with row -1, so callers check the row before
        // they use the list.
        const int row = list ? list->members()->rowOf(match.captured(2).toLongLong()) : -1;
        return std::make_pair(list, row);
    }
    bool has(const QString& name) const {
        bool menu = false;
        // For an options button the row alone is not enough: a member without options has an empty
        // rectangle there.
        if (const auto member = memberRow(name, &menu))
            return member->second >= 0 && (!menu || !member->first->menuRect(member->second).isEmpty());
        return find(name) != nullptr;
    }
    void click(const QString& name) {
        // Both spellings press the options button. The press is sent to the viewport, as a row of
        // the list is not a widget, and the check comes first because the list may be null.
        if (const auto member = memberRow(name)) {
            ASSERT_TRUE(has(name)) << name.toStdString();
            QTest::mouseClick(member->first->viewport(), Qt::LeftButton, {},
                              member->first->menuRect(member->second).center());
            screens::settle();
            return;
        }
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
        screens::settle();
    }
    // Waits for a row of either sort, but a member's row has no widget, so for such names the
    // result is null even when the row is there.
    QWidget* waitFor(const QString& name) {
        EXPECT_TRUE(waitUntil([&] { return has(name); })) << name.toStdString();
        screens::settle();
        return find(name);
    }
    // Empty while no toast is up, so a wait can poll it.
    QString toastText() const { return currentPopup() ? currentPopup()->text() : QString(); }
    // No value presses Cancel. An empty QString is still an answer: it is typed in and confirmed,
    // which is how a text gets cleared.
    void answerAsk(const std::optional<QString>& text) {
        ASSERT_TRUE(waitUntil([&] { return test::ChatsFixture::navigator && find("ask-text") != nullptr; }));
        QWidget* card = find("ask-text");
        if (text) {
            // The dialog holds a one-line field or a larger box, and whichever is there is filled,
            // so names and descriptions share this helper.
            if (auto* line = card->findChild<QLineEdit*>()) line->setText(*text);
            if (auto* box = card->findChild<QPlainTextEdit*>()) box->setPlainText(*text);
            card->findChild<QAbstractButton*>("ask-text-ok")->click();
        } else {
            card->findChild<QAbstractButton*>("ask-text-cancel")->click();
        }
        screens::settle();
    }
    void answerConfirm(bool yes) {
        ASSERT_NE(waitFor("confirm"), nullptr);
        click(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
    }

    // The initialisers copy the hooks when the fixture object is made, which happens anew for each
    // test before its body runs.
    struct Saved {
        decltype(GroupFlowHooks::pickImage) pick = GroupFlowHooks::pickImage;
        decltype(GroupFlowHooks::openUrl) open = GroupFlowHooks::openUrl;
        decltype(GroupFlowHooks::share) share = GroupFlowHooks::share;
    } saved;
    // Turns null when the route is deleted, so a test can still ask about it after the page was
    // left.
    QPointer<Route> infoRoute;
};

}  // namespace

TEST_F(ChatInfoTest, EachKindOfChatShowsItsRows) {
    struct Case {
        const char* what;
        Json chat;
        QStringList shown;
        QStringList absent;
    };
    const QList<Case> cases{
        {"person", personChat(),
         {"info-alias", "info-about", "info-safety", "info-block", "info-report"},
         {"info-member-count", "member-1", "info-role", "info-leave", "info-add", "info-invite", "info-rename",
          "info-description", "info-camera"}},
        {"notes (direct)", Json{{"id", 2}, {"type", "direct"}, {"solo", true}, {"title", "Notes"}, {"members", Json::array({me("owner")})}},
         {"info-role", "info-member-count", "member-1", "info-report"},
         {"info-leave", "info-invite", "info-rename", "info-add", "info-safety", "info-block", "info-camera"}},
        {"notes (group)", Json{{"id", 3}, {"type", "group"}, {"solo", true}, {"title", "Notes"}, {"my_role", "owner"},
                               {"members", Json::array({me("owner")})}},
         {"info-role", "info-member-count", "info-add", "info-rename"},
         {"info-leave", "info-invite", "info-requests", "info-camera"}},
        {"group as owner", groupChat(4, "owner"),
         {"info-camera", "info-rename", "info-description", "info-role", "info-member-count", "info-add", "info-invite",
          "info-requests", "info-past", "info-leave", "info-safety", "member-menu-2", "member-menu-3"},
         {"info-block", "info-alias", "member-menu-1", "info-delete"}},
        {"group as admin", groupChat(5, "admin"),
         {"info-add", "info-invite", "info-rename", "member-menu-3", "info-leave"},
         {"member-menu-1", "member-menu-2"}},
        {"group as admin, policy locked", groupChat(6, "admin", Json{{"locked", true}}),
         {"member-menu-3", "info-leave"},
         {"info-add", "info-invite", "info-requests", "info-past", "info-rename", "info-camera", "member-menu-2"}},
        {"group as member", groupChat(7, "member"),
         {"info-leave", "info-description", "info-member-count"},
         {"info-add", "info-invite", "info-rename", "member-menu-2", "member-menu-3"}},
        {"announcement", groupChat(8, "owner", Json{{"announce", true}}), {"info-invite", "info-leave"}, {}},
        {"call link", groupChat(9, "owner", Json{{"call_link", true}, {"title", "Friday call"}}), {"info-invite", "info-leave"}, {}},
        {"removed from it", groupChat(10, "admin", Json{{"local", {{"left", true}}}}),
         {"info-delete", "info-member-count"},
         {"info-leave", "info-add", "info-invite", "info-rename", "member-menu-3"}},
    };
    // All chats go in before the single load, under different ids, so each page opens from the
    // same session.
    for (const Case& c : cases) addChat(c.chat);
    await(session().loadCachedChats());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        showInfo(c.chat.at("id").get<qint64>());
        for (const QString& name : c.shown) EXPECT_TRUE(has(name)) << name.toStdString();
        for (const QString& name : c.absent) EXPECT_FALSE(has(name)) << name.toStdString();
    }
    // An unknown chat shows only that it is not there.
    showInfo(404);
    EXPECT_TRUE(has("info-not-found"));
    EXPECT_FALSE(has("info-report"));
}

TEST_F(ChatInfoTest, CountsGroupsInCommonAndMembers) {
    // Taken out on purpose: the three members stay in the chat, and only the count is gone.
    Json noCount = groupChat(4, "owner");
    noCount.erase("member_count");
    Json other = groupChat(5, "member", Json{{"title", "Book club"}});
    // Hidden in the vault. maya is in all three groups, yet this one must be neither counted nor
    // listed, which leaves two.
    Json hidden = groupChat(6, "member", Json{{"title", "Secret"}, {"local", {{"vault", true}}}});
    addChats({personChat(), noCount, other, hidden});
    showInfo(1);
    ASSERT_TRUE(has("info-common"));
    EXPECT_TRUE(find<SectionTitle>("info-common")->label()->text().contains("2 groups in common", Qt::CaseInsensitive));
    EXPECT_TRUE(has("info-common-4"));
    EXPECT_TRUE(has("info-common-5"));
    EXPECT_FALSE(has("info-common-6"));
    EXPECT_EQ(details::groupsInCommonLabel(2), "2 groups in common");
    EXPECT_EQ(details::groupsInCommonLabel(1), "1 group in common");
    // Without a count the heading reads one member.
    showInfo(4);
    // The group lists three members and still reads as one: a missing count is not made up from
    // the list.
    EXPECT_EQ(details::memberCountLabel(*session().chatById(4)), "1 member");
}

TEST_F(ChatInfoTest, MemberOptionsFollowTheRoles) {
    // The rules are asked directly, with chats made on the spot and no page or session.
    const ChatInfo owner(groupChat(4, "owner"));
    const ChatInfo admin(groupChat(5, "admin"));
    const ChatInfo locked(groupChat(6, "admin", Json{{"locked", true}}));
    // The texts are joined in order, so the order of the options is checked too. An unknown member
    // id gives an empty text, like a member without options.
    const auto texts = [](const ChatInfo& chat, qint64 memberId) {
        QStringList out;
        for (const Member& member : chat.members())
            if (json::optInt(member.map(), "member_id") == memberId)
                for (const details::MemberOption& option : details::memberOptions(chat, member)) out << option.text;
        return out.join(QLatin1Char('/'));
    };
    // maya is an admin in this chat, so the first option takes the role away; carol is a plain
    // member, so hers gives it.
    EXPECT_EQ(texts(owner, 2), "Remove admin/Make owner/Remove from group");
    EXPECT_EQ(texts(owner, 3), "Make admin/Make owner/Remove from group");
    EXPECT_EQ(texts(owner, 1), "");                   // my own row
    EXPECT_EQ(texts(admin, 2), "");                   // the owner's row
    EXPECT_EQ(texts(admin, 3), "Remove from group");  // an admin on a member
    // The lock takes the group's editing rows from an admin, but removing a member remains.
    EXPECT_EQ(texts(locked, 3), "Remove from group");
}

TEST_F(ChatInfoTest, RenameDescriptionAndAlias) {
    addChats({groupChat(4, "owner"), personChat()});
    // Each reply lays the sent keys over a fresh chat, so an earlier change is not remembered by
    // the scripted server.
    server.on("PATCH", "/api/v1/chats/4", [](const test::Request& request) {
        Json chat = groupChat(4, "owner");
        const Json body = request.json();
        for (const auto& [key, value] : body.items()) chat[key] = value;
        return Reply::json(Json{{"chat", chat}});
    });
    ChatInfoScreen* page = showInfo(4);
    // A blank name makes no call.
    BugLog::runUncaught(page->rename());
    answerAsk(QStringLiteral("   "));
    EXPECT_EQ(server.count("PATCH", "/api/v1/chats/4"), 0);
    // The task is started and not awaited, since it stops at the dialog that answerAsk then fills
    // in and closes.
    BugLog::runUncaught(page->rename());
    answerAsk(QStringLiteral("  Hill walkers "));
    ASSERT_TRUE(waitUntil([&] { return server.count("PATCH", "/api/v1/chats/4") == 1; }));
    // The whole body is compared: the title is trimmed, and no other key goes along.
    EXPECT_EQ(server.requests("PATCH", "/api/v1/chats/4")[0].json(), Json({{"title", "Hill walkers"}}));
    // The label is looked up anew on each turn and may be missing for a while as the page takes in
    // the reply.
    ASSERT_TRUE(waitUntil([&] { return find<TextLabel>("info-name") && find<TextLabel>("info-name")->text() == "Hill walkers"; }));
    // An emptied description is removed.
    BugLog::runUncaught(page->editDescription());
    answerAsk(QStringLiteral(" "));
    ASSERT_TRUE(waitUntil([&] { return server.count("PATCH", "/api/v1/chats/4") == 2; }));
    // Clearing is sent as an explicit null, neither as an empty string nor by leaving the key out.
    EXPECT_EQ(server.requests("PATCH", "/api/v1/chats/4")[1].json(), Json({{"description", nullptr}}));
    // An alias is set, and an empty one clears it.
    ChatInfoScreen* personPage = showInfo(1);
    BugLog::runUncaught(personPage->editAlias(QStringLiteral("maya")));
    answerAsk(QStringLiteral(" Mum "));
    // The alias is kept under the username and trimmed, so " Mum " becomes "Mum".
    EXPECT_EQ(Aliases::of(QStringLiteral("maya")), QStringLiteral("Mum"));
    ASSERT_TRUE(waitUntil([&] { return find<Tile>("info-alias") && find<Tile>("info-alias")->title() == "Name you gave them: Mum"; }));
    BugLog::runUncaught(personPage->editAlias(QStringLiteral("maya")));
    // An empty answer, not a cancel: passing no value would press the other button.
    answerAsk(QString());
    EXPECT_EQ(Aliases::of(QStringLiteral("maya")), std::nullopt);
}

TEST_F(ChatInfoTest, LeavingGoesBackOnlyOnSuccessAndARemovedChatIsDeletedHere) {
    addChats({groupChat(4, "member"), groupChat(10, "admin", Json{{"local", {{"left", true}}}})});
    // The first try gets a server error and the second succeeds, so both outcomes run on the same
    // page.
    server.onSequence("POST", "/api/v1/chats/4/leave",
                      {Reply::json(Json{{"error", "Try again later."}}, 500), Reply::json(Json::object())});
    ChatInfoScreen* page = showInfo(4);
    BugLog::runUncaught(page->leave());
    answerConfirm(true);
    // The toast is awaited as well as the request. The request alone would not show that the
    // failed reply had been dealt with before the route is checked.
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/chats/4/leave") == 1 && !toastText().isEmpty(); }));
    EXPECT_TRUE(infoRoute && infoRoute->isActive());
    hideToasts();
    BugLog::runUncaught(page->leave());
    answerConfirm(true);
    // The route may be gone altogether or only inactive, depending on how far its removal has
    // come.
    ASSERT_TRUE(waitUntil([&] { return infoRoute.isNull() || !infoRoute->isActive(); }));
    EXPECT_EQ(navigator->routes().size(), 1);

    // Removed from a group: the delete asks nothing of the server and the chat goes from this device.
    ChatInfoScreen* removed = showInfo(10);
    addMessage(10, "m1", "old news", test::at(1, 9));
    BugLog::runUncaught(removed->deleteChat());
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return !session().chatById(10); }));
    EXPECT_EQ(server.count("POST", "/api/v1/chats/10/leave"), 0);
    // The stored message has to go too, not just the chat's entry.
    EXPECT_TRUE(await(session().messages(10)).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return navigator->routes().size() == 1; }));
    EXPECT_EQ(toastText(), "Chat deleted.");
}

// "Lock this chat" and the hidden chats row lead to screens of their own; each shows once it can do
// something: the lock with the app lock on (or its settings given), the vault row with a vault or its screen.
TEST_F(ChatInfoTest, TheDeviceRowsShowOnlyWhereTheyLead) {
    addChats({personChat()});
    showInfo(1);
    EXPECT_FALSE(has("info-lock"));
    EXPECT_FALSE(has("info-vault"));
    EXPECT_TRUE(has("info-wipe"));

    // The hooks do nothing, as only their presence is needed for the rows to show.
    ChatInfoHooks::openLocks = [](QWidget*, AppState&) -> QCoro::Task<void> { co_return; };
    VaultEntry::screen = [](QWidget*, AppState&, bool) -> QCoro::Task<void> { co_return; };
    // The page is opened again, because the first one was built before the hooks were set.
    showInfo(1);
    EXPECT_TRUE(has("info-lock"));
    EXPECT_TRUE(has("info-vault"));
    // Cleared so that the rows below owe their place to the app lock and the vault alone.
    ChatInfoHooks::openLocks = {};
    VaultEntry::screen = nullptr;

    // With the app lock on the switch works by itself; with a vault set up the chat can be hidden.
    LockConfig config = state->lockConfig();
    // Only this field of the copied settings changes; the rest is handed back as it was.
    config.enabled = true;
    await(state->updateLock(config));
    await(session().createVault(QStringLiteral("2468")));
    showInfo(1);
    EXPECT_TRUE(has("info-lock"));
    EXPECT_TRUE(has("info-vault"));
    // With no hook set, the press has to change the chat's own "lock" flag in its local part.
    find<SwitchTile>("info-lock")->click();
    ASSERT_TRUE(waitUntil([&] { return json::flag(session().chatById(1)->local(), "lock"); }));
}

TEST_F(ChatInfoTest, HidingWithoutAVaultAsksToSetOneUp) {
    // Chat 4 is in plain view and chat 5 already hidden, so the same call takes the two opposite
    // ways.
    addChats({groupChat(4, "member"), groupChat(5, "member", Json{{"local", {{"vault", true}}}})});
    ChatInfoScreen* page = showInfo(4);
    BugLog::runUncaught(page->hideOrShow());
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Set up hidden chats first."; }));
    EXPECT_TRUE(infoRoute && infoRoute->isActive());
    hideToasts();
    // A hidden chat with the vault closed: a cancelled PIN is a wrong PIN.
    ChatInfoHooks::unlockArea = [](QWidget*, QString, QString) -> QCoro::Task<bool> { co_return true; };
    ChatInfoScreen* hidden = showInfo(5);
    BugLog::runUncaught(hidden->hideOrShow());
    // The area check was answered with true, so the PIN question is what is left; no value presses
    // Cancel.
    answerAsk(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Wrong vault PIN"; }));
    ChatInfoHooks::unlockArea = {};
}

TEST_F(ChatInfoTest, GroupPhotoIsWrittenAfreshAndHeldToTwoMegabytes) {
    addChats({groupChat(4, "owner")});
    server.on("POST", "/api/v1/chats/4/avatar", Reply::json(Json::object()));
    // The picture's version changes once one went up.
    server.on("GET", "/api/v1/chats/4", [this](const test::Request&) {
        // Answers by the uploads seen so far: the chat has no picture at first and version 2 once
        // one was posted.
        const bool uploaded = server.count("POST", "/api/v1/chats/4/avatar") > 0;
        return Reply::json(Json{{"chat", groupChat(4, "owner", uploaded ? Json{{"avatar", 2}} : Json::object())}});
    });
    // A JPEG carrying a place and a comment.
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    // Saved as text inside the JPEG, standing in for what a camera or a person may have put into a
    // photo.
    picture.setText(QStringLiteral("Description"), QStringLiteral("GPS 51.5007 -0.1246 at home"));
    QByteArray jpeg;
    {
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&out, "JPEG", 90));
    }
    // Shows that the text really is in the file. Without this, its absence from the upload would
    // prove nothing.
    ASSERT_TRUE(jpeg.contains("51.5007"));
    QTemporaryDir files;
    // Zeros are added up to the wanted size. They follow the end of the JPEG data, so the picture
    // still decodes while the file has exactly the size under test; longer data is not cut.
    const auto write = [&](const QString& name, const QByteArray& bytes, qint64 size) {
        QFile file(files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray padded = bytes;
        if (padded.size() < size) padded.append(QByteArray(size - padded.size(), '\0'));
        file.write(padded);
        return PickedFile{file.fileName(), name, size};
    };
    // The hook holds this by reference, so each step changes the picked file without setting the
    // hook again.
    std::optional<PickedFile> next;
    GroupFlowHooks::pickImage = [&next](QWidget*) -> QCoro::Task<std::optional<PickedFile>> { co_return next; };
    showInfo(4);

    // One byte over 2 MiB is refused before anything is read.
    next = write("big.jpg", jpeg, details::kMaxPhotoBytes + 1);
    click("info-picture");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Pick a photo under 2 MB."; }));
    hideToasts();
    // Exactly 2 MiB goes, written afresh: the place and the comment stay here.
    next = write("beach.jpeg", jpeg, details::kMaxPhotoBytes);
    click("info-picture");
    // A longer wait than elsewhere, as the picture is decoded and encoded before it is sent.
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/chats/4/avatar") == 1; }, 10000));
    const QList<test::Part> parts = server.requests("POST", "/api/v1/chats/4/avatar")[0].parts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].name, "photo");
    // The ending changes from "jpeg" to "jpg" along with the fresh file.
    EXPECT_EQ(parts[0].filename, "beach.jpg");
    EXPECT_FALSE(parts[0].data.contains("51.5007"));
    // The picked file is padded to the full limit, so passing it through unchanged would go far
    // beyond this size.
    EXPECT_LT(parts[0].data.size(), 200'000);
    // QBuffer takes a pointer to non-const data, though it is only read here. The list of parts
    // must stay alive as long as the reader.
    QBuffer source(const_cast<QByteArray*>(&parts[0].data));
    QImageReader reader(&source);
    // Writing it afresh keeps the dimensions and drops the text entries.
    EXPECT_EQ(reader.size(), QSize(640, 480));
    EXPECT_TRUE(reader.textKeys().isEmpty());
    // With a picture, the tap first offers to change or remove it.
    ASSERT_TRUE(waitUntil([&] { return session().chatById(4)->avatarVersion() == 2; }));
    server.on("DELETE", "/api/v1/chats/4/avatar", Reply::json(Json::object()));
    // The session knows version 2 by now, so this press leads to the sheet and not straight to the
    // file picker.
    click("info-picture");
    ASSERT_NE(waitFor("group-photo-sheet"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-details-photo-sheet"), {1280, 800});
    click("group-photo-remove");
    ASSERT_TRUE(waitUntil([&] { return server.count("DELETE", "/api/v1/chats/4/avatar") == 1; }));
}

TEST_F(ChatInfoTest, AddingPeople) {
    // 19 and 20 lie on either side of the family limit: one place left, and none. The figure comes
    // from member_count, as both chats list only three members.
    Json family = groupChat(4, "owner", Json{{"family", true}, {"member_count", 19}});
    Json full = groupChat(5, "owner", Json{{"family", true}, {"member_count", 20}});
    addChats({family, full});
    server.on("POST", "/api/v1/chats/4/members", Reply::json(Json::object()));
    server.on("GET", "/api/v1/chats/4", Reply::json(Json{{"chat", family}}));
    showInfo(5);
    click("info-add");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "A family group can have up to 20 people. Remove someone first."; }));
    // The full group is turned away before the dialog opens.
    EXPECT_FALSE(has("add-people"));
    hideToasts();

    showInfo(4);
    click("info-add");
    ASSERT_NE(waitFor("add-people"), nullptr);
    EXPECT_EQ(find<TextLabel>("add-family-note")->text(), "A family group can have up to 20 people (19 now).");
    EXPECT_FALSE(has("history-choice"));  // no history is offered without a way to send it
    screens::save(navigator.get(), QStringLiteral("chats-details-add-dialog"), {1280, 800});
    // Only blanks and at-signs keep the dialog open.
    find<TextField>("add-username")->setText(QStringLiteral(" @ "));
    click("add-people-ok");
    EXPECT_TRUE(has("add-people"));
    // The at-sign and the blanks around the name are dropped, so "@ bob " is sent as "bob".
    find<TextField>("add-username")->setText(QStringLiteral("@ bob "));
    click("add-people-ok");
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/chats/4/members") == 1; }));
    // A single name still goes as a list.
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/4/members")[0].json(), Json({{"usernames", {"bob"}}}));
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Added"; }));

    // A group that shares its history offers the choice when the history can be sent.
    hideToasts();
    QString sentMode;
    GroupFlowHooks::sendHistory = [&sentMode](QWidget*, Session&, qint64, QString, QString mode, QString) -> QCoro::Task<void> {
        sentMode = mode;
        co_return;
    };
    // The choice needs both the policy of the group and the hook to send with; chat 4 was shown
    // with neither.
    Json sharing = groupChat(6, "owner", Json{{"policy", {{"history_for_new_members", true}}}});
    addChats({sharing});
    server.on("POST", "/api/v1/chats/6/members", Reply::json(Json::object()));
    server.on("GET", "/api/v1/chats/6", Reply::json(Json{{"chat", sharing}}));
    showInfo(6);
    click("info-add");
    ASSERT_NE(waitFor("history-choice"), nullptr);
    EXPECT_TRUE(find<Chip>("history-all")->isChecked());
    click("history-30");
    screens::save(navigator.get(), QStringLiteral("chats-details-add-history"), {1280, 800});
    find<TextField>("add-username")->setText(QStringLiteral("dan"));
    click("add-people-ok");
    // Picking 30 in place of the preset "all" has to reach the hook as the mode "30".
    ASSERT_TRUE(waitUntil([&] { return sentMode == "30"; }));
}

TEST_F(ChatInfoTest, InviteLinkWithItsCode) {
    addChats({groupChat(4, "owner")});
    const Json invite{{"url", "http://127.0.0.1:8787/g/Ab12Cd34"}, {"share_text", "Join Weekend hikers: http://127.0.0.1:8787/g/Ab12Cd34"}};
    server.on("POST", "/api/v1/chats/4/invites", Reply::json(Json{{"invite", invite}}));
    QUrl opened;
    // Keeps the address where a browser would otherwise open, and reports success.
    GroupFlowHooks::openUrl = [&opened](const QUrl& url) {
        opened = url;
        return true;
    };
    showInfo(4);
    click("info-invite");
    ASSERT_NE(waitFor("invite-options"), nullptr);
    EXPECT_TRUE(find<Chip>("invite-length-1")->isChecked());
    screens::save(navigator.get(), QStringLiteral("chats-details-invite-dialog"), {1280, 800});
    click("invite-options-ok");
    ASSERT_NE(waitFor("invite-sheet"), nullptr);
    // The preset length goes out as 168 hours, which is 7 times 24, and approval is sent as false
    // and not left out.
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/4/invites")[0].json(),
              Json({{"needs_approval", false}, {"expires_in_hours", 168}}));
    // Shows that a code was made for the link, not what it says.
    EXPECT_FALSE(find<QrBox>("invite-qr")->modules().empty());
    screens::save(navigator.get(), QStringLiteral("chats-details-invite-sheet"), {1280, 800});
    click("invite-copy");
    // The bare link is copied; the longer share text is for the outside app.
    EXPECT_EQ(QApplication::clipboard()->text(), "http://127.0.0.1:8787/g/Ab12Cd34");
    EXPECT_EQ(toastText(), "Copied");

    // "Until I turn it off" sends no expiry; the outside app gets the share text.
    click("info-invite");
    ASSERT_NE(waitFor("invite-options"), nullptr);
    EXPECT_TRUE(find<Chip>("invite-length-1")->isChecked());  // every opening starts afresh
    click("invite-length-3");
    find<SwitchRow>("invite-approve")->toggle()->click();
    click("invite-options-ok");
    ASSERT_NE(waitFor("invite-sheet"), nullptr);
    // Comparing the whole body proves that the expiry key is missing, since a null under it would
    // fail as well.
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/4/invites")[1].json(), Json({{"needs_approval", true}}));
    click("invite-outside");
    // The fully encoded form shows the link's colon and slashes as %3A and %2F, so the whole
    // message stays one value of the "text" parameter.
    EXPECT_EQ(opened.toString(QUrl::FullyEncoded),
              "https://wa.me/?text=Join%20Weekend%20hikers%3A%20http%3A%2F%2F127.0.0.1%3A8787%2Fg%2FAb12Cd34");
}

TEST_F(ChatInfoTest, JoinRequestsAndPastMembers) {
    addChats({groupChat(4, "owner")});
    // The first opening finds no requests and the second finds two, so both states of the page
    // come from one test.
    server.onSequence("GET", "/api/v1/chats/4/join-requests",
                      {Reply::json(Json{{"requests", Json::array()}}),
                       Reply::json(Json{{"requests", Json::array({Json{{"id", 31}, {"username", "dan"}, {"display_name", "Dan Moor"}},
                                                                  Json{{"id", 32}, {"username", "eve"}}})}})});
    server.on("POST", "/api/v1/chats/4/join-requests/32/approve", Reply::json(Json::object()));
    server.on("GET", "/api/v1/chats/4", Reply::json(Json{{"chat", groupChat(4, "owner")}}));
    // The second entry has no name, no "removed" mark and a date that cannot be parsed, so it runs
    // through every fallback of the row.
    server.on("GET", "/api/v1/chats/4/past-members",
              Reply::json(Json{{"past_members", Json::array({Json{{"member_id", 9}, {"username", "finn"}, {"display_name", " Finn "},
                                                                  {"left_at", test::at(0, 9, 30)}, {"removed", true}},
                                                             Json{{"member_id", 10}, {"left_at", "yesterday-ish"}}})}}));
    showInfo(4);
    click("info-requests");
    ASSERT_NE(waitFor("join-requests-none"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-details-requests-empty"), {1280, 800});
    // The page has to be left and opened again to ask the server once more and get the second
    // reply.
    navigator->pop();
    screens::settle();
    click("info-requests");
    ASSERT_NE(waitFor("join-request-1"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-details-requests"), {1280, 800});
    // Rows count from 0, so this is the second request, from eve. The path must carry her request
    // id 32, not the position 1.
    click("join-let-in-1");
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/chats/4/join-requests/32/approve") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Let in"; }));
    hideToasts();

    click("info-past");
    ASSERT_NE(waitFor("past-member-1"), nullptr);
    // The blanks around the display name are trimmed.
    EXPECT_EQ(find<Tile>("past-member-0")->title(), "Finn (@finn)");
    // The expected time goes through the same label and the machine's own time zone, so the check
    // holds wherever it runs.
    EXPECT_EQ(find<Tile>("past-member-0")->line(),
              "Removed " + timeLabel(QDateTime::fromString(test::at(0, 9, 30), Qt::ISODateWithMs).toLocalTime()));
    EXPECT_EQ(find<Tile>("past-member-1")->title(), "A member");
    // The unreadable date leaves nothing after the blank, and without the "removed" mark the word
    // is "Left".
    EXPECT_EQ(find<Tile>("past-member-1")->line(), "Left ");
    screens::save(navigator.get(), QStringLiteral("chats-details-past-members"), {1280, 800});
}

TEST_F(ChatInfoTest, PicturesOfEachKindOfChat) {
    Json owner = groupChat(4, "owner", Json{{"family", true}});
    Json community = groupChat(5, "admin", Json{{"title", "Valley runners"}, {"community_id", 3}, {"announce", true},
                                                 {"description", "News for the whole community."}});
    Json call = Json{{"id", 6}, {"type", "group"}, {"title", "Friday call"}, {"call_link", true}, {"my_role", "owner"},
                     {"member_count", 1}, {"members", Json::array({me("owner")})}};
    Json removed = groupChat(10, "member", Json{{"local", {{"left", true}}}, {"title", "Old team"}});
    Json notes{{"id", 2}, {"type", "direct"}, {"solo", true}, {"title", "Notes"}, {"members", Json::array({me("owner")})}};
    // The last group also has maya in it, so her page has several groups in common to show.
    addChats({personChat(), owner, community, call, removed, notes, groupChat(7, "member", Json{{"title", "Book club"}})});
    for (const auto& [id, name] : QList<std::pair<qint64, QString>>{{1, "person"},
                                                                    {4, "group-owner"},
                                                                    {7, "group-member"},
                                                                    {5, "community"},
                                                                    {6, "call-link"},
                                                                    {10, "removed"},
                                                                    {2, "notes"}}) {
        // Taller than the usual 800, so that more of a long page gets into the picture.
        showInfo(id, {1280, 1400});
        screens::save(navigator.get(), QStringLiteral("chats-details-") + name, {1280, 1400});
    }
    showInfo(4);
    click("member-menu-3");
    // A row's options button opens the kit's menu right under it, as the other options buttons do.
    auto* menu = qobject_cast<PopupMenu*>(waitFor("member-options"));
    ASSERT_NE(menu, nullptr);
    // Asked for again by name, because the options button has no widget whose geometry could be
    // read.
    const auto member = memberRow(QStringLiteral("member-menu-3"));
    ASSERT_TRUE(member);
    const QRect mark = member->first->menuRect(member->second);
    // The button's rectangle is in the viewport's coordinates and the menu's in those of its
    // parent, so the corner is carried over through global coordinates before the two are
    // compared.
    const QRect shownMark(menu->parentWidget()->mapFromGlobal(member->first->viewport()->mapToGlobal(mark.topLeft())),
                          mark.size());
    // The right edges line up and, by the next check, the menu leaves the button uncovered.
    EXPECT_EQ(menu->geometry().right(), shownMark.right());
    EXPECT_FALSE(menu->geometry().intersects(shownMark));
    EXPECT_NE(menu->findChild<QWidget*>("member-option-remove"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-details-member-options"), {1280, 800});
}

TEST_F(ChatInfoTest, TheChatMenuOpensTheDetailsAndABusinessAskGoesToTheComposer) {
    addChats({personChat()});
    ChatInfoHooks::businessInfo = [](Session&, qint64 userId, std::function<void(QString)> ask) -> QWidget* {
        auto* button = new TextButton(QStringLiteral("Ask about jam"));
        // Copies are captured, since the arguments of the hook are gone when the press comes.
        // Naming the button as context ends the connection with it.
        QObject::connect(button, &QPushButton::clicked, button, [ask, userId] {
            ask(QStringLiteral("About: Plum jam (£3) for %1").arg(userId));
        });
        return button;
    };
    navigator = std::make_unique<Navigator>();
    navigator->push(new QWidget, QStringLiteral("home"));
    auto* screen = qobject_cast<ChatScreen*>(ChatScreen::create(*state, 1, false, {}));
    ASSERT_NE(screen, nullptr);
    connectChatInfo(screen, *state);
    navigator->push(screen, QStringLiteral("chat"));
    navigator->resize(1280, 800);
    navigator->show();
    screens::settle();
    // A draft already in the composer, with blanks around it, which the question must not wipe
    // out.
    screen->setInput(QStringLiteral("  and bread? "));
    BugLog::runUncaught(screen->chatMenu()->menu(QStringLiteral("info"), *session().chatById(1)));
    ASSERT_NE(waitFor("chat-info-screen"), nullptr);
    ASSERT_NE(waitFor("info-business"), nullptr);
    click("info-business");
    ASSERT_TRUE(waitUntil([&] { return !has("chat-info-screen"); }));
    // The question comes first and the trimmed draft follows on a new line. The 7 is maya's user
    // id, not the chat's id 1.
    EXPECT_EQ(screen->input(), "About: Plum jam (£3) for 7\nand bread?");
    ChatInfoHooks::businessInfo = {};
}

// A family group from its chat: the strip leads to the places, and the details hold the switch and the badge.
TEST_F(ChatInfoTest, AFamilyGroupsStripAndDetails) {
    family_switch::install();
    // Two groups that differ in the "family" mark and the title, so the strip can be put down to
    // the mark.
    addChats({groupChat(4, "owner", Json{{"family", true}, {"title", "Family"}}), groupChat(5, "owner")});
    navigator = std::make_unique<Navigator>();
    navigator->push(new QWidget, QStringLiteral("home"));
    auto* plain = qobject_cast<ChatScreen*>(ChatScreen::create(*state, 5, false, {}));
    ASSERT_NE(plain, nullptr);
    navigator->push(plain, QStringLiteral("chat"));
    navigator->resize(1280, 800);
    navigator->show();
    screens::settle();
    EXPECT_EQ(find("family-strip"), nullptr) << "an ordinary group has no strip";
    // Closed before the family chat opens, so that lookups by name cannot meet the ordinary one.
    Navigator::closeRouteOf(plain);

    auto* screen = qobject_cast<ChatScreen*>(ChatScreen::create(*state, 4, false, {}));
    ASSERT_NE(screen, nullptr);
    connectChatInfo(screen, *state);
    navigator->push(screen, QStringLiteral("chat"));
    screens::settle();
    ASSERT_NE(find("family-strip"), nullptr);
    EXPECT_EQ(find("family-strip-map")->accessibleName(), "Nobody here is sharing their location");
    screens::save(navigator.get(), QStringLiteral("safety-family-chat"), {1280, 800});
    click("family-places");
    // The top page is recognised by its widget's object name, and waited for because it opens
    // after the press.
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->objectName() == u"FamilyPlacesScreen"; }));
    // Leads back to the chat, whose menu is used next.
    Navigator::closeRouteOf(navigator->top()->widget());
    screens::settle();

    BugLog::runUncaught(screen->chatMenu()->menu(QStringLiteral("info"), *session().chatById(4)));
    ASSERT_NE(waitFor("chat-info-screen"), nullptr);
    EXPECT_TRUE(has("family-switch"));
    EXPECT_TRUE(has("family-badge"));
    // The switch takes its state from the chat's "family" mark, so it starts on.
    EXPECT_TRUE(find<SwitchTile>("family-switch")->isOn());
    // Hooks are global and TearDown restores only those of the group flows, so this one is cleared
    // here.
    ChatInfoHooks::familySwitch = {};
}
