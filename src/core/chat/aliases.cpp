#include "core/chat/aliases.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/secure_key_value.h"

namespace {

// Username (lower-cased) to alias; an empty alias in a change stands for a removal.
using AliasList = std::vector<std::pair<QString, QString>>;

struct AliasState {
    AliasList map;
    std::optional<QString> account;
    std::shared_ptr<SecureKeyValue> store;
    quint64 loadId = 0;
    bool loading = false;
    // Until the stored list has been read, a write would replace aliases this device cannot see: changes are
    // kept here and replayed over the stored list once it reads.
    bool readOk = false;
    AliasList unreadChanges;
    bool writing = false;
    bool dirty = false;  // the map has changes the store has not seen
};

AliasState& state() {
    static AliasState aliases;
    return aliases;
}

void apply(AliasList& list, const QString& key, const QString& alias) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
    if (alias.isEmpty()) {
        if (it != list.end()) list.erase(it);
    } else if (it != list.end()) {
        it->second = alias;
    } else {
        list.emplace_back(key, alias);
    }
}

// Notes the latest change of a username, a removal included.
void remember(AliasList& changes, const QString& key, const QString& alias) {
    std::erase_if(changes, [&](const auto& entry) { return entry.first == key; });
    changes.emplace_back(key, alias);
}

// One line per alias: username "=" alias, with a line feed inside an alias written as a blank.
QString storageForm(const AliasList& list) {
    QStringList lines;
    for (const auto& [key, alias] : list) lines << key + u'=' + QString(alias).replace(u'\n', u' ');
    return lines.join(u'\n');
}

// Lines without "=", or starting with it, are skipped; the alias is everything after the first "=".
AliasList parse(const QString& stored) {
    AliasList list;
    if (stored.isEmpty()) return list;
    for (const QString& line : stored.split(u'\n')) {
        const qsizetype at = line.indexOf(u'=');
        if (at <= 0) continue;
        apply(list, line.left(at), line.mid(at + 1));
    }
    return list;
}

// Reads the account's stored list; true when it read. On success the map becomes the stored list with the
// changes made meanwhile replayed over it. A read that a later load overtook is dropped (and counts as read).
QCoro::Task<bool> readStored(quint64 loadId, QString key, std::shared_ptr<SecureKeyValue> store) {
    QString stored;
    try {
        stored = (co_await store->read(key)).value_or(QString());
    } catch (...) {
        co_return false;
    }
    AliasState& s = state();
    if (loadId != s.loadId) co_return true;
    AliasList list = parse(stored);
    for (const auto& [user, alias] : s.unreadChanges) apply(list, user, alias);
    s.map = std::move(list);
    s.unreadChanges.clear();
    s.readOk = true;
    co_return true;
}

}  // namespace

void AliasesVersion::bump() {
    ++value_;
    Q_EMIT changed();
}

QString Aliases::storageKey(const QString& accountId) {
    return QStringLiteral("aliases:") + accountId;
}

QCoro::Task<void> Aliases::load(QString accountId, std::shared_ptr<SecureKeyValue> store) {
    AliasState& s = state();
    const quint64 loadId = ++s.loadId;
    s.account = accountId;
    s.store = store;
    s.map.clear();
    s.unreadChanges.clear();
    s.readOk = false;
    s.dirty = false;
    s.loading = true;

    const bool read = co_await readStored(loadId, storageKey(accountId), store);
    if (loadId != s.loadId) co_return;  // a later load took over
    s.loading = false;
    version().bump();
    // Changes made while loading go out now; after a failed read they wait for the list to read.
    if (read ? s.dirty : !s.unreadChanges.empty()) scheduleWrite();
}

// Writes the map until the store has seen its latest state; one writer at a time keeps the last change last.
QCoro::Task<void> Aliases::writeBack() {
    AliasState& s = state();
    if (s.writing) co_return;
    s.writing = true;
    while (s.dirty && !s.loading && s.account && s.store) {
        s.dirty = false;
        const std::shared_ptr<SecureKeyValue> store = s.store;
        const QString key = storageKey(*s.account);
        if (!s.readOk) {
            const quint64 loadId = s.loadId;
            if (!co_await readStored(loadId, key, store)) {
                s.dirty = true;  // kept in memory until the list can be read
                break;
            }
            if (loadId != s.loadId) continue;
            version().bump();
        }
        try {
            co_await store->write(key, storageForm(s.map));
        } catch (...) {
            // Ignored: the change stays in memory and goes out with the next write.
        }
    }
    s.writing = false;
}

void Aliases::scheduleWrite() {
    state().dirty = true;
    writeBack();
}

std::optional<QString> Aliases::of(const std::optional<QString>& username) {
    if (!username) return std::nullopt;
    const QString key = username->toLower();
    const AliasList& map = state().map;
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void Aliases::set(const QString& username, const QString& alias) {
    AliasState& s = state();
    const QString key = username.toLower();
    const QString value = alias.trimmed();
    apply(s.map, key, value);
    version().bump();
    if (s.account && !s.readOk) remember(s.unreadChanges, key, value);
    if (s.loading)
        s.dirty = true;
    else if (s.account)
        scheduleWrite();
}

AliasesVersion& Aliases::version() {
    static AliasesVersion version;
    return version;
}
