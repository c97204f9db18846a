/*
 * Checks which links get a warning and its exact text, by parsing address strings with QUrl and
 * passing them to lookAlikeWarning. One table covers hidden hosts, numeric hosts, foreign letters
 * and imitated brands, and a second test fixes where the search through the host's labels ends.
 * The last test pins the helpers for folding, suffix and near-match. The texts are spelled out
 * here, so new wording must change both sides.
 */
#include <gtest/gtest.h>

#include "core/text/link_check.h"

using link_check::lookAlikeWarning;

namespace {
std::optional<QString> warn(const QString& address) {
    return lookAlikeWarning(QUrl(address));
}
const QString kNumeric = "Careful: this link goes to a number, not a site's name.";
const QString kLetters =
    "Careful: this address uses letters that look like others. It may not be the site it looks like.";
// Takes the brand's official domain, not the imitated one: arnazon.co.uk is expected to name
// amazon.com.
QString brand(const QString& domain) {
    return "Careful: this isn't " + domain + ". The address only looks like it.";
}
}  // namespace

TEST(LookAlike, WarningTable) {
    struct Case {
        QString address;
        std::optional<QString> warning;
    };
    // gooogle.com is one letter off and warns; gooogle1.com has an extra letter and an extra
    // digit, so it gets none.
    const QList<Case> cases{
        {"https://example.org/", std::nullopt},
        {"https://paypal.com@1.2.3.4/", "Careful: this link really goes to 1.2.3.4, not paypal.com."},
        {"https://Ann@Example.ORG/", "Careful: this link really goes to example.org, not Ann."},
        {"http://1.2.3.4/login", kNumeric},
        {"http://[2001:db8::1]/", kNumeric},
        {"https://xn--pypal-4ve.com/", kLetters},
        {"https://pаypal.com/", kLetters},  // a Cyrillic letter
        {"https://paypal.com/", std::nullopt},
        {"https://www.paypal.com/", std::nullopt},
        {"https://accounts.google.com/", std::nullopt},
        {"https://paypa1.com/", brand("paypal.com")},
        {"https://arnazon.co.uk/", brand("amazon.com")},
        {"https://gooogle.com/", brand("google.com")},
        {"https://goggle.com/", brand("google.com")},
        {"https://gogle.com/", brand("google.com")},
        {"https://gooogle1.com/", std::nullopt},
        {"https://applecare.com/", std::nullopt},
        {"https://apple-care.com/", brand("apple.com")},
        {"https://my_hsbc.example/", brand("hsbc.co.uk")},
        {"https://mypaypalhelp.net/", brand("paypal.com")},
        {"https://login.example.paypal/", brand("paypal.com")},
        {"https://quilvaret.app/c/x", std::nullopt},
        {"https://quilvaret-help.com/", brand("quilvaret.app")},
        {"ftp://paypa1.com/", std::nullopt},
        {"mailto:ann@paypa1.com", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(warn(c.address), c.warning) << c.address.toStdString();
}

TEST(LookAlike, OfficialDomainStopsTheWalk) {
    // Under google's own domain a label that imitates a later brand is not looked at.
    EXPECT_EQ(warn("https://netf1ix.google.com/"), std::nullopt);
    EXPECT_EQ(warn("https://netf1ix.example.com/"), brand("netflix.com"));
}

TEST(LookAlike, Helpers) {
    // Pairs fold as well as single characters: rn to m, vv to w, then 0, 1, 3, 5 and @ to o, l, e,
    // s and a.
    EXPECT_EQ(link_check::plain("rnvv0135@"), "mwolesa");
    EXPECT_TRUE(link_check::isOrUnder("a.b.paypal.com", "paypal.com"));
    // The suffix must begin at a dot, or notpaypal.com would pass as the real domain.
    EXPECT_FALSE(link_check::isOrUnder("notpaypal.com", "paypal.com"));
    // An exact match is not a near miss.
    EXPECT_FALSE(link_check::oneOff("google", "google"));
    EXPECT_TRUE(link_check::oneOff("googl", "google"));
    EXPECT_FALSE(link_check::oneOff("goo", "google"));
    EXPECT_EQ(link_check::brands().size(), 26);
}
