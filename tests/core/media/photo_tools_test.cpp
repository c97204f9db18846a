// The photo tools on real encoded pictures: the upright size, quarter turns, crops held inside the
// picture, the standard size, and taking the place out of JPEG, PNG and WebP files without touching the
// pixels.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThread>
#include <memory>
#include <vector>

#include "core/media/photo_tools.h"
#include "support/photo_bytes.h"

namespace {

using photo_tools::withoutPlace;
using test::decoded;
using test::encoded;
using test::withPlace;

// A picture whose four quarters differ, so turns and cuts can be told apart.
QImage quarters(QSize size) {
    // Red is top left, green top right, blue bottom left and yellow bottom right. The right and
    // lower quarters take what is left after w and h, so an odd size leaves no unpainted line.
    QImage image(size, QImage::Format_RGB32);
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    QPainter p(&image);
    p.fillRect(0, 0, w, h, QColor(220, 30, 30));
    p.fillRect(w, 0, size.width() - w, h, QColor(30, 200, 30));
    p.fillRect(0, h, w, size.height() - h, QColor(30, 30, 220));
    p.fillRect(w, h, size.width() - w, size.height() - h, QColor(240, 240, 40));
    return image;
}

// Both are brought to one format first, because decoders may return the same picture in different
// formats and QImage's comparison would then call them unequal.
bool samePixels(const QImage& a, const QImage& b) {
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

// fx and fy are shares of the width and height, from 0 to just under 1; at 1 the pixel would lie
// past the edge. 0.75 and 0.25 give the middle of the top-right quarter.
QRgb centreOf(const QImage& image, qreal fx, qreal fy) {
    return image.pixel(int(image.width() * fx), int(image.height() * fy));
}

// A difference below 40 per channel allows for JPEG loss. The colours of two quarters lie at least
// 190 apart in some channel, so they cannot be mistaken for each other.
bool near(QRgb a, QColor b) {
    return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40 && std::abs(qBlue(a) - b.blue()) < 40;
}

}  // namespace

TEST(PhotoTools, TheUprightSizeFollowsTheOrientationMark) {
    const QByteArray plain = encoded(quarters({300, 200}), "JPEG");
    EXPECT_EQ(photo_tools::photoSize(plain), QSize(300, 200));
    // Mark 6 asks for a quarter turn, which swaps width and height. Mark 3 in the next line is a
    // half turn and leaves them.
    EXPECT_EQ(photo_tools::photoSize(withPlace(plain, 6)), QSize(200, 300));
    EXPECT_EQ(photo_tools::photoSize(withPlace(plain, 3)), QSize(300, 200));
    EXPECT_EQ(photo_tools::photoSize(encoded(quarters({40, 30}), "PNG")), QSize(40, 30));
    EXPECT_FALSE(photo_tools::photoSize(QByteArray("not a picture")).has_value());
    EXPECT_FALSE(photo_tools::photoSize(QByteArray()).has_value());
}

TEST(PhotoTools, TurnsAreQuarterTurnsClockwiseOfTheUprightPicture) {
    const QByteArray source = encoded(quarters({400, 200}), "PNG");
    const QImage once = decoded(photo_tools::rotatePhoto(source, 1));
    ASSERT_EQ(once.size(), QSize(200, 400));
    EXPECT_TRUE(near(centreOf(once, 0.75, 0.25), QColor(220, 30, 30)));  // the red top-left is now top-right
    // The blue bottom-left quarter comes up to the top left. A turn the other way would put green
    // here.
    EXPECT_TRUE(near(centreOf(once, 0.25, 0.25), QColor(30, 30, 220)));
    // Turns count in fours, so 5 is the same as 1. Whole files are compared, which also requires
    // the encoding to give the same bytes each time.
    EXPECT_EQ(photo_tools::rotatePhoto(source, 5), photo_tools::rotatePhoto(source, 1));
    const QByteArray full = photo_tools::rotatePhoto(source, 4);
    ASSERT_TRUE(full.startsWith("\xff\xd8"));  // re-encoded as JPEG, upright
    EXPECT_EQ(decoded(full).size(), QSize(400, 200));
    // A picture stored sideways is turned from how it stands.
    const QByteArray sideways = withPlace(encoded(quarters({400, 200}), "JPEG"), 6);
    // Stored as 400 × 200 with mark 6, the picture stands as 200 × 400, and one turn makes it 400
    // × 200. Turning the stored pixels without heeding the mark would give 200 × 400.
    EXPECT_EQ(decoded(photo_tools::rotatePhoto(sideways, 1)).size(), QSize(400, 200));
    // What cannot be decoded is handed back as it came, not as empty bytes.
    EXPECT_EQ(photo_tools::rotatePhoto(QByteArray("junk"), 1), QByteArray("junk"));
}

TEST(PhotoTools, CropsStayInsideThePictureAndHoldAPixel) {
    const QByteArray source = encoded(quarters({400, 200}), "PNG");
    EXPECT_EQ(decoded(photo_tools::cropPhoto(source, -10, -10, 100000, 100000)).size(), QSize(400, 200));
    // The last column is 399, so a start at 405 is pulled back to it. One column is left, while
    // the height of 50 fits and stays.
    const QImage strip = decoded(photo_tools::cropPhoto(source, 405, 0, 50, 50));
    EXPECT_EQ(strip.size(), QSize(1, 50));
    // This is exactly the bottom-right quarter, hence yellow in its middle.
    const QImage part = decoded(photo_tools::cropPhoto(source, 200, 100, 200, 100));
    ASSERT_EQ(part.size(), QSize(200, 100));
    EXPECT_TRUE(near(centreOf(part, 0.5, 0.5), QColor(240, 240, 40)));
    EXPECT_EQ(photo_tools::cropPhoto(QByteArray("junk"), 0, 0, 1, 1), QByteArray("junk"));
}

TEST(PhotoTools, TheStandardSizeKeepsSmallPhotosAndShrinksLargeOnes) {
    QImage noisy(4000, 3000, QImage::Format_RGB32);
    noisy.fill(QColor(90, 120, 150));
    // The longer side comes down to 1,600 whichever way the picture lies: 4000 × 3000 times 0.4 is
    // 1600 × 1200, and the turned copy below gives 1200 × 1600.
    const QByteArray wide = encoded(noisy, "JPEG", 100);
    EXPECT_EQ(decoded(photo_tools::standardPhoto(wide)).size(), QSize(1600, 1200));
    const QByteArray tall = encoded(noisy.transformed(QTransform().rotate(90)), "JPEG", 100);
    EXPECT_EQ(decoded(photo_tools::standardPhoto(tall)).size(), QSize(1200, 1600));

    // 1600 × 1200 at exactly 358,400 bytes stays; one byte more is written again (smaller).
    QByteArray limit = encoded(quarters({1600, 1200}), "JPEG");
    ASSERT_LT(limit.size(), photo_tools::kSmallBytes);
    // Zero bytes after the end of a JPEG do not change the picture, so they bring the file to the
    // exact limit. The assertion above makes sure there is something left to fill.
    limit += QByteArray(photo_tools::kSmallBytes - limit.size(), '\0');
    EXPECT_EQ(photo_tools::standardPhoto(limit), limit);
    const QByteArray over = limit + QByteArray(1, '\0');
    const QByteArray redone = photo_tools::standardPhoto(over);
    EXPECT_LT(redone.size(), over.size());
    // The sides were within 1,600 already; only the byte count caused the rewriting, so the size
    // in pixels stays.
    EXPECT_EQ(decoded(redone).size(), QSize(1600, 1200));

    const QByteArray junk("not a picture at all");
    EXPECT_EQ(photo_tools::standardPhoto(junk), junk);
}

TEST(PhotoTools, AJpegLosesItsPlaceButKeepsItsPixelsAndHowItStands) {
    QImage picture = quarters({300, 200});
    picture.setText(QStringLiteral("Description"), QStringLiteral("taken at home"));
    const QByteArray plain = encoded(picture, "JPEG");
    // Mark 1 stands as stored and mark 6 needs a turn. The place has to go but the turn has to
    // survive, or the second picture would come out lying on its side.
    for (int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        const QByteArray source = withPlace(plain, orientation);
        ASSERT_TRUE(source.contains("51.5007"));
        const QByteArray clean = withoutPlace(source);
        EXPECT_FALSE(clean.contains("51.5007"));
        EXPECT_FALSE(clean.contains("GPS"));
        EXPECT_FALSE(clean.contains("taken at home"));
        // Equal pixels, not merely similar ones, are asked for: decoding and compressing the JPEG
        // again could shift them.
        EXPECT_TRUE(samePixels(decoded(clean), decoded(source)));
        EXPECT_EQ(photo_tools::photoSize(clean), photo_tools::photoSize(source));
        EXPECT_EQ(withoutPlace(clean), clean);  // nothing more to take
    }
    // Broken segments: written afresh when the picture still decodes, else left as they are.
    QByteArray cut = withPlace(plain, 1);
    // Bytes 0 to 3 are the start mark and the APP1 mark; bytes 4 and 5 hold the segment's length,
    // high byte first. That length includes its own two bytes, so 4 plus the length is where the
    // next segment begins.
    const int app1 = 4 + ((quint8(cut[4]) << 8) | quint8(cut[5]));
    cut.insert(app1, QByteArray("junk!"));  // stray bytes between segments, which decoders skip
    // Makes sure the decoder does get past the stray bytes. Otherwise the file would be left as it
    // is and the check below would test the wrong path.
    ASSERT_FALSE(decoded(cut).isNull());
    const QByteArray afresh = withoutPlace(cut);
    EXPECT_FALSE(afresh.contains("51.5007"));
    const QByteArray junk("\xff\xd8 junk", 7);
    EXPECT_EQ(withoutPlace(junk), junk);
}

TEST(PhotoTools, APngLosesItsTextNotes) {
    QImage picture = quarters({64, 48});
    picture.setText(QStringLiteral("Location"), QStringLiteral("51.5007 N 0.1246 W"));
    const QByteArray png = encoded(picture, "PNG");
    // The note has to be readable in the file's bytes to begin with, or its absence after cleaning
    // would prove nothing.
    ASSERT_TRUE(png.contains("51.5007"));
    const QByteArray cleanPng = withoutPlace(png);
    EXPECT_FALSE(cleanPng.contains("51.5007"));
    EXPECT_TRUE(samePixels(decoded(cleanPng), picture));
    // A GIF is none of the three cleaned formats, and these bytes do not decode either, so they
    // come back unchanged.
    const QByteArray gif("GIF89a....");
    EXPECT_EQ(withoutPlace(gif), gif);
}

TEST(PhotoTools, AWebpLosesItsExifAndXmp) {
    // A WebP file in its extended form with an EXIF chunk holding a place.
    const QByteArray simple = encoded(quarters({64, 48}), "WEBP", 100);
    // WebP support in Qt is an optional plugin; without it the test has no file to work on.
    if (!simple.startsWith("RIFF")) GTEST_SKIP() << "no WebP writer";
    // The chunk's name is followed by its length, 10, low byte first: four bytes with the flags
    // and six with the picture's size.
    QByteArray vp8x("VP8X\x0a\x00\x00\x00", 8);
    vp8x += QByteArray("\x08\x00\x00\x00", 4);             // flags: EXIF
    // Width and height are stored less one, in three bytes each with the low byte first: 63 is 3f
    // 00 00 and 47 is 2f 00 00.
    vp8x += QByteArray("\x3f\x00\x00\x2f\x00\x00", 6);     // 64 × 48
    // RIFF wants a padding byte after a chunk of odd length. This text has 22 bytes and needs
    // none.
    const QByteArray place("GPSLatitude 51.5007 N!");       // even length
    QByteArray exif("EXIF", 4);
    const quint32 length = quint32(place.size());
    for (int k = 0; k < 4; ++k) exif.append(char((length >> (8 * k)) & 0xff));
    exif += place;
    // The first 12 bytes are RIFF, the file's length and WEBP. VP8X must come directly after them,
    // then the picture's own chunk, and EXIF behind it.
    QByteArray webp = simple.left(12) + vp8x + simple.mid(12) + exif;
    // The length in the header does not count the first 8 bytes, and it has to be written anew
    // because two chunks were added.
    const quint32 riff = quint32(webp.size() - 8);
    for (int k = 0; k < 4; ++k) webp[4 + k] = char((riff >> (8 * k)) & 0xff);
    ASSERT_EQ(decoded(webp).size(), QSize(64, 48));
    const QByteArray cleanWebp = withoutPlace(webp);
    EXPECT_FALSE(cleanWebp.contains("51.5007"));
    // Byte 20 is the first flag byte: 12 bytes of file header and 8 of the VP8X chunk's name and
    // length come before it. Its EXIF bit must go together with the EXIF chunk.
    EXPECT_EQ(quint8(cleanWebp[20]) & 0x08, 0);
    EXPECT_TRUE(samePixels(decoded(cleanWebp), decoded(webp)));
}

namespace {

TEST(PhotoTools, ThumbnailsLimitTheStoredWidthOrHeight) {
    struct Case {
        QSize size;
        int side;
        int orientation;  // 0: no mark
        QSize thumb;
    };
    // The longer stored side picks what is limited: 1000 × 3000 becomes 320 high and 1000 × 320 /
    // 3000 = 107 wide. With mark 6 the stored 4000 × 3000 is wider than high, so the width is
    // limited, but on the upright 3000 × 4000: 320 wide and 4000 × 320 / 3000 = 427 high.
    const Case cases[] = {
        {{4000, 3000}, 320, 0, {320, 240}},
        {{1000, 3000}, 320, 0, {107, 320}},
        {{640, 480}, 160, 0, {160, 120}},
        {{200, 100}, 320, 0, {200, 100}},
        {{4000, 3000}, 320, 6, {320, 427}},
    };
    for (const Case& c : cases) {
        QByteArray source = encoded(quarters(c.size), "JPEG");
        if (c.orientation) source = withPlace(source, c.orientation);
        const std::optional<QByteArray> thumb = photo_tools::thumbPhoto(source, c.side);
        ASSERT_TRUE(thumb) << c.size.width() << "x" << c.size.height();
        EXPECT_TRUE(thumb->startsWith("\xFF\xD8"));
        EXPECT_EQ(decoded(*thumb).size(), c.thumb) << c.size.width() << "x" << c.size.height() << " mark " << c.orientation;
    }
    // A small picture is re-encoded at quality 60, not kept.
    const QImage small = quarters({200, 100});
    const QByteArray png = encoded(small, "PNG");
    // Comparing whole files holds both the quality and the unchanged size, since the same pixels
    // encoded in the same way give the same bytes.
    EXPECT_EQ(photo_tools::thumbPhoto(png), std::optional(encoded(small, "JPEG", 60)));
    EXPECT_FALSE(photo_tools::thumbPhoto(QByteArray("not a picture")));
    EXPECT_FALSE(photo_tools::thumbPhoto(QByteArray()));
}

TEST(PhotoTools, DecodingForAWidthScalesTheUprightPictureDownOnly) {
    struct Case {
        QSize size;
        int orientation;  // 0: no mark
        QSize picture;
    };
    // The width asked for is 260 and the greatest height 1,280. 900 × 600 gives 600 × 260 / 900 =
    // 173. 400 × 4000 would be 2,600 high at that width, so the height decides: 400 × 1280 / 4000
    // = 128. With mark 6 the upright picture is 960 × 1280, which gives 347.
    const Case cases[] = {
        {{1280, 960}, 0, {260, 195}},
        {{900, 600}, 0, {260, 173}},
        {{200, 100}, 0, {200, 100}},    // never enlarged
        {{400, 4000}, 0, {128, 1280}},  // a very tall one stops at the height
        {{1280, 960}, 6, {260, 347}},   // stored sideways: the width is the upright one's
    };
    for (const Case& c : cases) {
        QByteArray source = encoded(quarters(c.size), "JPEG");
        if (c.orientation) source = withPlace(source, c.orientation);
        EXPECT_EQ(photo_tools::decodeForWidth(source, 260, 1280, source.size()).size(), c.picture)
            << c.size.width() << "x" << c.size.height() << " mark " << c.orientation;
    }
    EXPECT_TRUE(photo_tools::decodeForWidth(QByteArray("not a picture"), 260, 1280, 100).isNull());
}

TEST(PhotoTools, AThumbnailOverTheByteLimitIsNone) {
    QImage noise(400, 300, QImage::Format_RGB32);
    // A fixed start gives the same noise in each run. Noise compresses badly, which takes even a
    // 400 × 300 picture over the default limit.
    quint32 seed = 7;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) | 0xFF000000u);
    const QByteArray source = encoded(noise, "PNG");
    // The last argument is the byte limit, and 0 means none. The size found here then serves as
    // the limit itself, so the checks below lie exactly on it and one byte under it.
    const std::optional<QByteArray> unlimited = photo_tools::thumbPhoto(source, 400, 60, 0);
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(photo_tools::thumbPhoto(source, 400, 60, unlimited->size()), unlimited) << "exactly at the limit";
    EXPECT_FALSE(photo_tools::thumbPhoto(source, 400, 60, unlimited->size() - 1)) << "a byte over";
    EXPECT_GT(unlimited->size(), 49'152) << "so the default limit refuses it too";
    EXPECT_FALSE(photo_tools::thumbPhoto(source, 400));
}

TEST(PhotoTools, OperationsOnWorkerThreadsGiveWhatTheyGiveOneByOne) {
    const QByteArray source = withPlace(encoded(quarters({900, 600}), "JPEG"), 6);
    // Worked out one after another on this thread before the others start, to give the parallel
    // results something to be held against.
    const QByteArray expected[] = {*photo_tools::thumbPhoto(source, 160), photo_tools::rotatePhoto(source, 1),
                                   photo_tools::cropPhoto(source, 10, 20, 300, 200), photo_tools::rotatePhoto(source, 3)};
    // Each thread writes its own element and only reads source, so no lock is needed. The results
    // are read after wait(), when the writes are complete.
    QByteArray results[4];
    // The pointers delete the QThread objects when the test ends. A QThread must not be destroyed
    // while it runs, which is another reason to wait for each of them.
    std::vector<std::unique_ptr<QThread>> threads;
    threads.emplace_back(QThread::create([&] { results[0] = *photo_tools::thumbPhoto(source, 160); }));
    threads.emplace_back(QThread::create([&] { results[1] = photo_tools::rotatePhoto(source, 1); }));
    threads.emplace_back(QThread::create([&] { results[2] = photo_tools::cropPhoto(source, 10, 20, 300, 200); }));
    threads.emplace_back(QThread::create([&] { results[3] = photo_tools::rotatePhoto(source, 3); }));
    for (auto& thread : threads) thread->start();
    for (auto& thread : threads) thread->wait();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], expected[i]) << i;
    EXPECT_EQ(decoded(results[2]).size(), QSize(300, 200));
}

}  // namespace
