/*
 * Walks the senders in order and returns the first with a video track, passing over null senders,
 * senders without a track and the excluded second track.
 */
#include "core/calls/call_senders.h"

#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"

namespace call_senders {

rtc::RtpSender* mainVideoSender(const std::vector<rtc::RtpSender*>& senders, const std::optional<QString>& secondTrack) {
    for (rtc::RtpSender* sender : senders) {
        if (!sender) continue;
        const std::shared_ptr<rtc::MediaStreamTrack> track = sender->track();
        if (!track || track->kind() != u"video") continue;
        if (secondTrack && track->id() == *secondTrack) continue;
        return sender;
    }
    return nullptr;
}

}  // namespace call_senders
