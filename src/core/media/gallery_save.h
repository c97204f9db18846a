// Copies of received photos and videos in the device's picture library, and per chat the list of copies
// made ("gallery_ids:<chat id>"). On this desktop the library is the user's Pictures folder (XDG) and a
// copy's id is the path of its file. The session's receive path decides whether a file may be copied; on
// the desktop that answer is always no, so `keep` runs only where a caller asks for it.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"

class LocalStore;

// Where copies go: saves picture bytes or a video's bytes under a name and answers the new copy's id.
class GallerySaver {
public:
    virtual ~GallerySaver() = default;
    virtual QCoro::Task<std::optional<QString>> save(QByteArray bytes, QString name, bool video) = 0;
};

// The user's Pictures folder: each copy is a new file there, never one written over; photos lose what
// their file tells besides the pixels (place, camera, comments) on the way. The id is the file's path.
class PicturesFolderSaver : public GallerySaver {
public:
    // The folder; empty: the desktop's Pictures folder (XDG_PICTURES_DIR), else the home folder's
    // "Pictures".
    explicit PicturesFolderSaver(QString folder = {});
    QString folder() const;
    QCoro::Task<std::optional<QString>> save(QByteArray bytes, QString name, bool video) override;

private:
    QString m_folder;
};

class GallerySave {
public:
    using ReadMeta = std::function<QCoro::Task<std::optional<Json>>(QString name)>;
    using WriteMeta = std::function<QCoro::Task<void>(QString name, Json value)>;  // null deletes

    // `saver` none: the one device saver of the process (the Pictures folder).
    GallerySave(ReadMeta read, WriteMeta write, GallerySaver* saver = nullptr);

    // Over a store's meta table (the store outlives the object).
    static GallerySave over(LocalStore& store, GallerySaver* saver = nullptr);
    // The process's device saver, made on first use.
    static GallerySaver& device();

    // Meta "gallery_save"; on when absent.
    QCoro::Task<bool> on();
    // Copies one received file when saving is on and adds the copy's id to the chat's list; a failure
    // after the setting is read is only printed ("gallery save left out: <type>").
    QCoro::Task<void> keep(qint64 chatId, QString messageId, QString kind, Json media, QByteArray bytes);
    // A chat moved into the vault: its list is read and left as it is, and so are the copies.
    QCoro::Task<void> forget(qint64 chatId);

    // The copy's file name: the media's "name" trimmed, with \ / : * ? " < > | made "_"; when empty
    // "Quilvaret-" and the message id's letters, digits and "-"; ".mp4" (video) or ".jpg" appended to a
    // name without a dot.
    static QString fileName(const QString& kind, const Json& media, const QString& messageId);
    static QString idsKey(qint64 chatId);

private:
    ReadMeta m_read;
    WriteMeta m_write;
    GallerySaver* m_saver;
};
