// The media gallery: which messages each tab lists and in what order, the link pattern, and the screen
// between two people on a local server, opened from the chat details: photo cells that load, the photo
// dialog with and without Save, saving a document, copying a link, and a chat whose owner blocks saving.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "ui/chat/live_chat_fixture.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/tab_strip.h"
#include "ui/kit/text.h"
#include "ui/media/media_gallery.h"
#include "ui/media/media_hooks.h"

using test::await;

namespace {

// Rows built here share one fixed time unless extra brings its own "at", so a test that expects an
// order from them has to get it from something other than the time.
Msg message(const QString& id, const QString& kind, Json extra = Json::object()) {
    Json row = {{"id", id.toStdString()}, {"kind", kind.toStdString()}, {"at", "2026-12-19T10:00:00Z"}};
    // The extras are written last, so one that uses the key of a default replaces that default.
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    return Msg(row);
}

// The ids keep the order of the messages, so one comparison checks both which messages were taken
// and how they were sorted.
QStringList idsOf(const QList<Msg>& messages) {
    QStringList ids;
    for (const Msg& m : messages) ids << json::string(m.row(), "id");
    return ids;
}

TEST(GalleryLists, EachTabTakesItsMessagesNewestFirstAndLeavesOutDeletedAndViewOnceOnes) {
    const Json photo = {{"media_id", "p"}, {"name", "beach.jpg"}};
    // Message 1 belongs to two tabs, as a photo and for the link in its body. Message 2 is view
    // once. Message 5 is deleted but still has a photo and a link, so a missed check would show it
    // in two lists. Message 7 is a voice note without media, and 8 a photo without a body.
    const QList<Msg> stored = {
        message("1", "image", {{"media", photo}, {"body", "Look https://example.org/a"}}),
        message("2", "image", {{"media", {{"media_id", "o"}, {"once", true}}}}),
        message("3", "file", {{"media", {{"name", "plan.pdf"}, {"size", 2048}}}, {"body", "see HTTP://Example.org/B"}}),
        message("4", "voice", {{"media", {{"ms", 3000}}}}),
        message("5", "deleted", {{"media", photo}, {"body", "https://gone.example"}}),
        message("6", "text", {{"body", "two: https://one.example/x\"quoted and http://two.example/y>there"}}),
        message("7", "voice"),  // no media map
        message("8", "image", {{"media", photo}}),
    };
    const GalleryLists lists = GalleryLists::of(stored);
    // Of the photos 1, 2 and 8, the view once one drops out and the later of the other two comes
    // first. Files and voice notes share the second list, where 7 is missing because it has no
    // media.
    EXPECT_EQ(idsOf(lists.media), QStringList({"8", "1"}));
    EXPECT_EQ(idsOf(lists.docs), QStringList({"4", "3"}));
    QStringList links;
    // The address and the id of its message are joined, so the comparison also proves that each
    // link points back to the message it came from.
    for (const GalleryLists::Link& link : lists.links) links << link.url + u'@' + json::string(link.message.row(), "id");
    // Messages run from new to old, but the two links of message 6 stay in the order they were
    // written. The quotation mark ends the first address after "x", and the angle bracket ends the
    // second after "y". The capitals in message 3 are kept as typed.
    EXPECT_EQ(links, QStringList({"https://one.example/x@6", "http://two.example/y@6", "HTTP://Example.org/B@3",
                                  "https://example.org/a@1"}));

    // A space ends the address, while a query stays part of it.
    EXPECT_EQ(GalleryLists::linksIn("a https://x.example/p?q=1 b"), QStringList({"https://x.example/p?q=1"}));
    EXPECT_EQ(GalleryLists::linksIn("<https://x.example>"), QStringList({"https://x.example"}));
    // None of these counts: another scheme, a scheme with nothing after the slashes, and one with
    // a single slash.
    EXPECT_EQ(GalleryLists::linksIn("ftp://x.example http:// https:/x"), QStringList());
    // The scheme is matched in any case but has to be exactly http or https, so the extra "x"
    // rules out the first word.
    EXPECT_EQ(GalleryLists::linksIn("Httpsx://no HTTPS://YES.example"), QStringList({"HTTPS://YES.example"}));
}

class MediaGalleryTest : public test::LiveChatTest {
protected:
    QTemporaryDir saves;
    // It stays empty until a save asks for a path, which is how the last test shows that no save
    // got that far.
    QString savedAs;  // the name the last save proposed
    qint64 strictChat = 0;

