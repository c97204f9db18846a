/*
 * Tests of the interface's colours, fonts and date and time fields, run with GoogleTest against
 * real Qt objects. Light or dark is one flag shared by the whole process: the colour getters
 * consult it at each call, and buildTheme() brings the application palette and live widgets into
 * line with it. The tests therefore set the mode first and read colours or pixels afterwards. Some
 * compare exact values, one renders a page and counts pixels, and the last two measure contrast
 * ratios.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QPalette>
#include <QTimeEdit>

#include "ui/kit/badges.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/wipe_heading.h"
#include "ui/kit/zuli_logo.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/desktop_brightness.h"
#include "ui/theme/theme.h"
#include "ui/theme/uk_date_fields.h"

namespace {

class ThemeTest : public ::testing::Test {
protected:
    // The mode outlives a single test, so each one starts from the light theme and puts it back
    // afterwards. Without this, a test that ends in dark mode would change what the next one sees.
    void SetUp() override { buildTheme(false); }
    void TearDown() override { buildTheme(false); }
};

TEST_F(ThemeTest, ColoursFollowTheFlagAtTheMomentTheyAreRead) {
    AppColors::setDark(false);
    EXPECT_EQ(AppColors::primary().rgba(), 0xFF3B3486);
    EXPECT_EQ(AppColors::ground().rgba(), 0xFFF6F4EF);
    // rgba() packs alpha into the top byte, so this is black at 0x14 = 20 of 255, about 8% opaque.
    // The u suffix keeps the comparison unsigned: this literal fits a signed int, while those
    // starting with 0xFF are unsigned already.
    EXPECT_EQ(AppColors::codeBackground().rgba(), 0x14000000u);
    EXPECT_EQ(AppColors::onPrimary().rgba(), 0xFFFFFFFF);
    AppColors::setDark(true);
    EXPECT_EQ(AppColors::primary().rgba(), 0xFF9C94F0);
    EXPECT_EQ(AppColors::ground().rgba(), 0xFF121217);
    EXPECT_EQ(AppColors::codeBackground().rgba(), 0x26FFFFFFu);
    EXPECT_EQ(AppColors::onPrimary().rgba(), 0xFF16161D);
    EXPECT_EQ(AppColors::secondary().rgba(), 0xFFE8A33D);
}

TEST_F(ThemeTest, RolesHaveTheirColoursInBothModes) {
    for (bool dark : {false, true}) {
        AppColors::setDark(dark);
        EXPECT_EQ(AppColors::forRole("owner"), AppColors::primary());
        EXPECT_EQ(AppColors::forRole("admin"), AppColors::good());
        EXPECT_EQ(AppColors::forRole("member").rgba(), 0xFF8A8792);
        // An empty role and a wrongly capitalised one get the same grey as a member: role names
        // match exactly, and anything unrecognised must not look like an owner or admin.
        EXPECT_EQ(AppColors::forRole("").rgba(), 0xFF8A8792);
        EXPECT_EQ(AppColors::forRole("Owner").rgba(), 0xFF8A8792);
    }
}

// How many pixels of the picture have exactly this colour.
int countOf(const QImage& image, QRgb colour) {
    int count = 0;
    // RGB32 guarantees four bytes per pixel, which is what makes reading a scan line as QRgb valid
    // whatever format the grab came in.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        // Masking off the top byte lets callers write 0xF6F4EF without alpha. The match is exact,
        // so pixels blended at the edges of text are not counted.
        for (int x = 0; x < rgb.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (colour & 0xFFFFFF)) ++count;
    }
    return count;
}

TEST_F(ThemeTest, SwitchingBrightnessRepaintsEveryWidgetWithTheOtherColours) {
    auto* heading = new WipeHeading("Wipe codes", "Used instead of your real code.", Icon::Warning, false);
    std::unique_ptr<QWidget> page(screens::page({new SectionTitle("Members"), new Notice("Careful.", Icon::Info),
                                                 heading, new GoneBar, new PrivateFooter, new ZuliLogo(84)}));
    // A fixed size makes the pixel counts meaningful: 800 by 700 is 560,000 pixels, so a threshold
    // of 200 asks only that an area be clearly present.
    page->resize(800, 700);
    page->show();
    screens::settle();
    const QImage light = page->grab().toImage();
    // Light colours that cover areas: the page, the notice box, the soft heading box.
    const QRgb lightAreas[] = {0xF6F4EF, 0xFBF1DE, 0xE4E1F7};
    for (QRgb colour : lightAreas) EXPECT_GT(countOf(light, colour), 200) << std::hex << colour;

    // The same widgets stay alive across the switch. Building a new page here would miss a widget
    // that stores its colours once at construction.
    buildTheme(true);
    screens::settle();
    const QImage dark = page->grab().toImage();
    // Fewer than 20 rather than none leaves room for stray blended pixels that happen to equal a
    // light colour, while a whole area left unpainted would still fail.
    for (QRgb colour : lightAreas) EXPECT_LT(countOf(dark, colour), 20) << std::hex << colour;
    EXPECT_GT(countOf(dark, 0x121217), 200);
    EXPECT_GT(countOf(dark, 0x3A2F1A), 200);
    EXPECT_GT(countOf(dark, 0x2E2A5C), 200);

    // Text colours are palettes: they follow too.
    const auto labels = page->findChildren<TextLabel*>();
    // An empty list would let the loop below pass without checking anything, so the test stops
    // here instead.
    ASSERT_FALSE(labels.isEmpty());
    for (TextLabel* label : labels) {
        const QColor ink = label->palette().color(QPalette::WindowText);
        // Which label uses which ink is left open; it only has to be one of these four as they are
        // in dark mode, so an ink left over from the light theme is caught.
        EXPECT_TRUE(ink == AppColors::muted() || ink == AppColors::noticeInk() || ink == AppColors::primary() ||
                    ink == AppColors::ink())
            << label->text().toStdString() << " " << ink.name().toStdString();
    }
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), AppColors::ground());
}

TEST_F(ThemeTest, DesktopBrightnessFromThePortalOrThePalette) {
    // The result has three states: 1 means dark, 2 means light, and 0 or an unknown number such as
    // 7 gives nullopt, so that no answer is not mistaken for light.
    EXPECT_EQ(DesktopBrightness::fromPortal(1), std::optional<bool>(true));
    EXPECT_EQ(DesktopBrightness::fromPortal(2), std::optional<bool>(false));
    EXPECT_EQ(DesktopBrightness::fromPortal(0), std::nullopt);
    EXPECT_EQ(DesktopBrightness::fromPortal(7), std::nullopt);
    // The two palettes swap the same greys between window and text, so the verdict has to come
    // from how the two are used.
    QPalette darkPalette;
    darkPalette.setColor(QPalette::Window, QColor(0x202020));
    darkPalette.setColor(QPalette::WindowText, QColor(0xF0F0F0));
    EXPECT_TRUE(DesktopBrightness::paletteIsDark(darkPalette));
    QPalette lightPalette;
    lightPalette.setColor(QPalette::Window, QColor(0xF0F0F0));
    lightPalette.setColor(QPalette::WindowText, QColor(0x202020));
    EXPECT_FALSE(DesktopBrightness::paletteIsDark(lightPalette));
}

TEST_F(ThemeTest, TimeFieldsShowTwentyFourHoursOnATwelveHourDesktop) {
    const QLocale before;
    // The default locale must change before the fields are created, as they take their locale from
    // it. In this one, the time would normally read 9:05 PM.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QTimeEdit time(QTime(21, 5));
    // The fifth of January tells the orders apart: 05/01 puts the day first, 01/05 the month.
    QDateEdit date(QDate(2026, 1, 5));
    useUkFormat(&time);
    useUkFormat(&date);
    EXPECT_EQ(time.text(), "21:05");
    EXPECT_EQ(date.text(), "05/01/2026");
    // The default locale is process-wide. EXPECT failures do not leave the test early, so this
    // line is still reached after one.
    QLocale::setDefault(before);
}

TEST_F(ThemeTest, TheApplicationFontIsInterWhereInstalled) {
    const QFont font = AppFonts::font(13.5);
    // Sizes go in as pixels and come out as points at 72/96: 13.5 becomes 10.125.
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 13.5 * 0.75);
    EXPECT_FALSE(AppFonts::family().isEmpty());
    // The skip comes after the size and family checks, so those still run on machines without
    // Inter.
    if (AppFonts::family() != "Inter") GTEST_SKIP() << "Inter is not installed here";
    // QFontInfo reports the font Qt really matched, whereas QFont only repeats the family
    // requested.
    EXPECT_EQ(QFontInfo(font).family(), "Inter");
}

}  // namespace

// Every text colour of the theme on every ground it is drawn on reads at WCAG AA (4.5:1) in both themes.
TEST_F(ThemeTest, EveryTextReadsOnTheGroundsItIsDrawnOn) {
    using Getter = QColor (*)();
    // The pair holds getters, not colours, so one table serves both modes: each call reads the
    // flag as it stands then.
    struct Pair {
        const char* name;
        Getter text;
        Getter ground;
    };
    const Pair pairs[] = {
        {"ink on ground", &AppColors::ink, &AppColors::ground},
        {"ink on surface", &AppColors::ink, &AppColors::surface},
        {"ink on chat", &AppColors::ink, &AppColors::chatBackground},
        {"ink on soft primary", &AppColors::ink, &AppColors::primarySoft},
        {"ink on line", &AppColors::ink, &AppColors::line},
        {"ink on assistant bubble", &AppColors::ink, &AppColors::aiBubble},
        {"muted on ground", &AppColors::muted, &AppColors::ground},
        {"muted on surface", &AppColors::muted, &AppColors::surface},
        {"muted on chat", &AppColors::muted, &AppColors::chatBackground},
        {"muted on soft primary", &AppColors::muted, &AppColors::primarySoft},
        {"muted on assistant bubble", &AppColors::muted, &AppColors::aiBubble},
        {"primary on ground", &AppColors::primary, &AppColors::ground},
        {"primary on surface", &AppColors::primary, &AppColors::surface},
        {"primary on soft primary", &AppColors::primary, &AppColors::primarySoft},
        {"primary ink on soft primary", &AppColors::primaryInk, &AppColors::primarySoft},
        {"danger on ground", &AppColors::danger, &AppColors::ground},
        {"danger on surface", &AppColors::danger, &AppColors::surface},
        {"good on ground", &AppColors::good, &AppColors::ground},
        {"good on surface", &AppColors::good, &AppColors::surface},
        {"accent on surface", &AppColors::accentInk, &AppColors::surface},
        {"notice", &AppColors::noticeInk, &AppColors::notice},
        {"warning box", &AppColors::warningBoxInk, &AppColors::warningBox},
        {"on primary", &AppColors::onPrimary, &AppColors::primary},
        {"on danger", &AppColors::onDanger, &AppColors::danger},
        {"on brand", &AppColors::onBrand, &AppColors::brandGround},
        {"problem on brand", &AppColors::brandMessage, &AppColors::brandGround},
        {"on fixed red", [] { return QColor(Qt::white); }, &AppColors::fixedRed},
        {"on amber", &AppColors::onSecondary, &AppColors::secondary},
        {"ink on the banner", &AppColors::ink, &AppColors::bannerCard},
    };
    for (bool dark : {false, true}) {
        AppColors::setDark(dark);
        for (const Pair& pair : pairs)
            EXPECT_GE(AppColors::contrast(pair.text(), pair.ground()), 4.5) << pair.name << (dark ? " dark" : " light");
        for (int choice = 0; choice < AppColors::kOwnBubbleChoices; ++choice) {
            const QColor fill = AppColors::ownBubble(choice);
            EXPECT_GE(AppColors::contrast(AppColors::ink(), fill), 4.5) << "own bubble " << choice;
            // The time is measured in the colour readableOn() returns for this fill, not in plain
            // muted.
            EXPECT_GE(AppColors::contrast(AppColors::readableOn(AppColors::muted(), fill), fill), 4.5)
                << "time on own bubble " << choice;
        }
        for (const char* role : {"owner", "admin", "member"}) {
            QColor fill = AppColors::forRole(role);
            // Contrast is defined between opaque colours, so the 12% tint is first laid over the
            // surface. With ordinary blending, a channel of 138 over 255 gives about 0.12 * 138 +
            // 0.88 * 255 = 241.
            fill.setAlphaF(0.12f);
            const QColor marker = AppColors::over(fill, AppColors::surface());
            EXPECT_GE(AppColors::contrast(AppColors::roleInk(role), marker), 4.5) << role << (dark ? " dark" : " light");
        }
        // Text at 70% opacity is flattened onto its own ground before measuring; the full-strength
        // colour would overstate the contrast.
        QColor prompt = AppColors::onBrand();
        prompt.setAlphaF(0.7f);
        EXPECT_GE(AppColors::contrast(AppColors::over(prompt, AppColors::brandGround()), AppColors::brandGround()), 4.5);
    }
}

TEST_F(ThemeTest, ContrastFollowsTheWcagFormula) {
    // The formula is (lighter + 0.05) / (darker + 0.05) on relative luminance, so white on black
    // is 1.05 / 0.05 = 21. Swapping the arguments must not change it.
    EXPECT_NEAR(AppColors::contrast(Qt::white, Qt::black), 21.0, 0.01);
    EXPECT_NEAR(AppColors::contrast(Qt::black, Qt::white), 21.0, 0.01);
    // This grey has a luminance of about 0.184, giving 1.05 / 0.234 = 4.48, just under the 4.5
    // limit, so a small error in the formula would show.
    EXPECT_NEAR(AppColors::contrast(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
    EXPECT_NEAR(AppColors::contrast(QColor::fromRgb(0x9C94F0), Qt::white), 2.66, 0.02);
}
