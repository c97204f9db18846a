// The pin text: what this client writes, and which texts it reads back as a place.
#include <gtest/gtest.h>

#include <limits>

#include "core/safety/location_pin.h"

namespace {

// The place 51.5072, -0.1276 with each coordinate padded to five decimals, once in the query and
// once in the fragment.
const QString kLink = QStringLiteral("https://www.openstreetmap.org/?mlat=51.50720&mlon=-0.12760#map=17/51.50720/-0.12760");

// The accuracy is rounded to whole metres, so 12.4 is written as 12. Without an accuracy the
// phrase and its brackets disappear, and the link stays the same.
TEST(LocationPinText, WritesTheAccuracyPhraseAndFiveDecimalsInQueryAndFragment) {
    EXPECT_EQ(pinText(51.5072, -0.1276, 12.4), QStringLiteral("📍 Location (within 12 m)\n") + kLink);
    EXPECT_EQ(pinText(51.5072, -0.1276, std::nullopt), QStringLiteral("📍 Location\n") + kLink);
}

// Writer and reader must share the same bounds, or a client could send a pin that it cannot read
// back itself. An accuracy outside the bounds drops the phrase but keeps the pin.
TEST(LocationPinText, AccuracyBoundsAgreeWithWhatIsReadBack) {
    struct Case {
        double accuracy;
        QString phrase;
    };
    // 0.6 is left out although it would round to 1, so the lower bound applies to the value before
    // rounding. 2.5 rounds up to 3, and NaN counts as no accuracy.
    const Case cases[] = {
        {0.6, {}},
        {1, QStringLiteral(" (within 1 m)")},
        {2.5, QStringLiteral(" (within 3 m)")},
        {9999.4, QStringLiteral(" (within 9999 m)")},
        {9999.5, {}},  // would round to five digits, which no pin reader accepts
        {10000, {}},
        {std::numeric_limits<double>::quiet_NaN(), {}},
    };
    for (const Case& c : cases) {
        const QString text = pinText(1, 2, c.accuracy);
        EXPECT_EQ(text.section(u'\n', 0, 0), QStringLiteral("📍 Location") + c.phrase) << c.accuracy;
        EXPECT_EQ(pinIn(text), (PinPlace{1, 2})) << "own pin read back, accuracy " << c.accuracy;
    }
}

TEST(LocationPinText, ReadsOnlyTheExactShape) {
    const QString pin = QStringLiteral("📍 Location (within 12 m)\n") + kLink;
    // Blank lines around the pin are ignored, even one that holds spaces.
    EXPECT_EQ(pinIn(QStringLiteral("\n\n") + pin + QStringLiteral("\n  \n")), (PinPlace{51.5072, -0.1276}));
    // The fragment stays at 1/2 whatever the query says, so the accepted rows show that the two
    // need not agree.
    const QString other = QStringLiteral("📍 Location\nhttps://www.openstreetmap.org/?mlat=%1&mlon=%2#map=17/1/2");
    struct Case {
        QString text;
        bool read;
    };
    // Latitude may reach 90 either way and longitude 180. Seven decimals are read and eight are
    // refused, as is an accuracy of five digits.
    const Case cases[] = {
        {pin + QStringLiteral("\nand a third line"), false},
        {QString(pin).replace(QStringLiteral("Location"), QStringLiteral("location")), false},
        {QString(pin).replace(QStringLiteral("www.openstreetmap.org"), QStringLiteral("maps.example.org")), false},
        {other.arg(QStringLiteral("123.0"), QStringLiteral("1.0")), false},
        {other.arg(QStringLiteral("-90.0"), QStringLiteral("1.0")), true},
        {other.arg(QStringLiteral("90.5"), QStringLiteral("1.0")), false},
        {other.arg(QStringLiteral("12.1234567"), QStringLiteral("-179.1234567")), true},
        {other.arg(QStringLiteral("12.12345678"), QStringLiteral("1.0")), false},
        {other.arg(QStringLiteral("1.0"), QStringLiteral("180.5")), false},
        {QStringLiteral("📍 Location (within 12345 m)\n") + kLink, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pinIn(c.text).has_value(), c.read) << c.text.toStdString();
}

TEST(LocationPinText, LinkOfAPlaceIsThePinsSecondLine) {
    EXPECT_EQ(pinLink({51.5072, -0.1276}).toString(), kLink);
}

}  // namespace
