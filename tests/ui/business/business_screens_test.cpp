// Business profiles through the devserver: the owner sets hours, an away message and a product with a
// photo; a customer sees the block in the chat's details, the catalogue and its item sheet, the away line
// while the business is closed; profiles are remembered per server and account; with pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "support/await.h"
#include "support/sessions.h"
#include "support/devserver_people.h"
#include "ui/business/business_owner.h"
#include "ui/business/business_views.h"
#include "ui/kit/navigator.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::waitUntil;

// Runs the business pages against a devserver whose state the tests read and change directly. The
// helpers find widgets by object name under the one navigator, so a page must go through show()
// before find() or click() can reach it.
class BusinessScreensTest : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        // What is remembered about profiles and tiles is kept outside the fixture, so it is
        // dropped before each test; an earlier test's answers could otherwise stand in for a
        // request.
        business_ui::forgetForTests();
        BusinessProfileTile::forgetForTests();
        // A Wednesday, 20:30 UTC.
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 16), QTime(20, 30), Qt::UTC));
    }
    void TearDown() override {
        // The pages use sessions and the server, so they go before the base class takes its part
        // down.
        navigator.reset();
        business_ui::forgetForTests();
        DevServerPeopleTest::TearDown();
    }
    void show(QWidget* page) {
        // A second call replaces the navigator and destroys the pages of the first, so pointers
        // found earlier must not be used after it.
        navigator = std::make_unique<Navigator>();
        navigator->push(page, QStringLiteral("home"));
        navigator->resize(480, 820);
        navigator->show();
        screens::settle();
    }
    template <class T = QWidget>
    T* find(const QString& name) const {
        // Searches at every depth and gives null when the name is missing or the widget is not a
        // T. Hidden widgets are found too, which is why click() also checks visibility.
        return navigator->findChild<T*>(name);
    }
    // Settles after the wait whether or not the condition was met, so that a click or picture that
    // follows works on a finished layout.
    bool until(const std::function<bool()>& condition) {
        const bool met = waitUntil(condition, 5000);
        screens::settle();
        return met;
    }
    void click(const QString& name) {
        ASSERT_TRUE(until([&] { return find(name) && find(name)->isVisible(); })) << name.toStdString();
        // Looked up again after the wait, since the widget found while polling may have been
        // replaced meanwhile.
        auto* widget = find(name);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        screens::settle();
    }
    // The card's name is the prefix of its parts: "biz-opens" leads to "biz-opens-clock" and
    // "biz-opens-ok". It returns only once the card is gone, so that the card for the closing time
    // can be handled right after the one for the opening time.
    void pickClock(const QString& card, QTime time) {
        ASSERT_TRUE(until([&] { return find<QTimeEdit>(card + QStringLiteral("-clock")) != nullptr; }));
        find<QTimeEdit>(card + QStringLiteral("-clock"))->setTime(time);
        click(card + QStringLiteral("-ok"));
        ASSERT_TRUE(until([&] { return find(card) == nullptr; }));
    }
    QString toastText() const {
        const QList<PopupBox*> boxes = navigator->findChildren<PopupBox*>();
        // Several boxes can be there at once; the last in the list is taken as the current one.
        // With none the text is empty, which matches no expected message.
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
    // Gives seven entries whatever is on screen, with an empty text for a missing row, so callers
    // can index a day while the page is still rebuilding. Day 0 is Monday: Wednesday is 2.
    QStringList dayTexts() const {
        QStringList out;
        for (int day = 0; day < 7; ++day) {
            auto* row = find(QStringLiteral("biz-day-%1").arg(day));
            auto* hours = row ? row->findChild<QLabel*>(QStringLiteral("biz-day-hours")) : nullptr;
            out << (hours ? hours->text() : QString());
        }
        return out;
    }

    std::unique_ptr<Navigator> navigator;
};

}  // namespace

