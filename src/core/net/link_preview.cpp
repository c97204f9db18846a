/*
 * Turns a link found in a text into a small JSON preview, speaking HTTP over QSslSocket directly
 * and reading the page with regular expressions. fetchLinkPreview drives the work: vettedGet loops
 * over redirects, and for each hop vetHost picks an address and getOnce connects to exactly that
 * address. The page then goes through parseLinkPreview, and its picture through thumbnailOf, which
 * takes the same vetted path. The hops of one request share a deadline, and Waker lets the
 * coroutines sleep until a socket, a lookup or that deadline wakes them. The host policy is one
 * process-wide object that setHostPolicy replaces.
 */
#include "core/net/link_preview.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorothread.h>
#include <qcoro/qcorotimer.h>

#include "core/base/completer.h"
#include "core/media/photo_tools.h"

namespace link_preview {

// ---- finding the link ----

std::optional<QString> firstLink(const QString& text) {
    // The run takes in whatever punctuation ends the sentence around the link; the steps below cut
    // that off again.
    static const QRegularExpression run(QStringLiteral("https?://[^\\s<>\"]+"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = run.match(text);
    if (!match.hasMatch()) return std::nullopt;
    QString link = match.captured();
    // Punctuation goes first because it can hide a bracket: a text ending in "/a)." loses the dot
    // and then the ")".
    static const QString trailing = QStringLiteral(".,;:!?'\"");
    while (!link.isEmpty() && trailing.contains(link.back())) link.chop(1);
    // A ")" stays when the link has a "(" of its own, as in "/wiki/C_(x)".
    if (link.endsWith(u')') && !link.contains(u'(')) link.chop(1);
    if (link.size() < 11) return std::nullopt;
    return link;
}

// ---- reading the page ----

QMap<QString, QString> attrs(const QString& tag) {
    // Group 2 holds a double-quoted value and group 3 a single-quoted one; an attribute without
    // quotes does not match and is left out.
    static const QRegularExpression attribute(
        QStringLiteral("([A-Za-z_:-]+)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')"));
    QMap<QString, QString> found;
    QRegularExpressionMatchIterator matches = attribute.globalMatch(tag);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // The start of group 2 is tested, not its text: it is -1 when the group took no part,
        // while an empty value such as content="" still has a position.
        const QString value = match.capturedStart(2) >= 0 ? match.captured(2) : match.captured(3);
        found.insert(match.captured(1).toLower(), value);
    }
    return found;
}

QString unescape(QString text) {
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&#x27;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    // White space is collapsed after the entities are replaced, so a blank made from "&nbsp;"
    // merges with its neighbours.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    text.replace(space, QStringLiteral(" "));
    return text.trimmed();
}

QString clip(const QString& text, int limit) {
    if (text.size() <= limit) return text;
    // The ellipsis counts towards the limit: with a limit of 120, a text of 130 characters keeps
    // 119 and gains the "…".
    return text.left(limit - 1) + QStringLiteral("…");
}

QMap<QString, QString> parseLinkPreview(const QString& page) {
    static const QRegularExpression metaTag(QStringLiteral("<meta\\b[^>]*>"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression titleTag(QStringLiteral("<title[^>]*>([^<]*)</title>"),
                                             QRegularExpression::CaseInsensitiveOption);
    QMap<QString, QString> meta;
    QRegularExpressionMatchIterator tags = metaTag.globalMatch(page);
    while (tags.hasNext()) {
        const QMap<QString, QString> a = attrs(tags.next().captured());
        // "property" is preferred and "name" is read when the tag has no "property" at all.
        // Lower-casing lets the lookups below use one spelling.
        const QString key = (a.contains(QStringLiteral("property")) ? a.value(QStringLiteral("property"))
                                                                     : a.value(QStringLiteral("name")))
                                .toLower();
        // The first tag with a given key wins on a page, the opposite of attrs, where the last
        // attribute of a name wins.
        if (key.isEmpty() || !a.contains(QStringLiteral("content")) || meta.contains(key)) continue;
        meta.insert(key, a.value(QStringLiteral("content")));
    }
    // The order of the keys is the order of preference. Being present is what counts, so a key
    // with an empty value still ends the search.
    const auto first = [&](std::initializer_list<const char*> keys) -> std::optional<QString> {
        for (const char* key : keys)
            if (meta.contains(QLatin1String(key))) return meta.value(QLatin1String(key));
        return std::nullopt;
    };
    std::optional<QString> title = first({"og:title", "twitter:title"});
    // The title element is a fallback, read when the page has neither of the two meta titles.
    if (!title) {
        const QRegularExpressionMatch match = titleTag.match(page);
        if (match.hasMatch()) title = match.captured(1);
    }
    QMap<QString, QString> result;
    // Entities are replaced before clipping, so the limit counts characters as the reader sees
    // them and the cut cannot split an entity. A value that is blank after trimming is left out of
    // the result.
    const auto put = [&](const QString& key, const std::optional<QString>& value, int limit) {
        if (!value) return;
        const QString shown = unescape(*value);
        if (!shown.isEmpty()) result.insert(key, clip(shown, limit));
    };
    put(QStringLiteral("t"), title, 120);
    put(QStringLiteral("d"), first({"og:description", "twitter:description", "description"}), 200);
    put(QStringLiteral("s"), first({"og:site_name"}), 60);
    // The picture address is not clipped like the texts, since a shortened address would point
    // somewhere else.
    if (const std::optional<QString> picture = first({"og:image", "og:image:url", "twitter:image"})) {
        const QString trimmed = picture->trimmed();
        if (!trimmed.isEmpty()) result.insert(QStringLiteral("i"), trimmed);
    }
    return result;
}

// ---- which hosts may be reached ----

bool privateHost(const QString& given) {
    // Lower case and the dropped trailing dot make "LocalHost." compare equal to "localhost" in
    // the tests below.
    QString host = given.toLower();
    if (host.endsWith(u'.')) host.chop(1);
    if (host == u"localhost") return true;
    if (host.endsWith(QStringLiteral(".local")) || host.endsWith(QStringLiteral(".localhost")) ||
        host.endsWith(QStringLiteral(".internal")))
        return true;
    if (!host.contains(u'.') && !host.contains(u':')) return true;
    if (host.startsWith(u'[') || host.contains(u':')) return true;
    // This works on the text alone: 172.16 to 172.31 and 100.64 to 100.127 match, 172.32 does not.
    // A name that merely begins with "10." matches as well. The resolved address is judged by
    // number later, in globalAddress.
    static const QRegularExpression ranges(QStringLiteral(
        "^(0|10|127)\\.|^169\\.254\\.|^192\\.168\\.|^172\\.(1[6-9]|2\\d|3[01])\\.|^100\\.(6[4-9]|[7-9]\\d|1[01]\\d|12[0-7])\\."));
    return ranges.match(host).hasMatch();
}

namespace {

// Takes the address in host byte order, as toIPv4Address and v4At deliver it. Every base in the
// table must have zeros after its prefix bits, or the comparison below could not match.
bool globalV4(quint32 a) {
    struct Range {
        quint32 base;
        int bits;
    };
    static const Range refused[] = {
        {0x00000000, 8},   // "this" network
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0586300, 24},  // 6to4 relay anycast
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved and broadcast
    };
    for (const Range& range : refused) {
        const quint32 mask = range.bits == 0 ? 0 : ~quint32(0) << (32 - range.bits);
        if ((a & mask) == range.base) return false;
    }
    return true;
}

quint32 v4At(const Q_IPV6ADDR& b, int at) {
    // The first byte is the most significant one. The widening comes before the shift so that a
    // byte of 128 or more is not shifted into the sign bit of an int. Four bytes are read, so at
    // may be 12 at most.
    return quint32(b[at]) << 24 | quint32(b[at + 1]) << 16 | quint32(b[at + 2]) << 8 | quint32(b[at + 3]);
}

}  // namespace

bool globalAddress(const QHostAddress& address) {
    if (address.isNull()) return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return globalV4(address.toIPv4Address());
    // Anything that is neither IPv4 nor IPv6 is refused, so an unknown kind of address does not
    // pass by default.
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    // The forms that embed an IPv4 address are tested before the 2000::/3 check. Mapped and NAT64
    // addresses lie outside that range and would be refused whatever they carry; 6to4 lies inside
    // it and would pass even when it carries 10.0.0.1.
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool zeroTen = true;
    for (int i = 0; i < 10; ++i) zeroTen = zeroTen && b[i] == 0;
    // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, :: and ::1 among them).
    if (zeroTen && b[10] == 0xff && b[11] == 0xff) return globalV4(v4At(b, 12));
    if (zeroTen && b[10] == 0 && b[11] == 0) return false;
    // NAT64 (64:ff9b::/96) carries an IPv4 address at its end.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return globalV4(v4At(b, 12));
    // 6to4 (2002::/16) carries one after its first two bytes.
    if (b[0] == 0x20 && b[1] == 0x02) return globalV4(v4At(b, 2));
    // Only global unicast (2000::/3) is public; within it Teredo, ORCHID and documentation are not.
    if ((b[0] & 0xE0) != 0x20) return false;
    // The three ranges below lie inside 2000::/3, so the check above lets them through and each
    // has to be refused by itself.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // 2001::/32
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    // The range is 28 bits long, so only the upper half of the fourth byte is compared: 0x10 to
    // 0x1F match.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && (b[3] & 0xF0) == 0x10) return false;  // ORCHID
    return true;
}

HostPolicy defaultHostPolicy() {
    return {[](const QString& host) { return !privateHost(host); }, globalAddress};
}

namespace {
HostPolicy& policyHolder() {
    // The policy is built on first use, so it is ready even when another static initialiser asks
    // for it.
    static HostPolicy policy = defaultHostPolicy();
    return policy;
}
}  // namespace

const HostPolicy& hostPolicy() {
    return policyHolder();
}

void setHostPolicy(HostPolicy policy) {
    // A policy with just one of its two functions also falls back to the default, so vetHost can
    // call both without testing them.
    policyHolder() = policy.nameAllowed && policy.addressAllowed ? std::move(policy) : defaultHostPolicy();
}

Fetcher& linkPreviewFetcher() {
    // The reference is writable: assigning to it changes the fetch for everyone who calls through
    // this function afterwards.
    static Fetcher fetcher = fetchLinkPreview;
    return fetcher;
}

// ---- fetching ----

namespace {

// A status that is not a number is stored as 0, which counts neither as a redirect nor as success.
struct Answer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    bool whole = false;  // the body ended by itself (not cut at the cap)
};

// Wakes the coroutine that waits on it at the deadline, or at once when something happens.
class Waker {
public:
    explicit Waker(QDeadlineTimer deadline) : deadline_(deadline) { timer_.setSingleShot(true); }
    void poke() { timer_.start(0); }
    QTimer* timer() { return &timer_; }
    bool expired() const { return deadline_.hasExpired(); }
    // A return does not tell what happened, so callers loop and test their condition again. They
    // must test it right before waiting: the timer is restarted here, which forgets an earlier
    // wake-up.
    QCoro::Task<void> wait() {
        // A slot without arguments: QTimer's private-signal tag is never bound (Qt passes none for it).
        Completer<void> woken;
        const QMetaObject::Connection connection =
            QObject::connect(&timer_, &QTimer::timeout, [woken]() mutable { woken.complete(); });
        // A deadline already passed gives 0, so the wait still goes through the event loop once
        // and then returns.
        timer_.start(int(std::max<qint64>(0, deadline_.remainingTime())));
        co_await woken;
        // Each wait makes its own connection; left in place, it would run again at the next
        // timeout for a wait that is over.
        QObject::disconnect(connection);
    }

private:
    QDeadlineTimer deadline_;
    QTimer timer_;
};

// The address to connect to for a host: nothing when the policy refuses the name or any address it
// resolves to, so a name with one private address among public ones is refused too.
QCoro::Task<std::optional<QHostAddress>> vetHost(QString host, QDeadlineTimer deadline) {
    const HostPolicy& policy = hostPolicy();
    // The name is judged before any lookup, so a refused name is not even sent to the resolver.
    if (host.isEmpty() || !policy.nameAllowed(host)) co_return std::nullopt;
    QList<QHostAddress> addresses;
    QHostAddress literal;
    // An address literal needs no lookup but still goes through addressAllowed below. Under the
    // default policy these are IPv4 literals, since privateHost refuses anything with a colon.
    if (literal.setAddress(host)) {
        addresses << literal;
    } else {
        Waker waker(deadline);
        bool done = false;
        // Declared after the variables the callback writes to, so it is destroyed first. When the
        // deadline ends this coroutine early, Qt then drops the callback instead of running it on
        // dead variables.
        QObject context;
        QTimer* timer = waker.timer();
        QHostInfo::lookupHost(host, &context, [&addresses, &done, timer](const QHostInfo& info) {
            // A failed lookup leaves the list empty, which is refused below.
            if (info.error() == QHostInfo::NoError) addresses = info.addresses();
            done = true;
            timer->start(0);
        });
        while (!done && !waker.expired()) co_await waker.wait();
        if (!done) co_return std::nullopt;
    }
    if (addresses.isEmpty()) co_return std::nullopt;
    for (const QHostAddress& address : addresses)
        if (!policy.addressAllowed(address)) co_return std::nullopt;
    // Every address has passed by now, so the first is as good as another. The caller connects to
    // it without a second lookup, which could give a different answer.
    co_return addresses.first();
}

// Undoes chunked transfer coding; a body cut short keeps what arrived whole.
QByteArray unchunk(const QByteArray& raw, bool* ended) {
    QByteArray body;
    qsizetype at = 0;
    *ended = false;
    while (at < raw.size()) {
        const qsizetype lineEnd = raw.indexOf("\r\n", at);
        if (lineEnd < 0) break;
        bool ok = false;
        // The size is hexadecimal and may be followed by an extension after ";": "1a;x" means 26
        // bytes.
        const qsizetype size = raw.mid(at, lineEnd - at).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) break;
        if (size == 0) {
            *ended = true;
            break;
        }
        const qsizetype start = lineEnd + 2;
        // When the last chunk has arrived only in part, mid returns the bytes that are there, and
        // the test below ends the loop.
        body += raw.mid(start, size);
        if (start + size > raw.size()) break;
        // Skips the line break after the data. In "4\r\nWiki\r\n0\r\n" the data starts at 3, so
        // the next size line starts at 3 + 4 + 2 = 9.
        at = start + size + 2;
    }
    return body;
}

// One GET over a connection to the vetted address (TLS checked against the host's name). The body is read
// until it ends or reaches cap bytes; the connection is dropped there.
QCoro::Task<std::optional<Answer>> getOnce(QUrl url, QHostAddress address, QList<QByteArray> headerLines,
                                           qsizetype cap, QDeadlineTimer deadline) {
    const bool tls = url.scheme().toLower() == u"https";
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    QSslSocket socket;
    // Declared after the socket and so destroyed before it. Its timer is the context of the
    // connections below, which are gone by the time the socket is torn down.
    Waker waker(deadline);
    QTimer* timer = waker.timer();
    // The signals carry no information here: each one just ends the current wait, and the loops
    // below read the state of the socket.
    const auto poke = [timer] { timer->start(0); };
    QObject::connect(&socket, &QIODevice::readyRead, timer, poke);
    QObject::connect(&socket, &QAbstractSocket::connected, timer, poke);
    QObject::connect(&socket, &QAbstractSocket::disconnected, timer, poke);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, timer, poke);
    QObject::connect(&socket, &QSslSocket::encrypted, timer, poke);
    socket.connectToHost(address, port);
    while (socket.state() != QAbstractSocket::ConnectedState) {
        // After connectToHost the unconnected state means that the attempt has failed.
        if (waker.expired() || socket.state() == QAbstractSocket::UnconnectedState) co_return std::nullopt;
        co_await waker.wait();
    }
    if (tls) {
        // The socket was given an address, so the name for the certificate check has to be set by
        // hand, and before the handshake starts.
        socket.setPeerVerifyName(url.host(QUrl::FullyEncoded));
        socket.startClientEncryption();
        while (!socket.isEncrypted()) {
            // A failed handshake or certificate check closes the connection, which ends this loop.
            if (waker.expired() || socket.state() != QAbstractSocket::ConnectedState) co_return std::nullopt;
            co_await waker.wait();
        }
    }
    QByteArray request = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // A request target must begin with "/", so an address that has a query but no path is sent as
    // "/?q=1".
    if (url.path().isEmpty()) request = "GET /" + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                                                 QUrl::RemoveFragment | QUrl::RemovePath);
    request += " HTTP/1.1\r\nHost: " + url.host(QUrl::FullyEncoded).toUtf8();
    // port() is -1 when the address names no port; the Host header then leaves it out as well.
    if (url.port() > 0) request += ':' + QByteArray::number(url.port());
    request += "\r\n";
    for (const QByteArray& line : headerLines) request += line + "\r\n";
    // Nothing here can decompress, hence "identity". "Connection: close" makes the end of the
    // connection mark the end of a body that has neither a length nor chunks.
    request += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    socket.write(request);

