#include "core/store/notify_cache.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/clock.h"
#include "core/base/private_files.h"
#include "core/store/disk_blobs.h"
#include "core/chat/labels.h"

namespace {

struct CacheState {
    QString folder;  // empty: the default
    // File path to the JSON text this process last wrote there.
    QHash<QString, QByteArray> last;
};

CacheState& state() {
    static CacheState instance;
    return instance;
}

QString pathOf(const QString& fileName) {
    return NotifyCache::folder() + u'/' + fileName;
}

// The account id as one safe piece of a file name: no separators, never "." or "..".
QString safePart(const QString& accountId) {
    return DiskBlobs::fileName(accountId);
}

// Chat and member names in clear and the MLS copy: the folder and the files are the owner's alone. The
// bytes go to a new file of a unique name first, which then replaces the old file in one step, so a reader
// in another process (a push-sync run) never meets half a file.
bool writeWhole(const QString& path, const QByteArray& bytes) {
    if (!private_files::makeFolder(NotifyCache::folder())) return false;
    const QString partial =
        path + QStringLiteral(".part-") + QString::number(QRandomGenerator::global()->generate64(), 16);
    const int fd = private_files::openForWriting(partial, O_EXCL);
    if (fd < 0) return false;
    const bool written = private_files::writeAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed ||
        std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partial);
        return false;
    }
    return true;
}

// Writes the map unless this process last wrote exactly this text there. The text is remembered first,
// so a failed write is not retried until the content changes.
void writeJson(const QString& fileName, const Json& map) {
    const QByteArray text = json::dump(map);
    const QString path = pathOf(fileName);
    auto& last = state().last;
    if (auto it = last.constFind(path); it != last.constEnd() && *it == text) return;
    last.insert(path, text);
    writeWhole(path, text);
}

// The file's JSON object, or an empty object for a missing, unreadable or malformed file.
Json readJson(const QString& fileName) {
    QFile file(pathOf(fileName));
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    auto parsed = json::parse(file.readAll());
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The chat's notification tone: a known "tone", else "none" for a quiet chat, else "default".
QString toneOf(const Json& local) {
    static const QStringList known{"default", "chime", "pop", "bell", "soft", "none"};
    if (auto tone = json::optString(local, "tone"); tone && known.contains(*tone)) return *tone;
    return json::flag(local, "quiet") ? QStringLiteral("none") : QStringLiteral("default");
}

Json memberNames(const ChatInfo& chat) {
    Json names = Json::object();
    for (const Member& member : chat.members()) {
        const Json* id = json::find(member.map(), "member_id");
        const auto memberId = id ? json::toInt(*id) : std::nullopt;
        if (memberId) names[std::to_string(*memberId)] = member.name();
    }
    return names;
}

}  // namespace

QString NotifyCache::folder() {
    const QString& chosen = state().folder;
    if (!chosen.isEmpty()) return chosen;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/files");
}

void NotifyCache::setFolder(const QString& folder) {
    state().folder = folder;
    state().last.clear();
}

QString NotifyCache::chatsFileName(const QString& accountId) {
    return QStringLiteral("notify-") + safePart(accountId) + QStringLiteral(".json");
}

QString NotifyCache::mlsFileName(const QString& accountId) {
    return QStringLiteral("notify-mls-") + safePart(accountId) + QStringLiteral(".bin");
}

Json NotifyCache::entryOf(const ChatInfo& chat) {
    const Json& local = chat.local();
    if (json::flag(local, "vault")) return Json{{"vault", true}};
    const bool locked = json::flag(local, "lock");
    const bool group = !chat.isDirect();
    Json entry = Json::object();
    if (!locked) entry["n"] = chat.name();
    if (locked) entry["lock"] = true;
    if (group) entry["g"] = true;
    if (json::flag(local, "muted")) entry["mute"] = true;
    if (const Json* until = json::find(local, "muted_until")) entry["until"] = *until;
    if (const QString tone = toneOf(local); tone != u"default") entry["tone"] = tone;
    if (chat.isRequest())
        if (auto from = chat.from())
            if (const Json* username = json::find(*from, "username")) entry["req"] = json::text(*username);
    if (const Json* me = json::find(local, "my_member")) entry["me"] = *me;
    if (group && !locked) entry["m"] = memberNames(chat);
    return entry;
}

void NotifyCache::saveChats(const QString& accountId, const QList<ChatInfo>& chats) {
    try {
        Json list = Json::object();
        for (const ChatInfo& chat : chats) {
            const Json* id = json::find(chat.row(), "id");
            const auto chatId = id ? json::toInt(*id) : std::nullopt;
            if (chatId) list[std::to_string(*chatId)] = entryOf(chat);
        }
        writeJson(chatsFileName(accountId), list);
    } catch (const std::exception&) {
        // Nothing reaches the caller: background readers fall back to an empty list.
    }
}

void NotifyCache::savePrefs(bool lock, bool preview) {
    writeJson(QStringLiteral("notify-prefs.json"), Json{{"preview", preview}, {"lock", lock}});
}

void NotifyCache::saveSeen(const QStringList& keys) {
    const QStringList kept = keys.size() > kSeenLimit ? keys.mid(keys.size() - kSeenLimit) : keys;
    Json ids = Json::array();
    for (const QString& key : kept) ids.push_back(key);
    writeJson(QStringLiteral("notify-seen.json"), Json{{"ids", std::move(ids)}});
}

void NotifyCache::saveMlsState(const QString& accountId, const QByteArray& bytes) {
    writeWhole(pathOf(mlsFileName(accountId)), bytes);
}

Json NotifyCache::chats(const QString& accountId) {
    return readJson(chatsFileName(accountId));
}

NotifyPrefs NotifyCache::prefs() {
    const Json stored = readJson(QStringLiteral("notify-prefs.json"));
    const Json* preview = json::find(stored, "preview");
    return NotifyPrefs{json::flag(stored, "lock"),
                       !(preview && preview->is_boolean() && !preview->get<bool>())};
}

std::optional<NotifyPrefs> NotifyCache::readPrefs() {
    QFile file(pathOf(QStringLiteral("notify-prefs.json")));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const std::optional<Json> stored = json::parse(file.readAll());
    if (!stored || !stored->is_object()) return std::nullopt;
    const Json* preview = json::find(*stored, "preview");
    return NotifyPrefs{json::flag(*stored, "lock"), !(preview && preview->is_boolean() && !preview->get<bool>())};
}

QStringList NotifyCache::seen() {
    const Json stored = readJson(QStringLiteral("notify-seen.json"));
    QStringList out;
    const Json* ids = json::find(stored, "ids");
    if (ids && ids->is_array())
        for (const Json& id : *ids)
            if (id.is_string()) out.append(id.get<QString>());
    return out;
}

std::optional<QByteArray> NotifyCache::mlsState(const QString& accountId) {
    QFile file(pathOf(mlsFileName(accountId)));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

bool NotifyCache::muted(const Json& entry) {
    if (json::flag(entry, "mute")) return true;
    const auto until = json::optString(entry, "until");
    if (!until) return false;
    const auto time = parseIsoTime(*until);
    return time && *time > Clock::now();
}

void NotifyCache::forget(const QString& accountId) {
    const QString path = pathOf(chatsFileName(accountId));
    state().last.remove(path);
    QFile::remove(path);
}

void NotifyCache::wipeAll() {
    state().last.clear();
    QDir(folder()).removeRecursively();
}
