// The GIF and sticker search client against a local HTTPS service whose certificate authority is made for
// the run: the server's configuration, reading answer items, search and paging requests, caching, the
// back-off, failures, the customer id and capped downloads; and the sticker book's store.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>

#include "core/base/clock.h"
#include "core/media/klipy.h"
#include "core/media/stickers.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "support/test_tls.h"

using test::await;
using test::Reply;

namespace {

// This path is asked of the account's own server, while the three below are asked of the search
// service. They hold the app key as a path segment in its trimmed form, so a client that kept the
// spaces offer() puts round the key would miss these routes.
const QString kConfigPath = QStringLiteral("/api/v1/gifs/config");
const QString kGifSearch = QStringLiteral("/api/v1/key-1_A/gifs/search");
const QString kGifTrending = QStringLiteral("/api/v1/key-1_A/gifs/trending");
const QString kStickerTrending = QStringLiteral("/api/v1/key-1_A/stickers/trending");

// Leaves size out altogether when none is given, so the reader meets renditions that state their
// bytes as well as renditions that do not.
Json rendition(const QString& url, std::optional<qint64> size = std::nullopt) {
    Json one{{"url", url}};
    if (size) one["size"] = *size;
    return one;
}

// A GIF item with md gif and sm webp renditions on the service.
Json gifItem(const QString& base, const QString& id, const QString& title = {}) {
    // The gif stands only under md and the webp only under sm, so the address picked as full tells
    // which rendition the client chose: for a GIF it is the one ending in .gif without -sm.
    return Json{{"id", id},
                {"type", "gif"},
                {"title", title},
                {"file",
                 {{"md", {{"gif", rendition(base + "/files/" + id + ".gif")}}},
                  {"sm", {{"webp", rendition(base + "/files/" + id + "-sm.webp")}}}}}};
}

// The items lie under data and then data again. A good answer that lacks the inner list is read as
// an empty list, not as a failure.
Json listBody(const Json& items) {
    return Json{{"result", true}, {"data", {{"data", items}, {"current_page", 1}}}};
}

// The 4 that opens the third group and the 8, 9, a or b that opens the fourth are the version and
// variant marks of a random UUID. Only lower-case digits pass, so a good id spelled in capitals
// does not match.
QString uuidShape() {
    return QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}

// Two servers take part. The harness's server stands for the account's own and hands out the
// configuration; service is the HTTPS one that this configuration points to. Tests set answers on
// either, call the client and count the requests that arrived.
class KlipyTest : public test::SessionHarness {
protected:
    // Null when the test authority could not be made, which SetUp turns into a skip. It gives both
    // the service's TLS configuration and the authority the client has to accept.
    std::unique_ptr<test::TestTls> tls = test::makeTestTls();
    std::unique_ptr<test::FakeServer> service;
    // Set from KlipyGifs::of for the open session. A test that deletes the client has to fetch a
    // new one through of() before it goes on.
    KlipyGifs* gifs = nullptr;

    // The service must be listening before its address can be offered, and the offer stands before
    // the session opens, so the client's first question finds an answer. GTEST_SKIP returns at
    // once and leaves service and gifs null; the test body is then not run, but TearDown still is.
    void SetUp() override {
        if (!tls) GTEST_SKIP() << "no openssl command to make the test authority";
        service = std::make_unique<test::FakeServer>(tls->server);
        // No system list holds an authority made for this run, so without this line each
        // connection to the service would fail in its handshake.
        KlipyGifs::setExtraAuthorities({tls->authority});
        offer(service->base());
        openSession(QStringLiteral("klipy.db"));
        gifs = &KlipyGifs::of(*session);
    }

    // Authorities and timeouts are static and would carry over to the next test in the same
    // process, so both go back to their defaults here, even after a failed test.
    void TearDown() override {
        KlipyGifs::setExtraAuthorities({});
        KlipyGifs::timeouts() = KlipyGifs::Timeouts{};
        test::SessionHarness::TearDown();
    }

    // The key comes with spaces round it and the filter with a capital, so searches made with this
    // offer also show both being tidied, to key-1_A and medium. A second call replaces the
    // server's answer, but the client keeps the configuration it already holds until that runs
    // out.
    void offer(const QString& base) {
        server.on("GET", kConfigPath,
                  Reply::json(Json{{"provider", "klipy"}, {"enabled", true}, {"app_key", " key-1_A "},
                                   {"filter", "Medium"}, {"api_base", base}}));
    }

