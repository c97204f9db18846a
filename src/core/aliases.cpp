/*
 * Keeps the aliases in one process-wide list that lookups scan from the front. Reads and writes
 * both lower-case the username first, so a key matches in whatever case it is given. A write ends
 * by raising the version, whose signal tells screens to redraw.
 */
#include "core/aliases.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using AliasList = std::vector<std::pair<QString, QString>>;

AliasList& aliasList() {
    static AliasList list;
    return list;
}

AliasList::iterator findAlias(const QString& key) {
    AliasList& list = aliasList();
    return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

void AliasesVersion::bump() {
    ++value_;
    Q_EMIT changed();
}

std::optional<QString> Aliases::of(const std::optional<QString>& username) {
    if (!username) return std::nullopt;
    auto it = findAlias(username->toLower());
    if (it == aliasList().end()) return std::nullopt;
    return it->second;
}

void Aliases::set(const QString& username, const QString& alias) {
    const QString key = username.toLower();
    const QString value = alias.trimmed();
    auto it = findAlias(key);
    // Tested after trimming, so an alias of blanks alone also removes the entry.
    if (value.isEmpty()) {
        if (it != aliasList().end()) aliasList().erase(it);
    } else if (it != aliasList().end()) {
        it->second = value;
    } else {
        aliasList().emplace_back(key, value);
    }
    // Runs even when the list stayed the same.
    version().bump();
}

AliasesVersion& Aliases::version() {
    static AliasesVersion version;
    return version;
}
