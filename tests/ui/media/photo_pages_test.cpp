// The photo pages driven as a user would: the crop page's frame geometry and its answer in pixels, the
// editor's layers, burning in, turns, crops and undo, and the send preview's titles, pages, thumbnails,
// caption question, HD switch and edits. Pictures of every page and state go to the screens folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include "core/media/photo_tools.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/photo_bytes.h"
#include "ui/chat/attach/send_preview.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/toast.h"
#include "ui/media/free_crop.h"
#include "ui/media/photo_edit.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::decoded;
using test::drag;
using test::waitUntil;

// The pages are given JPEG bytes, so a result that starts with the PNG signature must have been
// written by the editor.
QByteArray jpeg(const QImage& image) {
    return test::encoded(image, "JPEG");
}

// A photo with a sky, a field and a sun, so pictures of the pages look like photos.
QImage scene(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(0x6C, 0xA6, 0xD9));
    sky.setColorAt(1, QColor(0xCF, 0xE4, 0xF2));
    p.fillRect(image.rect(), sky);
    // The extra row makes up for whole number division. At a height of 800 the field starts at 533
    // and a third is 266, which would leave the bottom row unpainted.
    p.fillRect(QRect(0, size.height() * 2 / 3, size.width(), size.height() / 3 + 1), QColor(0x5B, 0x8C, 0x3A));
    p.setBrush(QColor(0xF6, 0xC3, 0x4A));
    p.setPen(Qt::NoPen);
    // The radius is an eighth of the shorter side, so around its centre, a quarter of the way from
    // the top and the right, the sun stays within the picture. It also keeps clear of the middle,
    // where the editor test reads a colour.
    const int r = std::min(size.width(), size.height()) / 8;
    p.drawEllipse(QPoint(size.width() * 3 / 4, size.height() / 4), r, r);
    return image;
}

// Each test drives real pages in a window of its own. The show functions return a task that
// finishes when its page is answered, so a test starts one, settles, works the page through its
// buttons and awaits the task last; awaiting it earlier would wait for a click that is still to
// come.
class PhotoPagesTest : public ::testing::Test {
protected:
    std::unique_ptr<Navigator> window;

    void SetUp() override {
        buildTheme(false);
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        window->resize(1280, 800);
        window->show();
        screens::settle();
    }
    void TearDown() override {
        // Toasts are hidden while the window is still there, before it is destroyed.
        hideToasts();
        window.reset();
        screens::settle();
    }
    // The result is null when the top page is of another type, so this also tells which page is
    // showing.
    template <class T>
    T* top() const {
        return window->top() ? qobject_cast<T*>(window->top()->widget()) : nullptr;
    }
    // The search goes by object name through the whole window and gives null when there is no such
    // child.
    template <class T>
    T* find(const char* key) const {
        return window->findChild<T*>(QString::fromLatin1(key));
    }
    static void settle() {
        // One round can set off more work, such as a new layout, so three are run. The condition
        // is never true, which makes waitUntil use up its short time limit in each round.
        for (int i = 0; i < 3; ++i) {
            screens::settle();
            waitUntil([] { return false; }, 5);
        }
    }
    // The task goes out through the parameter, because the test needs it later for the editor's
    // answer. The checks are EXPECT and not ASSERT, since GoogleTest allows ASSERT only in
    // functions that return nothing; on failure the caller gets null.
    PhotoEditScreen* openEditor(const QByteArray& bytes, QCoro::Task<std::optional<QByteArray>>& task) {
        task = showPhotoEditor(window.get(), bytes);
        settle();
        auto* editor = top<PhotoEditScreen>();
        EXPECT_NE(editor, nullptr);
        if (!editor) return nullptr;
        // Drags use positions on the canvas, so the editor is handed over only when the picture
        // has been measured and the canvas is showing.
        EXPECT_TRUE(waitUntil([&] { return editor->measured().has_value() && editor->canvas()->isVisible(); }));
        settle();
        return editor;
    }
    // The task runs up to the question and stays there while the field is filled and confirmed,
    // and is awaited only afterwards. The text is taken by value so that it lives as long as this
    // coroutine.
    QCoro::Task<void> askAndAnswer(PhotoEditScreen* editor, QString text) {
        QCoro::Task<void> asking = editor->addText();
        settle();
        auto* field = find<QLineEdit>("ask-text-field");
        if (field) {
            field->setText(text);
            find<QAbstractButton>("ask-text-ok")->click();
        }
        co_await std::move(asking);
    }
};

}  // namespace

