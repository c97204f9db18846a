#include <gtest/gtest.h>

#include <QPushButton>
#include <QCoreApplication>
#include <QTest>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        problems::forgetForTests();
        ClockTimer::useManualTimeForTest(true);
        navigator = std::make_unique<Navigator>();
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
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
        auto* spot = new ToastSpot(screens::page({new SectionTitle("Chat")}));
        navigator->push(spot, name);
        return spot;
    }

    std::unique_ptr<Navigator> navigator;
};

TEST_F(ToastTest, LifetimesFollowTheTextAndTheAction) {
    struct Case {
        const char* text;
        bool action;
        std::optional<int> goneAfterMs;
    };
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
            ClockTimer::advanceForTest(std::chrono::milliseconds(*c.goneAfterMs - 1));
            EXPECT_NE(currentPopup(), nullptr) << c.text;
            ClockTimer::advanceForTest(1ms);
            EXPECT_EQ(currentPopup(), nullptr) << c.text;
        } else {
            ClockTimer::advanceForTest(std::chrono::hours(1));
            ASSERT_NE(currentPopup(), nullptr) << c.text;
            EXPECT_TRUE(currentPopup()->important());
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
    ClockTimer::advanceForTest(4999ms);
    ASSERT_NE(currentPopup(), nullptr);
    QTest::mouseClick(currentPopup()->findChild<QPushButton*>("toast-action"), Qt::LeftButton);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(currentPopup(), nullptr);  // the action closes the toast first

    const QString text = problems::errorText(std::runtime_error("That name is taken"));
    toast(page, text);
    ClockTimer::advanceForTest(std::chrono::minutes(10));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "That name is taken");
}

TEST_F(ToastTest, ADoneToastIsNoProblemWhateverItsWordsAndGoesInTime) {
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
        const auto box = [&] { return spot ? spot->box() : currentPopup(); };
        ASSERT_NE(box(), nullptr);
        EXPECT_FALSE(box()->important());
        EXPECT_EQ(box()->text(), text);
        ClockTimer::advanceForTest(std::chrono::milliseconds(c.goneAfterMs - 1));
        EXPECT_NE(box(), nullptr);
        ClockTimer::advanceForTest(1ms);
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
    ClockTimer::advanceForTest(3000ms);
    toast(page, "Copied");
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Copied");
    int shown = 0;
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
    toast(spot, "Copied");
    EXPECT_EQ(spot->box(), nullptr);
    ASSERT_NE(currentPopup(), nullptr);
    // The popup lies above the dialog.
    const QPoint centre = currentPopup()->mapTo(navigator.get(), currentPopup()->rect().center());
    EXPECT_TRUE(currentPopup()->isAncestorOf(navigator->childAt(centre)) || navigator->childAt(centre) == currentPopup());
}

TEST_F(ToastTest, APopupWithAnActionGoesWithItsPage) {
    plainPage();
    QWidget* second = plainPage();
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
    toast(&loose, "Saved");
    EXPECT_EQ(currentPopup(), nullptr);
}

TEST_F(ToastTest, LongTextsStopAtFourLines) {
    QWidget* page = plainPage();
    const QString longText = QString("This sentence is long enough to wrap onto more lines than a toast can hold. ").repeated(6);
    toast(page, longText);
    ASSERT_NE(currentPopup(), nullptr);
    const int lineHeight = QFontMetrics(currentPopup()->font()).lineSpacing();
    EXPECT_LE(currentPopup()->height(), 4 * lineHeight + 48);
}

TEST_F(ToastTest, Pictures) {
    QWidget* page = plainPage();
    toast(page, "Saved");
    screens::save(navigator.get(), "kit-toast-popup-plain");
    toast(page, "Couldn't reach the server. Check your connection and try again.");
    screens::save(navigator.get(), "kit-toast-popup-important");
    undoToast(page, "Chat archived", [] {});
    screens::save(navigator.get(), "kit-toast-popup-undo");
    hideToasts();
    ToastSpot* spot = spotPage();
    spot->show("Message deleted for everyone", "Undo", [] {});
    screens::save(navigator.get(), "kit-toast-spot-action");
}

}  // namespace
