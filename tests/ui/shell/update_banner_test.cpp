/*
 * Feeds release answers straight into the app state's updater and checks what the banner makes of
 * them: whether it is visible, what it says and whether it can be closed. The fixture builds the
 * state first, a test applies an answer, and show() then puts a new banner on a page. Since the
 * banner is built on the state, the page is deleted before the state goes.
 */
#include "ui/shell/update_banner.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/app/app_state.h"
#include "core/app/updater.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "ui/kit/buttons.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

// The release build and the minimum build are set apart, so one helper makes an optional update
// (minimum 0) or a forced one (minimum 307 for release 307).
Json answerFor(qint64 build, const char* url, qint64 minBuild) {
    return Json{{"release", {{"version", "1.0.43"}, {"build", build}, {"windows", {{"url", url}}}}},
                {"min_build", {{"windows", minBuild}}}};
}

class UpdateBannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        state = std::make_unique<AppState>(secure, dir.path(), QStringLiteral("http://127.0.0.1:9"));
    }
    void TearDown() override {
        // A test that has deleted the page itself sets holder to null, which makes this delete a
        // no-op.
        delete holder;
        state.reset();
        buildTheme(false);
    }
    UpdateBanner* show() {
        banner = new UpdateBanner(*state);
        holder = screens::page({banner});
        holder->resize(640, 120);
        holder->show();
        screens::settle();
        return banner;
    }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<AppState> state;
    UpdateBanner* banner = nullptr;
    QWidget* holder = nullptr;
};

TEST_F(UpdateBannerTest, StatesOfTheBanner) {
    struct Case {
        const char* name;
        Json answer;
        bool shown, closable;
        const char* text;
    };
    // The first two rows differ only in http against https, and the plain http address keeps the
    // banner hidden. The last two differ only in the minimum build, which takes away the close
    // button.
    const Case cases[] = {
        {"none", answerFor(307, "http://e.org/s.exe", 0), false, false, ""},
        {"optional", answerFor(307, "https://e.org/s.exe", 0), true, true,
         "Quilvaret 1.0.43 is ready. Update when you like: your chats stay."},
        {"forced", answerFor(307, "https://e.org/s.exe", 307), true, false,
         "This version is too old for the server. Update to keep using Quilvaret."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->updates().apply(c.answer);
        show();
        EXPECT_EQ(banner->isVisible(), c.shown);
        if (c.shown) {
            auto* text = banner->findChild<QLabel*>(QStringLiteral("update-text"));
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(), QString::fromUtf8(c.text));
            EXPECT_NE(banner->findChild<QToolButton*>(QStringLiteral("update-now")), nullptr);
            const screens::Pair pair =
                screens::save(holder, QStringLiteral("shell-update-%1").arg(QString::fromUtf8(c.name)), {640, 120});
            // The banner builds its row again for a theme: the label on show now stands where both were.
            text = banner->findChild<QLabel*>(QStringLiteral("update-text"));
            ASSERT_NE(text, nullptr);
            EXPECT_GE(screens::textContrast(pair.light, text, holder), 4.5) << "light";
            EXPECT_GE(screens::textContrast(pair.dark, text, holder), 4.5) << "dark";
        }
        EXPECT_EQ(banner->findChild<QToolButton*>(QStringLiteral("update-close")) != nullptr, c.closable);
        // Each round needs a page of its own. Clearing the pointer keeps TearDown from deleting
        // this one twice.
        delete holder;
        holder = nullptr;
    }
}

TEST_F(UpdateBannerTest, CloseHidesTheBannerAndRemembersTheBuild) {
    state->updates().apply(answerFor(310, "https://e.org/s.exe", 0));
    show();
    auto* close = banner->findChild<QToolButton*>(QStringLiteral("update-close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Not now"));
    QTest::mouseClick(close, Qt::LeftButton);
    screens::settle();
    EXPECT_FALSE(banner->isVisible());
    const auto stored = test::await(secure->read(QStringLiteral("update.dismissed")));
    ASSERT_TRUE(stored.has_value());
    // Only the build and the colon are compared; what follows them is left open.
    EXPECT_TRUE(stored->startsWith(QStringLiteral("310:")));
}

}  // namespace
