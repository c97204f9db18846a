// People signed up on a devserver in this process, with a page stack to show the privacy screens on and
// the program's clock held by hand.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <memory>
#include <vector>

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
        for (std::unique_ptr<Device>& device : people) leave(device);
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    // A new account on the server, signed in on a device of its own, its user record loaded.
    // The fixture keeps it until the test ends.
    Device* person(const QString& username, const QString& name = {}) {
        auto device = std::make_unique<Device>(base());
        await(device->state->registerAccount("18+", name, "", "", "long enough", username));
        EXPECT_NE(device->state->session(), nullptr);
        if (Session* session = device->state->session()) {
            EXPECT_TRUE(waitUntil([&] { return session->user().has_value(); }, 10000));
        }
        people.push_back(std::move(device));
        return people.back().get();
    }
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }
    // Signs the device off as the program ends: its state disposed, the posted work of that run, the
    // device deleted with its deferred deletions, and the server's side of its connections closed.
    static void leave(std::unique_ptr<Device>& device) {
        if (!device) return;
        device->state->dispose();
        waitUntil([] { return false; }, 50);
        device.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        waitUntil([] { return false; }, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScreenTime time;
    dev::DevServer server;
    std::unique_ptr<Navigator> navigator;
    std::vector<std::unique_ptr<Device>> people;
};

}  // namespace test
