// Media in bubbles, the drop cover, the attach sheet, the photo preview and the viewers of one chat
// screen over a session whose files lie in its own store.
#include "ui/chat/attach/chat_files.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "core/app/problem_texts.h"
#include "core/app/screen_guard.h"
#include "core/base/completer.h"
#include "core/base/json.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/chat/attach/attach_sheet.h"
#include "ui/chat/attach/drop_cover.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/chat/attach/send_preview.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/buttons.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text_field.h"
#include "ui/kit/navigator.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/chat/cards/pin_cards.h"
#include "ui/kit/text.h"
#include "ui/safety/location_pin.h"
#include "ui/safety/location_screen.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using file_drops::DroppedItem;

// SetUp stores these three chats: kChat is the group that mediaRow files its rows under, kSolo
// carries the "solo" flag and kRequest the "request" flag.
constexpr qint64 kChat = 40;
constexpr qint64 kSolo = 42;
constexpr qint64 kRequest = 43;

// Encodes a filled rectangle with a half-transparent white ellipse on it, so tests get real image
// bytes of a chosen size and format without needing files on disk.
QByteArray picture(int width, int height, QColor colour, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setBrush(QColor(255, 255, 255, 150));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(width / 5, height / 5, width / 2, height / 2));
    // Painting has to be finished before the image is encoded further down.
    p.end();
    QByteArray out;
    // The buffer writes straight into out, so the encoded bytes are already there when out is
    // returned.
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// Builds a stored message row for kChat, from user 2. The minute comes from the length of the id:
// "p" is at 11:01, and "vid" and "doc" share 11:03. Ids of equal length therefore tie on time, so
// no test should read an order into them.
Json mediaRow(const QString& id, const QString& kind, Json media, bool mine = false, Json extra = Json::object()) {
    Json row{{"id", id.toStdString()}, {"chat_id", kChat}, {"kind", kind.toStdString()}, {"status", 3},
             {"at", "2026-12-17T11:0" + std::to_string(id.size() % 10) + ":00Z"}, {"media", media}, {"from", 2}};
    // The key is left out rather than set to false, so a received row has no "mine" at all.
    if (mine) row["mine"] = true;
    // Merged last, so extra can add flags such as "failed" or "opened" and can also override a
    // default set above.
    row.update(extra);
    return row;
}

// Fixture for one chat screen in a window over a session with its own store. A test fills the
// store first, then calls show(), then drives the screen through files() and looks widgets up with
// top() and find(). What was sent is read back from the store with rowNames(), not from the
// screen.
class ChatFilesTest : public test::SessionHarness {
protected:
    // The switches set here are static and outlive a single test, so they are put into a known
    // state before the session opens. Without the ScreenGuard reset, a count left by another test
    // would upset the checks on held().
    void SetUp() override {
        buildTheme(false);
        problems::forgetForTests();
        MessageListView::setAnimationsForTest(false);
        ScreenGuard::resetForTests();
        openSession(QStringLiteral("chat-files.db"));
        // Member 1 is the session's own user. Member 2 matches the "from" of mediaRow, which is
        // how "Bea Marsh" ends up in the names of received photos.
        Json members = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}});
        await(store->putChat(kChat, Json{{"id", kChat}, {"type", "group"}, {"title", "Allotment crew"},
                                         {"member_count", 2}, {"members", members}}));
        await(store->putChat(kSolo, Json{{"id", kSolo}, {"type", "direct"}, {"solo", true}, {"title", "Notes"}}));
        await(store->putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true}, {"title", "Stranger"},
                                            {"members", members}}));
        // The chats were written straight to the store, so the session has to read them in before
        // a ChatScreen can be built on one of them.
        await(session->loadCachedChats());
    }
    // The window goes before the base class tears down, because its ChatScreen was built on a
    // reference to the session. The settle in between lets deletions that were only queued take
    // place while the session is still there.
    void TearDown() override {
        hideToasts();
        screen.clear();
        window.reset();
        screens::settle();
        // Turned back on because SetUp switched it off for the whole process, not just for this
        // fixture.
        MessageListView::setAnimationsForTest(true);
        ScreenGuard::resetForTests();
        test::SessionHarness::TearDown();
        buildTheme(false);
    }

    // Opens a chat in a new window on top of an empty "home" page, so the chat is not the bottom
    // of the stack. A second call replaces the window, and references to the earlier screen or its
    // widgets must not be used after it.
    ChatScreen& show(qint64 chatId = kChat, QSize size = {1000, 760}) {
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        auto* page = new ChatScreen(*session, chatId);
        screen = page;
        window->push(page, QStringLiteral("chat"));
        window->resize(size);
        window->show();
        settle();
        return *page;
    }
    // Runs the event loop in four rounds, because work done in one round can queue more for the
    // next. The predicate is never true, so waitUntil is used purely as a pause that runs to its
    // limit of 5.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            test::waitUntil([] { return false; }, 5);
        }
    }
    // Needs show() to have run, and follows the latest screen: after a second show() it answers
    // for the new one.
    ChatFiles& files() { return *screen->files(); }
    QString topRoute() const { return window && window->top() ? window->top()->name() : QString(); }
    template <class W>
    W* top() const {
        // Null means either that nothing is on top or that the top page is of another type, so one
        // null check covers both.
        return window && window->top() ? qobject_cast<W*>(window->top()->widget()) : nullptr;
    }
    template <class W>
    W* find(const char* key) const {
        // Searches the whole window by object name, including pages lying under the top one. A
        // null result therefore means the widget is nowhere in the window, while a hit does not
        // prove that it is on the top page.
        return window ? window->findChild<W*>(QString::fromLatin1(key)) : nullptr;
    }
    // Gives one entry for each kChat row that has media, so its size also counts the media
    // messages. Rows without media are skipped, and a name sent twice is listed twice.
    QStringList rowNames() {
        QStringList names;
        for (const Json& row : await(store->messagesOf(kChat)))
            if (const Json* media = json::find(row, "media")) names << json::string(*media, "name");
        return names;
    }
    // Files on disk in the test's folder.
    QString onDisk(const QString& name, const QByteArray& bytes) {
        // The file is closed when this function returns, which flushes the bytes, so the path can
        // be read as soon as the caller has it.
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Gives a file the wanted length without writing its content, so files around the upload limit
    // can be made quickly and without holding their bytes in memory.
    QString sparse(const QString& name, qint64 length) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(length));
        return path;
    }

    // Made anew for each test and deleted with it, so files of the same name in different tests
    // don't meet.
    QTemporaryDir folder;
    std::unique_ptr<Navigator> window;
    // Becomes null by itself when the window deletes the page, instead of pointing at a dead
    // screen.
    QPointer<ChatScreen> screen;
};

}  // namespace