// ---- Free crop ----

TEST(CropFrame, HandlesAreFoundWithin24PixelsOfTheFrame) {
    const QRectF c(100, 100, 200, 150);  // right 300, bottom 250
    // No handle means that a press at this point does not take hold of the frame.
    struct Case {
        QPointF at;
        std::optional<QString> handle;
    };
    // Points up to 24 outside the frame still count, and each axis is measured on its own: (76,
    // 76) is 24 away both ways and gives the corner, though it is about 34 away in a straight
    // line. At (70, 175) the distance is 30, which is too far. Inside, an edge wins over moving:
    // (200, 120) is 20 below the top edge, while (200, 175) is 75 from the nearest edge and moves
    // the frame.
    const std::vector<Case> cases = {
        {{90, 90}, QStringLiteral("tl")},    {{310, 90}, QStringLiteral("tr")},
        {{90, 260}, QStringLiteral("bl")},   {{310, 260}, QStringLiteral("br")},
        {{200, 120}, QStringLiteral("t")},   {{200, 240}, QStringLiteral("b")},
        {{110, 175}, QStringLiteral("l")},   {{290, 175}, QStringLiteral("r")},
        {{200, 175}, QStringLiteral("move")}, {{70, 175}, std::nullopt},
        {{200, 70}, std::nullopt},            {{76, 76}, QStringLiteral("tl")},
    };
    for (const Case& one : cases) EXPECT_EQ(CropFrame::handleAt(c, one.at), one.handle) << one.at.x() << "," << one.at.y();
}

TEST(CropFrame, DragsKeepTheFrameInsideThePictureAndAtLeast48Across) {
    const QRectF image(50, 50, 600, 400);
    const QRectF c(150, 100, 300, 200);
    // The left edge would land at 650, beyond the right edge at 450, so it stops at 402, which
    // leaves 48 across.
    EXPECT_EQ(CropFrame::drag(c, QStringLiteral("l"), {500, 0}, image).left(), c.right() - 48);
    // Outwards the picture is the limit: 150 less 500 would be far outside, so the edge stops at
    // 50.
    EXPECT_EQ(CropFrame::drag(c, QStringLiteral("l"), {-500, 0}, image).left(), image.left());
    // Moving keeps the size. The frame stops as a whole in the corner instead of being cut down at
    // the picture's edge.
    const QRectF corner = CropFrame::drag(c, QStringLiteral("move"), {-1000, -1000}, image);
    EXPECT_EQ(corner, QRectF(image.topLeft(), c.size()));
    EXPECT_EQ(CropFrame::drag(c, QStringLiteral("move"), {1000, 1000}, image).bottomRight(), image.bottomRight());
    // The two directions are limited separately. The right edge goes freely from 450 to 490, while
    // the bottom edge would pass the top one at 100 and stops at 148.
    const QRectF both = CropFrame::drag(c, QStringLiteral("br"), {40, -500}, image);
    EXPECT_EQ(both, QRectF(QPointF(150, 100), QPointF(490, 148)));
    // A picture drawn narrower than 48 px cannot be resized across.
    const QRectF thin(100, 100, 30, 300);
    // With 30 across the frame is already below the minimum, so the drag is ignored and the width
    // is not forced up to 48, which would not fit the picture.
    EXPECT_EQ(CropFrame::drag(thin, QStringLiteral("r"), {-10, 0}, thin), thin);
}

