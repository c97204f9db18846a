/*
 * Checks the record of a big file transfer: its piece arithmetic, the manifest that describes the
 * file, and the stored form that adds local state. The helpers build one valid manifest and change
 * a single field at a time, so a refused case points to one rule. A manifest is taken or refused
 * as a whole, while loading a stored record applies the same strictness to the manifest part only
 * and falls back to defaults for the rest. Counts and progress are derived from the bitfield of
 * pieces held. The tests share nothing but constants and helpers, so their order does not matter.
 */
#include "core/files/big_file.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

// A transfer id is 32 lowercase hex digits.
const std::string kTid = "0123456789abcdef0123456789abcdef";
// 44 characters is the length of a SHA-256 value in base64. The manifest check looks at the form
// of a hash, so a filler of that length is enough.
const std::string kHash(44, 'A');

Json hashes(qint64 count, const std::string& hash = kHash) {
    Json list = Json::array();
    for (qint64 i = 0; i < count; ++i) list.push_back(hash);
    return list;
}

// The defaults agree with each other: 2500 bytes in pieces of 1024 make three pieces, of 1024,
// 1024 and 452 bytes. A caller that changes the size or the piece size must pass a matching number
// of hashes, unless the mismatch is what it tests.
Json manifest(qint64 size = 2500, qint64 ps = 1024, Json h = hashes(3)) {
    return Json{{"tid", kTid}, {"name", "disk.iso"}, {"size", size}, {"ps", ps}, {"h", std::move(h)}};
}

// The base is a copy, so the caller's value stays as it was. An existing field keeps its place and
// a new one goes to the end, which matters where whole records are compared.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}

}  // namespace

TEST(BigFilePieces, SenderPieceSizes) {
    const qint64 MiB = 1048576, GiB = 1024 * MiB;
    struct Case {
        qint64 size, ps, pieces, last;
    };
    // The piece size starts at 1 MiB and grows to keep the count near 1024. One byte over 1 GiB
    // would need 1025 pieces of 1 MiB, so the size doubles and 513 pieces remain, the last holding
    // one byte. At 64 MiB the growth stops and the count rises instead, to 16000 for 1000 GiB.
    const Case cases[] = {
        {1, MiB, 1, 1},
        {MiB, MiB, 1, MiB},
        {GiB, MiB, 1024, MiB},
        {GiB + 1, 2 * MiB, 513, 1},
        {64 * GiB, 64 * MiB, 1024, 64 * MiB},
        {64 * GiB + 1, 64 * MiB, 1025, 1},
        {1000 * GiB, 64 * MiB, 16000, 64 * MiB},
    };
    for (const Case& c : cases) {
        const qint64 ps = p2p::pieceSizeFor(c.size);
        EXPECT_EQ(ps, c.ps) << c.size;
        EXPECT_EQ(p2p::pieceCount(c.size, ps), c.pieces) << c.size;
        BigFile file;
        file.size = c.size;
        file.ps = ps;
        // The record gets one empty hash per piece, since the text of a hash plays no part in
        // piece lengths.
        file.h = QStringList(c.pieces, QString());
        EXPECT_EQ(file.pieceLen(c.pieces - 1), c.last) << c.size;
        // With a single piece, the first is also the last and may be short.
        EXPECT_EQ(file.pieceLen(0), c.pieces == 1 ? c.last : ps) << c.size;
    }
}

