/*
 * Checks the sign-up puzzle, in which a nonce solves a challenge when the SHA-256 of
 * "challenge:nonce" starts with at least the asked number of zero bits. The tests cover the bit
 * check on bare digests, the search for the smallest nonce, and the step that fetches a challenge
 * from a server and solves it. A plain loop over the same bit check supplies the expected nonce
 * for the long search.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "core/net/api.h"
#include "core/crypto/crypto.h"
#include "core/accounts/signup_puzzle.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

// The smallest nonce meeting the target, found the plain way.
qint64 firstSolution(const QString& challenge, int bits) {
    // Has no upper bound, so it must be given a target that can be met.
    for (qint64 i = 0;; ++i)
        if (signup::meetsTarget(crypto::sha256((challenge + ':' + QString::number(i)).toUtf8()), bits)) return i;
}

}  // namespace

TEST(SignupPuzzle, SolvesTheKnownExamples) {
    EXPECT_EQ(await(signup::solvePuzzle("abc", 1)), "0");
    EXPECT_EQ(await(signup::solvePuzzle("abc", 4)), "3");
    EXPECT_EQ(await(signup::solvePuzzle("abc", 8)), "181");
    // A SHA-256 digest has 256 bits, so 257 can't be met and the solver has to give up instead of
    // searching forever.
    EXPECT_EQ(await(signup::solvePuzzle("abc", 257)), std::nullopt);
}

TEST(SignupPuzzle, TargetLooksAtWholeBytesThenTheTopBitsOfTheNext) {
    QByteArray digest(32, '\0');
    // 0x10 is 00010000, so eight zero bits from the first byte and three from this one make 11.
    digest[1] = char(0x10);  // first set bit is bit 12 (counting from 1)
    EXPECT_TRUE(signup::meetsTarget(digest, 11));
    EXPECT_FALSE(signup::meetsTarget(digest, 12));
    EXPECT_TRUE(signup::meetsTarget(QByteArray(32, '\0'), 256));
    EXPECT_FALSE(signup::meetsTarget(QByteArray(32, '\0'), 257));
    QByteArray top(32, '\0');
    top[0] = char(0x0F);  // top four bits clear
    EXPECT_TRUE(signup::meetsTarget(top, 4));
    EXPECT_FALSE(signup::meetsTarget(top, 5));
}

TEST(SignupPuzzle, ALongSearchLetsTimersRunAndStillFindsTheFirstNonce) {
    // 14 bits needs thousands of tries for this challenge; a 0 ms timer queued before must fire during it.
    const QString challenge = QStringLiteral("long-search");
    const qint64 expected = firstSolution(challenge, 14);
    // Makes sure the search is long enough for the solver to have to yield. A short one could
    // finish without giving the event loop a turn.
    ASSERT_GT(expected, 4000);
    bool fired = false;
    std::optional<QString> nonce;
    // Stores whether the nonce was still unset when the timer ran, so a timer that fires after the
    // search does not count.
    QTimer::singleShot(0, [&] { fired = !nonce.has_value(); });
    nonce = await(signup::solvePuzzle(challenge, 14));
    EXPECT_TRUE(fired) << "the event loop got no turn while searching";
    EXPECT_EQ(nonce, QString::number(expected));
}

TEST(SignupPuzzle, SignupPuzzleAsksTheServerAndGivesNoneWhenNothingIsAsked) {
    test::FakeServer server;
    Api client(server.base());
    struct Case {
        const char* name;
        test::Reply reply;
        bool solved;
    };
    // The fraction in 8.9 is dropped, which gives the nonce for 8 bits, 181. Missing fields,
    // targets of zero or less and a failed request mean no puzzle.
    const std::vector<Case> cases{
        {"solvable", test::Reply::json(Json{{"challenge", "abc"}, {"bits", 8.9}}), true},
        {"zero bits", test::Reply::json(Json{{"challenge", "abc"}, {"bits", 0}}), false},
        {"negative bits", test::Reply::json(Json{{"challenge", "abc"}, {"bits", -3}}), false},
        {"missing bits", test::Reply::json(Json{{"challenge", "abc"}}), false},
        {"no challenge", test::Reply::json(Json{{"bits", 4}}), false},
        {"error status", test::Reply::json(Json{{"message", "down"}}, 503), false},
    };
    for (const Case& c : cases) {
        server.on("GET", "/api/v1/auth/puzzle", c.reply);
        const auto solution = await(signup::solveSignupPuzzle(client));
        EXPECT_EQ(solution.has_value(), c.solved) << c.name;
        if (solution) {
            EXPECT_EQ(*solution, std::make_pair(QStringLiteral("abc"), QStringLiteral("181"))) << c.name;
        }
    }
    // A field that is present with the wrong type is an error, unlike a missing one.
    server.on("GET", "/api/v1/auth/puzzle", test::Reply::json(Json{{"challenge", "abc"}, {"bits", "8"}}));
    EXPECT_THROW(await(signup::solveSignupPuzzle(client)), std::invalid_argument);
    server.on("GET", "/api/v1/auth/puzzle", test::Reply::json(Json{{"challenge", 5}, {"bits", 8}}));
    EXPECT_THROW(await(signup::solveSignupPuzzle(client)), std::invalid_argument);
}
