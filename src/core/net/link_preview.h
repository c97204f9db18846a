// Link previews made on the sender's device: the first link of the composer's text, the page fetched
// directly (never through the messaging server, never with the account's token or cookies), its title,
// description, site name and picture read, and the "lp" map that travels inside the message.
//
// Only public web servers are ever contacted: a host is refused by its name (localhost, .local, single
// labels, address literals, private ranges) and again by every address it resolves to; the connection goes
// to the vetted address itself, every redirect hop and the picture address go through the same gate, and
// the page and picture are read with a cap while they stream in.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/base/json.h"

namespace link_preview {

inline constexpr int kDelayMs = 700;
inline constexpr qsizetype kPageCap = 524288;      // 512 KiB of a page are read
inline constexpr qsizetype kPictureCap = 4194304;  // pictures of 4 MiB or more are not fetched
inline constexpr int kTimeoutMs = 6000;
inline constexpr int kMaxRedirects = 5;
inline constexpr int kThumbSide = 320;
inline constexpr int kThumbQuality = 60;
inline constexpr qsizetype kThumbBytes = 49152;

// The first "http://" or "https://" run of a text (up to white space, "<", ">" or '"'), trailing
// punctuation dropped and a lone ")" dropped; nothing when it is shorter than 11 characters.
std::optional<QString> firstLink(const QString& text);

// The meta values of a page: "t", "d", "s" (unescaped, white space collapsed, clipped to 120, 200 and 60)
// and "i" (the picture address as written), each only when found.
QMap<QString, QString> parseLinkPreview(const QString& page);

// The quoted attributes of a tag, names lower-cased; a later one of the same name wins.
QMap<QString, QString> attrs(const QString& tag);
// The entities of page text replaced, white space collapsed, trimmed.
QString unescape(QString text);
// The text cut to limit characters, the last being "…", when it is longer.
QString clip(const QString& text, int limit);

// True when the host is refused by its name alone: localhost, .local, .localhost, .internal, a single label,
// an IPv6 literal, or a name beginning like a private IPv4 range. A trailing dot is ignored.
bool privateHost(const QString& host);

// True when an address is on the public internet: loopback, private, shared, link-local, documentation,
// benchmarking, multicast, reserved and unspecified ranges are not (IPv4, and IPv6 with the IPv4 it embeds).
bool globalAddress(const QHostAddress& address);

// Which hosts may be fetched: by name first, then by each address the name resolves to. The program uses
// the default; tests that serve pages on the loopback address install one that lets it through.
struct HostPolicy {
    std::function<bool(const QString& host)> nameAllowed;
    std::function<bool(const QHostAddress& address)> addressAllowed;
};
HostPolicy defaultHostPolicy();
const HostPolicy& hostPolicy();
void setHostPolicy(HostPolicy policy);  // for tests; an empty policy restores the default

// The page's preview as the "lp" map, or nothing: every failure (a refused host, an error, a time-out, a
// status other than 200, a page that is not HTML or has no title) gives nothing, silently.
QCoro::Task<std::optional<Json>> fetchLinkPreview(QString link);

// The fetch the screens use; tests may replace it.
using Fetcher = std::function<QCoro::Task<std::optional<Json>>(QString link)>;
Fetcher& linkPreviewFetcher();

}  // namespace link_preview
