// Invite friends and the server status dashboard over a scripted server: the list of links, making,
// sharing and stopping one; the summary's sections, meters and alerts, acknowledging one, the
// dashboard button, and the states before and without a summary.
#include "ui/settings/invites_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QUrl>

#include "core/settings/server_status.h"
#include "pages_fixture.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/settings/admin_screen.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The tests here script the server's replies, open a settings page in the fixture's navigator,
// press widgets found by object name, and compare the shown texts, the requests sent and what
// reached the recorders. Both fixtures swap process-wide hooks for recorders in SetUp() and put
// the old ones back in TearDown(), so a test opens no browser or share dialog. A reply must be
// scripted before the step that asks for it, since opening a page already sends its GET. The pages
// work asynchronously, so most checks after a click first wait for a request, a widget or a toast.
class InvitesTest : public test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        opened.clear();
        shared.clear();
        // Both hooks are saved before either is replaced. Saved afterwards, they would be the
        // recorders themselves, and TearDown() would leave lambdas behind that point at a
        // destroyed fixture.
        savedOpen = GroupFlowHooks::openUrl;
        savedShare = GroupFlowHooks::share;
        // Answers true for every address, so these tests play only an opening that succeeds.
        GroupFlowHooks::openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        GroupFlowHooks::share = [this](QWidget*, const QString& text) { shared << text; };
    }
    // The recorders capture this, so they must be gone before the fixture is destroyed; a later
    // test calling a hook would otherwise write into freed memory.
    void TearDown() override {
        GroupFlowHooks::openUrl = savedOpen;
        GroupFlowHooks::share = savedShare;
        PagesTest::TearDown();
    }
    // Waits until the list was asked for, then lets the reply be drawn. The count covers the whole
    // test, so only the first call really waits for a request. The checks are EXPECT because
    // ASSERT needs a function returning void.
    InvitesScreen* openPage() {
        page = show(new InvitesScreen(session()), QStringLiteral("InvitesScreen"));
        EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/invites") >= 1; }));
        screens::settle();
        return page;
    }
    // Gives an empty string when the row never appears, so the caller's comparison fails with a
    // readable difference instead of a null pointer crash.
    QString usesOf(const QString& code) {
        QWidget* row = waitShown(QStringLiteral("invite-") + code);
        return row ? row->findChild<QLabel*>("invite-uses")->text() : QString();
    }
    // The sheet opens some time after the tap on its row, so the entry is waited for first. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    void chooseInSheet(const QString& key) {
        ASSERT_TRUE(waitUntil([&] { return shown(key) != nullptr; }));
        tap(key);
        screens::settle();
    }

    InvitesScreen* page = nullptr;
    QList<QUrl> opened;
    QStringList shared;
    std::function<bool(const QUrl&)> savedOpen;
    std::function<void(QWidget*, const QString&)> savedShare;
};

// An absent number leaves its key out of the object instead of sending null, so the tests can play
// a server that does not report uses or a limit.
Json invite(const char* code, const char* url, std::optional<int> uses, std::optional<int> max) {
    Json out{{"code", code}, {"url", url}};
    if (uses) out["uses"] = *uses;
    if (max) out["max_uses"] = *max;
    return out;
}

