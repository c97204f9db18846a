// Reads an ICO file byte by byte, independently of the program's writer: its header, its entries and the
// pictures they hold.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QtEndian>

namespace test {

// Decodes ICO bytes into plain structs that a test can compare. readIco checks the header, walks
// the 16-byte entries behind it and cuts out the picture each one points to by offset and size.
struct IcoEntry {
    int width = 0;
    int height = 0;
    int planes = 0;
    int bitCount = 0;
    bool png = false;
    QImage picture;
};

// valid stays false until the whole file has been read; after an early return, type and the
// entries read so far remain filled in.
struct Ico {
    bool valid = false;
    int type = 0;
    QList<IcoEntry> entries;
};

inline Ico readIco(const QByteArray& bytes) {
    Ico ico;
    const auto u16 = [&bytes](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&bytes](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    if (bytes.size() < 6 || u16(0) != 0) return ico;
    ico.type = u16(2);
    const int count = u16(4);
    if (bytes.size() < 6 + 16 * count) return ico;
    for (int i = 0; i < count; ++i) {
        const qsizetype at = 6 + 16 * i;
        IcoEntry entry;
        // One byte can't hold 256, so the format writes it as 0; 48 is read as 48.
        entry.width = quint8(bytes[at]) == 0 ? 256 : quint8(bytes[at]);
        entry.height = quint8(bytes[at + 1]) == 0 ? 256 : quint8(bytes[at + 1]);
        entry.planes = u16(at + 4);
        entry.bitCount = u16(at + 6);
        const quint32 size = u32(at + 8);
        const quint32 offset = u32(at + 12);
        // Widened before adding, since a sum in 32 bits could wrap round to a small number and
        // pass.
        if (qsizetype(offset) + qsizetype(size) > bytes.size()) return ico;
        const QByteArray blob = bytes.mid(offset, size);
        entry.png = blob.startsWith("\x89PNG\r\n\x1a\n");
        // With the format fixed to PNG, a picture stored as a bitmap gives a null image, but its
        // entry is still listed.
        entry.picture = QImage::fromData(blob, "PNG");
        ico.entries.append(entry);
    }
    ico.valid = true;
    return ico;
}

}  // namespace test
