// The starred messages page and the storage page over a session whose store holds chats, starred rows and
// downloaded files: labels for messages without a body, the chat names, unstarring, opening a chat, the
// sizes per chat against the bytes stored, and freeing one chat's files while its messages stay.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/crypto/device_keys.h"
#include "core/safety/panic_reserve.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/starred_screen.h"
#include "ui/chats/storage_screen.h"
#include "ui/kit/common.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"

namespace {

using test::await;

// The helpers here work on the session's own store, so a test writes its rows first and then
// pushes a page that reads them. Nothing adds chat 9, which is why tests use that number for a
// chat that is gone.
class ExtrasTest : public test::ChatsFixture {
protected:
    // The base SetUp comes first because addChats and the navigator come from it. Of the three
    // chats, chat 3 carries the local vault flag, which makes the storage page show it as "Hidden
    // chat" instead of its title.
    void SetUp() override {
        ChatsFixture::SetUp();
        addChats({
            Json{{"id", 1}, {"type", "direct"}, {"title", "Ann Baker"}},
            Json{{"id", 2}, {"type", "group"}, {"title", "Hikers"}},
            Json{{"id", 3}, {"type", "direct"}, {"title", "Secret friend"}, {"local", {{"vault", true}}}},
        });
        home = new QWidget;
        showOnNavigator(home, {480, 800});
    }

    // Writes a starred text row, with each key in extra replacing the default of the same name:
    // passing a kind of image turns the text row into a picture, and passing an at moves it in
    // time. The write is awaited, so a page pushed afterwards finds the row.
    void star(const QString& id, qint64 chatId, Json extra) {
        Json row{{"id", id}, {"chat_id", chatId}, {"at", test::at(0, 9)}, {"kind", "text"}, {"star", true}};
        for (const auto& [key, value] : extra.items()) row[key] = value;
        await(session().store().putMessage(row));
    }
    // The click goes to the viewport because that is the widget a list view takes its mouse events
    // from, and because visualRect gives viewport coordinates. A click sent to the list itself
    // could be off by the frame.
    void click(QListView* list, const QPoint& at) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        screens::settle();
    }

    // The page at the bottom of the navigator. It is the one route left once a page pushed by a
    // test has gone.
    QWidget* home = nullptr;
};

TEST(StarredLabels, MessagesWithoutABodyShowTheirKindAndTheSubtitleNamesTheChat) {
    const std::pair<const char*, const char*> kinds[] = {
        {"image", "Photo"}, {"sticker", "Sticker"}, {"video", "Video"},  {"voice", "Voice message"},
        {"file", "File"},   {"poll", "Poll"},       {"loc", "Location"}, {"contact", "Contact"},
        {"gif", "gif"},  // a kind outside the table shows as its own word
    };
    // Each message holds a kind and nothing else, so the text can come from no other field. The
    // kind is added to the failure text to tell which entry broke.
    for (const auto& [kind, label] : kinds)
        EXPECT_EQ(StarredScreen::textOf(Msg(Json{{"kind", kind}})), QString::fromUtf8(label)) << kind;
    // A body wins over the word for the kind, so a picture with a caption shows the caption.
    EXPECT_EQ(StarredScreen::textOf(Msg(Json{{"kind", "image"}, {"body", "Sunset"}})), "Sunset");

    // The time is set because a label for a moment can depend on what now is. The expected strings
    // below are built with timeLabel too, so this test checks how the subtitle is put together and
    // not how a time is written.
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
    // Chat 1 is the sole entry, so a message from chat 9 has no name to find and falls back to the
    // word "Chat".
    const QHash<qint64, QString> names{{1, QStringLiteral("Ann")}};
    const Json at = test::at(0, 9, 5).toStdString();
    const QString time = timeLabel(Msg(Json{{"at", at}}).at());
    EXPECT_EQ(StarredScreen::subtitleOf(Msg(Json{{"chat_id", 1}, {"at", at}}), names), "Ann · " + time);
    EXPECT_EQ(StarredScreen::subtitleOf(Msg(Json{{"chat_id", 1}, {"at", at}, {"mine", true}}), names),
              "You in Ann · " + time);
    EXPECT_EQ(StarredScreen::subtitleOf(Msg(Json{{"chat_id", 9}, {"at", at}}), names), "Chat · " + time)
        << "a chat that was left";
    // The clock is shared by the whole test program, so the set time is taken away again before
    // other tests run.
    Clock::setNowForTest(std::nullopt);
}

