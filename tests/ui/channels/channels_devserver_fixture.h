// People on the local server for the channel screens' tests: the channel link look-ups are forgotten
// around each test, the channel screen's hooks are put back after it, and widgets are found and tapped
// where they show.
#pragma once

#include <QString>
#include <QWidget>

#include "core/channels/channel_lookups.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/shown_widgets.h"
#include "ui/settings/privacy_fixture.h"

namespace test {

class ChannelsDevServerTest : public PrivacyDevServerTest {
protected:
    void SetUp() override {
        PrivacyDevServerTest::SetUp();
        channel_links::forgetLookups();
    }
    void TearDown() override {
        PrivacyDevServerTest::TearDown();
        channel_links::forgetLookups();
        channel_screens::channelScreen() = nullptr;
        ChannelScreen::pickFiles() = {};
    }
    template <class T = QWidget>
    T* shown(const QString& name) const {
        return shownIn<T>(navigator.get(), name);
    }
    void click(const QString& name, int timeoutMs = 10000) { tapShown(navigator.get(), name, timeoutMs); }
};

}  // namespace test
