// Small shared pieces of the channel screens: the follower count's text and the avatar's colour.
#pragma once

#include <QString>
#include <QtGlobal>

class ChannelInfo;

// "1 follower", "999 followers", "1.3K followers", "12M followers".
QString followersLabel(qint64 count);

// The avatar's colour (ARGB): one for encrypted channels, one for public ones.
quint32 channelAvatarColour(const ChannelInfo& channel);
