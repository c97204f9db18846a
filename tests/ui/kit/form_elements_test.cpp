// The form elements: text fields, chips and their wrapping row, the segmented switch and the top bar.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text_field.h"
#include "ui/kit/top_bar.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

class FormElementsTest : public ::testing::Test {
protected:
    void SetUp() override { buildTheme(false); }
};

TEST_F(FormElementsTest, ATextFieldDropsWhatItDoesNotAllowWhereverItIsTyped) {
    // The pattern is anchored around a single character, so the field tests what is typed
    // character by character and not as a whole.
    TextField field({.label = "Code", .allowed = QRegularExpression("^[0-9]$")});
    QSignalSpy changes(&field, &TextField::textChanged);
    field.setText("12");
    field.line()->setCursorPosition(1);
    // With the cursor at 1 in "12", the "a" and the space are dropped and the "3" lands between
    // the digits, giving "132". The cursor ends at 2, so a dropped character must not move it.
    QTest::keyClicks(field.line(), "a3 ");  // typed between the two digits
    EXPECT_EQ(field.text(), "132");
    EXPECT_EQ(field.line()->cursorPosition(), 2);
    // Listeners must never be told a text that still holds a character about to be dropped, not
    // even for a moment. Every signal is therefore checked, not just the last.
    for (const QList<QVariant>& change : changes)
        EXPECT_FALSE(change[0].toString().contains(QRegularExpression("[^0-9]"))) << "only kept text is told";

    // A field given no pattern keeps everything.
    TextField free({.label = "Name"});
    free.setText("Kiwi Z!");
    EXPECT_EQ(free.text(), "Kiwi Z!");
}

TEST_F(FormElementsTest, ATextFieldShowsOneNoteAtATimeAndHidesSecrets) {
    TextField field({.label = "Password", .obscure = true});
    EXPECT_EQ(field.line()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.editor()->accessibleName(), "Password");
    field.setNote(TextField::Note::Error, "Too short.");
    EXPECT_EQ(field.noteText(), "Too short.");
    // A new note replaces the one before it, so no caller has to clear first. Setting None also
    // empties the text.
    field.setNote(TextField::Note::Good, "Fine.");
    EXPECT_EQ(field.note(), TextField::Note::Good);
    field.setNote(TextField::Note::None);
    EXPECT_EQ(field.noteText(), "");

    TextField words({.label = "Words", .lines = 3});
    // A field of several lines has an area and no line, so line() is null here. Code that serves
    // both kinds should go through text() and setText().
    EXPECT_EQ(words.line(), nullptr);
    ASSERT_NE(words.area(), nullptr);
    words.setText("one two");
    EXPECT_EQ(words.text(), "one two");
}

TEST_F(FormElementsTest, ChipRowWrapsAndAChoiceChipGrowsByItsTick) {
    ChipRow row;
    row.setChips({new Chip("@kiwi.zest"), new Chip("@kiwi_z"), new Chip("@thekiwi")});
    // 1000 is wide enough for all three chips, so this is the height of a single row and the
    // measure for the next check.
    const int oneLine = row.heightForWidth(1000);
    EXPECT_GT(oneLine, 0);
    // At 120 each chip needs its own row. Three rows are higher than twice one row, while two rows
    // with a gap between them could pass only by that gap.
    EXPECT_GT(row.heightForWidth(120), 2 * oneLine) << "each chip on a line of its own";
    // Setting chips replaces the earlier ones, and an empty row takes no height at all.
    row.setChips({});
    EXPECT_EQ(row.heightForWidth(1000), 0);

    Chip choice("18+", true);
    const int plain = choice.sizeHint().width();
    choice.setChecked(true);
    EXPECT_GT(choice.sizeHint().width(), plain);

    // In a layout the chosen chip gets that room, so its text is not cut by the tick.
    QWidget line;
    auto* across = new QHBoxLayout(&line);
    auto* adult = new Chip("18+", true);
    across->addWidget(new Chip("13-17", true));
    across->addWidget(adult);
    // Takes the spare width, so the chips stay at their preferred size and the last check can ask
    // for exact equality with the size hint.
    across->addStretch(1);
    line.resize(400, 60);
    line.show();
    screens::settle();
    const int before = adult->width();
    adult->click();
    // The layout reacts to the new size hint through the event loop, so the width is right only
    // after it has run.
    screens::settle();
    EXPECT_GT(adult->width(), before);
    EXPECT_EQ(adult->width(), adult->sizeHint().width());
}

