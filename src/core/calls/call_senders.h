// Picking the senders of a peer connection by what they send.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace rtc {
class RtpSender;
}

namespace call_senders {

// The first sender with a video track whose id is not `secondTrack` (any video sender without one); none
// when there is none.
rtc::RtpSender* mainVideoSender(const std::vector<rtc::RtpSender*>& senders,
                                const std::optional<QString>& secondTrack = std::nullopt);

}  // namespace call_senders
