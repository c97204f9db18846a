// The checks of a verified-tick request: a typed website reduced to its host, and the first problem of
// the form, with the e-mail address held to the company's own domain.
#include <gtest/gtest.h>

#include "core/channels/channel_tick.h"

namespace {

using channel_tick::siteHost;
using channel_tick::tickProblem;

TEST(ChannelTick, ATypedWebsiteGivesItsBareHostOrNothing) {
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"acme.com", QString("acme.com")},
        {"  HTTP://Acme.com/about?x=1 ", QString("acme.com")},
        {"https://www.acme.co.uk/shop", QString("acme.co.uk")},
        {"www.acme.com", QString("acme.com")},
        {"shop.acme-tools.com", QString("shop.acme-tools.com")},
        {"acme", std::nullopt},           // no dot
        {"acme.123", std::nullopt},       // numeric final part
        {"acme.c", std::nullopt},         // one-letter final part
        {"", std::nullopt},
        {"acme .com", std::nullopt},
        {"ftp://acme.com", std::nullopt},  // taken as a host named "ftp"
    };
    for (const auto& [typed, host] : cases) EXPECT_EQ(siteHost(typed), host) << typed.toStdString();
}

// Each failing row spoils one field and leaves the others valid, so the expected message can come
// from that field alone. A result without a value means the form may be sent.
TEST(ChannelTick, TheFirstProblemOfTheFormIsNamed) {
    struct Case {
        const char* company;
        const char* country;
        const char* email;
        const char* number;
        const char* website;
        std::optional<QString> problem;
    };
    const QString site = QStringLiteral("Enter the company's website, like northwind.co.uk.");
    // The name and number are judged after trimming: " A " is one letter and too short. An address
    // may sit at the host or below it, in any case, so Shop.ACME.com passes for acme.com. The
    // match needs a dot before the host and the host at the end: notacme.com and acme.com.evil.org
    // both fail. A malformed address gets a different message from one at a foreign domain.
    const std::vector<Case> cases = {
        {"Acme Ltd", "GB", "hello@acme.com", "01234567", "acme.com", std::nullopt},
        {"Acme Ltd", "gb", "Hello@Shop.ACME.com", "01234567", "https://www.acme.com/", std::nullopt},
        {" A ", "GB", "hello@acme.com", "1", "acme.com", QString("Enter the company's name.")},
        {"Acme", "GB", "hello@acme.com", "  ", "acme.com", QString("Enter the company number.")},
        {"Acme", "G", "hello@acme.com", "1", "acme.com", QString("Country: 2 letters, like GB.")},
        {"Acme", "G1", "hello@acme.com", "1", "acme.com", QString("Country: 2 letters, like GB.")},
        {"Acme", "GB", "hello@acme.com", "1", "acme", site},
        {"Acme", "GB", "@acme.com", "1", "acme.com", QString("Enter an email address at acme.com.")},
        {"Acme", "GB", "hello", "1", "acme.com", QString("Enter an email address at acme.com.")},
        {"Acme", "GB", "hello@notacme.com", "1", "acme.com",
         QString("Use an email address at acme.com, so we know it's the company's own.")},
        {"Acme", "GB", "hello@acme.com.evil.org", "1", "acme.com",
         QString("Use an email address at acme.com, so we know it's the company's own.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tickProblem(c.company, c.country, c.email, c.number, c.website), c.problem) << c.email << " " << c.website;
}

// The exact text is compared, so the field order matters too. All five values are trimmed, but
// just the country changes case: the website stays as typed, scheme and all, not reduced to its
// host, and the e-mail keeps its capitals.
TEST(ChannelTick, TheRequestIsTrimmedWithTheCountryInCapitals) {
    const Json form = channel_tick::tickForm(" Acme Ltd ", " 0123 ", " gb ", " https://www.acme.com/ ", " Hello@Acme.com ");
    EXPECT_EQ(form.dump(), R"({"company_name":"Acme Ltd","company_number":"0123","company_country":"GB",)"
                           R"("website":"https://www.acme.com/","email":"Hello@Acme.com"})");
}

}  // namespace
