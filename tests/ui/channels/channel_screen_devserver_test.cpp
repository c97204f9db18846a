// A channel on the local server with two people: Ann posts a text, a photo and a formatted post from her
// channel screen; Bob, a follower, opens the channel the way the channels tab does, sees the cards, scrolls
// back through all 200 posts and opens the comments of a post. Pictures of the screens on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "core/channels/channel_lookups.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "support/await.h"
#include "ui/channels/channel_comments.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/post_card.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/formatted_text.h"
#include "ui/screens.h"
#include "ui/channels/channels_devserver_fixture.h"

namespace {

using test::await;
using test::waitUntil;

// Runs one story on the local server with two devices and one shared navigator. Whose eyes a
// screen shows depends only on the ChannelsModel handed to openChannel, so Ann's page is left
// before Bob's is opened. The steps build on each other: Ann's three posts come after the stored
// ones, and the later counts rest on all of them being there.
class ChannelScreenRoad : public test::ChannelsDevServerTest {
protected:
    void SetUp() override {
        ChannelsDevServerTest::SetUp();
        ChannelScreen::install();
    }
    // Gives null both for an empty navigator and for a top page of another type, so the waits
    // below can poll it while a page is still opening.
    ChannelScreen* topScreen() const {
        return navigator->top() ? qobject_cast<ChannelScreen*>(navigator->top()->widget()) : nullptr;
    }
};

}  // namespace

