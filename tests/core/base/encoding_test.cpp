// Strict base64 and UTF-8 decoding of outside text.
#include "core/base/encoding.h"

#include "core/base/base64_quoted.h"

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
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(encoding::fromUtf8(bad)) << bad;
        EXPECT_FALSE(encoding::isUtf8(bad)) << bad;
    }
    EXPECT_TRUE(encoding::isUtf8("gr\xc3\xbc\xc3\x9f \xef\xbb\xbf \xf0\x9f\x98\x80"));
}

// utf8 gives what toUtf8 gives: ASCII of every length around the vector's 32 units, and a character
// outside ASCII at each place of a block.
TEST(Encoding, Utf8OfTextIsToUtf8) {
    QString ascii;
    for (int i = 0; i < 200; ++i) ascii.append(QChar(char16_t(1 + i * 7 % 127)));
    for (qsizetype length : {0, 1, 31, 32, 33, 64, 100, 200}) {
        const QString text = ascii.left(length);
        EXPECT_EQ(encoding::utf8(text), text.toUtf8()) << length;
    }
    for (qsizetype at : {0, 15, 16, 31, 32, 70, 199}) {
        for (const char16_t odd : {u'\u0080', u'\u00ff', u'\u0100', u'\u20ac', u'\xd83d'}) {
            QString text = ascii;
            text[at] = QChar(odd);
            EXPECT_EQ(encoding::utf8(text), text.toUtf8()) << at;
        }
    }
}

// The fast decoder reads what Qt's strict decoder read, byte for byte, and refuses what it refused:
// unpadded groups of two or three characters give their bytes, a dangling single character nothing.
TEST(Encoding, FastBase64AgreesWithQtsStrictDecoder) {
    const char* cases[] = {"", "QQ", "QUI", "QUJD", "QUJDRA", "QUJDRA==", "QUJDREU=", "QUJDREU", "QUJDR",
                           "QUJD\n", "QUJ D", "QU=D", "QUJD=", "QUJD==", "QU==QU==", "====", "A===",
                           "QUI=\n", "-_-_", "QUJD\x80", " QUJD", "QUJDREVG", "//+/", "QUI==",
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    for (const char* text : cases) {
        const QByteArray input(text);
        const auto qt = QByteArray::fromBase64Encoding(input, QByteArray::AbortOnBase64DecodingErrors);
        const std::optional<QByteArray> fast = encoding::fromBase64Unpadded(input);
        ASSERT_EQ(fast.has_value(), bool(qt)) << text;
        if (fast) {
            EXPECT_EQ(*fast, qt.decoded) << text;
        }
    }
    // Every length of bytes, every value of the last group: the same text as Qt's encoder, and back.
    QByteArray bytes;
    for (int length = 0; length < 200; ++length) {
        const QByteArray text = encoding::base64Bytes(bytes);
        EXPECT_EQ(text, bytes.toBase64()) << length;
        EXPECT_EQ(encoding::fromBase64(QByteArrayView(text)), bytes) << length;
        bytes.append(static_cast<char>(length * 37 + 11));
    }
}

// Long texts go through the vector decoder in blocks of 32 characters: every byte value put at the start,
// the middle, the end of a block and in the tail is read or refused exactly as Qt's strict decoder does.
TEST(Encoding, LongBase64ReadsAndRefusesAsQtDoes) {
    QByteArray bytes;
    for (int i = 0; i < 3000; ++i) bytes.append(static_cast<char>(i * 131 + i / 7));
    const QByteArray text = encoding::base64Bytes(bytes);
    for (qsizetype length : {qsizetype(0), qsizetype(3), qsizetype(24), qsizetype(48), qsizetype(1000), bytes.size()})
        EXPECT_EQ(encoding::fromBase64(QByteArrayView(encoding::base64Bytes(bytes.left(length)))),
                  bytes.left(length)) << length;
    for (qsizetype at : {qsizetype(0), qsizetype(31), qsizetype(32), qsizetype(47), qsizetype(1000),
                         text.size() - 40, text.size() - 1}) {
        for (int value = 0; value < 256; ++value) {
            QByteArray changed = text;
            changed[at] = static_cast<char>(value);
            const auto qt = QByteArray::fromBase64Encoding(changed, QByteArray::AbortOnBase64DecodingErrors);
            const std::optional<QByteArray> fast = encoding::fromBase64(QByteArrayView(changed));
            ASSERT_EQ(fast.has_value(), bool(qt)) << at << " " << value;
            if (fast) {
                ASSERT_EQ(*fast, qt.decoded) << at << " " << value;
            }
        }
    }
}

// A value inside JSON text is read up to its closing quote, as fromBase64 reads the characters before it.
TEST(Encoding, QuotedBase64ReadsUpToTheQuote) {
    QByteArray bytes;
    for (int i = 0; i < 3000; ++i) bytes.append(static_cast<char>(i * 29 + i / 5));
    const QByteArray longText = encoding::base64Bytes(bytes);
    struct Case {
        QByteArray text;
        std::optional<QByteArray> bytes;
        qsizetype length;
    };
    const Case cases[] = {
        {"QUJD\",\"k\":{}}", QByteArray("ABC"), 4},
        {"QUI=\"", QByteArray("AB"), 4},
        {"\"", QByteArray(), 0},
        {"QUJ\"", std::nullopt, 0},
        {"QU=D\"", std::nullopt, 0},
        {"QUJD", std::nullopt, 0},
        {"QU\\JD\"", std::nullopt, 0},
        {"QUJD QUJD\"", std::nullopt, 0},
        {longText + "\"}", bytes, longText.size()},
        {longText, std::nullopt, 0},
        // A quote inside the long text ends the value there.
        {longText.left(1000) + '"' + longText.mid(1000), bytes.left(750), 1000},
        {longText.left(1001) + '"' + longText.mid(1001), std::nullopt, 0},
    };
    for (const Case& item : cases) {
        qsizetype length = -1;
        const std::optional<QByteArray> read = encoding::fromBase64Quoted(item.text, length);
        ASSERT_EQ(read.has_value(), item.bytes.has_value()) << item.text.left(40).toStdString();
        if (read) {
            EXPECT_EQ(*read, *item.bytes) << item.text.left(40).toStdString();
            EXPECT_EQ(length, item.length) << item.text.left(40).toStdString();
        }
    }
    // Every byte value at the edges of the vector blocks is read or refused as fromBase64 does.
    for (qsizetype at : {qsizetype(0), qsizetype(31), qsizetype(32), qsizetype(63), qsizetype(64), qsizetype(2000),
                         longText.size() - 40, longText.size() - 1}) {
        for (int value = 0; value < 256; ++value) {
            if (value == '"') continue;
            QByteArray changed = longText;
            changed[at] = static_cast<char>(value);
            qsizetype length = -1;
            const std::optional<QByteArray> read = encoding::fromBase64Quoted(changed + "\",\"v\":1}", length);
            ASSERT_EQ(read, encoding::fromBase64(QByteArrayView(changed))) << at << " " << value;
            if (read) {
                EXPECT_EQ(length, changed.size());
            }
        }
    }
}

}  // namespace