    // The base's chat is still the one returned, so tests that need nothing special keep using it.
    // The second chat, where saving is blocked, is reached through strictChat.
    qint64 addChat() override {
        const qint64 direct = test::LiveChatTest::addChat();
        // This has to be a reference: the policy set on the next line must land in the server's
        // own chat, not in a copy of it.
        dev::Chat& strict = server.state().addChat(QStringLiteral("group"), QStringLiteral("Strict"), ann.userId, {bob.userId});
        strict.policy = {{"save_media", "blocked"}};
        strictChat = strict.id;
        return direct;
    }
    void SetUp() override {
        LiveChatTest::SetUp();
        // The hook gives a path in the temporary folder and notes the name it was offered, so a
        // save runs through without asking anyone for a place.
        MediaGalleryScreen::savePath = [this](QWidget*, const QString& proposed) {
            savedAs = proposed;
            return saves.filePath(proposed);
        };
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture and would outlive it, so it is cleared before
        // the fixture goes.
        MediaGalleryScreen::savePath = nullptr;
        ChatInfoHooks::openMedia = nullptr;
        LiveChatTest::TearDown();
    }

    // Ann sends into the chat and bob has it all.
    void annSends(qint64 chat) {
        // Each send is awaited before the next one starts, which fixes the order the tests count
        // on: photo, links, file, voice note, and bob's photo last.
        await(ann.session->sendFile(chat, screens::png({640, 420}, QColor(0x2e, 0x7d, 0x9a)), QStringLiteral("sea.png"),
                                    QStringLiteral("image")));
        await(ann.session->sendText(chat, QStringLiteral("Tickets: https://trains.example/book and http://maps.example/station")));
        await(ann.session->sendFile(chat, QByteArray("plan of the day"), QStringLiteral("plan.txt"), QStringLiteral("file")));
        await(ann.session->sendFile(chat, QByteArray("voice"), QStringLiteral("voice-note.m4a"), QStringLiteral("voice"),
                                    Session::FileOptions{.extra = {{"ms", 4000}}}));
        // Bob sends the last photo himself, so his gallery has one cell of his own and one of
        // ann's to tell apart.
        await(bob.session->sendFile(chat, screens::png({300, 500}, QColor(0xe8, 0xa3, 0x3d)), QStringLiteral("me.png"),
                                    QStringLiteral("image")));
        // Bob pulls again and again until the five messages above are in his rows. The test is "at
        // least five", so further rows in the chat do no harm.
        ASSERT_TRUE(test::waitUntil([&] {
            await(bob.session->pull());
            return bob.rows(chat).size() >= 5;
        }, 15000));
    }
    // The gallery is reached by a real click on the entry in the chat details, so the hook between
    // the two screens is tested too. The result is null when the entry is missing or the click led
    // to another screen, and callers have to check it.
    MediaGalleryScreen* openGallery(qint64 chat) {
        bobWindow = std::make_unique<Navigator>();
        bobWindow->push(new QWidget, QStringLiteral("home"));
        auto* info = new ChatInfoScreen(*bob.session, chat);
        bobWindow->push(info, QStringLiteral("chat-info"));
        bobWindow->resize(700, 640);
        bobWindow->show();
        settle();
        auto* entry = info->findChild<QAbstractButton*>(QStringLiteral("info-media"));
        if (!entry) return nullptr;
        QTest::mouseClick(entry, Qt::LeftButton);
        settle();
        auto* gallery = qobject_cast<MediaGalleryScreen*>(bobWindow->top()->widget());
        // The lists are complete only once loading has ended. Callers read counts and rows
        // straight away, so the wait belongs here.
        if (gallery) test::waitUntil([&] { return !gallery->loading(); }, 5000);
        settle();
        return gallery;
    }
    // The last box found is taken as the current one, and no box at all gives an empty text.
    QString toastText() const {
        const QList<PopupBox*> boxes = bobWindow->findChildren<PopupBox*>();
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
};

TEST_F(MediaGalleryTest, TheDetailsEntryOpensTheGalleryWhosePhotosDocsAndLinksOpenSaveAndCopy) {
    installMediaGallery();
    annSends(chatId);
    MediaGalleryScreen* gallery = openGallery(chatId);
    ASSERT_TRUE(gallery);
    // The five messages give two photos, one file with one voice note, and two links that both
    // come from a single text.
    EXPECT_EQ(gallery->tabs()->tab(0)->text(), "Media (2)");
    EXPECT_EQ(gallery->tabs()->tab(1)->text(), "Docs (2)");
    EXPECT_EQ(gallery->tabs()->tab(2)->text(), "Links (2)");

    // Photos: the newest first, loading, then shown.
    QList<GalleryThumb*> thumbs = gallery->thumbs();
    ASSERT_EQ(thumbs.size(), 2);
    // The wait ends on any state but Loading, so a photo that failed shows up as a wrong state in
    // the check below instead of as a timeout.
    ASSERT_TRUE(test::waitUntil([&] {
        return thumbs[0]->state() != GalleryThumb::State::Loading && thumbs[1]->state() != GalleryThumb::State::Loading;
    }, 10000));
    EXPECT_EQ(thumbs[0]->state(), GalleryThumb::State::Ready);
    // The window is bob's, so his own photo is marked as sent by him, and ann's older one carries
    // no such words.
    EXPECT_EQ(thumbs[0]->accessibleName(), "Photo 1 of 2, Today, sent by you");
    EXPECT_EQ(thumbs[1]->accessibleName(), "Photo 2 of 2, Today");
    EXPECT_EQ(thumbs[0]->width(), thumbs[0]->height());
    EXPECT_LE(thumbs[0]->width(), MediaGalleryScreen::kCell);
    screens::save(bobWindow.get(), QStringLiteral("media-gallery-media-loaded"), {700, 640});

    // The photo opens in the viewer a chat's photo opens in, and saves under its own name.
    QTest::mouseClick(thumbs[1], Qt::LeftButton);
    settle();
    ASSERT_EQ(bobWindow->top()->name(), "PhotoScreen");
    screens::save(bobWindow.get(), QStringLiteral("media-gallery-photo-open"), {700, 640});
    auto* save = bobWindow->top()->widget()->findChild<QAbstractButton*>(QStringLiteral("viewer-save"));
    ASSERT_TRUE(save);
    QTest::mouseClick(save, Qt::LeftButton);
    // The name and the file are checked right after the click, because the open photo is saved
    // within it. The document further down is waited for instead.
    EXPECT_EQ(savedAs, "sea.png");
    EXPECT_TRUE(QFile::exists(saves.filePath("sea.png")));
    EXPECT_EQ(bobWindow->top()->name(), "PhotoScreen") << "the viewer stays open";
    QTest::mouseClick(bobWindow->top()->widget()->findChild<QAbstractButton*>(QStringLiteral("viewer-close")), Qt::LeftButton);
    settle();
    // It is the same gallery object as before, so the pointer stays good for the rest of the test.
    EXPECT_EQ(bobWindow->top()->widget(), gallery);

    // Documents: a voice note and a file; saving a voice note proposes its fixed name.
    gallery->showTab(1);
    settle();
    const QList<QAbstractButton*> docs = gallery->rows(1);
    ASSERT_EQ(docs.size(), 2);
    EXPECT_EQ(docs[0]->accessibleName(), "Voice note");
    // The 4000 ms given when sending are shown as 0:04. Only the start is compared, so the rest of
    // the line may vary.
    EXPECT_TRUE(docs[0]->accessibleDescription().startsWith("0:04 · ")) << docs[0]->accessibleDescription().toStdString();
    EXPECT_EQ(docs[1]->accessibleName(), "plan.txt");
    // "plan of the day" is 15 bytes long.
    EXPECT_TRUE(docs[1]->accessibleDescription().startsWith("15 B · ")) << docs[1]->accessibleDescription().toStdString();
    screens::save(bobWindow.get(), QStringLiteral("media-gallery-docs-listed"), {700, 640});
    QTest::mouseClick(docs[1], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(saves.filePath("plan.txt")); }, 5000));
    QFile saved(saves.filePath("plan.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "plan of the day");
    settle();
    // The row is asked for again, so the click does not depend on the list read before the first
    // save.
    QTest::mouseClick(gallery->rows(1)[0], Qt::LeftButton);
    // The name still reads "plan.txt" from the save before, so the change proves that this click
    // started a save of its own.
    ASSERT_TRUE(test::waitUntil([&] { return savedAs == "voice-note.m4a"; }, 5000));

    // Links: in the order written; a tap copies.
    gallery->showTab(2);
    settle();
    const QList<QAbstractButton*> links = gallery->rows(2);
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0]->accessibleName(), "https://trains.example/book");
    EXPECT_EQ(links[1]->accessibleName(), "http://maps.example/station");
    // The second link is tapped, so a row that copied the first link of the message would be
    // noticed.
    QTest::mouseClick(links[1], Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "http://maps.example/station");
    EXPECT_EQ(toastText(), "Link copied");
    screens::save(bobWindow.get(), QStringLiteral("media-gallery-links-copied"), {700, 640});
}

