/*
 * Keeps an index of panic recordings, one JSON entry per folder, and turns a recording's encrypted
 * pieces back into sound. The methods that use the index wait for load first, and keep, forget and
 * sealMissing then change entries_, write it back whole with save and emit changed. An entry holds
 * the folder, the start time, the server id and up to two sealed copies of the recording key: "vk"
 * for the vault's keys and "sk" as handed in by the caller. assemble finds a key, gathers pieces
 * from disk and server, decrypts them and joins them by number.
 */
#include "core/safety/panic_vault.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/session/payload.h"
#include "core/store/store.h"

namespace {

// The vault's copy of a key is sealed for this pseudo device id.
constexpr qint64 kVaultDevice = 0;

// keyOf reads the same "k" field back after opening the envelope, so the two must change together.
Json keyPayload(const QByteArray& key) {
    Json payload = Json::object();
    payload["k"] = encoding::base64(key);
    return payload;
}

Json newEntry(const QString& folder, const QString& at) {
    Json entry = Json::object();
    entry["dir"] = folder;
    entry["at"] = at;
    return entry;
}

std::string keyOfText(const QString& text) {
    return text.toStdString();
}

QString recordingPath(const QString& id) {
    return QStringLiteral("/panic/") + Api::segment(id);
}

}  // namespace

PanicVault::PanicVault(LocalStore& store, Api& api, qint64 deviceId, Sources sources)
    : store_(store), api_(api), deviceId_(deviceId), sources_(std::move(sources)) {}

void PanicVault::notify() {
    if (!isDisposed()) emit changed();
}

// ---- Reading and writing the index ----

QCoro::Task<void> PanicVault::load() {
    if (loaded_) co_return;
    if (!loading_) loading_ = SharedResult<bool>::start(readIndex());
    // Callers that arrive together await the same read. The copy keeps its state alive even if
    // loading_ is reset or the vault is deleted meanwhile.
    const SharedResult<bool> reading = *loading_;
    QPointer<PanicVault> self(this);
    try {
        co_await reading;
    } catch (...) {
        // Nothing was taken from the stored value; the next call reads it again.
        if (self) loading_.reset();
        throw;
    }
}

QCoro::Task<bool> PanicVault::readIndex() {
    // Turns null when the vault is deleted during a suspension; it has to be checked after each
    // co_await before a member is touched.
    QPointer<PanicVault> self(this);
    const std::optional<Json> stored = co_await store_.meta(QString::fromLatin1(kMetaKey));
    if (!self) co_return false;
    // The index is built aside and taken over only when every entry has passed. A malformed one
    // throws out of load, so keep and forget stop before save could replace the stored value with
    // an empty map. No stored value at all gives an empty index.
    Json read = Json::object();
    if (stored) {
        if (!stored->is_object()) throw std::runtime_error("panic vault: the stored index is not a map");
        for (const auto& [folder, entry] : stored->items()) {
            if (!entry.is_object()) throw std::runtime_error("panic vault: a stored entry is not a map");
            read[folder] = entry;
        }
    }
    entries_ = std::move(read);
    loaded_ = true;
    co_return true;
}

QCoro::Task<void> PanicVault::save() {
    co_await store_.setMeta(QString::fromLatin1(kMetaKey), entries_);
}

void PanicVault::sealForVault(Json& entry, const QByteArray& key) const {
    const std::optional<QString> pub = sources_.vaultPub ? sources_.vaultPub() : std::nullopt;
    // Without a vault public key the entry simply stays without "vk", and sealMissing can add it
    // later from the server's envelopes.
    if (!pub) return;
    QMap<qint64, QString> recipients;
    recipients.insert(kVaultDevice, *pub);
    entry["vk"] = Sealed::seal(keyPayload(key), recipients);
}

// ---- Changes ----

QCoro::Task<void> PanicVault::keep(QString folder, KeepOptions options) {
    QPointer<PanicVault> self(this);
    co_await load();
    if (!self) co_return;
    const std::string name = keyOfText(folder);
    if (!entries_.contains(name))
        entries_[name] = newEntry(folder, options.at.value_or(payload::isoUtc(Clock::now())));
    // The reference is good only because nothing suspends before its last use; during save other
    // calls may change entries_.
    Json& entry = entries_[name];
    // Calls for one folder add up: the first may bring the key and its envelope, a later one only
    // the server id. A new id replaces the old one, while "vk" and "sk" stay as first written and
    // `at` counts only when the entry is created.
    if (options.id) entry["id"] = *options.id;
    if (!entry.contains("vk") && options.key) sealForVault(entry, *options.key);
    if (!entry.contains("sk") && options.sealedKey) entry["sk"] = *options.sealedKey;
    co_await save();
    if (!self) co_return;
    notify();
}

