/*
 * Turns the plain capture files of a finished recording into sealed parts plus one index entry,
 * and turns them back into plain copies for playing. Loading, keeping and removing share m_list,
 * which is filled from the secure store once and written back whole, so keep and remove await load
 * first; otherwise a save would replace the stored index with a partial list. Coroutines that use
 * members after a wait hold a QPointer, because the session may destroy the store meanwhile.
 * Opening works from the entry it is given and does not consult the list.
 */
#include "core/calls/call_recordings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/base/console.h"
#include "core/base/private_files.h"
#include "core/base/worker.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/files/bigfile_io.h"
#include "core/media/voice_files.h"
#include "core/net/account.h"
#include "core/safety/panic_keys.h"
#include "core/session/session.h"
#include "platform/secure_key_value.h"

namespace {

// Local time with milliseconds and no zone, such as a time part of T14:07:09.250; readAt must be
// able to parse whatever this writes.
constexpr auto kAtFormat = "yyyy-MM-ddTHH:mm:ss.zzz";

// Tries the form with milliseconds, then the one without. The result is invalid when neither fits,
// and fromJson drops the entry on that.
QDateTime readAt(const QString& text) {
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
    return at;
}

// A kind "mic" gives "mic.bin" in the recording's folder. keep writes and open reads through this
// one function, so changing the name here would hide parts already stored.
QString partPath(const QString& folder, const QString& kind) { return QDir(folder).filePath(kind + QStringLiteral(".bin")); }

// The job captures its own copies of the key and the bytes, so it does not depend on anything the
// waiting caller holds.
QCoro::Task<QByteArray> unsealOnWorker(QByteArray key, QByteArray sealed) {
    auto job = [key, sealed] { return call_recording::unsealRecordingPart(key, sealed); };
    QCoro::Task<QByteArray> running = worker::run(std::move(job));
    QByteArray plain = co_await std::move(running);
    co_return plain;
}

// A file that is already gone or can't be removed does not stop the rest from being deleted.
void deletePlain(const CallRecordings::Files& files) {
    for (const auto& [kind, path] : files) QFile::remove(path);
}

}  // namespace

// ---- KeptRecording ----

std::optional<KeptRecording> KeptRecording::fromJson(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const Json* id = json::find(json, "id");
    const Json* key = json::find(json, "key");
    const Json* parts = json::find(json, "parts");
    const Json* at = json::find(json, "at");
    // These four fields are required. Name, chat, video and length fall back to their defaults
    // when absent.
    if (!id || !id->is_string() || !key || !key->is_string() || !parts || !parts->is_object() || !at) return std::nullopt;
    KeptRecording kept;
    kept.at = json::text(*at);
    if (!readAt(kept.at).isValid()) return std::nullopt;
    kept.id = json::text(*id);
    kept.key = json::text(*key);
    if (const Json* name = json::find(json, "name")) kept.name = name->is_null() ? QString() : json::text(*name);
    // The null that toJson writes for a recording without a chat is no integer, so it reads back
    // as none.
    if (const Json* chat = json::find(json, "chat"); chat && chat->is_number_integer()) kept.chat = chat->get<qint64>();
    kept.video = json::flag(json, "video");
    if (const Json* ms = json::find(json, "ms"); ms && ms->is_number_integer()) kept.ms = ms->get<qint64>();
    for (auto it = parts->begin(); it != parts->end(); ++it)
        kept.parts.append({QString::fromStdString(it.key()), json::text(it.value())});
    return kept;
}

// Field names must stay in step with fromJson. Parts become an object keyed by kind, so of two
// parts with the same kind only the last extension would survive.
Json KeptRecording::toJson() const {
    Json parts = Json::object();
    for (const auto& [kind, extension] : this->parts) parts[kind.toStdString()] = extension;
    return Json{{"id", id},   {"name", name},   {"chat", chat ? Json(*chat) : Json()}, {"video", video},
                {"at", at},   {"ms", ms},       {"parts", std::move(parts)},           {"key", key}};
}