TEST(BigFileManifest, ValidationRules) {
    struct Case {
        const char* what;
        Json manifest;
        bool accepted;
    };
    // Where a piece size is at fault, the hash count still fits, so only the tested rule can
    // refuse it: 2000 bytes in pieces of 1000 do make two. The id with a line break after it
    // catches a pattern whose end mark also matches before a final line break. A size of 2500.0 is
    // refused although it equals 2500, because the type must be an integer.
    const Case cases[] = {
        {"a good manifest", manifest(), true},
        {"the largest piece size", manifest(134217729, 134217728, hashes(2)), true},
        {"the smallest piece size", manifest(1024, 1024, hashes(1)), true},
        {"a piece size above 128 MiB", manifest(268435456, 268435456, hashes(1)), false},
        {"a piece size that is no power of two", manifest(2000, 1000, hashes(2)), false},
        {"a piece size below 1024", manifest(1024, 512, hashes(2)), false},
        {"a zero size", manifest(0, 1024, hashes(0)), false},
        {"a negative size", manifest(-5, 1024, hashes(0)), false},
        {"an uppercase tid", with(manifest(), "tid", "0123456789ABCDEF0123456789abcdef"), false},
        {"a tid of 31 characters", with(manifest(), "tid", kTid.substr(1)), false},
        {"a tid of 33 characters", with(manifest(), "tid", kTid + "0"), false},
        {"a tid with a line break after it", with(manifest(), "tid", kTid + "\n"), false},
        {"a hash of 43 characters", manifest(2500, 1024, Json::array({kHash, kHash, kHash.substr(1)})), false},
        {"a hash of 45 characters", manifest(2500, 1024, Json::array({kHash, kHash + "=", kHash})), false},
        {"one hash too few", manifest(2500, 1024, hashes(2)), false},
        {"one hash too many", manifest(2500, 1024, hashes(4)), false},
        {"a hash that is no text", manifest(2500, 1024, Json::array({kHash, kHash, 7})), false},
        {"a size that is no integer", with(manifest(), "size", 2500.0), false},
        {"a size as text", with(manifest(), "size", "2500"), false},
        {"a size beyond 64 bits", with(manifest(), "size", 18446744073709551615ULL), false},
        {"a piece size as text", with(manifest(), "ps", "1024"), false},
        {"a name that is no text", with(manifest(), "name", 5), false},
        {"no name", without(manifest(), "name"), false},
        {"no hash list", without(manifest(), "h"), false},
        {"hashes that are no list", with(manifest(), "h", kHash), false},
        {"no tid", without(manifest(), "tid"), false},
        {"not a map", Json::array({manifest()}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(BigFile::fromManifest(4, c.manifest).has_value(), c.accepted) << c.what;
}

TEST(BigFileManifest, ANewReceivedRecord) {
    const std::optional<BigFile> file = BigFile::fromManifest(42, manifest());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->tid.toStdString(), kTid);
    EXPECT_EQ(file->chat, 42);
    EXPECT_EQ(file->name, "disk.iso");
    EXPECT_FALSE(file->mine);
    EXPECT_EQ(file->path, std::nullopt);
    // Three pieces fit in one byte of the bitfield, and a new record holds none of them.
    EXPECT_EQ(file->have, QByteArray(1, '\0'));
    EXPECT_EQ(file->status, "offered");
    EXPECT_EQ(file->route, "Direct");
    EXPECT_EQ(file->manifest(), manifest()) << "the manifest comes back in its wire order";
    // The last piece is what two full ones leave over: 2500 - 2048 = 452.
    EXPECT_EQ(file->pieceLen(2), 452);

    // An empty name is accepted and replaced, unlike a missing one, which refuses the manifest.
    const std::optional<BigFile> unnamed = BigFile::fromManifest(1, with(manifest(), "name", ""));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "file");
}

TEST(BigFileRecord, BitfieldAndDerivedFigures) {
    EXPECT_EQ(BigFile::fullBits(0), QByteArray());
    // Piece 0 is the lowest bit of the first byte. Three pieces give 0x07, and ten fill one byte
    // and set the two lowest bits of the next.
    EXPECT_EQ(BigFile::fullBits(3), QByteArray("\x07"));
    EXPECT_EQ(BigFile::fullBits(8), QByteArray("\xff"));
    EXPECT_EQ(BigFile::fullBits(10), QByteArray("\xff\x03"));

    // The size is 10140 bytes, so the tenth piece holds only 924.
    BigFile file = *BigFile::fromManifest(1, manifest(10 * 1024 - 100, 1024, hashes(10)));
    EXPECT_EQ(file.haveCount(), 0);
    EXPECT_FALSE(file.complete());
    EXPECT_DOUBLE_EQ(file.progress(), 0.0);

    file.have = QByteArray("\x01\x02", 2);  // pieces 0 and 9 (the short last one)
    EXPECT_EQ(file.haveCount(), 2);
    // The short piece counts with its real length, 1948 bytes together, not 2048.
    EXPECT_EQ(file.doneBytes(), 1024 + 924);
    EXPECT_DOUBLE_EQ(file.progress(), (1024.0 + 924.0) / (10 * 1024 - 100));

    file.have = QByteArray("\xff\xff", 2);  // spare bits set do not count
    EXPECT_EQ(file.haveCount(), 10);
    EXPECT_TRUE(file.complete());
    EXPECT_DOUBLE_EQ(file.progress(), 1.0);

    // The length is passed explicitly because the second byte is zero and would otherwise end the
    // text. Four of ten pieces are held, so the status alone decides the checks below.
    file.have = QByteArray("\x0f\x00", 2);
    for (const char* status : {"connecting", "active", "waiting", "nodirect"}) {
        file.status = status;
        EXPECT_TRUE(file.receiving()) << status;
    }
    for (const char* status : {"offered", "consent", "paused", "done", "failed", "missing", "stopped"}) {
        file.status = status;
        EXPECT_FALSE(file.receiving()) << status;
    }
    file.status = "active";
    file.have = BigFile::fullBits(10);
    EXPECT_FALSE(file.receiving()) << "a complete file is not being received";
}

TEST(BigFileRecord, StoredFormRoundTrip) {
    BigFile file = *BigFile::fromManifest(7, manifest());
    file.mine = true;
    file.path = "/home/me/disk.iso";
    file.have = QByteArray("\x05", 1);
    file.status = "paused";
    file.note = "Waiting for a seed";
    file.anyway = true;
    file.mobile = true;
    file.delivered = true;
    file.announced = QDateTime(QDate(2026, 12, 17), QTime(23, 8, 20, 123));
    // Peers and rate are set to nonzero values so that their return to 0 after loading shows they
    // were left out.
    file.peers = 3;
    file.rate = 1000;

    const Json stored = file.toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"tid", "name", "size", "ps", "h", "chat", "mine", "path", "have",
                                              "status", "note", "anyway", "mobile", "delivered", "announced"}));
    // The byte 0x05 stands for pieces 0 and 2.
    EXPECT_EQ(stored["have"], "BQ==");
    EXPECT_EQ(stored["announced"], "2026-12-17T23:08:20.123") << "local time without a zone";

    const std::optional<BigFile> back = BigFile::fromJson(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toJson(), stored);
    EXPECT_EQ(back->announced, file.announced);
    EXPECT_EQ(back->peers, 0) << "link counts are not stored";
    EXPECT_EQ(back->rate, 0);

    BigFile plain = *BigFile::fromManifest(7, manifest());
    const Json bare = plain.toJson();
    // The added fields are listed in the order in which the record writes them. An absent path is
    // still written, as null, whereas unset flags, the note and the announcement time are omitted.
    EXPECT_EQ(bare, with(with(with(with(with(manifest(), "chat", 7), "mine", false), "path", nullptr), "have", "AA=="),
                         "status", "offered"))
        << "flags that are not set are left out";
}

