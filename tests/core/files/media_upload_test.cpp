// The sealed upload body: read in any pieces, rewound or skipped ahead, it gives the nonce, ciphertext and
// tag that open with its key; it reports each 64 KiB slice once handed over; a short source fails. Also
// the metered-network rule for big files.
#include "core/files/media_upload.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include "core/crypto/crypto.h"
#include "core/data_rule/mobile_data.h"

namespace {

// The term i >> 8 shifts each run of 256 bytes: i * 31 alone repeats after 256, but with it byte
// 256 is 1 where byte 0 is 0, so misplaced data shows.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char(i * 31 + (i >> 8));
    return bytes;
}

// The buffer keeps the bytes itself, so the argument may be a temporary. It is handed over already
// open.
std::unique_ptr<QIODevice> source(const QByteArray& bytes) {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

// An empty chunk ends the loop on a failure as well as at the end, so callers compare the length
// to tell them apart.
QByteArray readAll(QIODevice& device, qint64 piece) {
    QByteArray out;
    while (true) {
        const QByteArray chunk = device.read(piece);
        if (chunk.isEmpty()) return out;
        out += chunk;
    }
}

TEST(EncryptedBody, AnyReadPatternGivesBytesThatOpenWithTheKey) {
    const QByteArray key = crypto::randomBytes(32);
    // Size 0 gives only nonce and tag. With 65,536 - 12 bytes, nonce and ciphertext fill exactly
    // one slice and the tag starts on the boundary. The last size spans several slices and ends
    // unevenly.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(65'536 - 12), qsizetype(200'003)}) {
        for (const qint64 piece : {qint64(1000), qint64(65'536), qint64(300'000)}) {
            const QByteArray plain = pattern(size);
            EncryptedBody body(source(plain), size, key);
            // Unbuffered keeps QIODevice from reading ahead into its own buffer, so the body sees
            // the piece sizes chosen here.
            ASSERT_TRUE(body.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
            // 12 bytes of nonce and 16 of tag are added to the content.
            EXPECT_EQ(body.size(), size + 28);
            const QByteArray sealed = readAll(body, piece);
            ASSERT_EQ(sealed.size(), size + 28) << size << " " << piece;
            EXPECT_EQ(crypto::aesGcmOpen(key, sealed), plain) << size << " " << piece;

            // Rewound, the same bytes come again; a skip ahead gives the same tail.
            ASSERT_TRUE(body.seek(0));
            // Equal bytes mean the nonce stays the same for the life of the body; a new one would
            // change the ciphertext.
            EXPECT_EQ(readAll(body, piece), sealed);
            ASSERT_TRUE(body.seek(sealed.size() / 2));
            EXPECT_EQ(readAll(body, piece), sealed.mid(sealed.size() / 2));
        }
    }
}

TEST(EncryptedBody, ReportsEachSliceOnceItIsHandedOver) {
    QList<qint64> taken;
    const qsizetype size = 3 * 65'536;
    EncryptedBody body(source(pattern(size)), size, crypto::randomBytes(32),
                       [&](qint64 count) { taken << count; });
    ASSERT_TRUE(body.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    readAll(body, 10'000);
    // The counts are running totals of sealed bytes. Reads of 10,000 do not line up with the
    // slices, and the last 28 bytes bring the total to 196,636.
    EXPECT_EQ(taken, (QList<qint64>{65'536, 131'072, 196'608, size + 28}));
}

TEST(EncryptedBody, ASourceShorterThanAnnouncedFails) {
    EncryptedBody body(source(pattern(100)), 5000, crypto::randomBytes(32));
    ASSERT_TRUE(body.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    // Larger than the 5028 announced bytes, so one read runs into the gap and must give -1 instead
    // of a short count.
    char out[8192];
    EXPECT_EQ(body.read(out, sizeof out), -1);
}

TEST(AesGcmEncryptor, PiecesMatchTheWholeSeal) {
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(12);
    const QByteArray plain = pattern(10'000);
    crypto::AesGcmEncryptor encryptor(key, nonce);
    QByteArray sealed = nonce;
    // Steps of 333 are no multiple of the 16-byte AES block, so the cipher must carry its position
    // between calls. The last piece has 10 bytes.
    for (qsizetype at = 0; at < plain.size(); at += 333) {
        const QByteArray piece = plain.mid(at, 333);
        QByteArray out(piece.size(), Qt::Uninitialized);
        encryptor.update(piece, out.data());
        sealed += out;
    }
    sealed += encryptor.finish();
    EXPECT_EQ(crypto::aesGcmOpen(key, sealed), plain);
    EXPECT_THROW(crypto::AesGcmEncryptor(key, nonce.left(11)), crypto::CryptoError);
    EXPECT_THROW(crypto::AesGcmEncryptor(key.left(31), nonce), crypto::CryptoError);
}

TEST(MobileData, BigFilesWaitOnAMeteredNetworkAboveTheLimit) {
    struct Case {
        bool metered;
        qint64 size;
        bool bigOnMobile;
        bool transferMobile;
        bool allowed;
    };
    // The limit is 209,715,200 bytes, 200 MiB, and is itself still allowed. One byte more waits on
    // a metered network unless either permission is given.
    const Case cases[] = {
        {true, 209'715'201, false, false, false}, {true, 209'715'201, false, true, true},
        {true, 209'715'201, true, false, true},   {true, 209'715'200, false, false, true},
        {false, 209'715'201, false, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MobileData::bigFileMayDownload(c.metered, c.size, c.bigOnMobile, c.transferMobile),
                  c.allowed)
            << c.metered << " " << c.size << " " << c.bigOnMobile << " " << c.transferMobile;
    EXPECT_FALSE(MobileData::metered());
}

}  // namespace
