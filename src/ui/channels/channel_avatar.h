// A channel's picture: its initials on a rounded square in the colour of its kind, carrying the channel's
// picture once the model has fetched (and for an encrypted channel opened) it. Sizes: 50 in the channel
// list and the directory, 42 in link cards.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

#include "core/channels/channel_records.h"
#include "ui/kit/avatars.h"

class ChannelsModel;

class ChannelAvatar : public Avatar {
    Q_OBJECT
public:
    ChannelAvatar(ChannelsModel& model, const ChannelInfo& channel, int size, QWidget* parent = nullptr);
};