TEST(BigFileRecord, LoadingForgivesWhatItCan) {
    const Json stored = BigFile::fromManifest(7, manifest())->toJson();
    struct Case {
        const char* what;
        Json stored;
        std::function<void(const BigFile&)> check;
    };
    // "BQU=" decodes to two bytes where three pieces need one, so the bitfield is cleared rather
    // than cut. Only a JSON true sets a flag, not "yes" or 1. Digits beyond milliseconds are
    // dropped.
    const Case cases[] = {
        {"a have of the wrong length", with(stored, "have", "BQU="),
         [](const BigFile& f) { EXPECT_EQ(f.have, QByteArray(1, '\0')); }},
        {"a have that is no base64", with(stored, "have", "!!"),
         [](const BigFile& f) { EXPECT_EQ(f.have, QByteArray(1, '\0')); }},
        {"no have", without(stored, "have"), [](const BigFile& f) { EXPECT_EQ(f.have, QByteArray(1, '\0')); }},
        {"no status", without(stored, "status"), [](const BigFile& f) { EXPECT_EQ(f.status, "offered"); }},
        {"no chat", without(stored, "chat"), [](const BigFile& f) { EXPECT_EQ(f.chat, 0); }},
        {"flags that are not true", with(with(stored, "mine", "yes"), "anyway", 1),
         [](const BigFile& f) { EXPECT_FALSE(f.mine || f.anyway); }},
        {"a path that is no text", with(stored, "path", 5), [](const BigFile& f) { EXPECT_EQ(f.path, std::nullopt); }},
        {"an announcement that does not parse", with(stored, "announced", "yesterday"),
         [](const BigFile& f) { EXPECT_EQ(f.announced, std::nullopt); }},
        {"an announcement with microseconds", with(stored, "announced", "2026-12-17T23:08:20.123456"),
         [](const BigFile& f) {
             // Inside a lambda this returns from the lambda only, which is enough to keep the next
             // line from reading an empty optional.
             ASSERT_TRUE(f.announced);
             EXPECT_EQ(f.announced->time(), QTime(23, 8, 20, 123));
         }},
    };
    for (const Case& c : cases) {
        // Failures inside the check functions carry the name of the case through this trace.
        SCOPED_TRACE(c.what);
        const std::optional<BigFile> file = BigFile::fromJson(c.stored);
        ASSERT_TRUE(file);
        c.check(*file);
    }
    // A piece size of 1000 is no power of two. Without a valid manifest nothing else in the record
    // can be relied on, so there is no default to fall back to.
    EXPECT_FALSE(BigFile::fromJson(with(stored, "ps", 1000))) << "a broken manifest part drops the record";
    EXPECT_FALSE(BigFile::fromJson(Json("text")));
}

TEST(BigFileHashes, TransferIdsAndPieceHashes) {
    const QString a = p2p::newTransferId(), b = p2p::newTransferId();
    EXPECT_TRUE(QRegularExpression("^[a-f0-9]{32}$").match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1) in base64.
    EXPECT_EQ(p2p::pieceHash("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    // Even an empty piece has a hash of 32 bytes, which makes 44 characters, the length a manifest
    // demands.
    EXPECT_EQ(p2p::pieceHash(QByteArray()).size(), 44);
}