TEST(CropFrame, TheFrameTurnsIntoPicturePixels) {
    const QRectF image(50, 50, 600, 400);
    // One drawn unit is 5 picture pixels here, 3000 over 600. The frame starts 100 right of and 50
    // below the drawn picture's corner, which gives 500 and 250, and its size grows to 1500 by
    // 1000.
    EXPECT_EQ(CropFrame::toPixels(QRectF(150, 100, 300, 200), image, {3000, 2000}), QRect(500, 250, 1500, 1000));
    EXPECT_EQ(CropFrame::toPixels(image, image, {3000, 2000}), QRect(0, 0, 3000, 2000));
    // The frame starts one unit before the picture's corner and reaches 9 beyond it. The start
    // becomes 2995, 1995, and the size is cut from 50 to the 5 pixels that exist.
    EXPECT_EQ(CropFrame::toPixels(QRectF(649, 449, 10, 10), image, {3000, 2000}), QRect(2995, 1995, 5, 5));
    // Carried over to a narrower picture, the frame keeps its place on it.
    const QRectF narrower(100, 80, 300, 200);
    // The frame starts a sixth across and an eighth down the drawn picture, so in the one half as
    // large it becomes 150, 105 with a size of 150 by 100. One unit is then 10 pixels, and the
    // same rectangle comes out.
    const QRectF carried = CropFrame::carry(QRectF(150, 100, 300, 200), image, narrower);
    EXPECT_EQ(CropFrame::toPixels(carried, narrower, {3000, 2000}), QRect(500, 250, 1500, 1000));
}

TEST_F(PhotoPagesTest, TheCropPageAnswersTheChosenRectangle) {
    const QByteArray photo = jpeg(scene({900, 600}));
    // The size passed in is larger than the photo's own 900 by 600, which shows that the answer is
    // given in pixels of the size named here.
    QCoro::Task<std::optional<QRect>> choosing = showFreeCrop(window.get(), photo, {3000, 2000});
    settle();
    auto* page = top<FreeCropScreen>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->chosen(), QRect(0, 0, 3000, 2000));  // Apply without touching gives the whole picture
    screens::save(window.get(), QStringLiteral("media-photo-crop-whole"));

    // The top-left corner, dragged in by a quarter of the picture each way; then the frame moved.
    QWidget* area = find<QWidget>("crop-area");
    const QRectF image = page->imageRect();
    // The press is 10 inside the corner, near enough to take hold of it. The drag covers a quarter
    // of the picture, so the frame should begin at 750 and 500 of 3000 by 2000.
    drag(area, (image.topLeft() + QPointF(10, 10)).toPoint(), (image.topLeft() + QPointF(image.width() / 4 + 10, image.height() / 4 + 10)).toPoint());
    // Letting go of the mouse releases the handle.
    EXPECT_FALSE(page->activeHandle().has_value());
    std::optional<QRect> chosen = page->chosen();
    ASSERT_TRUE(chosen);
    // The window is 1280 wide and the picture 3000, so rounding the mouse to whole screen points
    // costs more than two picture pixels. The tolerance allows for that.
    EXPECT_NEAR(chosen->x(), 750, 8);
    EXPECT_NEAR(chosen->y(), 500, 8);
    // QRect::right() is one less than x plus width, hence the 1. This edge was not touched, so it
    // is compared exactly.
    EXPECT_EQ(chosen->right() + 1, 3000);
    screens::save(window.get(), QStringLiteral("media-photo-crop-framed"));

    // Narrowing the window keeps the frame on the same part of the picture.
    window->resize(900, 800);
    settle();
    ASSERT_TRUE(page->chosen());
    // The page keeps the frame by its place on the picture, as tested for carry above; if it kept
    // screen positions, these numbers would shift with the new layout.
    EXPECT_NEAR(page->chosen()->x(), chosen->x(), 8);
    EXPECT_NEAR(page->chosen()->width(), chosen->width(), 8);
    screens::save(window.get(), QStringLiteral("media-photo-crop-narrow"), {900, 800});

    find<QAbstractButton>("crop-reset")->click();
    EXPECT_EQ(page->chosen(), QRect(0, 0, 3000, 2000));
    find<QAbstractButton>("crop-apply")->click();
    EXPECT_EQ(await(std::move(choosing)), QRect(0, 0, 3000, 2000));

    QCoro::Task<std::optional<QRect>> closing = showFreeCrop(window.get(), photo, {900, 600});
    settle();
    // Closing gives no rectangle at all, which the caller can tell apart from Apply on the whole
    // picture.
    find<QAbstractButton>("crop-close")->click();
    EXPECT_FALSE(await(std::move(closing)).has_value());
}

// ---- The editor ----

