/*
 * Decides what happens to files on their way into or out of a chat, working on names, sizes and
 * file metadata without reading a file's contents. `planDropped` sorts items into taken and
 * skipped, and names the taken ones through `sentName` and `kindOfName`. The other functions work
 * on text or bytes passed to them, and no state is kept between calls.
 */
#include "core/chat/file_drops.h"

#include <QFileInfo>

namespace file_drops {

namespace {

const QStringList kPictureExtensions = {QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
                                        QStringLiteral("gif"),  QStringLiteral("webp"), QStringLiteral("bmp")};

// These marks change the direction in which text is displayed, so a name containing them can
// appear to have a different ending from its real one.
bool bidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool controlChar(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

DropPlan planDropped(const QList<DroppedItem>& items) {
    DropPlan plan;
    // Items past the limit are not examined: of 35 items, the last 5 are neither taken nor counted
    // as skipped.
    const qsizetype count = qMin<qsizetype>(items.size(), kMaxFiles);
    for (qsizetype i = 0; i < count; ++i) {
        const DroppedItem& item = items[i];
        if (item.folder) {
            ++plan.skipped;
            continue;
        }
        qint64 size = 0;
        // A size given with the item wins over the length of its bytes, and the disk is asked only
        // when neither came along.
        if (item.size) {
            size = *item.size;
        } else if (item.bytes) {
            size = item.bytes->size();
        } else {
            const QFileInfo info(item.path);
            if (!info.exists() || !info.isFile()) {
                ++plan.skipped;
                continue;
            }
            size = info.size();
        }
        // Empty bytes are tested separately because the item may carry a positive size beside
        // them.
        if (size > kUploadLimit || size <= 0 || (item.bytes && item.bytes->isEmpty())) {
            ++plan.skipped;
            continue;
        }
        // A size that came with the item bypassed the disk check above, so a missing file is
        // caught here; items with their own bytes need no file.
        if (!item.bytes && !QFileInfo(item.path).isReadable()) {
            ++plan.skipped;
            continue;
        }
        TakenFile file;
        file.name = sentName(item.path);
        file.kind = kindOfName(file.name);
        file.size = size;
        // Exactly one source is filled in: the bytes when the item brought them, otherwise the
        // path to read from later.
        if (item.bytes) file.bytes = item.bytes;
        else file.path = item.path;
        plan.files.append(file);
    }
    return plan;
}

QString skippedText(int skipped) {
    static const QString tail = QStringLiteral("folders and files over 200 MB go through + > File.");
    if (skipped <= 0) return {};
    if (skipped == 1) return QStringLiteral("One of those wasn't added: ") + tail;
    return QString::number(skipped) + QStringLiteral(" of those weren't added: ") + tail;
}

bool isPictureName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return false;
    // Only the last extension counts: "a.PNG" is a picture, "a.png.zip" is not.
    return kPictureExtensions.contains(name.mid(dot + 1).toLower());
}

QString kindOfName(const QString& name) {
    return isPictureName(name) ? QStringLiteral("image") : QStringLiteral("file");
}

QString sentName(const QString& path) {
    // Both separators count: a path from another system may use either.
    const qsizetype cut = qMax(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    // Without a separator `cut` is -1, so the whole text is the name; a path ending in a separator
    // leaves nothing and gives "File".
    const QString name = path.mid(cut + 1);
    return name.isEmpty() ? QStringLiteral("File") : name;
}

QString jpgName(const QString& name, const QByteArray& bytes) {
    // A JPEG stream starts with the bytes FF D8; the length test comes first so that the indexing
    // stays in range.
    if (bytes.size() < 3 || quint8(bytes[0]) != 0xFF || quint8(bytes[1]) != 0xD8) return name;
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"))) return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    // "trip.heic" gives "trip.jpg", while ".png" has its only dot at 0 and becomes ".png.jpg".
    const QString stem = dot > 0 ? name.left(dot) : name;
    return stem + QStringLiteral(".jpg");
}

QString shownName(const QString& name) {
    QString out;
    out.reserve(name.size());
    // Going by code points keeps surrogate pairs whole when the name is put together again.
    for (const char32_t c : name.toUcs4())
        if (!bidiControl(c)) out.append(QString::fromUcs4(&c, 1));
    return out;
}

QString safeSaveName(const QString& proposed, const QString& fallback) {
    QString clean;
    // `sentName` has already cut at the last "/" or "\", so neither separator can reach this loop.
    for (const char32_t c : sentName(proposed).toUcs4()) {
        if (bidiControl(c) || controlChar(c)) continue;
        // Characters no desktop file system takes in a name.
        if (c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|') continue;
        clean.append(QString::fromUcs4(&c, 1));
    }
    clean = clean.trimmed();
    while (clean.startsWith(u'.')) clean.remove(0, 1);
    clean = clean.trimmed();
    // `sentName` turns an empty proposal into "File"; clearing that here lets the caller's
    // fallback win.
    if (sentName(proposed) == QLatin1String("File") && proposed.trimmed().isEmpty()) clean.clear();
    return clean.isEmpty() ? fallback : clean;
}

QString clockText(qint64 milliseconds) {
    // Negative lengths count as zero and part seconds are dropped: 59999 ms shows "0:59" and
    // 3725000 ms shows "1:02:05".
    const qint64 seconds = qMax<qint64>(0, milliseconds) / 1000;
    const QString secondsPart = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds < 3600) return QString::number(seconds / 60) + u':' + secondsPart;
    return QString::number(seconds / 3600) + u':' + QStringLiteral("%1").arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')) +
           u':' + secondsPart;
}

}  // namespace file_drops
