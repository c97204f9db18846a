/*
 * Checks the unread count from the chat list to the pictures that show it. Chats are summed into a
 * total, the total becomes a short badge text, a name part and a label, and the badge is painted
 * into multi-size icon files for the tray and the overlay. The icon tests read the finished bytes
 * back and probe single pixels, so they depend on the exact geometry of the circle.
 */
#include "core/app/tray_badge.h"

#include <gtest/gtest.h>

#include "support/ico_reader.h"

namespace {

// The unread state goes into the "local" object, but the request mark belongs to the row itself.
// The mark is left out altogether when false.
ChatInfo chat(Json local, bool request = false) {
    Json row = {{"id", 1}, {"type", "direct"}, {"local", std::move(local)}};
    if (request) row["request"] = true;
    return ChatInfo(row);
}

// An exact match, so a pixel blended with its surroundings does not count as red.
bool isRed(QRgb pixel) { return pixel == tray_badge::kBadgeRed; }

// A base picture of one plain colour, as the tray picture would decode.
QImage plainBase() {
    QImage base(64, 64, QImage::Format_ARGB32);
    base.fill(QColor(0x3B, 0x34, 0x86));
    return base;
}

TEST(TrayBadge, UnreadTotalFollowsTheChatsRules) {
    struct Case {
        const char* what;
        ChatInfo chat;
        int adds;
    };
    // The manual mark adds 1 only when there is nothing unread: 0 and marked gives 1, 3 and marked
    // stays 3. A count that is not a number adds nothing.
    const QList<Case> cases = {
        {"muted with 5", chat({{"unread", 5}, {"muted", true}}), 0},
        {"archived with a mention", chat({{"unread", 2}, {"archived", true}}), 0},
        {"hidden", chat({{"unread", 4}, {"vault", true}}), 0},
        {"request", chat({{"unread", 3}}, true), 0},
        {"marked unread, none", chat({{"unread", 0}, {"marked_unread", true}}), 1},
        {"3 and marked", chat({{"unread", 3}, {"marked_unread", true}}), 3},
        {"no keys", chat(Json::object()), 0},
        {"plain 7", chat({{"unread", 7}}), 7},
        {"unread as text", chat({{"unread", "4"}}), 0},
    };
    QList<ChatInfo> all;
    int sum = 0;
    for (const Case& c : cases) {
        // Each chat is counted alone first, so a wrong rule shows up under its own name; the list
        // as a whole must then give 1 + 3 + 7 = 11.
        EXPECT_EQ(tray_badge::unreadTotal({c.chat}), c.adds) << c.what;
        all.append(c.chat);
        sum += c.adds;
    }
    EXPECT_EQ(tray_badge::unreadTotal(all), sum);
    EXPECT_EQ(tray_badge::unreadTotal({}), 0);
}

TEST(TrayBadge, TextsNamesAndLabels) {
    struct Case {
        int n;
        const char* badge;
        const char* name;
        const char* label;
    };
    for (const Case& c : {Case{0, "", "0", "Quilvaret"}, Case{-3, "", "0", "Quilvaret"},
                          Case{1, "1", "1", "Quilvaret: 1 unread message"},
                          Case{9, "9", "9", "Quilvaret: 9 unread messages"},
                          Case{10, "9+", "9plus", "Quilvaret: 10 unread messages"},
                          Case{250, "9+", "9plus", "Quilvaret: 250 unread messages"}}) {
        // The badge and the name part stop at 9, since 10 and 250 both give "9+" and "9plus",
        // while the label keeps the full number. Zero and below share one result.
        EXPECT_EQ(tray_badge::badgeText(c.n), c.badge) << c.n;
        EXPECT_EQ(tray_badge::namePart(c.n), c.name) << c.n;
        EXPECT_EQ(tray_badge::unreadLabel(c.n), c.label) << c.n;
    }
}

TEST(TrayBadge, TrayIcoHasFourPngEntriesWithTheBadgeInTheCorner) {
    const test::Ico ico = test::readIco(tray_badge::trayIco(plainBase(), 3));
    ASSERT_TRUE(ico.valid);
    EXPECT_EQ(ico.type, 1);
    ASSERT_EQ(ico.entries.size(), 4);
    const int sizes[] = {16, 20, 24, 32};
    const int radii[] = {5, 6, 8, 10};
    for (int i = 0; i < 4; ++i) {
        const test::IcoEntry& entry = ico.entries[i];
        const int s = sizes[i];
        const int r = radii[i];
        EXPECT_EQ(tray_badge::trayRadius(s), r);
        EXPECT_EQ(entry.width, s);
        EXPECT_EQ(entry.height, s);
        EXPECT_EQ(entry.bitCount, 32);
        EXPECT_EQ(entry.planes, 1);
        ASSERT_TRUE(entry.png);
        ASSERT_EQ(entry.picture.size(), QSize(s, s));
        // The circle ends at the last row and column. For size 16 the radius is 5 and the centre
        // 10, so it spans 5 to 15: pixels 6 and 14 on the middle row are red, pixel 3 is not.
        const int c = s - r - 1;
        // The circle reaches r pixels from its centre, and no further.
        EXPECT_TRUE(isRed(entry.picture.pixel(c - r + 1, c))) << s;
        EXPECT_TRUE(isRed(entry.picture.pixel(c + r - 1, c))) << s;
        EXPECT_FALSE(isRed(entry.picture.pixel(c - r - 2, c))) << s;
        EXPECT_FALSE(isRed(entry.picture.pixel(1, 1))) << s;
    }
    // Without unread messages the pictures carry no badge.
    const test::Ico plain = test::readIco(tray_badge::trayIco(plainBase(), 0));
    ASSERT_EQ(plain.entries.size(), 4);
    // The point four pixels from the far corner would lie within the circle at all four sizes, so
    // a badge drawn for 0 would have to show here.
    for (const test::IcoEntry& entry : plain.entries)
        EXPECT_FALSE(isRed(entry.picture.pixel(entry.width - 4, entry.width - 4)));
    // A base picture that failed to load is an error, not an empty icon.
    EXPECT_THROW(tray_badge::trayIco(QImage(), 1), std::runtime_error);
}

TEST(TrayBadge, OverlayIcoHasTwoCentredBadges) {
    const test::Ico ico = test::readIco(tray_badge::overlayIco(12));
    ASSERT_TRUE(ico.valid);
    ASSERT_EQ(ico.entries.size(), 2);
    const int sizes[] = {16, 32};
    for (int i = 0; i < 2; ++i) {
        const int s = sizes[i];
        // One pixel of margin remains around the centre, so the radius is 7 at size 16 and 15 at
        // size 32. The red probe sits at row 2 in both, just under the top of the circle and clear
        // of the text.
        const int r = s / 2 - 1;
        const QImage& picture = ico.entries[i].picture;
        ASSERT_EQ(picture.size(), QSize(s, s));
        EXPECT_TRUE(isRed(picture.pixel(s / 2, s / 2 - r + 1)));
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(picture.pixel(s - 1, s - 1)), 0);
    }
}

