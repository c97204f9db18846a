// Small pictures made from photos: decoding outside bytes with a memory cap and a scaled read, and
// encoding the result as JPEG. Pure functions, safe to run on a worker thread.
#pragma once

#include <QByteArray>
#include <optional>

namespace photo_tools {

// A JPEG of the picture whose longer side is at most maxSide pixels, at the given quality; nothing when the
// bytes are no picture or the JPEG would exceed maxBytes (0: no limit).
std::optional<QByteArray> thumbPhoto(const QByteArray& bytes, int maxSide = 320, int quality = 60,
                                     qsizetype maxBytes = 49152);

}  // namespace photo_tools