// ---- What a bubble's media shows ----

TEST(MediaLook, TextsAndRingsFollowTheMessage) {
    // Goes through a full Msg rather than calling on the media alone, because the look also
    // depends on flags of the row such as "mine", "opened" and "failed".
    const auto look = [](Json media, const QString& kind, bool mine = false, Json extra = Json::object()) {
        return mediaLookOf(Msg(mediaRow(QStringLiteral("m1"), kind, std::move(media), mine, std::move(extra))),
                           mine ? QStringLiteral("you") : QString());
    };
    // A file without a name or size.
    const MediaLook bare = look(Json::object(), QStringLiteral("file"));
    EXPECT_EQ(bare.content, MediaContent::File);
    EXPECT_EQ(bare.name, QStringLiteral("File"));
    EXPECT_EQ(bare.sizeText, QStringLiteral("0 B"));
    // Only a received file offers a download: the same empty media marked as mine, checked next,
    // doesn't.
    EXPECT_TRUE(bare.download);
    EXPECT_FALSE(look(Json::object(), QStringLiteral("file"), true).download);

    // Video captions: the length only when "ms" is a whole number above 0.
    EXPECT_EQ(look(Json{{"size", 2'400'000}, {"ms", 65'000}}, QStringLiteral("video")).caption, QStringLiteral("1:05 · 2.4 MB"));
    // Above, 65,000 ms is 65 seconds, shown as 1:05, and 2,400,000 bytes is 2.4 MB. Zero, a number
    // held as text and null each drop the length along with its dot, leaving the size alone. These
    // rows also carry "rn", which turns the content into VideoNote.
    for (const Json& ms : {Json(0), Json("65000"), Json(nullptr)}) {
        const MediaLook noLength = look(Json{{"size", 2'400'000}, {"ms", ms}, {"rn", true}}, QStringLiteral("video"));
        EXPECT_EQ(noLength.caption, QStringLiteral("2.4 MB"));
        EXPECT_EQ(noLength.content, MediaContent::VideoNote);
        EXPECT_TRUE(noLength.clock.isEmpty());
    }

    // View-once lines: mine, theirs opened, theirs not yet.
    EXPECT_EQ(look(Json{{"once", true}}, QStringLiteral("image"), true).onceText, QStringLiteral("View once photo"));
    // My own view-once message is only a label: there is nothing for the sender to open.
    EXPECT_FALSE(look(Json{{"once", true}}, QStringLiteral("image"), true).onceTap);
    const MediaLook opened = look(Json{{"once", true}}, QStringLiteral("image"), false, Json{{"opened", true}});
    EXPECT_EQ(opened.onceText, QStringLiteral("Opened"));
    EXPECT_FALSE(opened.onceTap);
    const MediaLook fresh = look(Json{{"once", true}}, QStringLiteral("video"));
    // "once" decides the content ahead of the kind, so a video row lands here too and not on a
    // video's look.
    EXPECT_EQ(fresh.content, MediaContent::ViewOnce);
    EXPECT_EQ(fresh.onceText, QStringLiteral("View once photo · click to open"));
    EXPECT_TRUE(fresh.onceTap);

    // The ring shows while my upload runs, not once it failed.
    EXPECT_TRUE(look(Json{{"uploading", true}}, QStringLiteral("image"), true).ring);
    // "failed" sits on the row while the media still says "uploading", so the failure has to win
    // over the stale upload flag.
    EXPECT_FALSE(look(Json{{"uploading", true}}, QStringLiteral("image"), true, Json{{"failed", true}}).ring);
    EXPECT_TRUE(look(Json{{"uploading", true}}, QStringLiteral("file"), true).ring);
    EXPECT_FALSE(look(Json{{"uploading", true}}, QStringLiteral("file"), true).download);

    // The photo's name names the day and the sender.
    const QString named = look(Json::object(), QStringLiteral("image"), true).photoName;
    EXPECT_TRUE(named.startsWith(QStringLiteral("Photo, ")) && named.endsWith(QStringLiteral(", sent by you")));
    // Taken from the current date so that the "Today" wording applies whenever the test runs, with
    // a fixed time that shows both hour and minute padded to two digits.
    const QDateTime today(QDateTime::currentDateTime().date(), QTime(0, 5));
    EXPECT_EQ(ChatFiles::whenOf(today), QStringLiteral("Today, 00:05"));
    EXPECT_EQ(ChatFiles::whenOf(today.addYears(-2)), today.addYears(-2).toString(QStringLiteral("dd/MM/yy")) + QStringLiteral(", 00:05"));
}

// The cases follow the order of the guards: the length of the text first, then whether it decodes
// to a picture, then the size its header claims. A refusal at any of them is a null picture, not
// an error the caller has to catch.
TEST(MediaPictures, ThumbnailsAreCappedBeforeDecoding) {
    // The null first argument shows that thumbnail() works from the text it is handed alone.
    MediaPictures pictures(nullptr, kChat);
    const QByteArray small = picture(80, 60, Qt::darkGreen, "JPG");
    EXPECT_FALSE(pictures.thumbnail(QStringLiteral("a"), QString::fromLatin1(small.toBase64())).isNull());
    EXPECT_TRUE(pictures.thumbnail(QStringLiteral("b"), QStringLiteral("not base64 at all!")).isNull());
    // Text over the cap is never decoded, whatever it holds.
    const QByteArray big = picture(2000, 2000, Qt::red, "BMP");
    // Makes sure the case tests what it means to. A BMP is not compressed: 2000 × 2000 pixels at 3
    // bytes each is about 12 million bytes, and base64 turns that into about 16 million
    // characters. If the cap were ever raised above this, the test stops here instead of passing
    // for another reason.
    ASSERT_GT(big.toBase64().size(), MediaPictures::kMaxThumbText);
    EXPECT_TRUE(pictures.thumbnail(QStringLiteral("c"), QString::fromLatin1(big.toBase64())).isNull());
    // A header that claims a huge picture is refused before any pixel is allocated.
    QByteArray bomb = picture(16, 16, Qt::blue, "PNG");
    // In a PNG, the width lies in bytes 16 to 19 and the height in bytes 20 to 23, highest byte
    // first, so 00 01 00 00 reads as 65536. Both together claim about 4.3 billion pixels, or some
    // 17 GB at 4 bytes each, from a file of a few hundred bytes or less.
    bomb[16] = char(0x00), bomb[17] = char(0x01), bomb[18] = char(0x00), bomb[19] = char(0x00);  // width 65536
    bomb[20] = char(0x00), bomb[21] = char(0x01), bomb[22] = char(0x00), bomb[23] = char(0x00);  // height 65536
    EXPECT_TRUE(pictures.thumbnail(QStringLiteral("d"), QString::fromLatin1(bomb.toBase64())).isNull());
}

TEST_F(ChatFilesTest, BubblesShowPhotosVideosFilesAndViewOnceLines) {
    const QByteArray photo = picture(900, 600, QColor(0x3A, 0x7C, 0xA5));
    // These are the only bytes put in the store, so "p" can become Ready, while "pb", which points
    // at "local-gone", has nothing to load and ends as Failed.
    await(store->putFile(QStringLiteral("m-photo"), kChat, photo));
    // A small JPEG as base64 text, carried in the "th" of the two video rows, which have no stored
    // bytes to draw from.
    const QString thumb = QString::fromLatin1(picture(220, 146, QColor(0x8A, 0x5A, 0x2B), "JPG").toBase64());
    const std::vector<Json> rows = {
        mediaRow(QStringLiteral("p"), QStringLiteral("image"), Json{{"media_id", "m-photo"}, {"name", "garden.png"}, {"size", photo.size()}}),
        mediaRow(QStringLiteral("pb"), QStringLiteral("image"), Json{{"media_id", "local-gone"}, {"name", "lost.png"}}, true),
        mediaRow(QStringLiteral("vid"), QStringLiteral("video"), Json{{"media_id", "m-v"}, {"size", 2'400'000}, {"ms", 65'000}, {"th", thumb.toStdString()}}),
        mediaRow(QStringLiteral("note"), QStringLiteral("video"), Json{{"media_id", "m-n"}, {"size", 800'000}, {"ms", 12'000}, {"rn", true}, {"th", thumb.toStdString()}}),
        mediaRow(QStringLiteral("doc"), QStringLiteral("file"), Json{{"media_id", "m-d"}, {"name", "Seed order for the spring planting season 2027 final.pdf"}, {"size", 1'250'000}}),
        mediaRow(QStringLiteral("up"), QStringLiteral("file"), Json{{"media_id", "local-up"}, {"name", "plot-map.svg"}, {"size", 48'000}, {"uploading", true}}, true, Json{{"pending", true}}),
        mediaRow(QStringLiteral("once"), QStringLiteral("image"), Json{{"media_id", "m-o"}, {"once", true}}),
        mediaRow(QStringLiteral("onced"), QStringLiteral("image"), Json{{"media_id", "m-o2"}, {"once", true}}, false, Json{{"opened", true}}),
    };
    // Stored before the screen opens, so that it finds the rows on its first load.
    for (const Json& row : rows) await(store->putMessage(row));
    ChatScreen& chat = show(kChat, {1000, 1400});
    // Pictures load after the screen is up, so both end states are awaited. Measuring earlier
    // would catch the rows still loading.
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return chat.files()->pictures()->state(QStringLiteral("p")) == PhotoState::Ready &&
               chat.files()->pictures()->state(QStringLiteral("pb")) == PhotoState::Failed;
    }, 5000));
    settle();

    // The photo takes the bubble's width at its own proportions; the broken one keeps the placeholder.
    const MessageListModel* model = chat.listModel();
    const BubbleRow shown = chat.bubbleRowAt(model->rowOf(QStringLiteral("p")));
    ASSERT_EQ(shown.pieces.size(), 1);
    const int row = model->rowOf(QStringLiteral("p"));
    // placeMedia changes the row it is given, so it works on a copy.
    BubbleRow placed = shown;
    placeMedia(placed, *model->stateOf(row).msg, chat.files()->pictures());
    // The width of 260 is kept and the height follows the 900 × 600 original: 260 × 600 / 900 =
    // 173.3, rounded to 173.
    EXPECT_EQ(placed.pieces[0].size, QSizeF(260, 173));
    // The photo is kept at the size its bubble draws it, not as it was sent.
    EXPECT_EQ(chat.files()->pictures()->picture(QStringLiteral("p")).size(), QSize(260, 173) * qGuiApp->devicePixelRatio());
    EXPECT_EQ(placed.pieces[0].title, QStringLiteral("Photo, Today, sent by Bea Marsh"));
    // The failed load has to reach the row's words as well as its drawing. The label is printed
    // when the check fails, since contains() alone wouldn't show what it was.
    const QString label = chat.listView()->delegate().label(*model, model->rowOf(QStringLiteral("pb")));
    EXPECT_TRUE(label.contains(QStringLiteral("Photo, Today, sent by you, can't be shown"))) << label.toStdString();

    screens::save(window.get(), QStringLiteral("chat-media-bubbles"), {1000, 1400});
}

// The message's name is "../../.profile", so the test also shows that a name with path parts in it
// can't steer where the file is saved.
TEST_F(ChatFilesTest, TappingAPhotoOpensTheViewerWithSaveUnlessSavingIsOff) {
    const QByteArray photo = picture(640, 480, QColor(0x55, 0x8B, 0x2F));
    await(store->putFile(QStringLiteral("m-photo"), kChat, photo));
    await(store->putMessage(mediaRow(QStringLiteral("p"), QStringLiteral("image"),
                                     Json{{"media_id", "m-photo"}, {"name", "../../.profile"}, {"size", photo.size()}})));
    ChatScreen& chat = show();
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return chat.files()->pictures()->state(QStringLiteral("p")) == PhotoState::Ready;
    }, 5000));
    QStringList proposed;
    const QString target = folder.filePath(QStringLiteral("saved.png"));
    // Stands in for the save dialog: it notes the name it was offered and answers with a fixed
    // path in the test's folder. Both variables are captured by reference and so must outlive the
    // clicks on Save.
    chat.files()->savePath = [&](const QString& name) {
        proposed << name;
        return target;
    };
    const Msg msg = *chat.listModel()->stateOf(chat.listModel()->rowOf(QStringLiteral("p"))).msg;
    // The task is kept and not awaited here, because it ends only when the viewer is closed.
    // Waiting for it now would never return.
    QCoro::Task<void> viewing = chat.files()->tapMedia(msg, QStringLiteral("Bea Marsh"));
    settle();
    auto* viewer = top<PhotoScreen>();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->hasPicture());
    EXPECT_EQ(find<QLabel>("viewer-who")->text(), QStringLiteral("Bea Marsh"));
    screens::save(window.get(), QStringLiteral("chat-media-photo-viewer"), {1000, 760});
    ASSERT_NE(viewer->saveButton(), nullptr);
    viewer->saveButton()->click();
    // The sender's name is cut to a safe base name before it is proposed, with the picture's own ending so
    // that the dialog starts in the Pictures folder; the bytes land as decrypted, and a toast says where.
    EXPECT_EQ(proposed, QStringList{QStringLiteral("profile.png")});
    // The folder is chosen from the name's ending, which is why "profile" has to gain ".png"
    // before it is proposed.
    EXPECT_EQ(folderForName(proposed.value(0)), StartFolder::Pictures);
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved file is the stored photo byte for byte, not a re-encoded copy of what the viewer
    // draws.
    EXPECT_EQ(saved.readAll(), photo);
    settle();
    ASSERT_NE(currentPopup(), nullptr) << "the toast shows over the viewer";
    EXPECT_EQ(currentPopup()->text(), QStringLiteral("Saved to ") + QDir::toNativeSeparators(target));
    screens::save(window.get(), QStringLiteral("chat-media-photo-saved"), {1000, 760});
    find<QAbstractButton>("viewer-close")->click();
    // The close button has been clicked, so the task can finish now, and the second viewing starts
    // with none left running.
    await(std::move(viewing));

    // With saving off the viewer has no Save button, and a file's Save answers with the toast.
    await(store->setLocal(kChat, Json::object()));
    // Replaces the stored chat with one whose policy blocks saving. The session keeps using the
    // chat it read before until loadCachedChats runs again.
    await(store->putChat(kChat, Json{{"id", kChat}, {"type", "group"}, {"title", "Allotment crew"},
                                     {"policy", Json{{"save_media", "blocked"}}}}));
    await(session->loadCachedChats());
    QCoro::Task<void> again = chat.files()->tapMedia(msg, QStringLiteral("Bea Marsh"));
    settle();
    ASSERT_NE(top<PhotoScreen>(), nullptr);
    // The photo still opens: the policy takes away the button, not the view.
    EXPECT_EQ(top<PhotoScreen>()->saveButton(), nullptr);
    find<QAbstractButton>("viewer-close")->click();
    await(std::move(again));
    // No bytes were stored for "m-d", yet the toast names the chat's setting, so the policy is
    // what answers here and not the missing file.
    await(chat.files()->save(Msg(mediaRow(QStringLiteral("d"), QStringLiteral("file"), Json{{"media_id", "m-d"}}))));
    settle();
    ASSERT_NE(ToastSpot::current(), nullptr);
    ASSERT_NE(ToastSpot::current()->box(), nullptr);
    EXPECT_EQ(ToastSpot::current()->box()->text(),
              QStringLiteral("Saving photos and files is off in this chat (the owner's setting)."));
}

// Follows the photo through its states: fetched but unopened, shown and marked, then closed and
// gone. If fetching alone marked it, a photo that failed to appear would be lost unseen.
TEST_F(ChatFilesTest, AViewOncePhotoIsMarkedOpenedOnlyOnceItIsShown) {
    const QByteArray photo = picture(300, 400, QColor(0xB0, 0x45, 0x6A));
    await(store->putFile(QStringLiteral("m-once"), kChat, photo));
    const Json row = mediaRow(QStringLiteral("once"), QStringLiteral("image"), Json{{"media_id", "m-once"}, {"once", true}});
    await(store->putMessage(row));
    // Fetching the bytes leaves the photo unopened: the screen marks it once it shows it.
    EXPECT_EQ(await(session->viewOnceBytes(Msg(row))), std::optional<QByteArray>(photo));
    // Read from the store, because row is the test's own copy and never gains the "opened" flag.
    EXPECT_FALSE(json::flag(await(store->message(QStringLiteral("once"))).value(), "opened"));

    ChatScreen& again = show();
    // Ends only when the viewer is closed, so it is held while the checks below look at the open
    // photo.
    QCoro::Task<void> opening = again.files()->openOnce(Msg(row));
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return find<QWidget>("view-once-photo") != nullptr;
    }, 5000));
    // On screen now: marked opened, its stored copy gone, the window guarded while it shows.
    ASSERT_TRUE(test::waitUntil([&] {
        return json::flag(await(store->message(QStringLiteral("once"))).value(), "opened");
    }, 5000));
    // Exactly one hold: SetUp cleared the count, and it must be back at 0 after closing, or the
    // window would stay guarded for the rest of the run.
    EXPECT_EQ(ScreenGuard::held(), 1);
    screens::save(window.get(), QStringLiteral("chat-media-view-once"), {1000, 760});
    find<QAbstractButton>("view-once-close")->click();
    await(std::move(opening));
    EXPECT_EQ(ScreenGuard::held(), 0);
    // This Msg still says unopened, since it is built from the old row. The empty answer therefore
    // comes from the stored copy being gone.
    EXPECT_EQ(await(session->viewOnceBytes(Msg(row))), std::nullopt);
}

