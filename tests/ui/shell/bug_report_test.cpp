// Bug reports: the button's place and visibility, the screenshot left out while a secret screen is up,
// the picture and text rules, the failure texts, sending as JSON or multipart, and a report with a picture
// that reaches the local server and shows in the user's list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/bug_report.h"
#include "core/app/screen_guard.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/kit/bug_route_observer.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/shell/bug_overlay.h"
#include "ui/shell/bug_report_screen.h"

namespace {

using test::await;

// A PNG of noise, padded after its end to exactly the size asked for.
QByteArray noisePng(qsizetype size) {
    // Noise hardly compresses: 400 x 400 pixels at 3 colour bytes each is 480,000 bytes, which
    // leaves the PNG a little under the 500,000 that the callers ask for. The fixed seed gives the
    // same picture on each run.
    QImage image(400, 400, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, random.generate() | 0xFF000000u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Zero bytes after the PNG's end marker do not stop it from being decoded. Padding can only
    // lengthen the data, so a size below the encoded length would not be met.
    if (bytes.size() < size) bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// A single flat colour encodes to very few bytes, so a report can carry this picture without
// converting it.
QByteArray smallPng() { return screens::png({320, 200}, QColor(0x3A, 0x6E, 0xA5)); }

// The newest toast's text, "" when none shows.
QString shownToast(QWidget* root) {
    // Goes through the popups in the root's own window first and keeps the last visible one that
    // it finds.
    QString text;
    for (PopupBox* box : root->window()->findChildren<PopupBox*>())
        if (box->isVisible()) text = box->text();
    // A popup may also live under another top-level window. A visible one there replaces the text
    // found above; the root's own window is left out because it has been searched already.
    for (QWidget* top : QApplication::topLevelWidgets())
        for (PopupBox* box : top->findChildren<PopupBox*>())
            if (box->isVisible() && top != root->window()) text = box->text();
    return text;
}

TEST(BugReportRules, FailureTexts) {
    const QString tooBig = QStringLiteral("The picture is too big for the server. Remove it or choose a smaller one");
    // An empty expected text does not mean an empty answer. It marks a case where the reason
    // merely must not be the "too big" one and must not end in a full stop.
    struct Case {
        const char* name;
        ApiException failure;
        QString expected;
    };
    // A 413 is always read as a picture that is too big. A 422 is read so only when its error sits
    // under "shot" and speaks of kilobytes or a failed upload, in either letter case and as a list
    // or a bare string. "too large" under "note" is about the text, so it must not blame the
    // picture.
    const Case cases[] = {
        {"413", ApiException(413, "Payload too large"), tooBig},
        {"422 kilobytes", ApiException(422, "Invalid", Json{{"shot", {"The shot may not be greater than 5120 KILOBYTES."}}}),
         tooBig},
        {"422 failed to upload", ApiException(422, "Invalid", Json{{"shot", "The shot failed to upload."}}), tooBig},
        {"422 other field", ApiException(422, "Invalid", Json{{"note", {"too large"}}}), QString()},
        {"time-out", ApiException::timeout(), QStringLiteral("The server didn't answer in time. Check your connection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString reason = bug_button::bugSendError(c.failure);
        if (c.expected.isEmpty()) {
            EXPECT_NE(reason, tooBig);
            EXPECT_FALSE(reason.endsWith(QLatin1Char('.')));
        } else {
            EXPECT_EQ(reason, c.expected);
        }
    }
    // Exceptions of other kinds give their own message, with trailing spaces and the full stop
    // removed: "disk full. " becomes "disk full".
    EXPECT_EQ(bug_button::bugSendError(std::runtime_error("disk full. ")), "disk full");
}

TEST(BugReportRules, NamesWordsAndLabels) {
    // Only the last extension is replaced, so "a.b.png" keeps its "a.b". The leading dot of
    // ".hidden" does not count as the start of an extension, so the new one is added after the
    // whole name.
    const std::pair<QString, QString> names[] = {
        {"pasted.png", "pasted.jpg"}, {"a.b.png", "a.b.jpg"}, {".hidden", ".hidden.jpg"}, {"plain", "plain.jpg"}};
    for (const auto& [name, jpeg] : names) EXPECT_EQ(bug_button::jpegName(name), jpeg) << name.toStdString();

    const QString twelve = QStringLiteral("apple river stone cloud maple tiger ocean pencil silver garden rocket candle");
    // Letter case and the kind of white space make no difference. Sections 0 to 10 are eleven
    // words, one too few, and "tig3r" breaks the run of twelve plain words. A thirteenth word does
    // not rescue the text: it is still refused.
    const std::pair<QString, bool> phrases[] = {
        {twelve, true},
        {twelve.toUpper(), true},
        {QStringLiteral("  ") + QString(twelve).replace(' ', QStringLiteral("\n\t")) + QStringLiteral(" "), true},
        {twelve.section(' ', 0, 10), false},
        {QString(twelve).replace(QStringLiteral("tiger"), QStringLiteral("tig3r")), false},
        {twelve + QStringLiteral(" extra"), true},
    };
    for (const auto& [text, refused] : phrases)
        EXPECT_EQ(bug_button::looksLikeRecoveryPhrase(text), refused) << text.toStdString();

    // A status without a label of its own, such as "triaged", is shown as it came.
    const std::pair<QString, QString> labels[] = {
        {"new", "New"}, {"seen", "Looked at"}, {"fixed", "Fixed"}, {"wontfix", "Won't fix"}, {"triaged", "triaged"}};
    for (const auto& [status, label] : labels) EXPECT_EQ(bug_button::statusLabel(status), label);

    const QString id = bug_button::newBugReportId();
    // The id is 32 lower-case hexadecimal digits, and two calls in a row must not give the same
    // one.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch()) << id.toStdString();
    EXPECT_NE(id, bug_button::newBugReportId());
}

TEST(BugReportRules, PictureSizes) {
    const QByteArray large = noisePng(500'000);
    ASSERT_EQ(large.size(), 500'000);
    const bug_button::Picture shrunk = await(bug_button::reportPicture(large, QStringLiteral("pasted.png")));
    EXPECT_LT(shrunk.bytes.size(), large.size());
    // FF D8 is how a JPEG begins, so the bytes really were converted and the new name is not just
    // a label.
    EXPECT_TRUE(shrunk.bytes.startsWith("\xFF\xD8"));
    EXPECT_EQ(shrunk.name, "pasted.jpg");

    // At the limit a picture goes as it is; a conversion that is not smaller, or not a JPEG, keeps the name.
    const QByteArray limit(bug_button::kUnchangedLimit, 'x');
    const bug_button::Picture kept = await(bug_button::reportPicture(limit, QStringLiteral("a.png")));
    EXPECT_EQ(kept.bytes, limit);
    // The bytes and file fields are what must come out after the converter has returned the
    // converted field.
    struct Case {
        const char* name;
        QByteArray converted;
        QByteArray bytes;
        QString file;
    };
    // One byte over the limit is the smallest size for which a conversion is tried.
    const QByteArray over(bug_button::kUnchangedLimit + 1, 'y');
    // A result of equal length does not count as smaller. An empty one is shorter but means
    // failure, so the original stays. A smaller result that is not a JPEG replaces the bytes and
    // keeps the name; only one starting with FF D8 also turns "a.png" into "a.jpg".
    const Case cases[] = {
        {"not smaller", QByteArray(over.size(), 'z'), over, "a.png"},
        {"failed", QByteArray(), over, "a.png"},
        {"smaller, not a JPEG", QByteArray("\x89PNG small"), QByteArray("\x89PNG small"), "a.png"},
        {"smaller JPEG", QByteArray("\xFF\xD8\xFF tiny"), QByteArray("\xFF\xD8\xFF tiny"), "a.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The converter is passed in as a function, so each outcome can be forced without having
        // to find a picture that produces it.
        const bug_button::Picture result =
            bug_button::shrinkPicture({over, QStringLiteral("a.png")}, [&c](const QByteArray&) { return c.converted; });
        EXPECT_EQ(result.bytes, c.bytes);
        EXPECT_EQ(result.name, c.file);
    }
}

TEST(BugButton, Placement) {
    // The centre exactly in the middle snaps right; left of it snaps left.
    EXPECT_EQ(BugOverlay::snap({1000, 800}, {500 - 24, 300}).x(), 1.0);
    // The button is 48 px wide, so a left edge at 475 puts its centre at 499, just left of the
    // middle at 500. At 476 the centre is exactly 500 and goes right.
    EXPECT_EQ(BugOverlay::snap({1000, 800}, {500 - 25, 300}).x(), 0.0);
    // The height is kept as a share of the travel, not of the window: 800 - 52 leaves 748 px, and
    // 374 of them is one half.
    EXPECT_DOUBLE_EQ(BugOverlay::snap({1000, 800}, {0, 374}).y(), 374.0 / 748.0);
    // An area smaller than the button leaves no travel to divide by, so the height share becomes
    // 0. The centre at 24 lies right of the middle at 20, so the side is still the right one.
    EXPECT_EQ(BugOverlay::snap({40, 40}, {0, 0}), QPointF(1, 0));
    // A narrow window keeps the button's lower edge 140 px above the bottom.
    struct Case {
        QSize area;
        QPointF place;
        QPoint expected;
    };
    // The largest x is the width less 52: 500 gives 448 and 1280 gives 1228. In the wide window
    // 0.38 of the 748 px travel is 284.24, which becomes 284. In the narrow one the lowest y is
    // 700 - 140 - 48 = 512. A 30 px area would give negative positions, so they are held at 0.
    const Case cases[] = {
        {{500, 700}, {1.0, 1.0}, {448, 512}},
        {{1280, 800}, {1.0, 1.0}, {1228, 748}},
        {{1280, 800}, {1.0, 0.38}, {1228, 284}},
        {{30, 30}, {1.0, 1.0}, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(BugOverlay::placeAt(c.area, c.place), c.expected) << c.area.width();
    EXPECT_LE(BugOverlay::placeAt({500, 700}, {0, 1}).y(), 700 - 188);
    // Dragging obeys the same bounds as resting: -20 is pulled back to 0, and 900 to the narrow
    // window's lowest y of 512.
    EXPECT_EQ(BugOverlay::clampDrag({500, 700}, {-20, 900}), QPoint(0, 512));
}

// Puts a real navigator, a home page with a text field and the overlay button into one window, so
// that the tests can cause each reason for hiding the button through the widgets themselves.
class BugButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These classes keep their state in statics shared by the whole test program, so what an
        // earlier test left behind would otherwise decide whether the button shows here.
        BugLog::clearForTests();
        BugOverlay::resetForTests();
        BugButtonHidden::resetForTests();
        NoCapture::resetForTests();
        ScreenGuard::resetForTests();
        await(device.state->setBugButton(true));
        window.resize(1280, 800);
        navigator = new Navigator(&window);
        navigator->setGeometry(0, 0, 1280, 800);
        navigator->addObserver(&observer);
        auto* home = new QWidget;
        home->setObjectName(QStringLiteral("home-page"));
        home->setAutoFillBackground(true);
        // The field is there to take the keyboard focus, which is one of the things that hide the
        // button.
        field = new QLineEdit(home);
        field->setGeometry(40, 40, 300, 32);
        navigator->push(new ToastSpot(home), QStringLiteral("HomeShell"));
        button = new BugOverlay(*device.state, navigator, &observer, navigator, &window);
        window.show();
        screens::settle();
        // Showing the window can give the field the focus. It is taken away again so that each
        // test begins with the button visible.
        field->clearFocus();
        screens::settle();
    }
    void TearDown() override {
        // The observer is detached while the navigator still exists. The resets after it release
        // holds that a failed test may have left, which would affect the tests that follow.
        navigator->removeObserver(&observer);
        NoCapture::resetForTests();
        ScreenGuard::resetForTests();
        BugButtonHidden::resetForTests();
    }

    // The order matters. The device needs the server's address, so the server comes first. The
    // window comes after the device and the observer, so it is destroyed before them, and its
    // child widgets never outlive the state they refer to.
    test::ScreenTime time;
    test::FakeServer server;
    test::Device device{server.base()};
    BugRouteObserver observer;
    QWidget window;
    Navigator* navigator = nullptr;
    QLineEdit* field = nullptr;
    BugOverlay* button = nullptr;
};

TEST_F(BugButtonTest, HidesForTypingCountsPopupsAndTheSetting) {
    EXPECT_TRUE(button->isVisible());
    screens::save(&window, QStringLiteral("shell-bug-button"));

    // Each reason is switched on alone and undone before the next, with a check that the button
    // returns, so no step can pass because of an earlier one.
    field->setFocus();
    screens::settle();
    EXPECT_FALSE(button->isVisible());
    field->clearFocus();
    screens::settle();
    EXPECT_TRUE(button->isVisible());

    // Every add needs its matching remove, or the button stays hidden.
    BugButtonHidden::add();
    screens::settle();
    EXPECT_FALSE(button->isVisible());
    BugButtonHidden::remove();
    screens::settle();
    EXPECT_TRUE(button->isVisible());

    navigator->showOverlay(new QWidget, RouteKind::Dialog, QStringLiteral("dialog"));
    screens::settle();
    EXPECT_FALSE(button->isVisible());
    navigator->pop();
    screens::settle();
    EXPECT_TRUE(button->isVisible());

    await(device.state->setBugButton(false));
    screens::settle();
    EXPECT_FALSE(button->isVisible());
}

TEST_F(BugButtonTest, DragSnapsToTheNearerSide) {
    const QPoint start = button->geometry().center();
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    const QPoint target = window.mapToGlobal(QPoint(300, 200));
    // The mouse events are built by hand to carry an exact global position. During a move no
    // button has just changed but the left one is held; on release the left one has changed and
    // none is held.
    QMouseEvent move(QEvent::MouseMove, button->mapFromGlobal(target), target, Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(button, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, button->mapFromGlobal(target), target, Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(button, &release);
    screens::settle();
    // The drop point is at x 300 in a window 1280 wide, left of the middle at 640, so the button
    // rests on the left side.
    EXPECT_EQ(BugOverlay::restingPlace().x(), 0.0);
    EXPECT_NE(button->geometry().center(), start);
    // The widget itself sits at x -4 when resting on the left, so 4 px of it lie outside the
    // window.
    EXPECT_EQ(button->pos().x() + 4, 0);
    EXPECT_EQ(navigator->routes().size(), 1) << "a drag is no tap";
}

TEST_F(BugButtonTest, NoScreenshotWhileASecretScreenIsUp) {
    struct Case {
        const char* name;
        // Puts up one kind of protection. The loop clears the others first, so each kind has to
        // block the screenshot by itself.
        std::function<void()> hold;
        QString line;
    };
    const Case cases[] = {
        {"recovery phrase", [] { NoCapture::hold(NoCapture::Kind::RecoveryPhrase); },
         "screenshot left out: a recovery phrase is on screen"},
        {"private chat", [] { NoCapture::hold(NoCapture::Kind::PrivateChat); },
         "screenshot left out: a private chat is on screen"},
        {"view-once", [] { NoCapture::hold(NoCapture::Kind::ViewOnce); },
         "screenshot left out: a view-once picture is on screen"},
        {"guarded screen", [] { ScreenGuard::hold(); }, "screenshot left out: a protected screen is on screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, because the check below expects exactly one line: the
        // reason why this capture was refused.
        BugLog::clearForTests();
        NoCapture::resetForTests();
        ScreenGuard::resetForTests();
        c.hold();
        EXPECT_FALSE(button->capture().has_value());
        ASSERT_EQ(BugLog::recent().size(), 1);
        // Only the end of the entry is compared, as the log may put something in front of the
        // message.
        EXPECT_TRUE(BugLog::recent().first().endsWith(c.line)) << BugLog::recent().first().toStdString();
    }
    NoCapture::resetForTests();
    ScreenGuard::resetForTests();
    // With all holds released the same call gives a picture, so the refusals above were caused by
    // the holds and not by a capture that fails anyway.
    const std::optional<QByteArray> shot = button->capture();
    ASSERT_TRUE(shot.has_value());
    EXPECT_TRUE(shot->startsWith("\x89PNG"));
}

TEST_F(BugButtonTest, TapOpensTheReportWithContext) {
    button->click();
    ASSERT_TRUE(test::waitUntil([&] { return navigator->routes().size() == 2; }));
    auto* page = window.findChild<BugReportScreen*>();
    ASSERT_NE(page, nullptr);
    // The button hides while the report is open and comes back after the pop at the end of the
    // test.
    EXPECT_FALSE(button->isVisible());
    EXPECT_EQ(page->pictureName(), "screenshot.png");
    EXPECT_TRUE(page->picture().has_value());
    const Json& context = page->context();
    QStringList keys;
    for (auto it = context.begin(); it != context.end(); ++it) keys << QString::fromStdString(it.key());
    // The keys are joined as the object yields them, so this fixes their order as well as the
    // complete set. A new context field has to be added here too.
    EXPECT_EQ(keys.join(','), "build,platform,screen,screens,size,dark,locale,server,signed_in,app_locked,time,errors");
    // The context names the screen that the user was on when tapping, not the report page that has
    // opened since.
    EXPECT_EQ(context["screen"], "HomeShell");
    EXPECT_EQ(context["size"], "1280x800 @1.00");
    EXPECT_EQ(context["platform"], "windows");
    screens::save(&window, QStringLiteral("shell-bug-report-screenshot"));
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return button->isVisible(); }));
}

// Opens the report page directly, with no screenshot and a one-key context, over a plain page that
// remains when the report closes.
class BugReportScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        BugLog::clearForTests();
        // The id 42 in this answer is the number that the thank-you toast must show. The failure
        // test registers a 413 for the same route instead.
        server.on("POST", "/api/v1/bug-reports", test::Reply::json(Json{{"id", 42}}, 201));
        window.resize(900, 800);
        navigator = new Navigator(&window);
        navigator->setGeometry(0, 0, 900, 800);
        below = new QWidget;
        navigator->push(new ToastSpot(below), QStringLiteral("below"));
        page = new BugReportScreen(*device.state, std::nullopt, Json{{"screen", "home"}});
        navigator->push(page, QStringLiteral("BugReportScreen"), RouteKind::FullscreenDialog);
        window.show();
        screens::settle();
    }

    test::ScreenTime time;
    test::FakeServer server;
    test::Device device{server.base()};
    QWidget window;
    Navigator* navigator = nullptr;
    QWidget* below = nullptr;
    BugReportScreen* page = nullptr;
};

TEST_F(BugReportScreenTest, BlankNoteWithoutPictureSendsNothing) {
    screens::save(&window, QStringLiteral("shell-bug-report-empty"), {900, 800});
    // Spaces and line breaks alone count as an empty note. Without a picture there is then nothing
    // to send, and the page stays open with a hint.
    page->setNote(QStringLiteral("   \n  "));
    await(page->send());
    EXPECT_EQ(server.count("POST", "/api/v1/bug-reports"), 0);
    EXPECT_EQ(shownToast(&window), "Write what went wrong, or add a picture.");
    EXPECT_EQ(navigator->routeOf(page), navigator->top());
}

TEST_F(BugReportScreenTest, SendsJsonOrMultipartWithTheSameId) {
    page->setNote(QStringLiteral("  The list froze  "));
    await(page->send());
    ASSERT_EQ(server.count("POST", "/api/v1/bug-reports"), 1);
    const Json body = server.requests("POST", "/api/v1/bug-reports")[0].json();
    // The note goes out trimmed, while the text inside it is left alone.
    EXPECT_EQ(body["note"], "The list froze");
    EXPECT_EQ(body["client_id"], page->clientId().toStdString());
    // The context travels as a string that itself holds JSON, so it has to be parsed a second time
    // before its fields can be read.
    EXPECT_EQ((*json::parse(QByteArray::fromStdString(body["context"].get<std::string>())))["screen"], "home");
    ASSERT_TRUE(test::waitUntil([&] { return shownToast(&window) == "Thanks - bug report #42 sent"; }));
}

TEST_F(BugReportScreenTest, FailureKeepsEverythingAndPictureGoesAsShot) {
    server.on("POST", "/api/v1/bug-reports", test::Reply::json(Json{{"message", "Too big"}}, 413));
    const QByteArray picture = smallPng();
    page->setPicture(picture, QStringLiteral("pasted.png"));
    page->setNote(QStringLiteral("Look at this"));
    await(page->send());
    // After a failure the page is still on top with its note and picture, and no longer counts as
    // sending, so the user can try again without entering anything twice.
    EXPECT_EQ(navigator->routeOf(page), navigator->top());
    EXPECT_EQ(page->note(), "Look at this");
    EXPECT_EQ(page->picture(), picture);
    EXPECT_FALSE(page->sending());
    // The log gets the readable reason together with the status code; the match stops after "(413
    // " because more text follows.
    EXPECT_TRUE(BugLog::recent().last().contains(
        "bug report failed: The picture is too big for the server. Remove it or choose a smaller one (413 "));
    // Adding a picture switches the request from JSON to multipart. The text fields come first and
    // the picture goes last, under the name "shot".
    const auto parts = server.requests("POST", "/api/v1/bug-reports")[0].parts();
    QStringList names;
    for (const test::Part& part : parts) names << QString::fromUtf8(part.name);
    EXPECT_EQ(names.join(','), "note,context,client_id,shot");
    EXPECT_EQ(parts.last().filename, "pasted.png");
    // The small picture is under the limit for unchanged pictures, so its bytes and its file name
    // arrive exactly as they were set.
    EXPECT_EQ(parts.last().data, picture);
    EXPECT_TRUE(shownToast(&window).startsWith("Couldn't send it: The picture is too big"));
}

TEST_F(BugReportScreenTest, PasteAndPick) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Text: a recovery phrase is refused, other text appended.
    clipboard->setText(QStringLiteral("apple river stone cloud maple tiger ocean pencil silver garden rocket candle"));
    page->paste();
    EXPECT_EQ(page->note(), "");
    EXPECT_EQ(shownToast(&window), "That looks like a recovery phrase, so it wasn't pasted.");
    page->setNote(QStringLiteral("First"));
    clipboard->setText(QStringLiteral("  second line "));
    page->paste();
    // Pasted text is trimmed and put on a new line after the existing note; it does not replace
    // it.
    EXPECT_EQ(page->note(), "First\nsecond line");
    clipboard->clear();
    // Pasting from an empty clipboard changes nothing and adds no picture.
    page->paste();
    EXPECT_FALSE(page->picture().has_value());

    auto* data = new QMimeData;
    data->setImageData(QImage::fromData(smallPng()));
    // The clipboard takes ownership of the data object, so the test must not delete it.
    clipboard->setMimeData(data);
    page->paste();
    ASSERT_TRUE(page->picture().has_value());
    // An image from the clipboard carries no file name, so the page supplies this one.
    EXPECT_EQ(page->pictureName(), "pasted.png");
    screens::save(&window, QStringLiteral("shell-bug-report-picture"), {900, 800});

    QTemporaryDir dir;
    const QString exact = dir.filePath("exact.png");
    const QString over = dir.filePath("over.png");
    // resize gives the files their length without writing a picture into them. Only the size
    // decides here: exactly the limit is accepted, and one byte more is refused.
    for (const auto& [path, size] : {std::pair(exact, bug_button::kPickLimit), std::pair(over, bug_button::kPickLimit + 1)}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.resize(size);
    }
    // The file dialog sits behind a static function that tests can replace. The original is kept
    // and put back at the end, because the replacements capture local variables of this test.
    const auto picker = BugReportScreen::pickFile;
    BugReportScreen::pickFile = [&over](QWidget*) { return std::optional<QString>(over); };
    // A refused file leaves the picture chosen earlier in place, so the name is still that of the
    // pasted one.
    page->pick();
    EXPECT_EQ(page->pictureName(), "pasted.png");
    EXPECT_EQ(shownToast(&window), "Pick a picture under 8 MB.");
    BugReportScreen::pickFile = [&exact](QWidget*) { return std::optional<QString>(exact); };
    page->pick();
    EXPECT_EQ(page->pictureName(), "exact.png");
    EXPECT_EQ(page->picture()->size(), bug_button::kPickLimit);
    // An empty result stands for a dialog closed without a choice; the current picture stays.
    BugReportScreen::pickFile = [](QWidget*) { return std::optional<QString>(); };
    page->pick();
    EXPECT_EQ(page->pictureName(), "exact.png");
    BugReportScreen::pickFile = picker;
}

TEST(BugReportsWithDevServer, APictureReachesTheServerAndTheList) {
    test::ScreenTime time;
    // The variable must be set before the server process starts, because a child process takes its
    // environment at that moment. It is removed straight afterwards so that later tests do not
    // inherit it.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device device(server.base());
    AppState& state = *device.state;
    await(state.registerAccount("18+", "", "", "", "long enough", "bugs.ui"));
    // Everything below uses the session, so a failed registration has to stop the test here.
    ASSERT_NE(state.session(), nullptr);

    QWidget window;
    window.resize(900, 800);
    auto* navigator = new Navigator(&window);
    navigator->setGeometry(0, 0, 900, 800);
    navigator->push(new ToastSpot(new QWidget), QStringLiteral("home"));
    // At 500,000 bytes the noise picture is over the limit for unchanged pictures, so this sends a
    // converted one through the real upload.
    auto* page = new BugReportScreen(state, noisePng(500'000), Json{{"screen", "home"}});
    navigator->push(page, QStringLiteral("BugReportScreen"), RouteKind::FullscreenDialog);
    window.show();
    screens::settle();
    EXPECT_NE(page->findChild<QWidget*>("bug-my-reports"), nullptr);
    page->setNote(QStringLiteral("The <b>list</b> froze"));
    await(page->send());
    // A successful send closes the report page, which leaves the home route alone on the
    // navigator.
    ASSERT_EQ(navigator->routes().size(), 1);

    // Asks the server directly before the list page is opened, so a failure can be told apart:
    // either the report was not stored, or the page does not show it.
    const Json answer = await(state.session()->api().get("/bug-reports"));
    ASSERT_EQ(answer["reports"].size(), 1u);
    EXPECT_EQ(answer["reports"][0]["has_screenshot"], true);

    auto* list = new MyBugReportsScreen(state);
    navigator->push(list, QStringLiteral("MyBugReportsScreen"));
    screens::settle();
    // The list has no body until its reports have loaded, and the lookups below would otherwise go
    // through a null pointer.
    ASSERT_TRUE(test::waitUntil([&] { return list->body() != nullptr; }));
    QStringList texts;
    for (QLabel* label : list->body()->findChildren<QLabel*>()) texts << label->text();
    // The server was started for this test, so its first report is number 1. The tags in the note
    // must appear as typed.
    EXPECT_EQ(texts.join('|'), "#1 · New|The <b>list</b> froze|(with a picture)");
    // Plain text format is what keeps the user's own markup from being rendered, since a QLabel
    // left to detect the format may treat such a note as rich text.
    for (QLabel* label : list->body()->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    screens::save(&window, QStringLiteral("shell-bug-my-reports"), {900, 800});
    state.dispose();
}

}  // namespace