    // Every GIF list answers one item named after the request's query (or "top" without one).
    void answerLists() {
        // Copied into the lambda by value, because the service calls the lambda long after this
        // function has returned.
        const QString base = service->base();
        auto answer = [base](const test::Request& request) {
            // Full decoding gives back the spaces, which then become underscores: a search for
            // Happy Cat is answered with the id happy_cat. The underscore is one of the characters
            // the client keeps in an id.
            const QString q = QUrlQuery(request.query).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
            return Reply::json(listBody(Json::array({gifItem(base, q.isEmpty() ? "top" : q.toLower().replace(' ', '_'))})));
        };
        service->on("GET", kGifSearch, answer);
        service->on("GET", kGifTrending, answer);
    }

    // Moves the test clock without any waiting. Steps add up, since each starts from Clock::now():
    // 119 and then 2 stand 121 seconds on.
    void later(int seconds) { Clock::setNowForTest(Clock::now().addSecs(seconds)); }

    // Awaits the task and gives back the problem it raised. Only GifsProblem is caught; an
    // exception of another type passes through and fails the test.
    GifsProblem problemOf(QCoro::Task<QList<KlipyGif>> task) {
        try {
            await(std::move(task));
        } catch (const GifsProblem& problem) {
            return problem;
        }
        // Reached only when the task returned a list. ADD_FAILURE does not leave the function, so
        // an empty problem is returned and the caller's own checks still run.
        ADD_FAILURE() << "no problem raised";
        return GifsProblem(QString());
    }
};

// ---- Pure readers ----

TEST(GifConfigFrom, ReadsTheServersAnswer) {
    // The cases below start from this answer. It names neither a filter nor a service, so the
    // expectations on filter and apiBase show the defaults.
    const Json good{{"provider", "klipy"}, {"enabled", true}, {"app_key", " k1 "}};
    const std::optional<GifConfig> plain = GifConfig::from(good);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->appKey, "k1");
    EXPECT_EQ(plain->filter, "low");
    EXPECT_EQ(plain->apiBase, "https://api.klipy.com");

