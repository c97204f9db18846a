/*
 * Checks the parts pages are built from: a column that limits its child's width, section titles,
 * page padding, the QR code box and notices with an icon. Most tests build one part on its own and
 * then check its geometry, texts or painted pixels; where a layout matters, it has to settle
 * before it is measured. The theme is shared by the process and the QR test ends in the dark one,
 * so the light theme is built before and after each test.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

class PageElementsTest : public ::testing::Test {
protected:
    void SetUp() override { buildTheme(false); }
    void TearDown() override { buildTheme(false); }
};

TEST_F(PageElementsTest, NarrowCentresItsChildUpToTheLimit) {
    struct Case {
        int window;
        int limit;
        int width;
        int left;
    };
    // The width is the smaller of window and limit, and what is left over is split evenly: (1000 -
    // 640) / 2 = 180 and (1280 - 520) / 2 = 380. At or below the limit the child starts at 0.
    const Case cases[] = {{1000, 640, 640, 180}, {500, 640, 500, 0}, {640, 640, 640, 0}, {1280, 520, 520, 380}};
    for (const Case& c : cases) {
        auto* child = new QWidget;
        Narrow narrow(child, c.limit);
        narrow.resize(c.window, 300);
        narrow.show();
        screens::settle();
        EXPECT_EQ(child->geometry(), QRect(c.left, 0, c.width, 300)) << c.window << " " << c.limit;
    }
}

// A row that would rather be 60 px tall and can be squeezed to 10.
class Row : public QWidget {
public:
    QSize sizeHint() const override { return {100, 60}; }
    QSize minimumSizeHint() const override { return {10, 10}; }
};

// A form in a scroll area that gains a row grows the scrolled page; its rows keep their heights.
TEST_F(PageElementsTest, NarrowPassesItsChildsNewHeightToTheScrollArea) {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    // A wrapping line makes the form's height follow its width, as forms with notes do.
    auto* note = new QLabel("A note that wraps onto more lines when the form is narrow.");
    note->setWordWrap(true);
    column->addWidget(note);
    QList<QWidget*> rows;
    for (int i = 0; i < 8; ++i) {
        auto* row = new Row;
        rows << row;
        column->addWidget(row);
    }
    auto* late = new QWidget;
    late->setFixedHeight(300);
    // A hidden widget takes no room in a layout, so its 300 px count only from the later show().
    late->hide();
    column->addWidget(late);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    // Narrow stands between the form and the page's layout, so a change in the form's height
    // reaches the page only if Narrow passes it on.
    pageLayout->addWidget(new Narrow(form, Narrow::kForm));
    pageLayout->addStretch(1);
    QScrollArea scroll;
    // The scroll area now sizes the page by the hints of its layout. A stale height there would
    // leave the page too short for the form.
    scroll.setWidgetResizable(true);
    scroll.setWidget(page);
    scroll.resize(800, 400);
    scroll.show();
    screens::settle();
    const int height = rows.first()->height();
    // Eight rows of 60 make 480 px, more than the 400 px window, so the page already scrolls and
    // the rows have their preferred height. Only from this start does a later squeeze show.
    ASSERT_EQ(height, 60);

    late->show();
    screens::settle();
    EXPECT_EQ(rows.first()->height(), height) << "the rows were squeezed into the old page";
    // The page has to hold the whole form, with the late widget counted in.
    EXPECT_GE(page->height(), form->sizeHint().height());
    EXPECT_EQ(late->height(), 300);
}

TEST_F(PageElementsTest, SectionTitleShowsCapitals) {
    SectionTitle title("Members");
    EXPECT_EQ(title.label()->text(), "MEMBERS");
    // Plain text keeps a title that contains markup characters from being read as rich text.
    EXPECT_EQ(title.label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(title.label()->palette().color(QPalette::WindowText), AppColors::muted());
}

TEST_F(PageElementsTest, PagePaddingDefaultsAndArguments) {
    QWidget page;
    EXPECT_EQ(pagePadding(&page), QMargins(0, 0, 0, 40 + bottomSafeInset(&page)));
    // A given bottom replaces the whole default, safe inset included: 24 stays 24. QMargins takes
    // left, top, right, bottom, so the sides appear twice.
    EXPECT_EQ(pagePadding(&page, {.bottom = 24, .sides = 16, .top = 8}), QMargins(16, 8, 16, 24));
}

TEST_F(PageElementsTest, QrBoxIsAWhiteSquareInBothThemes) {
    QrBox box("https://quilvaret.example/signin/abc", 180);
    // The code's 180 px plus a border of 10 on each side.
    EXPECT_EQ(box.size(), QSize(200, 200));
    ASSERT_FALSE(box.modules().empty());
    for (bool dark : {false, true}) {
        buildTheme(dark);
        const QImage picture = box.grab().toImage();
        // The quiet border is white all round; the finder pattern's corner module is dark.
        for (QPoint at : {QPoint(5, 100), QPoint(100, 5), QPoint(195, 100), QPoint(100, 195), QPoint(9, 9)})
            EXPECT_EQ(picture.pixelColor(at), QColor(Qt::white)) << dark << " " << at.x() << "," << at.y();
        // The first pixel inside the 10 px border; its neighbour at (9, 9) was still white.
        EXPECT_EQ(picture.pixelColor(10, 10), QColor(Qt::black));
        // The code spans exactly the given size: its last dark column ends at 10 + 180.
        EXPECT_EQ(picture.pixelColor(189, 12), QColor(Qt::black));
        // The code covers columns 10 to 189, so 190 is the first of the right border. Row 12 runs
        // through the top edge of the right finder pattern, which is dark up to its outer side.
        EXPECT_EQ(picture.pixelColor(190, 12), QColor(Qt::white));
    }
}

TEST_F(PageElementsTest, QrBoxIsOneImageForScreenReaders) {
    QrBox box("code", 240, "Sign-in code for your phone to scan");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&box);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Graphic);
    EXPECT_EQ(face->text(QAccessible::Name), "Sign-in code for your phone to scan");
    // With no children, a screen reader meets one picture with one name and nothing to step into.
    EXPECT_EQ(face->childCount(), 0);
}

TEST_F(PageElementsTest, NoticeWrapsBesideItsIcon) {
    Notice notice("Your recovery words are the only way back into your account if you forget your password. "
                  "Keep them somewhere safe and never share them.",
                  Icon::Info);
    // heightForWidth() is -1 for a widget whose height does not depend on its width; the size hint
    // steps in for that case.
    notice.resize(400, notice.heightForWidth(400) > 0 ? notice.heightForWidth(400) : notice.sizeHint().height());
    notice.show();
    screens::settle();
    EXPECT_TRUE(notice.label()->wordWrap());
    // At least about two lines of text, with 2 px of slack, which shows that the label really
    // wrapped.
    EXPECT_GT(notice.label()->height(), QFontMetrics(notice.label()->font()).height() * 2 - 2);
    // QRect::right() is the last column inside: column 399 of the 400 px notice, less 16 and 12
    // px, gives 371.
    EXPECT_EQ(notice.label()->geometry().right(), 400 - 1 - 16 - 12);
}

TEST_F(PageElementsTest, Pictures) {
    auto* qrRow = new QWidget;
    auto* qrLayout = new QHBoxLayout(qrRow);
    qrLayout->setContentsMargins(16, 12, 16, 12);
    qrLayout->addStretch(1);
    qrLayout->addWidget(new QrBox("https://quilvaret.example/signin/7f3a9c", 220, "Your QR code"));
    qrLayout->addStretch(1);
    // The page has no parent, so the pointer owns it and takes the parts inside it along.
    std::unique_ptr<QWidget> gallery(screens::page({
        new SectionTitle("Members"),
        new Notice("Messages in this chat are end-to-end encrypted. Only the people in it can read them.",
                   Icon::Lock),
        new Notice("Your recovery words are the only way back into your account if you forget your password. "
                   "Write them down and keep them somewhere safe, away from this computer.",
                   Icon::WarningAmber),
        new SectionTitle("Your QR code"),
        qrRow,
    }));
    screens::save(gallery.get(), "kit-page-elements-gallery");

    std::unique_ptr<QWidget> narrow(screens::page({
        new SectionTitle("Sign in"),
        new Notice("A narrow window gives the page its full width.", Icon::Info),
    }));
    screens::save(narrow.get(), "kit-page-elements-narrow", {500, 800});
}

}  // namespace
