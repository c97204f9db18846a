// The composer's emoji, sticker and GIF sheet over a chat screen, with a local HTTPS GIF service whose
// certificate authority is made for the run: which tabs show, the draft line, the GIF tab's steps,
// searching as the user types, picking a GIF or a sticker, the user's own stickers, and sticker bubbles.
#include <QAbstractButton>
#include <QBuffer>
#include <QLineEdit>
#include <QPainter>
#include <QUrlQuery>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/media/klipy.h"
#include "core/media/stickers.h"
#include "support/test_tls.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/chat/stickers/gif_search_tile.h"
#include "ui/chat/stickers/gif_tab.h"
#include "ui/chat/stickers/sticker_sheet.h"
#include "ui/chat/stickers/sticker_tab.h"
#include "ui/kit/round_button.h"
#include "ui/kit/tab_strip.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "support/sample_gif.h"

namespace {

using test::await;
using test::Reply;

// The config path is answered by the chat server's fake; the three paths below belong to the GIF
// service. Their "k1" segment is the app_key that offerGifs hands out, so the two must change
// together.
const QString kConfig = QStringLiteral("/api/v1/gifs/config");
const QString kTrending = QStringLiteral("/api/v1/k1/gifs/trending");
const QString kSearch = QStringLiteral("/api/v1/k1/gifs/search");
const QString kStickerTrending = QStringLiteral("/api/v1/k1/stickers/trending");

// The buffer writes straight into `bytes`, so the array holds the whole encoded picture once save
// returns and can be served as a reply body.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A little landscape in the colour: sky, a sun and a hill, as a GIF preview might look.
QByteArray scene(QColor sky, int seed, const char* format = "PNG") {
    QImage image(200, 150, QImage::Format_ARGB32);
    image.fill(sky);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 220, 90));
    // * and % bind equally and run left to right, so the centre is 40 + ((seed * 17) % 120): seed
    // 1 gives 57, seed 7 gives 159, seed 8 wraps to 56. For seeds from 0 up the sun of radius 18
    // stays inside the 200 pixel width.
    painter.drawEllipse(QPointF(40 + seed * 17 % 120, 40), 18, 18);
    painter.setBrush(sky.darker(170));
    // The ellipse reaches from y = 100 to y = 280, so only its top 50 rows fall inside the 150
    // pixel high picture and read as a hill.
    painter.drawEllipse(QPointF(100, 190), 150, 90);
    // Drawing has to be finished before the image is read for encoding.
    painter.end();
    return encoded(image, format);
}

// Two fake servers take part: the inherited `server` plays the chat server and says whether GIF
// search exists, and `service` plays the GIF service over TLS. A test calls offerGifs and
// serveLists before it opens the sheet, then drives the sheet through openSheet, openGifs or
// openMyStickers, which give null when the sheet did not come.
class StickerSheetTest : public test::ChatToolsTest {
protected:
    // Null when the authority could not be made, which SetUp turns into a skip. Declared before
    // `service`, which is built from it, so it is also destroyed after it.
    std::unique_ptr<test::TestTls> tls = test::makeTestTls();
    std::unique_ptr<test::FakeServer> service;

    void SetUp() override {
        // The skip returns from SetUp at once, so the base class is not set up and `service` stays
        // null; TearDown relies on that.
        if (!tls) GTEST_SKIP() << "no openssl command to make the test authority";
        ChatToolsTest::SetUp();
        service = std::make_unique<test::FakeServer>(tls->server);
        // The setting is static and outlives the fixture, so TearDown empties it again.
        KlipyGifs::setExtraAuthorities({tls->authority});
        // The default is a server without GIF search. A test that wants one calls offerGifs, which
        // puts another answer on the same path.
        server.on("GET", kConfig, Reply::json(Json::object(), 404));
    }
    void TearDown() override {
        // Manual time is shared by the whole process: left on, timers in later tests would wait
        // for an advance that never comes.
        ClockTimer::useManualTimeForTest(false);
        KlipyGifs::setExtraAuthorities({});
        // GoogleTest runs TearDown after a skipped SetUp too. A null `service` means the base
        // SetUp did not run, so its counterpart must not run either.
        if (service) ChatToolsTest::TearDown();
    }

