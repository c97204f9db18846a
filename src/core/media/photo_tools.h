// Pictures made from photos: the standard size for sending, the upright size, quarter turns and crops,
// taking the place (and every other note) out of a photo's file, decoding pictures of outside origin with
// a cap on what the decoder may allocate, and small JPEG thumbnails. Pure functions, safe to run on a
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

// The upright width and height of the picture (its orientation mark applied); none when the bytes do
// not decode.
std::optional<QSize> photoSize(const QByteArray& bytes);

// The picture upright and turned clockwise by `quarterTurns` × 90° (only the two lowest bits count), as a
// JPEG at quality 92; the input unchanged when it does not decode. Throws when the JPEG does not encode.
QByteArray rotatePhoto(const QByteArray& bytes, int quarterTurns);

// The rectangle (pixels of the upright picture, held inside it and at least one pixel) cut out, as a JPEG
// at quality 92; the input unchanged when it does not decode. Throws when the JPEG does not encode.
QByteArray cropPhoto(const QByteArray& bytes, int x, int y, int width, int height);

// The picture as PNG bytes; empty when it does not encode.
QByteArray pngOf(const QImage& image);

// The same file without what it tells besides its pixels: JPEG loses its EXIF, XMP and IPTC blocks and
// comments (an orientation other than upright is kept in a new EXIF block of that one entry), PNG its
// eXIf and text chunks, WebP its EXIF and XMP chunks. The pixels are not re-encoded. Other formats come
// back as they are; a JPEG, PNG or WebP file whose structure does not parse is written afresh
// (cleanPhoto) when it decodes, else comes back unchanged.
QByteArray withoutPlace(const QByteArray& bytes);

// The most bytes a picture of outside origin is read from: the largest file the server takes.
inline constexpr qint64 kOutsideBytes = 209'715'200;
// The pixels a picture that is only ever drawn small (a preview, an avatar, a map tile) may have when its
// format cannot be scaled while it is read (all but JPEG: read whole, then scaled): 32 MiB of them.
inline constexpr qint64 kSmallWholePixels = 8'388'608;

// Decodes a picture of outside origin within `maxSide` on its longer side: bytes over `maxBytes`, a
// picture over 40 megapixels, a picture over `wholePixels` (a GIF by its logical screen) in a format
// that is read whole before it is scaled (any but JPEG), or bytes that do not decode give a null image. The decoder
// never allocates more than 64 MiB.
QImage decodeCapped(const QByteArray& bytes, int maxSide, qint64 maxBytes, qint64 wholePixels = 40'000'000);
// The same, upright and scaled down to `width` across, but never taller than `maxHeight`: what a picture
// drawn that wide needs, and no more.
QImage decodeForWidth(const QByteArray& bytes, int width, int maxHeight, qint64 maxBytes);

// The picture scaled down to maxSide on its longer side when longer, transparent parts on white, as a JPEG
// at the given quality; nothing when it does not encode.
std::optional<QByteArray> jpegWithin(const QImage& image, int maxSide, int quality);

// A JPEG thumbnail at the given quality: a picture at least as wide as high and wider than maxSide is scaled
// to that width, a taller one higher than maxSide to that height (the stored size decides, before the
// orientation mark; the picture comes out upright), a smaller one is only re-encoded. Nothing when the bytes
// are no picture or the JPEG would exceed maxBytes (0: no limit).
std::optional<QByteArray> thumbPhoto(const QByteArray& bytes, int maxSide = 320, int quality = 60,
                                     qsizetype maxBytes = 49152);

}  // namespace photo_tools
