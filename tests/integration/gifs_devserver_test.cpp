// GIFs and stickers through the local server hosted in-process: the server's configuration names a local
// HTTPS GIF service (its certificate authority made for the run), the GIF tab searches it, and a GIF picked
// there reaches the other person as a GIF, byte for byte; stickers picked from the sticker tab, built in or
// the user's own, reach them as stickers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "core/media/klipy.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/test_tls.h"
#include "ui/chat/stickers/gif_tab.h"
#include "ui/chat/stickers/sticker_tab.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "support/sample_gif.h"

namespace {

using test::await;
using test::Reply;
using test::Side;

class GifsDevServerTest : public test::DevServerPeopleTest {
protected:
    std::unique_ptr<test::TestTls> tls = test::makeTestTls();
    std::unique_ptr<test::FakeServer> service;
    Side ann;
    Side bob;
    qint64 chatId = 0;
    QByteArray gif = test::twoFrameGif();

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        if (!tls) GTEST_SKIP() << "no openssl command to make the test authority";
        service = std::make_unique<test::FakeServer>(tls->server);
        KlipyGifs::setExtraAuthorities({tls->authority});
        server.state().gifsConfig = Json{{"provider", "klipy"}, {"enabled", true}, {"app_key", "dev-key"},
                                         {"filter", "low"}, {"api_base", service->base()}};
        const QString base = service->base();
        auto list = [base](const test::Request& request) {
            const bool search = request.path.endsWith(QLatin1String("/search"));
            const QString id = search ? QStringLiteral("found-1") : QStringLiteral("top-1");
            Json item{{"id", id},
                      {"type", "gif"},
                      {"title", search ? "Found" : "Top"},
                      {"file",
                       {{"md", {{"gif", {{"url", base + "/files/" + id + ".gif"}}}}},
                        {"sm", {{"gif", {{"url", base + "/files/" + id + "-sm.gif"}}}}}}}};
            return Reply::json(Json{{"result", true}, {"data", {{"data", Json::array({item})}}}});
        };
        service->on("GET", QStringLiteral("/api/v1/dev-key/gifs/trending"), list);
        service->on("GET", QStringLiteral("/api/v1/dev-key/gifs/search"), list);
        for (const char* name : {"/files/found-1.gif", "/files/found-1-sm.gif", "/files/top-1.gif", "/files/top-1-sm.gif"})
            service->on("GET", QString::fromLatin1(name), Reply::raw(gif, 200, "image/gif"));

        chatId = annAndBobInADirectChat(ann, bob);
    }
    void TearDown() override {
        KlipyGifs::setExtraAuthorities({});
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Bob's rows of the chat once there are `count` of them.
    std::vector<Json> bobsRows(size_t count) {
        std::vector<Json> rows;
        EXPECT_TRUE(test::waitUntil([&] {
            await(bob.session->pull());
            rows = bob.rows(chatId);
            return rows.size() >= count;
        }, 15000));
        return rows;
    }
};

TEST_F(GifsDevServerTest, AGifPickedInTheTabArrivesAsAGif) {
    Navigator window;
    window.push(new QWidget, QStringLiteral("home"));
    bool done = false;
    auto* tab = new GifTab(ann.session.get(), chatId, [&done] { done = true; }, false);
    window.push(tab, QStringLiteral("gifs"));
    window.resize(480, 640);
    window.show();

    // The server offers the local service; the note comes first, then the trending list.
    ASSERT_TRUE(test::waitUntil([&] { return tab->step() == GifTab::Step::Note; }));
    auto* ok = tab->findChild<QAbstractButton*>(QStringLiteral("klipy-note-ok"));
    ASSERT_TRUE(ok);
    ok->click();
    ASSERT_TRUE(test::waitUntil([&] { return tab->step() == GifTab::Step::Shown; }));
    ASSERT_EQ(tab->results().size(), 1);
    EXPECT_EQ(tab->results()[0].id, "top-1");
    // Each list's previews are waited for: a preview still being fetched when the test ends would never
    // finish.
    const auto previewed = [&](const char* name) {
        auto* tile = tab->findChild<GifTile*>(QString::fromLatin1(name));
        return test::waitUntil([&] { return tile && tile->look() != GifTile::Look::Loading; });
    };
    ASSERT_TRUE(previewed("gif-top-1"));

    // A search, then the pick. Typing starts the search after a pause: the test waits for it rather than
    // starting one of its own, which would leave the typed one to replace the tiles (and fetch their
    // previews) later.
    tab->searchField()->setText(QStringLiteral("found"));
    ASSERT_TRUE(test::waitUntil([&] { return tab->results().size() == 1 && tab->results()[0].id == "found-1"; }));
    auto* tile = tab->findChild<GifTile*>(QStringLiteral("gif-found-1"));
    ASSERT_TRUE(tile);
    ASSERT_TRUE(previewed("gif-found-1"));
    tile->click();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));

    // Bob gets an image named as a GIF whose bytes are the GIF as the service gave it.
    Json row;
    ASSERT_TRUE(test::waitUntil([&] {
        await(bob.session->pull());
        const std::vector<Json> rows = bob.rows(chatId);
        if (!rows.empty()) row = rows.back();
        return !rows.empty();
    }, 15000));
    EXPECT_EQ(row["kind"], "image");
    EXPECT_EQ(json::string(row["media"], "name"), "gif-found-1.gif");
    const QByteArray arrived = await(bob.session->fetchFile(chatId, row["media"]));
    EXPECT_EQ(arrived, gif);
    QBuffer buffer;
    buffer.setData(arrived);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "gif");
    EXPECT_EQ(reader.imageCount(), 2);
}

TEST_F(GifsDevServerTest, StickersPickedInTheTabArriveAsStickers) {
    QImage own(96, 96, QImage::Format_ARGB32);
    own.fill(Qt::transparent);
    for (int y = 20; y < 76; ++y)
        for (int x = 20; x < 76; ++x) own.setPixelColor(x, y, QColor(0x2a, 0x9d, 0x8f));
    QByteArray ownBytes;
    QBuffer out(&ownBytes);
    out.open(QIODevice::WriteOnly);
    own.save(&out, "PNG");
    const QString ownId = await(ann.session->stickers().add(ownBytes));

    Navigator window;
    window.push(new QWidget, QStringLiteral("home"));
    int closes = 0;
    auto* tab = new StickerTab(ann.session.get(), chatId, false, [&closes] { ++closes; });
    window.push(tab, QStringLiteral("stickers"));
    window.resize(480, 640);
    window.show();

    // A built-in sticker goes out by its name.
    ASSERT_FALSE(tab->builtInTiles().isEmpty());
    StickerTile* builtIn = tab->builtInTiles().first();
    const QString name = builtIn->name();
    builtIn->click();
    EXPECT_EQ(closes, 1);
    std::vector<Json> rows = bobsRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["kind"], "sticker");
    EXPECT_EQ(json::string(rows[0], "sticker"), name);

    // One of the user's own goes out as its picture, shown as a sticker.
    ASSERT_TRUE(test::waitUntil([&] { return !tab->savedTiles().isEmpty(); }));
    tab->savedTiles().first()->click();
    rows = bobsRows(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["kind"], "sticker");
    const QImage arrived = QImage::fromData(await(bob.session->fetchFile(chatId, rows[1]["media"])));
    ASSERT_FALSE(arrived.isNull());
    EXPECT_EQ(arrived.size(), own.size());
    EXPECT_EQ(arrived.pixelColor(48, 48), QColor(0x2a, 0x9d, 0x8f));
    EXPECT_EQ(arrived.pixelColor(2, 2).alpha(), 0);
}

}  // namespace
