/*
 * Sorts tracks by comparing kinds and ids and keeps no state, so the caller must remember the main
 * stream and main video ids and pass them in each time.
 */
#include "core/calls/track_route.h"

namespace track_route {

TrackRoute routeTrack(const QString& kind, const std::optional<QString>& mainStreamId,
                      const std::optional<QString>& mainVideoTrackId, const QString& streamId, const QString& trackId) {
    if (!mainStreamId) return TrackRoute::main;
    if (streamId == *mainStreamId) return TrackRoute::main;
    if (kind != u"video") return TrackRoute::ignore;
    // The main video track seen again under another stream id stays main.
    if (mainVideoTrackId && *mainVideoTrackId != trackId) return TrackRoute::second;
    return TrackRoute::main;
}

bool tileTakes(bool hasMainStream, const QString& kind) {
    return !hasMainStream || kind == u"video";
}

}  // namespace track_route

namespace group_both {

bool secondCamera(const QString& kind, const std::optional<QString>& mainStreamId,
                  const std::optional<QString>& mainVideoTrackId, const QString& streamId, const QString& trackId) {
    // With no main stream set, the last comparison is true for every stream id.
    return kind == u"video" && mainVideoTrackId && *mainVideoTrackId != trackId && streamId != mainStreamId;
}

}  // namespace group_both