TEST_F(PhotoPagesTest, DoneAnswersNothingUnchangedAndABurntInPngAtMost2400Wide) {
    QCoro::Task<std::optional<QByteArray>> editing;
    PhotoEditScreen* editor = openEditor(jpeg(scene({4000, 3000})), editing);
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(find<QAbstractButton>("edit-undo")->isEnabled());
    EXPECT_FALSE(editor->colourRow()->isVisible());
    screens::save(window.get(), QStringLiteral("media-photo-edit-opened"));
    find<QAbstractButton>("edit-done")->click();
    // No answer means there is nothing new, so the caller can keep the bytes it has and the photo
    // is not encoded again for no gain.
    EXPECT_FALSE(await(std::move(editing)).has_value());

    // One picture is wider than the limit and comes out as 2400 by 1800; the other is narrower and
    // keeps its 1200 by 900, so nothing is enlarged.
    for (const QSize size : {QSize(4000, 3000), QSize(1200, 900)}) {
        PhotoEditScreen* again = openEditor(jpeg(scene(size)), editing);
        ASSERT_NE(again, nullptr);
        find<QAbstractButton>("edit-draw")->click();
        EXPECT_TRUE(again->drawing());
        EXPECT_TRUE(again->colourRow()->isVisible());
        find<QAbstractButton>("edit-colour-2")->click();  // red
        QWidget* canvas = again->canvas();
        // The line runs from near the top left corner to the middle of the canvas, which is also
        // the middle of the picture, whatever scale it is drawn at.
        drag(canvas, QPoint(40, 40), QPoint(canvas->width() / 2, canvas->height() / 2));
        ASSERT_EQ(again->strokes().size(), 1);
        EXPECT_EQ(again->strokes()[0].colour, QColor::fromRgba(0xFFE53935));
        EXPECT_TRUE(find<QAbstractButton>("edit-undo")->isEnabled());
        // Both rounds look alike, so one picture is enough.
        if (size.width() == 4000) screens::save(window.get(), QStringLiteral("media-photo-edit-drawing"));
        find<QAbstractButton>("edit-done")->click();
        const std::optional<QByteArray> out = await(std::move(editing));
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->startsWith("\x89PNG"));
        const QImage result = decoded(*out);
        EXPECT_EQ(result.width(), std::min(size.width(), 2400));
        EXPECT_EQ(result.height(), result.width() * 3 / 4);
        // The red line crosses the middle of the picture.
        const QColor middle = result.pixelColor(result.width() / 2 - 4, result.height() / 2 - 3);
        // The point read is slightly up and left of the middle, on the line just before its end.
        // The sky there has a red of about 157 and a green of about 197, and the stroke has 229
        // and 57, so the two limits can only be met by the stroke.
        EXPECT_GT(middle.red(), 180) << middle.name().toStdString();
        EXPECT_LT(middle.green(), 110);
    }
}

