/*
 * Tests QR reading from the bottom up: which texts count as the program's links, which pictures
 * can be decoded, and how the QR screen uses both. The codes are drawn with the program's own
 * QrBox and encoded as PNG, so the decoder meets what a user would photograph. For the screen, a
 * scripted server supplies the contact link and the picture dialog is replaced by a member the
 * test fills. The server's reply must be set before the screen is opened, and the picture before
 * its button is clicked. A link the screen closes with arrives through a detached coroutine.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QTest>

#include "core/base/console.h"
#include "core/media/qr_decode.h"
#include "core/settings/settings_rules.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chats/qr_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Reply;

// Built on the configured web domain, so it is recognised as the program's own link. The screen
// tests also use it as the account's own code.
const QString kContact = QStringLiteral("https://") + settings::webDomain() + QStringLiteral("/u/ann_lee-2024xyz");

using screens::png;

// A picture of the text's QR code as the program draws it, on a ground with room around it.
QImage codePicture(const QString& text, int size = 220) {
    QrBox box(text, size);
    const QImage code = box.grab().toImage();
    QImage picture(code.width() + 80, code.height() + 80, QImage::Format_RGB32);
    picture.fill(QColor(0xF1, 0xEE, 0xE7));
    // The painter is a temporary and ends with this statement, so painting is over before the
    // picture is returned.
    QPainter(&picture).drawImage(40, 40, code);
    return picture;
}

// Only links on the program's own web address (with or without "www.") and on the account's server are
// the program's: the same paths on any other host, behind another scheme or outside an address are not.
TEST(QrLinkTest, TellsTheProgramsLinkKindsOnItsOwnHostsInOrder) {
    const QString server = QStringLiteral("http://127.0.0.1:8443");
    const QString web = QStringLiteral("https://") + settings::webDomain();
    const QString signin = web + QStringLiteral("/s/") + QString(32, u'a');
    const struct {
        std::optional<QString> text;
        std::optional<QString> kind;
    } cases[] = {
        {signin, "signin"},
        {web + QStringLiteral("/u/abcd1234"), "contact"},
        {QStringLiteral("https://www.") + settings::webDomain() + QStringLiteral("/g/ab_1"), "group"},
        {server + QStringLiteral("/call/0123456789"), "call"},
        {web + QStringLiteral("/u/abc"), std::nullopt},
        {QStringLiteral("see ") + web + QStringLiteral("/u/abcd1234 or ") + signin, "signin"},
        {web + QStringLiteral("/s/") + QString(40, u'Z'), "signin"},
        {QStringLiteral("https://elsewhere.example/g/ab_1"), std::nullopt},
        {QStringLiteral("https://") + settings::webDomain() + QStringLiteral(".elsewhere.example/g/ab_1"), std::nullopt},
        {QStringLiteral("https://") + settings::webDomain() + QStringLiteral("@elsewhere.example/g/ab_1"), std::nullopt},
        {QStringLiteral("ftp://") + settings::webDomain() + QStringLiteral("/g/ab_1"), std::nullopt},
        {QStringLiteral("https://elsewhere.example/?next=") + web + QStringLiteral("/g/ab_1"), std::nullopt},
        {QStringLiteral("x/u/abcd1234"), std::nullopt},
        {QStringLiteral("/call/0123456789"), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(), std::nullopt},
        {std::nullopt, std::nullopt},
        {QStringLiteral("hello"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = qr::quilvaretLink(c.text, server);
        EXPECT_EQ(found ? std::optional(found->first) : std::nullopt, c.kind) << c.text.value_or("<none>").toStdString();
    }
    const QString contact = web + QStringLiteral("/u/abcd1234");
    // The second part of the result is the link itself, without the surrounding spaces and line
    // break.
    EXPECT_EQ(qr::quilvaretLink(QStringLiteral("  ") + contact + QStringLiteral(" \n"), server)->second, contact)
        << "trimmed";
}

TEST(QrLinkTest, ReadsDrawnCodesAndNothingFromOtherPicturesAtTheirSearchSizes) {
    EXPECT_EQ(qr::decodeQr(png(codePicture(kContact))), kContact);
    // a photo-sized picture is searched at 1,400 px
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(Qt::white);
    // Reduced from 4,000 to 1,400 px the picture shrinks to 0.35 of its size, so this 1,800 px
    // drawing is searched at about 630 px.
    QPainter(&big).drawImage(QRect(1000, 600, 1800, 1800), codePicture(kContact));
    EXPECT_EQ(qr::decodeQr(png(big)), kContact);
    // The longer side becomes 1,400 and the other follows: 3000 * 1400 / 4000 = 1050. The upright
    // picture below gives the same numbers swapped, and the 800 by 600 one is not enlarged.
    EXPECT_EQ(qr::prepared(big).size(), QSize(1400, 1050));
    EXPECT_EQ(qr::prepared(QImage(3000, 4000, QImage::Format_RGB32)).size(), QSize(1050, 1400));
    EXPECT_EQ(qr::prepared(QImage(800, 600, QImage::Format_RGB32)).size(), QSize(800, 600));

    QImage plain(600, 400, QImage::Format_RGB32);
    plain.fill(QColor(0x33, 0x66, 0x99));
    EXPECT_EQ(qr::decodeQr(png(plain)), std::nullopt);
    // Bytes that are no picture give the same empty result as a picture without a code.
    EXPECT_EQ(qr::decodeQr("not a picture"), std::nullopt);
    // a code with its middle torn out cannot be read
    QImage torn = codePicture(kContact);
    // The code starts 40 px in, so a margin of 60 px leaves just a 20 px rim of it on each side.
    QPainter(&torn).fillRect(QRect(60, 60, torn.width() - 120, torn.height() - 120), Qt::white);
    EXPECT_EQ(qr::decodeQr(png(torn)), std::nullopt);
    // Decoding returns any text as it stands. Whether it is one of the program's links is decided
    // separately.
    EXPECT_EQ(await(qr::readQr(png(codePicture(QStringLiteral("hello"))))), QStringLiteral("hello"));
}

// Runs the QR screen on a harness session. The GET for the contact link is left to each test,
// which must script it before calling open().
class QrScreenTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        server.on("POST", "/api/v1/me/contact-link", [this](const test::Request&) {
            // Counting the requests lets a test tell a newly made link from one that was merely
            // read.
            ++posts;
            return Reply::json(Json{{"url", made.toStdString()}});
        });
        openSession(QStringLiteral("qr.db"));
        // The hook reads the member at the time of the click, so a test can change the picture
        // between clicks without setting the hook again.
        QrScreen::pickPicture = [this](QWidget*) { return picked; };
    }
    void TearDown() override {
        // The pages were opened on the harness's session, so they go before the harness is taken
        // down. The hook captures this fixture and must not outlive it either.
        navigator.reset();
        QrScreen::pickPicture = nullptr;
        SessionHarness::TearDown();
    }
    // Each call replaces the navigator and thereby destroys the one before with its screen, so a
    // test may open the screen several times.
    QrScreen* open() {
        navigator = std::make_unique<Navigator>();
        auto* home = new QWidget;
        navigator->push(home, QStringLiteral("home"));
        navigator->resize(1280, 800);
        navigator->show();
        // Filled only when the screen closes with a link. The coroutine takes pointers as
        // parameters, which stay in its frame after the temporary lambda is gone.
        runDetached(
            [](QWidget* from, Session* s, std::optional<QString>* into) -> QCoro::Task<void> {
                *into = co_await openQrScreen(from, *s);
            }(home, session.get(), &closedWith),
            "test");
        screens::settle();
        return navigator->findChild<QrScreen*>("qr-screen");
    }
    // Reads the link straight from the store, past the screen, to show what was really kept.
    std::optional<QString> stored() { return await(store->metaAs<QString>(QString::fromLatin1(QrScreen::kLinkKey))); }

    int posts = 0;
    QString made = QStringLiteral("https://quilvaret.example/u/fresh0000new");
    std::optional<QByteArray> picked;
    std::optional<QString> closedWith;
    std::unique_ptr<Navigator> navigator;
};

TEST_F(QrScreenTest, TheLinkComesFromTheServerElseFromTheStoreElseANewOneAndIsKept) {
    struct Case {
        const char* name;
        Reply get;
        std::optional<QString> kept;
        QString shown;
        int posts;
    };
    const QString old = QStringLiteral("https://quilvaret.example/u/kept00000old");
    // The rows follow the order of sources. A link from the server wins; with a 404 or 405 the
    // kept one is shown and nothing is posted; with nothing kept, or a null url, exactly one POST
    // makes a new link.
    const Case cases[] = {
        {"the server's", Reply::json(Json{{"url", kContact.toStdString()}}), std::nullopt, kContact, 0},
        {"kept, the server cannot say", Reply::empty(404), old, old, 0},
        {"kept, not allowed", Reply::empty(405), old, old, 0},
        {"none kept", Reply::empty(404), std::nullopt, made, 1},
        {"none yet", Reply::json(Json{{"url", nullptr}}), std::nullopt, made, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lasts for all the rows, so the count starts again for each.
        posts = 0;
        server.on("GET", "/api/v1/me/contact-link", c.get);
        // Rows with nothing kept write a JSON null, which overwrites the link stored by the row
        // before.
        await(store->setMeta(QString::fromLatin1(QrScreen::kLinkKey), c.kept ? Json(c.kept->toStdString()) : Json()));
        QrScreen* screen = open();
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return screen->link().has_value(); }));
        EXPECT_EQ(*screen->link(), c.shown);
        EXPECT_EQ(posts, c.posts);
        // Whichever source the link came from, it is in the store afterwards.
        EXPECT_EQ(stored(), c.shown);
        screens::settle();
        EXPECT_NE(screen->findChild<QWidget*>("my-qr"), nullptr);
        // Only the first row has neither a POST nor a kept link, so the picture is saved once.
        if (c.posts == 0 && !c.kept) screens::save(navigator.get(), "media-qr-mine");
    }
}

TEST_F(QrScreenTest, AFailedLoadShowsWhyAndTheScanPageStillWorks) {
    server.on("GET", "/api/v1/me/contact-link", Reply::json(Json{{"message", "Down for a moment."}}, 503));
    // Making a new link has to fail as well, or the screen would recover through the POST.
    server.on("POST", "/api/v1/me/contact-link", Reply::json(Json{{"message", "Down for a moment."}}, 503));
    QrScreen* screen = open();
    ASSERT_TRUE(test::waitUntil([&] { return screen->loadError().has_value(); }));
    screens::settle();
    EXPECT_EQ(screen->findChild<QWidget*>("my-qr"), nullptr);
    EXPECT_EQ(screen->findChild<QWidget*>("qr-share"), nullptr) << "no buttons without a link";
    screens::save(navigator.get(), "media-qr-load-failed");
    // The scan page needs no link of one's own, so its picture button is there despite the failed
    // load.
    screen->showPage(1);
    EXPECT_NE(screen->findChild<QWidget*>("qr-picture"), nullptr);
}

TEST_F(QrScreenTest, ScanningAPictureClosesWithItsLinkOrSaysWhatWasWrong) {
    server.on("GET", "/api/v1/me/contact-link", Reply::json(Json{{"url", kContact.toStdString()}}));
    QrScreen* screen = open();
    // The screen's own link must be known first, as the "my own" pictures are told apart by it.
    ASSERT_TRUE(test::waitUntil([&] { return screen->link() == kContact; }));
    screen->showPage(1);
    screens::settle();
    screens::save(navigator.get(), "media-qr-scan");

    // Each picture stands for one way to miss. The last shows that the account's own link is
    // recognised even inside a longer text.
    const struct {
        const char* name;
        QByteArray picture;
        QString error;
    } misses[] = {
        {"no code", png(QImage(300, 200, QImage::Format_RGB32)), QString::fromUtf8(QrScreen::kNoCodeText)},
        {"not ours", png(codePicture(QStringLiteral("a plain word"))), QString::fromUtf8(QrScreen::kNotOursText)},
        {"another host's", png(codePicture(QStringLiteral("https://elsewhere.example/u/bob_the_builder"))),
         QString::fromUtf8(QrScreen::kNotOursText)},
        {"my own", png(codePicture(kContact)), QString::fromUtf8(QrScreen::kOwnCodeText)},
        {"my own, in a sentence", png(codePicture(QStringLiteral("Chat with me on Quilvaret: ") + kContact)),
         QString::fromUtf8(QrScreen::kOwnCodeText)},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss.name);
        picked = miss.picture;
        QTest::mouseClick(screen->findChild<QWidget*>("qr-picture"), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return screen->scanError().has_value(); }));
        EXPECT_EQ(*screen->scanError(), miss.error);
        screens::settle();
        auto* error = screen->findChild<QWidget*>("qr-error");
        ASSERT_NE(error, nullptr);
        // The message is also the widget's accessible name, so a screen reader gets the same
        // words.
        EXPECT_EQ(error->accessibleName(), miss.error);
        EXPECT_FALSE(closedWith.has_value()) << "nothing is opened";
        if (QString(miss.name) == "my own") screens::save(navigator.get(), "media-qr-scan-own");
    }
    screens::save(navigator.get(), "media-qr-scan-not-ours");

    // picking nothing changes nothing
    picked.reset();
    QTest::mouseClick(screen->findChild<QWidget*>("qr-picture"), Qt::LeftButton);
    // The message of the last miss is still there: a cancelled choice neither clears it nor closes
    // the screen.
    EXPECT_EQ(*screen->scanError(), QString::fromUtf8(QrScreen::kOwnCodeText));

    const QString theirs = QStringLiteral("https://") + settings::webDomain() + QStringLiteral("/u/bob_the_builder");
    picked = png(codePicture(QStringLiteral("  ") + theirs));
    QTest::mouseClick(screen->findChild<QWidget*>("qr-picture"), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return closedWith.has_value(); }));
    // The code was drawn with two leading spaces, and the screen closes with the trimmed link.
    EXPECT_EQ(*closedWith, theirs);
}

}  // namespace
