/*
 * Words a follower count for display and picks the avatar's colour by whether the channel is
 * encrypted.
 */
#include "core/channels/channel_labels.h"

#include "core/channels/channel_records.h"

QString followersLabel(qint64 count) {
    if (count >= 1'000'000) {
        const double millions = double(count) / 1'000'000.0;
        // One decimal below ten million and none from there on: 1,340,000 gives "1.3M followers"
        // and 12,400,000 gives "12M followers".
        return QString::number(millions, 'f', count < 10'000'000 ? 1 : 0) + QLatin1String("M followers");
    }
    if (count >= 1'000) {
        const double thousands = double(count) / 1'000.0;
        return QString::number(thousands, 'f', count < 10'000 ? 1 : 0) + QLatin1String("K followers");
    }
    if (count == 1) return QStringLiteral("1 follower");
    return QString::number(count) + QLatin1String(" followers");
}

quint32 channelAvatarColour(const ChannelInfo& channel) {
    return channel.encrypted() ? 0xFF3B3486u : 0xFF1F7A6Bu;
}
