// A photo pasted in one person's chat screen reaches the other's open screen as a photo bubble that
// opens in the viewer, over a devserver hosted in this process.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "core/app/problem_texts.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/devserver_people.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/chat/attach/send_preview.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/buttons.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text_field.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Side;
using test::waitUntil;

// Takes the bytes by value so the coroutine frame holds its own copy for as long as the task runs.
// Returning them fills the optional; an empty optional would be the other answer this type allows.
QCoro::Task<std::optional<QByteArray>> give(QByteArray bytes) {
    co_return bytes;
}

using ChatMediaLiveTest = test::LiveChatTest;

}  // namespace

TEST_F(ChatMediaLiveTest, APastedPhotoArrivesAsAPhotoBubbleThatOpensInTheViewer) {
    // Both screens are open before anything is pasted, so the photo has to reach a chat screen
    // that is already built instead of loading along with it.
    ChatScreen* annScreen = open(ann, annWindow);
    ChatScreen* bobScreen = open(bob, bobWindow);
    QImage image(640, 420, QImage::Format_RGB32);
    image.fill(QColor(0x4C, 0x8C, 0x4A));
    QPainter painter(&image);
    painter.fillRect(QRect(60, 60, 300, 200), QColor(0xF2, 0xC1, 0x4E));
    // Painting ends before the image is encoded, so no painter is still active on it when it is
    // saved.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The lambda keeps its own copy of the PNG and starts a new task per call, so reading the
    // clipboard more than once gives the same bytes.
    annScreen->files()->clipboardImage = [png] { return give(png); };

    // The task is kept and not awaited here: pasting finishes only after the preview is answered,
    // and the click that answers it comes further down. Awaiting now would block the test before
    // that click.
    QCoro::Task<void> pasting = annScreen->files()->paste([] {});
    settle();
    auto* preview = qobject_cast<SendPreview*>(annWindow->top()->widget());
    ASSERT_NE(preview, nullptr);
    preview->captionField()->setText(QStringLiteral("The pumpkins"));
    preview->setHd(true);
    preview->sendButton()->click();
    await(std::move(pasting));
    // Ann's own row finishes uploading.
    ASSERT_TRUE(waitUntil([&] {
        // The lookup may find nothing at first, so the row must be an object before its flags mean
        // anything. Checking both flags keeps a failed upload from passing as a finished one.
        const Json row = ann.rowWithBody(chatId, QStringLiteral("The pumpkins"));
        return row.is_object() && !json::flag(row, "pending") && !json::flag(row, "failed");
    }, 10000));

    // Bob's open screen shows a photo bubble and fetches the photo.
    int row = -1;
    ASSERT_TRUE(waitUntil([&] {
        // Each try pulls again, because the message may not be on the server's side of the
        // exchange yet when the first pull runs.
        await(bob.session->pull());
        settle();
        const MessageListModel* model = bobScreen->listModel();
        for (int r = 0; r < model->rowCount(); ++r) {
            const MessageRowState state = model->stateOf(r);
            // The scan does not stop at a match, so the last image row wins. The index stays -1
            // until one is found, which keeps the wait going.
            if (state.msg && state.msg->kind() == QLatin1String("image")) row = r;
        }
        return row >= 0;
    }, 10000));
    // A copy of the message, so it stays usable while later waits let the model change.
    const Msg photo = *bobScreen->listModel()->stateOf(row).msg;
    EXPECT_EQ(photo.body(), QStringLiteral("The pumpkins"));
    EXPECT_EQ(json::string(photo.media().value(), "name"), QStringLiteral("Pasted image.png"));
    const QString id = json::string(photo.row(), "id");
    ASSERT_TRUE(waitUntil([&] {
        settle();
        // The message row and its picture arrive separately. Clicking before the picture is ready
        // could open a viewer with nothing to show.
        return bobScreen->files()->pictures()->state(id) == PhotoState::Ready;
    }, 10000));
    settle();

    // A click on the photo opens the viewer with the same picture.
    const QRect rect = bobScreen->listView()->rowRect(row);
    BubbleRow bubble = bobScreen->bubbleRowAt(row);
    // The bubble is laid out again here with the loaded picture, so that piece 0 gives the
    // rectangle to click.
    placeMedia(bubble, photo, bobScreen->files()->pictures());
    const QRectF box = BubblePainter::pieceRect(bubble, rect, 0);
    ASSERT_FALSE(box.isEmpty());
    // The row rectangle, and so the box, is in viewport coordinates, which is why the click goes
    // to the viewport and not to the list widget around it.
    QTest::mouseClick(bobScreen->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, box.center().toPoint());
    settle();
    auto* viewer = qobject_cast<PhotoScreen*>(bobWindow->top()->widget());
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->hasPicture());
    viewer->findChild<QAbstractButton*>(QStringLiteral("viewer-close"))->click();
    settle();
    screens::save(bobScreen, QStringLiteral("chat-media-photo-arrived"), {900, 700});
}