TEST_F(MediaGalleryTest, AnEmptyChatSaysSoOnEveryTab) {
    installMediaGallery();
    MediaGalleryScreen* gallery = openGallery(chatId);
    ASSERT_TRUE(gallery);
    EXPECT_EQ(gallery->tabs()->tab(0)->text(), "Media (0)");
    EXPECT_EQ(gallery->tabs()->tab(1)->text(), "Docs (0)");
    EXPECT_EQ(gallery->tabs()->tab(2)->text(), "Links (0)");
    const QStringList empty = {"No photos yet", "No documents or voice notes yet", "No links yet"};
    for (int tab = 0; tab < 3; ++tab) {
        gallery->showTab(tab);
        settle();
        QStringList shown;
        // Labels of tabs that are not showing can be found as well, so only visible ones are
        // collected. Comparing the whole list then proves that exactly one text is on screen and
        // that it belongs to this tab.
        for (QLabel* label : gallery->findChildren<QLabel*>(QStringLiteral("gallery-empty")))
            if (label->isVisible()) shown << label->text();
        EXPECT_EQ(shown, QStringList({empty[tab]}));
    }
    gallery->showTab(0);
    screens::save(bobWindow.get(), QStringLiteral("media-gallery-media-empty"), {700, 640});
}

TEST_F(MediaGalleryTest, WhereTheOwnerBlocksSavingThePhotoHasOnlyCloseAndDocumentsSaySo) {
    installMediaGallery();
    annSends(strictChat);
    MediaGalleryScreen* gallery = openGallery(strictChat);
    ASSERT_TRUE(gallery);
    QList<GalleryThumb*> thumbs = gallery->thumbs();
    ASSERT_EQ(thumbs.size(), 2);
    // Only the first photo is clicked, so only that one has to be ready.
    ASSERT_TRUE(test::waitUntil([&] { return thumbs[0]->state() == GalleryThumb::State::Ready; }, 10000));
    QTest::mouseClick(thumbs[0], Qt::LeftButton);
    settle();
    ASSERT_EQ(bobWindow->top()->name(), "PhotoScreen");
    QWidget* viewer = bobWindow->top()->widget();
    // Save is left out altogether here, not just disabled.
    EXPECT_FALSE(viewer->findChild<QAbstractButton*>(QStringLiteral("viewer-save")));
    ASSERT_TRUE(viewer->findChild<QAbstractButton*>(QStringLiteral("viewer-close")));
    QTest::mouseClick(viewer->findChild<QAbstractButton*>(QStringLiteral("viewer-close")), Qt::LeftButton);
    settle();
    gallery->showTab(1);
    settle();
    // The newest document comes first, so row 1 is the text file and row 0 the voice note.
    QTest::mouseClick(gallery->rows(1)[1], Qt::LeftButton);
    settle();
    EXPECT_EQ(toastText(), "Saving photos and files is off in this chat (the owner's setting).");
    // The path hook was not called at all, neither by the photo nor by the document: the refusal
    // comes before a place is asked for.
    EXPECT_TRUE(savedAs.isEmpty());
}

}  // namespace