// A larger first argument to test::at means an older message, so the expected order is m2 (0), m1
// (1), m3 (2), m5 (3), whatever the order of writing.
TEST_F(ExtrasTest, StarredMessagesAreListedNewestFirstAndUnstarringReadsThemAgain) {
    star("m1", 1, {{"body", "Meet at the station at eight"}, {"at", test::at(1, 18)}});
    star("m2", 2, {{"kind", "image"}, {"at", test::at(0, 10)}, {"mine", true}});
    star("m3", 9, {{"body", "From a chat that is gone"}, {"at", test::at(2, 8)}});
    // A long body with a line break gives the saved picture a row whose text does not fit on one
    // line. As the oldest message it comes last and leaves the checked rows 0 to 2 alone.
    star("m5", 2,
         {{"body", "The route: leave the car park by the north gate, follow the river for two miles, cross at the "
                   "old mill, then climb the ridge path to the cairn.\nLunch at the top, back down by three."},
          {"at", test::at(3, 8)}});
    // This is newer than all the starred rows, so it would stand first if the page listed messages
    // without a star. The count of 4 and "Photo" in row 0 both rule that out.
    addMessage(1, QStringLiteral("m4"), QStringLiteral("not starred"), test::at(0, 11));

    auto* screen = new StarredScreen(session(), {});
    navigator->push(screen);
    // The page reads the store after it is pushed, so the model may be empty until loading ends.
    // This is an ASSERT because the row checks below mean nothing without the rows.
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    StarredModel* model = screen->model();
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->index(0).data(StarredModel::kTextRole).toString(), "Photo");
    EXPECT_TRUE(model->index(0).data(StarredModel::kSubtitleRole).toString().startsWith("You in Hikers · "));
    EXPECT_EQ(model->index(1).data(StarredModel::kTextRole).toString(), "Meet at the station at eight");
    EXPECT_TRUE(model->index(2).data(StarredModel::kSubtitleRole).toString().startsWith("Chat · "));
    screens::save(navigator.get(), QStringLiteral("chats-menu-starred-list"), {480, 800});

    // The "Unstar" button at the end of the first row.
    click(screen->list(), screen->unstarRect(0).center());
    // Unstarring writes to the store and the list is read again, neither of which has to be done
    // when the click returns, hence the wait for the row count to drop from 4 to 3.
    ASSERT_TRUE(test::waitUntil([&] { return model->rowCount() == 3; }, 3000));
    // Reading the message back shows that it lost its star and was not deleted with its row.
    EXPECT_FALSE(json::flag(*await(session().store().message(QStringLiteral("m2"))), "star"));
    // With m2 gone, m1 from chat 1 moves up to row 0.
    EXPECT_EQ(model->index(0).data(StarredModel::kChatIdRole).toLongLong(), 1);
}

TEST_F(ExtrasTest, TappingAStarredMessageLeavesThePageAndOpensItsChat) {
    star("m1", 2, {{"body", "Bring water"}});
    QList<qint64> opened;
    auto* screen = new StarredScreen(session(), [&](qint64 chatId) { opened << chatId; });
    // The tap destroys the page, and a QPointer turns null when its object dies. The raw screen
    // pointer must not be used after the click, so the test asks the guard instead.
    QPointer<StarredScreen> guard(screen);
    navigator->push(screen);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    QListView* list = screen->list();
    // The point lies 60 pixels in from the left of the row, away from the "Unstar" button at its
    // far end, so the tap counts as opening the message.
    click(list, list->visualRect(screen->model()->index(0)).topLeft() + QPoint(60, 10));
    // The callback ran exactly once, with the id of the chat and not of the message.
    EXPECT_EQ(opened, QList<qint64>{2});
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(navigator->routes().size(), 1);
}