QCoro::Task<void> PanicVault::forget(QString idOrFolder) {
    QPointer<PanicVault> self(this);
    co_await load();
    if (!self) co_return;
    // Names are gathered first, because erasing inside the loop would invalidate its iterator.
    QList<std::string> matching;
    for (const auto& [name, entry] : entries_.items())
        if (json::optString(entry, "id") == idOrFolder || json::optString(entry, "dir") == idOrFolder)
            matching.append(name);
    for (const std::string& name : matching) {
        const Json& entry = entries_[name];
        // The folder goes before the entry, since `entry` refers into entries_ and is dead after
        // the erase. An entry without "dir" falls back to its index name.
        PanicDisk::remove(json::optString(entry, "dir").value_or(QString::fromStdString(name)));
        entries_.erase(name);
    }
    co_await save();
    if (!self) co_return;
    notify();
}

QCoro::Task<void> PanicVault::sealMissing() {
    QPointer<PanicVault> self(this);
    co_await load();
    if (!self) co_return;
    // With no public key to seal for, the requests below would be useless.
    if (!sources_.vaultPub || !sources_.vaultPub()) co_return;
    // A copy of the names, as entries may come and go while a request is awaited; each one is
    // looked up again before use.
    QList<std::string> names;
    for (const auto& [name, entry] : entries_.items()) names.append(name);
    for (const std::string& name : names) {
        if (!entries_.contains(name)) continue;
        const Json& entry = entries_[name];
        const std::optional<QString> id = json::optString(entry, "id");
        // Only an entry with a server id can be completed, because the envelope to open comes from
        // the server's answer.
        if (entry.contains("vk") || !id) continue;
        try {
            const Json answer = co_await api_.get(recordingPath(*id));
            if (!self) co_return;
            const std::optional<DeviceKeys> keys = sources_.deviceKeys ? sources_.deviceKeys() : std::nullopt;
            const Json* listed = json::find(answer, "recording");
            // The entry may have been forgotten during the request, and entries_[name] would then
            // create it anew.
            if (!keys || !listed || !entries_.contains(name)) continue;
            const std::optional<QByteArray> key =
                PanicKey::openWith(PanicKey::envelopesOf(*listed), deviceId_, *keys);
            // The second look at "vk" keeps a copy that was sealed while the answer was on its
            // way.
            if (key && !entries_[name].contains("vk")) sealForVault(entries_[name], *key);
        } catch (...) {
            if (!self) co_return;
            // This entry waits for the next time; the others go on.
        }
    }
    co_await save();
    if (!self) co_return;
    notify();
}

// ---- Reading recordings ----

QCoro::Task<std::optional<QByteArray>> PanicVault::keyOf(QString folder) {
    QPointer<PanicVault> self(this);
    co_await load();
    if (!self) co_return std::nullopt;
    const Json* entry = json::find(entries_, keyOfText(folder));
    const std::optional<DeviceKeys> vaultKeys = sources_.vaultKeys ? sources_.vaultKeys() : std::nullopt;
    if (!entry || !vaultKeys) co_return std::nullopt;
    const std::optional<QString> sealed = json::optString(*entry, "vk");
    if (!sealed) co_return std::nullopt;
    // The envelope opens only under the pseudo device id it was sealed for in sealForVault. Here,
    // as at each step of this method, a missing part gives nothing and assemble turns to its next
    // source for the key.
    const std::optional<Json> opened = Sealed::open(*sealed, kVaultDevice, *vaultKeys);
    const std::optional<QString> text = opened ? json::optString(*opened, "k") : std::nullopt;
    if (!text) co_return std::nullopt;
    co_return encoding::fromBase64(*text);
}

