// The check every saved picture passes over its texts: counts that agree with their word, and a desktop's
// words.
#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "ui/screens.h"

namespace {

// One takes the singular and other counts, zero included, the plural: "0 person" is wrong and "0
// people" is right. "Seen by 0" is wrong even without a noun. The false rows guard against hasty
// matches: "1 pass" ends in s but is singular, "21 days" ends in the digit 1, and "1.5 hours" or
// "2:05:04" must not be cut into smaller numbers.
TEST(PictureWords, CountsAgreeWithTheirWords) {
    const struct {
        const char* text;
        bool wrong;
    } cases[] = {
        {"1 parts", true},
        {"Posted to 1 people for 24 hours", true},
        {"Seen by 1 persons", true},
        {"0 person", true},
        {"Delete 3 message?", true},
        {"Only the 0 people you picked", true},
        {"Seen by 0", true},
        {"1 part", false},
        {"Posted to 1 person for 24 hours", false},
        {"0 people", false},
        {"12 members", false},
        {"1 of 3 files", false},
        {"1 was missed", false},
        {"1 pass", false},
        {"21 days", false},
        {"1.5 hours", false},
        {"Call 2:05:04", false},
        {"Version 1.2 has news", false},
        {"2 KB", false},
        {"2 message requests", false},
        {"Nobody yet", false},
    };
    for (const auto& row : cases) EXPECT_EQ(screens::miscounted(QString::fromUtf8(row.text)), row.wrong) << row.text;
}

TEST(PictureWords, ShownTextsAreReadButHiddenOnesAreNot) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->addWidget(new QLabel(QStringLiteral("Tap to open")));
    layout->addWidget(new QLabel(QStringLiteral("Seen by 1 people")));
    layout->addWidget(new QLabel(QStringLiteral("Click to open")));
    auto* hidden = new QLabel(QStringLiteral("Swipe to close"));
    layout->addWidget(hidden);
    // The page is not shown here, so isVisible() is false for all the labels alike; this explicit
    // hide() is what sets the label apart.
    hidden->hide();
    const QStringList found = screens::misworded(&page);
    // "Click to open" passes, and the two findings come in the order of the layout.
    ASSERT_EQ(found.size(), 2) << found.join(u'\n').toStdString();
    EXPECT_TRUE(found[0].startsWith(QStringLiteral("Tap to open (says \"Tap\" where a desktop says click"))) << found[0].toStdString();
    EXPECT_TRUE(found[1].startsWith(QStringLiteral("Seen by 1 people (counts wrongly"))) << found[1].toStdString();
}

}  // namespace