    struct Case {
        const char* what;
        Json value;
        std::optional<QString> filter;  // none: no configuration
    };
    // Works on a copy with one field replaced, so a refusal can be traced to that field and the
    // good answer stays whole for the next case.
    auto with = [&good](const char* key, Json value) {
        Json changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    // For enabled, the values true, 1, "1" and "true" count as on, while "yes" does not. An
    // unknown filter falls back to low without spoiling the rest, but a bad key or service address
    // refuses the whole configuration. An answer nested under gifs is not found.
    const Case cases[] = {
        {"nested under data", Json{{"data", good}}, QStringLiteral("low")},
        {"nested under config", Json{{"config", with("filter", "HIGH")}}, QStringLiteral("high")},
        {"data not an object is not looked for under gifs", Json{{"data", 1}, {"gifs", good}}, std::nullopt},
        {"not an object", Json::array({good}), std::nullopt},
        {"another provider", with("provider", "other"), std::nullopt},
        {"enabled 1", with("enabled", 1), QStringLiteral("low")},
        {"enabled \"1\"", with("enabled", "1"), QStringLiteral("low")},
        {"enabled \"true\"", with("enabled", "true"), QStringLiteral("low")},
        {"enabled \"yes\"", with("enabled", "yes"), std::nullopt},
        {"enabled false", with("enabled", false), std::nullopt},
        {"enabled missing", Json{{"provider", "klipy"}, {"app_key", "k"}}, std::nullopt},
        {"blank key", with("app_key", "   "), std::nullopt},
        {"key not a string", with("app_key", 7), std::nullopt},
        {"filter outside the four", with("filter", "strict"), QStringLiteral("low")},
        {"filter off", with("filter", "off"), QStringLiteral("off")},
        // A key is one path segment: anything that could leave it is refused.
        {"key with a slash", with("app_key", "a/../b"), std::nullopt},
        {"key with a query", with("app_key", "a?x=1"), std::nullopt},
        {"key with a fragment", with("app_key", "a#b"), std::nullopt},
        {"key of dots", with("app_key", ".."), std::nullopt},
        {"key with a space", with("app_key", "a b"), std::nullopt},
        {"plain http service", with("api_base", "http://gifs.example"), std::nullopt},
        {"service with a path", with("api_base", "https://gifs.example/x"), std::nullopt},
        {"service with a user", with("api_base", "https://u@gifs.example"), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<GifConfig> config = GifConfig::from(c.value);
        // Presence is compared first, and the filter only when both sides have one, so a wrong
        // case is reported by its name and no empty optional is read.
        EXPECT_EQ(config.has_value(), c.filter.has_value()) << c.what;
        if (config && c.filter) {
            EXPECT_EQ(config->filter, *c.filter) << c.what;
        }
    }
    // A port is kept and a lone closing slash is taken off, whereas a real path such as /x is
    // refused in the table above.
    const std::optional<GifConfig> own = GifConfig::from(with("api_base", "https://gifs.example:8443/"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->apiBase, "https://gifs.example:8443");
}

TEST(KlipyGifFrom, KeepsUsableItemsOnly) {
    const QString h = QStringLiteral("https://k.example/");
    // The renditions test the order of choice. md states 9,000,000 bytes, more than the 8,388,608
    // of 8 MiB; hd is small enough but ranks behind sm; xs is plain http; sm states no size and is
    // accepted without one.
    const Json gif{{"id", "ab/c.d-_9!"},
                   {"type", "gif"},
                   {"title", "  Cat  "},
                   {"file",
                    {{"md", {{"gif", rendition(h + "md.gif", 9'000'000)}}},
                     {"hd", {{"gif", rendition(h + "hd.gif", 100)}}},
                     {"xs", {{"gif", rendition("http://k.example/xs.gif")}}},
                     {"sm", {{"gif", rendition(h + "sm.gif")}}}}}};
    // The second argument tells which kind of list is being read: false for GIFs, true for
    // stickers. It decides the allowed type and the order and size limit of the renditions.
    const std::optional<KlipyGif> parsed = KlipyGif::from(gif, false);
    ASSERT_TRUE(parsed);
    // Slash, dot and exclamation mark are dropped, while letters, digits, hyphen and underscore
    // stay. An id of which nothing is left, like the !!/ further down, makes the whole item
    // unusable.
    EXPECT_EQ(parsed->id, "abcd-_9");
    EXPECT_EQ(parsed->title, "Cat");
    EXPECT_EQ(parsed->preview, h + "sm.gif");
    // md gif is over 8 MiB: sm gif comes next.
    EXPECT_EQ(parsed->full, h + "sm.gif");

    // Without an id the slug is used, and a number is taken as text. A sticker may have up to 4
    // MiB, that is 4,194,304 bytes: the md webp has one byte more and is passed over, the md gif
    // has exactly that many and is taken. The missing type does no harm here.
    const Json sticker{{"slug", 42},
                       {"file",
                        {{"md",
                          {{"webp", rendition(h + "md.webp", 4'194'305)}, {"gif", rendition(h + "md.gif", 4'194'304)}}},
                         {"sm", {{"webp", rendition(h + "sm.webp")}}}}}};
    const std::optional<KlipyGif> picked = KlipyGif::from(sticker, true);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, "42");
    EXPECT_EQ(picked->full, h + "md.gif");
    EXPECT_EQ(picked->preview, h + "sm.webp");

    // Takes the item by value, so gif and sticker stay unchanged from one expectation to the next.
    auto changed = [](Json item, const char* key, Json value) {
        item[key] = std::move(value);
        return item;
    };
    EXPECT_FALSE(KlipyGif::from(changed(gif, "id", "!!/"), false)) << "no allowed character";
    EXPECT_FALSE(KlipyGif::from(changed(gif, "type", "sticker"), false)) << "a GIF list keeps gifs only";
    EXPECT_FALSE(KlipyGif::from(changed(sticker, "type", "ad"), true)) << "ads are dropped";
    EXPECT_TRUE(KlipyGif::from(changed(sticker, "type", "sticker"), true));
    // A file entry that is text instead of an object offers no rendition; the item is dropped and
    // nothing is thrown.
    EXPECT_FALSE(KlipyGif::from(changed(gif, "file", "x"), false));
    const Json plainHttp{{"id", "a"},
                         {"file", {{"md", {{"gif", rendition("http://k.example/a.gif")}}},
                                   {"sm", {{"gif", rendition("http://k.example/b.gif")}}}}}};
    EXPECT_FALSE(KlipyGif::from(plainHttp, false)) << "only https addresses";
}

TEST(KlipyGifsText, TooManyAndQueries) {
    // The words are looked for in message and inside errors, whatever their capitals, but they
    // count only when result is false. The third answer has the words with result true, the fourth
    // is a failure of another kind, and neither is taken for a rate limit.
    EXPECT_TRUE(KlipyGifs::saysTooMany(Json{{"result", false}, {"errors", {{"x", "Rate Limit hit"}}}}));
    EXPECT_TRUE(KlipyGifs::saysTooMany(Json{{"result", false}, {"message", "Too many requests"}}));
    EXPECT_FALSE(KlipyGifs::saysTooMany(Json{{"result", true}, {"message", "too many"}}));
    EXPECT_FALSE(KlipyGifs::saysTooMany(Json{{"result", false}, {"message", "bad key"}}));
    // The ends are trimmed, and a run of spaces, tabs and line breaks inside shrinks to one space.
    EXPECT_EQ(KlipyGifs::tidyQuery(QStringLiteral("  happy \t\n cat ")), "happy cat");
    const QRegularExpression shape(uuidShape());
    // Several ids are drawn because one with unset marks could pass by luck: the variant digit
    // fits in 4 of 16 cases and the version digit in 1 of 16, together 1 in 64.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(shape.match(KlipyGifs::newCustomerId()).hasMatch());
}

// ---- Against the local service ----

TEST_F(KlipyTest, SearchAsksTheServiceNamedByTheServer) {
    answerLists();
    const QList<KlipyGif> found = await(gifs->search(QStringLiteral("  Happy   Cat "), false));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].id, "happy_cat");
    EXPECT_EQ(found[0].full, service->base() + "/files/happy_cat.gif");