    constexpr qsizetype kHeaderCap = 65536;
    QByteArray raw;
    std::optional<Answer> answer;
    // -1 means that the end of the headers has not been seen yet.
    qsizetype bodyStart = -1;
    std::optional<qsizetype> length;
    bool chunked = false;
    for (;;) {
        // raw keeps everything received so far, headers included; each pass looks at it afresh and
        // either breaks with an answer, gives up or waits for more.
        raw += socket.readAll();
        if (bodyStart < 0) {
            const qsizetype end = raw.indexOf("\r\n\r\n");
            if (end < 0 && raw.size() > kHeaderCap) co_return std::nullopt;
            if (end >= 0) {
                // Lines are split at "\n" and the "\r" goes with the trimming below.
                const QList<QByteArray> lines = raw.left(end).split('\n');
                const QList<QByteArray> status = lines.first().trimmed().split(' ');
                if (status.size() < 2 || !status[0].startsWith("HTTP/")) co_return std::nullopt;
                answer.emplace();
                answer->status = status[1].toInt();
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    // Lines without a colon or without a name are skipped. A header that occurs
                    // twice keeps its last value.
                    if (colon <= 0) continue;
                    answer->headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
                }
                chunked = answer->headers.value("transfer-encoding").toLower().contains("chunked");
                bool ok = false;
                const qsizetype declared = answer->headers.value("content-length").toLongLong(&ok);
                // Chunked coding takes precedence over a declared length, as HTTP asks; the length
                // then stays unset.
                if (ok && !chunked) length = declared;
                bodyStart = end + 4;
            }
        }
        if (bodyStart >= 0) {
            const qsizetype have = raw.size() - bodyStart;
            // Chunk headers cost a few bytes each: read a little past the cap so that cap bytes of body come.
            const qsizetype rawCap = chunked ? cap + cap / 8 + 64 : cap;
            // Tested before the cap, so a complete body of exactly cap bytes still counts as
            // whole. Bytes after the declared length are dropped.
            if (length && have >= *length) {
                answer->body = raw.mid(bodyStart, *length);
                answer->whole = true;
                break;
            }
            if (chunked) {
                bool ended = false;
                QByteArray body = unchunk(raw.mid(bodyStart), &ended);
                if (ended || body.size() >= cap) {
                    // A body that has ended but is larger than the cap is cut below and therefore
                    // not whole.
                    answer->whole = ended && body.size() <= cap;
                    answer->body = body.left(cap);
                    break;
                }
            }
            if (have >= rawCap && !chunked) {
                // whole stays false here. A page is still parsed from its beginning, while
                // thumbnailOf rejects such a picture.
                answer->body = raw.mid(bodyStart, cap);
                break;
            }
        }
        // The peer may close while data is still buffered, so the end counts only once the buffer
        // is empty.
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) {
            if (!answer) co_return std::nullopt;
            bool ended = true;
            answer->body = chunked ? unchunk(raw.mid(bodyStart), &ended) : raw.mid(bodyStart);
            // With a declared length, reaching this point means the body came up short. With
            // chunks the final empty chunk must have been seen. Otherwise the close itself is the
            // end.
            answer->whole = !length && (!chunked || ended);
            if (answer->body.size() > cap) {
                answer->body.truncate(cap);
                answer->whole = false;
            }
            break;
        }
        if (waker.expired()) co_return std::nullopt;
        // Waits only when nothing is buffered; data already here may bring no further signal.
        if (socket.bytesAvailable() == 0) co_await waker.wait();
    }
    socket.abort();
    co_return answer;
}

