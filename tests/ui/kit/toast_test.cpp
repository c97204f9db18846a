/*
 * Checks how long toasts stay, where they appear and what they must leave in sight. A toast goes
 * into a ToastSpot of the top page if there is one for it, and otherwise into a popup over the
 * navigator; the tests read it back through box() or currentPopup(), which are null when nothing
 * is shown. Time stands still unless a test moves the manual clock, so lifetimes are checked to
 * the millisecond. Theme, clock mode and remembered problem texts belong to the process, and the
 * fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QCoreApplication>
#include <QTest>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        problems::forgetForTests();
        // Switched on before anything can show a toast, so that the toasts' timers follow the
        // test's clock from the start.
        ClockTimer::useManualTimeForTest(true);
        navigator = std::make_unique<Navigator>();
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        // Toasts go while the navigator they lie over still exists, and the clock returns to real
        // time only when both are gone.
        hideToasts();
        navigator.reset();
        ClockTimer::useManualTimeForTest(false);
        problems::forgetForTests();
    }

    // A page without a spot.
    QWidget* plainPage() {
        auto* page = screens::page({new SectionTitle("Settings")});
        navigator->push(page, "settings");
        return page;
    }
    // A page whose content sits in a spot.
    ToastSpot* spotPage(const QString& name = "chat") {
        // The spot itself is pushed as the route's widget, with the page inside it.
        auto* spot = new ToastSpot(screens::page({new SectionTitle("Chat")}));
        navigator->push(spot, name);
        return spot;
    }

    // A pointer and not a plain member, so that TearDown can destroy it before the clock is
    // switched back.
    std::unique_ptr<Navigator> navigator;
};

TEST_F(ToastTest, LifetimesFollowTheTextAndTheAction) {
    struct Case {
        const char* text;
        bool action;
        std::optional<int> goneAfterMs;
    };
    // A plain text stays 4 seconds, or 6 with an action to give time to reach it. A text that
    // reads as a problem has no end time, with or without an action.
    const Case cases[] = {
        {"Saved", false, 4000},
        {"Saved", true, 6000},
        {"Couldn't start the microphone.", false, std::nullopt},
        {"Couldn't start the microphone.", true, std::nullopt},
    };
    QWidget* page = plainPage();
    for (const Case& c : cases) {
        toast(page, c.text, c.action ? "Open" : "", c.action ? std::function<void()>([] {}) : nullptr);
        ASSERT_NE(currentPopup(), nullptr) << c.text;
        if (c.goneAfterMs) {
            // Stops one millisecond short, so the toast must still be there; the next single
            // millisecond has to end it.
            ClockTimer::advanceForTest(std::chrono::milliseconds(*c.goneAfterMs - 1));
            EXPECT_NE(currentPopup(), nullptr) << c.text;
            ClockTimer::advanceForTest(1ms);
            EXPECT_EQ(currentPopup(), nullptr) << c.text;
        } else {
            ClockTimer::advanceForTest(std::chrono::hours(1));
            ASSERT_NE(currentPopup(), nullptr) << c.text;
            EXPECT_TRUE(currentPopup()->important());
            // A click on the box closes it, which also clears the way for the next row.
            QTest::mouseClick(currentPopup(), Qt::LeftButton, {}, QPoint(20, 20));
            EXPECT_EQ(currentPopup(), nullptr) << c.text;
        }
    }
}

TEST_F(ToastTest, UndoStaysFiveSecondsAndErrorTextsStayUntilClosed) {
    QWidget* page = plainPage();
    int undone = 0;
    undoToast(page, "Chat archived", [&] { ++undone; });
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_FALSE(currentPopup()->important());
    // One millisecond before the five seconds are up, so the action must still be there to click.
    ClockTimer::advanceForTest(4999ms);
    ASSERT_NE(currentPopup(), nullptr);
    QTest::mouseClick(currentPopup()->findChild<QPushButton*>("toast-action"), Qt::LeftButton);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(currentPopup(), nullptr);  // the action closes the toast first

    // This text lacks the "Couldn't" of the other problem texts. It stays because it came through
    // problems::errorText(), not because of its words.
    const QString text = problems::errorText(std::runtime_error("That name is taken"));
    toast(page, text);
    ClockTimer::advanceForTest(std::chrono::minutes(10));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "That name is taken");
}

TEST_F(ToastTest, ADoneToastIsNoProblemWhateverItsWordsAndGoesInTime) {
    // Holds "couldn't" although it reports a success, which is what sets doneToast() apart from
    // toast() here.
    const QString text = QStringLiteral("Request sent. We couldn't email the code just now, so we'll check it by hand.");
    struct Case {
        bool spot;
        bool action;
        int goneAfterMs;
    };
    for (const Case& c : {Case{false, false, 4000}, Case{false, true, 6000}, Case{true, false, 4000}}) {
        SCOPED_TRACE(testing::Message() << "spot " << c.spot << ", action " << c.action);
        ToastSpot* spot = c.spot ? spotPage(QStringLiteral("chat-%1").arg(c.goneAfterMs)) : nullptr;
        QWidget* page = spot ? static_cast<QWidget*>(spot) : plainPage();
        doneToast(page, text, c.action ? QStringLiteral("Open") : QString(), c.action ? std::function<void()>([] {}) : nullptr);
        // Looks the box up anew at each call, because a pointer kept from before could outlive the
        // box.
        const auto box = [&] { return spot ? spot->box() : currentPopup(); };
        ASSERT_NE(box(), nullptr);
        EXPECT_FALSE(box()->important());
        EXPECT_EQ(box()->text(), text);
        ClockTimer::advanceForTest(std::chrono::milliseconds(c.goneAfterMs - 1));
        EXPECT_NE(box(), nullptr);
        ClockTimer::advanceForTest(1ms);
        // Carries out pending deleteLater() calls now, since no event loop runs between the steps
        // of the clock.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(box(), nullptr);
        navigator->pop();
    }
    // The same words in an ordinary toast still read as a problem.
    toast(plainPage(), text);
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_TRUE(currentPopup()->important());
}

TEST_F(ToastTest, ASecondToastReplacesTheFirstWithItsOwnTimer) {
    QWidget* page = plainPage();
    toast(page, "Saved");
    // "Copied" appears at 3000 and is due at 7000. At 6000 the time of "Saved" (4000) is over but
    // "Copied" must still show; the last 1000 ms end it.
    ClockTimer::advanceForTest(3000ms);
    toast(page, "Copied");
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Copied");
    int shown = 0;
    // Counts the visible boxes, not the existing ones, as a replaced box may still be waiting for
    // its deletion.
    for (PopupBox* box : navigator->findChildren<PopupBox*>()) shown += box->isVisible();
    EXPECT_EQ(shown, 1);
    ClockTimer::advanceForTest(3000ms);  // the first one's time is over, not the second's
    ASSERT_NE(currentPopup(), nullptr);
    ClockTimer::advanceForTest(1000ms);
    EXPECT_EQ(currentPopup(), nullptr);
}

TEST_F(ToastTest, ASpotOnTheTopPageTakesTheToastAndRemovesAPopup) {
    QWidget* settings = plainPage();
    toast(settings, "Couldn't save");  // stays
    ASSERT_NE(currentPopup(), nullptr);
    ToastSpot* spot = spotPage();
    toast(spot, "Copied");
    // The old popup had no end time, so only the new toast can have taken it away.
    EXPECT_EQ(currentPopup(), nullptr);
    ASSERT_NE(spot->box(), nullptr);
    EXPECT_EQ(spot->box()->text(), "Copied");
    ClockTimer::advanceForTest(4000ms);
    EXPECT_EQ(spot->box(), nullptr);
}

TEST_F(ToastTest, UnderADialogTheSpotsPageIsNotTheTopSoAPopupShows) {
    ToastSpot* spot = spotPage();
    navigator->showOverlay(new QWidget, RouteKind::Dialog, "confirm");
    EXPECT_EQ(ToastSpot::current(), nullptr);
    // The spot is named as the context, but the dialog is now the current route, so the toast goes
    // to a popup.
    toast(spot, "Copied");
    EXPECT_EQ(spot->box(), nullptr);
    ASSERT_NE(currentPopup(), nullptr);
    // The popup lies above the dialog.
    const QPoint centre = currentPopup()->mapTo(navigator.get(), currentPopup()->rect().center());
    // childAt() returns the innermost widget at a point, so the hit is either the popup or
    // something inside it. Were the dialog on top, it would be neither.
    EXPECT_TRUE(currentPopup()->isAncestorOf(navigator->childAt(centre)) || navigator->childAt(centre) == currentPopup());
}

TEST_F(ToastTest, APopupWithAnActionGoesWithItsPage) {
    // A page to go back to: the navigator keeps its first page, so with only one the pop below
    // would do nothing.
    plainPage();
    QWidget* second = plainPage();
    // The action makes the toast belong to the page; once the page is gone, "View" has nothing to
    // act for.
    toast(second, "Saved", "View", [] {});
    ASSERT_NE(currentPopup(), nullptr);
    navigator->pop();
    EXPECT_EQ(currentPopup(), nullptr);

    QWidget* third = plainPage();
    toast(third, "Couldn't send");  // important, no action: outlives the page
    navigator->pop();
    EXPECT_NE(currentPopup(), nullptr);
}

TEST_F(ToastTest, NothingHappensBeforeAnyPageExists) {
    QWidget loose;
    // The widget is in no navigator and no page has been pushed, so there is nowhere to put the
    // toast, and the call simply does nothing.
    toast(&loose, "Saved");
    EXPECT_EQ(currentPopup(), nullptr);
}

TEST_F(ToastTest, LongTextsStopAtFourLines) {
    QWidget* page = plainPage();
    // Six sentences are well over four lines, so the height is held by the limit and not by the
    // text.
    const QString longText = QString("This sentence is long enough to wrap onto more lines than a toast can hold. ").repeated(6);
    toast(page, longText);
    ASSERT_NE(currentPopup(), nullptr);
    const int lineHeight = QFontMetrics(currentPopup()->font()).lineSpacing();
    // Four lines of text, with 48 px allowed for what lies around them.
    EXPECT_LE(currentPopup()->height(), 4 * lineHeight + 48);
}

// The card of the toast on show, in the coordinates of the given ancestor: the part painted in the toast's
// fill, without the shadow around it.
QRect cardOf(PopupBox* box, const QWidget* in) {
    const QImage picture = box->grab().toImage();
    // The colour of the theme built at this moment, so the box must already be painted in that
    // theme.
    const QRgb fill = AppColors::toastCard().rgb();
    QRect card;
    // Grows the rectangle by each pixel of exactly the fill colour. Text and softened edges don't
    // match, but the text lies within the card anyway. Image pixels are taken as widget
    // coordinates, which holds at a device pixel ratio of 1. With no match the result is empty.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y) == fill) card |= QRect(x, y, 1, 1);
    return card.translated(box->mapTo(in, QPoint(0, 0)));
}

TEST_F(ToastTest, AToastKeepsClearOfTheInputAndTheFocusedRow) {
    // Each page puts what must stay in sight where a toast would sit: 88 above the bottom for a popup,
    // 8 for a spot.
    enum class Kept { input, focusedRow, focusedButton };
    const struct {
        const char* name;
        Kept kept;
        bool inSpot;
    } cases[] = {
        {"an input under the popup", Kept::input, false},
        {"the focused row of a list", Kept::focusedRow, false},
        {"a focused button at the bottom of a spot", Kept::focusedButton, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        QWidget* kept = nullptr;
        QRect keptPart;
        if (row.kept == Kept::focusedRow) {
            auto* list = new QListWidget;
            // Enough rows to reach down to where the popup would sit, so that one of them can take
            // the focus there.
            for (int i = 0; i < 60; ++i) list->addItem(QStringLiteral("Row %1").arg(i));
            layout->addWidget(list, 1);
            kept = list;
        } else {
            layout->addStretch(1);
            if (row.kept == Kept::input) kept = new QLineEdit;
            else kept = new QPushButton(QStringLiteral("Save"));
            layout->addWidget(kept);
        }
        // Puts the widget in the toast's way: its lower edge is 80 px above the bottom, while a
        // popup would end at 88. In a spot, 2 against 8 does the same.
        layout->addSpacing(row.inSpot ? 2 : 80);
        QWidget* context = content;
        if (row.inSpot) {
            navigator->push(new ToastSpot(content), "chat");
        } else {
            navigator->push(content, "settings");
        }
        screens::settle();
        // Comes after the push and the settling, because a widget can hold the focus only once its
        // page is in the shown window.
        kept->setFocus(Qt::OtherFocusReason);
        if (auto* list = qobject_cast<QListWidget*>(kept)) {
            // The row in focus at the height where the popup would sit, 88 above the window's bottom.
            const QPoint under = list->viewport()->mapFrom(navigator.get(), QPoint(20, navigator->height() - 88 - 12));
            // The point is 88 + 12 = 100 px above the bottom, at y = 700 of 800, just inside the
            // place of a popup.
            list->setCurrentRow(list->indexAt(under).row());
            // Measured after the row was chosen, since choosing it may scroll the list.
            keptPart = QRect(list->viewport()->mapTo(navigator.get(), list->visualItemRect(list->currentItem()).topLeft()),
                             list->visualItemRect(list->currentItem()).size());
        } else {
            keptPart = QRect(kept->mapTo(navigator.get(), QPoint(0, 0)), kept->size());
        }
        toast(context, "Copied");
        screens::settle();
        PopupBox* box = row.inSpot ? ToastSpot::current()->box() : currentPopup();
        ASSERT_NE(box, nullptr);
        const QRect card = cardOf(box, navigator.get());
        // An empty rectangle intersects nothing, so without this check the next one would pass for
        // a toast that was not painted.
        ASSERT_FALSE(card.isEmpty());
        EXPECT_FALSE(card.intersects(keptPart)) << "card " << card.y() << "-" << card.bottom() << ", kept "
                                                << keptPart.y() << "-" << keptPart.bottom();
        // Staying clear would also allow a place below the kept part; this asks for one above it.
        EXPECT_LT(card.bottom(), keptPart.top()) << "the toast moves up, above what it leaves in sight";
        // A popup without an action may outlive its page, so it is closed before the pop and can't
        // reach into the next row.
        hideToasts();
        navigator->pop();
        screens::settle();
    }
}

TEST_F(ToastTest, AToastIsAFilledCardWithoutAnOutlineAndReadsInBothThemes) {
    QWidget* page = plainPage();
    for (const char* text : {"Saved", "Couldn't reach the server. Check your connection and try again."}) {
        SCOPED_TRACE(text);
        // Shown once for both themes: the same toast has to take on the new colours when the theme
        // changes under it.
        toast(page, text);
        for (const bool dark : {false, true}) {
            buildTheme(dark);
            screens::settle();
            PopupBox* box = currentPopup();
            ASSERT_NE(box, nullptr);
            // Grabs the whole navigator, so that the card is judged as it looks on the page and
            // the coordinates match those of cardOf().
            const QImage picture = navigator->grab().toImage();
            const QRect card = cardOf(box, navigator.get());
            ASSERT_GT(card.width(), 100) << "the card is filled with the toast's colour";
            // Along the card's edge, halfway down, the fill runs to the rim: no line of another colour.
            const int middle = card.center().y();
            // One pixel inside the edge, as the outermost column may be softened.
            EXPECT_EQ(QColor(picture.pixel(card.left() + 1, middle)).rgb(), AppColors::toastCard().rgb());
            EXPECT_EQ(QColor(picture.pixel(card.right() - 1, middle)).rgb(), AppColors::toastCard().rgb());
            EXPECT_GE(AppColors::contrast(AppColors::toastCard(), AppColors::ground()), 3.0) << "stands off the page";
            // The card is trimmed by 8 px at the sides and 4 above and below, so its rounded
            // corners and the page behind them don't enter the measurement.
            EXPECT_GE(screens::textContrast(picture, card.adjusted(8, 4, -8, -4)), 4.5) << (dark ? "dark" : "light");
        }
        // The next text then starts from the light theme, as the first one did.
        buildTheme(false);
    }
}

TEST_F(ToastTest, APaneBesideAChatKeepsItsToastsOverItself) {
    // A list pane beside a chat pane whose messages are a spot, as the wide home screen has them.
    auto* page = new QWidget;
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    auto* list = screens::page({new SectionTitle("Chats")}, 360);
    list->setFixedWidth(380);
    auto* chat = new QWidget;
    auto* chatColumn = new QVBoxLayout(chat);
    auto* messages = new ToastSpot(screens::page({new SectionTitle("Messages")}));
    chatColumn->addWidget(messages, 1);
    row->addWidget(list);
    row->addWidget(chat, 1);
    // Each pane becomes a column of its own. A toast asked for in one column uses a spot of that
    // column or shows as a popup over it, but does not go to the other pane.
    setToastColumn(list);
    setToastColumn(chat);
    navigator->push(page, "home");
    screens::settle();

    // The top page does hold a spot, but it lies in the chat's column and not in the list's.
    toast(list, "Posted to 1 person for 24 hours");
    screens::settle();
    EXPECT_EQ(messages->box(), nullptr) << "the chat's messages stay in sight";
    ASSERT_NE(currentPopup(), nullptr);
    const QRect card = cardOf(currentPopup(), navigator.get());
    const QRect pane(list->mapTo(navigator.get(), QPoint(0, 0)), list->size());
    // The list is 380 px wide at the window's left side, so the card has to fit into columns 0 to
    // 379.
    EXPECT_GE(card.left(), pane.left());
    EXPECT_LE(card.right(), pane.right());
    screens::save(navigator.get(), "kit-toast-popup-in-pane");

    // The context is the chat pane around the spot, not the spot itself, so the spot is found from
    // outside. The popup over the list goes as the new toast comes.
    toast(chat, "Message deleted");
    screens::settle();
    EXPECT_EQ(currentPopup(), nullptr);
    ASSERT_NE(messages->box(), nullptr) << "the chat's own toast goes over its messages";
    EXPECT_EQ(messages->box()->text(), "Message deleted");
}

TEST_F(ToastTest, Pictures) {
    QWidget* page = plainPage();
    toast(page, "Saved");
    screens::save(navigator.get(), "kit-toast-popup-plain");
    toast(page, "Couldn't reach the server. Check your connection and try again.");
    screens::save(navigator.get(), "kit-toast-popup-important");
    // Takes the place of the toast before it, which is important and would otherwise stay.
    undoToast(page, "Chat archived", [] {});
    screens::save(navigator.get(), "kit-toast-popup-undo");
    // Clears the popup, so that the last picture can't hold one beside the spot's toast.
    hideToasts();
    ToastSpot* spot = spotPage();
    // Calls the spot directly, without the choice between spot and popup that toast() makes.
    spot->show("Message deleted for everyone", "Undo", [] {});
    screens::save(navigator.get(), "kit-toast-spot-action");
}

}  // namespace
