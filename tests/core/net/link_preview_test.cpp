/*
 * Checks link previews from the text readers up to whole fetches. The first tests call the parsers
 * and the host and address checks directly with tables of input. The later ones run fetches
 * against a local fake server and look at both the returned card and the requests the server saw.
 * The host policy is shared by the whole process, so a test that loosens it must put the default
 * back, which the fixture does in its tear-down.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "core/net/link_preview.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace link_preview;

TEST(LinkPreview, FirstLinkTable) {
    struct Case {
        QString text;
        std::optional<QString> link;
    };
    const QList<Case> cases{
        {"no link here", std::nullopt},
        {"see http://abc", std::nullopt},  // 10 characters
        {"see http://abcd", "http://abcd"},
        {"HTTPS://Example.org/a.", "HTTPS://Example.org/a"},
        {"go https://example.org/a,' now", "https://example.org/a"},
        {"(https://example.org/a)", "https://example.org/a"},
        {"https://en.example.org/Thing_(x)", "https://en.example.org/Thing_(x)"},
        {"<https://example.org/a>\"b\"", "https://example.org/a"},
        {"first https://one.example then https://two.example", "https://one.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(firstLink(c.text), c.link) << c.text.toStdString();
}

TEST(LinkPreview, ParsesMetaWithFallbacks) {
    // The title tag comes first in the page but must lose to the twitter title, and the second
    // og:description must not replace the first. The description is escaped twice:
    // "&amp;lt;b&amp;gt;" becomes "&lt;b&gt;" and then "<b>", and its double space shrinks to one.
    const QString page = QStringLiteral(
        "<html><head><title>Plain title</title>"
        "<meta name='twitter:title' content='Twitter title'>"
        "<META property=\"og:description\" content=\"First &amp;lt;b&amp;gt;  wins\">"
        "<meta property=\"og:description\" content=\"Second\">"
        "<meta name=description content=unquoted>"
        "<meta property=\"og:image\" content=\" /pic.png \">"
        "<meta property=\"og:site_name\" content=\"Site\"></head></html>");
    const QMap<QString, QString> found = parseLinkPreview(page);
    EXPECT_EQ(found.value("t"), "Twitter title");
    EXPECT_EQ(found.value("d"), "First <b> wins");
    EXPECT_EQ(found.value("s"), "Site");
    EXPECT_EQ(found.value("i"), "/pic.png");

    EXPECT_EQ(parseLinkPreview("<title>\n A &amp; B \n</title>").value("t"), "A & B");
    // A missing title leaves the key out altogether instead of storing empty text, so callers can
    // test for its presence.
    EXPECT_FALSE(parseLinkPreview("<meta name=\"description\" content=\"only\">").contains("t"));
    const QString longTitle(150, u'x');
    const QString clipped = parseLinkPreview("<meta property='og:title' content='" + longTitle + "'>").value("t");
    // 150 characters are cut to 119 plus the ellipsis, which makes 120 in all.
    EXPECT_EQ(clipped, QString(119, u'x') + "…");
    // Names are lowered before they are stored, so "A" overwrites "a" and the later value wins.
    // Spaces around the equals sign are allowed, and a double quote inside single quotes is part
    // of the value.
    EXPECT_EQ(attrs("<meta a='1' A=\"2\" b-c = 'x\"y'>"), (QMap<QString, QString>{{"a", "2"}, {"b-c", "x\"y"}}));
}

TEST(LinkPreview, PrivateHostsByName) {
    // This check sees spelling alone and resolves nothing. A name without a dot such as "intranet"
    // counts as private, a trailing dot or capitals make no difference, and "10.example.com" is
    // refused for its leading "10." although it is not an address.
    for (const QString host : {"localhost", "LOCALHOST.", "printer.local", "a.localhost", "db.internal", "intranet",
                               "[::1]", "fe80::1", "10.0.0.1", "127.0.0.1", "0.0.0.0", "169.254.1.1", "192.168.1.1",
                               "172.16.0.1", "172.31.9.9", "100.64.0.1", "100.127.0.1", "10.example.com"})
        EXPECT_TRUE(privateHost(host)) << host.toStdString();
    // 172.32 and 100.128 lie just past the private ranges 172.16 to 172.31 and 100.64 to 100.127,
    // so they pin the upper ends.
    for (const QString host : {"example.org", "172.32.0.1", "100.128.0.1", "8.8.8.8"})
        EXPECT_FALSE(privateHost(host)) << host.toStdString();
}

TEST(LinkPreview, OnlyGlobalAddressesPass) {
    for (const QString address : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.0.1", "100.64.1.1", "169.254.0.1",
                                  "0.1.2.3", "198.18.0.1", "224.0.0.1", "240.0.0.1", "255.255.255.255", "192.0.2.1",
                                  "::", "::1", "fe80::1", "fc00::1", "fd12::1", "ff02::1", "::ffff:127.0.0.1",
                                  "::ffff:10.0.0.1", "64:ff9b::a00:1", "2002:7f00:1::", "2001:db8::1", "2001::1"})
        EXPECT_FALSE(globalAddress(QHostAddress(address))) << address.toStdString();
    for (const QString address : {"8.8.8.8", "1.1.1.1", "2606:4700::1111", "::ffff:8.8.8.8", "2002:808:808::"})
        EXPECT_TRUE(globalAddress(QHostAddress(address))) << address.toStdString();
}

TEST(LinkPreview, RefusedHostsAreNeverFetched) {
    // The default policy: nothing on this machine or a private network is contacted, whatever its spelling.
    test::FakeServer server;
    server.on("GET", "/", test::Reply::raw("<title>Inside</title>", 200, "text/html"));
    const QString port = QString::number(server.port());
    for (const QString host : {"127.0.0.1", "localhost", "localhost.", "0177.0.0.1", "0x7f.0.0.1", "2130706433",
                               "127.1", "[::1]", "[::ffff:127.0.0.1]"}) {
        EXPECT_EQ(test::await(fetchLinkPreview("http://" + host + ":" + port + "/")), std::nullopt)
            << host.toStdString();
    }
    // An empty result alone could also come from a failed fetch; the request count shows that
    // nothing reached the server.
    EXPECT_EQ(server.requests().size(), 0);
}

TEST(LinkPreview, ResolvedAddressesAreCheckedToo) {
    // Even when a name passes, every address it stands for must be public: spellings of the loopback
    // address and names that resolve to it are refused before anything connects.
    setHostPolicy({[](const QString&) { return true; }, globalAddress});
    test::FakeServer server;
    server.on("GET", "/", test::Reply::raw("<title>Inside</title>", 200, "text/html"));
    const QString port = QString::number(server.port());
    // The name check lets everything through here, so the refusals have to come from
    // globalAddress.
    for (const QString host : {"127.0.0.1", "localhost", "0177.0.0.1", "0x7f.0.0.1", "[::1]"})
        EXPECT_EQ(test::await(fetchLinkPreview("http://" + host + ":" + port + "/")), std::nullopt)
            << host.toStdString();
    setHostPolicy({});
    EXPECT_EQ(server.requests().size(), 0);
}

namespace {

// Lets the loopback test server through; everything else keeps the default rules.
class LoopbackPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        setHostPolicy({[](const QString& host) { return host == u"127.0.0.1" || !privateHost(host); },
                       [](const QHostAddress& address) { return address.isLoopback() || globalAddress(address); }});
    }
    // This runs even when an ASSERT ends the test body early, so the loosened policy cannot leak
    // into later tests.
    void TearDown() override { setHostPolicy({}); }

    // Encodes a one-colour picture in memory, so tests can pick its exact size without a file on
    // disk.
    QByteArray png(int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    test::FakeServer server;
};

}  // namespace

TEST_F(LoopbackPolicy, FillsTheCardFromThePage) {
    server.on("GET", "/page",
              test::Reply::raw("<html><head><meta property='og:title' content='A page'>"
                               "<meta property='og:description' content='About it'>"
                               "<meta property='og:site_name' content='Example'>"
                               "<meta property='og:image' content='/pic.png'></head></html>",
                               200, "text/html; charset=utf-8"));
    server.on("GET", "/pic.png", test::Reply::raw(png(800, 400), 200, "image/png"));
    const QString link = server.base() + "/page";
    const std::optional<Json> lp = test::await(fetchLinkPreview(link));
    ASSERT_TRUE(lp);
    EXPECT_EQ(json::string(*lp, "u"), link);
    EXPECT_EQ(json::string(*lp, "t"), "A page");
    EXPECT_EQ(json::string(*lp, "d"), "About it");
    EXPECT_EQ(json::string(*lp, "s"), "Example");
    // The thumbnail travels as base64 text of a JPEG, whatever the source format. 800 by 400 is
    // scaled by 0.4 to 320 by 160, keeping its shape.
    const QImage thumb = QImage::fromData(QByteArray::fromBase64(json::string(*lp, "th").toLatin1()), "JPEG");
    EXPECT_EQ(thumb.size(), QSize(320, 160));
    std::vector<std::string> keys;
    for (const auto& item : lp->items()) keys.push_back(item.key());
    // The order of the keys is checked as well as the set; sorted by name they would read d, s, t,
    // th, u.
    EXPECT_EQ(keys, (std::vector<std::string>{"u", "t", "d", "s", "th"}));

    const test::Request& page = server.requests().at(0);
    EXPECT_EQ(page.header("user-agent"), "Mozilla/5.0 (compatible; LinkPreview)");
    EXPECT_EQ(page.header("accept"), "text/html");
    EXPECT_FALSE(page.hasHeader("cookie"));
    EXPECT_FALSE(page.hasHeader("authorization"));

    // Under the program's own policy the same address is private: nothing is fetched.
    const qsizetype before = server.requests().size();
    // The link and server are the ones that have just worked, so the policy is the only thing that
    // changed.
    setHostPolicy({});
    EXPECT_EQ(test::await(fetchLinkPreview(link)), std::nullopt);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(LoopbackPolicy, BadAnswersGiveNoCard) {
    // The first two bodies do hold a title, so the content type and the status are what turn them
    // down. The third has the right type and status but no title, and a description alone makes no
    // card.
    server.on("GET", "/plain", test::Reply::raw("<title>x</title>", 200, "text/plain"));
    server.on("GET", "/missing", test::Reply::raw("<title>x</title>", 404, "text/html"));
    server.on("GET", "/untitled", test::Reply::raw("<meta name='description' content='d'>", 200, "text/html"));
    for (const QString path : {"/plain", "/missing", "/untitled"})
        EXPECT_EQ(test::await(fetchLinkPreview(server.base() + path)), std::nullopt) << path.toStdString();
}

TEST_F(LoopbackPolicy, RedirectsAndPicturesPassTheGateAgain) {
    // The Location is relative and has to be resolved against the address of the page that sent
    // it.
    server.on("GET", "/hop", test::Reply{302, {}, {{"Location", "/page"}}});
    server.on("GET", "/page",
              test::Reply::raw("<title>Landed</title><meta property='og:image' content='http://10.0.0.1/p.png'>",
                               200, "text/html"));
    const std::optional<Json> lp = test::await(fetchLinkPreview(server.base() + "/hop"));
    ASSERT_TRUE(lp);
    EXPECT_EQ(json::string(*lp, "t"), "Landed");
    EXPECT_FALSE(lp->contains("th"));  // the picture sits on a private address

    // A redirect to a private host costs the whole card, whereas a private picture above cost no
    // more than the thumbnail.
    server.on("GET", "/away", test::Reply{302, {}, {{"Location", "http://192.168.1.1/"}}});
    EXPECT_EQ(test::await(fetchLinkPreview(server.base() + "/away")), std::nullopt);
}

TEST_F(LoopbackPolicy, BodiesAreCappedWhileTheyStream) {
    // A page far over the cap still gives its title from the first 512 KiB.
    QByteArray big = "<title>Big</title>";
    // The title sits in front of the padding, so it survives the cut; a body over the cap is
    // shortened, not refused.
    big += QByteArray(3 * kPageCap, ' ');
    server.on("GET", "/big", test::Reply::raw(big, 200, "text/html"));
    const std::optional<Json> lp = test::await(fetchLinkPreview(server.base() + "/big"));
    ASSERT_TRUE(lp);
    EXPECT_EQ(json::string(*lp, "t"), "Big");

    // A picture of 4 MiB or more gives no thumbnail.
    QByteArray huge = png(64, 64);
    // The bytes begin with a valid PNG and the padding alone takes them past the cap, so size is
    // the reason there is no thumbnail.
    huge += QByteArray(kPictureCap, '\0');
    server.on("GET", "/huge.png", test::Reply::raw(huge, 200, "image/png"));
    server.on("GET", "/withpic",
              test::Reply::raw("<title>P</title><meta property='og:image' content='huge.png'>", 200, "text/html"));
    const std::optional<Json> pic = test::await(fetchLinkPreview(server.base() + "/withpic"));
    ASSERT_TRUE(pic);
    // The card itself still arrives, because a picture that cannot be used does not spoil the
    // page's text.
    EXPECT_FALSE(pic->contains("th"));
}
