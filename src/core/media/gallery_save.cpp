/*
 * Stores copies of received photos and videos as new files in a folder and records the path of
 * each copy under its chat. `GallerySave` reads the setting, builds a file name and passes the
 * bytes to a `GallerySaver`; the folder saver strips photos, looks for a free name and writes the
 * file in a worker job. The id that comes back is appended to the chat's list through the two meta
 * functions. A standard exception while copying or listing is printed and goes no further.
 */
#include "core/media/gallery_save.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <typeinfo>

#include "core/base/console.h"
#include "core/base/worker.h"
#include "core/files/bigfile_io.h"
#include "core/media/photo_tools.h"
#include "core/store/store.h"

namespace {

// Writes the bytes into a new file at the first free name of the folder; the path, or none.
std::optional<QString> writeNew(const QString& folder, const QString& name, const QByteArray& bytes) {
    if (!QDir().mkpath(folder)) return std::nullopt;
    QString safe = bigfile_io::safeName(name);
    // A leading dot would make the file hidden on Linux; a safe name of ".jpg" becomes
    // "Quilvaret.jpg".
    if (safe.startsWith(QLatin1Char('.'))) safe.prepend(QStringLiteral("Quilvaret"));
    // Only the last dot splits the name: "a.tar.gz" gives "a.tar" and ".gz". Without a dot the
    // extension is empty.
    const int dot = int(safe.lastIndexOf(QLatin1Char('.')));
    const QString base = dot > 0 ? safe.left(dot) : safe;
    const QString extension = dot > 0 ? safe.mid(dot) : QString();
    for (int n = 1; n < 10000; ++n) {
        // "cat.jpg" is tried as it is, then "cat (2).jpg", "cat (3).jpg" and so on up to 9999.
        const QString candidate = n == 1 ? safe : QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(extension);
        QFile file(QDir(folder).filePath(candidate));
        // NewOnly checks and creates in one step, so a file that appears in the meantime is not
        // overwritten. A taken name leads to the next number; another reason to fail ends the
        // search.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists()) continue;
            return std::nullopt;
        }
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            file.close();
            // A partly written copy must not stay in the folder under a name that looks complete.
            file.remove();
            return std::nullopt;
        }
        file.close();
        return file.fileName();
    }
    return std::nullopt;
}

}  // namespace

PicturesFolderSaver::PicturesFolderSaver(QString folder) : m_folder(std::move(folder)) {}

QString PicturesFolderSaver::folder() const {
    if (!m_folder.isEmpty()) return m_folder;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) return pictures;
    return QDir::home().filePath(QStringLiteral("Pictures"));
}

QCoro::Task<std::optional<QString>> PicturesFolderSaver::save(QByteArray bytes, QString name, bool video) {
    // The desktop's library is a folder: a video is written there as it is, with no copy in the shared
    // temporary folder on the way.
    const QString target = folder();
    // The job captures copies and the finished folder path, so it uses nothing of this object
    // while it runs.
    auto job = [bytes, name, video, target] {
        const QByteArray written = video ? bytes : photo_tools::withoutPlace(bytes);
        return writeNew(target, name, written);
    };
    QCoro::Task<std::optional<QString>> writing = worker::run(std::move(job));
    std::optional<QString> path = co_await std::move(writing);
    if (!path) throw std::runtime_error("Couldn't write the copy into the Pictures folder.");
    co_return path;
}

GallerySave::GallerySave(ReadMeta read, WriteMeta write, GallerySaver* saver)
    : m_read(std::move(read)), m_write(std::move(write)), m_saver(saver ? saver : &device()) {}

GallerySave GallerySave::over(LocalStore& store, GallerySaver* saver) {
    // The functions keep a plain pointer, which is why the store has to outlive the result.
    LocalStore* own = &store;
    return GallerySave([own](QString name) { return own->meta(std::move(name)); },
                       [own](QString name, Json value) { return own->setMeta(std::move(name), std::move(value)); },
                       saver);
}

GallerySaver& GallerySave::device() {
    static PicturesFolderSaver saver;
    return saver;
}

QString GallerySave::idsKey(qint64 chatId) {
    return QStringLiteral("gallery_ids:") + QString::number(chatId);
}

QString GallerySave::fileName(const QString& kind, const Json& media, const QString& messageId) {
    static const QRegularExpression forbidden(QStringLiteral(R"([\\/:*?"<>|])"));
    static const QRegularExpression notId(QStringLiteral("[^A-Za-z0-9-]"));
    QString name = json::string(media, "name").trimmed();
    name.replace(forbidden, QStringLiteral("_"));
    // Without a usable name, a photo with message id "ab:12" becomes "Quilvaret-ab12.jpg".
    if (name.isEmpty()) name = QStringLiteral("Quilvaret-") + QString(messageId).remove(notId);
    if (!name.contains(QLatin1Char('.')))
        name += kind == QLatin1String("video") ? QStringLiteral(".mp4") : QStringLiteral(".jpg");
    return name;
}

QCoro::Task<bool> GallerySave::on() {
    QCoro::Task<std::optional<Json>> reading = m_read(QStringLiteral("gallery_save"));
    const std::optional<Json> value = co_await std::move(reading);
    // Only a stored boolean false turns saving off; a missing value or one of another type counts
    // as on.
    co_return !value || !value->is_boolean() || value->get<bool>();
}

QCoro::Task<void> GallerySave::keep(qint64 chatId, QString messageId, QString kind, Json media, QByteArray bytes) {
    QCoro::Task<bool> asking = on();
    // Asked outside the try block, so a failure to read the setting reaches the caller.
    const bool saving = co_await std::move(asking);
    if (!saving) co_return;
    try {
        const QString name = fileName(kind, media, messageId);
        QCoro::Task<std::optional<QString>> saving = m_saver->save(bytes, name, kind == QLatin1String("video"));
        const std::optional<QString> id = co_await std::move(saving);
        if (!id) co_return;
        consoleLine("gallery save", QStringLiteral("kept a copy at ") + *id);
        const QString key = idsKey(chatId);
        QCoro::Task<std::optional<Json>> reading = m_read(key);
        const std::optional<Json> stored = co_await std::move(reading);
        Json list = Json::array();
        // The list is rebuilt to hold strings only: a stored number 7 becomes "7". A stored value
        // that is no array is dropped and the list starts empty.
        if (stored && stored->is_array())
            for (const Json& item : *stored) list.push_back(item.is_string() ? item : Json(item.dump()));
        list.push_back(id->toStdString());
        QCoro::Task<void> writing = m_write(key, std::move(list));
        co_await std::move(writing);
    } catch (const std::exception& error) {
        consoleLine("gallery save left out", QString::fromLatin1(typeid(error).name()));
    }
}

QCoro::Task<void> GallerySave::forget(qint64 chatId) {
    QCoro::Task<std::optional<Json>> reading = m_read(idsKey(chatId));
    const std::optional<Json> stored = co_await std::move(reading);
    (void)stored;
}