// ---- Dropping and pasting ----

TEST_F(ChatFilesTest, DroppedFilesGoByTheirBaseNamesAndPicturesThroughThePreview) {
    ChatScreen& chat = show();
    // A picture and a document go at once, without a preview, under their base names.
    const QString photo = onDisk(QStringLiteral("beds.png"), picture(400, 300, Qt::darkCyan));
    const QString doc = onDisk(QStringLiteral("rota.txt"), QByteArray("Mon: Ann\nTue: Bea\n"));
    // One document in the drop is enough to skip the preview for the picture too. Only drops that
    // leave nothing but pictures go through it, as below.
    await(chat.files()->sendDropped({DroppedItem{false, photo}, DroppedItem{false, doc}}));
    ASSERT_TRUE(test::waitUntil([&] { return rowNames().size() == 2; }, 5000));
    QStringList names = rowNames();
    // Sorted because the two files may be stored in either order.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("beds.png"), QStringLiteral("rota.txt")}));
    for (const Json& row : await(store->messagesOf(kChat)))
        EXPECT_FALSE(json::string(*json::find(row, "media"), "name").contains(u'/'));
    // This server takes no uploads: both rows end failed, with the failure's toast.
    ASSERT_TRUE(test::waitUntil([&] {
        // Each flag adds 0 or 1, so the wait ends only when both uploads have failed and no late
        // toast can get in the way of the next check.
        int failed = 0;
        for (const Json& row : await(store->messagesOf(kChat))) failed += json::flag(row, "failed");
        return failed == 2;
    }, 5000));
    settle();
    hideToasts();
    // Hidden so that the text read further down is that of the new drop and not a leftover.
    if (auto* spot = chat.findChild<ToastSpot*>()) spot->hide();

    // A folder among two pictures: the toast, then the preview; closing it sends nothing.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("seeds")));
    const QString second = onDisk(QStringLiteral("shed.jpg"), picture(400, 300, Qt::darkYellow, "JPG"));
    // Held, not awaited, because the drop stays open as long as its preview does. The folder is
    // taken out first, which leaves two pictures and so still leads to the preview.
    QCoro::Task<void> dropping = chat.files()->sendDropped(
        {DroppedItem{true, folder.filePath(QStringLiteral("seeds"))}, DroppedItem{false, photo}, DroppedItem{false, second}});
    settle();
    auto* spot = chat.findChild<ToastSpot*>();
    ASSERT_TRUE(spot && spot->box());
    EXPECT_EQ(spot->box()->text(),
              QStringLiteral("One of those wasn't added: folders and files over 200 MB go through + > File."));
    auto* preview = top<SendPreview>();
    ASSERT_NE(preview, nullptr);
    // Counts the two pictures only: the folder is not part of the total.
    EXPECT_EQ(find<QLabel>("preview-title")->text(), QStringLiteral("1 of 2"));
    EXPECT_TRUE(preview->sendButton()->isEnabled());
    preview->captionField()->setText(QStringLiteral("The new beds"));
    hideToasts();
    screens::save(window.get(), QStringLiteral("chat-attach-preview"), {1000, 760});
    find<QAbstractButton>("preview-close")->click();  // with a caption written, it asks first
    settle();
    find<QAbstractButton>("discard-yes")->click();
    await(std::move(dropping));
    // Still the two rows from the first drop, so discarding stored nothing.
    EXPECT_EQ(rowNames().size(), 2);

    // The same again, sent in HD: the pictures go unchanged, the caption on the first.
    QCoro::Task<void> sending = chat.files()->sendDropped({DroppedItem{false, photo}, DroppedItem{false, second}});
    settle();
    ASSERT_NE(top<SendPreview>(), nullptr);
    // The spaces around the caption are there on purpose: the stored body below is the trimmed
    // text.
    top<SendPreview>()->captionField()->setText(QStringLiteral("  The new beds "));
    top<SendPreview>()->setHd(true);
    top<SendPreview>()->sendButton()->click();
    await(std::move(sending));
    // Two rows from the first drop and two from this one.
    ASSERT_TRUE(test::waitUntil([&] { return rowNames().size() == 4; }, 5000));
    const std::vector<Json> rows = await(store->messagesOf(kChat));
    QStringList bodies;
    for (const Json& row : rows) bodies << json::string(row, "body");
    EXPECT_TRUE(bodies.contains(QStringLiteral("The new beds")));
    // Only "shed.jpg" is looked for, since "beds.png" was already listed from the first drop and
    // would prove nothing.
    EXPECT_TRUE(rowNames().contains(QStringLiteral("shed.jpg")));
}