TEST_F(PhotoPagesTest, UndoTakesStrokesBeforeLabelsAndThenEarlierPictures) {
    // The bytes are kept in a variable, because the end of the test compares against this very
    // buffer.
    const QByteArray given = jpeg(scene({1200, 900}));
    QCoro::Task<std::optional<QByteArray>> editing;
    PhotoEditScreen* editor = openEditor(given, editing);
    ASSERT_NE(editor, nullptr);
    QAbstractButton* undo = find<QAbstractButton>("edit-undo");

    // Blank words or a cancel add nothing.
    await(askAndAnswer(editor, QStringLiteral("   ")));
    EXPECT_TRUE(editor->labels().isEmpty());
    QCoro::Task<void> cancelled = editor->addText();
    settle();
    find<QAbstractButton>("ask-text-cancel")->click();
    await(std::move(cancelled));
    EXPECT_TRUE(editor->labels().isEmpty());

    // The size is read before the label is added, since the label's starting place is worked out
    // from it.
    const QSize canvas = editor->canvas()->size();
    await(askAndAnswer(editor, QStringLiteral("  Harvest day ")));
    ASSERT_EQ(editor->labels().size(), 1);
    // Spaces around the words are dropped, which is also why the blank text above came to nothing.
    EXPECT_EQ(editor->labels()[0].text, QStringLiteral("Harvest day"));
    EXPECT_EQ(editor->labels()[0].position, QPointF(canvas.width() / 4.0, canvas.height() / 2.0 - 20));
    EXPECT_TRUE(editor->colourRow()->isVisible());  // labels keep the colour row without drawing mode
    // A label moves with a drag, in either mode.
    auto* label = editor->canvas()->findChild<QWidget*>(QStringLiteral("edit-label-0"));
    ASSERT_NE(label, nullptr);
    const QPointF before = editor->labels()[0].position;
    drag(label, QPoint(20, 20), QPoint(60, 30));
    // The drag went from (20, 20) to (60, 30), so the label moves by exactly 40 and 10.
    EXPECT_EQ(editor->labels()[0].position, before + QPointF(40, 10));

    editor->setDrawing(true);
    editor->strokeStart({50, 50});  // a tap: a dot
    ASSERT_EQ(editor->strokes().size(), 1);
    EXPECT_EQ(editor->strokes()[0].points.size(), 1);
    screens::save(window.get(), QStringLiteral("media-photo-edit-words"));
    // The first undo takes the dot and leaves the label, the second takes the label. Moving the
    // label was no step of its own, since after these two nothing is left to undo.
    undo->click();
    EXPECT_TRUE(editor->strokes().isEmpty());
    EXPECT_EQ(editor->labels().size(), 1);
    undo->click();
    EXPECT_TRUE(editor->labels().isEmpty());
    EXPECT_FALSE(undo->isEnabled());

    // A stroke, then a turn: the stroke is burnt in and the picture turned; undo goes back a picture at a time.
    editor->strokeStart({30, 30});
    editor->strokeTo({200, 120});
    // A turn works on the picture itself, so what was drawn has to become part of it first.
    // Otherwise the stroke would stay where it was while the picture turned under it.
    await(editor->rotate());
    EXPECT_TRUE(editor->strokes().isEmpty());
    // Two earlier pictures are kept: the one the editor was given and the one with the stroke
    // burnt in. The turned picture is the current one.
    EXPECT_EQ(editor->historySize(), 2);
    EXPECT_TRUE(editor->bytes().startsWith("\xff\xd8"));
    // A quarter turn swaps width and height.
    EXPECT_EQ(editor->measured(), QSize(900, 1200));
    settle();
    screens::save(window.get(), QStringLiteral("media-photo-edit-turned"));
    undo->click();
    // This is the picture with the stroke in it, not yet turned. It was written as PNG, and the
    // stroke does not come back as something that can be edited.
    EXPECT_TRUE(editor->bytes().startsWith("\x89PNG"));
    EXPECT_TRUE(editor->strokes().isEmpty());
    undo->click();
    EXPECT_TRUE(editor->original());
    EXPECT_FALSE(undo->isEnabled());

    // Four turns come back upright; four undos give the very picture the editor was given.
    for (int k = 0; k < 4; ++k) await(editor->rotate());
    EXPECT_EQ(decoded(editor->bytes()).size(), QSize(1200, 900));
    // The size is right again, but the bytes have been encoded anew, so the picture does not count
    // as the one given.
    EXPECT_FALSE(editor->original());
    for (int k = 0; k < 4; ++k) undo->click();
    EXPECT_TRUE(editor->original());
    // Comparing addresses is stricter than comparing contents: the editor kept the given bytes
    // themselves, not an equal copy.
    EXPECT_EQ(editor->bytes().constData(), given.constData());
    find<QAbstractButton>("edit-back")->click();
    EXPECT_FALSE(await(std::move(editing)).has_value());
}