TEST_F(ExtrasTest, NothingStarredSaysSo) {
    auto* screen = new StarredScreen(session(), {});
    navigator->push(screen);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    auto* none = screen->findChild<QLabel*>("starred-none");
    ASSERT_NE(none, nullptr);
    // isVisible is true only if all the parents are shown as well, so this also needs the page to
    // be on screen.
    EXPECT_TRUE(none->isVisible());
    EXPECT_EQ(none->text(), "Nothing starred yet. Hold a message and pick Star to keep it here.");
    screens::save(navigator.get(), QStringLiteral("chats-menu-starred-empty"), {480, 800});
}

// ---- Storage ----

TEST(StorageRows, LargestFirstWithTheShownNames) {
    const QList<ChatInfo> chats{ChatInfo(Json{{"id", 1}, {"title", "Ann"}}),
                                ChatInfo(Json{{"id", 3}, {"title", "Secret"}, {"type", "group"}, {"local", {{"vault", true}}}}),
                                ChatInfo(Json{{"id", 4}, {"title", "Hikers"}, {"type", "group"}})};
    // The map goes from chat id to bytes. Chat 7 has files but is not in the list, so it becomes
    // "Deleted chat"; chat 8 has 0 bytes and gets no row. The rest sort by size: 2000, 900, 700,
    // 500.
    const QList<StorageRow> rows = StorageScreen::rowsOf({{1, 500}, {3, 2000}, {4, 700}, {7, 900}, {8, 0}}, chats);
    // A group's row has a group's avatar, unless the group is hidden.
    EXPECT_EQ(rows, (QList<StorageRow>{{3, 2000, "Hidden chat"}, {7, 900, "Deleted chat"}, {4, 700, "Hikers", true},
                                       {1, 500, "Ann"}}));
}

