/*
 * Checks the logo from the mapping of design coordinates to pixels, through the painted pixels, up
 * to the live widget. A bare painter draws into an image, and colours are read back at design
 * points sent through the same place() mapping, so a shape out of position shows up as a wrong
 * colour. The colours depend on the current theme, which the fixture sets to light around each
 * test and some tests switch to dark halfway. The wipe heading's colours get the same treatment,
 * and the last test saves pictures without asserting anything itself.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QPainter>

#include "ui/kit/wipe_heading.h"
#include "ui/kit/zuli_logo.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

class ZuliLogoTest : public ::testing::Test {
protected:
    void SetUp() override { buildTheme(false); }
    // The theme is shared by the whole process, so a test that ends in the dark theme would
    // otherwise hand it on to whatever runs next.
    void TearDown() override { buildTheme(false); }
};

QImage paintLogo(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the corner is later expected to have alpha 0.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ZuliPainter(ZuliPainter::bodyColour(), ZuliPainter::bellyColour()).paint(painter, size);
    return image;
}

// The slack of 8 per channel absorbs smoothing and rounding: a red of 59 passes from 51 to 67.
// Alpha counts too, so a half-transparent pixel of the right hue fails.
bool near(QColor a, QColor b) {
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8 &&
           qAbs(a.alpha() - b.alpha()) <= 8;
}

TEST_F(ZuliLogoTest, TheDesignPointLandsOnTheCentre) {
    // At 0.125 pixels per design unit, 8 units cover one pixel.
    EXPECT_DOUBLE_EQ(ZuliPainter::scaleFor({200, 100}), 0.125);
    EXPECT_EQ(ZuliPainter::place({571, 525}, {200, 100}), QPointF(100, 50));
    EXPECT_EQ(ZuliPainter::place({571, 525}, {400, 640}), QPointF(200, 320));
}

// Pixels at design points, at two sizes: the belly under the design point, the eye's white, the pupil,
// the amber beak, the violet body and the empty corner.
TEST_F(ZuliLogoTest, ShapesLandWhereTheDesignPutsThem) {
    // One size is wider than tall and the other taller than wide, so a placement that suits only
    // one shape fails.
    for (QSize size : {QSize(200, 100), QSize(400, 640)}) {
        const QImage image = paintLogo(size);
        auto at = [&](QPointF design) { return image.pixelColor(ZuliPainter::place(design, size).toPoint()); };
        const std::string label = std::to_string(size.width()) + "x" + std::to_string(size.height());
        EXPECT_TRUE(near(at({571, 525}), QColor(0xE4E1F7))) << label;
        EXPECT_TRUE(near(at({600, 420}), Qt::white)) << label;
        EXPECT_TRUE(near(at({662, 440}), QColor(0x16161D))) << label;
        EXPECT_TRUE(near(at({880, 540}), QColor(0xE8A33D))) << label;
        EXPECT_TRUE(near(at({300, 560}), QColor(0x3B3486))) << label;
        EXPECT_TRUE(near(at({560, 200}), QColor(0x3B3486))) << label;  // the crest
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << label;
    }
}

TEST_F(ZuliLogoTest, AThemeChangeRepaintsBodyAndBelly) {
    ZuliLogo logo(200);
    logo.show();
    screens::settle();
    const QPoint belly = ZuliPainter::place({571, 525}, {200, 200}).toPoint();
    const QPoint body = ZuliPainter::place({300, 560}, {200, 200}).toPoint();
    EXPECT_TRUE(near(logo.grab().toImage().pixelColor(body), QColor(0x3B3486)));
    // The same widget lives through the switch, so the dark colours show only if they are looked
    // up again after construction.
    buildTheme(true);
    const QImage dark = logo.grab().toImage();
    EXPECT_TRUE(near(dark.pixelColor(body), QColor(0x9C94F0)));
    EXPECT_TRUE(near(dark.pixelColor(belly), QColor(0xD9D5FF)));
    EXPECT_EQ(logo.accessibleName(), "Quilvaret");

    const ZuliPainter lightPainter(QColor(0x3B3486), QColor(0xE4E1F7));
    // Equal colours need no repaint; a change of the body or the belly alone is enough to need
    // one.
    EXPECT_FALSE(lightPainter.shouldRepaint(ZuliPainter(QColor(0x3B3486), QColor(0xE4E1F7))));
    EXPECT_TRUE(lightPainter.shouldRepaint(ZuliPainter(QColor(0x9C94F0), QColor(0xE4E1F7))));
    EXPECT_TRUE(lightPainter.shouldRepaint(ZuliPainter(QColor(0x3B3486), QColor(0xD9D5FF))));
}

TEST_F(ZuliLogoTest, WipeHeadingTakesRedOnlyWhenDangerous) {
    WipeHeading plain("Wipe only what I marked", "text", Icon::Fire, false);
    WipeHeading danger("Wipe codes", "text", Icon::Warning, true);
    EXPECT_EQ(plain.accent(), QColor(0x3B3486));
    EXPECT_EQ(plain.fill(), QColor(0xE4E1F7));
    EXPECT_EQ(danger.accent(), QColor(0xB3261E));
    // The danger fill is translucent: 255 * 0.08 is 20.4, which rounds to an alpha of 20.
    EXPECT_EQ(danger.fill().alpha(), qRound(255 * 0.08));
    buildTheme(true);
    EXPECT_EQ(plain.accent(), QColor(0x9C94F0));
    EXPECT_EQ(plain.fill(), QColor(0x2E2A5C));
    EXPECT_EQ(danger.accent(), QColor(0xF2B8B5));
}

TEST_F(ZuliLogoTest, Pictures) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(32);
    for (int size : {30, 72, 76, 84, 200}) layout->addWidget(new ZuliLogo(size), 0, Qt::AlignBottom);
    layout->addStretch(1);
    std::unique_ptr<QWidget> logos(screens::page({row}, 1280));
    screens::save(logos.get(), "kit-logo-sizes");

    std::unique_ptr<QWidget> headings(screens::page({
        new WipeHeading("Wipe only what I marked",
                        "You press it. Only the chats, photos, files and messages marked \"wipe on panic\" go; "
                        "everything else stays.",
                        Icon::Fire, false),
        new WipeHeading("Wipe codes",
                        "Used instead of your real code when someone makes you. You choose what goes; it just "
                        "looks like a wrong code, or like the app opening.",
                        Icon::Warning, true),
    }));
    screens::save(headings.get(), "kit-wipe-heading-both");
}

}  // namespace
