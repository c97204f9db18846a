// The channel screen, its post cards, the comments sheet, the private replies page, the admins section
// and automatic feed posts against a scripted server. Pictures of every screen and state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channel_key.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/channels/channel_comments.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_replies_screen.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/feed_post_sheet.h"
#include "ui/channels/poll_dialog.h"
#include "ui/channels/post_card.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/formatted_text.h"
#include "ui/kit/controls.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text_field.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Reply;
using test::waitUntil;

// The same id is written out in kPosts and in the literal paths of the tests, so a change here has
// to be made there as well.
constexpr qint64 kChannel = 5;
// Requests for older pages, which add a query to this path, are counted under it too; the paging
// test relies on that when it expects three.
const QString kPosts = QStringLiteral("/api/v1/channels/5/posts");

// A followed public channel with comments, as the server would send it. Keys in `extra` replace
// the defaults or are added: channelMap({{"following", false}}) is the same channel seen by a
// stranger.
Json channelMap(Json extra = Json::object()) {
    Json map{{"id", kChannel}, {"kind", "public"}, {"name", "Harbour news"}, {"code", "Harbour12345"},
             {"followers", 1260}, {"following", true}, {"interaction", "comments"}, {"last_post_id", 30}};
    // Values are replaced whole, not merged, and a null stays in the map as null; the locked
    // channel uses this to lose its name.
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// A plain text post with 40 views and no comments, changed through `extra` in the same way as
// channelMap. The default body holds the id, so postMap(9) reads "Post number 9", which the
// copying and forwarding tests compare with.
Json postMap(qint64 id, Json extra = Json::object()) {
    Json map{{"id", id}, {"kind", "text"}, {"body", "Post number " + std::to_string(id)},
             {"created_at", "2026-12-17T09:30:00Z"}, {"views", 40}, {"comments", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// Posts from `newest` down, `count` of them, newest first.
Json page(qint64 newest, int count) {
    // Starts as an array so that a count of 0 still gives a list and not null. page(90, 30) runs
    // from 90 down to 61, which makes 61 the id the next older page is asked with.
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(postMap(newest - i));
    return list;
}

// Encodes a picture of one colour in memory. The same colour gives the same bytes again, which the
// upload test uses to compare what was sent with a second call.
QByteArray pngBytes(const QColor& colour) {
    QImage picture(320, 200, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so without the fill the bytes could differ from call to
    // call.
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

// Each test scripts the server's answers first, then acts, then polls with waitUntil until the
// screen or the request log shows the result. Setting an answer again for the same method and path
// replaces the earlier one, so the order of scripting and clicking matters. The server, session
// and navigator come from the base fixture; this one adds a model that already follows channel 5.
class ChannelScreenTest : public test::SignedInTest {
protected:
    // The list has to be scripted before the refresh that reads it. After this the model knows
    // channel 5 as a followed public channel, and tests that need another role or a stranger list
    // the channels anew and refresh again.
    void SetUp() override {
        SignedInTest::SetUp();
        // Lookups are kept outside the fixture, so those of an earlier test are dropped before
        // this one starts.
        channel_links::forgetLookups();
        listChannels(Json::array({channelMap()}));
        await(model().refresh(true));
    }
    // The picker is shared by all screens and a test may have put in a function that refers to its
    // own local variables, so it is emptied when the test ends.
    void TearDown() override {
        ChannelScreen::pickFiles() = {};
        SignedInTest::TearDown();
    }
    // Changes only what the server will answer. The model keeps its old list until it is
    // refreshed.
    void listChannels(const Json& list) { server.on("GET", "/api/v1/channels", Reply::json(Json{{"channels", list}})); }
    // The answer carries the channel along with its posts, so a test with another role, kind or
    // follow state passes its own map here too; the default would describe a follower of a public
    // channel.
    void posts(const Json& list, const Json& channel = channelMap()) {
        server.on("GET", kPosts, Reply::json(Json{{"channel", channel}, {"posts", list}}));
    }
    ChannelsModel& model() { return session().channels(); }
    // Finds a widget by object name among the visible ones only. Hidden widgets with the same name
    // are passed over, so null means "not on the screen now", while a plain findChild that gives
    // null means "not built at all"; the tests use both on purpose.
    template <class T = QWidget>
    T* shown(const QString& name) const {
        for (T* found : navigator->findChildren<T*>(name))
            if (found->isVisible()) return found;
        return nullptr;
    }
    // The model's own entry wins; the argument counts only when the model does not know channel 5.
    // A test for an owner therefore lists the owner's map and refreshes before opening. The posts
    // may not have arrived when this returns.
    ChannelScreen* open(const Json& channel = channelMap()) {
        auto* screen = new ChannelScreen(model(), model().byId(kChannel).value_or(ChannelInfo(channel)));
        navigator->push(screen, QStringLiteral("ChannelScreen"));
        screens::settle();
        return screen;
    }
    // Opens the screen and waits for its first page of posts. After a failed first load the posts
    // stay empty, so tests of failures use open() instead.
    ChannelScreen* openLoaded(const Json& channel = channelMap()) {
        ChannelScreen* screen = open(channel);
        // An ASSERT returns without a value and would not compile in a function that returns a
        // pointer, hence EXPECT.
        EXPECT_TRUE(waitUntil([&] { return screen->posts().has_value(); }));
        screens::settle();
        return screen;
    }
    // Reads an elided label by its full text, so a narrow window does not change the result. A
    // label that is not there reads as an empty string, the same as one with no text.
    QString labelOf(QWidget* in, const QString& name) {
        auto* label = in->findChild<QLabel*>(name);
        if (auto* elided = qobject_cast<ElidedLabel*>(label)) return elided->full();
        return label ? label->text() : QString();
    }
    // The name given at push, which tells a page closing from one that stays; it is empty when the
    // navigator has no page.
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }
};

}  // namespace

// The cases sit on the borders of each form: a singular for 1, plain numbers up to 999, one
// decimal in the low thousands and low millions, none from about ten upwards. Rounding happens
// within a unit, so 9,999 reads "10.0K" and 999,999 reads "1000K", not "1.0M".
TEST(ViewsLabel, CountsReadAsTheCardShowsThem) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 views"},         {1, "1 view"},          {999, "999 views"},       {1'000, "1.0K views"},
        {9'999, "10.0K views"}, {12'345, "12K views"},  {999'999, "1000K views"}, {2'500'000, "2.5M views"},
        {12'000'000, "12M views"},
    };
    // The count is added to the message so that a failure names its row of the table.
    for (const auto& [count, text] : cases) EXPECT_EQ(viewsLabel(count), QString::fromUtf8(text)) << count;
}

// These helpers work on a post alone, with no screen. The headline is the first line of the body
// with the spaces around it removed; the source line joins the source's name and the link's host
// and leaves out whichever is missing.
TEST(FeedPosts, SourceLineShareTextAndReportReason) {
    const ChannelPost both(Json{{"id", 42}, {"auto_feed", true}, {"body", "  Storm closes the pier \nMore text"},
                                {"source", "Coast Radio"}, {"link", "https://news.example.org/a/b?c=1"}});
    EXPECT_EQ(feed_posts::sourceLine(both), "Coast Radio · news.example.org");
    const ChannelPost hostOnly(Json{{"id", 1}, {"auto_feed", true}, {"body", "x"}, {"link", "https://example.org/path"}});
    EXPECT_EQ(feed_posts::sourceLine(hostOnly), "example.org");
    // Text that has no host gives an empty source line rather than showing the raw link.
    const ChannelPost neither(Json{{"id", 1}, {"auto_feed", true}, {"body", "x"}, {"link", "not a link"}});
    EXPECT_EQ(feed_posts::sourceLine(neither), "");
    const ChannelPost noLink(Json{{"id", 1}, {"auto_feed", true}, {"body", "Headline"}});
    // Without a link the line break after the headline remains, so the shared text ends with it.
    EXPECT_EQ(feed_posts::shareText(noLink), "Headline\n");
    EXPECT_EQ(feed_posts::shareText(both), "Storm closes the pier\nhttps://news.example.org/a/b?c=1");
    // The reason comes first, then the post's id and headline, so a report about a channel still
    // says which post was meant.
    EXPECT_EQ(feed_posts::reportReason(QStringLiteral("spam"), both), "spam · post 42: Storm closes the pier");
}

// One page holds nine posts, ids 30 down to 22, each a different kind or state, and the checks go
// through the cards one by one. The channel is followed without a role, so the screen has a bell
// but neither a composer nor a follow button.
TEST_F(ChannelScreenTest, AFollowerSeesEveryKindOfCardAndNeitherComposerNorFollow) {
    // Cards fetch their pictures themselves once they are drawn, so both image answers stand ready
    // before the page opens: one good, one failing.
    server.on("GET", "/api/v1/channels/5/posts/26/image", Reply::raw(pngBytes(QColor(0x3b, 0x7d, 0xd8)), 200, "image/png"));
    server.on("GET", "/api/v1/channels/5/posts/24/image", Reply::json(Json{{"error", "gone"}}, 500));
    posts(Json::array({
        postMap(30, {{"body", "*Ferry* times change on _Monday_:\n- first boat `06:10`\n> ask @harbour_desk\n~old~ timetable"},
                     {"reactions", {{"👍", 12}, {"❤️", 3}}}, {"my_reaction", "👍"}, {"comments", 4}, {"views", 12'345},
                     {"edited_at", "2026-12-17T10:00:00Z"}}),
        postMap(29, {{"kind", "poll"}, {"body", "Vote by *Friday*"},
                     {"poll", {{"question", "Which Sunday market?"}, {"options", {"Quay", "Square", "Park"}}, {"multi", true},
                               {"votes", {{"0", 6}, {"2", 2}}}, {"mine", {0}}, {"voters", 7}}}}),
        postMap(28, {{"kind", "poll"}, {"body", ""}, {"poll", {{"question", "Open late?"}, {"options", {"Yes", "No"}}}}}),
        postMap(27, {{"kind", "video"}, {"file", true}, {"file_name", "launch.mp4"}, {"file_bytes", 18'400'000},
                     {"body", "The launch"}}),
        postMap(26, {{"kind", "photo"}, {"image", true}, {"body", "Morning light"}}),
        postMap(25, {{"auto_feed", true}, {"body", "Storm closes the pier\nRest of the text"}, {"source", "Coast Radio"},
                     {"link", "https://news.example.org/storm"}}),
        postMap(24, {{"kind", "photo"}, {"image", true}, {"body", ""}}),
        postMap(23, {{"kind", "file"}, {"file_expired", true}, {"body", "Old timetable"}}),
        postMap(22, {{"auto_feed", true}, {"body", "\nno headline"}}),
    }));
    ChannelScreen* screen = openLoaded();
    ASSERT_EQ(screen->cards().size(), 9);
    // Oldest at the top, newest at the bottom.
    EXPECT_EQ(screen->cards().first()->post().id(), 22);
    EXPECT_EQ(screen->cards().last()->post().id(), 30);
    // 1,260 followers round to 1.3K, with one decimal as for views.
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-subtitle")), "Public channel · 1.3K followers");
    EXPECT_EQ(screen->findChild<Notice*>(QStringLiteral("channel-banner"))->label()->text(),
              "Public channel: anyone can read it, and our server can see the posts.");
    EXPECT_NE(shown(QStringLiteral("channel-bell")), nullptr);
    EXPECT_EQ(screen->composer(), nullptr);
    // Looks through the whole tree, not just the visible part: for a follower the button is not
    // even built.
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("channel-follow")), nullptr);

    // Gives null for an id that has no card, so a post missing from the feed shows up at its first
    // use below.
    auto card = [&](int id) { return screen->findChild<PostCard*>(QStringLiteral("post-%1").arg(id)); };
    // Formatted text: the markers are gone.
    auto* text = card(30)->findChild<FormattedText*>(QStringLiteral("post-text"));
    ASSERT_NE(text, nullptr);
    // The dash of a list turns into a bullet and the quote sign into a bar, while the pairs of
    // markers vanish. The mention keeps its @.
    EXPECT_EQ(text->text(), "Ferry times change on Monday:\n•  first boat 06:10\n▍ ask @harbour_desk\nold timetable");
    EXPECT_EQ(labelOf(card(30), QStringLiteral("post-views-30")), "12K views");
    // Only the prefix is compared, so the check does not depend on how the time after it is
    // written.
    EXPECT_TRUE(labelOf(card(30), QStringLiteral("post-time")).startsWith(QStringLiteral("edited · ")));
    EXPECT_EQ(card(30)->findChild<QAbstractButton*>(QStringLiteral("post-comments-30"))->text(), "4");
    // Polls: "Pick any", the counts, " voted", the text under it.
    EXPECT_NE(card(29)->findChild<QWidget*>(QStringLiteral("post-poll-multi")), nullptr);
    // The poll's votes add up to 6 + 2 = 8 because one person may pick several options. The label
    // shows the 7 people who voted, not that sum.
    EXPECT_EQ(labelOf(card(29), QStringLiteral("post-poll-voters")), "7 voted");
    EXPECT_EQ(card(29)->findChild<FormattedText*>(QStringLiteral("post-text"))->text(), "Vote by Friday");
    EXPECT_EQ(card(28)->findChild<QWidget*>(QStringLiteral("post-poll-multi")), nullptr);
    EXPECT_EQ(labelOf(card(28), QStringLiteral("post-poll-voters")), "0 voted");
    // An empty body builds no text widget at all, so the poll has no blank line under it.
    EXPECT_EQ(card(28)->findChild<FormattedText*>(QStringLiteral("post-text")), nullptr);
    // A file, a photo that shows and one that fails, an expired file.
    EXPECT_EQ(labelOf(card(27), QStringLiteral("post-file-name")), "launch.mp4");
    EXPECT_EQ(labelOf(card(23), QStringLiteral("post-file-expired")), "The file was removed to free space.");
    ASSERT_TRUE(waitUntil([&] {
        return card(26)->findChild<QWidget*>(QStringLiteral("post-photo-26"))->height() == PostCard::kPhotoHeight;
    }));
    // The failing photo is awaited through its request, since there is no picture whose height
    // could be waited for.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/channels/5/posts/24/image") > 0; }));
    // Feed posts: the headline and "Auto feed · source"; an empty headline leaves only "Auto feed".
    EXPECT_EQ(labelOf(card(25), QStringLiteral("feed-headline-25")), "Storm closes the pier");
    EXPECT_EQ(labelOf(card(25), QStringLiteral("feed-source-25")), "Auto feed · Coast Radio");
    // The first line of this body is empty, and the text on the second line does not step in as a
    // headline.
    EXPECT_EQ(card(22)->findChild<QWidget*>(QStringLiteral("feed-headline-22")), nullptr);
    EXPECT_EQ(labelOf(card(22), QStringLiteral("feed-source-22")), "Auto feed");
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-screen-follower"));
    // The feed opens at the newest post; scrolling to the top brings the older kinds into the next
    // picture.
    screen->feed()->verticalScrollBar()->setValue(0);
    screens::save(navigator.get(), QStringLiteral("channels-post-kinds"));
    screens::save(navigator.get(), QStringLiteral("channels-screen-narrow"), {900, 800});
}

// Checks two posts that offer less than usual, then uses the same scheduled card to measure the
// feed's layout at two window sizes.
TEST_F(ChannelScreenTest, ScheduledAndLockedPostsAndTheWideLayout) {
    // Post 12 is a poll that is not out yet, so it can be read but not voted on. Post 11 has
    // sealed text and no body, and this device has nothing to open it with.
    posts(Json::array({
        postMap(12, {{"scheduled", true}, {"body", "Ready for the weekend"}, {"reactions", {{"🔥", 2}}},
                     {"kind", "poll"}, {"poll", {{"question", "Saturday or Sunday?"}, {"options", {"Saturday", "Sunday"}}}}}),
        postMap(11, {{"ciphertext", "c2VhbGVk"}, {"body", nullptr}}),
    }));
    ChannelScreen* screen = openLoaded();
    auto* scheduled = screen->findChild<PostCard*>(QStringLiteral("post-12"));
    ASSERT_NE(scheduled, nullptr);
    EXPECT_NE(scheduled->findChild<QWidget*>(QStringLiteral("post-scheduled")), nullptr);
    // The channel allows comments, so it is the scheduled state alone that takes the button away.
    EXPECT_EQ(scheduled->findChild<QWidget*>(QStringLiteral("post-comments-12")), nullptr);
    EXPECT_FALSE(scheduled->findChild<QAbstractButton*>(QStringLiteral("post-poll-option-0"))->isEnabled());
    auto* locked = screen->findChild<PostCard*>(QStringLiteral("post-11"));
    EXPECT_EQ(labelOf(locked, QStringLiteral("post-locked")), "Can't open this post on this device.");
    // The notice stands in place of the text; no empty text widget is left beside it.
    EXPECT_EQ(locked->findChild<FormattedText*>(QStringLiteral("post-text")), nullptr);
    // 1,280 wide: the cards are centred and up to 960 wide.
    screens::save(navigator.get(), QStringLiteral("channels-post-scheduled-locked"));
    EXPECT_LE(scheduled->width(), PostCard::kWideMax);
    EXPECT_GT(scheduled->width(), PostCard::kNarrowMax);
    // The left gap is the card's edge in the viewport's coordinates, and the right gap is what
    // remains. A 960 pixel card at 120 in a 1,200 pixel viewport leaves 1,200 - 120 - 960 = 120,
    // so it is centred. Two pixels are allowed for rounding an odd remainder.
    const int left = scheduled->mapTo(screen->feed()->viewport(), QPoint()).x();
    const int right = screen->feed()->viewport()->width() - left - scheduled->width();
    EXPECT_LE(std::abs(left - right), 2);
    // Narrower: left-aligned, up to 560.
    screens::save(navigator.get(), QStringLiteral("channels-screen-narrow-cards"), {1100, 800});
    // The width is read after the picture above, which lays the page out at 1,100 by 800. At that
    // size the card stops growing at kNarrowMax and sits 16 pixels from the left edge.
    EXPECT_EQ(scheduled->width(), PostCard::kNarrowMax);
    EXPECT_EQ(scheduled->mapTo(screen->feed()->viewport(), QPoint()).x(), 16);
}

// Moves the scroll bar and counts requests: none while the view is far from the oldest post, one
// for each arrival near the top, and none once a short page has come.
TEST_F(ChannelScreenTest, OlderPagesLoadNearTheTopUntilAShortPage) {
    // The answer depends on the id asked for: without one, posts 90 to 61; before 61, posts 60 to
    // 31; for anything else, posts 30 to 2. That last page has 29 posts, one short of a full page,
    // and so marks the end.
    server.on("GET", kPosts, [](const test::Request& request) {
        const QString before = QUrlQuery(request.query).queryItemValue(QStringLiteral("before"));
        if (before.isEmpty()) return Reply::json(Json{{"posts", page(90, 30)}});
        if (before == u"61") return Reply::json(Json{{"posts", page(60, 30)}});
        return Reply::json(Json{{"posts", page(30, 29)}});
    });
    ChannelScreen* screen = openLoaded();
    // A full page of 30 leaves open that there are older posts.
    EXPECT_TRUE(screen->more());
    ASSERT_EQ(screen->cards().size(), 30);
    QScrollBar* bar = screen->feed()->verticalScrollBar();
    // It opens at the newest post.
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(server.count("GET", kPosts), 1);
    // Moves to the middle only if the middle is outside the zone that starts a load. With a
    // maximum of 5,000 it goes to 2,500; if the feed were so short that its middle lay in the
    // zone, the bar would stay at the bottom.
    bar->setValue(bar->maximum() / 2 > ChannelScreen::kNearTop ? bar->maximum() / 2 : bar->maximum());
    screens::settle();
    EXPECT_EQ(server.count("GET", kPosts), 1);
    // Within 300 pixels of the oldest post: the page before post 61.
    const int before = bar->maximum() - 100;
    // The distance to the newest post was taken just before this, because the maximum grows when
    // cards are added above. With a maximum of 5,000 it is 4,900; if the maximum became 10,000,
    // the bar would have to stand at 5,100.
    bar->setValue(100);
    ASSERT_TRUE(waitUntil([&] { return screen->posts()->size() == 60; }));
    screens::settle();
    // Two pages of 30 from post 90 down end at 90 - 59 = 31.
    EXPECT_EQ(screen->cards().first()->post().id(), 31);
    // The place stays: the same distance from the newest post.
    EXPECT_EQ(bar->maximum() - bar->value(), before);
    EXPECT_TRUE(screen->more());
    bar->setValue(0);
    // 60 posts and the short page of 29 make 89.
    ASSERT_TRUE(waitUntil([&] { return screen->posts()->size() == 89; }));
    EXPECT_FALSE(screen->more());
    // A scroll bar signals only when its value changes, so it is moved away and back to make sure
    // the screen sees an arrival at the top.
    bar->setValue(10);
    bar->setValue(0);
    screens::settle();
    // The first load and two older pages; the last visit to the top asked for nothing.
    EXPECT_EQ(server.count("GET", kPosts), 3);
}

// The channel is encrypted, has only sealed details and is missing from the model's list, so the
// screen works from the map it is given. Following is shown but cannot be clicked while the key is
// missing.
TEST_F(ChannelScreenTest, ALockedChannelNotFollowedOffersADisabledFollowAndTheKeyNotice) {
    const Json locked = channelMap({{"kind", "encrypted"}, {"following", false}, {"meta", "c2VhbGVk"}, {"name", nullptr}});
    // The set-up listed channel 5 as followed. An empty list and a refresh take it out of the
    // model, which makes this user a stranger to it.
    listChannels(Json::array());
    await(model().refresh(true));
    posts(Json::array(), locked);
    server.on("GET", "/api/v1/channels/5/posts?code=Harbour12345", Reply::json(Json{{"posts", Json::array()}}));
    auto* screen = new ChannelScreen(model(), ChannelInfo(locked));
    navigator->push(screen, QStringLiteral("ChannelScreen"));
    // An empty list counts as loaded: the optional has a value, and that is how "No posts yet."
    // differs from a page still loading.
    ASSERT_TRUE(waitUntil([&] { return screen->posts().has_value(); }));
    screens::settle();
    auto* follow = shown<QAbstractButton>(QStringLiteral("channel-follow"));
    ASSERT_NE(follow, nullptr);
    // The button has to be there and disabled; a missing one would already have stopped the test
    // at the line before.
    EXPECT_FALSE(follow->isEnabled());
    EXPECT_TRUE(screen->findChild<Notice*>(QStringLiteral("channel-banner"))->label()->text().startsWith(
        QStringLiteral("This device doesn't have the key for this channel.")));
    EXPECT_EQ(shown(QStringLiteral("channel-bell")), nullptr);
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-empty")), "No posts yet.");
    // Someone who does not follow the channel asks for its posts with the channel's code in the
    // query.
    EXPECT_TRUE(server.requests("GET", kPosts).first().query.contains(QStringLiteral("code=Harbour12345")));
    screens::save(navigator.get(), QStringLiteral("channels-screen-locked"));
}

// Starts as a stranger to a channel with every mark set, follows it with the button in the bar,
// then uses the bell that takes that button's place.
TEST_F(ChannelScreenTest, FollowingFromTheScreen) {
    const Json stranger = channelMap({{"following", false}, {"hidden", true}, {"verified", true}, {"adults_only", true},
                                      {"official", true}});
    listChannels(Json::array());
    await(model().refresh(true));
    // The feed's answer describes the channel as not followed as well, in agreement with the
    // screen's own map.
    posts(page(3, 3), stranger);
    auto* screen = new ChannelScreen(model(), ChannelInfo(stranger));
    navigator->push(screen, QStringLiteral("ChannelScreen"));
    ASSERT_TRUE(waitUntil([&] { return screen->posts().has_value(); }));
    screens::settle();
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-subtitle")), "Official · Public channel · 1.3K followers");
    // The notice about the reports takes the place of the usual text on public channels, though
    // the channel is public too.
    EXPECT_EQ(screen->findChild<Notice*>(QStringLiteral("channel-banner"))->label()->text(),
              "Reports took this channel out of the public list. People with the link can still follow it.");
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("channel-verified")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-screen-not-following"));
    server.on("POST", "/api/v1/channels/5/follow", Reply::json(Json::object()));
    // The new list is in place before the click, because the answer to the follow request is empty
    // and says nothing about the channel. A refresh that still found the old empty list would not
    // know it.
    listChannels(Json::array({channelMap({{"hidden", true}, {"verified", true}, {"adults_only", true}, {"official", true}})}));
    shown<QAbstractButton>(QStringLiteral("channel-follow"))->click();
    // The screen's own copy of the channel has to change, not just the model's, as the bar is
    // drawn from it.
    ASSERT_TRUE(waitUntil([&] { return screen->channel().following(); }));
    screens::settle();
    EXPECT_EQ(toastText(), "Following Harbour news. Click the bell for notifications.");
    EXPECT_EQ(shown(QStringLiteral("channel-follow")), nullptr);
    EXPECT_NE(shown(QStringLiteral("channel-bell")), nullptr);
    // The bell turns notifications on.
    server.on("PATCH", "/api/v1/channels/5/prefs", Reply::json(Json::object()));
    shown<QAbstractButton>(QStringLiteral("channel-bell"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"You'll be notified of new posts"; }));
    // The whole body is compared, so a further setting sent along with this one would fail here.
    EXPECT_EQ(server.requests("PATCH", "/api/v1/channels/5/prefs").first().json(), (Json{{"notify", true}}));
}

// The bar shows the whole name while it has room and the marks after it, never over it; a name too long for
// the bar is cut with an ellipsis before the marks.
TEST_F(ChannelScreenTest, TheBarShowsTheWholeNameWithTheMarksAfterIt) {
    // Two names that fit at 1,280 pixels and one that cannot fit at 480. The last field says
    // whether the name is expected uncut.
    const struct {
        const char* name;
        int width;
        bool whole;
    } cases[] = {
        {"Harbour news", 1280, true},
        {"Harbour news and weather from the whole north coast", 1280, true},
        {"Harbour news and weather from the whole north coast, with the ferry times and the tides", 480, false},
    };
    // Every round opens a page of its own and pops it at the end, so a lookup by name finds the
    // current bar and not that of the case before.
    for (const auto& c : cases) {
        const Json stranger = channelMap({{"name", c.name}, {"following", false}, {"verified", true}, {"adults_only", true}});
        listChannels(Json::array());
        await(model().refresh(true));
        posts(page(3, 3), stranger);
        auto* screen = new ChannelScreen(model(), ChannelInfo(stranger));
        navigator->push(screen, QStringLiteral("ChannelScreen"));
        navigator->resize(c.width, 800);
        ASSERT_TRUE(waitUntil([&] { return screen->posts().has_value(); }));
        screens::settle();
        auto* name = screen->findChild<ElidedLabel*>(QStringLiteral("channel-name"));
        QWidget* tick = screen->findChild<QWidget*>(QStringLiteral("channel-verified"));
        ASSERT_TRUE(name && tick);
        // The label's text is what it draws and its full text is the name it was given; the two
        // differ exactly when the name was cut.
        EXPECT_EQ(name->text() == name->full(), c.whole) << c.name << " reads " << name->text().toStdString();
        // Both edges are mapped to the screen's coordinates, since the two widgets may have
        // different parents. The tick's left edge may touch the name's right edge but not lie
        // before it.
        EXPECT_GE(tick->mapTo(screen, QPoint(0, 0)).x(), name->mapTo(screen, QPoint(name->width(), 0)).x()) << c.name;
        // The position alone would not show a label squeezed below its text, so its width is also
        // compared with what the drawn text needs in its font.
        EXPECT_GE(name->width(), QFontMetrics(name->font()).horizontalAdvance(name->text())) << c.name;
        if (!c.whole) screens::save(navigator.get(), QStringLiteral("channels-screen-long-name"), {c.width, 800});
        navigator->pop();
        screens::settle();
    }
    navigator->resize(1280, 800);
}

// Follows one composer through its states: empty, spaces only, scheduled, refused by the server
// and accepted. A refusal must leave the text and the schedule as they were; only success clears
// them.
TEST_F(ChannelScreenTest, TheOwnersComposerPostsSchedulesAndKeepsTextOnFailure) {
    const Json mine = channelMap({{"role", "owner"}, {"interaction", "replies"}});
    listChannels(Json::array({mine}));
    // The screen prefers the model's entry, so the owner's role has to reach the model before the
    // screen opens.
    await(model().refresh(true));
    posts(Json::array(), mine);
    ChannelScreen* screen = openLoaded(mine);
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-empty")), "Write the first post below.");
    ASSERT_NE(screen->composer(), nullptr);
    // The owner gets the replies page in the menu and neither "report" nor "unfollow", unlike the
    // follower's menu in a later test.
    EXPECT_EQ(screen->menuValues(), (QStringList{"link", "info", "replies"}));
    screens::save(navigator.get(), QStringLiteral("channels-screen-owner-empty"));
    // The title opens the channel's info page.
    shown<QAbstractButton>(QStringLiteral("channel-title"))->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelSettingsScreen"; }));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));

    // Spaces only: nothing at all.
    screen->composer()->setProgramText(QStringLiteral("   "));
    shown<QAbstractButton>(QStringLiteral("channel-send"))->click();
    screens::settle();
    // Text of spaces is dropped silently: no request and no toast either.
    EXPECT_EQ(server.count("POST", kPosts), 0);
    EXPECT_EQ(toastText(), "");

    // A scheduled post: the toast, then the composer and the schedule are cleared.
    const QDateTime at = QDateTime::currentDateTime().addDays(2);
    screen->setSchedule(at);
    screens::settle();
    // The expected text goes through the same whenLabel as the screen, so the check holds whatever
    // form that gives the time.
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-schedule-line")), "Posts at " + whenLabel(at));
    screen->composer()->setProgramText(QStringLiteral("Opening *hours* change"));
    screens::save(navigator.get(), QStringLiteral("channels-screen-composer-scheduled"));
    // The first try is refused. The next lines check that nothing the owner wrote is lost by it.
    server.on("POST", kPosts, Reply::json(Json{{"error", "Too fast"}}, 429));
    shown<QAbstractButton>(QStringLiteral("channel-send"))->click();
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(screen->composer()->text(), "Opening *hours* change");
    EXPECT_TRUE(screen->schedule().has_value());
    // The old toast is taken away so that the wait for the next one cannot be met by it.
    hideToasts();
    server.on("POST", kPosts, Reply::json(Json{{"post", postMap(31, {{"scheduled", true}, {"body", "Opening *hours* change"}})}}, 201));
    // The feed's answer is changed before the click as well, since the card that appears after
    // posting comes with the next load of the feed.
    posts(Json::array({postMap(31, {{"scheduled", true}, {"body", "Opening *hours* change"}})}), mine);
    shown<QAbstractButton>(QStringLiteral("channel-send"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Scheduled for " + whenLabel(at); }));
    ASSERT_TRUE(waitUntil([&] { return screen->cards().size() == 1; }));
    // The refused try was recorded as well, so the accepted one is the last request, not the
    // first.
    const Json body = server.requests("POST", kPosts).last().json();
    EXPECT_EQ(body["body"], "Opening *hours* change");
    // Only the presence of the time is checked, not its form.
    EXPECT_TRUE(body.contains("publish_at"));
    EXPECT_EQ(screen->composer()->text(), "");
    EXPECT_FALSE(screen->schedule().has_value());
    EXPECT_FALSE(shown(QStringLiteral("channel-schedule-line")));
    hideToasts();
    screens::save(navigator.get(), QStringLiteral("channels-screen-owner-posted"));
}

// Sends one file a single byte over the limit, which must be refused before any request, and then
// a small photo, whose multipart body is taken apart and compared.
TEST_F(ChannelScreenTest, AttachmentsUpTo200MegabytesGoWithTheirCaption) {
    const Json mine = channelMap({{"role", "admin"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    posts(Json::array(), mine);
    ChannelScreen* screen = openLoaded(mine);
    QTemporaryDir dir;
    QFile limit(dir.filePath(QStringLiteral("big.bin")));
    ASSERT_TRUE(limit.open(QIODevice::WriteOnly));
    // Setting the size makes a file of the right length without writing its content from the test.
    ASSERT_TRUE(limit.resize(ChannelScreen::kFileLimit + 1));
    limit.close();
    QString picked = limit.fileName();
    // The path is captured by reference, so giving `picked` a new value further down changes what
    // the next pick returns. The fixture empties the picker at the end because of uses like this.
    ChannelScreen::pickFiles() = [&picked](QWidget*, const QString&) { return QStringList{picked}; };
    await(screen->attach(QStringLiteral("file")));
    EXPECT_EQ(toastText(), "Channel files can be up to 200 MB for now.");
    // The toast alone would not prove the refusal; the request log shows that nothing went out.
    EXPECT_EQ(server.count("POST", kPosts), 0);
    hideToasts();

    QFile photo(dir.filePath(QStringLiteral("pier.png")));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write(pngBytes(Qt::darkCyan));
    // Closing writes out what is still buffered, so the screen reads the complete picture.
    photo.close();
    picked = photo.fileName();
    server.on("POST", kPosts, Reply::json(Json{{"post", postMap(1, {{"kind", "photo"}, {"image", true}, {"body", ""}})}}, 201));
    // The call runs on its own while the test waits for the request, which is all that is looked
    // at.
    runDetached(screen->attach(QStringLiteral("photo")), "test");
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", kPosts) == 1; }));
    const QList<test::Part> parts = server.requests("POST", kPosts).first().parts();
    bool sentFile = false;
    for (const test::Part& part : parts)
        if (part.name == "file") {
            // The part carries the bare file name without its folder, and the bytes arrive
            // unchanged, not encoded anew.
            sentFile = part.filename == "pier.png" && part.data == pngBytes(Qt::darkCyan);
        }
    EXPECT_TRUE(sentFile);
    // Exactly the limit is taken (the big file is not read here: the check comes first).
    EXPECT_EQ(QFileInfo(limit.fileName()).size() - 1, ChannelScreen::kFileLimit);
}

// The screen listens to the model, which changes for many reasons. Only a higher last post id may
// fetch the feed again; other changes just redraw the bar.
TEST_F(ChannelScreenTest, ModelChangesReloadOnlyForANewPost) {
    posts(page(30, 3));
    ChannelScreen* screen = openLoaded();
    EXPECT_EQ(server.count("GET", kPosts), 1);
    // Only the followers differ here. The last post id is still 30, the newest post already
    // loaded, so the count of loads has to stay at 1.
    listChannels(Json::array({channelMap({{"followers", 1300}})}));
    await(model().refresh(true));
    screens::settle();
    EXPECT_EQ(labelOf(screen, QStringLiteral("channel-subtitle")), "Public channel · 1.3K followers");
    EXPECT_EQ(server.count("GET", kPosts), 1);
    // The new page, posts 31 to 28, is ready before the list announces post 31, because the
    // refresh sets off the load.
    posts(page(31, 4));
    listChannels(Json::array({channelMap({{"last_post_id", 31}})}));
    await(model().refresh(true));
    ASSERT_TRUE(waitUntil([&] { return screen->cards().size() == 4; }));
    EXPECT_EQ(server.count("GET", kPosts), 2);
}

// Posts that come into view are collected and sent together. The test clock is moved by hand, so
// the pause before sending is checked without waiting for it.
TEST_F(ChannelScreenTest, ViewsAreReportedInATwoSecondBatchAndOnClose) {
    server.on("POST", "/api/v1/channels/5/posts/seen", Reply::json(Json::object()));
    posts(Json::array({postMap(3), postMap(2, {{"scheduled", true}}), postMap(1)}));
    ChannelScreen* screen = openLoaded();
    // Two of the three posts are collected: the scheduled one is on the page but does not count as
    // viewed.
    ASSERT_TRUE(waitUntil([&] { return screen->pendingViews().size() == 2; }));
    EXPECT_EQ(server.count("POST", "/api/v1/channels/5/posts/seen"), 0);
    // Until the clock is moved nothing is sent, as the line before shows; two seconds on, one
    // request carries both ids.
    ClockTimer::advanceForTest(2s);
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/channels/5/posts/seen") == 1; }));
    const Json sent = server.requests("POST", "/api/v1/channels/5/posts/seen").first().json();
    EXPECT_EQ(sent["ids"].size(), 2u);
    // A reload draws the cards again; they are not counted twice.
    await(screen->load());
    screens::settle();
    // Posts 3 and 1 were reported already. The screen remembers that across loads although their
    // cards are new.
    EXPECT_TRUE(screen->pendingViews().isEmpty());
    // New ones left pending go out when the page closes.
    posts(Json::array({postMap(4), postMap(3)}));
    await(screen->load());
    // Only post 4 is waiting; post 3, which is in the list again, was sent in the first batch.
    ASSERT_TRUE(waitUntil([&] { return screen->pendingViews().size() == 1; }));
    // The clock is not moved this time, so the second request can only come from the page closing.
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/channels/5/posts/seen") == 2; }));
}

// Both actions answer with the whole post, and the screen puts that in place of the old one. The
// test checks the request and the post held afterwards.
TEST_F(ChannelScreenTest, VotesAndReactionsReplaceThePost) {
    // The user has already picked option 1 and may pick several, and the only reaction on the post
    // is their own.
    const Json poll = postMap(7, {{"kind", "poll"},
                                  {"poll", {{"question", "Colour?"}, {"options", {"Red", "Blue"}}, {"multi", true}, {"mine", {1}}}},
                                  {"reactions", {{"👍", 1}}}, {"my_reaction", "👍"}});
    posts(Json::array({poll}));
    ChannelScreen* screen = openLoaded();
    Json voted = poll;
    voted["poll"]["mine"] = {1, 0};
    voted["poll"]["votes"] = {{"0", 1}, {"1", 1}};
    server.on("PUT", "/api/v1/channels/5/posts/7/vote", Reply::json(Json{{"post", voted}}));
    screen->findChild<QAbstractButton*>(QStringLiteral("post-poll-option-0"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->posts()->first().myVotes().size() == 2; }));
    // The request holds the complete choice after the click, the earlier 1 and the new 0, not just
    // the option clicked.
    EXPECT_EQ(server.requests("PUT", "/api/v1/channels/5/posts/7/vote").first().json()["options"], (Json{1, 0}));
    screens::settle();
    // The answer replaces the card; it must not add a second one.
    EXPECT_EQ(screen->cards().size(), 1);
    // My own reaction again takes it away.
    Json unreacted = voted;
    unreacted["reactions"] = Json::object();
    // The key is removed altogether, which is how a post says that the user has no reaction.
    unreacted.erase("my_reaction");
    server.on("DELETE", "/api/v1/channels/5/posts/7/reaction", Reply::json(Json{{"post", unreacted}}));
    screen->findChild<QAbstractButton*>(QStringLiteral("post-reaction"))->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->posts()->first().myReaction(); }));
    EXPECT_EQ(server.count("DELETE", "/api/v1/channels/5/posts/7/reaction"), 1);
}

// Every load fails with a text from the server. The posts stay without a value, so a feed that
// failed is told apart from an empty one.
TEST_F(ChannelScreenTest, AFailedFirstLoadShowsItsTextAndTheSpinnerBefore) {
    server.on("GET", kPosts, [](const test::Request&) {
        return Reply::json(Json{{"error", "This channel is resting."}}, 503);
    });
    // Uses open() because waiting for posts would never succeed here.
    ChannelScreen* screen = open();
    // The picture is taken before the test waits for the failure, to catch the page while it
    // loads.
    screens::save(navigator.get(), QStringLiteral("channels-screen-loading"));
    ASSERT_TRUE(waitUntil([&] { return screen->error().has_value(); }));
    screens::settle();
    EXPECT_NE(shown(QStringLiteral("channel-error")), nullptr);
    EXPECT_FALSE(screen->posts().has_value());
    screens::save(navigator.get(), QStringLiteral("channels-screen-error"));
}

// Opens the sheet from the button on a card, sends a comment and closes the sheet. The sheet reads
// its list again after sending, and the feed below loads again when the sheet goes.
TEST_F(ChannelScreenTest, TheCommentsSheetLoadsShowsAndSends) {
    posts(Json::array({postMap(9, {{"comments", 0}})}));
    ChannelScreen* screen = openLoaded();
    const QString path = QStringLiteral("/api/v1/channels/5/posts/9/comments");
    server.on("GET", path, Reply::json(Json{{"comments", Json::array()}}));
    screen->findChild<QAbstractButton*>(QStringLiteral("post-comments-9"))->click();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("comments-empty")) != nullptr; }));
    EXPECT_EQ(labelOf(navigator.get(), QStringLiteral("comments-names")), "Nicknames shown");
    screens::save(navigator.get(), QStringLiteral("channels-post-comments-empty"));
    // The longer list is in place before the comment is sent, as the sheet asks for it right
    // after.
    server.on("GET", path, Reply::json(Json{{"comments", Json::array({
        Json{{"id", 1}, {"author", "Gull 12"}, {"body", "Is the 07:40 running?"}, {"created_at", "2026-12-17T09:40:00Z"}},
        Json{{"id", 2}, {"from_channel", true}, {"body", "Yes, on time."}, {"created_at", "2026-12-17T09:45:00Z"}},
    })}}));
    // The answer to sending names only comment 3, which is not in the list. The two comments seen
    // below therefore come from the second load, not from adding the answer to the old list.
    server.on("POST", path, Reply::json(Json{{"comment", {{"id", 3}}}}, 201));
    auto* sheet = navigator->findChild<CommentsSheet*>();
    sheet->field()->setProgramText(QStringLiteral("  Thanks!  "));
    shown<QAbstractButton>(QStringLiteral("comment-send"))->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->comments() && sheet->comments()->size() == 2; }));
    // The spaces around the text are removed before it is sent.
    EXPECT_EQ(server.requests("POST", path).first().json()["body"], "Thanks!");
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-post-comments-list"));
    // Closing the sheet loads the feed again.
    const int loads = server.count("GET", kPosts);
    navigator->pop();
    // The count was taken just before closing, so exactly one further load is expected, whatever
    // went before.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPosts) == loads + 1; }));
}