TEST_F(ExtrasTest, SizesAreTheBytesOfTheChatsFilesAndFreeingOneChatKeepsItsMessages) {
    LocalStore& store = session().store();
    await(store.putFile(QStringLiteral("f1"), 1, QByteArray(1500, 'a')));
    await(store.putFile(QStringLiteral("f2"), 1, QByteArray(1001, 'b')));
    await(store.putFile(QStringLiteral("f3"), 2, QByteArray(2'600'000, 'c')));
    // The file of the vault chat is stored with a freshly made public key as an extra argument.
    // Its size must still count as the 40,000 bytes that were put in.
    await(store.putFile(QStringLiteral("f4"), 3, QByteArray(40'000, 'd'), DeviceKeys::generate().publicB64()));
    await(store.putFile(QStringLiteral("f5"), 9, QByteArray(7, 'e')));  // a chat no longer listed
    addMessage(1, QStringLiteral("m1"), QStringLiteral("the photo"), test::at(0, 9));

    auto* screen = new StorageScreen(session());
    navigator->push(screen);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    // The total includes chat 9, which is not listed any more: 2,642,508 bytes in all.
    EXPECT_EQ(screen->total(), 1500 + 1001 + 2'600'000 + 40'000 + 7);
    // Ann's two files are added up before sorting, 1500 + 1001 = 2501, which puts her third, below
    // the 40,000 of the hidden chat. The clicks further down rely on this order: row 1 is the
    // hidden chat and row 2 is Ann.
    EXPECT_EQ(screen->model()->rows(), (QList<StorageRow>{{2, 2'600'000, "Hikers", true},
                                                          {3, 40'000, "Hidden chat"},
                                                          {1, 2501, "Ann Baker"},
                                                          {9, 7, "Deleted chat"}}));
    EXPECT_EQ(screen->findChild<QLabel*>("storage-total")->text(), sizeLabel(screen->total()) + " of files on this device");
    screens::save(navigator.get(), QStringLiteral("chats-menu-storage-list"), {480, 800});

    // "Free" on the hidden chat's row names it as hidden; cancelling keeps everything.
    click(screen->list(), screen->freeRect(1).center());
    auto* title = navigator->findChild<QLabel*>("dialog-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Free " + sizeLabel(40'000) + "?");
    bool named = false;
    // The sentence is looked for among all labels of the dialog, so the check does not depend on
    // where it stands or what its label is called.
    for (auto* label : navigator->findChild<QWidget*>("confirm")->findChildren<QLabel*>())
        named = named || label->text() == "Downloaded photos, voice messages and files of \"Hidden chat\" are deleted "
                                           "from this device. The messages stay.";
    EXPECT_TRUE(named);
    screens::save(navigator.get(), QStringLiteral("chats-menu-storage-confirm"), {480, 800});
    navigator->findChild<QPushButton*>("confirm-no")->click();
    screens::settle();
    EXPECT_EQ(screen->model()->rowCount(), 4);

    // Freeing Ann's files lowers the total by exactly their bytes; her message stays.
    click(screen->list(), screen->freeRect(2).center());
    auto* yes = navigator->findChild<QPushButton*>("confirm-yes");
    ASSERT_NE(yes, nullptr);
    EXPECT_EQ(yes->text(), "Delete files");
    yes->click();
    // The files are deleted after the click returns, so the test waits for Ann's row to go. The
    // total is read only then: 2,642,508 - 2501 = 2,640,007.
    ASSERT_TRUE(test::waitUntil([&] { return screen->model()->rowCount() == 3; }, 5000));
    EXPECT_EQ(screen->total(), 2'600'000 + 40'000 + 7);
    // value(1) gives 0 for a missing key too, so this holds whether the store drops the chat from
    // the map or keeps it at zero.
    EXPECT_EQ(await(store.fileBytesByChat()).value(1), 0);
    EXPECT_EQ(await(store.file(QStringLiteral("f1"))), std::nullopt);
    EXPECT_TRUE(await(store.message(QStringLiteral("m1"))).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return currentPopup() || ToastSpot::current(); }, 3000));
    EXPECT_EQ(currentPopup()->text(), "Space freed");
}

TEST_F(ExtrasTest, NoDownloadedFilesSaysSo) {
    auto* screen = new StorageScreen(session());
    navigator->push(screen);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    // With no files the page swaps the list for a label, so the list must be hidden and not merely
    // empty.
    EXPECT_EQ(screen->total(), 0);
    EXPECT_TRUE(screen->findChild<QLabel*>("storage-none")->isVisible());
    EXPECT_FALSE(screen->list()->isVisible());
    screens::save(navigator.get(), QStringLiteral("chats-menu-storage-empty"), {480, 800});
}

// The panic alarm's disk reserve is counted on the page and says what it is for; nothing held, nothing
// said.
TEST_F(ExtrasTest, ThePanicReserveIsCountedAndExplained) {
    // With nothing held and nothing used both texts are empty.
    EXPECT_EQ(StorageScreen::reserveText(0, 0), (std::pair<QString, QString>()));
    // Stands in for the question of how much disk is free, so the result does not depend on the
    // machine. The answer lies 3 MiB above what the reserve leaves free, which gives it room to
    // hold something.
    PanicReserve::freeBytes = [](const QString&) -> std::optional<qint64> {
        return PanicReserve::kKeepFree + 3 * PanicReserve::kMiB;
    };
    PanicReserve& reserve = session().panicReserve();
    await(reserve.refresh());
    // The real function goes back before the first ASSERT, since a failing ASSERT leaves the test
    // at once and the replaced one would stay in place for later tests.
    PanicReserve::freeBytes = PanicReserve::platformFreeBytes;
    ASSERT_GT(reserve.held(), 0);

    auto* screen = new StorageScreen(session());
    navigator->push(screen);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }, 3000));
    auto* row = screen->findChild<FactRow*>("storage-panic-reserve");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isVisible());
    // The title counts what is held together with what recordings already use. The same sum is
    // checked with plain numbers below, where 2048 held and 1024 used give 3072, while the second
    // text names the 1024 alone.
    EXPECT_EQ(row->title(), sizeLabel(reserve.held() + reserve.used()) + " for panic recordings");
    EXPECT_TRUE(row->line().startsWith("Held so a panic recording never stops on a full disk")) << row->line().toStdString();
    EXPECT_EQ(StorageScreen::reserveText(2048, 1024).first, sizeLabel(3072) + " for panic recordings");
    EXPECT_TRUE(StorageScreen::reserveText(2048, 1024).second.contains("Recordings kept on this device use " + sizeLabel(1024)));
    screens::save(navigator.get(), QStringLiteral("chats-menu-storage-reserve"), {480, 800});

    // Given back (as a recording does when it starts), which also leaves no reserve file behind the test.
    await(reserve.release());
    EXPECT_EQ(reserve.held(), 0);
}

}  // namespace
