// Pages, pictures and raw answers are outside bytes: whatever a web server sends, the preview fetch gives a
// map with only its own keys or nothing, and the text readers never crash.
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/net/link_preview.h"
#include "core/text/link_check.h"
#include "core/text/open_link.h"
#include "support/await.h"

using namespace link_preview;

namespace {

// The length is drawn from 0 to max inclusive, since bounded() leaves out its upper limit, so an
// empty array is a possible result.
QByteArray randomBytes(QRandomGenerator& rng, int max) {
    QByteArray bytes(rng.bounded(max + 1), '\0');
    for (char& c : bytes) c = char(rng.bounded(256));
    return bytes;
}

// A well-formed answer with a few bytes flipped, cut short or grown.
QByteArray mutated(QRandomGenerator& rng) {
    // The seeds end their bodies in different ways: by a stated length, by chunks, with no body
    // behind a redirect, and by closing the connection. Edits to them reach deeper into the reader
    // than pure noise would.
    static const QByteArray seeds[] = {
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n<title>x</title><meta property='og:t'>",
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n<title>a\r\n9\r\n</title>b\r\n0\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<meta name=\"description\" content=\"&amp;&lt;\"><title>t",
    };
    QByteArray answer = seeds[rng.bounded(int(std::size(seeds)))];
    const int edits = rng.bounded(4);
    // Truncating at 0 leaves nothing to index, so the loop stops early once the answer is empty.
    for (int i = 0; i < edits && !answer.isEmpty(); ++i) {
        const int at = rng.bounded(int(answer.size()));
        switch (rng.bounded(3)) {
            case 0: answer[at] = char(rng.bounded(256)); break;
            case 1: answer.truncate(at); break;
            default: answer.insert(at, randomBytes(rng, 12));
        }
    }
    return answer;
}

}  // namespace

TEST(LinkPreviewFuzz, TextReadersTakeAnyText) {
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    QRandomGenerator rng(35);
    for (int i = 0; i < 400; ++i) {
        const QByteArray bytes = randomBytes(rng, 200) + "<meta a='b' content=\"c\"><title>" + randomBytes(rng, 20);
        const QString text = QString::fromUtf8(bytes);
        const QMap<QString, QString> found = parseLinkPreview(text);
        // Which keys turn up depends on the noise; what is checked is that no key outside these
        // four appears. The readers below have their results dropped because surviving the call is
        // the whole test.
        for (const QString& key : found.keys()) EXPECT_TRUE(QStringList({"t", "d", "s", "i"}).contains(key));
        (void)firstLink(text);
        (void)open_link::linkedSpans(QStringLiteral("https://") + text);
        (void)link_check::lookAlikeWarning(QUrl(QStringLiteral("https://") + text));
    }
}

TEST(LinkPreviewFuzz, AnswersOfAnyShape) {
    setHostPolicy({[](const QString& host) { return host == u"127.0.0.1"; },
                   [](const QHostAddress& address) { return address.isLoopback(); }});
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QRandomGenerator rng(3535);
    // The handlers read this by reference when a request arrives, so it must be set before each
    // fetch starts.
    QByteArray next;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &next] {
                socket->readAll();
                socket->write(next);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    const QString link = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
    for (int i = 0; i < 40; ++i) {
        // About one answer in four is plain noise, which seldom gets past the status line; the
        // others are damaged seeds.
        next = rng.bounded(4) == 0 ? randomBytes(rng, 300) : mutated(rng);
        const std::optional<Json> lp = test::await(fetchLinkPreview(link));
        if (!lp) continue;
        for (const auto& item : lp->items())
            EXPECT_TRUE(QStringList({"u", "t", "d", "s", "th"}).contains(QString::fromStdString(item.key())));
    }
    // The policy outlives the test, so the default is put back for those that run later.
    setHostPolicy({});
}
