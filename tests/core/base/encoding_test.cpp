// Strict base64 and UTF-8 decoding of outside text.
#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Encoding, Base64IsStrict) {
    EXPECT_EQ(encoding::fromBase64(QStringLiteral("QUJD")), QByteArray("ABC"));
    EXPECT_EQ(encoding::fromBase64(QStringLiteral("QUI=")), QByteArray("AB"));
    EXPECT_EQ(encoding::fromBase64(QString()), QByteArray());
    for (const char* bad : {"QU JD", "QUJD\n", "QU_D", "QU-D", "QUJD!", "QUI=QUI=", "=QUI", "Q", "QUI"})
        EXPECT_FALSE(encoding::fromBase64(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(encoding::fromBase64(QStringLiteral("QUJ\u00c9")));
    EXPECT_EQ(encoding::base64Url(QByteArray("\xfb\xff\xfe", 3), false), "-__-");
    EXPECT_EQ(encoding::base64Url(QByteArray("ab"), false), "YWI");
    EXPECT_EQ(encoding::base64Url(QByteArray("ab"), true), "YWI=");
}

TEST(Encoding, Utf8IsStrictAndKeepsAByteOrderMark) {
    EXPECT_EQ(encoding::fromUtf8("gr\xc3\xbc\xc3\x9f"), QStringLiteral("grüß"));
    EXPECT_EQ(encoding::fromUtf8("\xef\xbb\xbfx"), QStringLiteral("\uFEFFx"));
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"})
        EXPECT_FALSE(encoding::fromUtf8(bad)) << bad;
}

}  // namespace