QDateTime KeptRecording::startedAt() const { return readAt(at); }

// ---- CallRecordings ----

CallRecordings::CallRecordings(QString accountId, std::shared_ptr<SecureKeyValue> secure, QObject* parent)
    : QObject(parent), m_account(std::move(accountId)), m_secure(std::move(secure)) {}

// The lookup among the session's direct children is what makes repeated calls return the same
// store. The session owns it as parent, so the reference must not outlive the session.
CallRecordings& CallRecordings::of(Session& session) {
    if (auto* store = session.findChild<CallRecordings*>(QString(), Qt::FindDirectChildrenOnly)) return *store;
    return *new CallRecordings(session.account().id(), session.secureStore(), &session);
}

QString CallRecordings::indexName(const QString& accountId) { return QStringLiteral("callrec:") + accountId; }

QCoro::Task<QString> CallRecordings::folderOf(QString id) const {
    // Copied before the wait, so the resumed coroutine no longer touches the store, which may be
    // gone by then.
    const QString account = m_account;
    const QString files = co_await bigfile_io::appFilesDir();
    co_return QDir(files).filePath(QStringLiteral("callrec/%1/%2").arg(account, id));
}

QCoro::Task<void> CallRecordings::load() {
    if (m_loaded) co_return;
    QPointer<CallRecordings> self(this);
    QList<KeptRecording> list;
    try {
        const std::optional<QString> stored = co_await m_secure->read(indexName(m_account));
        if (!self) co_return;
        if (stored) {
            const std::optional<Json> value = json::parse(stored->toUtf8());
            if (value && value->is_array())
                for (const Json& entry : *value)
                    if (std::optional<KeptRecording> kept = KeptRecording::fromJson(entry)) list.append(std::move(*kept));
        }
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleLine("call recordings", errorText(error));
        // After a failed read the index counts as empty and loaded, and later calls do not read it
        // again.
        list.clear();
    }
    // m_loaded is set only after the read, so two loads can overlap. The first to finish wins;
    // without this check the second would overwrite changes made to the list since then.
    if (m_loaded) co_return;  // another load finished meanwhile
    m_list = std::move(list);
    m_loaded = true;
    emit changed();
}

// Writes the complete list each time. The text is built before the wait, so a change made during
// the write needs its own save.
QCoro::Task<void> CallRecordings::save() {
    Json list = Json::array();
    for (const KeptRecording& kept : m_list) list.push_back(kept.toJson());
    co_await m_secure->write(indexName(m_account), QString::fromUtf8(json::dump(list)));
}

// The index entry is added last, after the part files exist, so the list does not name a part that
// was not written. The plain files belong to this call and are deleted on each way out.
QCoro::Task<void> CallRecordings::keep(QDateTime start, std::optional<qint64> chatId, Files files, qint64 ms,
                                       QString name, bool video) {
    QPointer<CallRecordings> self(this);
    co_await load();
    if (!self) {
        deletePlain(files);
        co_return;
    }
    KeptRecording kept;
    // A start 1.5 s after the epoch gives "1500", which names both the entry and its folder.
    kept.id = QString::number(start.toMSecsSinceEpoch());
    // A fresh key for each recording, stored only in its index entry; without that entry the part
    // files can't be opened.
    const QByteArray key = crypto::randomBytes(32);
    QString folder;
    try {
        QCoro::Task<QString> finding = folderOf(kept.id);
        folder = co_await std::move(finding);
        if (!private_files::makeFolder(folder)) throw FileError("The recordings folder can't be made.");
    } catch (...) {
        deletePlain(files);
        throw;
    }
    for (const auto& [kind, path] : files) {
        // Each part has its own try, so one that fails is printed and the others are still kept.
        try {
            QCoro::Task<std::pair<QByteArray, QString>> sealing = sealPartFile(key, path);
            const std::pair<QByteArray, QString> sealed = co_await std::move(sealing);
            if (sealed.first.isEmpty()) continue;
            if (!private_files::writeWhole(partPath(folder, kind), sealed.first))
                throw FileError("The part can't be written.");
            kept.parts.append({kind, call_recording::extensionOf(path)});
        } catch (const std::exception& error) {
            consoleLine("call recordings", QStringLiteral("a part was not kept: ") + errorText(error));
        }
    }
    // Only after the loop, because sealing reads these files. They go whether or not their part
    // was stored.
    deletePlain(files);
    if (!self) co_return;
    // Nothing was stored, so the empty folder goes too and no entry is listed.
    if (kept.parts.isEmpty()) {
        QDir(folder).removeRecursively();
        co_return;
    }
    kept.name = name;
    kept.chat = chatId;
    kept.video = video;
    kept.at = start.toLocalTime().toString(QString::fromLatin1(kAtFormat));
    kept.ms = ms;
    kept.key = QString::fromLatin1(key.toBase64());
    // Prepending keeps the newest first, as recordings() promises.
    m_list.prepend(std::move(kept));
    co_await save();
    if (self) emit changed();
}