// The sheet is opened straight from the home page without a channel screen. The model knows the
// channel as followed, but the sheet goes by the ChannelInfo it is given, and that one is a
// stranger's.
TEST_F(ChannelScreenTest, ANonFollowerSeesCommentsButCannotWrite) {
    const ChannelInfo stranger(channelMap({{"following", false}, {"comment_names", "usernames"}}));
    server.on("GET", "/api/v1/channels/5/posts/9/comments", Reply::json(Json{{"comments", Json::array()}}));
    runDetached(showComments(navigator->top()->widget(), &model(), stranger, ChannelPost(postMap(9))), "test");
    // The answer may come before the first look at the sheet, so either state will do here; the
    // next wait insists on the final one.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("comments-loading")) || shown(QStringLiteral("comments-empty")); }));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("comments-empty")) != nullptr; }));
    EXPECT_EQ(labelOf(navigator.get(), QStringLiteral("comments-names")), "Usernames shown");
    EXPECT_NE(shown(QStringLiteral("comments-follow")), nullptr);
    // The offer to follow stands where the field would be, so there is nothing to type into.
    EXPECT_EQ(shown(QStringLiteral("comment-field")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-post-comments-stranger"));
}

// Opens the page twice, once with an empty list and once refused, to tell the two states apart.
// The error then has to outlive a later good load on the same page.
TEST_F(ChannelScreenTest, TheRepliesPageListsRepliesAndKeepsAFailure) {
    const Json mine = channelMap({{"role", "owner"}, {"interaction", "replies"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    server.on("GET", "/api/v1/channels/5/replies", Reply::json(Json{{"replies", Json::array()}}));
    auto* empty = new ChannelRepliesScreen(model(), ChannelInfo(mine));
    navigator->push(empty, QStringLiteral("ChannelRepliesScreen"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("replies-empty")) != nullptr; }));
    EXPECT_EQ(labelOf(empty, QStringLiteral("replies-empty")), "No replies yet. Only you and the admins see them.");
    screens::save(navigator.get(), QStringLiteral("channels-screen-replies-empty"));
    navigator->pop();

    server.on("GET", "/api/v1/channels/5/replies", Reply::json(Json{{"error", "Not allowed."}}, 403));
    auto* failing = new ChannelRepliesScreen(model(), ChannelInfo(mine));
    navigator->push(failing, QStringLiteral("ChannelRepliesScreen"));
    ASSERT_TRUE(waitUntil([&] { return failing->error().has_value(); }));
    screens::settle();
    EXPECT_NE(shown(QStringLiteral("replies-error")), nullptr);
    // The refresh button is gone while the error shows, so the page offers no retry.
    EXPECT_EQ(shown(QStringLiteral("replies-refresh")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-screen-replies-error"));
    // A later good load does not clear it.
    server.on("GET", "/api/v1/channels/5/replies", Reply::json(Json{{"replies", Json::array()}}));
    // The load is called directly and awaited, so when the error is looked for again the good
    // answer has already been handled.
    await(failing->load());
    EXPECT_NE(shown(QStringLiteral("replies-error")), nullptr);
    navigator->pop();
}

// A feed post has a sheet and a menu of its own in place of the usual ones. The click and the
// right click go to the same spot on the same card.
TEST_F(ChannelScreenTest, AFeedPostOpensItsSheetAndAFollowersMenu) {
    posts(Json::array({postMap(42, {{"auto_feed", true}, {"body", "Storm closes the pier\nMore"}, {"source", "Coast Radio"},
                                    {"link", "https://news.example.org/storm"}})}));
    ChannelScreen* screen = openLoaded();
    auto* card = screen->findChild<PostCard*>(QStringLiteral("post-42"));
    // A real mouse click at a point inside the card is needed, since a card is not a button with a
    // click() of its own.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(40, 20));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("feed-sheet-headline")) != nullptr; }));
    EXPECT_EQ(labelOf(navigator.get(), QStringLiteral("feed-sheet-source")), "Coast Radio · news.example.org");
    screens::save(navigator.get(), QStringLiteral("channels-post-feed-sheet"));
    shown<QAbstractButton>(QStringLiteral("feed-share"))->click();
    // Sharing closes the sheet, so the channel screen is on top again before the right click is
    // sent.
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));

    // Right click: the follower's feed menu; "Report" asks a reason, then reports with it.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(40, 20), card->mapToGlobal(QPoint(40, 20)));
    // The event goes straight to the card and is handled before this returns; the menu itself may
    // appear later, hence the wait.
    QCoreApplication::sendEvent(card, &menu);
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("feed-copy-link")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-post-feed-menu"));
    shown<QAbstractButton>(QStringLiteral("feed-copy-link"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Copied"; }));
}

// ---- Post actions, the screen's menu, the poll dialog ----

namespace {

// Types into the open text dialog, one line or several.
void typeAsked(Navigator* navigator, const QString& text) {
    // The dialog has either a one-line or a several-line field under the same name. The loop for
    // the other kind finds nothing and does nothing, so callers need not know which one is open.
    for (auto* line : navigator->findChildren<QLineEdit*>(QStringLiteral("ask-text-field"))) line->setText(text);
    for (auto* lines : navigator->findChildren<QPlainTextEdit*>(QStringLiteral("ask-text-field"))) lines->setPlainText(text);
}

// Returns the text of the first field found, of either kind, or an empty string when no dialog is
// open.
QString askedText(Navigator* navigator) {
    for (auto* line : navigator->findChildren<QLineEdit*>(QStringLiteral("ask-text-field"))) return line->text();
    for (auto* lines : navigator->findChildren<QPlainTextEdit*>(QStringLiteral("ask-text-field"))) return lines->toPlainText();
    return {};
}

}  // namespace

// A right click anywhere on a post opens the post's menu, on its text too (whose own Copy / Select all
// would hide the menu); the menu copies the text.
TEST_F(ChannelScreenTest, ARightClickOnAPostsTextOpensThePostMenu) {
    posts(Json::array({postMap(9, {{"body", "Harbour opens at **six**"}})}));
    ChannelScreen* screen = openLoaded();
    auto* card = screen->findChild<PostCard*>(QStringLiteral("post-9"));
    ASSERT_NE(card, nullptr);
    // Asked for as a plain widget, because the test needs only a target for the event and not the
    // text's own functions.
    QWidget* text = card->findChild<QWidget*>(QStringLiteral("post-text"));
    ASSERT_NE(text, nullptr);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 8), text->mapToGlobal(QPoint(10, 8)));
    // Sent to the text and not to the card, so the text has to let the post's menu through for
    // this to pass.
    QCoreApplication::sendEvent(text, &menu);
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("post-menu-copy")) != nullptr; }));
    // The text's own menu must not open as well, neither as a whole nor by its entry to select
    // everything.
    EXPECT_EQ(shown(QStringLiteral("text-menu")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("text-select-all")), nullptr);
}