TEST_F(ChatFilesTest, APastedPictureWinsOverTextAndIsNamedForWhatItBecame) {
    ChatScreen& chat = show();
    // A noisy screenshot, so that the standard JPEG is smaller than the PNG.
    QImage noisy(2400, 1600, QImage::Format_RGB32);
    // A fixed seed gives the same noise on every run, so which of the two encodings is smaller
    // doesn't change between runs.
    quint32 seed = 7;
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x) {
            // The unsigned product wraps at 32 bits, which is what keeps the sequence going. From
            // seed 7 the first value is 1,025,555,898, and shifted right by 8 it gives the colour
            // 0x3D20BD. The shift leaves 24 bits, one byte each for red, green and blue.
            seed = seed * 1664525u + 1013904223u;
            noisy.setPixel(x, y, seed >> 8);
        }
    QByteArray screenshot;
    QBuffer buffer(&screenshot);
    buffer.open(QIODevice::WriteOnly);
    noisy.save(&buffer, "PNG");
    // The bytes go into the inner coroutine as a parameter, not a capture. Parameters are copied
    // into the coroutine's own frame, while captures live in the lambda object, which may be gone
    // by the time the coroutine runs.
    chat.files()->clipboardImage = [screenshot]() -> QCoro::Task<std::optional<QByteArray>> {
        return [](QByteArray bytes) -> QCoro::Task<std::optional<QByteArray>> { co_return bytes; }(screenshot);
    };
    // Set only by the callback handed to paste(), so it tells which way the paste went.
    bool textPasted = false;
    QCoro::Task<void> pasting = chat.files()->paste([&] { textPasted = true; });
    settle();
    ASSERT_NE(top<SendPreview>(), nullptr);
    top<SendPreview>()->sendButton()->click();  // standard size
    await(std::move(pasting));
    // With a picture on the clipboard the text callback must not run as well, or one paste would
    // give both.
    EXPECT_FALSE(textPasted);
    ASSERT_TRUE(test::waitUntil([&] { return rowNames().size() == 1; }, 5000));
    // Made smaller as a JPEG, it is named for it.
    EXPECT_EQ(rowNames(), QStringList{QStringLiteral("Pasted image.jpg")});

    // Nothing on the clipboard but text: the text paste runs.
    chat.files()->clipboardImage = []() -> QCoro::Task<std::optional<QByteArray>> {
        return []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; }();
    };
    // Files are answered for too, so that the outcome doesn't depend on what the machine's
    // clipboard holds while the test runs.
    chat.files()->clipboardFiles = []() -> QCoro::Task<QStringList> {
        return []() -> QCoro::Task<QStringList> { co_return QStringList(); }();
    };
    await(chat.files()->paste([&] { textPasted = true; }));
    EXPECT_TRUE(textPasted);
}

