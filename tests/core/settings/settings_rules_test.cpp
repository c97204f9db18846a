// The settings' rules: the account's name and server texts, the subtitles that follow a setting, and the
// hub's layout for a window's size.
#include "core/settings/settings_rules.h"

#include <gtest/gtest.h>

#include "core/app/app_state.h"

namespace {

// Builds an account in which just the server and the name vary, because the rules below depend on
// those; passing std::nullopt gives an account with no name.
Account accountOn(const QString& server, std::optional<QString> name = QStringLiteral("Alice")) {
    return Account(server, 1, QStringLiteral("alice"), std::move(name), 11, QStringLiteral("token"));
}

TEST(SettingsRules, OtherServerNamesOnlyHostsThatAreNotHome) {
    const QString builtIn = QStringLiteral("https://chat.home.example");
    struct Case {
        const char* server;
        const char* suffix;
    };
    // Hosts are compared without port, path or letter case, so the built-in host on port 8443 is
    // still home. The quilvaret.app hosts count as home too, although the built-in address here is
    // a different one. Other hosts are named without their port. An address that can't be parsed,
    // such as the one with an unclosed bracket, gives no suffix.
    const Case cases[] = {
        {"https://chat.home.example", ""},
        {"https://chat.home.example:8443/api", ""},
        {"https://quilvaret.app", ""},
        {"https://www.quilvaret.app", ""},
        {"https://WWW.Quilvaret.App", ""},
        {"https://msg.example.org:8443", " · msg.example.org"},
        {"http://10.0.0.5", " · 10.0.0.5"},
        {"http://[::1", ""},
        {"", ""},
    };
    // The suffix holds a middle dot, which is two bytes in UTF-8; reading it as Latin-1 would turn
    // it into two characters and the comparison would fail.
    for (const Case& c : cases)
        EXPECT_EQ(settings::otherServer(accountOn(QString::fromUtf8(c.server)), builtIn), QString::fromUtf8(c.suffix))
            << c.server;
}

TEST(SettingsRules, NamesAndSubtitles) {
    EXPECT_TRUE(settings::hasName(accountOn("https://a", QStringLiteral("Al"))));
    EXPECT_FALSE(settings::hasName(accountOn("https://a", QStringLiteral("  \t"))));
    EXPECT_FALSE(settings::hasName(accountOn("https://a", std::nullopt)));
    EXPECT_EQ(settings::addAccountTitle(2), QStringLiteral("Add another account (2 of 5)"));
    EXPECT_EQ(settings::signOutTitle(QStringLiteral("bob.ray")), QStringLiteral("Sign out @bob.ray?"));

    LockConfig lock;
    EXPECT_EQ(settings::appLockLine(lock), QStringLiteral("Off"));
    // copyWith keeps the fields it isn't given. The lock is enabled once here and stays so through
    // the later copies, which is why they don't read "Off" although they never mention it.
    lock = lock.copyWith({.enabled = true, .method = QStringLiteral("pattern"), .biometric = true});
    EXPECT_EQ(settings::appLockLine(lock), QStringLiteral("Pattern + fingerprint"));
    lock = lock.copyWith({.method = QStringLiteral("pin"), .biometric = false});
    EXPECT_EQ(settings::appLockLine(lock), QStringLiteral("PIN"));
    // A method without a text of its own, here "face", is shown as PIN.
    lock = lock.copyWith({.method = QStringLiteral("face"), .biometric = true});
    EXPECT_EQ(settings::appLockLine(lock), QStringLiteral("PIN + fingerprint"));

    const QString young = QStringLiteral("Optional. People you don't know can't find you. Share your link or QR code with friends.");
    const QString grown = QStringLiteral("Optional: lets people who have your number find you");
    // Just the boolean true selects the text for the young. The string "true" and an account that
    // isn't loaded both get the other one.
    EXPECT_EQ(settings::phoneLine(Json{{"under_18", true}}), young);
    EXPECT_EQ(settings::phoneLine(Json{{"under_18", "true"}}), grown);
    EXPECT_EQ(settings::phoneLine(Json{{"under_18", false}}), grown);
    EXPECT_EQ(settings::phoneLine(std::nullopt), grown);

    EXPECT_EQ(settings::reportLine(false), QStringLiteral("Tell us what went wrong. Add a picture if it helps."));
    EXPECT_EQ(settings::reportLine(true), QStringLiteral("Tell us what went wrong. Add a picture if it helps. The red bug "
                                                         "button adds one of the screen: click X to leave it out."));

    EXPECT_TRUE(settings::isAdmin(Json{{"is_admin", true}}));
    // The administrator check is stricter than Policy::flag: "true" and 1 are accepted there but
    // refused here, so a loosely typed answer doesn't reveal administrators' rows.
    for (const Json& user : {Json{{"is_admin", "true"}}, Json{{"is_admin", 1}}, Json{{"is_admin", false}}, Json::object()})
        EXPECT_FALSE(settings::isAdmin(user)) << user.dump();
    EXPECT_FALSE(settings::isAdmin(std::nullopt));

    EXPECT_FALSE(settings::showServerRow(accountOn("https://chat.home.example"), "https://chat.home.example"));
    EXPECT_TRUE(settings::showServerRow(accountOn("https://msg.example.org"), "https://chat.home.example"));
}

TEST(SettingsRules, HubLayoutFollowsTheRoomItHas) {
    // One account that does not administer: the header and the hidden chats, one group of eight tiles.
    const settings::HubShape shape{.head = true, .groups = 1, .tiles = 8};
    // This estimate is the height at which the layout cases below turn: at a width of 720, a
    // window 701 high is too low for the content and one 702 high has room for it.
    EXPECT_EQ(settings::hubEstimate(shape), 702);
    EXPECT_EQ(settings::hubEstimate({.head = false, .groups = 2, .tiles = 3}), 12 + 140 + 192);
    struct Case {
        int width;
        int height;
        settings::HubLayout layout;
    };
    // Below a width of 720 the plain 640 layout stays, even at a height of 300. From 720 on, a
    // window lower than the estimate sets both flags and widens to 960. With enough height, the
    // first flag alone is set from a width of 1000, so 999 and 1000 differ at the same height of
    // 900.
    const Case cases[] = {
        {800, 900, {false, false, 640}},
        {800, 600, {true, true, 960}},
        {1200, 900, {true, false, 760}},
        {1200, 600, {true, true, 960}},
        {719, 300, {false, false, 640}},
        {720, 701, {true, true, 960}},
        {720, 702, {false, false, 640}},
        {999, 900, {false, false, 640}},
        {1000, 900, {true, false, 760}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings::hubLayout(c.width, c.height, shape), c.layout) << c.width << "x" << c.height;
}

}  // namespace