// The three links cover the forms of the count: uses without a limit ("Used 3 times"), uses with
// one ("Used 3 of 10 times") and neither, which reads as 0. Sharing a listed link builds the text
// on the page, since a list entry carries no share text, and both ways of sharing must give the
// same words.
TEST_F(InvitesTest, LinksAreListedWithTheirUsesAndAnExistingLinkIsSharedWithTheFixedText) {
    server.on("GET", "/api/v1/invites",
              Reply::json(Json{{"invites", Json::array({invite("a1", "https://q.example/i/a1", 3, std::nullopt),
                                                        invite("b/2", "https://q.example/i/b2", 3, 10),
                                                        invite("c3", "https://q.example/i/c3-a-long-link-that-goes-on-"
                                                                     "and-on-past-the-width-of-the-row-to-be-cut-short",
                                                               std::nullopt, std::nullopt)})}}));
    openPage();
    EXPECT_NE(waitShown(QStringLiteral("invites-notice")), nullptr);
    EXPECT_EQ(usesOf("a1"), QStringLiteral("Used 3 times"));
    EXPECT_EQ(usesOf("b/2"), QStringLiteral("Used 3 of 10 times"));
    EXPECT_EQ(usesOf("c3"), QStringLiteral("Used 0 times"));
    screens::save(page, QStringLiteral("settings-invite-list"));

    tap(QStringLiteral("invite-a1"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("invite-qr")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("settings-invite-share-sheet"));
    chooseInSheet(QStringLiteral("invite-whatsapp"));
    ASSERT_EQ(opened.size(), 1);
    // Compared in encoded form, because the link travels inside the text parameter: its "://" has
    // to become %3A%2F%2F, and the spaces %20.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded),
              QStringLiteral("https://wa.me/?text=Join%20me%20on%20Quilvaret%3A%20https%3A%2F%2Fq.example%2Fi%2Fa1"));

    tap(QStringLiteral("invite-a1"));
    chooseInSheet(QStringLiteral("invite-share"));
    EXPECT_EQ(shared, QStringList{"Join me on Quilvaret: https://q.example/i/a1"});
}

// The first list is empty and the second holds n1, so the link can only get into the page through
// a reload after the POST. The reply's share_text differs from the page's own wording, which shows
// whose text is sent.
TEST_F(InvitesTest, ANewInviteIsSharedWithTheServersTextAndCopyingTakesOnlyTheLink) {
    server.onSequence("GET", "/api/v1/invites",
                      {Reply::json(Json{{"invites", Json::array()}}),
                       Reply::json(Json{{"invites", Json::array({invite("n1", "https://q.example/i/n1", 0, std::nullopt)})}})});
    server.on("POST", "/api/v1/invites",
              Reply::json(Json{{"url", "https://q.example/i/n1"}, {"share_text", "Hi & welcome #1: https://q.example/i/n1"}}));
    openPage();
    screens::save(page, QStringLiteral("settings-invite-empty"));
    page->newButton()->click();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("invite-qr")) != nullptr; }));
    ASSERT_EQ(server.count("POST", "/api/v1/invites"), 1);
    // The whole body is compared, so a new link is asked for with a life of 30 days and no other
    // field.
    EXPECT_EQ(server.requests("POST", "/api/v1/invites")[0].body, QByteArray(R"({"expires_in_days":30})"));
    // The list was loaded again before the sheet opened.
    EXPECT_EQ(page->invites().size(), 1);
    chooseInSheet(QStringLiteral("invite-whatsapp"));
    ASSERT_EQ(opened.size(), 1);
    // An unescaped & would end the text parameter and an unescaped # would start the fragment,
    // cutting the message short. The decoded query shows that the text arrived whole, and the next
    // line that it was escaped as %26 and %23.
    EXPECT_EQ(QUrl(opened[0]).query(QUrl::FullyDecoded), QStringLiteral("text=Hi & welcome #1: https://q.example/i/n1"));
    EXPECT_TRUE(opened[0].toString(QUrl::FullyEncoded).contains(QStringLiteral("Hi%20%26%20welcome%20%231")));

    tap(QStringLiteral("invite-n1"));
    chooseInSheet(QStringLiteral("invite-copy"));
    // The clipboard gets the bare address, without the greeting that the other way of sharing
    // sends along.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://q.example/i/n1"));
    EXPECT_TRUE(waitUntil([&] { return toastText() == QLatin1String("Link copied"); }));
}