TEST_F(ChatFilesTest, TheDropCoverShowsWhileFilesAreDraggedOverExceptInARequest) {
    ChatScreen& chat = show();
    const QString photo = onDisk(QStringLiteral("beds.png"), picture(40, 30, Qt::darkCyan));
    // The events below keep only a pointer to this, so it has to outlive each of them.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(photo)});
    // Events are sent to the viewport, the part of a scrolling view that lies under the pointer.
    QWidget* target = chat.listView()->viewport();
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(chat.files()->dragOver());
    ASSERT_NE(chat.files()->cover(), nullptr);
    EXPECT_EQ(chat.files()->cover()->objectName(), QStringLiteral("drop-here"));
    EXPECT_EQ(chat.files()->cover()->text(), QStringLiteral("Drop to send to Allotment crew"));
    // The cover lies over the list, so it must let the mouse through to what is beneath it.
    EXPECT_TRUE(chat.files()->cover()->testAttribute(Qt::WA_TransparentForMouseEvents));
    settle();
    screens::save(window.get(), QStringLiteral("chat-attach-drop-cover"), {1000, 760});
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // The drop itself ends the drag state; no leave event follows to do it.
    EXPECT_FALSE(chat.files()->dragOver());
    settle();
    // The dropped picture opens the preview.
    ASSERT_NE(top<SendPreview>(), nullptr);
    // No caption was written, so the preview closes without asking.
    find<QAbstractButton>("preview-close")->click();
    settle();

    // Opening the request replaces the window, so chat and target are no longer valid from here
    // on.
    ChatScreen& request = show(kRequest);
    QDragEnterEvent refused(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(request.listView()->viewport(), &refused);
    EXPECT_FALSE(request.files()->dragOver());
}

// ---- The attach sheet ----

TEST_F(ChatFilesTest, TheAttachSheetShowsItsTilesAndMore) {
    // Asked for with true, the set is smaller than the six tiles the group's sheet shows below.
    EXPECT_EQ(attachTiles(true).size(), 4);
    QStringList soloMore;
    for (const AttachEntry& entry : attachMore(true)) soloMore << entry.label;
    EXPECT_EQ(soloMore, (QStringList{QStringLiteral("Voice changer"), QStringLiteral("Send later")}));

    ChatScreen& chat = show();
    // Ends when a tile is picked, so it is held until the tap on the poll tile.
    QCoro::Task<void> sheet = chat.files()->openAttachSheet();
    settle();
    EXPECT_EQ(topRoute(), QStringLiteral("showAttachSheet"));
    // The key is printed on failure, since the loop would otherwise not tell which tile is
    // missing.
    for (const char* key : {"attach-image", "attach-video", "attach-file", "attach-location", "attach-contact", "attach-poll"})
        EXPECT_NE(find<AttachTile>(key), nullptr) << key;
    EXPECT_EQ(find<AttachTile>("attach-once"), nullptr);
    screens::save(window.get(), QStringLiteral("chat-attach-sheet-main"), {1000, 760});
    find<QPushButton>("attach-more")->click();
    settle();
    EXPECT_NE(find<AttachTile>("attach-later"), nullptr);
    auto* area = find<QWidget>("attach-scroll");
    ASSERT_NE(area, nullptr);
    // The area has grown with its content: it is at least as tall as the sheet wants to be, so the
    // added tiles show without scrolling.
    EXPECT_GE(area->height(), find<AttachSheet>("attach-sheet")->sizeHint().height());
    EXPECT_EQ(find<QPushButton>("attach-more")->text(), QStringLiteral("Less"));
    screens::save(window.get(), QStringLiteral("chat-attach-sheet-more"), {1000, 760});

    // A tap closes the sheet with its key; entries of other parts go to their hook.
    QStringList others;
    // Notes the keys that the chat's files part hands on instead of handling itself.
    chat.files()->onOtherEntry = [&](const QString& key) { others << key; };
    find<AttachTile>("attach-poll")->click();
    // Awaited before the check, because the key is acted on only after the sheet has closed.
    await(std::move(sheet));
    EXPECT_EQ(others, QStringList{QStringLiteral("poll")});
}

TEST_F(ChatFilesTest, ALocationPinShowsItsMapCardAndTheLocationEntryOpensTheMap) {
    // A pin is an ordinary text message: a line of words and then the link built from latitude and
    // longitude. The card is recognised from this body alone.
    const QString pin = QStringLiteral("📍 Location (within 8 m)\n") + pinLink({51.5072, -0.1276}).toString();
    Json row = mediaRow(QStringLiteral("pin"), QStringLiteral("text"), nullptr);
    // mediaRow always writes a "media" key, so it is removed to leave a plain text row.
    row.erase("media");
    row["body"] = pin.toStdString();
    await(store->putMessage(row));
    ChatScreen& chat = show();
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return chat.pinCards()->cardFor(QStringLiteral("pin")) != nullptr;
    }));
    PinCard* card = chat.pinCards()->cardFor(QStringLiteral("pin"));
    EXPECT_TRUE(card->isVisible());
    // full() is the whole text, where the label may draw a shortened one. The pin sign and the
    // link are left out of it.
    EXPECT_EQ(card->findChild<ElidedLabel*>(QStringLiteral("pin-card-label"))->full(), QStringLiteral("Location (within 8 m)"));
    const BubbleRow shown = chat.bubbleRowAt(chat.listModel()->rowOf(QStringLiteral("pin")));
    EXPECT_TRUE(shown.body.isEmpty()) << "the card stands in place of the text";
    // The point is relative to the card, not to the window.
    QTest::mouseClick(card, Qt::LeftButton, {}, {100, 50});
    settle();
    EXPECT_EQ(topRoute(), QStringLiteral("PinScreen"));
    window->pop();
    settle();

    // The attach sheet's "Location" and the menu's "Live locations" open the chat's map.
    QCoro::Task<void> sheet = chat.files()->openAttachSheet();
    settle();
    find<AttachTile>("attach-location")->click();
    // The sheet has to be gone before the route is checked, or its own route could still be on
    // top.
    await(std::move(sheet));
    settle();
    ASSERT_EQ(topRoute(), QStringLiteral("LocationScreen"));
    EXPECT_NE(top<LocationScreen>(), nullptr);
    window->pop();
    settle();
    // Called after popping the first map, so a LocationScreen on top now can only come from the
    // menu.
    chat.onMenu(QStringLiteral("locations"), *chat.chat());
    settle();
    EXPECT_EQ(topRoute(), QStringLiteral("LocationScreen"));
}