// A GET that follows redirects itself, putting every hop through the host gate again.
QCoro::Task<std::optional<Answer>> vettedGet(QUrl url, QList<QByteArray> headerLines, qsizetype cap) {
    // One deadline covers all hops, lookups included, so a chain of slow redirects cannot stretch
    // the time.
    const QDeadlineTimer deadline(kTimeoutMs);
    // Hop 0 is the address itself, so with kMaxRedirects at 5 up to six requests are made; a
    // redirect in the sixth answer gives nothing.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        const QString scheme = url.scheme().toLower();
        // Checked on every hop because a redirect may lead to another scheme or carry a user name
        // and password.
        if (!url.isValid() || (scheme != u"http" && scheme != u"https") || !url.userInfo().isEmpty())
            co_return std::nullopt;
        const std::optional<QHostAddress> address = co_await vetHost(url.host(), deadline);
        if (!address) co_return std::nullopt;
        std::optional<Answer> answer = co_await getOnce(url, *address, headerLines, cap, deadline);
        if (!answer) co_return std::nullopt;
        const int status = answer->status;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const QByteArray location = answer->headers.value("location");
            if (location.isEmpty()) co_return std::nullopt;
            // Location may be relative: "/b" keeps the scheme and host of the current hop.
            url = url.resolved(QUrl::fromEncoded(location));
            continue;
        }
        co_return answer;
    }
    co_return std::nullopt;
}

