// Damaged database files: whatever the bytes, opening either works or fails with a database error.
#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/store/docdb.h"
#include "core/store/store_crypt.h"

namespace {

// Applies one to eight edits to its own copy of the data and stops early once nothing is left, as
// there is then no position to draw. An edit overwrites a byte, removes up to 39 bytes, inserts a
// record that has no value and ends in a bare carriage return, or inserts a byte from 0x80 to
// 0xBF, which is not valid UTF-8 by itself.
QByteArray mutate(QByteArray data, QRandomGenerator& random) {
    const int edits = 1 + int(random.bounded(8));
    for (int i = 0; i < edits && !data.isEmpty(); ++i) {
        const qsizetype at = qsizetype(random.bounded(quint32(data.size())));
        switch (random.bounded(4)) {
        case 0: data[at] = char(random.bounded(256)); break;
        case 1: data.remove(at, qsizetype(random.bounded(40))); break;
        case 2: data.insert(at, "\n{\"key\":1,\"store\":\"s\"}\r"); break;
        default: data.insert(at, QByteArray(1, char(0x80 + random.bounded(64)))); break;
        }
    }
    return data;
}

}  // namespace

TEST(DocDbFuzz, DamagedFilesOpenOrFailCleanly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("fuzz.db");
    const auto codec = StoreCrypt::codec(QByteArray(32, '\x09'));
    QByteArray sealedFile, plainFile;
    for (bool sealed : {true, false}) {
        {
            auto db = docdb::DocDb::open(path, sealed ? std::optional(codec) : std::nullopt);
            // Odd numbers become integer keys and even ones text keys, so the removal of integer 3
            // below hits a live record.
            for (int i = 0; i < 20; ++i) db->put("s", i % 2 ? docdb::Key(i) : docdb::Key(QString::number(i)), Json{{"n", i}});
            db->remove("s", 3);
        }
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        (sealed ? sealedFile : plainFile) = f.readAll();
        f.close();
        QFile::remove(path);
    }
    // A fixed seed repeats the same sequence of draws in each run.
    QRandomGenerator random(20240517);
    for (int round = 0; round < 300; ++round) {
        const bool sealed = round % 2 == 0;
        {
            QFile f(path);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(mutate(sealed ? sealedFile : plainFile, random));
        }
        try {
            auto db = docdb::DocDb::open(path, sealed ? std::optional(codec) : std::nullopt);
            // Nineteen records are live in the undamaged file. Losing the deletion line can bring
            // the twentieth back, and the inserted records have no value to load.
            EXPECT_LE(db->count("s"), 20);
        } catch (const docdb::Error&) {
        }
        QFile::remove(path);
    }
}
