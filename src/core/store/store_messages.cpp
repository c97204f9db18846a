// The local store's message rows, hidden rows and transcripts.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/base/clock.h"
#include "core/session/payload.h"
#include "core/crypto/sealed.h"
#include "core/store/store.h"

namespace {

using docdb::Filter;
using docdb::Finder;
using docdb::SortOrder;

// Takes the records by value so that each row can be moved out, not copied. The keys are dropped
// and the order is kept.
std::vector<Json> valuesOf(std::vector<docdb::Record> records) {
    std::vector<Json> out;
    out.reserve(records.size());
    for (docdb::Record& record : records) out.push_back(std::move(record.value));
    return out;
}

Filter chatIs(qint64 chatId) {
    return Filter::equals("chat_id", chatId);
}

// The false in SortOrder asks for descending order. A limit of nullopt returns every match, as
// starred needs.
Finder newestFirstFinder(Filter filter, std::optional<qsizetype> limit) {
    return Finder{std::move(filter), {SortOrder{"at", false}}, limit};
}

// The media id that the row's stored file goes by, or none.
std::optional<QString> mediaIdOf(const Json& row) {
    const auto media = json::optObject(row, "media");
    return media ? json::optString(*media, "media_id") : std::nullopt;
}

// Callers run this before their first write, so a row without a text id throws with nothing
// stored.
QString requireTextId(const Json& row, const char* field, const char* what) {
    auto id = json::optString(row, field);
    if (!id) throw std::invalid_argument(std::string(what) + " without a text \"" + field + "\"");
    return *id;
}

// A search text against a row's body, both in lower case. Bodies of plain ASCII, nearly all of them, are
// compared in place; others go through QString::toLower like the search text.
class BodyQuery {
public:
    explicit BodyQuery(const QString& text) : lower_(text.toLower()) {
        // Judged on the lower-cased text, since that is what gets compared: the Kelvin sign
        // (U+212A) lowers to a plain k and still counts as ASCII. An empty query is ASCII too.
        ascii_ = std::all_of(lower_.begin(), lower_.end(), [](QChar c) { return c.unicode() < 0x80; });
        if (ascii_) asciiLower_ = lower_.toStdString();
    }

    bool matches(const Json& row) const {
        // An empty query matches every row, even one without a body.
        if (lower_.isEmpty()) return true;
        const Json* body = json::find(row, "body");
        if (!body) return false;
        if (body->is_string()) {
            const std::string& text = body->get_ref<const std::string&>();
            // Lower-casing an ASCII body gives only ASCII, so a query with any other character
            // cannot occur in it.
            if (isAscii(text)) return ascii_ && containsAsciiLower(text);
        }
        return json::text(*body).toLower().contains(lower_);
    }