std::optional<QByteArray> makeThumb(QByteArray bytes) {
    return photo_tools::thumbPhoto(bytes, kThumbSide, kThumbQuality, kThumbBytes);
}

QCoro::Task<std::optional<QByteArray>> thumbnailOf(QUrl picture) {
    const std::optional<Answer> answer = co_await vettedGet(picture, {}, kPictureCap);
    // A page may be cut short, a picture may not: it has to be complete and smaller than the cap.
    if (!answer || answer->status != 200 || !answer->whole || answer->body.size() >= kPictureCap)
        co_return std::nullopt;
    std::optional<QByteArray> thumb;
    const QByteArray bytes = answer->body;
    // Scaling runs on a thread of its own so that the event loop keeps turning. The worker writes
    // thumb by reference, so it must not be read before the wait below is over.
    std::unique_ptr<QThread> worker(QThread::create([&thumb, bytes] { thumb = makeThumb(bytes); }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    co_return thumb;
}

}  // namespace

QCoro::Task<std::optional<Json>> fetchLinkPreview(QString link) {
    const QUrl page(link, QUrl::StrictMode);
    const QString scheme = page.scheme().toLower();
    // Refuses a hopeless link before any work is done; vetHost repeats the name check for this
    // host and for every later hop.
    if (!page.isValid() || (scheme != u"http" && scheme != u"https") || page.host().isEmpty() ||
        !hostPolicy().nameAllowed(page.host()))
        co_return std::nullopt;
    const QList<QByteArray> headers{"User-Agent: Mozilla/5.0 (compatible; LinkPreview)", "Accept: text/html"};
    const std::optional<Answer> answer = co_await vettedGet(page, headers, kPageCap);
    if (!answer || answer->status != 200) co_return std::nullopt;
    // A missing content type reads as an empty string and is refused too.
    if (!answer->headers.value("content-type").toLower().contains("html")) co_return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(answer->body);
    const QMap<QString, QString> found = parseLinkPreview(text);
    if (!found.contains(QStringLiteral("t"))) co_return std::nullopt;
    Json lp = Json::object();
    // The link is stored as it was given, not the address that redirects led to.
    lp["u"] = link;
    lp["t"] = found.value(QStringLiteral("t"));
    if (found.contains(QStringLiteral("d"))) lp["d"] = found.value(QStringLiteral("d"));
    if (found.contains(QStringLiteral("s"))) lp["s"] = found.value(QStringLiteral("s"));
    if (found.contains(QStringLiteral("i"))) {
        const QUrl picture = page.resolved(QUrl(found.value(QStringLiteral("i"))));
        // The picture is a request with a deadline of its own, so page and picture may each take
        // up to kTimeoutMs. If it fails, the preview goes out without "th".
        const std::optional<QByteArray> thumb = co_await thumbnailOf(picture);
        // Base64 makes 4 characters of 3 bytes: a thumbnail of 49152 bytes becomes 65536
        // characters.
        if (thumb) lp["th"] = QString::fromLatin1(thumb->toBase64());
    }
    co_return lp;
}

}  // namespace link_preview
