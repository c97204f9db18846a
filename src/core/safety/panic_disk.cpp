/*
 * Stores and finds piece files below one panic folder. Each operation takes its place from dir(),
 * which passes the folder and kind through safeName(), so the path rules live in one spot. put()
 * writes beside the target and renames, and seqs() counts only finished files, so an interrupted
 * write is not taken for a piece. The only shared state is the folder a test may choose.
 */
#include "core/safety/panic_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;

QString& chosenFilesDir() {
    static QString folder;
    return folder;
}

bool keepsAsIs(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

QString pieceName(qint64 number) {
    return QString::number(number) + QStringLiteral(".bin");
}

}  // namespace

PanicFolder partFolder(const QString& folder, const QString& kind) {
    return PanicFolder(folder, kind);
}

QString PanicDisk::filesDir() {
    const QString& chosen = chosenFilesDir();
    if (!chosen.isEmpty()) return chosen;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/files");
}

void PanicDisk::setFilesDirForTest(const QString& folder) {
    chosenFilesDir() = folder;
}

QString PanicDisk::root() {
    return filesDir() + QStringLiteral("/panic");
}

bool PanicDisk::plainName(const QString& text) {
    if (text.isEmpty() || text.size() > 128) return false;
    // The range check must come before the cast to char. U+0141, for example, would be cut down to
    // 0x41 and pass as "A".
    for (const QChar c : text)
        if (c.unicode() > 0x7f || !keepsAsIs(char(c.unicode()))) return false;
    return true;
}

bool PanicDisk::partKind(const QString& kind) {
    return kind == QLatin1String("audio") || kind == QLatin1String("front") || kind == QLatin1String("back");
}

QString PanicDisk::safeName(const QString& text) {
    // A lone "%" cannot clash with another name, since a real percent sign is written as "%25".
    if (text.isEmpty()) return QStringLiteral("%");
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QString name;
    name.reserve(utf8.size());
    for (const char c : utf8) {
        if (keepsAsIs(c)) {
            name += QLatin1Char(c);
            continue;
        }
        // char may be signed, so the byte is made unsigned before it indexes the digit table. "/"
        // is 0x2F and gives indexes 2 and 15, so "a/b" becomes "a%2Fb", and ".." becomes "%2E%2E".
        const auto byte = quint8(c);
        name += QLatin1Char('%');
        name += QLatin1Char(kHex[byte >> 4]);
        name += QLatin1Char(kHex[byte & 0x0F]);
    }
    return name;
}

QString PanicDisk::dir(const PanicFolder& folder) {
    const QString recording = root() + QLatin1Char('/') + safeName(folder.folder);
    // Audio lies directly in the recording's folder, so removing that folder removes the camera
    // subfolders too.
    if (folder.isAudio()) return recording;
    return recording + QLatin1Char('/') + safeName(folder.kind);
}

void PanicDisk::makeDirs(const QString& path) {
    // The cleaned path has no trailing slash, so the parent taken from it is the folder above. The
    // recursion ends at an existing folder or at the root, which is its own parent.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir()) return;
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute) makeDirs(parent);
    // A failed mkdir is accepted if the folder exists by now, as when something else created it in
    // the meantime.
    if (!QDir().mkdir(absolute, kOwnerFolder) && !QFileInfo(absolute).isDir())
        throw std::runtime_error("panic files: cannot create a folder");
}

void PanicDisk::put(const PanicFolder& folder, qint64 number, QByteArrayView bytes) {
    const QString where = dir(folder);
    makeDirs(where);
    const QString path = where + QLatin1Char('/') + pieceName(number);
    const QString partial = path + QStringLiteral(".tmp");
    QFile out(partial);
    // QFile buffers its writes, so a full disk may show only at the flush. It is checked here,
    // before the rename can replace a good older piece.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerFile) ||
        out.write(bytes.data(), bytes.size()) != bytes.size() || !out.flush()) {
        out.close();
        QFile::remove(partial);
        throw std::runtime_error("panic files: cannot write a piece");
    }
    out.close();
    // rename() replaces an older file in one step, so a reader never sees half a piece.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partial);
        throw std::runtime_error("panic files: cannot write a piece");
    }
}

std::optional<QByteArray> PanicDisk::get(const PanicFolder& folder, qint64 number) {
    QFile in(dir(folder) + QLatin1Char('/') + pieceName(number));
    // This test keeps an absent piece, which gives nothing, apart from one that exists but cannot
    // be opened, which throws.
    if (!QFileInfo(in.fileName()).isFile()) return std::nullopt;
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("panic files: cannot read a piece");
    return in.readAll();
}

void PanicDisk::remove(const PanicFolder& folder) {
    QDir target(dir(folder));
    if (target.exists()) target.removeRecursively();
}

QSet<qint64> PanicDisk::seqs(const PanicFolder& folder) {
    QSet<qint64> numbers;
    const QStringList names = QDir(dir(folder)).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& name : names) {
        // Temporary files end in ".bin.tmp" and drop out here.
        if (!name.endsWith(QLatin1String(".bin"))) continue;
        const QString rest = name.chopped(4);
        bool ok = false;
        const qint64 number = rest.toLongLong(&ok);
        // Only names in the form this code writes them: decimal, without leading zeros or a plus sign.
        if (ok && pieceName(number) == name) numbers.insert(number);
    }
    return numbers;
}
