/*
 * Keeps blobs as encrypted files and finds them again by name alone, with no index: fileName maps
 * an id to the same name each time, and write, read and remove all go through it. A write passes
 * from sealing to a partial file to a rename, while a read opens the final name only. Write
 * failures throw, but a blob that is missing or can't be decrypted reads as nothing.
 */
#include "core/store/disk_blobs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <stdexcept>

#include "core/base/private_files.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"

namespace {

bool keepsAsIs(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '.' ||
           u == '-';
}

QString escaped(QChar c) {
    const char16_t u = c.unicode();
    // "a/b" becomes "a%2fb", and the euro sign becomes "%u20ac". As "u" is no hex digit, the two
    // forms can't be mistaken for each other.
    if (u > 0xff) return "%u" + QString::number(u, 16).rightJustified(4, QLatin1Char('0'));
    return "%" + QString::number(u, 16).rightJustified(2, QLatin1Char('0'));
}

}  // namespace

DiskBlobs::DiskBlobs(QString folder, QByteArray key) : folder_(std::move(folder)), key_(std::move(key)) {}

QString DiskBlobs::fileName(const QString& mediaId) {
    // A lone "%" is free for this, because a "%" in an id is itself written as "%25".
    if (mediaId.isEmpty()) return QStringLiteral("%");
    if (mediaId == "." || mediaId == "..") return escaped('.').repeated(mediaId.size());
    QString name;
    name.reserve(mediaId.size());
    for (QChar c : mediaId) name += keepsAsIs(c) ? QString(c) : escaped(c);
    return name;
}

QString DiskBlobs::pathOf(const QString& mediaId) const { return folder_ + "/" + fileName(mediaId); }

QString DiskBlobs::partialName(const QString& mediaId) {
    return "~" + fileName(mediaId) + ".tmp";
}

void DiskBlobs::write(const QString& mediaId, QByteArrayView bytes) const {
    if (!private_files::makeFolder(folder_)) throw std::runtime_error("store file: cannot create the folder");
    // Sealing comes before any blob file is touched, so a failure here leaves the old blob as it
    // was.
    const QByteArray sealed = PinKeys::encryptBytes(key_, bytes);
    const QString path = pathOf(mediaId);
    const QString partial = folder_ + "/" + partialName(mediaId);
    if (!private_files::writeWhole(partial, sealed)) {
        QFile::remove(partial);
        throw std::runtime_error("store file: cannot write");
    }
    // rename() moves the complete file over the old one in one step, so a reader never sees half a blob.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partial);
        throw std::runtime_error("store file: cannot write");
    }
}

std::optional<QByteArray> DiskBlobs::read(const QString& mediaId) const {
    QFile in(pathOf(mediaId));
    if (!in.exists()) return std::nullopt;
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "store file: FileSystemException\n");
        return std::nullopt;
    }
    try {
        return PinKeys::decryptBytes(key_, in.readAll());
    } catch (const crypto::CryptoError&) {
        std::fprintf(stderr, "store file: CryptoError\n");
    }
    return std::nullopt;
}

void DiskBlobs::remove(const QString& mediaId) const {
    QFile::remove(pathOf(mediaId));
    // A partial file is left behind when the program stops between writing and renaming.
    QFile::remove(folder_ + "/" + partialName(mediaId));
}

void DiskBlobs::removeAll() const {
    QDir dir(folder_);
    if (dir.exists()) dir.removeRecursively();
}

bool DiskBlobs::syncAll() const {
    const QDir dir(folder_);
    if (!dir.exists()) return true;
    // Hidden is needed because an id may begin with a dot, which fileName keeps.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!private_files::syncFile(dir.filePath(name))) return false;
    }
    return private_files::syncFolder(folder_);
}