// The entry goes before the files, so the recording leaves the list and its key is dropped even
// when deleting the folder fails, which is only printed.
QCoro::Task<void> CallRecordings::remove(KeptRecording recording) {
    QPointer<CallRecordings> self(this);
    co_await load();
    if (!self) co_return;
    m_list.removeIf([&](const KeptRecording& kept) { return kept.id == recording.id; });
    co_await save();
    if (!self) co_return;
    emit changed();
    try {
        QCoro::Task<QString> finding = folderOf(recording.id);
        const QString folder = co_await std::move(finding);
        co_await bigfile_io::deleteDir(folder);
    } catch (const std::exception& error) {
        consoleLine("call recordings", errorText(error));
    }
}

// Gives either copies of all the parts found or an error, with no copies left behind. The caller
// owns the returned files and has to delete them after playing.
QCoro::Task<QStringList> CallRecordings::open(KeptRecording recording) {
    const QByteArray key = QByteArray::fromBase64(recording.key.toLatin1());
    QCoro::Task<QString> finding = folderOf(recording.id);
    const QString folder = co_await std::move(finding);
    QStringList copies;
    try {
        for (const auto& [kind, extension] : recording.parts) {
            QCoro::Task<std::optional<QByteArray>> reading = bigfile_io::readWhole(partPath(folder, kind));
            const std::optional<QByteArray> sealed = co_await std::move(reading);
            if (!sealed) continue;
            QCoro::Task<QByteArray> opening = unsealOnWorker(key, *sealed);
            const QByteArray plain = co_await std::move(opening);
            // The copy goes to the program's private folder under a name made exclusively.
            const QString copy = voice_files::newFile(QStringLiteral("callrec-play-%1-%2-").arg(recording.id, kind),
                                                      QString::number(QDateTime::currentMSecsSinceEpoch()), extension);
            if (copy.isEmpty() || !private_files::writeWhole(copy, plain)) {
                // This copy is not in the list yet, so the cleanup below would miss it.
                if (!copy.isEmpty()) QFile::remove(copy);
                throw FileError("The recording can't be copied for playing.");
            }
            copies << copy;
        }
    } catch (...) {
        for (const QString& copy : copies) QFile::remove(copy);
        throw;
    }
    co_return copies;
}

namespace call_recording {

QByteArray unsealRecordingPart(QByteArray key, QByteArray sealed) { return PinKeys::decryptBytes(key, sealed); }

QString extensionOf(const QString& path) {
    // The name's own dot: a dot in a folder's name is no extension.
    const QString name = QFileInfo(path).fileName();
    // "take.one.ogg" gives "ogg", "calls.d/take" gives "m4a", and a name ending in a dot gives an
    // empty extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QStringLiteral("m4a") : name.mid(dot + 1);
}

}  // namespace call_recording
