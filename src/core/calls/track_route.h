// Where a media track that a peer connection delivers goes: the peer's main picture and sound, the peer's
// second camera, or nowhere. Pure decisions over the stack's stream and track ids.
#pragma once

#include <QString>
#include <optional>

enum class TrackRoute { main, second, ignore };

namespace track_route {

// For a one-to-one call: the first track of a call, or any track of the main stream, is main; another
// stream's audio is ignored; another stream's video is the second camera once a different main video
// track is known, else it becomes the main picture.
TrackRoute routeTrack(const QString& kind, const std::optional<QString>& mainStreamId,
                      const std::optional<QString>& mainVideoTrackId, const QString& streamId, const QString& trackId);

// For a group call's tile: every track while the peer has no main stream yet, afterwards only video.
bool tileTakes(bool hasMainStream, const QString& kind);

}  // namespace track_route

namespace group_both {

// A video track of a stream other than the main one, while a different main video track is known.
bool secondCamera(const QString& kind, const std::optional<QString>& mainStreamId,
                  const std::optional<QString>& mainVideoTrackId, const QString& streamId, const QString& trackId);

}  // namespace group_both