TEST_F(ChatFilesTest, PickedFilesUpToTheLimitUploadAndBiggerOnesAreOfferedDirect) {
    ChatScreen& chat = show();
    chat.setInput(QStringLiteral("half a thought"));
    // The two files sit on either side of the limit: a file of exactly that size is still
    // uploaded, and one byte more makes it a direct send.
    const QString exact = sparse(QStringLiteral("exact.bin"), file_drops::kUploadLimit);
    const QString over = sparse(QStringLiteral("over.bin"), file_drops::kUploadLimit + 1);
    // Stands in for the file dialog and checks how it is asked: no filter, and several files
    // allowed. The sizes are handed over with the paths, as a real pick would give them.
    chat.files()->pickFiles = [&](const QString& filter, bool multiple) {
        EXPECT_EQ(filter, QString());
        EXPECT_TRUE(multiple);
        return QList<ChatFiles::Picked>{{exact, QStringLiteral("exact.bin"), file_drops::kUploadLimit},
                                        {over, QStringLiteral("over.bin"), file_drops::kUploadLimit + 1}};
    };
    QStringList handed;
    // Records what it is given and reports full progress at once, before the returned task runs.
    // The caller must therefore be ready for progress that arrives straight away.
    chat.files()->sendBigFile = [&](qint64, QString name, QString path, qint64 length,
                                   std::function<void(double)> progress) -> QCoro::Task<void> {
        handed << name << path << QString::number(length);
        progress(1.0);
        return []() -> QCoro::Task<void> { co_return; }();
    };
    // Held because it stops at the question about the bigger file, and goes on only after the
    // answer.
    QCoro::Task<void> picking = chat.files()->attach(QStringLiteral("file"));
    settle();
    // The draft was kept before the picker opened.
    EXPECT_EQ(json::string(session->chatById(kChat)->local(), "draft"), QStringLiteral("half a thought"));
    // The exact-limit file is on its way through the server; the bigger one waits for the question.
    ASSERT_TRUE(test::waitUntil([&] { return rowNames().contains(QStringLiteral("exact.bin")); }, 5000));
    // Nothing of the bigger file may be stored before the question is answered.
    EXPECT_FALSE(rowNames().contains(QStringLiteral("over.bin")));
    ASSERT_NE(find<QWidget>("confirm"), nullptr);
    // The title counts in millions of bytes: a limit of 200 × 1,048,576 is 209,715,200 bytes,
    // which reads as 209.7 MB.
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), QStringLiteral("Send over.bin (209.7 MB)?"));
    screens::save(window.get(), QStringLiteral("chat-attach-big-file"), {1000, 760});
    find<QPushButton>("confirm-yes")->click();
    await(std::move(picking));
    // Only the bigger file is handed over, under its bare name and with its full path and length.
    // The file at the limit never reaches this hook.
    EXPECT_EQ(handed, (QStringList{QStringLiteral("over.bin"), over, QString::number(file_drops::kUploadLimit + 1)}));
}