    // Points the client at the local service through api_base. Call it before the sheet or tab
    // that should see the offer is built.
    void offerGifs() {
        server.on("GET", kConfig,
                  Reply::json(Json{{"provider", "klipy"}, {"enabled", true}, {"app_key", "k1"},
                                   {"api_base", service->base()}}));
    }
    // Lists of `count` results named after the query ("top" without one), with real previews.
    void serveLists(int count = 8) {
        const QString base = service->base();
        const QList<QColor> skies{QColor(120, 180, 240), QColor(250, 160, 120), QColor(140, 210, 160),
                                  QColor(200, 160, 230), QColor(240, 200, 110), QColor(110, 200, 210)};
        for (int i = 0; i < count; ++i) {
            // There are six skies, so picture 6 has the colour of picture 0, but its sun stands at
            // x = 142 instead of 40 and the two still differ.
            service->on("GET", QStringLiteral("/files/p%1.png").arg(i), Reply::raw(scene(skies[i % skies.size()], i), 200, "image/png"));
            service->on("GET", QStringLiteral("/files/f%1.gif").arg(i), Reply::raw(test::twoFrameGif(), 200, "image/gif"));
        }
        // The handler is kept by the service and runs after this method has returned, so it
        // captures its values by copy.
        auto list = [base, count](const test::Request& request) {
            const QString q = QUrlQuery(request.query).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
            // One handler serves all three list paths; the path tells stickers from GIFs, and a
            // missing q tells trending from a search.
            const bool stickers = request.path.contains(QLatin1String("/stickers/"));
            Json items = Json::array();
            for (int i = 0; i < count; ++i) {
                // The ids make the source of a result visible: "top0" is the first trending one,
                // "cat0" the first for the query "cat". Tests compare these ids and the names
                // built from them.
                const QString id = (q.isEmpty() ? QStringLiteral("top") : q) + QString::number(i);
                // Stickers list PNG files in both sizes, the larger with "?x=1" so that its URL
                // differs. GIFs list a still picture as the small file and the two-frame GIF as
                // the medium one, so a test can tell from the bytes which of the two was sent.
                Json files = stickers ? Json{{"sm", {{"png", {{"url", base + QStringLiteral("/files/p%1.png").arg(i)}}}}},
                                             {"md", {{"png", {{"url", base + QStringLiteral("/files/p%1.png?x=1").arg(i)}}}}}}
                                      : Json{{"sm", {{"gif", {{"url", base + QStringLiteral("/files/p%1.png").arg(i)}}}}},
                                             {"md", {{"gif", {{"url", base + QStringLiteral("/files/f%1.gif").arg(i)}}}}}};
                // Even results have an empty title and odd ones "Sunny", which covers both ways a
                // tile gets its accessible name.
                items.push_back(Json{{"id", id}, {"title", i % 2 ? "Sunny" : ""}, {"file", files}});
            }
            return Reply::json(Json{{"result", true}, {"data", {{"data", items}}}});
        };
        service->on("GET", kTrending, list);
        service->on("GET", kSearch, list);
        service->on("GET", kStickerTrending, list);
    }

    StickerSheet* openSheet() {
        click("sticker-button");
        // The method returns a value, so a failed wait is recorded with EXPECT and the caller
        // checks the pointer. The empty check comes first because last() needs at least one route.
        EXPECT_TRUE(until([this] { return !routeNames().isEmpty() && routeNames().last() == "showStickerSheet"; }));
        settle();
        return find<StickerSheet>("sticker-sheet");
    }
    // The sheet at its GIFs tab, the note accepted, once `count` results show; none when it did not come.
    GifTab* openGifs(int count) {
        offerGifs();
        serveLists(count);
        // With the note already accepted, the tab goes on to load its list instead of stopping at
        // the Note step.
        await(KlipyGifs::of(*session).setNoteSeen());
        show(kDirect, {1000, 760});
        StickerSheet* sheet = openSheet();
        if (!sheet) return nullptr;
        // Tab 2 is GIFs while the switch is on: Emoji, Stickers, GIFs.
        sheet->tabs()->setCurrent(2);
        GifTab* tab = sheet->gifTab();
        // The null check comes before the wait, whose condition uses the tab. A wait that runs out
        // also gives null, so callers need one check for both.
        return tab && until([&] { return tab->step() == GifTab::Step::Shown; }) ? tab : nullptr;
    }
    // The sheet at its Stickers tab's My stickers page.
    StickerTab* openMyStickers() {
        StickerSheet* sheet = openSheet();
        if (!sheet) return nullptr;
        // Two tab strips are involved: index 1 of the sheet is Stickers, and index 1 of the strip
        // inside it is My stickers.
        sheet->tabs()->setCurrent(1);
        StickerTab* stickers = sheet->stickerTab();
        stickers->tabs()->setCurrent(1);
        settle();
        return stickers;
    }
    QStringList tabNames(TabStrip* strip) const {
        QStringList names;
        for (int i = 0; i < strip->count(); ++i) names << strip->tab(i)->text();
        return names;
    }
};

