/*
 * Exercises the helpers that run an action or ask a question over a page: busy and quick, the
 * confirm, text, mute and report dialogs, and the row sheet. Each test starts the helper, finds
 * its widgets by object name inside the navigator, clicks or types, and then awaits the task for
 * the answer. Actions are held back by a Gate, so a test can look at the screen while one is still
 * running. Toasts, the bug log and the clock are shared state, which the fixture resets around
 * each test.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroSignal>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <stdexcept>

#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "support/await.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "core/base/clock.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

// An action that ends when the test says so.
class Gate : public QObject {
    Q_OBJECT
public:
    // Resumes the coroutines that are waiting at this moment. The signal is not remembered, so an
    // action that starts waiting later needs another open().
    void open() { emit opened(); }
signals:
    void opened();
};

// A coroutine that pauses until the gate opens, then ends with 42 or with an error for its
// awaiter. The pointer is taken by value, so it lives in the coroutine's own frame and stays
// usable after the caller's lambda has returned.
QCoro::Task<int> waitThen(QPointer<Gate> gate, bool fail) {
    co_await qCoro(gate.data(), &Gate::opened);
    if (fail) throw std::runtime_error("Couldn't post your video");
    co_return 42;
}

// Gives each test a shown navigator with one page, "profile", on its route stack. The helpers are
// called with that page and put their dialogs on the same stack, so the list of route names tells
// which dialogs are open.
class CommonTest : public ::testing::Test {
protected:
    // State left by earlier tests is cleared before the navigator exists. With manual time, toasts
    // time out when a test advances the clock and not by real waiting. The fixed 1280 by 800 size
    // is what the click positions and the height limit of the row sheet rely on.
    void SetUp() override {
        buildTheme(false);
        BugLog::clearForTests();
        problems::forgetForTests();
        ClockTimer::useManualTimeForTest(true);
        navigator = std::make_unique<Navigator>();
        navigator->resize(1280, 800);
        navigator->show();
        page = screens::page({new SectionTitle("Profile")});
        navigator->push(page, "profile");
    }
    void TearDown() override {
        // Toasts live inside the navigator, so they are put away while it still stands. Manual
        // time ends after both are gone.
        hideToasts();
        navigator.reset();
        ClockTimer::useManualTimeForTest(false);
        BugLog::clearForTests();
    }

    // The names run from the bottom page to the top one.
    QStringList routeNames() const {
        QStringList names;
        for (Route* route : navigator->routes()) names << route->name();
        return names;
    }
    Route* routeNamed(const QString& name) const {
        for (Route* route : navigator->routes())
            if (route->name() == name) return route;
        return nullptr;
    }

    std::unique_ptr<Navigator> navigator;
    QWidget* page = nullptr;
    Gate gate;
};

TEST_F(CommonTest, BusyFailureRemovesItsDialogUnderNewerPagesAndShowsOneStickyToast) {
    std::function<QCoro::Task<int>()> action = [this] { return waitThen(&gate, true); };
    QCoro::Task<std::optional<int>> running = busy<int>(page, action);
    // The action runs up to the gate inside the call to busy, and the dialog is already on the
    // stack when the call returns.
    EXPECT_EQ(routeNames(), QStringList({"profile", "busy"}));
    navigator->push(new QWidget, "details");  // opened while the action runs
    gate.open();
    EXPECT_EQ(test::await(std::move(running)), std::nullopt);
    // The busy dialog is now below "details", so taking off the top page would remove the wrong
    // one; busy has to remove its own route.
    EXPECT_EQ(routeNames(), QStringList({"profile", "details"}));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Couldn't post your video");
    EXPECT_EQ(navigator->findChildren<PopupBox*>().size(), 1);
    // Five minutes pass on the manual clock without closing the toast: a failure stays until it is
    // dismissed.
    ClockTimer::advanceForTest(std::chrono::minutes(5));
    EXPECT_NE(currentPopup(), nullptr);
    const QStringList log = BugLog::recent();
    ASSERT_EQ(log.size(), 1);
    // Just the end of the log line is compared, which leaves its beginning open.
    EXPECT_TRUE(log.first().endsWith(" Action failed: Couldn't post your video"));
}

// On success the action's value comes back inside the optional, the toast shows the text given as
// done, and nothing is logged.
TEST_F(CommonTest, BusySuccessAnswersAndToastsDone) {
    std::function<QCoro::Task<int>()> action = [this] { return waitThen(&gate, false); };
    QCoro::Task<std::optional<int>> running = busy<int>(page, action, {.done = "Saved"});
    gate.open();
    EXPECT_EQ(test::await(std::move(running)), std::optional<int>(42));
    EXPECT_EQ(routeNames(), QStringList({"profile"}));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Saved");
    EXPECT_TRUE(BugLog::recent().isEmpty());
}

// The page that asked may be closed while its action still runs. The error then has no screen to
// appear on, but it must still reach the log and the awaiter must still get an empty answer.
TEST_F(CommonTest, BusyWithoutItsScreenShowsNoToast) {
    auto* second = new QWidget;
    navigator->push(second, "second");
    std::function<QCoro::Task<int>()> action = [this] { return waitThen(&gate, true); };
    QCoro::Task<std::optional<int>> running = busy<int>(second, action);
    navigator->remove(navigator->routeOf(second));
    // Deletion by deleteLater waits for an event of its own. Sending it here makes sure the page
    // is destroyed before the action fails, which is the case under test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the page is gone
    gate.open();
    EXPECT_EQ(test::await(std::move(running)), std::nullopt);
    EXPECT_EQ(currentPopup(), nullptr);
    EXPECT_EQ(BugLog::recent().size(), 1);
}

TEST_F(CommonTest, BusyShowsTheFractionUnderTheLabel) {
    Progress progress;
    std::function<QCoro::Task<int>()> action = [this] { return waitThen(&gate, false); };
    QCoro::Task<std::optional<int>> running =
        busy<int>(page, action, {.label = "Posting your video", .progress = &progress});
    auto* spinner = navigator->findChild<Spinner*>("busy-progress");
    auto* label = navigator->findChild<TextLabel*>("busy-label");
    ASSERT_NE(spinner, nullptr);
    ASSERT_NE(label, nullptr);
    // Until a fraction is set the spinner turns and the label already says 0%. The first set()
    // stops the turning and shows the share instead.
    EXPECT_TRUE(spinner->spinning());
    EXPECT_EQ(label->text(), "Posting your video 0%");
    progress.set(0.5);
    EXPECT_FALSE(spinner->spinning());
    EXPECT_EQ(label->text(), "Posting your video 50%");
    // The percentage is rounded, not cut off: 0.996 is 99.6, shown as 100%.
    progress.set(0.996);
    EXPECT_EQ(label->text(), "Posting your video 100%");
    gate.open();
    test::await(std::move(running));
}

TEST_F(CommonTest, QuickReportsWithoutADialog) {
    // The outer lambda is a plain function that hands back a coroutine. The inner one captures
    // nothing and gets the gate as a parameter, because a coroutine lambda reads its captures from
    // the lambda object, and this temporary is gone by the time the gate opens.
    std::function<QCoro::Task<void>()> action = [this]() -> QCoro::Task<void> {
        return [](QPointer<Gate> g) -> QCoro::Task<void> { co_await waitThen(g, true); }(&gate);
    };
    quick(page, action, "Done");
    EXPECT_EQ(routeNames(), QStringList({"profile"}));
    gate.open();
    // quick gives back no task to await, so the event loop is run a few times until the toast
    // appears. The limit of five rounds lets the test fail instead of hanging.
    for (int i = 0; i < 5 && !currentPopup(); ++i) QCoreApplication::processEvents();
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Couldn't post your video");
    EXPECT_EQ(BugLog::recent().size(), 1);
}

// Three ways to close the dialog are tried, and just the confirming button gives true. Cancel and
// a click outside both count as no, which matters for questions about deleting.
TEST_F(CommonTest, ConfirmAnswersOnlyItsFilledButton) {
    struct Case {
        const char* how;
        bool answer;
    };
    for (const Case& c : {Case{"yes", true}, Case{"no", false}, Case{"outside", false}}) {
        QCoro::Task<bool> asked = confirm(page, "Delete chat?", "Messages go from this device.",
                                          {.yes = "Delete", .danger = true});
        const QString how = c.how;
        if (how == "outside") {
            // (5, 5) is in the corner of the navigator, far from the dialog in the middle. childAt
            // gives the widget lying on top there, which is the one a real click would reach.
            QTest::mouseClick(navigator->childAt(5, 5), Qt::LeftButton, {}, QPoint(5, 5));
        } else {
            auto* button = navigator->findChild<QPushButton*>(how == "yes" ? "confirm-yes" : "confirm-no");
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), how == "yes" ? "Delete" : "Cancel");
            QTest::mouseClick(button, Qt::LeftButton);
        }
        EXPECT_EQ(test::await(std::move(asked)), c.answer) << c.how;
        EXPECT_EQ(routeNames(), QStringList({"profile"}));
    }
}

// Covers the one-line field, cancelling and the field of several lines. Spaces at both ends must
// survive, since a password may contain them.
TEST_F(CommonTest, AskTextAnswersTheTextAsTyped) {
    QCoro::Task<std::optional<QString>> asked = askText(page, "Password", {.obscure = true});
    auto* field = navigator->findChild<QLineEdit*>("ask-text-field");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // Where the test window is not activated, no widget has the focus at all; that is accepted,
    // but focus on some other widget is not.
    EXPECT_TRUE(field->hasFocus() || !QApplication::focusWidget());
    QTest::keyClicks(field, "  s3cret ");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(test::await(std::move(asked)), std::optional<QString>("  s3cret "));

    QCoro::Task<std::optional<QString>> cancelled = askText(page, "Name", {.initial = "Ana"});
    QTest::mouseClick(navigator->findChild<QPushButton*>("ask-text-cancel"), Qt::LeftButton);
    // Cancelling gives no value, which callers can tell apart from an empty text or from the
    // initial one left unchanged.
    EXPECT_EQ(test::await(std::move(cancelled)), std::nullopt);

    QCoro::Task<std::optional<QString>> lines = askText(page, "About you", {.maxLines = 3});
    // With more than one line allowed the field is a QPlainTextEdit, though it keeps the same
    // object name. Return then adds a line, so the answer comes from the OK button.
    auto* box = navigator->findChild<QPlainTextEdit*>("ask-text-field");
    ASSERT_NE(box, nullptr);
    QTest::keyClicks(box, "one");
    QTest::keyClick(box, Qt::Key_Return);  // a new line, not an answer
    QTest::keyClicks(box, "two");
    QTest::mouseClick(navigator->findChild<QPushButton*>("ask-text-ok"), Qt::LeftButton);
    EXPECT_EQ(test::await(std::move(lines)), std::optional<QString>("one\ntwo"));
}

TEST_F(CommonTest, AskMuteAnswersForTheChatsLocalMap) {
    struct Case {
        const char* choice;
        bool group;
        bool highlightsOff;
        bool everyoneOff;
        const char* answer;
    };
    // The clock is pinned by the fixture; muted_until counts from it.
    const QDateTime now = Clock::now().toUTC();
    // 28800 seconds are 8 hours and 604800 are 7 days. The texts are compared to the millisecond,
    // which works because the clock stands still between here and the answer.
    const std::string in8h = now.addSecs(28800).toString(Qt::ISODateWithMs).toStdString();
    const std::string in1w = now.addSecs(604800).toString(Qt::ISODateWithMs).toStdString();
    const Case cases[] = {
        {"mute-8h", true, false, false, nullptr},
        {"mute-1w", true, false, true, nullptr},
        {"mute-always", true, true, false, nullptr},
        {"mute-always", false, false, false, nullptr},
    };
    // Entry i belongs to case i. The answer has all four keys each time, with null for a setting
    // that is not in force: a timed mute leaves "muted" null, and a lasting one leaves
    // "muted_until" null.
    const Json expected[] = {
        Json{{"muted", nullptr}, {"muted_until", in8h}, {"mute_hl", nullptr}, {"no_everyone", nullptr}},
        Json{{"muted", nullptr}, {"muted_until", in1w}, {"mute_hl", nullptr}, {"no_everyone", true}},
        // The everyone switch is hidden with the highlights off but keeps its position (on).
        Json{{"muted", true}, {"muted_until", nullptr}, {"mute_hl", false}, {"no_everyone", nullptr}},
        Json{{"muted", true}, {"muted_until", nullptr}, {"mute_hl", nullptr}, {"no_everyone", nullptr}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        QCoro::Task<std::optional<Json>> asked = askMute(page, c.group);
        auto* everyone = navigator->findChild<SwitchRow*>("mute-everyone");
        EXPECT_EQ(everyone != nullptr, c.group);
        // The switch exists for groups alone, so a case that turns it off must have group set, or
        // this pointer is null.
        if (c.everyoneOff) everyone->toggle()->click();
        if (c.highlightsOff) {
            navigator->findChild<SwitchRow*>("mute-highlights")->toggle()->click();
            EXPECT_FALSE(everyone->isVisible());
        }
        QTest::mouseClick(navigator->findChild<QWidget*>(c.choice), Qt::LeftButton);
        const std::optional<Json> answer = test::await(std::move(asked));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(*answer, expected[i]) << i << " " << answer->dump();
        // The next round looks for the same object names, so the closed sheet gets time to go
        // first.
        screens::settle();
    }
    QCoro::Task<std::optional<Json>> dismissed = askMute(page, true);
    QTest::mouseClick(navigator->childAt(5, 5), Qt::LeftButton, {}, QPoint(5, 5));
    // Dismissing the sheet gives no answer at all, unlike an answer whose values are null, so the
    // caller can leave the settings as they are.
    EXPECT_EQ(test::await(std::move(dismissed)), std::nullopt);
}

TEST_F(CommonTest, ReportDialogAnswersItsTicks) {
    // With both flags false the dialog has neither the export note nor the row for blocking, and
    // sending answers two false values.
    QCoro::Task<std::optional<ReportChoice>> plain = confirmReport(page, false, false);
    EXPECT_EQ(navigator->findChild<QWidget*>("report-export-note"), nullptr);
    EXPECT_EQ(navigator->findChild<QWidget*>("report-block"), nullptr);
    QTest::mouseClick(navigator->findChild<QPushButton*>("report-send"), Qt::LeftButton);
    EXPECT_EQ(test::await(std::move(plain)), std::optional<ReportChoice>(ReportChoice{false, false}));

    QCoro::Task<std::optional<ReportChoice>> both = confirmReport(page, true, true);
    ASSERT_NE(navigator->findChild<QWidget*>("report-export-note"), nullptr);
    auto* block = navigator->findChild<CheckRow*>("report-block");
    ASSERT_NE(block, nullptr);
    // Blocking starts unticked, so it takes a deliberate click. The tick becomes the first value
    // of the answer.
    EXPECT_FALSE(block->isChecked());
    QTest::mouseClick(block, Qt::LeftButton);
    QTest::mouseClick(navigator->findChild<QPushButton*>("report-send"), Qt::LeftButton);
    EXPECT_EQ(test::await(std::move(both)), std::optional<ReportChoice>(ReportChoice{true, false}));

    QCoro::Task<std::optional<ReportChoice>> cancelled = confirmReport(page, true, false);
    QTest::mouseClick(navigator->findChild<QPushButton*>("report-cancel"), Qt::LeftButton);
    // Cancelling gives an empty optional, while sending without ticks gives a choice of two false
    // values; the two must not be confused.
    EXPECT_EQ(test::await(std::move(cancelled)), std::nullopt);
}

TEST_F(CommonTest, ReportReasonsAndRowSheetsAnswerTheTappedRow) {
    QCoro::Task<std::optional<QString>> reason = pickReportReason(page);
    QStringList keys;
    for (const auto& [key, label] : reportReasons()) {
        keys << key;
        EXPECT_NE(navigator->findChild<QWidget*>("report-" + key), nullptr) << key.toStdString();
    }
    // The keys are compared as an ordered list, so adding, renaming or moving a reason means
    // changing this line too.
    EXPECT_EQ(keys, QStringList({"child_safety", "self_harm", "harassment", "abuse", "scam", "spam", "impersonation",
                                 "illegal", "other"}));
    QTest::mouseClick(navigator->findChild<QWidget*>("report-scam"), Qt::LeftButton);
    EXPECT_EQ(test::await(std::move(reason)), std::optional<QString>("scam"));

    // The sheet calls this builder with a close function, and the value passed to it becomes the
    // answer. The click handlers capture close and i by value, because they run after the builder
    // has returned.
    QCoro::Task<QVariant> picked = showRowSheet(page, [](std::function<void(QVariant)> close) {
        QList<QWidget*> rows;
        for (int i = 1; i <= 30; ++i) {
            auto* row = new TapRow(QString("Row %1").arg(i));
            row->setObjectName(QString("row-%1").arg(i));
            QObject::connect(row, &TapRow::clicked, [close, i] { close(i); });
            rows << row;
        }
        return rows;
    });
    auto* sheet = navigator->findChild<QWidget*>("row-sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_LE(sheet->width(), 480);
    // Thirty rows are meant to be more than fits, and the sheet must stop at 85% of the
    // navigator's height: 800 * 0.85 = 680 px.
    EXPECT_LE(sheet->height(), int(800 * 0.85));
    QTest::mouseClick(navigator->findChild<QWidget*>("row-2"), Qt::LeftButton);
    EXPECT_EQ(test::await(std::move(picked)).toInt(), 2);
}

// Saves one picture of each dialog and sheet. Each is closed and its task awaited before the next
// opens, so that no picture shows two at once and no coroutine is left waiting when the navigator
// goes.
TEST_F(CommonTest, Pictures) {
    QCoro::Task<bool> asked = confirm(page, "Delete this chat?",
                                      "Messages go from this device only. The other people keep theirs.",
                                      {.yes = "Delete", .danger = true});
    screens::save(navigator.get(), "kit-dialog-confirm-danger");
    navigator->pop();
    test::await(std::move(asked));

    QCoro::Task<std::optional<QString>> text = askText(page, "Your name", {.hint = "Name", .initial = "Ana Lima"});
    screens::save(navigator.get(), "kit-dialog-ask-text");
    navigator->pop();
    test::await(std::move(text));

    Progress progress;
    // Set before the action starts, so the dialog can be photographed at 50% straight away. busy
    // gets a pointer to it, so it has to outlive the task.
    progress.set(0.5);
    std::function<QCoro::Task<int>()> action = [this] { return waitThen(&gate, false); };
    QCoro::Task<std::optional<int>> running =
        busy<int>(page, action, {.label = "Posting your video", .progress = &progress});
    screens::save(navigator.get(), "kit-dialog-busy-progress");
    // Unlike the others, this dialog is closed by letting its action finish, not by popping it.
    gate.open();
    test::await(std::move(running));

    QCoro::Task<std::optional<Json>> mute = askMute(page, true);
    screens::save(navigator.get(), "kit-sheet-mute-group");
    navigator->pop();
    test::await(std::move(mute));

    QCoro::Task<std::optional<ReportChoice>> report = confirmReport(page, true, true);
    screens::save(navigator.get(), "kit-dialog-report-confirm");
    navigator->pop();
    test::await(std::move(report));

    QCoro::Task<std::optional<QString>> reason = pickReportReason(page);
    screens::save(navigator.get(), "kit-sheet-report-reasons");
    navigator->pop();
    test::await(std::move(reason));

    QCoro::Task<QVariant> rows = showRowSheet(page, [](std::function<void(QVariant)>) {
        QList<QWidget*> list;
        for (const char* text : {"Reply", "Forward", "Copy", "Pin", "Star", "Delete for me"}) list << new TapRow(text);
        return list;
    });
    screens::save(navigator.get(), "kit-sheet-rows");
    navigator->pop();
    test::await(std::move(rows));
}

}  // namespace

#include "common_test.moc"
