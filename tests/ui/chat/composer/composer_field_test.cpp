// The composer field on its own: a paste handed to the screen's handler, and the focus following an
// on-screen keyboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>

#include "ui/chat/composer/composer_field.h"
#include "ui/chat/composer/composer_focus.h"
#include "ui/theme/theme.h"

namespace {

TEST(ComposerFieldTest, PasteGoesThroughTheHandlerWhichMayRunTheStandardPasteLater) {
    buildTheme(false);
    ComposerField field;
    field.show();
    std::function<void()> later;
    int asked = 0;
    field.setPasteHandler([&](std::function<void()> standard) {
        ++asked;
        later = std::move(standard);
    });
    QApplication::clipboard()->setText(QStringLiteral("\n\n\npasted words"));
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(field.text(), QString());
    QApplication::clipboard()->setText(QStringLiteral("changed meanwhile"));
    ASSERT_TRUE(later);
    later();
    EXPECT_EQ(field.text(), QStringLiteral("pasted words"));  // the copy taken at the paste, tidied
    EXPECT_EQ(field.textCursor().position(), 12);

    field.setPasteHandler({});
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.text(), QStringLiteral("pasted wordschanged meanwhile"));
}

// Text dropped on the field goes in as it is: the paste handler reads the clipboard, whatever it holds.
TEST(ComposerFieldTest, DroppedTextGoesInWithoutThePasteHandler) {
    buildTheme(false);
    ComposerField field;
    field.show();
    int asked = 0;
    field.setPasteHandler([&](std::function<void()>) { ++asked; });
    QApplication::clipboard()->setText(QStringLiteral("from the clipboard"));
    QMimeData dropped;
    dropped.setText(QStringLiteral("dropped words"));
    const QPointF at = field.viewport()->rect().center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(field.viewport(), &enter);
    QDropEvent drop(at, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(field.viewport(), &drop);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(field.text(), QStringLiteral("dropped words"));
}

TEST(ComposerFieldTest, FocusGoesOnlyWhenAnOnScreenKeyboardCloses) {
    buildTheme(false);
    QWidget window;
    auto* field = new ComposerField(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    ComposerFocusNode node(field);
    if (!field->hasFocus()) GTEST_SKIP() << "the platform gives no keyboard focus";
    node.didChangeMetrics(false);  // window resizes with a physical keyboard only
    node.didChangeMetrics(false);
    EXPECT_TRUE(field->hasFocus());
    node.didChangeMetrics(true);
    EXPECT_TRUE(node.keyboardUp());
    EXPECT_TRUE(field->hasFocus());
    node.didChangeMetrics(false);
    EXPECT_FALSE(field->hasFocus());
}

}  // namespace