// The code "a/b c" holds a slash and a space, which have to be escaped for the DELETE to name a
// single path segment. No confirmation is asked, and the page shows the list the server gives
// afterwards rather than removing the row by itself.
TEST_F(InvitesTest, StoppingALinkAsksNothingAndTheListShowsWhatTheServerKept) {
    // One reply for each load: the opening, the reload after the failed stop, and the reload after
    // the one that works.
    server.onSequence("GET", "/api/v1/invites",
                      {Reply::json(Json{{"invites", Json::array({invite("a/b c", "https://q.example/i/x", 1, std::nullopt)})}}),
                       Reply::json(Json{{"invites", Json::array({invite("a/b c", "https://q.example/i/x", 1, std::nullopt)})}}),
                       Reply::json(Json{{"invites", Json::array()}})});
    server.onSequence("DELETE", "/api/v1/invites/a/b c", {Reply::json(Json{{"error", "down"}}, 500), Reply::json(Json::object())});
    openPage();
    // A failed stop: the link is still listed after the reload.
    waitShown(QStringLiteral("invite-a/b c"))->findChild<QAbstractButton*>("invite-stop")->click();
    // The second GET shows that the page loads the list again even when the DELETE failed with
    // 500.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/invites") == 2; }));
    screens::settle();
    EXPECT_EQ(page->invites().size(), 1);
    EXPECT_EQ(shown(QStringLiteral("confirm")), nullptr);
    const QList<test::Request> stops = server.requests("DELETE", "/api/v1/invites/a/b c");
    ASSERT_EQ(stops.size(), 1);
    // The scripted path is written unescaped, while rawTarget holds what was really sent. With a
    // plain slash the server would see two segments, "a" and "b c".
    EXPECT_EQ(stops[0].rawTarget, QByteArray("/api/v1/invites/a%2Fb%20c"));
    hideToasts();

    waitShown(QStringLiteral("invite-a/b c"))->findChild<QAbstractButton*>("invite-stop")->click();
    ASSERT_TRUE(waitUntil([&] { return page->invites().isEmpty(); }));
}

// Each reply carries something that must not reach the user: a bare "Not found.", a database error
// or an HTML page. Whatever the status, the toast has to be the page's fixed sentence for the
// action.
TEST_F(InvitesTest, AFailedMakeOrStopSaysSoInThePagesOwnWordsNotTheServers) {
    server.on("GET", "/api/v1/invites",
              Reply::json(Json{{"invites", Json::array({invite("s1", "https://q.example/i/s1", 0, std::nullopt)})}}));
    // One failing action: what picks the button, "make" or "stop"; reply is the server's answer to
    // it; shown is the toast expected.
    struct Case {
        const char* what;
        Reply reply;
        const char* shown;
    };
    const Case cases[] = {
        {"make", Reply::json(Json{{"message", "Not found."}}, 404), "Couldn't make a new invite link. Try again later."},
        {"make", Reply::json(Json{{"message", "SQLSTATE[42S02] table invites missing"}}, 500),
         "Couldn't make a new invite link. Try again later."},
        {"stop", Reply::json(Json{{"message", "Not found."}}, 404), "Couldn't stop this link. Try again later."},
        {"stop", Reply::raw("<html>Bad gateway</html>", 502, "text/html"), "Couldn't stop this link. Try again later."},
    };
    openPage();
    for (const Case& c : cases) {
        // The toast of the case before has to go first. Otherwise the wait for currentPopup()
        // would end at once on the old one, and as neighbouring cases expect the same text, a
        // missing toast would go unnoticed.
        hideToasts();
        // Wrapped in a QByteArray to compare the characters; == on two plain C strings would
        // compare their addresses.
        const bool make = QByteArray(c.what) == "make";
        if (make) {
            // Scripted anew in each round, before the click, so that this case's reply is the one
            // the request meets.
            server.on("POST", "/api/v1/invites", c.reply);
            page->newButton()->click();
        } else {
            server.on("DELETE", "/api/v1/invites/s1", c.reply);
            waitShown(QStringLiteral("invite-s1"))->findChild<QAbstractButton*>("invite-stop")->click();
        }
        // The expected text is added to the failure message, as the line number alone does not
        // tell which case failed.
        ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr; })) << c.shown;
        EXPECT_EQ(currentPopup()->text(), QString::fromLatin1(c.shown));
        EXPECT_TRUE(currentPopup()->important()) << "a failure is drawn as one";
        EXPECT_EQ(shown(QStringLiteral("invite-qr")), nullptr) << "no sheet after a failed make";
    }
    screens::save(navigator.get(), QStringLiteral("settings-invite-failed"));
}

// ---- Server status ----