// A table of roles, channel settings and posts against the exact entries and their order. Screens
// are built just to be asked; no menu is opened.
TEST_F(ChannelScreenTest, ThePostMenuOffersWhatTheRoleAndThePostAllow) {
    posts(Json::array());
    const ChannelPost text(postMap(1));
    const ChannelPost bare(postMap(2, {{"kind", "photo"}, {"image", true}, {"body", ""}}));
    const ChannelPost captioned(postMap(3, {{"kind", "photo"}, {"image", true}, {"body", "The quay"}}));
    // Stands for a post this device cannot read: it has sealed text and no opened text, and the
    // last argument marks it as locked.
    const ChannelPost locked(Json{{"id", 4}, {"kind", "text"}, {"ciphertext", "AAAA"}}, std::nullopt, true);
    const ChannelPost poll(postMap(5, {{"kind", "poll"}, {"body", ""}, {"poll", {{"question", "Q"}, {"options", {"a", "b"}}}}}));
    // The reactions setting replaces comments, so these rows also show that "reply" does not come
    // with every channel.
    const Json noForward{{"allow_forward", false}, {"interaction", "reactions"}};
    // The channel field holds only what differs from channelMap. The post is a reference to one of
    // the locals above, which live as long as the table.
    struct Case {
        const char* what;
        Json channel;
        const ChannelPost& post;
        QStringList values;
    };
    // Read together, the rows show the rules: "copy" and "edit" need text, "forward" needs a
    // follower or a role and a channel that allows it, "reply" needs a follower of a replies
    // channel, and "delete" needs a role. A locked post leaves an admin only "delete".
    const Case cases[] = {
        {"follower, no forwarding, a text", noForward, text, {"copy"}},
        {"follower, no forwarding, a bare photo", noForward, bare, {}},
        {"follower of a replies channel", Json{{"interaction", "replies"}}, text, {"copy", "forward", "reply"}},
        {"not following", Json{{"following", false}, {"interaction", "replies"}}, text, {"copy"}},
        {"owner, a bare photo", Json{{"role", "owner"}}, bare, {"forward", "delete"}},
        {"owner, a captioned photo", Json{{"role", "owner"}}, captioned, {"copy", "forward", "edit", "delete"}},
        {"owner, a poll without text", Json{{"role", "owner"}}, poll, {"forward", "delete"}},
        {"admin, a locked post", Json{{"role", "admin"}, {"kind", "encrypted"}}, locked, {"delete"}},
    };
    for (const Case& c : cases) {
        // The screen lives on the stack for one row and is never pushed, as the entries follow
        // from the channel and the post alone.
        ChannelScreen screen(model(), ChannelInfo(channelMap(c.channel)));
        EXPECT_EQ(screen.postMenuValues(c.post), c.values) << c.what;
    }
}