    ASSERT_EQ(service->count("GET", kGifSearch), 1);
    const test::Request asked = service->requests("GET", kGifSearch)[0];
    // queryItems() keeps the order of the address, so the comparison below holds the parameters'
    // order as well as their names, and an additional parameter would fail it too.
    const QStringList names = [&] {
        QStringList out;
        for (const auto& [name, value] : QUrlQuery(asked.query).queryItems()) out << name;
        return out;
    }();
    EXPECT_EQ(names, (QStringList{"q", "page", "per_page", "customer_id", "content_filter"}));
    const QUrlQuery query(asked.query);
    EXPECT_EQ(query.queryItemValue("q", QUrl::FullyDecoded), "Happy Cat");
    EXPECT_EQ(query.queryItemValue("page"), "1");
    EXPECT_EQ(query.queryItemValue("per_page"), "30");
    EXPECT_EQ(query.queryItemValue("content_filter"), "medium");
    const QString customer = query.queryItemValue("customer_id");
    EXPECT_TRUE(QRegularExpression(uuidShape()).match(customer).hasMatch()) << customer.toStdString();
    // The id that was sent is also the one in the store, which is how later clients on the same
    // store come to send it again.
    EXPECT_EQ(await(store->meta(QStringLiteral("klipy_customer_id"))), Json(customer.toStdString()));
    EXPECT_FALSE(asked.hasHeader("authorization")) << "the account's token stays with its own server";

    // A query of one character, or of spaces, gives the trending list.
    EXPECT_EQ(await(gifs->search(QStringLiteral(" a "), false))[0].id, "top");
    // The query before was tidied to one character and this one to none. Both fall short of the
    // two characters a search needs, so they share one cached list.
    EXPECT_EQ(await(gifs->search(QStringLiteral("   "), false))[0].id, "top");
    EXPECT_EQ(service->count("GET", kGifTrending), 1) << "the second one came from the cache";
}

TEST_F(KlipyTest, ListsAreCachedByLowerCaseQueryForTenMinutes) {
    answerLists();
    // Two callers at once share one request, which carries the first caller's spelling.
    auto first = gifs->search(QStringLiteral("Dog"), false);
    // A QCoro task starts running when it is called, not when it is awaited, so the first request
    // is already under way and this search joins it.
    auto second = gifs->search(QStringLiteral("dOG"), false);
    EXPECT_EQ(await(std::move(first))[0].id, "dog");
    EXPECT_EQ(await(std::move(second))[0].id, "dog");
    ASSERT_EQ(service->count("GET", kGifSearch), 1);
    EXPECT_EQ(QUrlQuery(service->requests("GET", kGifSearch)[0].query).queryItemValue("q"), "Dog");

    // A list lives for 600 seconds. At 599 it still comes from the cache; 2 seconds later, at 601,
    // it is asked again. Being read at 599 does not lengthen its life.
    later(599);
    await(gifs->search(QStringLiteral("DOG"), false));
    EXPECT_EQ(service->count("GET", kGifSearch), 1);
    later(2);
    await(gifs->search(QStringLiteral("dog"), false));
    EXPECT_EQ(service->count("GET", kGifSearch), 2);
    // The renewed request is spelled as its own caller wrote it, not as the first one did.
    EXPECT_EQ(QUrlQuery(service->requests("GET", kGifSearch)[1].query).queryItemValue("q"), "dog");
}