class AdminTest : public test::PagesTest {
protected:
    // Works as in InvitesTest, with the page's own static hook: it is saved before it is replaced,
    // because the recorder captures this.
    void SetUp() override {
        PagesTest::SetUp();
        saved = AdminScreen::openUrl;
        AdminScreen::openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
    }
    void TearDown() override {
        AdminScreen::openUrl = saved;
        PagesTest::TearDown();
    }
    // Ends on a summary or an error, so it serves refused requests too. It does not suit a reply
    // that hangs: neither would ever be set, and the wait would fail.
    AdminScreen* openPage() {
        page = show(new AdminScreen(session()), QStringLiteral("AdminScreen"));
        EXPECT_TRUE(waitUntil([&] { return page->summary() || page->error(); }));
        screens::settle();
        return page;
    }
    // Collects the labels named after the card with "-line" added, so a test can compare all lines
    // of a card at once, including that there are no more than expected. An absent card gives an
    // empty list.
    QStringList linesOf(const QString& key) {
        QStringList lines;
        if (QWidget* card = waitShown(key))
            for (auto* label : card->findChildren<QLabel*>(key + QStringLiteral("-line"))) lines << label->text();
        return lines;
    }
    QString percentOf(const QString& key) {
        QWidget* card = waitShown(key);
        return card ? card->findChild<QLabel*>(key + QStringLiteral("-percent"))->text() : QString();
    }

    AdminScreen* page = nullptr;
    QList<QUrl> opened;
    std::function<bool(const QUrl&)> saved;
};

// The server answers with an empty object, so every field is missing. Counts and percentages fall
// back to zero, missing services give no tiles, and without a dashboard_url there is no button.
TEST_F(AdminTest, AnEmptySummaryShowsZerosNoAlertsAndNoDashboardButton) {
    server.on("GET", "/api/v1/admin/summary", Reply::json(Json::object()));
    openPage();
    EXPECT_EQ(tile(QStringLiteral("admin-no-alerts"))->title(), QStringLiteral("No alerts"));
    EXPECT_EQ(percentOf(QStringLiteral("admin-traffic")), QStringLiteral("0.0%"));
    EXPECT_EQ(linesOf(QStringLiteral("admin-traffic")),
              QStringList{"Not measured yet: the monitor reads the network counters every 5 minutes on the server."});
    EXPECT_EQ(percentOf(QStringLiteral("admin-disk")), QStringLiteral("0.0%"));
    EXPECT_EQ(linesOf(QStringLiteral("admin-disk")), QStringList{"0.0 GB free of 0.0 GB"});
    EXPECT_EQ(shown(QStringLiteral("admin-service-0")), nullptr);
    EXPECT_EQ(tile(QStringLiteral("admin-people"))->title(), QStringLiteral("0 accounts, 0 active today, 0 new today (0 this week)"));
    EXPECT_EQ(tile(QStringLiteral("admin-messages"))->title(), QStringLiteral("0 messages today, 0 waiting for delivery"));
    EXPECT_EQ(tile(QStringLiteral("admin-groups"))->title(), QStringLiteral("0 groups, 0 channels, 0 devices"));
    EXPECT_EQ(tile(QStringLiteral("admin-moderation"))->title(), QStringLiteral("0 reports, 0 appeals, 0 new bug reports"));
    EXPECT_EQ(tile(QStringLiteral("admin-moderation"))->line(),
              QStringLiteral("0 channels reported, 0 hidden; 0 accounts frozen, 0 banned"));
    EXPECT_EQ(shown(QStringLiteral("admin-dashboard")), nullptr);
    // A state the page has no colour for falls back to this grey. The value is read as AARRGGBB,
    // so the leading FF makes it opaque.
    EXPECT_EQ(AdminScreen::stateColour("unknown"), QColor::fromRgba(0xFF5E5B66));
    screens::save(page, QStringLiteral("settings-server-empty"));
}

