// Contact matching over a scripted server: numbers in one international form, batches of lookups, the
// first answer for a username, announcing newcomers, failures that keep the last result, the due test,
// and the stored state read back. The address book is a fixed test source; the desktop's has none.
#include "core/contacts/contacts_finder.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"

namespace {

using test::await;
using test::Reply;

// A fixed address book.
class ListedContacts : public DeviceContacts {
public:
    // Passing false for allowed plays a user who refused access to the address book.
    explicit ListedContacts(QList<PhoneContact> entries, bool allowed = true)
        : entries(std::move(entries)), allowed(allowed) {}
    QCoro::Task<bool> hasPermission() override { co_return allowed; }
    QCoro::Task<QList<PhoneContact>> read() override {
        // Lets a test prove that the address book was not touched at all.
        ++reads;
        // A copy is handed out, so the entries are still there for the next check.
        QList<PhoneContact> out = entries;
        co_return out;
    }
    QList<PhoneContact> entries;
    bool allowed;
    int reads = 0;
};

const QString kLookup = QStringLiteral("/api/v1/contacts/lookup");

// Builds a lookup reply from pairs of username and phone, in the order given. The display name is
// null, so a match's label comes from the address book entry or, failing that, from the username.
Json answerFor(const QList<std::pair<QString, QString>>& usernameAndPhone) {
    Json matches = Json::array();
    for (const auto& [username, phone] : usernameAndPhone)
        matches.push_back(Json{{"username", username}, {"phone", phone}, {"display_name", nullptr}});
    return Json{{"matches", matches}};
}

class ContactsFinderTest : public test::SessionHarness {
protected:
    void SetUp() override { openSession(QStringLiteral("contacts")); }

    // A finder over the address book with matching switched on (or not) in the store.
    ContactsFinder& finder(QList<PhoneContact> entries, bool on = true, bool allowed = true) {
        // With on false the key is left as it is, not set to false, so this counts as switched off
        // only in a store where it was never written.
        if (on) await(store->setMeta(QString::fromLatin1(ContactsFinder::kEnabledKey), Json(true)));
        // The test keeps its own share of the address book to look at the read count and to build
        // further finders on it.
        book = std::make_shared<ListedContacts>(std::move(entries), allowed);
        // A second call destroys the finder made before, so a reference from an earlier call must
        // not be used afterwards.
        made = std::make_unique<ContactsFinder>(*session, book);
        // A fixed dial code makes national numbers come out the same on every machine: "07700
        // 900001" becomes "+447700900001".
        made->dialCode = [] { return std::optional<QString>(QStringLiteral("44")); };
        return *made;
    }
    // Gives the numbers sent in one lookup, in the order sent. The index counts from 0 over the
    // requests recorded since the last server reset and must be in range.
    QStringList sentPhones(int request) {
        QStringList out;
        const QList<test::Request> asked = server.requests("POST", kLookup);
        const Json body = asked.at(request).json();
        for (const Json& phone : body["phones"]) out << phone.get<QString>();
        return out;
    }