TEST_F(StickerSheetTest, WithoutGifSearchOnTheServerTheGifsTabSaysSo) {
    show(kDirect, {1000, 760});
    StickerSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(tabNames(sheet->tabs()), (QStringList{"Emoji", "Stickers", "GIFs"}));
    // The strip still names GIFs, but no GifTab is built; selecting the tab shows a plain note
    // instead.
    EXPECT_FALSE(sheet->gifTab());
    sheet->tabs()->setCurrent(2);
    settle();
    auto* note = find<QLabel>("sheet-gifs-note-text");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("This server offers no GIF search."));
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-no-gifs"), {1000, 760});
    sheet->tabs()->setCurrent(0);
    settle();
    // Without an offer the inner strip has no KLIPY tab either; with one it has three tabs.
    EXPECT_EQ(tabNames(sheet->stickerTab()->tabs()), (QStringList{"Quilvaret", "My stickers"}));
    EXPECT_TRUE(sheet->draftLine()->placeholderShown());
    EXPECT_EQ(sheet->draftLine()->shown(), "Your message shows here");
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-emoji"), {1000, 760});
    sheet->tabs()->setCurrent(1);
    settle();
    EXPECT_EQ(sheet->stickerTab()->builtInTiles().size(), 16);
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-pack"), {1000, 760});
    // The sheet has to close first, because the next one is opened from the chat's own button and
    // should be built with the new setting.
    navigator->pop();
    settle();

    // Switched off by the user: no GIFs tab at all, whatever the server offers.
    await(KlipyGifs::of(*session).setSwitchedOn(false));
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->tabs()->count(), 2);
    EXPECT_FALSE(sheet->gifTab());
    navigator->pop();
    settle();
    // The same check runs with and without an offer, so the count of 2 comes from the user's
    // switch and not from the server's answer.
    offerGifs();
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->tabs()->count(), 2);
    EXPECT_FALSE(sheet->gifTab());
}

TEST_F(StickerSheetTest, TheDraftLineTypesAndSendsAfterTheSheetCloses) {
    show(kDirect, {1000, 760});
    Composer* writer = navigator->findChild<Composer*>();
    ASSERT_TRUE(writer);
    writer->setText(QStringLiteral("Hi 👋"));
    StickerSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->draftLine()->shown(), QStringLiteral("Hi 👋"));
    // Picking an emoji types it into the draft.
    QAbstractButton* party = navigator->findChild<QAbstractButton*>(QStringLiteral("emoji-😀"));
    ASSERT_TRUE(party);
    party->click();
    settle();
    EXPECT_EQ(writer->text(), QStringLiteral("Hi 👋😀"));
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-draft"), {1000, 760});
    // Backspace takes a whole surrogate pair, then single letters, and nothing from an empty draft.
    sheet->draftLine()->backspace()->click();
    // The draft held 7 UTF-16 units, "Hi " plus two pairs. Each press takes 2 of them, leaving 5
    // and then 3.
    EXPECT_EQ(writer->text(), QStringLiteral("Hi 👋"));
    sheet->draftLine()->backspace()->click();
    EXPECT_EQ(writer->text(), QStringLiteral("Hi "));
    // The cursor counts UTF-16 units too, so 3 is the end of "Hi ".
    EXPECT_EQ(writer->field()->textCursor().position(), 3);

    navigator->pop();
    settle();

    // Send closes the sheet before the draft goes out.
    bool sent = false;
    bool closedFirst = false;
    // The task is kept and not awaited here: it finishes only after the sheet closes, and the
    // click that closes it comes below. The callback writes to locals by reference, so the task
    // has to be awaited before the test returns.
    auto task = showStickerSheet(screen.data(), session.get(), kDirect, writer->field(), {}, [&] {
        sent = true;
        // The route is read inside the callback, because after the await the sheet is gone in
        // either order.
        closedFirst = routeNames().last() != "showStickerSheet";
    });
    ASSERT_TRUE(until([this] { return routeNames().last() == "showStickerSheet"; }));
    click("draft-send");
    await(std::move(task));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(closedFirst);
}

