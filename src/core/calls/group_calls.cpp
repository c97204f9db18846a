/*
 * Applies the rules for a group call's screen slot, its size limits, its ringing and its declines,
 * working only on the values passed in or held by the record. Claiming or dropping the screen
 * changes the holder and its start time together. The limits keep their earlier values where the
 * answer brings no usable number.
 */
#include "core/calls/group_calls.h"

#include <algorithm>

#include "core/chat/labels.h"
#include "core/crypto/crypto.h"

bool GroupCall::claimScreen(qint64 device, const QDateTime& time) {
    // Claims settle alike in whichever order they arrive: when devices 7 and 9 claim at the same
    // instant, 7 takes the slot from 9, and 9 cannot take it from 7. The empty checks come first
    // because the later terms dereference both optionals.
    const bool take = !sharer || *sharer == device || !sharingSince || !devices.contains(*sharer) ||
                      time < *sharingSince || (time == *sharingSince && device < *sharer);
    if (take) {
        sharer = device;
        sharingSince = time;
    }
    return sharer == device;
}

void GroupCall::dropScreen(qint64 device) {
    if (sharer != device) return;
    sharer.reset();
    sharingSince.reset();
}

void GroupLimits::apply(const Json& answer) {
    if (const Json* group = json::find(answer, "group"); group && group->is_object()) {
        const auto take = [group](std::string_view key, qint64& into) {
            if (const Json* value = json::find(*group, key); value && value->is_number_integer())
                into = value->get<qint64>();
        };
        take("max_video", maxVideo);
        take("max_voice", maxVoice);
        take("mesh_video", meshVideo);
        take("mesh_voice", meshVoice);
    }
    serverAvailable = json::flag(answer, "livekit");
}

namespace group_calls {

using namespace std::chrono_literals;

std::chrono::milliseconds groupRingLeft(const std::optional<QDateTime>& start, const QDateTime& now) {
    constexpr std::chrono::milliseconds full = 60s;
    if (!start || *start > now) return full;
    // A call started 20 s ago has 40 s left; one started 55 s ago has 5 s left, which the next
    // line raises to 10 s.
    const std::chrono::milliseconds left = full - std::chrono::milliseconds(start->msecsTo(now));
    return std::max<std::chrono::milliseconds>(left, 10s);
}

bool everyoneRungDeclined(const QSet<QString>& declined, qint64 memberCount, const std::optional<QSet<qint64>>& ring) {
    if (ring) {
        // Nobody rung (a room) means no decline can speak for everyone.
        return !ring->isEmpty() && std::all_of(ring->cbegin(), ring->cend(),
                           [&declined](qint64 member) { return declined.contains(QString::number(member)); });
    }
    // One member is left out of the count: in a chat of 4, the third decline makes this true.
    return declined.size() >= memberCount - 1;
}

std::optional<QDateTime> parseTime(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return parseUtcTime(json::text(*value));
}

QString randomHex(int bytes) { return QString::fromLatin1(crypto::randomBytes(bytes).toHex()); }

}  // namespace group_calls