// Counts fully opaque white only. The canvas starts transparent and the circle is red, so in a
// badge such pixels can come only from the text.
int whitePixels(const QImage& picture) {
    int n = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) n += picture.pixel(x, y) == 0xFFFFFFFF;
    return n;
}

TEST(TrayBadge, TextIsDrawnOnlyWhenItsGlyphsFit) {
    struct Case {
        int radius;
        int n;
        bool text;
    };
    // 2r - 2 holds the text in the 14-pixel font (a digit 8 wide and 10 high, "9+" 16 wide) or else in the
    // 5-pixel one (a digit 3 wide, "9+" 7 wide); only a circle too small for both stays plain.
    for (const Case& c : {Case{5, 1, true}, Case{6, 1, true}, Case{8, 10, true}, Case{10, 10, true},
                          Case{15, 0, false}, Case{3, 1, false}, Case{4, 10, false}}) {
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        tray_badge::drawBadge(picture, c.n, c.radius, 16, 16);
        // With radius 8, 2r - 2 is 14, too narrow for the large "9+", so the small one is used.
        // Radius 3 leaves 4, too low for glyphs 5 high, and radius 4 leaves 6, less than the 7
        // that "9+" needs. Radius 15 has ample room, but 0 has no text.
        EXPECT_EQ(whitePixels(picture) > 0, c.text) << c.radius << " " << c.n;
        // The circle is drawn in each case, also when its text is left out.
        EXPECT_TRUE(isRed(picture.pixel(16 - c.radius + 1, 16)));
    }
    for (const QChar c : QStringLiteral("0123456789+")) {
        EXPECT_TRUE(tray_badge::glyphOf(c)) << int(c.unicode());
        EXPECT_TRUE(tray_badge::glyphOf(c, true)) << int(c.unicode());
    }
    EXPECT_FALSE(tray_badge::glyphOf(QLatin1Char('a')));
}

}  // namespace
