// The card of a person's newest panic location: nothing without one, the age and place with one, and the
// map button that opens the public map outside the program.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "core/base/clock.h"
#include "core/safety/panic_where.h"
#include "ui/kit/text.h"
#include "ui/safety/panic_where_card.h"
#include "ui/screens.h"

TEST(PanicWhereCard, ShowsTheNewestFixAndOpensTheMapOutside) {
    const QDateTime now(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
    // With the clock pinned, the age on the card depends only on the steps the test takes. The pin
    // holds for the whole program until it is lifted in the last line.
    Clock::setNowForTest(now);
    QList<QUrl> opened;
    const auto realOpen = PanicWhereCard::openLink();
    PanicWhereCard::openLink() = [&opened](const QUrl& link) { opened << link; };

    PanicWhereBook book;
    auto* card = new PanicWhereCard(book, {"r1", "r2"});
    QWidget* page = screens::page({card});
    page->resize(640, 200);
    page->show();
    screens::settle();
    EXPECT_FALSE(card->isVisible()) << "no location: no card";

    book.add(Json{{"recording_id", "r2"}, {"location", R"({"lat":48.2081743,"lng":16.3738189,"acc":12.6})"}});
    // The location carries no time of its own, so its age counts from when it was added: 125
    // seconds later it reads as 2 min.
    Clock::setNowForTest(now.addSecs(125));
    // This recording is not among the card's two, so although it came last the card must stay with
    // r2.
    book.add(Json{{"recording_id", "other"}, {"location", R"({"lat":1,"lng":1})"}});
    screens::settle();
    ASSERT_TRUE(card->isVisible());
    const QList<TextLabel*> labels = card->findChildren<TextLabel*>();
    QStringList texts;
    for (TextLabel* label : labels) texts << label->text();
    EXPECT_TRUE(texts.contains("Last location: 2 min ago")) << texts.join('|').toStdString();
    // The accuracy 12.6 is rounded to 13 and the coordinates to five decimals.
    EXPECT_TRUE(texts.contains("48.20817, 16.37382 (within 13 m)")) << texts.join('|').toStdString();
    screens::save(page, "safety-panic_where-shown", {640, 160});

    QTest::mouseClick(card->findChild<QPushButton*>("panic-where-map"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], (PanicFix{48.2081743, 16.3738189, 12.6, now}.mapLink()));

    // r1 arrives after r2 and takes its place: the later arrival decides.
    book.add(Json{{"recording_id", "r1"}, {"location", R"({"lat":-33.5,"lng":151})"}});
    screens::settle();
    texts.clear();
    for (TextLabel* label : card->findChildren<TextLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("-33.50000, 151.00000")) << "no accuracy, no \"within\"";

    delete page;
    PanicWhereCard::openLink() = realOpen;
    Clock::setNowForTest(std::nullopt);
}