TEST_F(PhotoPagesTest, CropRunsThroughTheCropPageAndBusyHoldsTheTools) {
    QCoro::Task<std::optional<QByteArray>> editing;
    PhotoEditScreen* editor = openEditor(jpeg(scene({1200, 900})), editing);
    ASSERT_NE(editor, nullptr);
    // The call comes back while the crop page is open, and the task ends only after the page is
    // answered and the cut is done.
    QCoro::Task<void> cropping = editor->crop();
    settle();
    auto* page = top<FreeCropScreen>();
    ASSERT_NE(page, nullptr);
    const QRectF image = page->imageRect();
    // The bottom right corner is dragged to the centre, which leaves about half of each side: 600
    // by 450 of the 1200 by 900.
    drag(find<QWidget>("crop-area"), (image.bottomRight() - QPointF(5, 5)).toPoint(),
         (image.center() + QPointF(1, 1)).toPoint());
    find<QAbstractButton>("crop-apply")->click();
    // While the cut runs the tools wait.
    EXPECT_TRUE(waitUntil([&] { return editor->busy() || editor->historySize() == 1; }));
    // A quick cut may be over before it is seen, and then the wait above ended because of the
    // history. The checks on the waiting tools only make sense while it runs.
    if (editor->busy()) {
        EXPECT_FALSE(find<QAbstractButton>("edit-done")->isEnabled());
        EXPECT_FALSE(find<QAbstractButton>("edit-crop")->isEnabled());
        EXPECT_FALSE(find<QAbstractButton>("edit-rotate")->isEnabled());
        // Drawing does not change the stored picture, so it stays available during the cut.
        EXPECT_TRUE(find<QAbstractButton>("edit-draw")->isEnabled());
        screens::save(window.get(), QStringLiteral("media-photo-edit-busy"));
    }
    await(std::move(cropping));
    EXPECT_FALSE(editor->busy());
    ASSERT_TRUE(editor->measured());
    EXPECT_NEAR(editor->measured()->width(), 600, 8);
    EXPECT_NEAR(editor->measured()->height(), 450, 8);
    EXPECT_TRUE(find<QAbstractButton>("edit-done")->isEnabled());
    find<QAbstractButton>("edit-done")->click();
    const std::optional<QByteArray> out = await(std::move(editing));
    ASSERT_TRUE(out);
    // Nothing was drawn, so the cut picture is returned as the JPEG it already is. Only a drawing
    // or words lead to a PNG.
    EXPECT_TRUE(out->startsWith("\xff\xd8"));

    // A picture that does not decode: no size, a spinner, Crop does nothing.
    PhotoEditScreen* broken = nullptr;
    // openEditor cannot be used here, since it waits for a size that this picture does not get.
    editing = showPhotoEditor(window.get(), QByteArray("not a photo"));
    settle();
    broken = top<PhotoEditScreen>();
    ASSERT_NE(broken, nullptr);
    // The full time is allowed to pass, so that a size that merely came late would be noticed.
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(broken->measured().has_value());
    // Had a crop page opened, this await would have nobody to answer it. That it returns shows the
    // call ended at once.
    await(broken->crop());
    EXPECT_EQ(top<PhotoEditScreen>(), broken);
    await(broken->rotate());
    // Turning leaves the bytes alone as well, so a picture that cannot be read is not replaced by
    // an empty one.
    EXPECT_EQ(broken->bytes(), QByteArray("not a photo"));
    screens::save(window.get(), QStringLiteral("media-photo-edit-unreadable"));
    find<QAbstractButton>("edit-back")->click();
    EXPECT_FALSE(await(std::move(editing)).has_value());
}

// ---- The send preview ----

TEST_F(PhotoPagesTest, OnePhotoIsTitledAndSpokenAlone) {
    // View once changes the words on the page but not how it works, so both kinds go through the
    // same steps.
    for (const bool once : {false, true}) {
        file_drops::TakenFile photo{QString(), jpeg(scene({800, 600})), 0, QStringLiteral("field.jpg"), QStringLiteral("image")};
        QCoro::Task<std::optional<SendChoice>> previewing = showSendPreview(window.get(), {photo}, once);
        settle();
        auto* preview = top<SendPreview>();
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(find<QLabel>("preview-title")->text(), once ? QStringLiteral("Photo, view once") : QStringLiteral("Photo"));
        EXPECT_EQ(preview->pager()->accessibleName(), once ? QStringLiteral("Photo to send, view once") : QStringLiteral("Photo to send"));
        // With a single photo there is nothing to choose between, so the strip is not made at all.
        EXPECT_EQ(find<QWidget>("preview-strip"), nullptr);
        EXPECT_EQ(preview->sendButton()->toolTip(), QStringLiteral("Send"));
        EXPECT_EQ(find<QAbstractButton>("preview-hd")->toolTip(), QStringLiteral("Standard: smaller, quicker (click for HD)"));
        ASSERT_TRUE(waitUntil([&] { return preview->pager()->hasPicture(); }));
        settle();
        screens::save(window.get(), once ? QStringLiteral("media-photo-preview-once") : QStringLiteral("media-photo-preview-one"));
        // Two taps on HD leave it off; the choice has HD off by default.
        find<QAbstractButton>("preview-hd")->click();
        EXPECT_TRUE(preview->hd());
        EXPECT_EQ(find<QAbstractButton>("preview-hd")->toolTip(), QStringLiteral("HD: sent as it is"));
        if (!once) screens::save(window.get(), QStringLiteral("media-photo-preview-hd"));
        find<QAbstractButton>("preview-hd")->click();
        // A caption of spaces counts as empty: Enter sends it empty.
        preview->captionField()->setFocus();
        preview->captionField()->setText(QStringLiteral("   "));
        // Return in the caption field sends, just as the button does.
        QTest::keyClick(preview->captionField(), Qt::Key_Return);
        const std::optional<SendChoice> choice = await(std::move(previewing));
        ASSERT_TRUE(choice);
        EXPECT_TRUE(choice->caption.isEmpty());
        EXPECT_FALSE(choice->hd);
        EXPECT_EQ(choice->photos.size(), 1);
    }
}

