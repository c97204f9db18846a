// Ann and Bob in a direct chat on the devserver hosted in-process, each with a one-to-one call engine that
// hears the call signals through the devserver (the test keeps a copy of each), both sessions pulling all
// the time, the engines' clock driven by hand and the media on loopback with fake devices.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTimer>
#include <map>
#include <vector>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/rtc_support.h"
#include "support/devserver_people.h"

namespace rtctest {

class CallPairTest : public test::DevServerPeopleTest {
protected:
    test::Side ann, bob;
    qint64 chatId = 0;
    QTimer pump;
    // Every "call" signal each side received, in order.
    std::map<test::Side*, std::vector<Json>> received;

    // The devices both sides capture from.
    virtual std::vector<rtc::FakeDevice> devices() const = 0;

    static void SetUpTestSuite() {
        useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        rtc::MediaDevices::setFakeDevices(devices());
        chatId = annAndBobInADirectChat(ann, bob);
        ClockTimer::useManualTimeForTest(true);
        for (test::Side* side : {&ann, &bob}) {
            callsFor(*side->session);
            Session::CallHook toEngine = side->session->onCallSignal;
            side->session->onCallSignal = [this, side, toEngine](qint64 chat, std::optional<qint64> sender, bool mine,
                                                                 Json payload) {
                received[side].push_back(payload);
                toEngine(chat, sender, mine, std::move(payload));
            };
        }
        QObject::connect(&pump, &QTimer::timeout, [this] {
            for (test::Side* side : {&ann, &bob})
                if (side->session) runDetached(side->session->pull(0), nullptr);
        });
        pump.start(20);
    }

    void TearDown() override {
        pump.stop();
        ClockTimer::useManualTimeForTest(false);
        for (test::Side* side : {&bob, &ann}) closeSide(*side);
        expectMediaEnded();
        DevServerPeopleTest::TearDown();
    }

    static CallManager& engine(test::Side& side) { return callsFor(*side.session); }

    QStringList kindsReceived(test::Side& side) {
        QStringList kinds;
        for (const Json& payload : received[&side]) kinds << json::string(payload, "k");
        return kinds;
    }
};

}  // namespace rtctest