// The server's answer for a recording, or nothing when it cannot be had.
QCoro::Task<std::optional<Json>> PanicVault::recording(QString id) {
    // A failed request must not end assemble, which can still work from the pieces on disk.
    try {
        co_return co_await api_.get(recordingPath(id));
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<PanicAudio> PanicVault::assemble(std::optional<QString> folder, std::optional<QString> id) {
    QPointer<PanicVault> self(this);
    co_await load();
    if (!self) throw std::runtime_error("The session has ended.");

    // A copy, not a pointer into entries_, because the index can change during the awaits below.
    std::optional<Json> entry;
    if (folder) {
        if (const Json* found = json::find(entries_, keyOfText(*folder))) entry = *found;
    } else if (id) {
        for (const auto& [name, candidate] : entries_.items())
            if (json::optString(candidate, "id") == *id) {
                entry = candidate;
                break;
            }
    }
    std::optional<QString> pieceFolder = entry ? json::optString(*entry, "dir") : std::nullopt;
    if (!pieceFolder) pieceFolder = id;
    std::optional<QString> serverId = entry ? json::optString(*entry, "id") : std::nullopt;
    if (!serverId) serverId = id;

    std::optional<Json> answer;
    if (serverId) {
        answer = co_await recording(*serverId);
        if (!self) throw std::runtime_error("The session has ended.");
    }

    std::optional<QByteArray> key;
    if (pieceFolder) {
        key = co_await keyOf(*pieceFolder);
        if (!self) throw std::runtime_error("The session has ended.");
    }
    const std::optional<DeviceKeys> keys = sources_.deviceKeys ? sources_.deviceKeys() : std::nullopt;
    // A recording made here carries its own envelope, which opens with this device's keys.
    const Json madeHere = entry ? entry->value("sk", Json()) : Json();
    // The key is looked for in order: the vault's copy, then the entry's own envelope, then those
    // in the server's answer. The first two need no server.
    if (!key && keys && madeHere.is_string()) key = PanicKey::openWith({madeHere}, deviceId_, *keys);
    if (!key && answer) {
        const Json* listed = json::find(*answer, "recording");
        if (keys && listed) key = PanicKey::openWith(PanicKey::envelopesOf(*listed), deviceId_, *keys);
    }

    const QSet<qint64> onDisk = pieceFolder ? PanicDisk::seqs(*pieceFolder) : QSet<qint64>();
    // Starts from the pieces on disk and adds the audio segments the server lists; the set removes
    // those found in both.
    QSet<qint64> numbers = onDisk;
    QSet<qint64> onServer;
    const Json* segments = answer ? json::find(*answer, "segments") : nullptr;
    if (segments && segments->is_array()) {
        for (const Json& segment : *segments) {
            const Json* seq = json::find(segment, "seq");
            if (!seq || !seq->is_number_integer()) continue;
            const Json* kind = json::find(segment, "kind");
            // A segment without a kind counts as audio; one with another kind is left out.
            if (kind && !(kind->is_string() && kind->get<std::string>() == "audio")) continue;
            numbers.insert(seq->get<qint64>());
            const Json* stored = json::find(segment, "on_server");
            // A listed segment is downloaded only if the server says it holds the bytes.
            if (stored && stored->is_boolean() && stored->get<bool>()) onServer.insert(seq->get<qint64>());
        }
    }
    // Without a key the pieces would join to noise; say so instead of handing that out as the sound.
    if (!key && !(onDisk + onServer).isEmpty()) throw std::runtime_error(kNoKeyText);

    QList<qint64> order(numbers.begin(), numbers.end());
    // A QSet has no order, and the sound must be joined by piece number.
    std::sort(order.begin(), order.end());
    QList<QByteArray> opened;
    bool foundAny = false;
    for (const qint64 number : order) {
        // The local copy comes first and saves a download.
        std::optional<QByteArray> bytes = pieceFolder ? PanicDisk::get(*pieceFolder, number) : std::nullopt;
        if (!bytes && serverId && onServer.contains(number)) {
            try {
                bytes = co_await api_.download(recordingPath(*serverId) + QStringLiteral("/segments/") +
                                               QString::number(number));
            } catch (...) {
                // A failed download costs only this piece: if 1 of 0, 1 and 2 fails, 0 and 2 are
                // still joined.
                bytes.reset();
            }
            if (!self) throw std::runtime_error("The session has ended.");
        }
        if (!bytes) continue;
        foundAny = true;
        // A piece that does not decrypt with the key is left out, and the others still count.
        if (std::optional<QByteArray> plain = crypto::aesGcmOpen(*key, *bytes))
            opened.append(std::move(*plain));
    }
    // Pieces were there but none opened, so the key does not fit. If no bytes were found at all,
    // an empty list goes to joinPanicPieces instead.
    if (foundAny && opened.isEmpty()) throw std::runtime_error(kNoKeyText);
    co_return joinPanicPieces(opened);
}