TEST_F(PhotoPagesTest, ThreePhotosPageWithTheStripAndOnlyTheEditedOneChanges) {
    QList<file_drops::TakenFile> photos;
    const QList<QColor> grounds = {QColor(0x7A, 0x4E, 0x9C), QColor(0x2E, 0x7D, 0x8C), QColor(0xC0, 0x6B, 0x2E)};
    for (int k = 0; k < 3; ++k) {
        QImage image = scene({900, 600});
        // The painter is a temporary and ends with this statement, so it has finished before the
        // image is encoded below. The coloured band makes the three photos easy to tell apart in
        // the pictures.
        QPainter(&image).fillRect(QRect(0, 0, 900, 120), grounds[k]);
        photos.append({QString(), jpeg(image), 0, QStringLiteral("garden-%1.jpg").arg(k), QStringLiteral("image")});
    }
    QCoro::Task<std::optional<SendChoice>> previewing = showSendPreview(window.get(), photos, false);
    settle();
    auto* preview = top<SendPreview>();
    ASSERT_NE(preview, nullptr);
    find<QAbstractButton>("preview-thumb-1")->click();
    // Thumbnails are counted from 0 in their names and from 1 in the words people read, so
    // thumbnail 1 is photo 2 of 3.
    EXPECT_EQ(find<QLabel>("preview-title")->text(), QStringLiteral("2 of 3"));
    EXPECT_EQ(preview->pager()->accessibleName(), QStringLiteral("Photo 2 of 3 to send"));
    EXPECT_TRUE(find<QAbstractButton>("preview-thumb-1")->isChecked());
    EXPECT_FALSE(find<QAbstractButton>("preview-thumb-0")->isChecked());
    EXPECT_EQ(find<QAbstractButton>("preview-thumb-2")->accessibleName(), QStringLiteral("Photo 3 of 3"));
    EXPECT_EQ(preview->sendButton()->toolTip(), QStringLiteral("Send 3 photos"));
    // Both conditions are needed, as the pager can already have a picture to show while it is
    // still decoding.
    ASSERT_TRUE(waitUntil([&] { return preview->pager()->hasPicture() && !preview->pager()->decoding(); }));
    waitUntil([] { return false; }, 260);  // the slide ends
    preview->captionField()->setText(QStringLiteral("Beds at the allotment"));
    settle();
    screens::save(window.get(), QStringLiteral("media-photo-preview-three"));

    // The editor on photo 2: a turn, done; only photo 2 is replaced.
    QCoro::Task<void> editing = preview->edit();
    settle();
    auto* editor = top<PhotoEditScreen>();
    ASSERT_NE(editor, nullptr);
    // The size has to be known first, because turning does nothing to a picture that has none.
    ASSERT_TRUE(waitUntil([&] { return editor->measured().has_value(); }));
    await(editor->rotate());
    find<QAbstractButton>("edit-done")->click();
    await(std::move(editing));
    EXPECT_EQ(top<SendPreview>(), preview);
    // Swiping pages too.
    drag(preview->pager(), QPoint(600, 300), QPoint(300, 300));
    // A drag to the left brings the next photo, from index 1 to 2, and the Left key goes back to
    // 1.
    EXPECT_EQ(preview->current(), 2);
    QTest::keyClick(preview, Qt::Key_Left);
    EXPECT_EQ(preview->current(), 1);
    waitUntil([] { return false; }, 260);  // the slide ends, as it has before a person can ask to leave

    // "Keep writing" leaves everything; "Discard" leaves without a result.
    QCoro::Task<void> closing = preview->close();
    // A caption has been written, so close() stops to ask before it leaves.
    settle();
    screens::save(window.get(), QStringLiteral("media-photo-preview-discard"));
    find<QAbstractButton>("discard-keep")->click();
    await(std::move(closing));
    EXPECT_EQ(top<SendPreview>(), preview);
    EXPECT_EQ(preview->captionField()->text(), QStringLiteral("Beds at the allotment"));

    find<QAbstractButton>("preview-send")->click();
    const std::optional<SendChoice> choice = await(std::move(previewing));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->caption, QStringLiteral("Beds at the allotment"));
    ASSERT_EQ(choice->photos.size(), 3);
    // HD is off, and still the untouched photos come back byte for byte: the preview passes the
    // choice on and does not shrink anything itself.
    EXPECT_EQ(choice->photos[0].bytes, photos[0].bytes);
    EXPECT_EQ(choice->photos[2].bytes, photos[2].bytes);
    ASSERT_TRUE(choice->photos[1].bytes);
    // The 900 by 600 photo was turned once. Its name stays the same, though its bytes are new.
    EXPECT_EQ(decoded(*choice->photos[1].bytes).size(), QSize(600, 900));
    EXPECT_EQ(choice->photos[1].name, QStringLiteral("garden-1.jpg"));

    // Discarding a caption gives nothing back.
    previewing = showSendPreview(window.get(), photos, false);
    settle();
    // The caption is what makes close() ask; without one there would be no question to answer.
    top<SendPreview>()->captionField()->setText(QStringLiteral("Never mind"));
    QCoro::Task<void> leaving = top<SendPreview>()->close();
    settle();
    find<QAbstractButton>("discard-yes")->click();
    await(std::move(leaving));
    EXPECT_FALSE(await(std::move(previewing)).has_value());
}