// A preview is read at the size its tile shows it: a larger picture is scaled as it is read, and one that
// could only be read whole at a size no tile needs (a GIF claiming a 5000 × 6000 screen in a few bytes) is
// refused and shown as broken.
TEST(GifTilePreview, IsReadAtTheSizeItIsShown) {
    QByteArray hugeScreen = test::twoFrameGif();
    // A GIF header stores its screen width in bytes 6 and 7 and its height in bytes 8 and 9, low
    // byte first: 0x1388 is 5000 and 0x1770 is 6000. The rest of the file stays tiny, so only the
    // claimed size is large.
    hugeScreen[6] = char(0x88);  // 5000
    hugeScreen[7] = char(0x13);
    hugeScreen[8] = char(0x70);  // 6000
    hugeScreen[9] = char(0x17);
    QImage wide(1400, 700, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    // The wide picture is 2:1, so its width meets this limit first and the height follows at half
    // of it.
    const int most = 2 * GifTab::kMaxTile;
    const struct {
        const char* name;
        QByteArray bytes;
        QSize shown;  // empty: broken
    } cases[] = {
        {"a small GIF as it is", test::twoFrameGif(), {1, 1}},
        {"a wide picture scaled", screens::png(wide), {most, most / 2}},
        {"a GIF claiming a huge screen", hugeScreen, {}},
    };
    for (const auto& c : cases) {
        // The URLs are left empty because the test passes the bytes in through setPreview.
        GifTile tile(KlipyGif{{}, QStringLiteral("g1"), {}, {}}, 1, false);
        tile.setPreview(c.bytes);
        EXPECT_EQ(tile.look(), c.shown.isEmpty() ? GifTile::Look::Broken : GifTile::Look::Shown) << c.name;
        if (c.shown.isEmpty())
            EXPECT_TRUE(tile.picture().isNull()) << c.name;
        else
            EXPECT_EQ(tile.picture().size(), c.shown) << c.name;
    }
}

TEST(StickerSheetRules, HeightAndBackspace) {
    // With 0 as the second number the height is half the first, 800 to 400. A larger second number
    // can push it below half: 300 with 140 gives 120, not 150.
    EXPECT_EQ(sticker_sheet::bodyHeight(800, 0), 400);
    EXPECT_EQ(sticker_sheet::bodyHeight(400, 150), 200);
    EXPECT_EQ(sticker_sheet::bodyHeight(300, 140), 120);
    EXPECT_EQ(sticker_sheet::bodyHeight(200, 0), 120) << "half the screen is under the least height";
    // The thumbs up is two UTF-16 units and goes as one; taking a single unit would leave half a
    // surrogate pair.
    EXPECT_EQ(sticker_sheet::withoutLast(QStringLiteral("a👍")), "a");
    EXPECT_EQ(sticker_sheet::withoutLast(QStringLiteral("a")), "");
    EXPECT_EQ(sticker_sheet::withoutLast(QString()), "");
    // A thumbs up with a skin tone loses its tone first.
    EXPECT_EQ(sticker_sheet::withoutLast(QStringLiteral("👍🏽")), QStringLiteral("👍"));
    // The first heart carries an invisible variation selector after it, and that code point is
    // what goes first.
    EXPECT_EQ(sticker_sheet::withoutLast(QStringLiteral("❤️")), QStringLiteral("❤"));
    // The query is ignored when the ending is read. Endings other than png, webp and gif fall back
    // to webp, and "pngx" shows that the whole ending has to match, not just its start.
    EXPECT_EQ(GifTab::stickerFileName(KlipyGif{{}, "s1", {}, "https://k/a.png?x=1"}), "klipy-s1.png");
    EXPECT_EQ(GifTab::stickerFileName(KlipyGif{{}, "s1", {}, "https://k/a.webp"}), "klipy-s1.webp");
    EXPECT_EQ(GifTab::stickerFileName(KlipyGif{{}, "s1", {}, "https://k/a.gif"}), "klipy-s1.gif");
    EXPECT_EQ(GifTab::stickerFileName(KlipyGif{{}, "s1", {}, "https://k/a.jpeg"}), "klipy-s1.webp");
    EXPECT_EQ(GifTab::stickerFileName(KlipyGif{{}, "s1", {}, "https://k/a.pngx"}), "klipy-s1.webp");
    // 140 is the widest that still has one column; one pixel more makes two.
    EXPECT_EQ(GifTab::columnsFor(140), 1);
    EXPECT_EQ(GifTab::columnsFor(141), 2);
    EXPECT_EQ(GifTab::columnsFor(600), 5);
}

TEST_F(StickerSheetTest, TheGifTabShowsTheNoteThenTheListAndSendsAPickedGif) {
    offerGifs();
    serveLists();
    show(kDirect, {1000, 760});
    StickerSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(tabNames(sheet->tabs()), (QStringList{"Emoji", "Stickers", "GIFs"}));
    EXPECT_EQ(tabNames(sheet->stickerTab()->tabs()), (QStringList{"Quilvaret", "My stickers", "KLIPY"}));
    GifTab* tab = sheet->gifTab();
    ASSERT_TRUE(tab);
    sheet->tabs()->setCurrent(2);
    ASSERT_TRUE(until([&] { return tab->step() == GifTab::Step::Note; }));
    screens::save(navigator.get(), QStringLiteral("media-stickers-gifs-note"), {1000, 760});

    // "Not now" goes to the first tab and keeps nothing.
    tab->findChild<QAbstractButton*>(QStringLiteral("klipy-note-later"))->click();
    settle();
    EXPECT_EQ(sheet->tabs()->current(), 0);
    // The refusal is not stored, so selecting the tab again below still offers the note's OK
    // button.
    EXPECT_FALSE(await(KlipyGifs::of(*session).noteSeen()));
    sheet->tabs()->setCurrent(2);
    settle();
    tab->findChild<QAbstractButton*>(QStringLiteral("klipy-note-ok"))->click();
    ASSERT_TRUE(until([&] { return tab->step() == GifTab::Step::Shown; }));
    EXPECT_TRUE(await(KlipyGifs::of(*session).noteSeen()));
    ASSERT_EQ(tab->tiles().size(), 8);
    // The Shown step means the list is there, while the previews arrive one by one. The wait lets
    // each tile leave Loading so that the screenshot holds pictures.
    ASSERT_TRUE(until([&] {
        for (GifTile* tile : tab->tiles())
            if (tile->look() == GifTile::Look::Loading) return false;
        return true;
    }));
    // A result without a title is numbered from 1 by its position; one with a title is named by
    // it.
    EXPECT_EQ(tab->tiles()[0]->accessibleName(), "GIF 1");
    EXPECT_EQ(tab->tiles()[1]->accessibleName(), "GIF: Sunny");
    screens::save(navigator.get(), QStringLiteral("media-stickers-gifs-results"), {1000, 760});

    // A picked GIF goes out as an image named as a GIF, and the sheet closes.
    const QByteArray gif = test::twoFrameGif();
    tab->tiles()[0]->click();
    ASSERT_TRUE(until([&] { return routeNames().last() == "chat"; })) << toastText().toStdString();
    // The sheet closes before the message is sure to be in the store, so the store needs a wait of
    // its own.
    ASSERT_TRUE(until([&] {
        for (const Json& row : await(store->messagesOf(kDirect)))
            if (json::string(row["media"], "name") == "gif-top0.gif") return true;
        return false;
    }));
    for (const Json& row : await(store->messagesOf(kDirect))) {
        if (json::string(row["media"], "name") != "gif-top0.gif") continue;
        EXPECT_EQ(row["kind"], "image");
        // The bytes equal the two-frame GIF, so the medium file was sent and not the still
        // preview. The wait above makes sure that at least one row gets this far.
        EXPECT_EQ(await(session->fetchFile(kDirect, row["media"])), gif);
    }
}

TEST_F(StickerSheetTest, OnlyTheLastSearchIsShownAndTypingWaitsHalfASecond) {
    GifTab* tab = openGifs(3);
    ASSERT_TRUE(tab);
    EXPECT_EQ(service->count("GET", kTrending), 1);

    // Manual time starts only once the first results are in, so opening the sheet runs on ordinary
    // time.
    ClockTimer::useManualTimeForTest(true);
    QLineEdit* line = tab->searchField()->line();
    QTest::keyClicks(line, QStringLiteral("c"));
    EXPECT_EQ(tab->loads(), 1) << "one character keeps the results";
    QTest::keyClicks(line, QStringLiteral("at"));
    // The request must wait the full 500 ms: nothing at 499, and the single millisecond below sets
    // it off.
    ClockTimer::advanceForTest(std::chrono::milliseconds(499));
    settle();
    EXPECT_EQ(service->count("GET", kSearch), 0);
    ClockTimer::advanceForTest(std::chrono::milliseconds(1));
    // The step alone proves nothing, since the trending results may still be shown; the id tells
    // that the new list has arrived. value(0) gives an empty result when the list is empty.
    ASSERT_TRUE(until([&] { return tab->step() == GifTab::Step::Shown && tab->results().value(0).id == "cat0"; }));
    // One request for three letters: neither "c" nor "ca" went out by itself.
    ASSERT_EQ(service->count("GET", kSearch), 1);
    EXPECT_EQ(QUrlQuery(service->requests("GET", kSearch)[0].query).queryItemValue("q"), "cat");
    screens::save(navigator.get(), QStringLiteral("media-stickers-gifs-search"), {1000, 760});

    // A slow answer that comes after a newer load counts for nothing.
    const QString base = service->base();
    service->on("GET", kSearch, [base](const test::Request& request) {
        const QString q = QUrlQuery(request.query).queryItemValue(QStringLiteral("q"));
        // The list sits directly under "data" here, while serveLists nests it one level deeper;
        // results are expected from both shapes. The single result has the query as its id.
        Reply reply = Reply::json(Json{{"result", true},
                                       {"data", Json::array({Json{{"id", q},
                                                                  {"file", {{"sm", {{"gif", {{"url", base + "/files/p0.png"}}}}},
                                                                            {"md", {{"gif", {{"url", base + "/files/f0.gif"}}}}}}}}})}});
        if (q == "slow") reply.delayMs = 400;
        return reply;
    });
    tab->searchField()->setText(QStringLiteral("slow"));
    // Manual time stands still, so typing starts no load of its own and the test starts both. The
    // slow one is left running while the fast one starts and finishes.
    auto slow = tab->load();
    tab->searchField()->setText(QStringLiteral("fast"));
    await(tab->load());
    // The late answer must have come in before the check, or the test would pass without trying
    // the case.
    await(std::move(slow));
    EXPECT_EQ(tab->results().value(0).id, "fast");

    // Emptying the field loads the trending list at once; a problem shows its message.
    service->on("GET", kTrending, Reply::json(Json::object(), 500));
    tab->findChild<QAbstractButton*>(QStringLiteral("gif-search-clear"))->click();
    // No advance of the manual time comes before this, so the load after clearing did not wait for
    // the typing delay.
    ASSERT_TRUE(until([&] { return tab->step() != GifTab::Step::Loading; }));
    EXPECT_EQ(tab->step(), GifTab::Step::Shown) << "the trending list is still cached";
    // After 601 seconds the cached list is too old to use, so the load meets the 500 reply
    // registered above.
    Clock::setNowForTest(Clock::now().addSecs(601));
    await(tab->load());
    EXPECT_EQ(tab->step(), GifTab::Step::Problem);
    EXPECT_EQ(tab->findChild<TextLabel*>(QStringLiteral("gifs-problem"))->text(), GifsProblem::kBrokenText);
    screens::save(navigator.get(), QStringLiteral("media-stickers-gifs-problem"), {1000, 760});
}

TEST_F(StickerSheetTest, StickersGoOutAndMyStickersKeepPhotos) {
    offerGifs();
    serveLists(6);
    await(KlipyGifs::of(*session).setNoteSeen());
    QImage photo(400, 300, QImage::Format_RGB32);
    photo.fill(QColor(90, 150, 220));
    {
        // The inner block ends the painter before the photo is encoded.
        QPainter painter(&photo);
        painter.fillRect(QRect(150, 100, 100, 100), QColor(250, 200, 60));
    }
    // Stored before the chat is shown, so My stickers has it when the page is first built. The
    // dereference relies on the photo just drawn being readable.
    await(session->stickers().add(*stickerFromPhoto(encoded(photo, "PNG"))));
    show(kDirect, {1000, 760});
    StickerTab* stickers = openMyStickers();
    ASSERT_TRUE(stickers);
    ASSERT_EQ(stickers->savedTiles().size(), 1);
    EXPECT_EQ(stickers->savedTiles()[0]->accessibleName(), "My sticker 1");
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-mine"), {1000, 760});
    stickers->tabs()->setCurrent(2);
    ASSERT_TRUE(until([&] { return stickers->klipy()->step() == GifTab::Step::Shown; }));
    ASSERT_TRUE(until([&] {
        for (GifTile* tile : stickers->klipy()->tiles())
            if (tile->look() == GifTile::Look::Loading) return false;
        return true;
    }));
    // The object name comes from the result's id, the accessible name from its position, as this
    // result has no title.
    EXPECT_EQ(stickers->klipy()->tiles()[0]->objectName(), "klipy-sticker-top0");
    EXPECT_EQ(stickers->klipy()->tiles()[0]->accessibleName(), "Sticker 1");
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-klipy"), {1000, 760});

    // A built-in sticker closes the sheet and goes out by name.
    stickers->tabs()->setCurrent(0);
    settle();
    click("sticker-pick-party");
    ASSERT_TRUE(until([&] { return routeNames().last() == "chat"; }));
    ASSERT_TRUE(until([&] {
        // A built-in sticker is sent as its name in the "sticker" field, so the row is found by
        // that and not by a media name.
        for (const Json& row : await(store->messagesOf(kDirect)))
            if (json::string(row, "sticker") == "party") return true;
        return false;
    }));
}

TEST_F(StickerSheetTest, AFileOverTheCapIsRefusedAndNothingIsSent) {
    GifTab* tab = openGifs(4);
    ASSERT_TRUE(tab);
    ASSERT_EQ(tab->tiles().size(), 4);
    // Exactly one byte over the cap, so an off-by-one in the limit would show. The reply changes
    // only after the list is shown, and only for the file that tile 0 sends, so the previews stay
    // good.
    service->on("GET", QStringLiteral("/files/f0.gif"), Reply::raw(QByteArray(KlipyGifs::kFileCap + 1, 'x'), 200, "image/gif"));
    tab->tiles()[0]->click();
    ASSERT_TRUE(until([&] { return toastText() == KlipyGifs::kFetchBadText; })) << toastText().toStdString();
    screens::save(navigator.get(), QStringLiteral("media-stickers-gifs-too-big"), {1000, 760});
    EXPECT_EQ(routeNames().last(), "showStickerSheet") << "the sheet stays as it was";
    EXPECT_EQ(tab->step(), GifTab::Step::Shown);
    for (const Json& row : await(store->messagesOf(kDirect))) EXPECT_FALSE(row.contains("media")) << row.dump();
}

TEST_F(StickerSheetTest, TheSearchTabsStepsAndTheEmptyBook) {
    // Builds a tab on a bare page without the sheet, waits for the wanted step, saves a picture
    // and returns the problem text. The text is copied before the page is deleted, because the tab
    // sits inside it.
    auto shoot = [&](bool stickers, GifTab::Step step, const QString& name) {
        auto* tab = new GifTab(session.get(), kDirect, {}, stickers);
        tab->setFixedHeight(420);
        QWidget* page = screens::page({tab});
        EXPECT_TRUE(until([&] { return tab->step() == step; })) << name.toStdString();
        screens::save(page, name, {640, 420});
        const QString problem = tab->problem();
        delete page;
        return problem;
    };
    // No configuration from the server: off.
    shoot(false, GifTab::Step::Off, QStringLiteral("media-stickers-gifs-off"));
    // The clock moves on so that the 404 from the step before is no longer relied on and the new
    // offer is asked for.
    Clock::setNowForTest(Clock::now().addSecs(121));
    offerGifs();
    shoot(true, GifTab::Step::Note, QStringLiteral("media-stickers-klipy-note"));
    await(KlipyGifs::of(*session).setNoteSeen());
    // A list that takes its time shows the spinner.
    service->on("GET", kTrending, Reply::hang());
    // The timeouts are static: the short value makes the held request end soon, and the defaults
    // must be put back below for later tests.
    KlipyGifs::timeouts().list = std::chrono::milliseconds(300);
    shoot(false, GifTab::Step::Loading, QStringLiteral("media-stickers-gifs-loading"));
    // An empty list (once the held request has timed out).
    test::waitUntil([] { return false; }, 500);
    // An empty list is a valid answer, so the tab reaches Shown and not Problem.
    service->on("GET", kTrending, Reply::json(Json{{"result", true}, {"data", {{"data", Json::array()}}}}));
    shoot(false, GifTab::Step::Shown, QStringLiteral("media-stickers-gifs-nothing"));
    // A service that cannot be reached.
    Clock::setNowForTest(Clock::now().addSecs(1801));
    // The new address is port 1 on this machine, where no service is expected to listen. The clock
    // has moved past the age of the earlier configuration, so this one is fetched.
    server.on("GET", kConfig,
              Reply::json(Json{{"provider", "klipy"}, {"enabled", true}, {"app_key", "k1"}, {"api_base", "https://127.0.0.1:1"}}));
    EXPECT_EQ(shoot(false, GifTab::Step::Problem, QStringLiteral("media-stickers-gifs-offline")), GifsProblem::kUnreachableText);
    KlipyGifs::timeouts() = KlipyGifs::Timeouts{};

    // With no saved stickers My stickers holds only "From a photo"; a removed sticker leaves the book.
    show(kDirect, {1000, 760});
    StickerTab* stickers = openMyStickers();
    ASSERT_TRUE(stickers);
    EXPECT_TRUE(stickers->savedTiles().isEmpty());
    EXPECT_TRUE(visible("sticker-from-photo"));
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-mine-empty"), {1000, 760});
    QImage photo(300, 600, QImage::Format_RGB32);
    photo.fill(QColor(230, 120, 90));
    const QString id = await(session->stickers().add(*stickerFromPhoto(encoded(photo, "PNG"))));
    // The sticker went straight into the book, behind the open page's back, so the page has to be
    // told to build its tiles again.
    stickers->rebuildMine();
    ASSERT_TRUE(until([&] { return stickers->savedTiles().size() == 1; }));
    // Removing waits for the answer in the dialog, so the task is kept and awaited only after the
    // click on yes.
    auto removing = stickers->removeSaved(id);
    ASSERT_TRUE(until([&] { return find("confirm-yes") != nullptr; }));
    EXPECT_EQ(find<TextLabel>("dialog-title")->text(), "Remove this sticker?");
    screens::save(navigator.get(), QStringLiteral("media-stickers-sheet-remove"), {1000, 760});
    click("confirm-yes");
    await(std::move(removing));
    EXPECT_TRUE(until([&] { return stickers->savedTiles().isEmpty(); }));
    EXPECT_FALSE(await(session->stickers().bytes(id)));
}

TEST_F(StickerSheetTest, StickerBubblesDrawBuiltInsAndFetchedPicturesOnce) {
    putMessage(kDirect, QStringLiteral("m1"), QString(), false, Json{{"kind", "sticker"}, {"sticker", "party"}});
    QImage picture(256, 256, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(250, 190, 60));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(20, 20, 216, 216));
    }
    const QByteArray saved = *stickerFromPhoto(encoded(picture, "PNG"));
    // The file is stored under the media_id that the message names, before the chat is shown, so
    // the bubble can load it.
    await(store->putFile(QStringLiteral("sticker-media"), kDirect, saved));
    putMessage(kDirect, QStringLiteral("m2"), QString(), true,
               Json{{"kind", "sticker"}, {"media", {{"media_id", "sticker-media"}, {"name", "sticker.png"}}}});
    putMessage(kDirect, QStringLiteral("m3"), QString(), false, Json{{"kind", "sticker"}, {"sticker", "coffee"}});
    await(store->putFile(QStringLiteral("klipy-media"), kDirect, saved));
    // The same bytes as m2 under another name: "klipy-s1.png" is the form GifTab::stickerFileName
    // makes. The taps below expect the KLIPY hint for it and an offer to save for "sticker.png".
    putMessage(kDirect, QStringLiteral("m4"), QString(), false,
               Json{{"kind", "sticker"}, {"media", {{"media_id", "klipy-media"}, {"name", "klipy-s1.png"}}}});
    show(kDirect, {1000, 760});
    settle();
    settle();
    screens::save(navigator.get(), QStringLiteral("media-stickers-bubbles"), {1000, 760});

    // A tap says where a sticker comes from, or offers to keep it.
    MessageListView* list = screen->listView();
    auto tap = [&](const char* id) {
        // A failed ASSERT inside the lambda leaves only the lambda, not the test.
        const int row = screen->listModel()->rowOf(QString::fromLatin1(id));
        ASSERT_GE(row, 0) << id;
        // The click aims at the middle of the bubble's frame, not of the row, since the frame need
        // not fill the row's width.
        const QPoint inside = BubblePainter::frameRect(screen->bubbleRowAt(row), list->rowRect(row)).center().toPoint();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, inside);
        settle();
    };
    tap("m1");
    EXPECT_TRUE(until([&] { return toastText() == "From the Quilvaret pack: it's already in your stickers."; })) << toastText().toStdString();
    tap("m4");
    EXPECT_TRUE(until([&] { return toastText() == "From KLIPY: find it in Stickers > KLIPY."; })) << toastText().toStdString();
    tap("m2");
    ASSERT_TRUE(until([&] { return find("confirm-yes") != nullptr; }));
    EXPECT_EQ(find<TextLabel>("dialog-title")->text(), "Save this sticker?");
    screens::save(navigator.get(), QStringLiteral("media-stickers-bubble-save"), {1000, 760});
    click("confirm-yes");
    ASSERT_TRUE(until([&] { return toastText() == "Saved to My stickers"; })) << toastText().toStdString();
    StickerBook& book = session->stickers();
    await(book.load());
    ASSERT_EQ(book.ids().size(), 1);
    // The book keeps the very bytes of the message's file; saving does not encode the picture
    // again.
    EXPECT_EQ(await(book.bytes(book.ids()[0])), saved);
}

