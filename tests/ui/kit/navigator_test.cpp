/*
 * Drives a Navigator through pushes, pops, removals, replacements and overlays, and checks which
 * routes stay, which widgets are visible and what its observers hear. The fixture attaches two
 * observers before the first push: one turns the calls into text lines, the other is the screen
 * trail, which writes opened screens to the bug log. Tests about results get hold of the task
 * first, then close the route and await the task. The log is shared by the process, so it is
 * emptied before and after each test. The last tests measure sheets and save pictures.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "core/app/bug_log.h"
#include "support/await.h"
#include "ui/kit/bug_route_observer.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Writes every call it gets as one line: "push b over a", "pop b to a", ...
class RecordingObserver : public NavigatorObserver {
public:
    // Kept in call order and compared as a whole list, so an extra call fails a test just as a
    // missing one does.
    QStringList calls;
    // The other route is null when there is none below, as at the first push, which then reads
    // "push a over -".
    static QString nameOf(Route* route) { return route ? route->name() : QStringLiteral("-"); }
    void didPush(Route* r, Route* p) override { calls << "push " + nameOf(r) + " over " + nameOf(p); }
    void didPop(Route* r, Route* p) override { calls << "pop " + nameOf(r) + " to " + nameOf(p); }
    void didRemove(Route* r, Route* p) override { calls << "remove " + nameOf(r) + " above " + nameOf(p); }
    // The new route comes first in the arguments but last in the text, so putting d in c's place
    // reads "replace c by d".
    void didReplace(Route* n, Route* o) override { calls << "replace " + nameOf(o) + " by " + nameOf(n); }
};

class Screen : public QWidget {
    Q_OBJECT
};

QWidget* card(const QString& text) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::ink);
    label->setContentsMargins(24, 24, 24, 24);
    // Without wrapping, a label asks for the width of its whole line, which could keep a sheet
    // from shrinking with a narrow window.
    label->setWordWrap(true);
    return label;
}

class NavigatorTest : public ::testing::Test {
protected:
    // The observers join before any push because the trail knows only the routes it was told
    // about. The navigator must be shown, as isVisible() is false for every child of a hidden
    // window.
    void SetUp() override {
        BugLog::clearForTests();
        navigator.resize(800, 600);
        navigator.addObserver(&recorder);
        navigator.addObserver(&trail);
        navigator.show();
    }
    void TearDown() override { BugLog::clearForTests(); }

    // Bottom to top: the oldest route comes first and the topmost one last.
    QStringList names() const {
        QStringList out;
        for (Route* route : navigator.routes()) out << route->name();
        return out;
    }

    Navigator navigator;
    RecordingObserver recorder;
    BugRouteObserver trail;
};

// The stack goes a, a b, a b c, then a c after the removal and a d after the replacement. The
// dialog comes and goes, e and f come on top, and popUntil brings it back to a d.
TEST_F(NavigatorTest, EveryChangeReachesTheObservers) {
    navigator.push(new QWidget, "a");
    Route* b = navigator.push(new QWidget, "b");
    navigator.push(new QWidget, "c");
    navigator.remove(b);
    // A null old route stands for the topmost one, here c.
    navigator.replace(nullptr, new QWidget, "d");
    navigator.showOverlay(card("Sure?"), RouteKind::Dialog, "dialog");
    navigator.pop();
    navigator.push(new QWidget, "e");
    navigator.push(new QWidget, "f");
    // The route that satisfies the predicate stays. Each route closed on the way is reported as
    // its own pop, f first and then e.
    navigator.popUntil([](Route* route) { return route->name() == "d"; });
    EXPECT_EQ(recorder.calls, QStringList({"push a over -", "push b over a", "push c over b", "remove b above a",
                                           "replace c by d", "push dialog over d", "pop dialog to d", "push e over d",
                                           "push f over e", "pop f to e", "pop e to d"}));
    EXPECT_EQ(names(), QStringList({"a", "d"}));
    EXPECT_TRUE(navigator.routes().last()->isCurrent());
    EXPECT_FALSE(navigator.routes().first()->isCurrent());
}

TEST_F(NavigatorTest, TheFirstPageStays) {
    navigator.push(new QWidget, "home");
    EXPECT_FALSE(navigator.canPop());
    EXPECT_FALSE(navigator.pop());
    // This predicate never holds, so only the rule that the first page stays ends the popping.
    navigator.popUntil([](Route*) { return false; });
    EXPECT_EQ(names(), QStringList({"home"}));
}

TEST_F(NavigatorTest, OnlyTheNewestPageAndTheOverlaysAboveItAreShown) {
    Route* a = navigator.push(new QWidget, "a");
    Route* b = navigator.push(new QWidget, "b");
    EXPECT_FALSE(a->widget()->isVisible());
    EXPECT_TRUE(b->widget()->isVisible());
    // Pushing b hid a, but an overlay leaves the page under it in sight.
    Route* dialog = navigator.showOverlay(card("Sure?"), RouteKind::Dialog, "dialog");
    EXPECT_TRUE(b->widget()->isVisible());
    EXPECT_TRUE(dialog->widget()->isVisible());
    // The first pop closes the dialog and the second closes b; only then is a the newest page
    // again.
    navigator.pop();
    navigator.pop();
    EXPECT_TRUE(a->widget()->isVisible());
}

TEST_F(NavigatorTest, ADialogOverAnotherHidesItUntilItCloses) {
    Route* page = navigator.push(new QWidget, "page");
    Route* sheet = navigator.showOverlay(card("Pick one"), RouteKind::Sheet, "sheet");
    Route* question = navigator.showOverlay(card("Leave the group?"), RouteKind::Dialog, "question");
    Route* alert = navigator.showOverlay(card("Someone needs help"), RouteKind::Dialog, "alert");
    Route* menu = navigator.showOverlay(card("Copy"), RouteKind::Popup, "menu");
    // The alert hides the question because both are dialogs. The sheet stays visible under them,
    // and the menu, a popup, does not hide the alert.
    const struct {
        Route* route;
        bool shown;
    } cases[] = {{page, true}, {sheet, true}, {question, false}, {alert, true}, {menu, true}};
    for (const auto& row : cases) EXPECT_EQ(row.route->widget()->isVisible(), row.shown) << row.route->name().toStdString();
    screens::save(&navigator, QStringLiteral("kit-navigator-dialog-over-dialog"), {800, 600});
    // Closes the menu and then the alert, which leaves the question as the topmost dialog.
    navigator.pop();
    navigator.pop();
    EXPECT_TRUE(question->widget()->isVisible());
    EXPECT_TRUE(sheet->widget()->isVisible());
}

TEST_F(NavigatorTest, ResultsComeBackToTheAwaitingCaller) {
    navigator.push(new QWidget, "home");
    // The task starts running at once, so the picker is already on the stack when the next line
    // pops it; home alone could not be popped.
    QCoro::Task<QVariant> answer = navigator.pushForResult(new QWidget, "picker");
    navigator.pop(QStringLiteral("picked"));
    EXPECT_EQ(test::await(std::move(answer)).toString(), "picked");

    // A removed, replaced or dismissed route answers nothing.
    Route* removed = navigator.push(new QWidget, "removed");
    // Taken while the route is still on the stack. An invalid QVariant is how the caller tells "no
    // answer" from an answer.
    QCoro::Task<QVariant> removedAnswer = removed->result();
    navigator.remove(removed);
    EXPECT_FALSE(test::await(std::move(removedAnswer)).isValid());

    Route* replaced = navigator.push(new QWidget, "replaced");
    QCoro::Task<QVariant> replacedAnswer = replaced->result();
    navigator.replace(replaced, new QWidget, "new");
    EXPECT_FALSE(test::await(std::move(replacedAnswer)).isValid());

    // A result asked for after the route went is still there.
    Route* late = navigator.push(new QWidget, "late");
    // The route is read again after this pop, so the test relies on the Route object outliving its
    // place on the stack.
    navigator.pop(7);
    EXPECT_EQ(test::await(late->result()).toInt(), 7);
}

TEST_F(NavigatorTest, TappingTheScrimDismissesOnlyDismissibleOverlays) {
    navigator.push(new QWidget, "home");
    // The last argument makes the overlay one that a click beside it does not close.
    Route* sticky = navigator.showOverlay(card("Working"), RouteKind::Dialog, "busy", false);
    // The corner lies outside the card, so the child found there is the scrim. A sheet in this 800
    // px window, for example, is 640 wide and starts at x = 80.
    QTest::mouseClick(navigator.childAt(5, 5), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(sticky->isActive());
    // Taken away by hand, since the click left it there; otherwise the final check of the names
    // would find "busy" as well.
    navigator.remove(sticky);

    // Here the flag is left at its default, which allows dismissal. The click then ends the task
    // with an invalid value, as no answer was chosen.
    QCoro::Task<QVariant> answer = navigator.showForResult(card("Sure?"), RouteKind::Sheet, "sheet");
    QWidget* scrim = navigator.childAt(5, 5);
    ASSERT_NE(scrim, nullptr);
    QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(test::await(std::move(answer)).isValid());
    EXPECT_EQ(names(), QStringList({"home"}));
}

TEST_F(NavigatorTest, ATaskAwaitingARouteEndsWhenTheNavigatorGoes) {
    // On the heap, so that it can be destroyed while the task is still waiting. The task has to
    // finish all the same, or its caller would wait for good.
    auto* doomed = new Navigator;
    doomed->push(new QWidget, "home");
    QCoro::Task<QVariant> answer = doomed->pushForResult(new QWidget, "page");
    delete doomed;
    EXPECT_FALSE(test::await(std::move(answer)).isValid());
}

TEST_F(NavigatorTest, NavigatorOfFindsTheHoldingNavigator) {
    auto* page = new QWidget;
    // The lookup starts from a label inside the page, not from the page itself, so it has to get
    // past the widgets in between.
    auto* inner = new QLabel(page);
    navigator.push(page, "home");
    EXPECT_EQ(Navigator::of(inner), &navigator);
    QWidget loose;
    EXPECT_EQ(Navigator::of(&loose), nullptr);
}

// --- The screen trail ----------------------------------------------------------------------------------

TEST_F(NavigatorTest, TheTrailKeepsTheLastTwelveAndLogsEachOpen) {
    // Thirteen pushes against a limit of twelve: s1 falls off the trail and s2 to s13 remain,
    // while the log keeps all thirteen lines.
    for (int i = 1; i <= 13; ++i) navigator.push(new QWidget, QString("s%1").arg(i));
    QStringList expected;
    for (int i = 2; i <= 13; ++i) expected << QString("s%1").arg(i);
    EXPECT_EQ(trail.screens(), expected);
    EXPECT_EQ(trail.current(), "s13");
    const QStringList log = BugLog::recent();
    ASSERT_EQ(log.size(), 13);
    EXPECT_TRUE(log.last().endsWith(" open s13")) << log.last().toStdString();
    EXPECT_TRUE(log.first().endsWith(" open s1"));

    // The pops drop s13 and s12, which leaves 12 - 2 = 10 names. The forgotten s1 does not come
    // back, though its page is still on the stack.
    navigator.pop();
    navigator.pop();
    EXPECT_EQ(trail.current(), "s11");
    EXPECT_EQ(trail.screens().size(), 10);
    EXPECT_EQ(BugLog::recent().size(), 13);  // pops write nothing
}

TEST_F(NavigatorTest, ADialogCountsAsAPopupWhileItIsOpen) {
    QList<int> counts;
    // Pushing home leaves the count at 0 and sends no signal, so the list holds just the dialog's
    // opening and closing.
    QObject::connect(&trail, &BugRouteObserver::popupCountChanged, [&](int count) { counts << count; });
    navigator.push(new QWidget, "home");
    navigator.showOverlay(card("Sure?"), RouteKind::Dialog, "confirm");
    EXPECT_EQ(trail.popupCount(), 1);
    EXPECT_EQ(trail.current(), "confirm");
    navigator.pop();
    EXPECT_EQ(trail.popupCount(), 0);
    EXPECT_EQ(trail.current(), "home");
    EXPECT_EQ(counts, QList<int>({1, 0}));
}

TEST_F(NavigatorTest, RemovingAnyRouteDropsTheNewestName) {
    Route* a = navigator.push(new QWidget, "a");
    navigator.push(new QWidget, "b");
    // The trail shortens from its end whichever route is removed. After this it reads "a" while
    // the page on show is b, so the trail is not a copy of the navigator's stack.
    navigator.remove(a);
    EXPECT_EQ(trail.screens(), QStringList({"a"}));
}

TEST_F(NavigatorTest, AnEmptyTrailReadsHomeAndAReplaceFillsIt) {
    EXPECT_EQ(trail.current(), "home");
    Route* first = navigator.push(new QWidget, "first");
    // Unlike pop(), remove() takes even the only page, which is how the trail becomes empty here.
    navigator.remove(first);
    EXPECT_TRUE(trail.screens().isEmpty());
    EXPECT_EQ(trail.current(), "home");
    // The push of "first" wrote a line, which must go before the check that a replacement writes
    // none.
    BugLog::clearForTests();
    // Nothing is left to replace, yet the new page still enters the trail as its first name.
    navigator.replace(nullptr, new QWidget, "fresh");
    EXPECT_EQ(trail.screens(), QStringList({"fresh"}));
    EXPECT_TRUE(BugLog::recent().isEmpty());  // replacements are not logged
}

TEST_F(NavigatorTest, ScreenNamesFallBackToTheScreenClassThenTheKind) {
    // A name given at the push wins over the class. Without one the widget's own class is used,
    // and a plain QWidget says too little, so the sheet is named after its kind.
    Route* named = navigator.push(new Screen, "BugReportScreen");
    Route* screen = navigator.push(new Screen);
    Route* bare = navigator.showOverlay(new QWidget, RouteKind::Sheet);
    EXPECT_EQ(BugRouteObserver::screenName(named), "BugReportScreen");
    EXPECT_EQ(BugRouteObserver::screenName(screen), "Screen");
    EXPECT_EQ(BugRouteObserver::screenName(bare), "SheetRoute");
}

TEST_F(NavigatorTest, TopIsTheNewestSeenRouteThatIsCurrent) {
    EXPECT_EQ(trail.top(), nullptr);
    navigator.push(new QWidget, "home");
    Route* page = navigator.push(new QWidget, "page");
    EXPECT_EQ(trail.top(), page);
    // From here on the trail still remembers home and page but is not told of the next push.
    // Neither of them is current then, so top() is null and not the last page it saw.
    navigator.removeObserver(&trail);
    navigator.push(new QWidget, "unseen");
    EXPECT_EQ(trail.top(), nullptr);  // the seen routes are not the top any more
}

// --- Pictures ------------------------------------------------------------------------------------------

QWidget* samplePage() {
    return screens::page({card("Chats"),
                          card("A page under an overlay stays visible behind the scrim, in the theme's colours.")});
}

TEST_F(NavigatorTest, ASheetKeepsAMarginFromTheWindowsSides) {
    const struct {
        int windowWidth;
        int sheetWidth;
    } cases[] = {
        {1280, 640},  // as wide as a sheet gets, centred
        {600, 576},   // narrower than that: 12 from each side
        {400, 376},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.windowWidth);
        // Hides the fixture's navigator of the same name, so each row starts with no routes and
        // its own window width.
        Navigator navigator;
        navigator.resize(row.windowWidth, 700);
        navigator.push(samplePage(), "home");
        QWidget* content = card("Mute for 8 hours");
        navigator.showOverlay(content, RouteKind::Sheet, "mute");
        navigator.show();
        // The widths are valid only once the layouts have run.
        screens::settle();
        EXPECT_EQ(content->width(), row.sheetWidth);
        const QRect at(content->mapTo(&navigator, QPoint(0, 0)), content->size());
        // QRect::right() is the last column inside, hence the 1. At 1280 the sheet covers 320 to
        // 959, and 1280 - 1 - 959 is 320 again.
        EXPECT_EQ(at.left(), row.windowWidth - 1 - at.right()) << "centred";
        EXPECT_GE(at.left(), 12);
    }
}

TEST_F(NavigatorTest, Pictures) {
    // Each picture gets a navigator of its own, so the overlay of one can't show up in the other.
    Navigator dialogs;
    dialogs.push(samplePage(), "home");
    auto* question = card("Delete this chat? Messages go from this device only.");
    dialogs.showOverlay(question, RouteKind::Dialog, "confirm");
    screens::save(&dialogs, "kit-navigator-dialog");

    Navigator sheets;
    sheets.push(samplePage(), "home");
    sheets.showOverlay(card("Mute for 8 hours\nMute for 1 week\nMute always"), RouteKind::Sheet, "mute");
    screens::save(&sheets, "kit-navigator-sheet");
}

}  // namespace

#include "navigator_test.moc"