TEST_F(KlipyTest, TheFiftyFirstListPushesOutTheFirst) {
    answerLists();
    // The cache holds 50 lists, so storing q50, the 51st, drops q0. Each query has at least two
    // characters; a single one would give the trending list and fill nothing.
    for (int i = 0; i < 51; ++i) await(gifs->search(QStringLiteral("q%1").arg(i), false));
    EXPECT_EQ(service->count("GET", kGifSearch), 51);
    await(gifs->search(QStringLiteral("q50"), false));
    // q1 is now the oldest list left. Finding it still cached shows that one list was dropped and
    // not several.
    await(gifs->search(QStringLiteral("q1"), false));
    EXPECT_EQ(service->count("GET", kGifSearch), 51);
    await(gifs->search(QStringLiteral("q0"), false));
    EXPECT_EQ(service->count("GET", kGifSearch), 52);
}

TEST_F(KlipyTest, TooManyRequestsBacksOffForTwoMinutes) {
    answerLists();
    // Fills the cache before the first refusal, so the loop can show that this list is still
    // served during the back-off.
    await(gifs->trending(false));
    struct Case {
        const char* what;
        Reply reply;
    };
    // The first answer says result true and is refused for its status alone. The second has a good
    // status and is refused for its words.
    const Case cases[] = {
        {"429", Reply::json(Json{{"result", true}, {"data", Json::array()}}, 429)},
        {"2xx saying rate limit", Reply::json(Json{{"result", false}, {"errors", {{"message", "Rate limit exceeded"}}}})},
    };
    for (const Case& c : cases) {
        service->on("GET", kGifSearch, c.reply);
        // The service goes on counting over both rounds, so each round measures from its own
        // start.
        const int before = service->count("GET", kGifSearch);
        const GifsProblem busy = problemOf(gifs->search(QStringLiteral("cats"), false));
        EXPECT_TRUE(busy.busy()) << c.what;
        EXPECT_EQ(busy.message(), GifsProblem::kBusyText) << c.what;
        // The cached list is still served; a list that is not cached is busy without asking.
        EXPECT_EQ(await(gifs->trending(false))[0].id, "top") << c.what;
        EXPECT_TRUE(problemOf(gifs->search(QStringLiteral("dogs"), false)).busy()) << c.what;
        // Two searches raise the count by one: cats reached the service, dogs was turned away
        // before any request.
        EXPECT_EQ(service->count("GET", kGifSearch), before + 1) << c.what;
        // One second past the 120 of the back-off. The good answers are put back before the next
        // search, which has to reach the service again.
        later(121);
        answerLists();
        EXPECT_EQ(await(gifs->search(QStringLiteral("dogs"), false))[0].id, "dogs") << c.what;
        // Prepares the next round. The list for dogs passes its 600 seconds, so it cannot answer
        // from the cache there, and the trending list is fetched anew so that it can.
        later(601);
        await(gifs->trending(false));
    }
}

TEST_F(KlipyTest, FailuresGiveTheirProblems) {
    // The body claims success, but the status decides. A broken answer is neither busy nor off, so
    // it starts no back-off, and the searches below still reach the service.
    service->on("GET", kGifSearch, Reply::json(Json{{"result", true}}, 500));
    const GifsProblem broken = problemOf(gifs->search(QStringLiteral("cats"), false));
    EXPECT_EQ(broken.message(), GifsProblem::kBrokenText);
    EXPECT_FALSE(broken.busy() || broken.off());

    // A good status with a body that cannot be parsed gives the same problem as a 500. Failures
    // are not cached: the same query is asked anew each time here.
    service->on("GET", kGifSearch, Reply::raw("not json", 200, "application/json"));
    EXPECT_EQ(problemOf(gifs->search(QStringLiteral("cats"), false)).message(), GifsProblem::kBrokenText);
    // A good answer without a list is an empty list.
    service->on("GET", kGifSearch, Reply::json(Json{{"result", true}, {"data", {{"x", 1}}}}));
    EXPECT_TRUE(await(gifs->search(QStringLiteral("cats"), false)).isEmpty());

    // Shortens the wait for the hanging answer to 300 ms; TearDown restores the default. The
    // trending list has not been asked before in this test, so no cached copy can answer in its
    // place.
    KlipyGifs::timeouts().list = std::chrono::milliseconds(300);
    service->on("GET", kGifTrending, Reply::hang());
    const GifsProblem late = problemOf(gifs->trending(false));
    EXPECT_EQ(late.message(), GifsProblem::kUnreachableText);
    EXPECT_FALSE(late.busy() || late.off());
}

TEST_F(KlipyTest, TheServiceMustShowACertificateOfATrustedAuthority) {
    answerLists();
    // Takes back what SetUp added, and does so before the first request, since a connection
    // already open would not have its certificate checked again.
    KlipyGifs::setExtraAuthorities({});
    EXPECT_EQ(problemOf(gifs->trending(false)).message(), GifsProblem::kUnreachableText);
    // The handshake fails before any HTTP is sent, so the service counts no request although an
    // answer stands ready.
    EXPECT_EQ(service->count("GET", kGifTrending), 0);
}