TEST_F(PhotoPagesTest, AnUnreadablePhotoStopsSendingOnceItsPageWasShown) {
    // The second photo begins with the two bytes a JPEG file begins with, so a look at its start
    // would let it pass, and only decoding shows that it is no picture.
    QList<file_drops::TakenFile> photos = {
        {QString(), jpeg(scene({900, 600})), 0, QStringLiteral("good.jpg"), QStringLiteral("image")},
        {QString(), QByteArray("\xff\xd8 not really a photo", 22), 0, QStringLiteral("bad.jpg"), QStringLiteral("image")},
    };
    QCoro::Task<std::optional<SendChoice>> previewing = showSendPreview(window.get(), photos, false);
    settle();
    auto* preview = top<SendPreview>();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(waitUntil([&] { return preview->pager()->hasPicture(); }));
    EXPECT_TRUE(preview->sendButton()->isEnabled());  // the bad page has not been shown
    preview->showPhoto(1);
    // A photo is found to be unreadable only when its page is shown and decoding fails, so this
    // needs both the call above and some time.
    ASSERT_TRUE(waitUntil([&] { return !preview->allOpen(); }));
    EXPECT_FALSE(preview->sendButton()->isEnabled());
    EXPECT_EQ(preview->sendButton()->toolTip(), QStringLiteral("A photo can't be opened"));
    EXPECT_EQ(find<QAbstractButton>("preview-thumb-1")->accessibleName(), QStringLiteral("Photo 2 of 2, can't be shown"));
    ASSERT_NE(find<QLabel>("photo-broken"), nullptr);
    EXPECT_EQ(find<QLabel>("photo-broken")->text(), QStringLiteral("Can't open this photo. Try picking it again."));
    // The slide to this page should be over before the picture is taken.
    waitUntil([] { return false; }, 260);
    screens::save(window.get(), QStringLiteral("media-photo-preview-unreadable"));
    // Back on a good page, Enter still sends nothing.
    preview->showPhoto(0);
    QTest::keyClick(preview->captionField(), Qt::Key_Return);
    settle();
    // Sending is held back by the whole set and not by the page on show, and Return obeys the same
    // rule as the disabled button.
    EXPECT_EQ(top<SendPreview>(), preview);
    // No caption was written, so this closes at once, without the question about discarding.
    find<QAbstractButton>("preview-close")->click();
    EXPECT_FALSE(await(std::move(previewing)).has_value());
}