TEST_F(StickerSheetTest, WhereTheServerOffersNoGifSearchTheSwitchSaysSo) {
    auto* tile = new GifSearchTile(session.get());
    QWidget* page = screens::page({tile});
    ASSERT_TRUE(until([&] { return tile->line() == QStringLiteral("This server offers no GIF search."); }));
    // The switch is on by default, even where the server offers nothing; only the line of text
    // changes.
    EXPECT_TRUE(tile->isOn());
    screens::save(page, QStringLiteral("media-stickers-gif-switch-not-offered"), {640, 200});
    delete page;
}

TEST_F(StickerSheetTest, TheGifSearchSwitchShowsAndStoresTheValue) {
    offerGifs();
    await(KlipyGifs::of(*session).setSwitchedOn(false));
    auto* tile = new GifSearchTile(session.get());
    QWidget* page = screens::page({tile});
    // The tile shows the stored value only after it has been read, so the test waits for it.
    ASSERT_TRUE(until([&] { return !tile->isOn(); }));
    settle();
    EXPECT_TRUE(tile->line().startsWith(QStringLiteral("A GIFs tab next to emoji and stickers."))) << "offered here";
    screens::save(page, QStringLiteral("media-stickers-gif-switch-off"), {640, 200});
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(until([&] { return tile->isOn(); }));
    // The value is read back from the settings, as the tile could show on without having stored
    // it.
    EXPECT_TRUE(await(KlipyGifs::of(*session).switchedOn()));
    delete page;
}

}  // namespace