TEST_F(KlipyTest, AnUnreachableServiceCannotBeReached) {
    quint16 closed = 0;
    {
        // Lives only for this block. Its port was free a moment ago and nobody listens on it once
        // the server is gone, which gives an address that cannot be connected to.
        test::FakeServer gone(tls->server);
        closed = gone.port();
    }
    // Replaces the offer from SetUp in time, as the client asks for its configuration only with
    // the first call below.
    offer(QStringLiteral("https://127.0.0.1:%1").arg(closed));
    EXPECT_EQ(problemOf(gifs->trending(true)).message(), GifsProblem::kUnreachableText);
}

TEST_F(KlipyTest, TheConfigurationIsHeldAndAskedOnceAtATime) {
    server.on("GET", kConfigPath, Reply::json(Json{{"provider", "klipy"}, {"enabled", false}}));
    auto first = gifs->config();
    // tabWanted() needs the configuration too. It is called while the request of config() is still
    // open and waits for the same answer.
    auto second = gifs->tabWanted();
    EXPECT_FALSE(await(std::move(first)));
    EXPECT_FALSE(await(std::move(second)));
    EXPECT_EQ(server.count("GET", kConfigPath), 1);
    // The held refusal answers this search, so the server is not asked again, and the problem is
    // marked as off instead of broken.
    const GifsProblem off = problemOf(gifs->search(QStringLiteral("cats"), false));
    EXPECT_TRUE(off.off());
    EXPECT_EQ(off.message(), GifsProblem::kOffText);

    // No answer is held for 120 s, a good one for 1,800 s.
    offer(service->base());
    // The server would already give a good answer, but at 119 seconds the held refusal still
    // counts. At 121 the server is asked a second time.
    later(119);
    EXPECT_FALSE(await(gifs->config()));
    later(2);
    EXPECT_TRUE(await(gifs->tabWanted()));
    EXPECT_EQ(server.count("GET", kConfigPath), 2);
    // From here the server fails. The good configuration hides that until 1,799 seconds; at 1,801
    // the third request fails and the expired configuration is not used in its place.
    server.on("GET", kConfigPath, Reply::json(Json::object(), 500));
    later(1799);
    EXPECT_TRUE(await(gifs->config()));
    later(2);
    EXPECT_FALSE(await(gifs->config()));
    EXPECT_EQ(server.count("GET", kConfigPath), 3);
}

TEST_F(KlipyTest, SwitchNoteAndCustomerIdLiveInTheStore) {
    EXPECT_TRUE(await(gifs->switchedOn()));
    EXPECT_FALSE(await(gifs->noteSeen()));
    await(gifs->setSwitchedOn(false));
    // The store records only the switched-off state: the key is true when off and removed when on,
    // so a store without it means on.
    EXPECT_EQ(await(store->meta(QStringLiteral("gif_search_off"))), Json(true));
    // The tab needs both the switch and a configuration. It is not wanted here although the server
    // offers the service.
    EXPECT_FALSE(await(gifs->tabWanted()));
    await(gifs->setSwitchedOn(true));
    EXPECT_FALSE(await(store->meta(QStringLiteral("gif_search_off"))));
    EXPECT_TRUE(await(gifs->tabWanted()));
    await(gifs->setNoteSeen());
    EXPECT_TRUE(await(gifs->noteSeen()));

    // Only the last of these ids may be kept. The first is the same id in capitals, and the second
    // has a 1 where version 4 needs a 4.
    const QString upper = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
    const QString version1 = QStringLiteral("0a1b2c3d-0000-1000-8000-00000000000a");
    const QString good = QStringLiteral("0a1b2c3d-0000-4000-8000-00000000000a");
    for (const QString& stored : {upper, version1, good}) {
        // A new session's client reads the stored id afresh.
        delete gifs;
        // With the old client deleted, of() makes another for the same session. The id is stored
        // before customerId() is called, which is when the new client reads it.
        gifs = &KlipyGifs::of(*session);
        await(store->setMeta(QStringLiteral("klipy_customer_id"), Json(stored.toStdString())));
        const QString id = await(gifs->customerId());
        EXPECT_TRUE(QRegularExpression(uuidShape()).match(id).hasMatch());
        // For the good id both sides are true. For the other two both are false, because the
        // client made a new id instead of mending the stored one.
        EXPECT_EQ(id == stored, stored == good) << stored.toStdString();
        EXPECT_EQ(await(store->meta(QStringLiteral("klipy_customer_id"))), Json(id.toStdString()));
    }
}