// One long run in which each part builds on the state left by the one before: the profile and
// product that Ann saves are what Bob reads afterwards, and the hours are then changed on the
// server to close the business.
TEST_F(BusinessScreensTest, TheOwnerSetsHoursAndAProductThatACustomerSeesInTheChat) {
    test::Side ann;
    test::Side bob;
    annAndBobInADirectChat(ann, bob);
    // This makes the account a business but gives it no profile. The profile becomes an object
    // only with the first save, which is what the wait after "biz-save" relies on.
    server.state().businesses[ann.userId].on = true;

    // The tile shows only for a business account.
    auto tile = std::make_unique<BusinessProfileTile>(*bob.session);
    bool looked = false;
    QObject::connect(tile.get(), &BusinessProfileTile::looked, [&looked] { looked = true; });
    // Waiting for the answer matters for the hidden case above all: a tile that has not asked yet
    // could be hidden as well, and would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return looked; }));
    EXPECT_TRUE(tile->isHidden());
    auto owner = std::make_unique<BusinessProfileTile>(*ann.session);
    // Reset before the second tile, or the first tile's signal would end this wait at once.
    looked = false;
    QObject::connect(owner.get(), &BusinessProfileTile::looked, [&looked] { looked = true; });
    ASSERT_TRUE(waitUntil([&] { return looked; }));
    EXPECT_FALSE(owner->isHidden());
    owner.reset();
    tile.reset();

    // No event loop runs between this line and the checks that follow, so the server's answer
    // cannot have been handled yet and the loading state can be seen.
    auto* screen = new BusinessProfileScreen(*ann.session);
    // Until the first answer: a spinner, and no saving.
    EXPECT_TRUE(screen->loading());
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("biz-loading")), nullptr);
    EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("biz-save"))->isEnabled());
    EXPECT_EQ(screen->shownHours(), std::nullopt);
    EXPECT_TRUE(screen->items().isEmpty());
    show(screen);
    ASSERT_TRUE(until([&] { return !screen->loading(); }));
    // "Not set" stands for a profile without hours. As soon as one day has times, the days without
    // any read "Closed" instead.
    EXPECT_EQ(dayTexts(), QStringList(7, QStringLiteral("Not set")));
    ASSERT_NE(find("biz-no-items"), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-business-editor-empty"), {480, 820});

    // Wednesday's times first: 09:00 until midnight; the other days read "Closed".
    runDetached(screen->pickDay(2), "test");
    click("biz-day-times");
    pickClock("biz-opens", QTime(9, 0));
    // Midnight as a closing time means the end of the day: it shows as 24:00 and is stored as
    // 1440. Taken as minute 0 it would come before the opening and be refused.
    pickClock("biz-closes", QTime(0, 0));
    ASSERT_TRUE(until([&] { return dayTexts()[2] == u"09:00-24:00"; }));
    EXPECT_EQ(dayTexts()[0], QStringLiteral("Closed"));

    // "Same as Wednesday" on Thursday; a closing time before the opening is refused.
    runDetached(screen->pickDay(3), "test");
    // The button copies the day before, so Thursday takes Wednesday's 09:00-24:00.
    click("biz-day-same");
    ASSERT_TRUE(until([&] { return dayTexts()[3] == u"09:00-24:00"; }));
    runDetached(screen->pickDay(4), "test");
    click("biz-day-times");
    pickClock("biz-opens", QTime(18, 0));
    // 09:00 is minute 540 and 18:00 is minute 1080, so the pair is refused and Friday keeps what
    // it had.
    pickClock("biz-closes", QTime(9, 0));
    EXPECT_TRUE(until([&] { return toastText() == u"The closing time needs to be after the opening time."; }));
    EXPECT_EQ(dayTexts()[4], QStringLiteral("Closed"));
    runDetached(screen->pickDay(0), "test");
    ASSERT_TRUE(until([&] { return find("biz-day-all") != nullptr; }));
    // Monday is the first row and has no day before it to copy, so the button is missing there.
    EXPECT_EQ(find("biz-day-same"), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-business-editor-day-sheet"), {480, 820});
    click("biz-day-all");
    ASSERT_TRUE(until([&] { return dayTexts()[0] == u"Open all day"; }));

    // The away message must have words while it is on.
    find<TextField>("biz-address-field")->setText(QStringLiteral("  12 Orchard Lane, Bristol  "));
    // The click goes to the switch inside the tile; turning it on is what makes the message field
    // visible.
    QTest::mouseClick(find<SwitchTile>("biz-away-switch")->toggle(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return find("biz-away-field")->isVisible(); }));
    // Spaces alone count as no message, so the save that follows must be refused.
    find<TextField>("biz-away-field")->setText(QStringLiteral("   "));
    click("biz-save");
    EXPECT_TRUE(until([&] { return toastText() == u"Type the away message first."; }));
    find<TextField>("biz-away-field")->setText(QStringLiteral("Closed for the evening. We open at nine."));
    screens::save(navigator.get(), QStringLiteral("channels-business-editor-filled"), {480, 820});
    click("biz-save");
    ASSERT_TRUE(until([&] { return server.state().businesses[ann.userId].profile.is_object(); }));
    const nlohmann::ordered_json stored = server.state().businesses[ann.userId].profile;
    // The address is trimmed on its way to the server only; the field keeps the spaces as typed,
    // which is checked again after the catalogue has reloaded.
    EXPECT_EQ(stored.at("address"), "12 Orchard Lane, Bristol");
    // Hours are stored as minutes since midnight: 9 x 60 = 540 and 24 x 60 = 1440.
    EXPECT_EQ(stored.at("hours")[2], nlohmann::ordered_json::array({540, 1440}));
    EXPECT_EQ(stored.at("away_on"), true);

    // A product with a photo.
    QTemporaryDir files;
    const QString photoPath = files.filePath(QStringLiteral("beans.png"));
    {
        // The inner block closes the file, so all its bytes are on disk before the product page
        // reads it.
        QFile file(photoPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(screens::png({320, 240}, QColor(0x3c, 0x8d, 0x2f)));
    }
    click("biz-add");
    ASSERT_TRUE(until([&] { return find<ProductEditScreen>("biz-product") != nullptr; }));
    auto* product = find<ProductEditScreen>("biz-product");
    click("biz-item-save");
    EXPECT_TRUE(until([&] { return toastText() == u"Give the product a name."; }));
    find<TextField>("biz-item-name")->setText(QStringLiteral("Runner bean plants"));
    // The price is free text and not a number; it later appears unchanged in the line a customer
    // sends.
    find<TextField>("biz-item-price")->setText(QStringLiteral("£3 for six"));
    find<TextField>("biz-item-desc")->setText(QStringLiteral("Grown from our own seed, ready to plant out."));
    // A photo over 2 MB is refused; one of 2 MB exactly would pass.
    const QString bigPath = files.filePath(QStringLiteral("big.jpg"));
    {
        QFile big(bigPath);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused. The refusal leaves the
        // product page open with its fields, so the smaller photo can be picked right after.
        big.write(QByteArray(ProductEditScreen::kMaxPhoto + 1, 'x'));
    }
    product->takePhoto(bigPath);
    EXPECT_TRUE(until([&] { return toastText() == u"Pick a photo under 2 MB."; }));
    product->takePhoto(photoPath);
    screens::save(navigator.get(), QStringLiteral("channels-business-product-new"), {480, 820});
    click("biz-item-save");
    // Both are needed: the list filled shows that the product was saved and reloaded, the editor
    // gone shows that the page beneath can be used again.
    ASSERT_TRUE(until([&] { return !screen->items().isEmpty() && find("biz-product") == nullptr; }));
    // A copy, because the screen is destroyed with the navigator further down while the item is
    // used until the end of the test.
    const CatalogueItem item = screen->items().first();
    EXPECT_TRUE(item.hasPhoto);
    // Reloading the catalogue keeps what the owner typed.
    EXPECT_EQ(find<TextField>("biz-address-field")->text(), QStringLiteral("  12 Orchard Lane, Bristol  "));
    ASSERT_TRUE(until([&] { return find(QStringLiteral("biz-own-%1").arg(item.id)) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-business-editor-catalogue"), {480, 820});
    navigator.reset();

    // Bob, the customer: Wednesday 20:30 UTC is open (09:00-24:00 at the business's offset 0 in this
    // test's clock), so the away line is hidden and the block says "Open now".
    server.state().businesses[ann.userId].profile["tz_offset"] = 0;
    QString asked;
    // The page only hands the chosen product to this callback; here the callback just keeps the
    // line, so the test can read what would be asked.
    auto* info = new BusinessInfo(*bob.session, ann.userId, [&asked](const CatalogueItem& chosen) { asked = chosen.askLine(); });
    show(screens::page({info}, 480));
    ASSERT_TRUE(until([&] { return find("biz-block") != nullptr; }));
    EXPECT_EQ(find<Tile>("biz-status")->title(), QStringLiteral("Open now"));
    EXPECT_EQ(find<Tile>("biz-status")->line(), QStringLiteral("Today: 09:00-24:00"));
    EXPECT_EQ(find<Tile>("biz-catalogue")->line(), QStringLiteral("1 product"));
    EXPECT_EQ(find<Tile>("biz-address")->title(), QStringLiteral("12 Orchard Lane, Bristol"));
    screens::save(navigator.get(), QStringLiteral("channels-business-info-open"), {480, 400});

    click("biz-status");
    ASSERT_TRUE(until([&] { return find("biz-hours") != nullptr; }));
    EXPECT_EQ(find<QLabel>("biz-hours-2")->text(), QStringLiteral("09:00-24:00"));
    screens::save(navigator.get(), QStringLiteral("channels-business-hours"), {480, 700});
    click("biz-hours-ok");

    click("biz-catalogue");
    ASSERT_TRUE(until([&] { return find(QStringLiteral("biz-item-%1").arg(item.id)) != nullptr; }));
    auto* photo = find<CatalogueScreen>("biz-catalogue-screen")->findChild<CataloguePhoto*>();
    // The picture arrives after the row does, so it is waited for before the screenshot. This
    // fetch is also the one that the later view relies on.
    ASSERT_TRUE(until([&] { return photo->hasPicture(); }));
    screens::save(navigator.get(), QStringLiteral("channels-business-catalogue"), {480, 700});
    click(QStringLiteral("biz-item-%1").arg(item.id));
    ASSERT_TRUE(until([&] { return find("biz-ask") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-business-item-sheet"), {480, 760});
    click("biz-ask");
    ASSERT_TRUE(until([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, QStringLiteral("About: Runner bean plants (£3 for six)"));
    // Asking also closes the catalogue, not only the item sheet.
    EXPECT_EQ(find("biz-catalogue-screen"), nullptr);

    // The photo is fetched once per server: a second view has it at once, even with the server gone.
    server.state().businesses[ann.userId].items.front().photo.clear();
    CataloguePhoto again(*bob.session, item, 44);
    // Checked right after construction with no wait, so the picture can only come from what is
    // already remembered.
    EXPECT_TRUE(again.hasPicture());

    // Closed (Wednesday 20:30 is after a 09:00-17:00 day): the away line shows.
    server.state().businesses[ann.userId].profile["hours"][2] = nlohmann::ordered_json::array({540, 1020});
    // Brings in the changed hours before the away line is built; its text is read without waiting,
    // so the profile has to be known by then.
    await(business_ui::page(bob.session.get(), ann.userId, true));
    BusinessAwayLine line(*bob.session, ann.userId);
    // The line is put together from a fixed "Closed now." and the owner's own message.
    EXPECT_EQ(line.text(), QStringLiteral("Closed now. Closed for the evening. We open at nine."));
    QWidget* shown = screens::page({new BusinessAwayLine(*bob.session, ann.userId)}, 480);
    screens::save(shown, QStringLiteral("channels-business-away-line"), {480, 120});
    delete shown;
    closeSide(ann);
    closeSide(bob);
}

// An account made a business while the program runs finds its tile the next time the page holding it shows,
// without a restart; a customer sees nothing of it until it saved a profile; the time picker's own step
// buttons move the hours.
TEST_F(BusinessScreensTest, ANewBusinessFindsItsTileWithoutARestartAndShowsOnlyOnceSaved) {
    test::Side ann;
    test::Side bob;
    annAndBobInADirectChat(ann, bob);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    // Ann is not a business yet when the tile is made, so its first answer leaves it hidden.
    auto* tile = new BusinessProfileTile(*ann.session);
    bool looked = false;
    QObject::connect(tile, &BusinessProfileTile::looked, [&looked] { looked = true; });
    column->addWidget(tile);
    column->addStretch(1);
    show(page);
    ASSERT_TRUE(waitUntil([&] { return looked; }));
    EXPECT_TRUE(tile->isHidden());

    server.state().businesses[ann.userId].on = true;
    looked = false;
    // Hiding and showing the page makes the same tile ask again. The flag is cleared before that,
    // so the wait sees the second answer and not the first.
    page->hide();
    page->show();
    ASSERT_TRUE(waitUntil([&] { return looked; }));
    EXPECT_FALSE(tile->isHidden());

    // Not saved yet: to Bob, Ann is no business.
    EXPECT_EQ(await(business_ui::page(bob.session.get(), ann.userId, true)), std::nullopt);

    auto* screen = new BusinessProfileScreen(*ann.session);
    navigator->push(screen, QStringLiteral("BusinessProfileScreen"));
    ASSERT_TRUE(until([&] { return !screen->loading(); }));
    runDetached(screen->pickDay(0), "test");
    click("biz-day-times");
    ASSERT_TRUE(until([&] { return find<QTimeEdit>(QStringLiteral("biz-opens-clock")) != nullptr; }));
    auto* clock = find<QTimeEdit>(QStringLiteral("biz-opens-clock"));
    clock->setTime(QTime(9, 0));
    // The spin box's own buttons are off, so the hour can only have moved through the separate
    // step buttons clicked here.
    EXPECT_EQ(clock->buttonSymbols(), QAbstractSpinBox::NoButtons);
    click("time-field-up");
    EXPECT_EQ(clock->time(), QTime(10, 0));
    click("time-field-down");
    click("time-field-down");
    // One step is one hour: 09:00 goes up to 10:00, then two steps down give 08:00.
    EXPECT_EQ(clock->time(), QTime(8, 0));
    screens::save(navigator.get(), QStringLiteral("channels-business-time-picker"), {480, 820});
    click("biz-opens-ok");
    pickClock("biz-closes", QTime(17, 0));
    ASSERT_TRUE(until([&] { return dayTexts()[0] == u"08:00-17:00"; }));
    click("biz-save");
    ASSERT_TRUE(until([&] { return server.state().businesses[ann.userId].profile.is_object(); }));
    // Bob was told earlier that Ann is no business, and that answer is remembered too; it is
    // dropped so that this request sees the saved profile.
    business_ui::forgetForTests();
    const std::optional<BusinessProfile> seen = await(business_ui::page(bob.session.get(), ann.userId, true));
    ASSERT_TRUE(seen.has_value());
    // The pages work on Ann's session, so they are destroyed before her side is closed.
    navigator.reset();
    closeSide(ann);
    closeSide(bob);
}

TEST_F(BusinessScreensTest, ANonBusinessShowsNothingAndProfilesAreKeptPerServerAndAccount) {
    test::Side ann;
    test::Side bob;
    annAndBobInADirectChat(ann, bob);
    server.state().businesses[ann.userId].on = true;
    server.state().businesses[ann.userId].profile = nlohmann::ordered_json{{"address", "On the first server"}};

    // Bob is no business: the details show nothing and remember that.
    BusinessInfo none(*ann.session, bob.userId, {});
    // The result has two layers: an empty outer one means nobody has asked yet, an empty inner one
    // means the server said there is no profile. This wait is for the outer, the check after it
    // for the inner.
    ASSERT_TRUE(until([&] { return business_ui::remembered(*ann.session, bob.userId).has_value(); }));
    EXPECT_TRUE(none.isHidden());
    EXPECT_EQ(*business_ui::remembered(*ann.session, bob.userId), std::nullopt);

    // A second server whose first user has the same id as Ann.
    dev::DevServer other;
    // Port 0 lets the system choose a free one, so the two servers do not clash; the address is
    // built from the chosen port afterwards.
    ASSERT_TRUE(other.listen(0));
    const qint64 otherId = other.state().addUser(QStringLiteral("dee")).id;
    // The test depends on this: only with equal ids on both servers would a memory that is keyed
    // by user id alone mix up the two profiles.
    ASSERT_EQ(otherId, ann.userId);
    other.state().businesses[otherId].on = true;
    other.state().businesses[otherId].profile = nlohmann::ordered_json{{"address", "On the second server"}};
    const qint64 eveId = other.state().addUser(QStringLiteral("eve")).id;
    dev::Device& device = other.state().addDevice(eveId, QStringLiteral("PC"), QStringLiteral("linux"));
    const QString otherBase = QStringLiteral("http://127.0.0.1:%1").arg(other.port());
    QTemporaryDir dir;
    auto secure = std::make_shared<MemoryKeyValue>();
    // The session works on this store by reference, so the store must outlive it; at the end the
    // session is closed first and the store after it.
    std::unique_ptr<LocalStore> store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_eve")));
    auto eve = std::make_unique<Session>(Account(otherBase, device.userId, QStringLiteral("eve"), std::nullopt, device.id,
                                                 QString::fromLatin1(device.token)),
                                         std::make_unique<Api>(otherBase, QString::fromLatin1(device.token)), *store, secure);

    const std::optional<BusinessProfile> first = await(business_ui::page(bob.session.get(), ann.userId));
    // Asked second and for the same id: if the server were not part of the key, the remembered "On
    // the first server" would come back here.
    const std::optional<BusinessProfile> second = await(business_ui::page(eve.get(), otherId));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->address, QStringLiteral("On the first server"));
    EXPECT_EQ(second->address, QStringLiteral("On the second server"));
    test::closeSession(eve);
    store->close();
    closeSide(ann);
    closeSide(bob);
}
