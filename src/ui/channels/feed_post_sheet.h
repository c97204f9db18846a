// Automatic feed posts: the sheet a tap on such a post opens (its headline, source and site, "Open
// article" and "Share"), the menu a follower's long press opens ("Copy link", "Share", "Report"), and the
// actions both end in.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include "core/channels/channel_records.h"

class ChannelsModel;
class QWidget;

namespace feed_posts {

// The line under the headline: the source and the link's host, each when present, joined with " · ".
QString sourceLine(const ChannelPost& post);
// What "Share" hands on: the headline, a line break and the link.
QString shareText(const ChannelPost& post);
// The reason a report sends: the reason key, " · post ", the post id, ": " and the headline.
QString reportReason(const QString& key, const ChannelPost& post);

}  // namespace feed_posts

QCoro::Task<void> showFeedPost(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post);
QCoro::Task<void> showFeedPostMenu(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel,
                                   ChannelPost post);
// Runs "open", "copy", "share" or "report" for the post; any other name does nothing.
QCoro::Task<void> feedPostAction(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel,
                                 ChannelPost post, QString action);