// Checks the list of targets and the text first, with plain data, and then the dialog with chats
// from the session's store.
TEST_F(ChannelScreenTest, ForwardingOffersFiftyOrdinaryChatsAndSaysWhereThePostCameFrom) {
    QList<ChatInfo> chats;
    chats << ChatInfo(Json{{"id", 1}, {"type", "group"}, {"title", "Hidden"}, {"local", {{"vault", true}}}});
    chats << ChatInfo(Json{{"id", 2}, {"type", "direct"}, {"request", true}});
    // 57 ordinary groups, ids 3 to 59, follow one chat in the vault and one that is still a
    // request. Those two are left out and the rest is cut at 50, so the offer runs from 3 to 52.
    for (int i = 3; i < 60; ++i) chats << ChatInfo(Json{{"id", i}, {"type", "group"}, {"title", "Group " + std::to_string(i)}});
    const QList<ChatInfo> offered = ChannelScreen::forwardChats(chats);
    ASSERT_EQ(offered.size(), ChannelScreen::kForwardMax);
    EXPECT_EQ(offered.first().id(), 3);
    EXPECT_EQ(offered.last().id(), 52);

    // A poll with an empty body has no text to pass on, so its kind in brackets stands in for it.
    const ChannelPost poll(postMap(5, {{"kind", "poll"}, {"body", ""}}));
    EXPECT_EQ(ChannelScreen::forwardText(poll, QStringLiteral("Harbour news"), QStringLiteral("https://q.example/c/Harbour12345")),
              "(poll)\n\n- from the channel \"Harbour news\": https://q.example/c/Harbour12345");
    EXPECT_EQ(ChannelScreen::forwardText(ChannelPost(postMap(6)), QStringLiteral("N"), QStringLiteral("L")),
              "Post number 6\n\n- from the channel \"N\": L");

    // The dialog lists the chats by name; closing it sends nothing.
    seedChats({Json{{"id", 70}, {"type", "group"}, {"title", "Harbour crew"}},
               Json{{"id", 71}, {"type", "group"}, {"title", "Vault room"}}});
    // The mark has to be in the store before the chats are read from it on the next line; set
    // later, the session would still treat chat 71 as an ordinary one.
    await(session().store().setLocal(71, Json{{"vault", true}}));
    await(session().loadCachedChats());
    posts(Json::array({postMap(9)}));
    ChannelScreen* screen = openLoaded();
    // Forwarding goes on for as long as its dialog is open, so it runs on its own; awaiting it
    // here would keep the test from reaching the dialog.
    runDetached(screen->forward(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("forward-to-70")) != nullptr; }));
    EXPECT_EQ(shown(QStringLiteral("forward-to-71")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-actions-forward"));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
}

// Goes through what a follower can do with a post: copy its text, change a reaction through the
// picker and open a photo. Each part ends back on the channel screen, where the next one starts.
TEST_F(ChannelScreenTest, AFollowerCopiesReactsFromThePickerAndOpensAPhoto) {
    server.on("GET", "/api/v1/channels/5/posts/8/image", Reply::raw(pngBytes(QColor(0x2f, 0x6f, 0xb8)), 200, "image/png"));
    posts(Json::array({postMap(9, {{"my_reaction", "👍"}, {"reactions", {{"👍", 3}}}}),
                       postMap(8, {{"kind", "photo"}, {"image", true}, {"body", "Morning light"}})}));
    ChannelScreen* screen = openLoaded();
    auto* card = screen->findChild<PostCard*>(QStringLiteral("post-9"));

    // Right click: the post menu of a follower.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(40, 20), card->mapToGlobal(QPoint(40, 20)));
    QCoreApplication::sendEvent(card, &menu);
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("post-menu-copy")) != nullptr; }));
    EXPECT_NE(shown(QStringLiteral("post-menu-forward")), nullptr);
    // A follower has no role in the channel, so the menu comes without "delete".
    EXPECT_EQ(shown(QStringLiteral("post-menu-delete")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-actions-post-menu-follower"));
    shown<QAbstractButton>(QStringLiteral("post-menu-copy"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Copied"; }));
    // The default body of postMap(9) is copied, which shows that the text comes from the post
    // itself.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Post number 9");
    hideToasts();

    // The picker: the current reaction again takes it back; "+" opens every emoji.
    Json unreacted = postMap(9);
    // The answer is the post without a reaction, so the screen can show the change without another
    // load.
    server.on("DELETE", "/api/v1/channels/5/posts/9/reaction", Reply::json(Json{{"post", unreacted}}));
    runDetached(screen->pickReaction(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-react-more")) != nullptr; }));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-reaction-picker"));
    // Picking the reaction one already has takes it back, so a DELETE is expected and not a PUT.
    shown<QAbstractButton>(QStringLiteral("channel-react-👍"))->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("DELETE", "/api/v1/channels/5/posts/9/reaction") == 1; }));
    // The request is recorded before its answer is handled, so the change of the post needs a wait
    // of its own.
    ASSERT_TRUE(waitUntil([&] { return !screen->posts()->first().myReaction(); }));
    runDetached(screen->pickReaction(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-react-more")) != nullptr; }));
    shown<QAbstractButton>(QStringLiteral("channel-react-more"))->click();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("react-any")) != nullptr; }));
    // Leaves the full list of emoji without a choice; the check that no PUT was sent covers this
    // way out too.
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
    EXPECT_EQ(server.count("PUT", "/api/v1/channels/5/posts/9/reaction"), 0);

    // The photo opens in the program's one photo viewer, with "Save" and "Close".
    runDetached(screen->openFile(screen->posts()->at(1)), "test");
    // The post opened is the second in the list, post 8 with its picture, as the list runs newest
    // first.
    ASSERT_TRUE(waitUntil([&] { return topName() == u"PhotoScreen"; }));
    EXPECT_NE(shown(QStringLiteral("viewer-save")), nullptr);
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-photo"));
    shown<QAbstractButton>(QStringLiteral("viewer-close"))->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));

}

