// One person's code on screen, photographed and read by another's QR reader, starts their chat on a
// devserver, even with a contact PIN on.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QTest>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chats/new_chat_screen.h"
#include "ui/chats/qr_screen.h"
#include "ui/screens.h"
#include "ui/settings/privacy_fixture.h"

namespace {

using test::await;

// Encodes the picture in memory. The format is named because there is no file name to tell it
// from.
QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class QrDevServerTest : public test::PrivacyDevServerTest {
protected:
    // pickPicture is static and outlives the test, so it is cleared here to keep one test's
    // picture from being offered in the next.
    void TearDown() override {
        QrScreen::pickPicture = nullptr;
        PrivacyDevServerTest::TearDown();
    }
    // Searches the whole navigator, since the test moves between two screens.
    template <class T = QWidget>
    T* find(const char* name) const {
        return navigator->findChild<T*>(QString::fromLatin1(name));
    }
    // Sends a mouse press and release to the middle of the widget, so it also serves widgets that
    // are not buttons.
    void click(const char* name) {
        QWidget* widget = find(name);
        ASSERT_NE(widget, nullptr) << name;
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        screens::settle();
    }
};

TEST_F(QrDevServerTest, AnnsCodeReadFromAPictureStartsBobsChatWithHerDespiteHerPin) {
    test::Device* ann = person("ann.lee", "Ann Lee");
    test::Device* bob = person("bob.marsh", "Bob Marsh");
    Session& hers = *ann->state->session();
    Session& his = *bob->state->session();
    // Her PIN is on before the code is shown, and Bob types none below: the scanned link has to be
    // enough.
    await(hers.api().put(QStringLiteral("/me/contact-pin"), Json{{"pin", "4321"}}));

    // Ann shows her code; Bob gets a picture of it
    auto* mine = new QrScreen(hers);
    navigator->push(mine, QStringLiteral("QrScreen"));
    // The code can only be drawn once the link has come from the server.
    ASSERT_TRUE(test::waitUntil([&] { return mine->link().has_value(); }, 10000));
    screens::settle();
    QWidget* code = mine->findChild<QWidget*>("my-qr");
    ASSERT_NE(code, nullptr);
    const QByteArray picture = png(code->grab().toImage());
    navigator->pop();
    screens::settle();
    // The lambda keeps its own copy of the bytes and stands in for the picture dialog.
    QrScreen::pickPicture = [picture](QWidget*) { return std::optional<QByteArray>(picture); };

    // The outer optional is filled when open() returns; the inner one is empty if no chat was
    // made. The two checks below tell these apart.
    std::optional<std::optional<qint64>> started;
    runDetached(
        [](QWidget* from, Session* session, std::optional<std::optional<qint64>>* into) -> QCoro::Task<void> {
            *into = co_await NewChatScreen::open(from, *session);
        }(navigator->top()->widget(), &his, &started),
        "test");
    ASSERT_TRUE(test::waitUntil([&] { return find("kind-qr") != nullptr; }));
    click("kind-qr");
    ASSERT_TRUE(test::waitUntil([&] { return find<QrScreen>("qr-screen") != nullptr; }));
    find<QrScreen>("qr-screen")->showPage(1);
    click("qr-picture");
    // After the picture is read, the new-chat screen takes over the link and resolves it to Ann.
    auto* screen = find<NewChatScreen>("chats-new");
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return screen->resolved().has_value(); }, 10000));
    EXPECT_EQ(*screen->resolved(), "Ann Lee (@ann.lee)");
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return started.has_value(); }, 10000));
    ASSERT_TRUE(started->has_value()) << "the chat started";
    const std::optional<ChatInfo> chat = his.chatById(**started);
    ASSERT_TRUE(chat);
    EXPECT_EQ(json::string(chat->other().value_or(Json::object()), "username"), "ann.lee");
}

}  // namespace