TEST_F(KlipyTest, DownloadsAreCappedWhileTheyStream) {
    // 5,006 bytes in all, under the cap for files and the smaller one for previews, so bytes() and
    // picture() can both return it whole.
    const QByteArray gif = QByteArray("GIF89a") + QByteArray(5000, 'x');
    service->on("GET", QStringLiteral("/files/ok.gif"), Reply::raw(gif, 200, "image/gif"));
    // One byte over the cap is the shortest body that has to be refused.
    service->on("GET", QStringLiteral("/files/huge.gif"), Reply::raw(QByteArray(KlipyGifs::kFileCap + 1, 'x'), 200, "image/gif"));
    service->on("GET", QStringLiteral("/files/empty.gif"), Reply::empty(200));
    service->on("GET", QStringLiteral("/files/gone.gif"), Reply::raw("no", 404));
    auto item = [this](const char* name) {
        return KlipyGif{QString(), QStringLiteral("x"), service->base() + "/files/" + name, service->base() + "/files/" + name};
    };
    EXPECT_EQ(await(gifs->bytes(item("ok.gif"))), gif);
    // Too long, empty and missing end alike, as status 502 with the text for a bad answer. The
    // failure inside the try block is reached only when bytes() returned something.
    for (const char* bad : {"huge.gif", "empty.gif", "gone.gif"}) {
        try {
            await(gifs->bytes(item(bad)));
            ADD_FAILURE() << bad;
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.status(), 502) << bad;
            EXPECT_EQ(failure.message(), KlipyGifs::kFetchBadText) << bad;
        }
    }
    // A service whose authority is not trusted (a fresh one, so no connection is reused).
    test::FakeServer untrusted(tls->server);
    untrusted.on("GET", QStringLiteral("/files/ok.gif"), Reply::raw(gif, 200, "image/gif"));
    KlipyGifs::setExtraAuthorities({});
    try {
        await(gifs->bytes(KlipyGif{QString(), QStringLiteral("x"), untrusted.base() + "/files/ok.gif",
                                   untrusted.base() + "/files/ok.gif"}));
        ADD_FAILURE() << "an untrusted service";
    } catch (const ApiException& failure) {
        // A connection that never came about has a text of its own, apart from the one for a bad
        // answer.
        EXPECT_EQ(failure.message(), KlipyGifs::kFetchFailedText);
    }
    // The previews below come from the first service again, so its authority has to be known
    // again.
    KlipyGifs::setExtraAuthorities({tls->authority});
    // Previews have their own, smaller cap.
    service->on("GET", QStringLiteral("/files/big.webp"), Reply::raw(QByteArray(KlipyGifs::kPreviewCap + 1, 'x')));
    // A preview that cannot be had gives an empty optional where bytes() would throw. The same
    // goes for the plain http address at the end of this test.
    EXPECT_FALSE(await(gifs->picture(service->base() + "/files/big.webp")));
    EXPECT_EQ(await(gifs->picture(service->base() + "/files/ok.gif")), gif);
    EXPECT_FALSE(await(gifs->picture(QStringLiteral("http://127.0.0.1:1/files/ok.gif"))));
}

// A service that answers every request with a chunked body that never ends, and counts what it sent.
class EndlessService {
public:
    // Port 0 lets the system choose a free port, which base() then reports. The loop takes waiting
    // connections until none is left. QSslServer queues QSslSocket objects, which is what makes
    // the static_cast valid.
    explicit EndlessService(const QSslConfiguration& tls) {
        server_.setSslConfiguration(tls);
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(static_cast<QSslSocket*>(socket));
        });
    }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort()); }
    // Bytes of content handed to the sockets over all connections, without the chunk framing. It
    // runs ahead of what the client has read by whatever still lies in buffers.
    qint64 sent() const { return sent_; }
    int closed() const { return closed_; }