// A chip line too narrow for its chips shows only whole ones, never a scroll bar; its arrows and a
// sideways wheel move it a chip at a time, and the chosen chip is brought into view.
TEST_F(FormElementsTest, AChipLineShowsOnlyWholeChipsAndMovesByItsArrows) {
    ChipLine line;
    QList<Chip*> chips;
    for (const char* label : {"All", "Unread", "Favourites", "Groups", "Direct", "Archived (2)"})
        chips << new Chip(QString::fromLatin1(label), true);
    // The chosen chip is the last of six and 300 pixels can't hold them all, so the line has to
    // open scrolled to its end.
    chips.last()->setChecked(true);
    line.setChips(chips);
    line.resize(300, line.sizeHint().height());
    line.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&line));
    // Counts the visible chips and also checks that each lies wholly inside the line, so it is
    // worth calling even where the count is ignored. A chip's geometry is given in its parent's
    // coordinates, so the check holds only while the chips are direct children of the line.
    const auto wholeOnes = [&] {
        int shown = 0;
        for (Chip* chip : chips) {
            if (!chip->isVisible()) continue;
            ++shown;
            EXPECT_TRUE(line.rect().contains(chip->geometry())) << chip->text().toStdString() << " is cut";
        }
        return shown;
    };
    EXPECT_TRUE(chips.last()->isVisible()) << "the chosen chip is in view";
    EXPECT_LT(wholeOnes(), chips.size());
    EXPECT_EQ(line.findChildren<QScrollBar*>().size(), 0);
    auto* back = line.findChild<QAbstractButton*>("chips-back");
    auto* next = line.findChild<QAbstractButton*>("chips-next");
    ASSERT_TRUE(back && next);
    EXPECT_TRUE(back->isVisible());
    EXPECT_FALSE(next->isVisible()) << "nothing lies beyond the last chip";
    while (back->isVisible()) back->click();
    // The back arrow hides itself at the first chip, which is what ends the loop above.
    EXPECT_EQ(line.first(), 0);
    EXPECT_TRUE(chips.first()->isVisible());
    EXPECT_TRUE(next->isVisible());
    wholeOnes();
    // One notch sideways and none upright. The negative value moves towards the end, so the first
    // chip goes from 0 to 1.
    QWheelEvent wheel(QPointF(10, 10), line.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(-120, 0), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&line, &wheel);
    EXPECT_EQ(line.first(), 1);
    wholeOnes();
    // The line still starts at chip 1 here. Growing it must bring the first chip back, not just
    // add more at the end.
    line.resize(2000, line.height());
    EXPECT_EQ(line.first(), 0) << "a line wide enough shows every chip";
    EXPECT_EQ(wholeOnes(), chips.size());
    EXPECT_FALSE(back->isVisible() || next->isVisible());
}

TEST_F(FormElementsTest, SegmentedSwitchChoosesOneAndTellsEveryTap) {
    SegmentedSwitch modes({"New", "Sign in", "Recover"});
    QSignalSpy chosen(&modes, &SegmentedSwitch::chosen);
    modes.resize(360, 36);
    modes.show();
    QTest::mouseClick(modes.segment(2), Qt::LeftButton);
    // A second tap on the chosen segment changes nothing but is still told, so the count is two.
    // Whoever listens must cope with hearing the same choice again.
    QTest::mouseClick(modes.segment(2), Qt::LeftButton);
    EXPECT_EQ(modes.current(), 2);
    EXPECT_EQ(chosen.count(), 2);
    EXPECT_FALSE(modes.segment(0)->isChecked());
    EXPECT_TRUE(modes.segment(2)->isChecked());
}

