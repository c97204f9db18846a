// The permission front: the hint's wording, what a tap on it does for each kind of missing permission,
// and the desktop's platform, which has nothing to ask.
#include "core/notify/app_permissions.h"

#include <gtest/gtest.h>

#include "core/calls/call_ring.h"
#include "support/await.h"

namespace {

using test::await;

// The status comes in by value, so the coroutine keeps its own copy and a later change to the
// fixture's field cannot alter an answer already being given.
QCoro::Task<PermissionStatus> answer(PermissionStatus status) {
    co_return status;
}

TEST(AppPermissions, TheHintNamesWhatIsMissing) {
    // Granted permissions drop out of the text, while denied, blocked and limited ones are named.
    // A missing fullscreen has a sentence of its own when it stands alone, but joins the common
    // list as soon as another permission is missing too.
    const struct {
        PermissionStatus status;
        const char* text;
    } cases[] = {
        {{{"camera", "denied"}, {"microphone", "denied"}, {"notifications", "blocked"}},
         "Turn on the camera, the microphone and notifications for calls, voice notes and new-message alerts."},
        {{{"fullscreen", "denied"}, {"camera", "granted"}},
         "Calls on a locked phone is off: a call won't fill the screen until you allow it."},
        {{{"fullscreen", "denied"}, {"camera", "denied"}},
         "Turn on calls on a locked phone and the camera for calls, voice notes and new-message alerts."},
        {{{"photos", "limited"}}, "Turn on photos and videos for calls, voice notes and new-message alerts."},
        {{{"nearby", "denied"}, {"sensors", "denied"}},
         "Turn on nearby devices and sensors for calls, voice notes and new-message alerts."},
        {{}, ""},
        {{{"camera", "granted"}, {"microphone", "granted"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AppPermissions::barText(c.status), QString::fromUtf8(c.text)) << c.text;
}

// The counters run on through a test and are not reset between calls to fix(), so each expectation
// is a running total.
class AppPermissionsFix : public ::testing::Test {
protected:
    void SetUp() override {
        AppPermissions::Platform platform;
        // The field is read at the moment of the call, so a test can change status between two
        // calls to fix().
        platform.status = [this] { return answer(status); };
        platform.request = [this] {
            ++requests;
            return answer(requestAnswer);
        };
        platform.openSettings = [this] { ++settingsOpened; };
        platform.askFullScreen = [this] { ++fullScreenAsks; };
        AppPermissions::setPlatform(platform);
    }
    // The platform is static and its lambdas hold this fixture's address, so it has to be replaced
    // before the fixture is destroyed.
    void TearDown() override { AppPermissions::setPlatform(AppPermissions::desktopPlatform()); }

    PermissionStatus status;
    PermissionStatus requestAnswer;
    int requests = 0;
    int settingsOpened = 0;
    int fullScreenAsks = 0;
};

TEST_F(AppPermissionsFix, EachKindOfMissingPermissionHasItsWay) {
    status = {{"fullscreen", "denied"}, {"camera", "granted"}};
    await(AppPermissions::fix());
    EXPECT_EQ(fullScreenAsks, 1);
    EXPECT_EQ(requests, 0);

    // The camera could still be asked for, but one blocked permission sends the whole fix to the
    // settings and no request is made.
    status = {{"camera", "denied"}, {"notifications", "blocked"}};
    await(AppPermissions::fix());
    EXPECT_EQ(settingsOpened, 1) << "a blocked one only changes in the system settings";
    EXPECT_EQ(requests, 0);

    status = {{"camera", "denied"}, {"fullscreen", "denied"}};
    requestAnswer = {{"camera", "granted"}, {"fullscreen", "denied"}};
    await(AppPermissions::fix());
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(fullScreenAsks, 2) << "a full-screen refusal in the answer also asks the ringer";
}

TEST(AppPermissionsDesktop, NothingToAskAndNothingMissing) {
    // The ringer is one instance for the whole process and may hold requests from earlier tests,
    // so the size is compared with its value before.
    const int before = int(CallRing::instance().asked().size());
    EXPECT_TRUE(await(AppPermissions::status()).isEmpty());
    EXPECT_TRUE(await(AppPermissions::request()).isEmpty());
    await(AppPermissions::fix());
    AppPermissions::openSettings();
    EXPECT_EQ(await(AppPermissions::askBluetooth()), "granted");
    EXPECT_FALSE(AppPermissions::instance().missing());
    EXPECT_TRUE(AppPermissions::instance().last().isEmpty());
    EXPECT_EQ(int(CallRing::instance().asked().size()), before) << "the ringer is never asked";
}

}  // namespace
