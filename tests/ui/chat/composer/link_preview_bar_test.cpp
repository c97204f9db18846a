// The sender's link preview above the composer: the 700 ms wait after the user's own change, one fetch per
// link, stale results dropped, the account's switch, removing the card, the "lp" map sent with the text,
// and pictures of the card.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "core/base/clock_timer.h"
#include "core/net/link_preview.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/link_preview_bar.h"
#include "ui/kit/round_button.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

using test::await;
using test::Side;

// The chat's background behind the composer.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::chatBackground()); }
};

QCoro::Task<std::optional<Json>> answer(Json lp) {
    co_return lp;
}

class LinkPreviewBarTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    QStringList fetched;
    std::unique_ptr<QWidget> page;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        chatId = annAndBobInADirectChat(ann, bob);
        ClockTimer::useManualTimeForTest(true);
        link_preview::linkPreviewFetcher() = [this](QString link) {
            fetched << link;
            return answer(Json{{"u", link}, {"t", "Page of " + link}, {"d", "What the page is about"}});
        };
    }
    void TearDown() override {
        page.reset();
        link_preview::linkPreviewFetcher() = link_preview::fetchLinkPreview;
        ClockTimer::useManualTimeForTest(false);
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    Composer* mount() {
        page = std::make_unique<Backdrop>();
        auto* layout = new QVBoxLayout(page.get());
        layout->addStretch(1);
        auto* composer = new Composer(ann.session.get(), chatId, page.get());
        layout->addWidget(composer);
        page->resize(760, 400);
        page->show();
        screens::settle();
        return composer;
    }
    static void type(Composer* composer, const QString& text) { QTest::keyClicks(composer->field(), text); }
    static void wait(std::chrono::milliseconds ms) {
        ClockTimer::advanceForTest(ms);
        screens::settle();
    }
};

}  // namespace

TEST_F(LinkPreviewBarTest, FetchesOnce700msAfterTheLinkAppears) {
    Composer* composer = mount();
    type(composer, "see https://crag.example/topo");
    wait(699ms);
    EXPECT_TRUE(fetched.isEmpty());
    // Typing right after the link changes the link: the wait starts again.
    type(composer, "s");
    wait(699ms);
    EXPECT_TRUE(fetched.isEmpty());
    wait(1ms);
    EXPECT_EQ(fetched, QStringList{"https://crag.example/topos"});
    ASSERT_TRUE(composer->linkPreview());
    EXPECT_TRUE(composer->linkBar()->isVisible());
    EXPECT_EQ(composer->linkBar()->title(), "Page of https://crag.example/topos");

    // Text after a space keeps the link: no new fetch, the card stays.
    type(composer, " tomorrow?");
    wait(2s);
    EXPECT_EQ(fetched.size(), 1);
    EXPECT_TRUE(composer->linkBar()->isVisible());

    // Sending carries the preview.
    await(composer->send());
    await(bob.session->pull());
    const Json row = bob.rowWithBody(chatId, "see https://crag.example/topos tomorrow?");
    ASSERT_TRUE(json::find(row, "lp"));
    EXPECT_EQ(json::string(row["lp"], "t"), "Page of https://crag.example/topos");
    EXPECT_FALSE(composer->linkBar()->isVisible());
}

TEST_F(LinkPreviewBarTest, ProgramTextShortLinksAndTheSwitchFetchNothing) {
    Composer* composer = mount();
    composer->setText("https://crag.example/topo");  // a draft put back by the program
    type(composer, " ");                             // the user's change finds the same link once
    wait(1s);
    EXPECT_EQ(fetched.size(), 1);

    composer->field()->clear();
    type(composer, "http://abc");  // ten characters
    wait(1s);
    EXPECT_EQ(fetched.size(), 1);

    await(ann.session->setLinkPreviews(false));
    type(composer, " https://other.example");
    wait(1s);
    EXPECT_EQ(fetched.size(), 1);
}

TEST_F(LinkPreviewBarTest, RemovedCardsStayRemovedAndSendWithoutThePreview) {
    Composer* composer = mount();
    type(composer, "https://crag.example/topo ");
    wait(700ms);
    ASSERT_TRUE(composer->linkBar()->isVisible());
    composer->linkBar()->removeButton()->click();
    screens::settle();
    EXPECT_FALSE(composer->linkBar()->isVisible());
    EXPECT_FALSE(composer->linkPreview());

    // Taking the link away and typing it again does not fetch it again on this screen.
    composer->field()->clear();
    type(composer, "x");
    wait(1s);
    type(composer, " https://crag.example/topo");
    wait(1s);
    EXPECT_EQ(fetched.size(), 1);

    await(composer->send());
    await(bob.session->pull());
    EXPECT_FALSE(json::find(bob.rowWithBody(chatId, "x https://crag.example/topo"), "lp"));
}

TEST_F(LinkPreviewBarTest, Pictures) {
    link_preview::linkPreviewFetcher() = [](QString link) {
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(QColor(0x3b, 0x6e, 0x8f));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 60);
        return answer(Json{{"u", link},
                           {"t", "North face topo: every route with its grade and length"},
                           {"d", "Thirty-two routes from 4a to 7c, with the descent path."},
                           {"th", QString::fromLatin1(bytes.toBase64())}});
    };
    Composer* composer = mount();
    type(composer, "Here: https://crag.example/topo");
    wait(700ms);
    ASSERT_TRUE(composer->linkBar()->hasThumbnail());
    // The send button has popped in fully before the picture is taken.
    ASSERT_TRUE(test::waitUntil([&] { return composer->sendButton()->appear() == 1; }));
    const screens::Pair pair = screens::save(page.get(), "chat-links-composer-card", QSize(760, 300));
    EXPECT_EQ(composer->sendButton()->appear(), 1);
    EXPECT_NE(pair.light, pair.dark);
}
