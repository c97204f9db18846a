/*
 * Checks how dropped items are sorted into files to send and a count of skipped ones, and how that
 * count becomes a notice. planDropped does the sorting and skippedText words the result. The other
 * tests cover names, kinds and durations: what a file is called when sent, saved or shown, and
 * whether it goes as a picture. Where a length has to be measured, real files are made in a
 * QTemporaryDir, which deletes them when the test ends.
 */
#include "core/chat/file_drops.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace file_drops;

namespace {

// A file of the given length; sparse, so a 200 MiB one costs no disk.
QString sized(const QTemporaryDir& dir, const QString& name, qint64 length) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Sets the length without writing any data. The file is closed when it goes out of scope,
    // before the path is handed on.
    EXPECT_TRUE(file.resize(length));
    return path;
}

// Carries neither size nor bytes, so planDropped has to measure the file on disk.
DroppedItem onDisk(const QString& path) {
    return DroppedItem{false, path, std::nullopt, std::nullopt};
}

}  // namespace

TEST(FileDrops, TakesThirtyAtMostAndCountsFoldersTooBigAndEmpty) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QList<DroppedItem> many;
    // Names run from f0.txt to f30.txt, so the thirtieth and last one taken is f29.txt.
    for (int i = 0; i < 31; ++i) many.append(onDisk(sized(dir, QStringLiteral("f%1.txt").arg(i), 10)));
    const DropPlan first = planDropped(many);
    EXPECT_EQ(first.files.size(), 30);
    EXPECT_EQ(first.skipped, 0);  // the 31st is left without a word
    EXPECT_EQ(first.files.last().name, QStringLiteral("f29.txt"));

    // A folder with two pictures: one skipped, the pictures taken as pictures, measured but not read.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("holiday")));
    // The leading true marks a folder. Optional fields left out here stay empty, as in onDisk.
    const DropPlan mixed = planDropped({DroppedItem{true, dir.filePath(QStringLiteral("holiday"))},
                                        onDisk(sized(dir, QStringLiteral("a.png"), 100)),
                                        onDisk(sized(dir, QStringLiteral("b.JPG"), 200))});
    EXPECT_EQ(mixed.skipped, 1);
    // Stops the test if the count is off, because the indexing below would go past the end of the
    // list.
    ASSERT_EQ(mixed.files.size(), 2);
    EXPECT_EQ(mixed.files[0].kind, QStringLiteral("image"));
    EXPECT_EQ(mixed.files[1].kind, QStringLiteral("image"));
    EXPECT_EQ(mixed.files[1].size, 200);
    EXPECT_FALSE(mixed.files[0].bytes.has_value());
    EXPECT_EQ(skippedText(mixed.skipped),
              QStringLiteral("One of those wasn't added: folders and files over 200 MB go through + > File."));

    // The limit is inclusive; one byte more, an empty file and a missing one are skipped and counted.
    const DropPlan edges = planDropped({onDisk(sized(dir, QStringLiteral("exact.bin"), kUploadLimit)),
                                        onDisk(sized(dir, QStringLiteral("over.bin"), kUploadLimit + 1)),
                                        onDisk(sized(dir, QStringLiteral("empty.txt"), 0)),
                                        onDisk(dir.filePath(QStringLiteral("gone.txt")))});
    // Of the four, only exact.bin stays: over.bin is one byte too long, empty.txt has no content
    // and gone.txt was never created.
    ASSERT_EQ(edges.files.size(), 1);
    EXPECT_EQ(edges.files[0].name, QStringLiteral("exact.bin"));
    // 200 × 1024 × 1024 = 209,715,200 bytes, so the "200 MB" of the notice is counted in binary
    // units.
    EXPECT_EQ(edges.files[0].size, 209'715'200);
    EXPECT_EQ(edges.skipped, 3);
    // The wording follows the count: one is spelled out in the singular, three is a digit with the
    // plural, and zero gives no notice.
    EXPECT_EQ(skippedText(edges.skipped),
              QStringLiteral("3 of those weren't added: folders and files over 200 MB go through + > File."));
    EXPECT_EQ(skippedText(0), QString());

    // A size given with the item decides over the disk; bytes given with it are kept.
    const DropPlan given = planDropped({DroppedItem{false, QStringLiteral("/x/big.mov"), kUploadLimit + 1, std::nullopt},
                                        DroppedItem{false, QStringLiteral("/x/shot.png"), std::nullopt, QByteArray("png")}});
    // Neither path under /x has to exist: big.mov is refused on the size it came with, and
    // shot.png is accepted because its content came along.
    EXPECT_EQ(given.skipped, 1);
    ASSERT_EQ(given.files.size(), 1);
    EXPECT_EQ(given.files[0].bytes, QByteArray("png"));
}

