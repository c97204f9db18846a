// Pictures made from photos: the standard size for sending, decoding pictures of outside origin with a
// cap on what the decoder may allocate, and small JPEG thumbnails. Pure functions, safe to run on a
// worker thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <optional>

namespace photo_tools {

// Pictures whose longer side is at most this and whose bytes are at most kSmallBytes go as they are.
inline constexpr int kMaxSide = 1600;
inline constexpr int kQuality = 80;
inline constexpr qint64 kSmallBytes = 358'400;

// The picture at the standard size: GIFs, undecodable bytes and pictures small enough come back
// unchanged; others are turned upright, scaled down to `maxSide` on their longer side when longer, and
// encoded as JPEG at `quality`, kept only when smaller than the input. Meant for a worker thread.
QByteArray standardPhoto(const QByteArray& bytes, int maxSide = kMaxSide, int quality = kQuality);

// The picture decoded and written afresh as a JPEG, upright and within `maxSide` on its longer side, so
// nothing of the file but its pixels goes on (no place, camera, time or comments). None when the bytes
// are no picture this decoder reads (after the caps of decodeCapped) or do not encode. Meant for a worker
// thread.
std::optional<QByteArray> cleanPhoto(const QByteArray& bytes, int maxSide = kMaxSide, int quality = 90);

// Decodes a picture of outside origin within `maxSide` on its longer side: bytes over `maxBytes`, a
// picture over 40 megapixels, or bytes that do not decode give a null image. The decoder never
// allocates more than 64 MiB.
QImage decodeCapped(const QByteArray& bytes, int maxSide, qint64 maxBytes);

// The picture scaled down to maxSide on its longer side when longer, transparent parts on white, as a JPEG
// at the given quality; nothing when it does not encode.
std::optional<QByteArray> jpegWithin(const QImage& image, int maxSide, int quality);

// A JPEG of the picture whose longer side is at most maxSide pixels, at the given quality; nothing when the
// bytes are no picture or the JPEG would exceed maxBytes (0: no limit).
std::optional<QByteArray> thumbPhoto(const QByteArray& bytes, int maxSide = 320, int quality = 60,
                                     qsizetype maxBytes = 49152);

}  // namespace photo_tools