private:
    void serve(QSslSocket* socket) {
        // The socket is the context of these connections and the parent of the timer, so all of
        // them end with it. It is freed through deleteLater because it is still emitting the
        // signal that runs this code.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            ++closed_;
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // The blank line that closes the request's headers starts the answer. The answering
            // property then keeps later bytes from starting another on the same connection and
            // lets the timer send.
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answering").toBool()) return;
            socket->setProperty("answering", true);
            // Chunked coding states no length in advance, so the client cannot refuse the body by
            // its headers and has to count while it reads.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nTransfer-Encoding: chunked\r\n\r\n");
            more(socket);
        });
        // Another chunk whenever the last ones left, for as long as the client stays.
        auto* pump = new QTimer(socket);
        QObject::connect(pump, &QTimer::timeout, socket, [this, socket] {
            // Adds a chunk only while less than 4 × 64 KiB = 256 KiB wait to leave, plain and
            // encrypted bytes together. This ties sent() to what the client takes; without it the
            // count would run away and the upper bounds in the test below would mean nothing.
            if (socket->property("answering").toBool() && socket->state() == QAbstractSocket::ConnectedState &&
                socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * kChunk)
                more(socket);
        });
        pump->start(1);
    }
    void more(QSslSocket* socket) {
        // One chunk is its length in hexadecimal, here 10000 for 65,536 bytes, a line break, the
        // content and another line break. A chunk of length 0 would end the body, and none is
        // sent.
        static const QByteArray chunk = QByteArray::number(kChunk, 16) + "\r\n" + QByteArray(kChunk, 'x') + "\r\n";
        socket->write(chunk);
        sent_ += kChunk;
    }
    static constexpr int kChunk = 64 * 1024;
    QSslServer server_;
    qint64 sent_ = 0;
    int closed_ = 0;
};

TEST_F(KlipyTest, AnEndlessDownloadStopsAtTheCapAndHangsUp) {
    EndlessService endless(tls->server);
    const QString address = endless.base() + "/files/endless.gif";
    // Previews: nothing kept, the connection dropped soon after the cap.
    EXPECT_FALSE(await(gifs->picture(address)));
    // The hang-up reaches the service through the event loop and may come after picture() has
    // returned, so the test waits for it.
    ASSERT_TRUE(test::waitUntil([&] { return endless.closed() == 1; }));
    EXPECT_GT(endless.sent(), KlipyGifs::kPreviewCap);
    // Bytes still in socket buffers count as sent, so the figure may pass the cap by several
    // chunks. Twice the cap leaves room for that and still catches a client that reads on.
    EXPECT_LT(endless.sent(), 2 * KlipyGifs::kPreviewCap);
    // Files: refused as a bad answer, however long the service would go on.
    const qint64 before = endless.sent();
    try {
        await(gifs->bytes(KlipyGif{QString(), QStringLiteral("x"), address, address}));
        ADD_FAILURE() << "an endless file was accepted";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), KlipyGifs::kFetchBadText);
    }
    ASSERT_TRUE(test::waitUntil([&] { return endless.closed() == 2; }));
    EXPECT_GT(endless.sent() - before, KlipyGifs::kFileCap);
    EXPECT_LT(endless.sent() - before, 2 * KlipyGifs::kFileCap);
}

// ---- The sticker book ----

TEST_F(KlipyTest, TheStickerBookKeepsNewestFirst) {
    StickerBook& book = session->stickers();
    await(book.load());
    EXPECT_TRUE(book.ids().isEmpty());
    const QString older = await(book.add(QByteArray("one")));
    const QString newer = await(book.add(QByteArray("two")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(newer).hasMatch());
    EXPECT_EQ(book.ids(), (QStringList{newer, older}));
    // The list holds ids only, newest first. Each picture lies under a key of its own as Base64,
    // since a JSON string cannot carry arbitrary bytes.
    EXPECT_EQ(await(store->meta(QStringLiteral("my_stickers"))), Json::array({newer, older}));
    EXPECT_EQ(await(store->meta(QStringLiteral("sticker:") + older)), Json(QByteArray("one").toBase64().toStdString()));
    EXPECT_EQ(await(book.bytes(newer)), QByteArray("two"));

    // Removal takes the id out of the list and the picture out of the store. Asking for the bytes
    // afterwards gives an empty optional, not an error.
    await(book.remove(older));
    EXPECT_EQ(book.ids(), QStringList{newer});
    EXPECT_FALSE(await(store->meta(QStringLiteral("sticker:") + older)));
    EXPECT_FALSE(await(book.bytes(older)));
    // A second book on the same store knows only what was written there, so this shows that the
    // removal was saved and not just made in memory.
    StickerBook again(*store);
    await(again.load());
    EXPECT_EQ(again.ids(), QStringList{newer});

    // Names are compared exactly, capitals included, and a sticker without a name is not a
    // built-in one.
    EXPECT_TRUE(StickerBook::isBuiltIn(QStringLiteral("party")));
    EXPECT_FALSE(StickerBook::isBuiltIn(QStringLiteral("Party")));
    EXPECT_FALSE(StickerBook::isBuiltIn(std::nullopt));
    EXPECT_EQ(StickerBook::builtIns().size(), 16);
    EXPECT_EQ(StickerBook::asset(QStringLiteral("hi")), "assets/stickers/hi.webp");
}

}  // namespace