// The data holds the odd cases along with the plain ones: an alert already acknowledged, a disk
// above 100 percent and a service without an ok field.
TEST_F(AdminTest, AFullSummaryShowsItsSectionsAndAnAlertIsAcknowledgedThenReloaded) {
    const Json summary = Json::parse(R"({
      "alerts": [
        {"id": 7, "level": "critical", "title": "Disk almost full", "message": "Only 4 GB left on the data volume."},
        {"id": 8, "level": "info", "title": "Update ready", "message": "Version 2.4 can be installed tonight, after the nightly backup has run.", "acknowledged": true},
        {"id": 9, "level": "cleanup", "title": "Old media", "message": "Media older than 90 days can go."}
      ],
      "traffic": {"measured": true, "percent": 42.4, "state": "warning", "used": 1234567890000, "allowance": 3000000000000,
                  "in": 234567890000, "out": 1000000000000, "projected": 2500000000000, "resets": "2027-01-01"},
      "disk": {"used_percent": 120, "state": "critical", "free": 0, "total": 500000000000},
      "services": {"api": {"ok": true, "text": "API answering"}, "push": {"ok": false, "text": "Push relay down"},
                   "turn": {"text": "Relay not checked"}},
      "counts": {"users": 12000, "active_24h": 3400, "new_24h": 25, "new_7d": 180, "messages_24h": 98000,
                 "queued_messages": 12, "groups": 410, "channels_public": 30, "channels_encrypted": 12, "devices": 15000,
                 "frozen": 2, "banned": 5},
      "moderation": {"open_reports": 4, "open_appeals": 1, "new_bug_reports": 3, "reported_channels": 2, "hidden_channels": 1},
      "dashboard_url": "https://admin.q.example/board"
    })");
    // The same summary with only alert 7 marked as seen. It answers the second GET, the one that
    // follows the acknowledgement.
    Json acknowledged = summary;
    acknowledged["alerts"][0]["acknowledged"] = true;
    server.onSequence("GET", "/api/v1/admin/summary", {Reply::json(summary), Reply::json(acknowledged)});
    server.on("POST", "/api/v1/admin/alerts/7/ack", Reply::json(Json::object()));
    openPage();
    EXPECT_EQ(tile(QStringLiteral("admin-alert-7"))->title(), QStringLiteral("Disk almost full"));
    EXPECT_EQ(tile(QStringLiteral("admin-alert-7"))->property("lines").toInt(), 2);
    EXPECT_EQ(tile(QStringLiteral("admin-alert-8"))->property("lines").toInt(), 3);
    EXPECT_NE(tile(QStringLiteral("admin-alert-8"))->findChild<QWidget*>("admin-alert-seen"), nullptr);
    // Critical gives the error icon, while info and cleanup share the info icon. What tells those
    // two apart is the colour, checked below through alertWord(), which turns a level into a word
    // stateColour() knows.
    const auto iconOf = [&](const char* key) { return tile(QString::fromLatin1(key))->findChild<IconView*>(); };
    EXPECT_TRUE(iconOf("admin-alert-7")->icon() == Icon::Error);
    EXPECT_TRUE(iconOf("admin-alert-8")->icon() == Icon::Info);
    EXPECT_TRUE(iconOf("admin-alert-9")->icon() == Icon::Info);
    EXPECT_EQ(AdminScreen::stateColour(server_status::alertWord("info")), QColor::fromRgba(0xFF1F7A6B));
    EXPECT_EQ(AdminScreen::stateColour(server_status::alertWord("cleanup")), QColor::fromRgba(0xFFC7862A));

    // 42.4 is shown as 42%, without the decimal that the zero of an empty summary has.
    EXPECT_EQ(percentOf(QStringLiteral("admin-traffic")), QStringLiteral("42%"));
    // Sizes count in powers of 1000: 1234567890000 bytes are 1.23 of 10^12 and read "1.2 TB",
    // where powers of 1024 would give 1.1. Below a terabyte the unit is GB, so 234567890000 reads
    // "235 GB".
    EXPECT_EQ(linesOf(QStringLiteral("admin-traffic")),
              (QStringList{"1.2 TB of 3.0 TB (in 235 GB, out 1.0 TB)", "At this pace: about 2.5 TB by 2027-01-01",
                           "The allowance starts again on 2027-01-01"}));
    // The text is not capped at 100%.
    EXPECT_EQ(percentOf(QStringLiteral("admin-disk")), QStringLiteral("120%"));
    // Service tiles are named by position: api is 0, push 1 and turn 2. The last has no ok field
    // and still shows its text.
    EXPECT_EQ(tile(QStringLiteral("admin-service-0"))->title(), QStringLiteral("API answering"));
    EXPECT_EQ(tile(QStringLiteral("admin-service-2"))->title(), QStringLiteral("Relay not checked"));
    EXPECT_EQ(tile(QStringLiteral("admin-people"))->title(),
              QStringLiteral("12000 accounts, 3400 active today, 25 new today (180 this week)"));
    // Public and encrypted channels are added up: 30 + 12 = 42.
    EXPECT_EQ(tile(QStringLiteral("admin-groups"))->title(), QStringLiteral("410 groups, 42 channels, 15000 devices"));
    EXPECT_EQ(tile(QStringLiteral("admin-moderation"))->line(),
              QStringLiteral("2 channels reported, 1 hidden; 2 accounts frozen, 5 banned"));
    screens::save(page, QStringLiteral("settings-server-full"), {1280, 1500});

    tile(QStringLiteral("admin-alert-7"))->findChild<QAbstractButton*>("admin-alert-ok")->click();
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/admin/alerts/7/ack") == 1; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/admin/alerts/7/ack")[0].body, QByteArray("{}"));
    // The tile is looked up again in each round, because a reload may replace the tiles. A pointer
    // kept from before the click could dangle, and the tile may be missing for a moment.
    ASSERT_TRUE(waitUntil([&] {
        Tile* row = tile(QStringLiteral("admin-alert-7"));
        return row && row->findChild<QWidget*>("admin-alert-seen");
    }));
    EXPECT_TRUE(waitUntil([&] { return toastText() == QLatin1String("Acknowledged"); }));

    tap(QStringLiteral("admin-dashboard"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl("https://admin.q.example/board"));
}

