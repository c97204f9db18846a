/*
 * Builds an avatar that shows initials at once and swaps in the channel's photo when the model
 * delivers it. The fetch runs detached, so both avatar and model are watched through QPointers.
 */
#include "ui/channels/channel_avatar.h"

#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channels_model.h"

namespace {

QCoro::Task<void> showPhoto(QPointer<ChannelAvatar> avatar, QPointer<ChannelsModel> model, ChannelInfo channel) {
    if (!model) co_return;
    QCoro::Task<std::optional<QByteArray>> fetch = model->photo(channel);
    const std::optional<QByteArray> bytes = co_await fetch;
    // Without the picture the initials stay.
    if (avatar && bytes) avatar->setPicture(*bytes);
}

}  // namespace

ChannelAvatar::ChannelAvatar(ChannelsModel& model, const ChannelInfo& channel, int size, QWidget* parent)
    : Avatar(channel.name(), size, true, parent) {
    setObjectName(QStringLiteral("channel-avatar"));
    setLook(channel.initials(), QColor::fromRgba(channelAvatarColour(channel)));
    setAccessibleName(channel.name());
    // A channel without a photo, or one that is still locked, keeps its initials and starts no
    // fetch.
    if (channel.photo() && !channel.locked())
        runDetached(showPhoto(QPointer<ChannelAvatar>(this), QPointer<ChannelsModel>(&model), channel), nullptr);
}
