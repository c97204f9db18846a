// People signed up on a devserver in this process, with a page stack to show the privacy screens on and
// the program's clock held by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/app/app_state.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"

namespace test {

class PrivacyDevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        server.state().puzzleBits = 0;
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    // The pages go before the people whose sessions they show.
    void TearDown() override {
        navigator.reset();
        hideToasts();
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    // A new account on the server, signed in on a device of its own, its user record loaded.
    std::unique_ptr<Device> person(const QString& username, const QString& name = {}) {
        auto device = std::make_unique<Device>(base());
        await(device->state->registerAccount("18+", name, "", "", "long enough", username));
        EXPECT_NE(device->state->session(), nullptr);
        if (Session* session = device->state->session()) {
            EXPECT_TRUE(waitUntil([&] { return session->user().has_value(); }, 10000));
        }
        return device;
    }
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }

    ScreenTime time;
    dev::DevServer server;
    std::unique_ptr<Navigator> navigator;
};

}  // namespace test
