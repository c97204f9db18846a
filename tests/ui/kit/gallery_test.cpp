// One page with every shared element side by side, for judging them together in both themes.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/badges.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/progress_circle.h"
#include "ui/kit/text.h"
#include "ui/kit/wipe_heading.h"
#include "ui/kit/zuli_logo.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Paints the theme's ground behind the elements. The colour is asked for at each paint and not
// stored, so a repaint after a theme change picks up the new one.
class Ground : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::ground()); }
};

// Stacks the widgets from top to bottom in the order given and returns a box that owns them. The
// box itself has no parent until the caller puts it in a layout.
QWidget* column(const QList<QWidget*>& widgets) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    // No margins or gaps are added, so the distances seen in the picture are the elements' own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    // Takes the spare height at the bottom, or the shorter column would be pulled apart to match
    // the taller one.
    layout->addStretch(1);
    return box;
}

// There are no expectations in this test: it builds one page and saves it, and the result is
// judged by eye.
TEST(Gallery, Pictures) {
    auto* brand = new QWidget;
    auto* brandRow = new QHBoxLayout(brand);
    // The left margin of 16 is set by hand here and in the two rows below, because column() gives
    // none. Keeping the three equal lines up their contents.
    brandRow->setContentsMargins(16, 20, 16, 0);
    brandRow->setSpacing(14);
    brandRow->addWidget(new ZuliLogo(76));
    // The colour is handed over by address and not as a finished value.
    brandRow->addWidget(new TextLabel("Quilvaret", AppFonts::pageTitle(), &AppColors::ink));
    brandRow->addStretch(1);

    auto* tags = new QWidget;
    auto* tagRow = new QHBoxLayout(tags);
    tagRow->setContentsMargins(16, 8, 16, 8);
    tagRow->setSpacing(0);
    tagRow->addWidget(new TextLabel("Morning Headlines", AppFonts::font(15, QFont::DemiBold), &AppColors::ink));
    tagRow->addWidget(new AutoFeedTag);
    tagRow->addWidget(new AdultsBadge);
    tagRow->addStretch(1);

    auto* qr = new QWidget;
    auto* qrRow = new QHBoxLayout(qr);
    qrRow->setContentsMargins(16, 8, 16, 8);
    qrRow->addWidget(new QrBox("https://quilvaret.example/signin/7f3a9c", 180));
    qrRow->addSpacing(16);
    // The two circles show different states and amounts side by side, in the same size, so a
    // difference between them comes from the state and not from the scale.
    qrRow->addWidget(new ProgressCircle(CircleState::Going, 0.426, 48, true, Qt::white), 0, Qt::AlignVCenter);
    qrRow->addWidget(new ProgressCircle(CircleState::Paused, 0.3, 48, false, Qt::white), 0, Qt::AlignVCenter);
    qrRow->addStretch(1);

    QWidget* left = column({brand, new SectionTitle("Members"),
                            new Notice("Only the people in this chat can read its messages.", Icon::Lock),
                            new SectionTitle("Channels"), tags, new SectionTitle("Your QR code"), qr});
    QWidget* right = column({new WipeHeading("Wipe only what I marked",
                                             "You press it. Only the chats, photos, files and messages marked "
                                             "\"wipe on panic\" go; everything else stays.",
                                             Icon::Fire, false),
                             new WipeHeading("Wipe codes",
                                             "Used instead of your real code when someone makes you. You choose "
                                             "what goes; it just looks like a wrong code, or like the app opening.",
                                             Icon::Warning, true),
                             new SectionTitle("Bars"), new GoneBar, new LeftBehindBar, new PrivateFooter});
    // On the stack with no parent. Adding the columns to its layout makes them its children, so
    // the whole tree is freed when the test ends.
    Ground page;
    auto* layout = new QHBoxLayout(&page);
    layout->setContentsMargins(24, 12, 24, 24);
    layout->setSpacing(24);
    // The equal stretch of 1 shares the spare width evenly between the two columns.
    layout->addWidget(left, 1);
    layout->addWidget(right, 1);
    screens::save(&page, "kit-gallery-all");
}

}  // namespace