    // False when a body of this text cannot match; read in place, before the row is copied out. A body
    // with any byte outside ASCII is left to matches.
    bool mayMatch(std::string_view text) const {
        // Must not return false for a body that matches would accept, because the row would then
        // be lost from the results. A true only means that matches decides.
        if (lower_.isEmpty()) return true;
        if (!isAscii(text)) return true;
        return ascii_ && containsAsciiLower(text);
    }

private:
    static bool isAscii(std::string_view text) {
        // Eight bytes at a time: the high bit of any byte outside ASCII shows in their OR.
        std::uint64_t any = 0;
        size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            any |= word;
        }
        // The last bytes, fewer than eight, all go into the lowest byte of the OR, where the mask
        // tests the same high bit.
        for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
        return (any & 0x8080808080808080ULL) == 0;
    }
    static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
    // Whether the ASCII text holds the lower-case query in any case. Places where the query's first letter
    // may start are found eight bytes at a time: a byte with the 0x20 bit set equals the letter in either
    // case, and the word's zero bytes after an XOR are those places (with a few false ones above a true
    // one, which the comparison of the rest rules out).
    bool containsAsciiLower(std::string_view text) const {
        const size_t n = asciiLower_.size();
        if (n == 0) return true;
        if (text.size() < n) return false;
        const auto first = static_cast<unsigned char>(asciiLower_[0]);
        // For a query starting with "a" (0x61) the fold turns a text byte "A" (0x41) into 0x61. A
        // first character without the 0x20 bit, such as "_" (0x5F), has no other case to fold, as
        // the query holds no capitals.
        const std::uint64_t fold = (first & 0x20) ? 0x2020202020202020ULL : 0;
        // The multiplication copies the first byte into all eight: 0x61 becomes
        // 0x6161616161616161.
        const std::uint64_t wanted = 0x0101010101010101ULL * first;
        const size_t last = text.size() - n;  // the last place the query may start
        auto restMatches = [&](size_t at) {
            // The first byte is compared again because the fold also joins bytes that are not
            // letters: 0x11 with the 0x20 bit set looks like "1" (0x31).
            if (lowerAscii(text[at]) != asciiLower_[0]) return false;
            for (size_t k = 1; k < n; ++k)
                if (lowerAscii(text[at + k]) != asciiLower_[k]) return false;
            return true;
        };
        size_t i = 0;
        // Runs only while all eight places i to i + 7 are possible starts, which also keeps the
        // read inside the text. With 10 bytes of text and a query of 3, last is 7, so one word
        // covers places 0 to 7. The byte order matters because the lowest set bit has to mean the
        // earliest place; on other machines the loop below does all the work.
        for (; std::endian::native == std::endian::little && i + 8 <= last + 1; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            const std::uint64_t x = (word | fold) ^ wanted;
            // A zero byte of x always sets its high bit here. The borrow can also mark a byte of
            // 0x01 just above it: in "a@", searched for "a", the "@" folds to 0x60, gives 0x01
            // after the XOR and is marked as well.
            std::uint64_t zeros = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
            while (zeros) {
                // The marks sit at bits 7, 15, 23 and so on, so dividing the bit number by 8 gives
                // the byte: bit 23 is byte 2 of the word.
                const size_t at = i + size_t(__builtin_ctzll(zeros)) / 8;
                if (restMatches(at)) return true;
                // Clears the lowest mark, so the candidates are tried from left to right.
                zeros &= zeros - 1;
            }
        }
        // Continues where the word loop stopped, for the starts that did not fill a whole word.
        for (; i <= last; ++i)
            if (restMatches(i)) return true;
        return false;
    }

    QString lower_;
    bool ascii_ = false;
    std::string asciiLower_;
};

}  // namespace

// ---- Reads ----

QCoro::Task<std::optional<Json>> LocalStore::message(QString id) {
    checkOpen();
    co_return db_->get(kMessages, id);
}

// A hidden row counts as well, although message returns plain rows only.
QCoro::Task<bool> LocalStore::hasMessage(QString id) {
    checkOpen();
    co_return db_->exists(kMessages, id) || db_->exists(kVault, id);
}

QCoro::Task<std::vector<Json>> LocalStore::messagesOf(qint64 chatId) {
    return messagesOf(chatId, kDefaultPage);
}

QCoro::Task<std::vector<Json>> LocalStore::messagesOf(qint64 chatId, qsizetype limit) {
    checkOpen();
    // A negative limit is raised to 0 because latestOf casts it to size_t, where -1 would become a
    // huge number. The rows come newest first and are reversed, so the caller gets the newest page
    // in ascending time order.
    std::vector<Json> rows = latestOf(chatId, std::max<qsizetype>(0, limit));
    std::reverse(rows.begin(), rows.end());
    co_return rows;
}

// The chat's newest rows, newest first: from the index when it can answer and still agrees with the
// rows it names, otherwise from a find over the store.
std::vector<Json> LocalStore::latestOf(qint64 chatId, qsizetype limit) {
    // Also rebuilds the index after an invalidate, so a failed write or a stale entry costs one
    // full read of the store at the next call.
    if (!index_.built()) index_.build(*db_, kMessages);
    if (auto entries = index_.newest(chatId, size_t(limit))) {
        std::vector<Json> rows;
        rows.reserve(entries->size());
        bool agrees = true;
        for (const RowTime& entry : *entries) {
            auto row = db_->get(kMessages, docdb::Key(entry.id));
            // A row that is gone, or that now has another chat or time, shows that the index is
            // stale. The rows gathered so far are then given up, since others may be missing or
            // out of place.
            if (!row || !MessageIndex::sameChatAndTime(*row, chatId, entry.at)) {
                agrees = false;
                break;
            }
            rows.push_back(std::move(*row));
        }
        if (agrees) return rows;
        // This call is answered by the find below and the next one rebuilds. When newest gives
        // none, the index is kept, as it is not stale but unable to answer for this chat.
        index_.invalidate();
    }
    return newestFirst(kMessages, chatIs(chatId), limit);
}

std::vector<Json> LocalStore::newestFirst(const QString& store, const Filter& filter, qsizetype limit) const {
    return valuesOf(db_->find(store, newestFirstFinder(filter, limit)));
}