TEST_F(FormElementsTest, ABusyFilledButtonShowsASpinnerAndComesBackWithItsText) {
    FilledButton button("Sign in");
    button.setBusy(true);
    EXPECT_FALSE(button.isEnabled());
    // While busy the button's own text is empty and the real one is kept aside until
    // setBusy(false). Code that reads text() in that time doesn't get the label.
    EXPECT_EQ(button.text(), "");
    // isHidden and not isVisible, because the button is never shown and isVisible would be false
    // either way.
    EXPECT_FALSE(button.spinner()->isHidden());
    button.setBusy(false);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.text(), "Sign in");
    EXPECT_TRUE(button.spinner()->isHidden());
}

TEST_F(FormElementsTest, ABackArrowShowsAFocusRingOnlyWhenTheKeyboardBroughtTheFocus) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* bar = new TopBar("Settings");
    auto* field = new QLineEdit;
    column->addWidget(bar);
    column->addWidget(field);
    window.resize(400, 160);
    window.show();
    window.activateWindow();
    // A widget reports hasFocus only in the active window, so without this wait the loop would
    // fail for a reason unrelated to the ring.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWidget* back = bar->leading();
    ASSERT_NE(back, nullptr);
    // The focus is parked in the field first, so the picture taken next shows the arrow without
    // it.
    field->setFocus(Qt::OtherFocusReason);
    screens::settle();
    const QImage resting = back->grab().toImage();
    const struct {
        Qt::FocusReason reason;
        bool ring;
    } cases[] = {
        {Qt::ActiveWindowFocusReason, false},  // a page that opens with the focus on its first control
        {Qt::MouseFocusReason, false},
        {Qt::OtherFocusReason, false},
        {Qt::TabFocusReason, true},
        {Qt::BacktabFocusReason, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        // Qt sends no focus event to a widget that already has the focus. Without moving it away,
        // the reason of the next row would never reach the arrow.
        field->setFocus(Qt::OtherFocusReason);
        back->setFocus(row.reason);
        screens::settle();
        ASSERT_TRUE(back->hasFocus());
        // Any difference in the pixels counts as a ring, so the arrow may not change its look in
        // any other way for the first three reasons.
        EXPECT_EQ(back->grab().toImage() != resting, row.ring);
    }
}

TEST_F(FormElementsTest, Pictures) {
    auto* bar = new TopBar("Add an account");
    auto* name = new TextField({.label = "Username", .hint = "e.g. kiwi.z", .icon = Icon::AlternateEmail});
    name->setText("kiwi.z");
    name->setNote(TextField::Note::Good, "@kiwi.z is free");
    auto* taken = new TextField({.label = "Username", .icon = Icon::AlternateEmail});
    taken->setText("admin");
    taken->setNote(TextField::Note::Error, "That username is reserved.");
    auto* chips = new ChipRow;
    chips->setChips({new Chip("@admin.kiwi"), new Chip("@admin_7")});
    auto* ages = new ChipRow;
    auto* chosen = new Chip("18+", true);
    chosen->setChecked(true);
    ages->setChips({new Chip("13-17", true), chosen});
    auto* words = new TextField({.label = "Your 12-word recovery phrase", .hint = "In order, with spaces", .lines = 3});
    auto* busy = new FilledButton("Sign in");
    busy->setBusy(true);
    QList<QWidget*> column{bar, new SegmentedSwitch({"New", "Sign in", "Recover"}), name, taken, chips, ages, words,
                           new FilledButton("Create account"), busy,
                           new IconTextButton(Icon::QrCode, "Sign in with a QR code"),
                           new IconTextButton(Icon::Dns, "Server: https://chat.example.org", IconTextButton::Look::Quiet),
                           new LinkButton("Terms of use")};
    // A reference to the pointer in the list, so that assigning `padded` below replaces the entry
    // itself. The bar is skipped and keeps the full width, as it would on a real page.
    for (QWidget*& widget : column) {
        if (widget == bar) continue;
        auto* padded = new QWidget;
        auto* layout = new QVBoxLayout(padded);
        layout->setContentsMargins(16, 6, 16, 6);
        layout->addWidget(widget);
        widget = padded;
    }
    // The page becomes the parent of the whole column, so this one pointer frees everything made
    // above.
    std::unique_ptr<QWidget> page(screens::page(column, 440));
    screens::save(page.get(), "kit-form-elements", {480, 900});
}

}  // namespace