// The button is there for any address the summary names; the scheme is judged only on the tap. A
// file address must not reach the openUrl hook, and the user gets a toast instead of silence.
TEST_F(AdminTest, ADashboardAddressThatIsNoWebAddressIsRefusedWithAClearText) {
    server.on("GET", "/api/v1/admin/summary", Reply::json(Json{{"dashboard_url", "file:///etc/passwd"}}));
    openPage();
    tap(QStringLiteral("admin-dashboard"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return toastText() == QLatin1String(server_status::kNotWebAddress); }));
    screens::save(navigator.get(), QStringLiteral("settings-server-refused-address"));
}

// Three stages with a page each: no reply yet, a refusal before any summary, and a failed refresh
// after one. back() leaves the page between them, and each stage scripts the GET anew before
// opening the next.
TEST_F(AdminTest, BeforeTheSummaryASpinnerAndARefusalShowsItsTextAndAnEarlierSummaryStays) {
    server.on("GET", "/api/v1/admin/summary", Reply::hang());
    // Shown directly, since openPage() would wait for a summary or an error that a hanging reply
    // never brings.
    page = show(new AdminScreen(session()), QStringLiteral("AdminScreen"));
    EXPECT_NE(waitShown(QStringLiteral("admin-loading")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("admin-refresh")), nullptr);
    screens::save(page, QStringLiteral("settings-server-loading"));
    back();

    server.on("GET", "/api/v1/admin/summary", Reply::json(Json{{"error", "Administrators only."}}, 403));
    openPage();
    ASSERT_NE(waitShown<QLabel>(QStringLiteral("admin-error")), nullptr);
    // The wording is left open; the label only must not be blank.
    EXPECT_FALSE(shown<QLabel>(QStringLiteral("admin-error"))->text().isEmpty());
    EXPECT_EQ(shown(QStringLiteral("admin-refresh")), nullptr);
    screens::save(page, QStringLiteral("settings-server-refused"));
    back();

    // The first reply fills the page and the second fails the refresh. With a summary at hand the
    // error is kept in error() but its label stays hidden, and the old numbers remain readable.
    server.onSequence("GET", "/api/v1/admin/summary",
                      {Reply::json(Json{{"counts", {{"users", 3}}}}), Reply::json(Json{{"error", "down"}}, 500)});
    openPage();
    tap(QStringLiteral("admin-refresh"));
    ASSERT_TRUE(waitUntil([&] { return page->error().has_value(); }));
    screens::settle();
    EXPECT_EQ(shown(QStringLiteral("admin-error")), nullptr);
    EXPECT_TRUE(waitShown<Tile>(QStringLiteral("admin-people"))->title().startsWith("3 accounts"));
}

}  // namespace
