// The figures of the administrators' summary, the invite links' texts and which dashboard addresses
// are opened.
#include "core/settings/server_status.h"

#include <gtest/gtest.h>

#include "core/settings/invite_links.h"

namespace {

TEST(ServerStatus, BytesAndPercentagesReadAsTheDashboardShowsThem) {
    struct Case {
        double bytes;
        const char* text;
    };
    // Units are decimal: 1'234'567'890 bytes divided by 1e9 is 1.23, shown as 1.2 GB. Small
    // figures keep one decimal, zero included, while 12 and 999 are shown whole. The change to TB
    // comes at 1e12 exactly, where the decimal returns as 1.0.
    for (const Case& c : {Case{1'234'567'890, "1.2 GB"}, Case{12'345'678'901, "12 GB"}, Case{2'500'000'000'000, "2.5 TB"},
                          Case{0, "0.0 GB"}, Case{999'000'000'000, "999 GB"}, Case{1'000'000'000'000, "1.0 TB"}})
        EXPECT_EQ(server_status::gb(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    // Percentages follow the same pattern of one decimal for small figures, and 120 passes through
    // without being capped at 100.
    EXPECT_EQ(server_status::percent(3.14), QStringLiteral("3.1%"));
    EXPECT_EQ(server_status::percent(42.4), QStringLiteral("42%"));
    EXPECT_EQ(server_status::percent(120), QStringLiteral("120%"));
    EXPECT_EQ(server_status::percent(0), QStringLiteral("0.0%"));
}

TEST(ServerStatus, LevelsAndStatesMapToTheirColourWords) {
    EXPECT_EQ(server_status::colourWord("critical"), "critical");
    EXPECT_EQ(server_status::colourWord("warning"), "warning");
    EXPECT_EQ(server_status::colourWord("cleanup"), "warning");
    EXPECT_EQ(server_status::colourWord("ok"), "ok");
    EXPECT_EQ(server_status::colourWord("unknown"), "");
    EXPECT_EQ(server_status::colourWord("info"), "");
    // The two mappings part at "info": it has no colour as a level, but as an alert it reads as
    // "ok".
    EXPECT_EQ(server_status::alertWord("info"), "ok");
    EXPECT_EQ(server_status::alertWord("cleanup"), "warning");
}

TEST(ServerStatus, MissingPartsReadAsEmptyAndZero) {
    // The summary is malformed on purpose: traffic is a number where an object belongs, and
    // devices is a string where a number belongs. Both read like missing entries, as an empty part
    // and as "0". The whole double 2.0 prints without a decimal.
    const Json summary = Json::parse(R"({"traffic": 5, "counts": {"users": 12, "groups": 2.0, "devices": "x"}})");
    EXPECT_TRUE(server_status::part(summary, "traffic").empty());
    EXPECT_TRUE(server_status::part(summary, "disk").empty());
    const Json& counts = server_status::part(summary, "counts");
    EXPECT_EQ(server_status::count(counts, "users"), "12");
    EXPECT_EQ(server_status::count(counts, "groups"), "2");
    EXPECT_EQ(server_status::count(counts, "devices"), "0");
    EXPECT_EQ(server_status::count(counts, "banned"), "0");
}

TEST(ServerStatus, OnlyAWebAddressOfTheDashboardIsOpened) {
    // Reading the text and judging the address are separate steps. The first asks just for a
    // string, so "x" comes through, and it is webAddress that turns down what mustn't be opened.
    EXPECT_EQ(server_status::dashboardText(Json::parse(R"({"dashboard_url": 7})")), std::nullopt);
    EXPECT_EQ(server_status::dashboardText(Json::object()), std::nullopt);
    EXPECT_EQ(server_status::dashboardText(Json::parse(R"({"dashboard_url": "x"})")), std::optional<QString>("x"));
    for (const char* good : {"https://admin.example.org/board", "http://10.0.0.5:8080/", "HTTPS://Example.org"})
        EXPECT_TRUE(server_status::webAddress(QString::fromLatin1(good)).has_value()) << good;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "example.org/board",
                            "https://", "", "mailto:admin@example.org", "smb://share/x"})
        EXPECT_FALSE(server_status::webAddress(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST(InviteLinks, TheUsesLineCountsAgainstTheLimitWhenThereIsOne) {
    // A missing count reads as 0, and a max_uses of null means no limit, just like an absent one.
    // Without a limit the noun follows the number: "1 time", but "0 times" and "3 times".
    EXPECT_EQ(invite_links::usedLine(Json{{"uses", 3}}), QStringLiteral("Used 3 times"));
    EXPECT_EQ(invite_links::usedLine(Json{{"uses", 3}, {"max_uses", 10}}), QStringLiteral("Used 3 of 10 times"));
    EXPECT_EQ(invite_links::usedLine(Json{{"url", "https://q.example/i/a"}}), QStringLiteral("Used 0 times"));
    EXPECT_EQ(invite_links::usedLine(Json{{"uses", 1}, {"max_uses", nullptr}}), QStringLiteral("Used 1 time"));
    EXPECT_EQ(invite_links::joinText("https://q.example/i/a"), QStringLiteral("Join me on Quilvaret: https://q.example/i/a"));
}

}  // namespace