// The newest rows (at most limit) that match, newest first. The scan keeps only the newest ids; the rows
// are copied out afterwards.
std::vector<Json> LocalStore::newestMatching(const QString& store, const std::vector<std::string>& fields,
                                             const Filter::Predicate& matches, qsizetype limit,
                                             const std::string& textField,
                                             const Filter::TextTest& textTest) const {
    NewestRows newest{size_t(std::max<qsizetype>(0, limit))};
    // Returns false for every row, so the find itself collects nothing; the matches are noted in
    // newest as a side effect.
    auto offer = [&](const docdb::Key& key, const Json& row) {
        if (matches(key, row)) newest.offer(key, row);
        return false;
    };
    // The scan reads the fields matches reads and the row's time.
    std::vector<std::string> read = fields;
    if (std::find(read.begin(), read.end(), "at") == read.end()) read.push_back("at");
    // No sort and no limit: the scan must see every row, since the newest may come last.
    db_->find(store, Finder{Filter::custom(std::move(read), offer).withTextTest(textField, textTest), {}, {}});
    // A matching row without a text time cannot be ranked by the collector, so the search runs
    // again with the plain predicate and the database sorts.
    if (newest.irregular())
        return newestFirst(store, Filter::custom(fields, matches).withTextTest(textField, textTest), limit);
    std::vector<Json> rows;
    for (const std::string& id : newest.ids())
        if (auto row = db_->get(store, docdb::Key(id))) rows.push_back(std::move(*row));
    return rows;
}

// Ascending by time, unlike the other sorted reads here: the oldest queued row comes first.
QCoro::Task<std::vector<Json>> LocalStore::queuedMessages() {
    checkOpen();
    co_return valuesOf(
        db_->find(kMessages, Finder{Filter::equals("queued", true), {SortOrder{"at", true}}, {}}));
}

QCoro::Task<std::vector<Json>> LocalStore::markedMessages() {
    checkOpen();
    co_return valuesOf(db_->find(kMessages, Finder{Filter::equals("wipe", true), {}, {}}));
}

QCoro::Task<std::vector<Json>> LocalStore::starred() {
    checkOpen();
    co_return valuesOf(db_->find(kMessages, newestFirstFinder(Filter::equals("star", true), std::nullopt)));
}

QCoro::Task<std::vector<Json>> LocalStore::search(QString text) {
    checkOpen();
    const BodyQuery query(text);
    // The lambdas may hold query by reference because newestMatching finishes its scan before it
    // returns.
    auto matches = [&query](const docdb::Key&, const Json& row) { return query.matches(row); };
    const std::vector<std::string> read{"body"};
    co_return newestMatching(kMessages, read, matches, kSearchLimit, "body",
                             [&query](std::string_view body) { return query.mayMatch(body); });
}

QCoro::Task<std::vector<Json>> LocalStore::callLogs() {
    checkOpen();
    // Compared as a Json value, so a kind of another type is simply unequal.
    const Json callLog = "callog";
    auto matches = [&callLog](const docdb::Key&, const Json& row) {
        const Json* kind = json::find(row, "kind");
        return kind && *kind == callLog;
    };
    const std::vector<std::string> read{"kind"};
    // The kind is read where it lies: the rows of other kinds, nearly all, are passed over untouched.
    co_return newestMatching(kMessages, read, matches, kCallLogLimit, "kind",
                             [](std::string_view kind) { return kind == "callog"; });
}

// ---- Writes ----

void LocalStore::storeMessage(const QString& id, const Json& row) {
    Json cleaned = clean(row);
    // Read before the put replaces it, because the index needs the old chat and time to find its
    // entry. While the index is not built the read is skipped; build will take the stored rows as
    // they are then.
    const auto before = index_.built() ? db_->get(kMessages, id) : std::nullopt;
    db_->put(kMessages, id, cleaned);
    // The index is told the cleaned row, the one actually stored. This happens at once, even
    // inside a caller's transaction, so a caller whose transaction fails must invalidate the
    // index.
    if (index_.built()) index_.replace(id.toStdString(), before ? &*before : nullptr, &cleaned);
}