TEST(FileDrops, NamesAndKinds) {
    // Only the last part of a path is sent, never the folders above it.
    EXPECT_EQ(sentName(QStringLiteral("/home/ann/Private/tax 2026.pdf")), QStringLiteral("tax 2026.pdf"));
    // Backslashes split a path too, whatever platform the test runs on.
    EXPECT_EQ(sentName(QStringLiteral("C:\\Users\\ann\\a.png")), QStringLiteral("a.png"));
    // A trailing slash leaves an empty last part, so the fixed name "File" steps in.
    EXPECT_EQ(sentName(QStringLiteral("/home/ann/")), QStringLiteral("File"));
    EXPECT_EQ(sentName(QStringLiteral("plain")), QStringLiteral("plain"));

    struct Kind {
        const char* name;
        bool picture;
    };
    // Only the last extension decides, in any case: "photo.png.txt" is a plain file and
    // "Photo.JPG" a picture. kindOfName has to agree with isPictureName on each name.
    for (const Kind& c : {Kind{"Photo.JPG", true}, Kind{"a.webp", true}, Kind{"scan.BMP", true}, Kind{"clip.gif", true},
                          Kind{"photo.png.txt", false}, Kind{"README", false}, Kind{"archive.tar.gz", false}}) {
        EXPECT_EQ(isPictureName(QString::fromUtf8(c.name)), c.picture) << c.name;
        EXPECT_EQ(kindOfName(QString::fromUtf8(c.name)), c.picture ? QStringLiteral("image") : QStringLiteral("file"));
    }

    const QByteArray jpeg("\xFF\xD8\xFF\xE0", 4);
    const QByteArray png("\x89PNG", 4);
    struct Jpg {
        const char* name;
        QByteArray bytes;
        const char* out;
    };
    // The content decides, not the name. JPEG bytes under "Pasted image.png" turn the extension
    // into .jpg, while .JPEG and .Jpg stay as spelled. The dot of ".hidden" does not start an
    // extension, so .jpg is appended. FF D8 alone is too short to count as JPEG, so x.png keeps
    // its name.
    for (const Jpg& c : {Jpg{"Pasted image.png", jpeg, "Pasted image.jpg"}, Jpg{"Pasted image.png", png, "Pasted image.png"},
                         Jpg{"HOLIDAY.JPEG", jpeg, "HOLIDAY.JPEG"}, Jpg{"a.Jpg", jpeg, "a.Jpg"},
                         Jpg{"noext", jpeg, "noext.jpg"}, Jpg{".hidden", jpeg, ".hidden.jpg"},
                         Jpg{"x.png", QByteArray("\xFF\xD8", 2), "x.png"}})
        EXPECT_EQ(jpgName(QString::fromUtf8(c.name), c.bytes), QString::fromUtf8(c.out)) << c.name;
}

TEST(FileDrops, SaveNamesAreSafeBaseNames) {
    struct Case {
        QString proposed;
        QString out;
    };
    // Folders are cut at both kinds of slash, then leading dots, control characters and "?" go:
    // "../../.bashrc" ends as "bashrc". U+202E makes the text after it display right to left, so
    // "gnp.exe" would look like "exe.png"; it is removed. If nothing is left, the second argument
    // is used.
    const Case cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("../../.bashrc"), QStringLiteral("bashrc")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("..\\..\\evil.exe"), QStringLiteral("evil.exe")},
        {QStringLiteral("invoice\u202Egnp.exe"), QStringLiteral("invoicegnp.exe")},
        {QStringLiteral("a\nb\tc.txt"), QStringLiteral("abc.txt")},
        {QStringLiteral("what?.txt"), QStringLiteral("what.txt")},
        {QStringLiteral("..."), QStringLiteral("file")},
        {QString(), QStringLiteral("file")},
        {QStringLiteral("   "), QStringLiteral("file")},
    };
    for (const Case& c : cases) EXPECT_EQ(safeSaveName(c.proposed, QStringLiteral("file")), c.out) << c.proposed.toStdString();
    // U+2067, another mark that changes text direction, is dropped from shown names as well.
    EXPECT_EQ(shownName(QStringLiteral("cv\u2067.pdf")), QStringLiteral("cv.pdf"));
}

TEST(FileDrops, ClockIsWholeMinutesAndTwoDigitSeconds) {
    // Input is in milliseconds and fractions are cut, not rounded: 65,500 gives 1:05. Hours appear
    // only from 3,600,000 on, and then minutes get two digits: 3,725,000 is 1 h, 2 min, 5 s, so
    // 1:02:05.
    EXPECT_EQ(clockText(61'000), QStringLiteral("1:01"));
    EXPECT_EQ(clockText(3'725'000), QStringLiteral("1:02:05"));
    EXPECT_EQ(clockText(7'504'000), QStringLiteral("2:05:04"));
    EXPECT_EQ(clockText(3'599'000), QStringLiteral("59:59"));
    EXPECT_EQ(clockText(36'000'000), QStringLiteral("10:00:00"));
    EXPECT_EQ(clockText(999), QStringLiteral("0:00"));
    EXPECT_EQ(clockText(65'500), QStringLiteral("1:05"));
}
