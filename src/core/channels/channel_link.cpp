/*
 * Reads a channel link or bare code into its code and key text, and builds the link text from the
 * same parts. The key text is checked loosely by length while parsing; keyBytes() does the real
 * decoding.
 */
#include "core/channels/channel_link.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/channels/channel_key.h"

std::optional<ChannelLink> ChannelLink::parse(const QString& text) {
    // Unanchored, so the link may stand inside other text. A further path or query may follow the
    // code and is skipped up to the "#".
    static const QRegularExpression inLink(
        QStringLiteral("/c/([A-Za-z0-9]{8,24})(?:[/?][^#\\s]*)?(?:#(?:k=)?([A-Za-z0-9_-]{40,50}))?"));
    static const QRegularExpression bare(
        QStringLiteral("^([A-Za-z0-9]{8,24})(?:#(?:k=)?([A-Za-z0-9_-]{40,50}))?$"));
    const QString trimmed = text.trimmed();
    QRegularExpressionMatch match = inLink.match(trimmed);
    if (!match.hasMatch()) match = bare.match(trimmed);
    if (!match.hasMatch()) return std::nullopt;
    // Both patterns number their groups alike, and a missing fragment leaves group 2 empty.
    const QString key = match.captured(2);
    return ChannelLink(match.captured(1), key.isEmpty() ? std::nullopt : std::optional<QString>(key));
}

QString ChannelLink::build(const QString& server, const QString& code, const std::optional<QByteArray>& key) {
    // The code comes from the server: as one path segment it cannot add a path, query or fragment.
    QString link = server + QLatin1String("/c/") + QString::fromLatin1(QUrl::toPercentEncoding(code));
    if (key) link += QLatin1String("#k=") + ChannelKey::encode(*key);
    return link;
}

std::optional<QByteArray> ChannelLink::keyBytes() const {
    return key_ ? ChannelKey::decode(*key_) : std::nullopt;
}
