#include "core/app/desktop_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantMap>

#include "core/notify/notifier.h"
#include "support/await.h"
#include "support/desktop_doubles.h"

namespace {

class DesktopWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        DesktopWindow::resetForTests();
        Notifier::setInFront(true);
        channel = std::make_shared<test::FakeDesktopChannel>();
        DesktopWindow::setChannel(channel);
    }
    void TearDown() override {
        DesktopWindow::resetForTests();
        Notifier::setInFront(true);
    }
    std::shared_ptr<test::FakeDesktopChannel> channel;
};

TEST_F(DesktopWindowTest, StateAnswerIsTakenOverByItsRules) {
    channel->answers["state"] = QVariantMap{{"keepRunning", QVariant()}, {"startWithWindows", QVariant()},
                                            {"visible", true}};
    test::await(DesktopWindow::init());
    EXPECT_TRUE(DesktopWindow::keepRunning());
    EXPECT_FALSE(DesktopWindow::startWithWindows());
    EXPECT_FALSE(DesktopWindow::hidden());

    channel->answers["state"] = QVariantMap{{"keepRunning", false}, {"startWithWindows", true}, {"visible", false}};
    test::await(DesktopWindow::init());
    EXPECT_FALSE(DesktopWindow::keepRunning());
    EXPECT_TRUE(DesktopWindow::startWithWindows());
    EXPECT_TRUE(DesktopWindow::hidden());
    EXPECT_FALSE(Notifier::inFront());
}

TEST_F(DesktopWindowTest, StateThatIsNoMapOrFailsChangesNothing) {
    test::await(DesktopWindow::setKeepRunning(false));
    test::await(DesktopWindow::setStartWithWindows(true));
    for (const bool fail : {false, true}) {
        channel->answers["state"] = QVariantList{true};
        if (fail) channel->failing << "state";
        EXPECT_NO_THROW(test::await(DesktopWindow::init()));
        EXPECT_FALSE(DesktopWindow::keepRunning());
        EXPECT_TRUE(DesktopWindow::startWithWindows());
        EXPECT_FALSE(DesktopWindow::hidden());
    }
    // The settings travel to the runner after they are stored.
    ASSERT_EQ(channel->count("setKeepRunning"), 1);
    EXPECT_EQ(channel->calls[0].second.toMap().value("on"), QVariant(false));
}

TEST_F(DesktopWindowTest, VisibleCallsHideUnlessExactlyTrueAndShowingDoesNotRaiseInFront) {
    test::await(DesktopWindow::init());
    QSignalSpy spy(&DesktopWindow::notifier(), &DesktopWindowSignals::hiddenChanged);
    channel->send("visible", QVariant());
    EXPECT_TRUE(DesktopWindow::hidden());
    EXPECT_FALSE(Notifier::inFront());
    channel->send("visible", QString("true"));
    EXPECT_TRUE(DesktopWindow::hidden());
    EXPECT_EQ(spy.count(), 1);  // no change, no news
    channel->send("elsewhere", true);
    EXPECT_TRUE(DesktopWindow::hidden());

    test::await(DesktopWindow::show());
    EXPECT_FALSE(DesktopWindow::hidden());
    EXPECT_FALSE(Notifier::inFront());
    channel->send("visible", false);
    DesktopWindow::lifecycle("inactive");
    EXPECT_TRUE(DesktopWindow::hidden());
    DesktopWindow::lifecycle("resumed");
    EXPECT_FALSE(DesktopWindow::hidden());

    channel->send("visible", false);
    test::await(DesktopWindow::attention());
    EXPECT_FALSE(DesktopWindow::hidden());
    EXPECT_EQ(channel->calls.last().second.toMap().value("attention"), QVariant(true));
}

TEST_F(DesktopWindowTest, ClipboardAnswersAreChecked) {
    channel->answers["clipboardFiles"] = QVariantList{"/home/a/b.png", "", 12};
    EXPECT_EQ(test::await(DesktopWindow::clipboardFiles()), QStringList{"/home/a/b.png"});
    channel->answers["clipboardFiles"] = QString("/home/a/b.png");
    EXPECT_TRUE(test::await(DesktopWindow::clipboardFiles()).isEmpty());
    channel->answers["clipboardImage"] = QByteArray();
    EXPECT_FALSE(test::await(DesktopWindow::clipboardImage()));
    channel->answers["clipboardImage"] = QByteArray("\x89PNG", 4);
    EXPECT_EQ(test::await(DesktopWindow::clipboardImage()), QByteArray("\x89PNG", 4));
    channel->failing << "clipboardFiles" << "clipboardImage";
    EXPECT_TRUE(test::await(DesktopWindow::clipboardFiles()).isEmpty());
    EXPECT_FALSE(test::await(DesktopWindow::clipboardImage()));
    // Without any runner every call still ends quietly.
    DesktopWindow::setChannel(nullptr);
    EXPECT_NO_THROW(test::await(DesktopWindow::quit()));
}

TEST_F(DesktopWindowTest, OverlaySendsPathOrNullWithLabel) {
    test::await(DesktopWindow::overlay(std::nullopt, "Quilvaret", 0));
    test::await(DesktopWindow::overlay(QString("/c/badge-1.ico"), "Quilvaret: 1 unread message", 1));
    ASSERT_EQ(channel->count("overlay"), 2);
    const QVariantMap none = channel->calls[0].second.toMap();
    EXPECT_TRUE(none.contains("path"));
    EXPECT_TRUE(none.value("path").isNull());
    EXPECT_EQ(none.value("label").toString(), "Quilvaret");
    EXPECT_EQ(channel->calls[1].second.toMap().value("path").toString(), "/c/badge-1.ico");
}

}  // namespace
