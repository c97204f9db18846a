// Our own channel links in text, and looking up the channel of a link for the cards under messages. The
// lookups are shared by the whole program, one per account, server and code: a code names one channel on
// one server only, and two signed-in accounts may sit on two servers.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/channels/channel_link.h"
#include "core/channels/channel_records.h"

class ChannelsModel;

namespace channel_links {

// The product's web address host; links to it (bare or with "www.") count as ours too.
QString webHost();

// The link when the text is a link to a channel of ours (the product's web host, or the host of the
// model's server), else nothing.
std::optional<ChannelLink> ourChannelLink(const ChannelsModel& model, const QString& text);
// The first of our channel links in a message text, or nothing.
std::optional<ChannelLink> channelLinkIn(const ChannelsModel& model, const QString& text);

// The channel of a link for a card: a channel the user follows with that code at once; otherwise the
// program-wide lookup of the code for this account on this server (started when there is none). A lookup
// that fails is forgotten, so the next card asks again; nothing on any failure.
QCoro::Task<std::optional<ChannelInfo>> lookUp(QPointer<ChannelsModel> model, ChannelLink link);
// The number of lookups kept (pending or done), for tests.
int lookupsKept();
// Forgets every lookup (tests).
void forgetLookups();

}  // namespace channel_links