TEST_F(ChannelScreenRoad, AnnPostsAndBobReadsBackThroughTwoHundredPostsAndOpensComments) {
    test::Device* ann = person(QStringLiteral("ann_posts"), QStringLiteral("Ann"));
    test::Device* bob = person(QStringLiteral("bob_reads"), QStringLiteral("Bob"));
    ChannelsModel& annChannels = ann->state->session()->channels();
    ChannelsModel& bobChannels = bob->state->session()->channels();

    NewChannel settings;
    settings.name = QStringLiteral("Harbour news");
    settings.interaction = QStringLiteral("comments");
    const ChannelInfo made = await(annChannels.create(settings));
    // 197 older posts, straight into the server's store.
    dev::Channel* stored = server.state().channel(made.id());
    // The pointer is into the server's own store; the loop below reads the owner and appends
    // through it, so a missing channel has to end the test here.
    ASSERT_NE(stored, nullptr);
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-3);
    // With Ann's three posts these make 200. They lie ten minutes apart from three days back; the
    // last is 197 x 600 = 118,200 seconds after the start, about 33 hours, so every stored post is
    // older than hers.
    for (int i = 1; i <= 197; ++i) {
        dev::ChannelPost post;
        post.id = server.state().nextChannelPostId();
        post.authorId = stored->ownerId;
        post.kind = QStringLiteral("text");
        // The first post gets hour 6 + 1 % 12 = 7 and minute 1 padded to "01", giving "high water
        // at 7:01", the text looked for at the very top of the feed later.
        post.body = QStringLiteral("Tide table %1: high water at %2:%3").arg(i).arg(6 + i % 12).arg(i % 60, 2, 10, QChar(u'0'));
        post.createdAt = start.addSecs(i * 600);
        stored->posts.push_back(std::move(post));
    }

    // Ann posts from her screen: a text, a photo and a formatted post.
    runDetached(channel_screens::openChannel(navigator->top()->widget(), &annChannels, made), "test");
    // The posts are an optional that stays empty until the first load is done, so the wait asks
    // for the page and for its posts before anything reads them.
    ASSERT_TRUE(waitUntil([&] { return topScreen() && topScreen()->posts().has_value(); }, 15000));
    ChannelScreen* annScreen = topScreen();
    annScreen->composer()->setProgramText(QStringLiteral("The ferry runs every hour today."));
    click(QStringLiteral("channel-send"));
    // The list of posts runs newest first, so the post just sent is expected at the front.
    ASSERT_TRUE(waitUntil([&] { return annScreen->posts()->first().text() == u"The ferry runs every hour today."; }, 15000));
    QTemporaryDir dir;
    const QString photoPath = dir.filePath(QStringLiteral("quay.png"));
    QImage picture(640, 400, QImage::Format_RGB32);
    picture.fill(QColor(0x2f, 0x6f, 0xb8));
    ASSERT_TRUE(picture.save(photoPath));
    // Replacing the picker lets attach run without a file dialog. The path is captured by copy, so
    // the function does not depend on the local string.
    ChannelScreen::pickFiles() = [photoPath](QWidget*, const QString&) { return QStringList{photoPath}; };
    annScreen->composer()->setProgramText(QStringLiteral("The quay this morning"));
    await(annScreen->attach(QStringLiteral("photo")), 15000);
    ASSERT_EQ(annScreen->posts()->first().kind(), "photo");
    annScreen->composer()->setProgramText(QStringLiteral("*Timetable* for _Sunday_:\n- first boat `06:10`\n> ask @ann_posts"));
    click(QStringLiteral("channel-send"));
    // The post's own text still has its asterisks and underscores; they go only when a card draws
    // it, as Bob's side checks.
    ASSERT_TRUE(waitUntil([&] { return annScreen->posts()->first().text().startsWith(u"*Timetable*"); }, 15000));
    screens::save(navigator.get(), QStringLiteral("channels-screen-road-owner"));
    click(QStringLiteral("back"));

    // Bob follows and opens the channel as the tab would.
    await(bobChannels.follow(ChannelInfo(Json{{"id", made.id()}, {"kind", "public"}, {"code", made.code().toStdString()}})));
    // The next line dereferences this optional, so following must have put the channel into Bob's
    // model.
    ASSERT_TRUE(bobChannels.byId(made.id()).has_value());
    runDetached(channel_screens::openChannel(navigator->top()->widget(), &bobChannels, *bobChannels.byId(made.id())), "test");
    // Ann's page may still be on top just after the click on "back". Without the comparison the
    // wait could end on her screen; from here on her pointer is only compared, not used.
    ASSERT_TRUE(waitUntil([&] { return topScreen() && topScreen() != annScreen && topScreen()->posts().has_value(); }, 15000));
    ChannelScreen* screen = topScreen();
    // Only the newest page of 30 is fetched on opening, out of the 200 that exist.
    ASSERT_EQ(screen->posts()->size(), 30);
    EXPECT_EQ(screen->composer(), nullptr);
    const QList<PostCard*> cards = screen->cards();
    // Cards run oldest to newest, the reverse of the posts, so the formatted post is the last card
    // and the photo the one before it.
    PostCard* formatted = cards.last();
    EXPECT_EQ(formatted->findChild<FormattedText*>(QStringLiteral("post-text"))->text(),
              "Timetable for Sunday:\n•  first boat 06:10\n▍ ask @ann_posts");
    PostCard* photo = cards[cards.size() - 2];
    const int photoId = int(photo->post().id());
    // The picture arrives after the card is drawn, so the wait accepts a missing widget and ends
    // once the photo area has its full height.
    ASSERT_TRUE(waitUntil([&] {
        auto* area = photo->findChild<QWidget*>(QStringLiteral("post-photo-%1").arg(photoId));
        return area && area->height() == PostCard::kPhotoHeight;
    }, 15000));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-screen-road-follower"));

    // Back through every post, a screen at a time.
    QScrollBar* bar = screen->feed()->verticalScrollBar();
    // 170 posts are left after the first page: five pages of 30 and one of 20. The limit of 400
    // steps makes a feed that stops loading fail at the size check instead of looping for ever.
    for (int step = 0; step < 400 && screen->posts()->size() < 200; ++step) {
        // Moves up by one visible height and stops at 0, the way a reader would scroll.
        bar->setValue(std::max(0, bar->value() - screen->feed()->viewport()->height()));
        screens::settle();
        waitUntil([&] { return !screen->loadingOlder(); }, 5000);
    }
    ASSERT_EQ(screen->posts()->size(), 200);
    // The last page held 20 posts, fewer than 30, which tells the screen there is nothing older.
    EXPECT_FALSE(screen->more());
    bar->setValue(0);
    screens::settle();
    EXPECT_EQ(screen->cards().first()->post().text(), "Tide table 1: high water at 7:01");
    screens::save(navigator.get(), QStringLiteral("channels-screen-road-oldest"));

    // The comments of Ann's newest post.
    bar->setValue(bar->maximum());
    screens::settle();
    const QString comments = QStringLiteral("post-comments-%1").arg(screen->posts()->first().id());
    click(comments);
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("comments-empty")) != nullptr; }, 15000));
    auto* sheet = navigator->findChild<CommentsSheet*>();
    sheet->field()->setProgramText(QStringLiteral("Thanks, Ann!"));
    click(QStringLiteral("comment-send"));
    // The comments are an optional too, so it is tested before its size is read.
    ASSERT_TRUE(waitUntil([&] { return sheet->comments() && sheet->comments()->size() == 1; }, 15000));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-post-road-comments"));
}
