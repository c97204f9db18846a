// A photo written afresh keeps its pixels and nothing else: no EXIF block with a place, no comment, and it
// stands upright the way its EXIF orientation said.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "core/media/photo_tools.h"

namespace {

QByteArray jpegOf(const QImage& image) {
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "JPEG", 90);
    return bytes;
}

// An EXIF block (APP1) whose one entry turns the picture by 90°, followed by a place's text.
QByteArray withExif(const QByteArray& jpeg) {
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);                                  // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12);  // orientation 6
    tiff += QByteArray("\x00\x00\x00\x00", 4);                          // no next directory
    tiff += QByteArray("GPSLatitude 51.5007 N GPSLongitude 0.1246 W");
    const QByteArray body = QByteArray("Exif\x00\x00", 6) + tiff;
    const int length = int(body.size()) + 2;
    QByteArray segment("\xff\xe1", 2);
    segment.append(char(length >> 8));
    segment.append(char(length & 0xff));
    segment += body;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QImage decode(const QByteArray& bytes, QStringList* keys = nullptr) {
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (keys) *keys = image.textKeys();
    return image;
}

}  // namespace

TEST(PhotoClean, DropsPlaceAndCommentsAndStandsUpright) {
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(QColor(200, 60, 40));
    picture.setText(QStringLiteral("Description"), QStringLiteral("taken at home"));
    const QByteArray source = withExif(jpegOf(picture));
    ASSERT_TRUE(source.contains("51.5007"));
    ASSERT_TRUE(source.contains("taken at home"));
    ASSERT_EQ(decode(source).size(), QSize(200, 300));  // the reader honours the orientation

    const std::optional<QByteArray> clean = photo_tools::cleanPhoto(source);
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE(clean->contains("51.5007"));
    EXPECT_FALSE(clean->contains("taken at home"));
    EXPECT_FALSE(clean->contains("Exif"));
    QStringList keys;
    const QImage out = decode(*clean, &keys);
    EXPECT_EQ(out.size(), QSize(200, 300));
    EXPECT_TRUE(keys.isEmpty());
    EXPECT_NEAR(qRed(out.pixel(100, 150)), 200, 8);
}

TEST(PhotoClean, ScalesDownLargePicturesAndRefusesWhatIsNoPicture) {
    QImage wide(3200, 1000, QImage::Format_ARGB32);
    wide.fill(QColor(0, 0, 0, 0));
    const std::optional<QByteArray> clean = photo_tools::cleanPhoto(jpegOf(wide));
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(decode(*clean).size(), QSize(photo_tools::kMaxSide, 500));
    EXPECT_FALSE(photo_tools::cleanPhoto(QByteArray("GIF")).has_value());
    EXPECT_FALSE(photo_tools::cleanPhoto(QByteArray()).has_value());
}
