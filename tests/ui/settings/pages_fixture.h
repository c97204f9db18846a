// A signed-in state with the settings' own screens given to the hub, a navigator to show them on, and the
// steps a person takes on them: tapping a keyed element, leaving a page, answering dialogs.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include "ui/accounts/setup_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/kit/tiles.h"
#include "ui/lock/lock_screen.h"
#include "ui/lock/set_code_screen.h"
#include "ui/settings/section_rows.h"
#include "ui/settings/settings_screen.h"

namespace test {

class PagesTest : public SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        installSettingsScreens();
    }
    void TearDown() override {
        SignedInTest::TearDown();
        SettingsHooks::locksScreen = nullptr;
        SettingsHooks::wipeScreen = nullptr;
        SettingsHooks::invitesScreen = nullptr;
        SettingsHooks::adminScreen = nullptr;
        SettingsHooks::panicScreen = nullptr;
        SetupScreen::openLocks() = nullptr;
        SetupScreen::openPanic() = nullptr;
        SetupScreen::openInvites() = nullptr;
    }

    Route* top() const { return navigator->top(); }
    QString topName() const { return top() ? top()->name() : QString(); }
    template <class T>
    T* topAs() const {
        return top() ? qobject_cast<T*>(top()->widget()) : nullptr;
    }
    bool waitTop(const QString& name) { return waitUntil([&] { return topName() == name; }); }
    // Pushes a page and lets it lay itself out.
    template <class T>
    T* show(T* page, const QString& name) {
        navigator->push(page, name);
        screens::settle();
        return page;
    }
    // Clicks the shown button of that key once it shows (a page or dialog that is closing may still hold
    // one, and a redraw puts new rows in place on the next turn of the event loop).
    void tap(const QString& key) {
        QAbstractButton* button = nullptr;
        waitUntil([&] { return (button = shown<QAbstractButton>(key)) != nullptr; });
        ASSERT_NE(button, nullptr) << "no shown " << key.toStdString();
        button->click();
    }
    template <class T = QWidget>
    T* shown(const QString& key) {
        for (T* widget : navigator->findChildren<T*>(key))
            if (widget->isVisible()) return widget;
        return nullptr;
    }
    Tile* tile(const QString& key) { return shown<Tile>(key); }
    // The element once it shows (a redraw puts new rows in place on the next turn of the event loop).
    template <class T = QWidget>
    T* waitShown(const QString& key) {
        T* found = nullptr;
        waitUntil([&] { return (found = shown<T>(key)) != nullptr; });
        return found;
    }
    void back() {
        QWidget* page = top()->widget();
        for (auto* arrow : page->findChildren<QAbstractButton*>(QStringLiteral("back")))
            if (arrow->isVisible()) {
                arrow->click();
                return;
            }
        navigator->pop();
    }
    // Answers the yes/no dialog on show.
    void answerConfirm(bool yes) {
        ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
        tap(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
        ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) == nullptr; }));
        screens::settle();
    }
    // Enters a code on the page that asks for the current one, or backs out of it.
    void answerCurrentCode(const std::optional<QString>& code) {
        ASSERT_TRUE(waitTop(QStringLiteral("lock-confirm")));
        if (code)
            topAs<LockScreen>()->submit(*code);
        else
            navigator->close(top(), false);
        ASSERT_TRUE(waitUntil([&] { return topName() != QLatin1String("lock-confirm"); }));
        screens::settle();
    }
    // Types a code on the keyboard and presses Enter, as a person does: the keys go to whatever holds the
    // focus. False when nothing does.
    bool typeCode(const QString& code) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return false;
        QTest::keyClicks(focused, code);
        QTest::keyClick(focused, Qt::Key_Return);
        return true;
    }
    // Enters a new code twice on the set-code page, or backs out of it; answers the page's title.
    QString answerNewCode(const std::optional<QString>& code) {
        if (!waitTop(QStringLiteral("SetCodeScreen"))) return {};
        auto* page = topAs<SetCodeScreen>();
        const QString title = page->findChild<TopBar*>()->title()->text();
        if (code) {
            page->entered(*code);
            page->entered(*code);
        } else {
            navigator->close(top(), QVariant());
        }
        waitUntil([&] { return topName() != QLatin1String("SetCodeScreen"); });
        screens::settle();
        return title;
    }
};

}  // namespace test