// Seals the whole row and repeats in the open only what the store must work with: the chat for
// vaultRowChat and dropMessagesOf, the expiry for deleteExpired and the media id for dropMessage,
// along with the time.
Json LocalStore::vaultRecord(const Json& row, const QString& vaultPublicKey) {
    Json vaultRow = Json::object();
    for (const char* field : {"chat_id", "at"})
        if (const Json* value = json::find(row, field)) vaultRow[field] = *value;
    vaultRow["sealed"] = Sealed::seal(row, {{kVaultRecipient, vaultPublicKey}});
    if (auto expires = json::optString(row, "expires")) vaultRow["expires"] = *expires;
    if (auto file = mediaIdOf(row)) vaultRow["file"] = *file;
    return vaultRow;
}

void LocalStore::storeVaultRow(const QString& id, const Json& row, const QString& vaultPublicKey) {
    // The message index is not told, as it covers kMessages only.
    db_->put(kVault, id, vaultRecord(row, vaultPublicKey));
}

QCoro::Task<void> LocalStore::putMessage(Json row) {
    checkOpen();
    const QString id = requireTextId(row, "id", "message row");
    storeMessage(id, std::move(row));
    co_return;
}

QCoro::Task<void> LocalStore::putMessage(Json row, QString vaultPublicKey) {
    checkOpen();
    const QString id = requireTextId(row, "id", "message row");
    storeVaultRow(id, row, vaultPublicKey);
    co_return;
}

QCoro::Task<void> LocalStore::putReceived(qint64 chatId, Json row, std::optional<QString> vaultPublicKey,
                                          Json local, qint64 unread) {
    checkOpen();
    const QString id = requireTextId(row, "id", "message row");
    try {
        // The row and the chat's local values are written together or not at all, so the unread
        // count cannot drift from the stored rows.
        db_->transaction([&](docdb::Txn&) {
            if (vaultPublicKey)
                storeVaultRow(id, row, *vaultPublicKey);
            else
                storeMessage(id, std::move(row));
            mergeLocal(chatId, [&](Json& values) {
                // The local values are merged first, so the unread messages are added on top of
                // whatever they set.
                mergeValues(values, local);
                if (unread != 0) addToUnread(values, unread);
            });
        });
    } catch (...) {
        // The message index took the row before the transaction was undone.
        index_.invalidate();
        throw;
    }
    co_return;
}

QCoro::Task<void> LocalStore::putReceivedAll(const std::vector<ReceivedRow>& received) {
    checkOpen();
    std::vector<QString> ids;
    ids.reserve(received.size());
    std::vector<qint64> chats;
    for (const ReceivedRow& message : received) {
        // All ids are checked before the transaction starts, so one bad row stops the batch with
        // nothing written.
        ids.push_back(requireTextId(message.row, "id", "message row"));
        if (std::find(chats.begin(), chats.end(), message.chatId) == chats.end()) chats.push_back(message.chatId);
    }
    try {
        db_->transaction([&](docdb::Txn&) {
            for (size_t i = 0; i < received.size(); ++i) storeMessage(ids[i], received[i].row);
            for (const qint64 chatId : chats) {
                // Each chat's record is merged once, with its messages applied in the order
                // received. Three messages of one chat with an unread of 1 each give one
                // mergeLocal and three additions.
                mergeLocal(chatId, [&](Json& values) {
                    for (const ReceivedRow& message : received) {
                        if (message.chatId != chatId) continue;
                        mergeValues(values, message.local);
                        if (message.unread != 0) addToUnread(values, message.unread);
                    }
                });
            }
        });
    } catch (...) {
        // The message index took the rows before the transaction was undone.
        index_.invalidate();
        throw;
    }
    co_return;
}

QCoro::Task<std::optional<qint64>> LocalStore::vaultRowChat(QString id) {
    checkOpen();
    const std::optional<Json> hidden = db_->get(kVault, id);
    // None can mean that there is no hidden row or that the row gives no chat id.
    co_return hidden ? json::optInt(*hidden, "chat_id") : std::nullopt;
}

QCoro::Task<void> LocalStore::queueVaultControl(qint64 chatId, Json control, QString vaultPublicKey) {
    checkOpen();
    Json record = Json::object();
    // The chat id stays outside the sealed part so that dropMessagesOf can remove the record with
    // its chat.
    record["chat_id"] = chatId;
    record["sealed"] = Sealed::seal(control, {{kVaultRecipient, vaultPublicKey}});
    record["at"] = payload::isoUtc(Clock::now());
    db_->add(kVaultControls, std::move(record));
    co_return;
}

