/*
 * Checks the small notices and tags of the chat screens by their object names, texts and margins,
 * and by painted pixels where the colour matters. The footer is also clicked and squeezed to a
 * narrow width. The last test lays all of them out on one page and saves it as a picture. Tests
 * that change the theme put the light one back, since it is shared by the process.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "ui/kit/badges.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Collects the texts of the labels at any depth, in the order Qt finds the children, so a
// comparison checks both wording and order.
QStringList textsOf(const QWidget& widget) {
    QStringList texts;
    for (const TextLabel* label : widget.findChildren<TextLabel*>()) texts << label->text();
    return texts;
}

TEST(Badges, BarsCarryTheirKeysAndTexts) {
    GoneBar gone;
    LeftBehindBar left;
    EXPECT_EQ(gone.objectName(), "gone-bar");
    EXPECT_EQ(textsOf(gone), QStringList({"This account was deleted. You can't send messages here."}));
    EXPECT_EQ(left.objectName(), "left-behind-bar");
    EXPECT_EQ(textsOf(left), QStringList({"You left this chat behind when you changed your username. You can "
                                          "read it, but not write here."}));
    EXPECT_EQ(gone.layout()->contentsMargins(), QMargins(16, 12, 16, 12));
    EXPECT_EQ(left.layout()->contentsMargins(), QMargins(16, 10, 16, 10));
}

TEST(Badges, TagsAndTheAdultsBadge) {
    AutoFeedTag tag;
    AdultsBadge adults;
    EXPECT_EQ(tag.objectName(), "auto-feed-tag");
    EXPECT_EQ(tag.text(), "Auto feed");
    EXPECT_EQ(adults.text(), "18+");
    EXPECT_EQ(adults.accessibleName(), "for adults only");
    buildTheme(true);
    // The theme changed after the badge was built, and grab() paints it now, so this shows the
    // colour it uses under the dark theme.
    const QImage badge = adults.grab().toImage();
    // The fixed red stays in the dark theme (just inside the rounded corner, right of the 6 px gap).
    EXPECT_EQ(badge.pixelColor(8, badge.height() / 2), QColor(0xB3261E));
    buildTheme(false);
}

TEST(Badges, TheFooterAsksForThePrivacySheetWhenTapped) {
    PrivateFooter footer;
    footer.resize(600, footer.sizeHint().height());
    footer.show();
    EXPECT_EQ(footer.objectName(), "private-footer");
    EXPECT_EQ(textsOf(footer), QStringList({"Your personal messages are ", "End-to-End Encrypted"}));
    QSignalSpy taps(&footer, &PrivateFooter::tapped);
    // The click falls in the middle of the 600 px width, so a tap anywhere near the text has to
    // reach the footer's signal.
    QTest::mouseClick(&footer, Qt::LeftButton, {}, QPoint(300, footer.height() / 2));
    EXPECT_EQ(taps.count(), 1);

    // Too narrow for the whole line: the lead-in is cut with an ellipsis, nothing is clipped.
    footer.resize(260, footer.sizeHint().height());
    // The labels get their new widths when the layout runs, so the texts are measured after that.
    screens::settle();
    auto* lead = footer.findChild<ElidedLabel*>(QStringLiteral("private-footer-lead"));
    ASSERT_NE(lead, nullptr);
    EXPECT_TRUE(lead->text().endsWith(QChar(0x2026))) << lead->text().toStdString();
    // An ellipsis alone could still be cut at the edge, so the shortened text must also fit the
    // label's own width.
    EXPECT_LE(lead->fontMetrics().horizontalAdvance(lead->text()), lead->width());
    for (QLabel* label : footer.findChildren<QLabel*>())
        EXPECT_LE(label->geometry().right(), footer.width()) << label->text().toStdString();
}

// A channel tile's background, where the tags sit.
class Surface : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::surface()); }
};

TEST(Badges, Pictures) {
    auto* tile = new Surface;
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(16, 12, 16, 12);
    // No spacing from the layout: the gaps seen in the picture are those the tags bring
    // themselves, such as the 6 px before the adults badge.
    row->setSpacing(0);
    row->addWidget(new TextLabel("Morning Headlines", AppFonts::font(15, QFont::DemiBold), &AppColors::ink));
    row->addWidget(new AutoFeedTag);
    row->addWidget(new AdultsBadge);
    row->addStretch(1);
    // Makes a new spacer on each call, since one widget can take just one place on the page.
    auto gap = [] {
        auto* space = new QWidget;
        space->setFixedHeight(16);
        return space;
    };
    std::unique_ptr<QWidget> page(
        screens::page({tile, gap(), new GoneBar, gap(), new LeftBehindBar, gap(), new PrivateFooter}));
    screens::save(page.get(), "kit-badges-all");
}

}  // namespace