    std::shared_ptr<ListedContacts> book;
    std::unique_ptr<ContactsFinder> made;
};

TEST(ContactsFinderRules, NumbersComeToOneInternationalForm) {
    const std::optional<QString> gb = QStringLiteral("44");
    // "020 7946 0018" loses its leading zero and gets +44, while a leading 00 acts as + and needs
    // no dial code. With neither prefix nor dial code, "020-7946/0018" has no country and gives
    // nothing. The bare runs of five and fifteen digits give nothing even with a dial code, and
    // neither does a zero right after the +.
    const struct {
        const char* typed;
        std::optional<QString> dialCode;
        std::optional<QString> expected;
    } cases[] = {
        {"+44 (0)20 7946 0018", gb, QStringLiteral("+4402079460018")},  // the (0) stays: only its brackets go
        {"020 7946 0018", gb, QStringLiteral("+442079460018")},
        {"0044 20 7946 0018", std::nullopt, QStringLiteral("+442079460018")},
        {"020-7946/0018", std::nullopt, std::nullopt},
        {"+1 (415) 555.0100", std::nullopt, QStringLiteral("+14155550100")},
        {"12345", gb, std::nullopt},
        {"123456789012345", gb, std::nullopt},
        {"+0123456789", gb, std::nullopt},
        {"07700 900123", gb, QStringLiteral("+447700900123")},
        {"call me", gb, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContactsFinder::normalisePhone(QString::fromUtf8(c.typed), c.dialCode), c.expected) << c.typed;
}

TEST(ContactsFinderRules, DialCodesFollowTheAliasesThenTheTable) {
    EXPECT_EQ(ContactsFinder::dialCodeFor("GB"), QStringLiteral("44"));
    // The table lookup ignores case, unlike the alias step before it, which is why "gb" works and
    // "dd" does not.
    EXPECT_EQ(ContactsFinder::dialCodeFor("gb"), QStringLiteral("44"));
    EXPECT_EQ(ContactsFinder::dialCodeFor("HK"), QStringLiteral("852"));
    // An alias swaps an old country code for the current one before the table is read, so DD ends
    // at Germany's 49 and FX at France's 33.
    EXPECT_EQ(ContactsFinder::dialCodeFor("DD"), QStringLiteral("49"));
    EXPECT_EQ(ContactsFinder::dialCodeFor("FX"), QStringLiteral("33"));
    EXPECT_EQ(ContactsFinder::dialCodeFor("dd"), std::nullopt) << "aliases apply to the code as given";
    EXPECT_EQ(ContactsFinder::dialCodeFor("BU"), std::nullopt) << "MM has no row";
    EXPECT_EQ(ContactsFinder::dialCodeFor("XX"), std::nullopt);
    EXPECT_EQ(ContactsFinder::dialCodeFor(""), std::nullopt);
}

TEST(ContactsFinderRules, LabelsAndJoinedLines) {
    // The label is the first of three that is not blank: the name in the address book, the display
    // name, then the username with an @. The first two are trimmed, so a name of one space counts
    // as none.
    const ContactMatch named{QStringLiteral("  Ann  "), QStringLiteral("ann"), QStringLiteral("Ann B"), {}};
    const ContactMatch shown{QStringLiteral(" "), QStringLiteral("bo"), QStringLiteral(" Bo "), {}};
    const ContactMatch bare{QString(), QStringLiteral("cy"), std::nullopt, {}};
    EXPECT_EQ(ContactsFinder::label(named), "Ann");
    EXPECT_EQ(ContactsFinder::label(shown), "Bo");
    EXPECT_EQ(ContactsFinder::label(bare), "@cy");
    EXPECT_EQ(ContactsFinder::joinedLine({named}), "Ann from your contacts joined Quilvaret. Say hi from New chat.");
    // The first match is named and the rest are counted as size minus one, with "other" in the
    // singular for exactly one. Two or more also change the closing hint.
    EXPECT_EQ(ContactsFinder::joinedLine({named, shown}),
              "Ann and 1 other from your contacts joined Quilvaret. See them in New chat > My contacts.");
    // Four entries give "3 others" although one match is in the list twice: the line counts what
    // it is given and removes no duplicates.
    EXPECT_EQ(ContactsFinder::joinedLine({bare, named, shown, bare}),
              "@cy and 3 others from your contacts joined Quilvaret. See them in New chat > My contacts.");
}

TEST(ContactsFinderRules, MatchesRoundTripAndRejectBadValues) {
    const ContactMatch with{QStringLiteral("Ann"), QStringLiteral("ann"), QStringLiteral("Ann B"), QStringLiteral("+44")};
    EXPECT_EQ(with.toJson(), (Json{{"n", "Ann"}, {"u", "ann"}, {"d", "Ann B"}, {"p", "+44"}}));
    EXPECT_EQ(ContactMatch::fromJson(with.toJson()), with);
    const ContactMatch without{QString(), QStringLiteral("bo"), std::nullopt, QString()};
    // A missing display name is left out of the JSON, not written as null.
    EXPECT_FALSE(without.toJson().contains("d"));
    // Absent name and phone read back as empty strings; only the username is required.
    EXPECT_EQ(ContactMatch::fromJson(Json{{"u", "bo"}}), without);
    EXPECT_EQ(ContactMatch::fromJson(Json{{"u", 5}}), std::nullopt);
    EXPECT_EQ(ContactMatch::fromJson(Json::array()), std::nullopt);
    // A display name of the wrong type throws, while a bad username merely gives no match. Readers
    // of a stored list therefore skip the one and are stopped by the other.
    EXPECT_THROW(ContactMatch::fromJson(Json{{"u", "x"}, {"d", 3}}), std::runtime_error);
}

TEST_F(ContactsFinderTest, DuplicatesGoOnceAndTheFirstAnswerForAUsernameWins) {
    // The reply repeats ann under a second number and adds a number that was never sent, to show
    // which answer wins and what a match without an entry looks like.
    server.on("POST", kLookup, Reply::json(answerFor({{"ann", "+447700900001"},
                                                      {"zed", "+447700900002"},
                                                      {"ann", "+447700900003"},
                                                      {"ghost", "+15550000000"}})));
    // Five numbers are listed, but "+447700900001" is the normalised form of Zoe's first and "12"
    // is no usable number, so three are left to send.
    ContactsFinder& contacts = finder({{QStringLiteral("Zoe"), {"07700 900001", "07700 900002"}, {}},
                                       {QStringLiteral("Second"), {"+447700900001", "0044 7700 900003"}, {}},
                                       {QStringLiteral("Nameless"), {"12"}, {}}});
    const QList<ContactMatch> found = await(contacts.check());
    ASSERT_EQ(server.count("POST", kLookup), 1);
    // The numbers go out in address book order, each at its first place.
    EXPECT_EQ(sentPhones(0), (QStringList{"+447700900001", "+447700900002", "+447700900003"}));
    ASSERT_EQ(found.size(), 3);
    // Sorted by label in lower case: "", i.e. "@ghost", then "zoe" twice (stable).
    EXPECT_EQ(found[0].username, "ghost");
    EXPECT_EQ(found[0].name, "") << "a number the server made up has no entry";
    EXPECT_EQ(found[1].username, "ann");
    EXPECT_EQ(found[1].name, "Zoe") << "the first entry's name";
    EXPECT_EQ(found[1].phone, "+447700900001");
    EXPECT_EQ(found[2].username, "zed");
    // Exact equality works because the test clock stands still until a test sets it.
    EXPECT_EQ(contacts.lastChecked(), Clock::now());
    EXPECT_EQ(session->notice(), std::nullopt) << "the first check ever announces nobody";
    EXPECT_FALSE(contacts.checking());
    EXPECT_EQ(contacts.problem(), std::nullopt);
}

TEST_F(ContactsFinderTest, FiveThousandNumbersGoInTenBatchesAndAFailureKeepsTheLastResult) {
    QList<PhoneContact> entries;
    // Padding to five digits keeps the numbers distinct and equally long, from +447700900000 for
    // P0 up to +447700905199 for P5199.
    for (int i = 0; i < 5200; ++i)
        entries.append({QStringLiteral("P%1").arg(i), {QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0'))}, {}});
    // Each batch is answered with one username built from its first number, so the number of
    // matches equals the number of batches answered.
    server.on("POST", kLookup, [](const test::Request& request) {
        const QString first = request.json()["phones"][0].get<QString>();
        return Reply::json(answerFor({{"u" + first, first}}));
    });
    ContactsFinder& contacts = finder(entries);
    const QList<ContactMatch> found = await(contacts.check());
    // Ten batches of 500 make 5000, so the last 200 of the 5200 numbers are not looked up. The
    // last one sent is P4999, +447700904999.
    ASSERT_EQ(server.count("POST", kLookup), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(sentPhones(i).size(), 500);
    EXPECT_EQ(sentPhones(9).last(), "+447700904999");
    EXPECT_EQ(found.size(), 10);
    const std::optional<QDateTime> firstCheck = contacts.lastChecked();

    // The third batch fails: the matches and the time of the last check stay.
    server.reset();
    // The reset also cleared the request count. Two empty successes come before the failure, so a
    // check that applied each batch as it arrived would have lost matches by then.
    server.onSequence("POST", kLookup,
                      {Reply::json(answerFor({})), Reply::json(answerFor({})), Reply::json(Json{{"message", "no"}}, 500)});
    // Without moving the clock, a last check time wrongly updated by the failed run would equal
    // the old one and go unnoticed.
    Clock::setNowForTest(Clock::now().addDays(2));
    const QList<ContactMatch> after = await(contacts.check());
    EXPECT_EQ(server.count("POST", kLookup), 3) << "batches go one after the other and stop at a failure";
    EXPECT_EQ(after, found);
    EXPECT_EQ(contacts.lastChecked(), firstCheck);
    EXPECT_EQ(contacts.problem(), QString::fromUtf8(ContactsFinder::kCheckFailed));
    // The busy flag must come down on the failure path too.
    EXPECT_FALSE(contacts.checking());
}

TEST_F(ContactsFinderTest, NewcomersAreAnnouncedAfterTheFirstCheck) {
    ContactsFinder& contacts = finder({{QStringLiteral("Ann"), {"+447700900001"}, {}},
                                       {QStringLiteral("Bo"), {"+447700900002"}, {}},
                                       {QStringLiteral("Cy"), {"+447700900003"}, {}},
                                       {QStringLiteral("Di"), {"+447700900004"}, {}},
                                       {QStringLiteral("Ed"), {"+447700900005"}, {}}});
    // Five numbers fit in one batch, so each check uses up one reply. The rounds are: ann; ann and
    // bo; bo and cy; all five.
    server.onSequence("POST", kLookup,
                      {Reply::json(answerFor({{"ann", "+447700900001"}})),
                       Reply::json(answerFor({{"ann", "+447700900001"}, {"bo", "+447700900002"}})),
                       Reply::json(answerFor({{"bo", "+447700900002"}, {"cy", "+447700900003"}})),
                       Reply::json(answerFor({{"ann", "+447700900001"}, {"bo", "+447700900002"},
                                              {"cy", "+447700900003"}, {"di", "+447700900004"},
                                              {"ed", "+447700900005"}}))});
    await(contacts.check());
    EXPECT_EQ(session->notice(), std::nullopt);
    await(contacts.check());
    EXPECT_EQ(session->notice(), "Bo from your contacts joined Quilvaret. Say hi from New chat.");
    // The argument turns off the announcement, not the update: cy joins the stored matches here
    // and so is no newcomer in the next check.
    await(contacts.check(false));
    EXPECT_EQ(session->notice(), "Bo from your contacts joined Quilvaret. Say hi from New chat.")
        << "without announcing, Cy's arrival is not told";
    // Newcomers are measured against the last result only, not against everyone ever seen. The
    // last result was bo and cy, so ann, di and ed are new, and the first by label is named.
    await(contacts.check());
    EXPECT_EQ(session->notice(),
              "Ann and 2 others from your contacts joined Quilvaret. See them in New chat > My contacts.")
        << "Ann dropped out and came back; Di and Ed are new";
}

TEST_F(ContactsFinderTest, NoNumbersSendNothingButStoreTheCheck) {
    // An entry with only an e-mail address has nothing to look up, yet the check counts as done:
    // an empty result and its time are stored.
    ContactsFinder& contacts = finder({{QStringLiteral("Mail only"), {}, {"a@example.org"}}});
    EXPECT_TRUE(await(contacts.check()).isEmpty());
    EXPECT_EQ(server.count("POST", kLookup), 0);
    // The matches are stored as a string holding JSON text, not as a JSON array; values written by
    // the tests below have the same form.
    EXPECT_EQ(await(store->meta(QString::fromLatin1(ContactsFinder::kMatchesKey))), Json("[]"));
    EXPECT_EQ(await(store->meta(QString::fromLatin1(ContactsFinder::kCheckedKey))), Json("2026-12-17T12:00:00.000Z"));
    EXPECT_EQ(contacts.lastChecked(), Clock::now());
}

TEST_F(ContactsFinderTest, SwitchedOffOrWithoutPermissionNothingChanges) {
    ContactsFinder& off = finder({{QStringLiteral("Ann"), {"+447700900001"}, {}}}, false);
    EXPECT_TRUE(await(off.check()).isEmpty());
    // The switch is tested before the address book is opened, so nothing is read while matching is
    // off.
    EXPECT_EQ(book->reads, 0);
    // Destroys the finder, so the reference off is dead from here on.
    made.reset();

    // The desktop's own address book: matching on, but it can never be read.
    await(store->setMeta(QString::fromLatin1(ContactsFinder::kEnabledKey), Json(true)));
    await(store->setMeta(QString::fromLatin1(ContactsFinder::kMatchesKey), Json(R"([{"n":"Ann","u":"ann","p":"+44"}])")));
    ContactsFinder desktop(*session, std::make_shared<DesktopContacts>());
    // No load() comes first: check() itself brings in the stored matches, and returns them when it
    // cannot get new ones.
    const QList<ContactMatch> kept = await(desktop.check());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].username, "ann");
    // A refusal leaves a problem to show, but sets no check time and sends no lookup.
    EXPECT_EQ(desktop.problem(), QString::fromUtf8(ContactsFinder::kNoPermission));
    EXPECT_EQ(desktop.lastChecked(), std::nullopt);
    EXPECT_EQ(server.count("POST", kLookup), 0);
    EXPECT_FALSE(desktop.checking());
}

TEST_F(ContactsFinderTest, DueAfterTwentyHoursOnly) {
    server.on("POST", kLookup, Reply::json(answerFor({})));
    const QDateTime now = Clock::now();
    const struct {
        // The limit is inclusive: 19 h 59 min is not yet due, exactly 20 h is. A negative value
        // puts the last check an hour into the future, and that is not due either.
        qint64 secondsAgo;
        bool due;
    } cases[] = {{19 * 3600 + 59 * 60, false}, {20 * 3600, true}, {-3600, false}};
    for (const auto& c : cases) {
        // Written before the finder is made, which reads it on its own inside checkIfDue().
        await(store->setMeta(QString::fromLatin1(ContactsFinder::kCheckedKey),
                             Json(now.toUTC().addSecs(-c.secondsAgo).toString(Qt::ISODateWithMs))));
        // Sets the count back to zero for this round. The reset also drops the handlers, hence the
        // new registration right after it.
        server.reset();
        server.on("POST", kLookup, Reply::json(answerFor({})));
        ContactsFinder& contacts = finder({{QStringLiteral("Ann"), {"+447700900001"}, {}}});
        await(contacts.checkIfDue());
        EXPECT_EQ(server.count("POST", kLookup), c.due ? 1 : 0) << c.secondsAgo;
        made.reset();
    }
}

TEST_F(ContactsFinderTest, StoredStateIsReadBackAndABadDisplayNameStopsReading) {
    // The 7 is no object and is skipped; the numeric display name of cy throws and ends the
    // reading, so even the good elements before it are not kept.
    const QString kept = QStringLiteral(R"([{"n":"Ann","u":"ann","p":"+1"},7,{"u":"bo","d":"Bo"},{"u":"cy","d":5},{"u":"di"}])");
    await(store->setMeta(QString::fromLatin1(ContactsFinder::kMatchesKey), Json(kept)));
    await(store->setMeta(QString::fromLatin1(ContactsFinder::kCheckedKey), Json("2026-12-16T08:00:00.000Z")));
    ContactsFinder& contacts = finder({});
    int told = 0;
    // Connected before load(), so the single signal sent at its end is counted even though the
    // reading broke off.
    QObject::connect(&contacts, &ContactsFinder::changed, [&] { ++told; });
    await(contacts.load());
    EXPECT_TRUE(contacts.loaded());
    EXPECT_TRUE(contacts.enabled());
    EXPECT_TRUE(contacts.matches().isEmpty()) << "the bad element ends the reading before the list is taken";
    // The stored time is valid, but it is read after the matches and so is never reached; the
    // enabled switch comes before them and is set.
    EXPECT_EQ(contacts.lastChecked(), std::nullopt);
    EXPECT_EQ(told, 1);

    await(store->setMeta(QString::fromLatin1(ContactsFinder::kMatchesKey),
                         Json(R"([{"n":"Ann","u":"ann","p":"+1"},7,{"u":"bo","d":"Bo"}])")));
    // A new finder on the same session shares only the store with the first one, so what it knows
    // must come from there.
    ContactsFinder again(*session, book);
    await(again.load());
    // Three elements give two matches, since the 7 is skipped without stopping the list.
    ASSERT_EQ(again.matches().size(), 2);
    EXPECT_EQ(again.matches()[1].displayName, QStringLiteral("Bo"));
    EXPECT_EQ(again.lastChecked(), QDateTime(QDate(2026, 12, 16), QTime(8, 0), Qt::UTC));
}

TEST_F(ContactsFinderTest, EachSessionHasOneFinderOnTheDesktopsAddressBook) {
    ContactsFinder& first = contactsFor(*session);
    // The addresses are compared: a second call must return the same object, not an equal one.
    EXPECT_EQ(&first, &contactsFor(*session));
    EXPECT_NE(dynamic_cast<DesktopContacts*>(&first.device()), nullptr);
    await(first.checkIfDue());
    // The switch was never written in this session, and a missing value counts as off.
    EXPECT_FALSE(first.enabled());
    EXPECT_EQ(first.problem(), std::nullopt) << "matching is off, so nothing was tried";
}

}  // namespace