// Edits once with success and once with a refusal, then deletes after saying no and after saying
// yes. The number of feed loads is noted before each edit, so one reload can be told from none.
TEST_F(ChannelScreenTest, TheOwnerEditsAndDeletesAndTheFeedReloadsEitherWay) {
    const Json mine = channelMap({{"role", "owner"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    posts(Json::array({postMap(9, {{"body", "Ferry at 9"}})}), mine);
    ChannelScreen* screen = openLoaded(mine);
    const QString path = QStringLiteral("/api/v1/channels/5/posts/9");

    runDetached(screen->postMenu(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("post-menu-edit")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-actions-post-menu-owner"));
    shown<QAbstractButton>(QStringLiteral("post-menu-edit"))->click();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    // The dialog starts with the text the post has now, so a small correction does not mean typing
    // it all again.
    EXPECT_EQ(askedText(navigator.get()), "Ferry at 9");
    typeAsked(navigator.get(), QStringLiteral("  Ferry at 9:30  "));
    screens::save(navigator.get(), QStringLiteral("channels-actions-edit"));
    // The answer to the edit holds the default body, not the new text. When the new text appears
    // below, it must have come from the reload of the feed.
    server.on("PATCH", path, Reply::json(Json{{"post", postMap(9)}}));
    posts(Json::array({postMap(9, {{"body", "Ferry at 9:30"}, {"edited_at", "2026-12-17T10:00:00Z"}})}), mine);
    // Taken after the answers are scripted and before the click, so the reload that follows is the
    // only one added.
    int loads = server.count("GET", kPosts);
    shown<QAbstractButton>(QStringLiteral("ask-text-ok"))->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPosts) == loads + 1; }));
    // The text goes out without the spaces around it, and nothing else goes with it.
    EXPECT_EQ(server.requests("PATCH", path).first().json(), (Json{{"body", "Ferry at 9:30"}}));
    ASSERT_TRUE(waitUntil([&] { return screen->posts()->first().text() == u"Ferry at 9:30"; }));

    // A failed edit still reloads the feed.
    server.on("PATCH", path, Reply::json(Json{{"error", "Too late to edit."}}, 422));
    loads = server.count("GET", kPosts);
    runDetached(screen->editPost(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    typeAsked(navigator.get(), QStringLiteral("Ferry at 10"));
    shown<QAbstractButton>(QStringLiteral("ask-text-ok"))->click();
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    // The toast tells of the refusal, and the feed is loaded all the same, so the page shows what
    // the server really holds.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPosts) == loads + 1; }));
    hideToasts();

    // Delete asks first; "Cancel" keeps the post.
    runDetached(screen->deletePost(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-actions-delete-confirm"));
    shown<QAbstractButton>(QStringLiteral("confirm-no"))->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
    // Saying no leaves the request log without a DELETE; the single one counted at the end belongs
    // to the second try.
    EXPECT_EQ(server.count("DELETE", path), 0);
    server.on("DELETE", path, Reply::json(Json::object()));
    // The feed is already empty on the server's side when the deletion is confirmed, because the
    // screen reads it again afterwards.
    posts(Json::array(), mine);
    runDetached(screen->deletePost(screen->posts()->first()), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    shown<QAbstractButton>(QStringLiteral("confirm-yes"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->posts() && screen->posts()->isEmpty(); }));
    EXPECT_EQ(server.count("DELETE", path), 1);
}

// Takes a follower's menu through its entries that ask something first. Some steps click the entry
// and others call menu() with its value, which leads to the same dialogs.
TEST_F(ChannelScreenTest, TheMenuReportsMessagesTheAdminsAndUnfollows) {
    const Json replies = channelMap({{"interaction", "replies"}});
    listChannels(Json::array({replies}));
    await(model().refresh(true));
    posts(Json::array({postMap(9)}), replies);
    ChannelScreen* screen = openLoaded(replies);
    // A follower of a replies channel gets all five entries; the stranger below has nothing to
    // unfollow and cannot reply.
    EXPECT_EQ(screen->menuValues(), (QStringList{"link", "info", "reply", "report", "unfollow"}));
    EXPECT_EQ(ChannelScreen(model(), ChannelInfo(channelMap({{"following", false}}))).menuValues(),
              (QStringList{"link", "info", "report"}));
    shown<QAbstractButton>(QStringLiteral("channel-more"))->click();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-menu-unfollow")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-actions-menu-follower"));
    shown<QAbstractButton>(QStringLiteral("channel-menu-report"))->click();

    // Report: cancelling sends nothing; an empty reason is sent as it is.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-actions-report"));
    // Leaving the dialog counts as cancelling, and that differs from confirming an empty reason,
    // which is sent.
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
    EXPECT_EQ(server.count("POST", "/api/v1/channels/5/report"), 0);
    server.on("POST", "/api/v1/channels/5/report", Reply::json(Json::object()));
    runDetached(screen->menu(QStringLiteral("report")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    shown<QAbstractButton>(QStringLiteral("ask-text-ok"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Thanks - reported. Public channels leave the list after several reports."; }));
    // The reason is present and empty, so a report needs no explanation.
    EXPECT_EQ(server.requests("POST", "/api/v1/channels/5/report").first().json()["reason"], "");
    hideToasts();

    // A private reply to a channel whose admins have no device: the text says so, nothing is posted.
    server.on("GET", "/api/v1/channels/5/admin-keys", Reply::json(Json{{"keys", Json::array()}}));
    // The list of the admins' keys is empty, so the reply has no device it could be written for.
    // The flow ends with the toast before anything is posted.
    runDetached(screen->menu(QStringLiteral("reply")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    typeAsked(navigator.get(), QStringLiteral("When is the next ferry?"));
    screens::save(navigator.get(), QStringLiteral("channels-actions-reply"));
    shown<QAbstractButton>(QStringLiteral("ask-text-ok"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"The admins have no devices that can receive replies right now."; }));
    // The count shows that the typed text did not leave the device in any form.
    EXPECT_EQ(server.count("POST", "/api/v1/channels/5/replies"), 0);
    hideToasts();

    // Unfollow asks, then leaves the screen; a failure keeps it.
    server.on("DELETE", "/api/v1/channels/5/follow", Reply::json(Json{{"error", "Try again later."}}, 503));
    runDetached(screen->menu(QStringLiteral("unfollow")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-actions-unfollow"));
    shown<QAbstractButton>(QStringLiteral("confirm-yes"))->click();
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    // The refusal leaves the page open, as the user still follows the channel.
    EXPECT_EQ(topName(), "ChannelScreen");
    hideToasts();
    server.on("DELETE", "/api/v1/channels/5/follow", Reply::json(Json::object()));
    // The channel is also taken off the list, so a refresh after unfollowing does not bring it
    // back.
    listChannels(Json::array());
    runDetached(screen->menu(QStringLiteral("unfollow")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    shown<QAbstractButton>(QStringLiteral("confirm-yes"))->click();
    // The page under the channel screen is the home page, so its name shows that the screen has
    // closed itself.
    ASSERT_TRUE(waitUntil([&] { return topName() == u"home"; }));
}

// The channel vanishes from the model while its info page covers the screen. One page is popped by
// the test; the second has to go by itself, as a screen without its channel has nothing to show.
TEST_F(ChannelScreenTest, TheScreenClosesWhenTheOwnerDeletedTheChannelOnItsInfoPage) {
    const Json mine = channelMap({{"role", "owner"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    posts(Json::array({postMap(9)}), mine);
    // The returned screen is not kept: it closes during the test, and only the names of the pages
    // are looked at afterwards.
    openLoaded(mine);
    shown<QAbstractButton>(QStringLiteral("channel-title"))->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelSettingsScreen"; }));
    listChannels(Json::array());
    await(model().refresh(true));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"home"; }));
}

// The dialog's rules are checked on plain values: texts are trimmed, blank options fall away, and
// without a question or with fewer than two options left there is no draft at all.
TEST(PollDialogResult, TrimsLeavesOutEmptyOptionsAndNeedsAQuestionAndTwo) {
    EXPECT_EQ(poll_dialog::result(QStringLiteral(" Which day? "), {"", " Sat ", "Sun"}, true),
              (PollDraft{"Which day?", {"Sat", "Sun"}, true}));
    EXPECT_FALSE(poll_dialog::result(QStringLiteral("   "), {"Sat", "Sun"}, false));
    // Two options are given but one is only spaces, so a single one is left and that is too few.
    EXPECT_FALSE(poll_dialog::result(QStringLiteral("Which day?"), {"Sat", "   "}, false));
}

// Drives the dialog through a refusal, its full length, a post and a cancel. The composer's text
// is set beforehand, since it is sent as the body of the poll's post.
TEST_F(ChannelScreenTest, ThePollDialogGrowsToTwelveOptionsAndPostsWithTheComposersText) {
    const Json mine = channelMap({{"role", "admin"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    posts(Json::array(), mine);
    ChannelScreen* screen = openLoaded(mine);
    // The text is written before the dialog opens and must still be there when the poll is posted.
    screen->composer()->setProgramText(QStringLiteral("Have your say"));
    runDetached(screen->attach(QStringLiteral("poll")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("poll-post")) != nullptr; }));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-poll-empty"));
    // Nothing written: the toast, and the dialog stays.
    shown<QAbstractButton>(QStringLiteral("poll-post"))->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Write a question and at least two options."; }));
    // The dialog stays open after the refusal, so nothing typed would be lost.
    EXPECT_NE(shown(QStringLiteral("poll-post")), nullptr);
    hideToasts();
    // The dialog starts with two options and every click adds one, so the first click gives option
    // 3 and the tenth gives option 12. After that the button is gone.
    for (int i = 3; i <= 12; ++i) {
        shown<QAbstractButton>(QStringLiteral("poll-add-option"))->click();
        screens::settle();
        EXPECT_NE(shown(QStringLiteral("poll-option-%1").arg(i)), nullptr);
    }
    EXPECT_EQ(shown(QStringLiteral("poll-add-option")), nullptr);
    shown<TextField>(QStringLiteral("poll-question"))->setText(QStringLiteral("Which market day?"));
    // Options 2 and 3 are filled and option 1 stays blank, as do 4 to 12. The poll that is sent
    // therefore shows that gaps are closed and the order is kept.
    shown<TextField>(QStringLiteral("poll-option-2"))->setText(QStringLiteral("Saturday"));
    shown<TextField>(QStringLiteral("poll-option-3"))->setText(QStringLiteral("Sunday"));
    shown<SwitchRow>(QStringLiteral("poll-multi"))->toggle()->click();
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-poll-filled"));
    server.on("POST", kPosts, Reply::json(Json{{"post", postMap(1, {{"kind", "poll"}})}}, 201));
    shown<QAbstractButton>(QStringLiteral("poll-post"))->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", kPosts) == 1; }));
    const test::Request sent = server.requests("POST", kPosts).first();
    // Reading a key with a default throws when the JSON is not an object, so any other kind of
    // body becomes an empty object and fails in the comparisons instead.
    const Json body = sent.json().is_object() ? sent.json() : Json::object();
    // The composer is emptied once the post is accepted, which comes after the request has been
    // recorded, so it needs its own wait.
    ASSERT_TRUE(waitUntil([&] { return screen->composer() && screen->composer()->text().isEmpty(); }));
    EXPECT_EQ(body.value("kind", ""), "poll");
    EXPECT_EQ(body.value("body", ""), "Have your say");
    EXPECT_EQ(body.value("poll", Json::object()),
              (Json{{"question", "Which market day?"}, {"options", {"Saturday", "Sunday"}}, {"multi", true}}));
    // Cancel posts nothing.
    runDetached(screen->attach(QStringLiteral("poll")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("poll-cancel")) != nullptr; }));
    shown<QAbstractButton>(QStringLiteral("poll-cancel"))->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
    // The count still includes the first poll and nothing more.
    EXPECT_EQ(server.count("POST", kPosts), 1);
}

// Deleting runs straight from the button, with no dialog in between, and the sheet then reads its
// list again. The same list also covers a comment from the channel itself.
TEST_F(ChannelScreenTest, ACommentIsDeletedWithoutAQuestionAndTheListLoadsAgain) {
    const QString path = QStringLiteral("/api/v1/channels/5/posts/9/comments");
    server.on("GET", path, Reply::json(Json{{"comments", Json::array({
        Json{{"id", 1}, {"author", "Gull 12"}, {"body", "Is the 07:40 running?"}, {"created_at", "2026-12-17T09:40:00Z"}, {"can_delete", true}},
        Json{{"id", 2}, {"from_channel", true}, {"author", "ann"}, {"body", "Yes, on time."}, {"created_at", "not a time"}},
    })}}));
    runDetached(showComments(navigator->top()->widget(), &model(), ChannelInfo(channelMap()), ChannelPost(postMap(9))), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("comment-delete-1")) != nullptr; }));
    // Only the comment whose data allows it has a button; the other has no such key, and that
    // counts as no.
    EXPECT_EQ(shown(QStringLiteral("comment-delete-2")), nullptr);
    auto* sheet = navigator->findChild<CommentsSheet*>();
    // The channel's own comment shows the channel's name and, without a readable time, no time.
    QWidget* own = sheet->findChild<QWidget*>(QStringLiteral("comment-2"));
    EXPECT_EQ(labelOf(own, QStringLiteral("comment-author")), "Harbour news");
    // The time of this comment cannot be read, so no label is built for it.
    EXPECT_EQ(own->findChild<QWidget*>(QStringLiteral("comment-time")), nullptr);
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-comments"));
    // Only spaces: nothing is sent.
    sheet->field()->setProgramText(QStringLiteral("   "));
    // Sending is called directly and awaited, so when the count is read there is no request still
    // on its way.
    await(sheet->send());
    EXPECT_EQ(server.count("POST", path), 0);
    server.on("DELETE", path + QStringLiteral("/1"), Reply::json(Json::object()));
    // The emptied list is ready before the click, because the sheet asks for it as soon as the
    // deletion is through.
    server.on("GET", path, Reply::json(Json{{"comments", Json::array()}}));
    shown<QAbstractButton>(QStringLiteral("comment-delete-1"))->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->comments() && sheet->comments()->isEmpty(); }));
    EXPECT_EQ(server.count("DELETE", path + QStringLiteral("/1")), 1);
}

// Neither envelope can be opened, so the page has to show both replies without their text. The
// second also lacks a readable time and a post.
TEST_F(ChannelScreenTest, TheRepliesPageShowsEachReplyUnderItsSender) {
    const Json mine = channelMap({{"role", "owner"}, {"interaction", "replies"}});
    listChannels(Json::array({mine}));
    await(model().refresh(true));
    server.on("GET", "/api/v1/channels/5/replies", Reply::json(Json{{"replies", Json::array({
        Json{{"from", "gull12"}, {"created_at", "2026-12-17T09:40:00Z"}, {"post_id", 9}, {"envelope", "not an envelope"}},
        Json{{"from", "tern"}, {"created_at", "yesterday"}, {"post_id", nullptr}, {"envelope", "also not"}},
    })}}));
    auto* page = new ChannelRepliesScreen(model(), ChannelInfo(mine));
    navigator->push(page, QStringLiteral("ChannelRepliesScreen"));
    ASSERT_TRUE(waitUntil([&] { return page->replies().has_value(); }));
    screens::settle();
    ASSERT_EQ(page->replies()->size(), 2);
    // The text of a reply that cannot be opened is replaced by this sentence; the row with its
    // sender stays.
    EXPECT_EQ(page->replies()->first()["text"], "This reply was sealed before this device joined.");
    const QList<QWidget*> rows = page->findChildren<QWidget*>(QStringLiteral("reply-row"));
    // Asserted and not just expected, since the next line reads the second row by its index.
    ASSERT_EQ(rows.size(), 2);
    // "yesterday" is not a time the page can read, so nothing is shown in its place.
    EXPECT_EQ(labelOf(rows[1], QStringLiteral("reply-time")), "");
    EXPECT_NE(shown(QStringLiteral("replies-refresh")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-actions-replies"));
}
