// The rules files follow on their way into a chat by pasting, dropping or the attach sheet: which files
// are taken, what they are called, which count as pictures, which go device-to-device, and how a name
// proposed for saving is made safe. Free of widgets, so the screens and the tests share them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace file_drops {

// Files of at most this many bytes go through the server; bigger ones go device-to-device.
inline constexpr qint64 kUploadLimit = 209'715'200;
// At most this many dropped, pasted or picked files are looked at.
inline constexpr int kMaxFiles = 30;

// A thing dropped on the screen or pasted as a path: a folder, or a file with its path and, when the
// platform gave them, its size and bytes.
struct DroppedItem {
    bool folder = false;
    QString path;
    std::optional<qint64> size;
    std::optional<QByteArray> bytes;
};

// A file taken for sending. Its bytes stay on disk (read when it is sent) unless the item brought them.
struct TakenFile {
    QString path;                     // empty when the bytes came with the item
    std::optional<QByteArray> bytes;  // the item's own bytes
    qint64 size = 0;
    QString name;
    QString kind;  // "image" or "file"
    bool operator==(const TakenFile&) const = default;
};

struct DropPlan {
    QList<TakenFile> files;
    int skipped = 0;
};

// Looks at the first 30 items: folders, files over the upload limit, empty files and files that cannot
// be measured are skipped and counted; the others are taken in order, measured but not read.
DropPlan planDropped(const QList<DroppedItem>& items);

// The toast for skipped items, or nothing when none was skipped.
QString skippedText(int skipped);

// "image" when the name's last extension, in lower case, is a picture extension; else "file".
QString kindOfName(const QString& name);
bool isPictureName(const QString& name);

// The name a file is sent under: the last part of its path (never the folders above it), "File" when
// that is empty.
QString sentName(const QString& path);

// A picture that became JPEG is named for it: names that end in ".jpg" or ".jpeg" stay, others have their
// extension (when it is not the first character) replaced by ".jpg". Non-JPEG bytes keep the name.
QString jpgName(const QString& name, const QByteArray& bytes);

// A file name that is safe to propose for saving: only the last path part, without control characters,
// bidirectional controls or leading dots; the fallback when nothing is left.
QString safeSaveName(const QString& proposed, const QString& fallback);

// The same name with its bidirectional controls taken out, for showing it.
QString shownName(const QString& name);

// A length as whole minutes and two-digit seconds ("1:05"), from an hour on with the hours first
// ("1:02:05"): the one clock of call timers, voice notes and video lengths.
QString clockText(qint64 milliseconds);

}  // namespace file_drops
