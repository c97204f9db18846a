// A photo goes from one person's send preview to the other's chat over a devserver hosted in this
// process: a photo that carries a place arrives without it, and a photo drawn on, cropped and turned in
// the editor arrives as edited, pixel for pixel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include "core/media/photo_tools.h"
#include "support/photo_bytes.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/attach/send_preview.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/chat/message_list_model.h"
#include "ui/media/free_crop.h"
#include "ui/media/photo_edit.h"
#include "ui/kit/round_button.h"

namespace {

using test::await;
using test::decoded;
using test::drag;
using test::waitUntil;

QCoro::Task<std::optional<QByteArray>> give(QByteArray bytes) {
    co_return bytes;
}

// A JPEG of a field under a sky with an EXIF block that names where it was taken.
QByteArray photoWithPlace(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0x8F, 0xC1, 0xE8));
    p.fillRect(QRect(0, size.height() / 2, size.width(), size.height() / 2), QColor(0x4C, 0x8C, 0x4A));
    p.end();
    return test::withPlace(test::encoded(image, "JPEG"));
}

class PhotoSendLiveTest : public test::LiveChatTest {
protected:
    template <class T>
    T* topOf(Navigator* window) {
        return window->top() ? qobject_cast<T*>(window->top()->widget()) : nullptr;
    }
    // The bytes of the newest photo Bob's open screen has fetched, with its caption.
    QByteArray arrived(ChatScreen* screen, const QString& caption) {
        std::optional<Msg> photo;
        EXPECT_TRUE(waitUntil([&] {
            await(bob.session->pull());
            settle();
            const MessageListModel* model = screen->listModel();
            for (int r = 0; r < model->rowCount(); ++r) {
                const MessageRowState state = model->stateOf(r);
                if (state.msg && state.msg->kind() == QLatin1String("image") && state.msg->body() == caption)
                    photo = *state.msg;
            }
            return photo.has_value();
        }, 15000));
        if (!photo) return {};
        const QString id = json::string(photo->row(), "id");
        EXPECT_TRUE(waitUntil([&] {
            settle();
            return screen->files()->pictures()->state(id) == PhotoState::Ready;
        }, 15000));
        return await(screen->files()->pictures()->bytesOf(*photo)).value_or(QByteArray());
    }
};

}  // namespace

TEST_F(PhotoSendLiveTest, PhotosArriveWithoutTheirPlaceAndAsEdited) {
    ChatScreen* annScreen = open(ann, annWindow);
    ChatScreen* bobScreen = open(bob, bobWindow);
    const QByteArray original = photoWithPlace({1200, 800});
    ASSERT_TRUE(original.contains("51.5007"));
    annScreen->files()->clipboardImage = [original] { return give(original); };

    // Sent in HD without an edit: the same pixels, no place.
    QCoro::Task<void> pasting = annScreen->files()->paste([] {});
    settle();
    auto* preview = topOf<SendPreview>(annWindow.get());
    ASSERT_NE(preview, nullptr);
    preview->captionField()->setText(QStringLiteral("As it is"));
    preview->setHd(true);
    preview->sendButton()->click();
    await(std::move(pasting));
    const QByteArray plain = arrived(bobScreen, QStringLiteral("As it is"));
    ASSERT_FALSE(plain.isEmpty());
    EXPECT_FALSE(plain.contains("51.5007"));
    EXPECT_EQ(decoded(plain), decoded(original));

    // Drawn on, cropped to the left half and turned, then sent in HD.
    pasting = annScreen->files()->paste([] {});
    settle();
    preview = topOf<SendPreview>(annWindow.get());
    ASSERT_NE(preview, nullptr);
    QCoro::Task<void> editing = preview->edit();
    settle();
    auto* editor = topOf<PhotoEditScreen>(annWindow.get());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(waitUntil([&] { return editor->measured().has_value() && editor->canvas()->isVisible(); }));
    settle();
    editor->findChild<QAbstractButton*>(QStringLiteral("edit-draw"))->click();
    editor->findChild<QAbstractButton*>(QStringLiteral("edit-colour-2"))->click();  // red
    QWidget* canvas = editor->canvas();
    drag(canvas, QPoint(10, canvas->height() / 4), QPoint(canvas->width() / 3, canvas->height() / 4));
    ASSERT_EQ(editor->strokes().size(), 1);

    QCoro::Task<void> cropping = editor->crop();
    ASSERT_TRUE(waitUntil([&] { return topOf<FreeCropScreen>(annWindow.get()) != nullptr; }));  // after burning in
    settle();
    auto* crop = topOf<FreeCropScreen>(annWindow.get());
    const QRectF image = crop->imageRect();
    crop->pressAt(QPointF(image.right() - 2, image.center().y()));
    crop->dragTo(QPointF(image.center().x(), image.center().y()));
    crop->release();
    const std::optional<QRect> chosen = crop->chosen();
    ASSERT_TRUE(chosen);
    crop->findChild<QAbstractButton*>(QStringLiteral("crop-apply"))->click();
    await(std::move(cropping));
    ASSERT_TRUE(editor->measured());
    EXPECT_EQ(*editor->measured(), chosen->size());
    await(editor->rotate());
    EXPECT_EQ(*editor->measured(), chosen->size().transposed());
    editor->findChild<QAbstractButton*>(QStringLiteral("edit-done"))->click();
    await(std::move(editing));
    ASSERT_EQ(topOf<SendPreview>(annWindow.get()), preview);
    const SendChoice choice = preview->choice();
    ASSERT_TRUE(choice.photos[0].bytes);
    const QImage edited = decoded(*choice.photos[0].bytes);
    preview->captionField()->setText(QStringLiteral("Edited"));
    preview->setHd(true);
    preview->sendButton()->click();
    await(std::move(pasting));

    const QByteArray received = arrived(bobScreen, QStringLiteral("Edited"));
    ASSERT_FALSE(received.isEmpty());
    EXPECT_FALSE(received.contains("51.5007"));
    const QImage got = decoded(received);
    EXPECT_EQ(got.size(), chosen->size().transposed());
    EXPECT_EQ(got, edited);
    // Turned clockwise: the sky (once on top) is on the right, the field on the left, and the red line
    // drawn across the sky's left runs down near the top-right.
    const QRgb sky = got.pixel(got.width() - 10, got.height() / 2);
    const QRgb field = got.pixel(10, got.height() / 2);
    EXPECT_GT(qBlue(sky), qBlue(field) + 60);
    int red = 0;
    for (int y = 0; y < got.height() / 2; ++y)
        for (int x = got.width() / 2; x < got.width(); ++x) {
            const QRgb px = got.pixel(x, y);
            red += qRed(px) > 180 && qGreen(px) < 110 && qBlue(px) < 110;
        }
    EXPECT_GT(red, 200);
    hideToasts();
    screens::save(bobScreen, QStringLiteral("media-photo-sent-edited"), {900, 700});
}