// Merges the changes into the stored record in one transaction; nothing when it is not stored.
void LocalStore::patchRow(const QString& store, const QString& id, const Json& changes) {
    checkOpen();
    // The row before and after, for the message index.
    auto patched = db_->transaction([&](docdb::Txn& txn) -> std::optional<std::pair<Json, Json>> {
        auto row = txn.get(store, id);
        if (!row || !row->is_object()) return std::nullopt;
        Json merged = *row;
        if (changes.is_object())
            for (const auto& [key, value] : changes.items()) merged[key] = value;
        Json cleaned = clean(merged);
        txn.put(store, id, cleaned);
        return std::pair{std::move(*row), std::move(cleaned)};
    });
    // Runs after the transaction has returned, so a failed patch leaves the index as it was.
    if (patched && store == kMessages && index_.built())
        index_.replace(id.toStdString(), &patched->first, &patched->second);
}

QCoro::Task<void> LocalStore::patchMessage(QString id, Json changes) {
    patchRow(kMessages, id, changes);
    co_return;
}

void LocalStore::dropMessage(const QString& id) {
    // Both rows are read before they are removed, because they name the files to drop: the plain
    // row in its media, the hidden one in "file".
    const auto plain = db_->get(kMessages, id);
    const auto hidden = db_->get(kVault, id);
    db_->remove(kMessages, id);
    if (plain && index_.built()) index_.replace(id.toStdString(), &*plain, nullptr);
    db_->remove(kVault, id);
    db_->remove(kTranscripts, id);
    if (plain)
        if (auto media = mediaIdOf(*plain)) dropFile(*media);
    if (hidden)
        if (auto file = json::optString(*hidden, "file")) dropFile(*file);
}

QCoro::Task<void> LocalStore::deleteMessage(QString id) {
    checkOpen();
    dropMessage(id);
    co_return;
}

qsizetype LocalStore::dropMessagesOf(qint64 chatId) {
    const qsizetype plain = db_->removeWhere(kMessages, chatIs(chatId));
    if (index_.built()) index_.removeChat(chatId);
    const qsizetype hidden = db_->removeWhere(kVault, chatIs(chatId));
    db_->removeWhere(kVaultControls, chatIs(chatId));
    db_->removeWhere(kTranscripts, chatIs(chatId));
    dropFilesOf(chatId);
    // Only messages are counted, not the vault controls or transcripts removed with them.
    return plain + hidden;
}

QCoro::Task<qsizetype> LocalStore::deleteMessagesOf(qint64 chatId) {
    checkOpen();
    co_return dropMessagesOf(chatId);
}

QCoro::Task<qsizetype> LocalStore::requeueUnsent() {
    checkOpen();
    qsizetype count = 0;
    // The find has returned its records before the loop starts, so patching rows here does not
    // disturb the iteration.
    for (const docdb::Record& record :
         db_->find(kMessages, Finder{Filter::equals("pending", true), {}, {}})) {
        if (json::flag(record.value, "queued")) continue;
        // Without a payload object the row stays pending and is not counted.
        if (!json::optObject(record.value, "payload")) continue;
        patchRow(kMessages, record.key.toString(), Json{{"queued", true}});
        ++count;
    }
    co_return count;
}

QCoro::Task<qsizetype> LocalStore::deleteExpired(QString nowIso) {
    checkOpen();
    qsizetype count = 0;
    for (const char* store : {kMessages, kVault}) {
        // The times are compared as texts, so nowIso must have the same form as the stored ones. A
        // row that expires exactly at nowIso stays.
        const Finder expired{Filter::lessThan("expires", nowIso), {}, {}};
        for (const docdb::Record& record : db_->find(store, expired)) {
            // Removes the id from both stores. The vault is searched only after the plain rows are
            // done, so a message held in both is counted once.
            dropMessage(record.key.toString());
            ++count;
        }
    }
    co_return count;
}

// ---- Transcripts ----

QCoro::Task<void> LocalStore::putTranscript(QString messageId, qint64 chatId, QString text) {
    checkOpen();
    // Stored under the message's id, by which dropMessage removes it; the chat id serves
    // transcriptsOf and dropMessagesOf.
    db_->put(kTranscripts, messageId, Json{{"chat_id", chatId}, {"tr", text}});
    co_return;
}

QCoro::Task<QMap<QString, QString>> LocalStore::transcriptsOf(qint64 chatId) {
    checkOpen();
    // The map is ordered by message id, not by time. Records without a text "tr" are left out.
    QMap<QString, QString> out;
    for (const docdb::Record& record : db_->find(kTranscripts, Finder{chatIs(chatId), {}, {}}))
        if (auto text = json::optString(record.value, "tr")) out.insert(record.key.toString(), *text);
    co_return out;
}
