// In-memory helpers that keep the local store's message queries from copying or sorting every row:
// an index of the message rows by chat, newest first, so that paging a chat reads only the rows it gives;
// and a collector of the newest rows of a scan, for queries that keep only the first few hundred.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/docdb.h"
#include "core/base/json.h"

// A message row's place in time order: its "at" text and its id.
struct RowTime {
    std::string at;
    std::string id;
};

// Newest first; equal times by ascending id (UTF-16 code unit order, as the database orders texts). This
// is the database's order for a descending sort on "at" over rows whose "at" is a text.
struct NewestFirst {
    bool operator()(const RowTime& a, const RowTime& b) const;
};

// The message rows by chat. It is built from the database on first use and kept current by the local
// store's writes, which tell it each row before and after; writers elsewhere invalidate it.
class MessageIndex {
public:
    bool built() const { return built_; }
    // Forgets everything; the next use rebuilds from the database.
    void invalidate();
    // Reads every row of the store.
    void build(const docdb::DocDb& db, const QString& store);

    // The row stored under id changed from before to after (either none when there was or is no row).
    void replace(const std::string& id, const Json* before, const Json* after);
    void removeChat(qint64 chatId);

    // The chat's newest rows, newest first, at most limit; none when the index cannot answer for this
    // chat (a row without a text time, or a chat id that is not an integer somewhere in the store), and
    // the caller must search the store itself.
    std::optional<std::vector<RowTime>> newest(qint64 chatId, size_t limit) const;

    // True when the row sits where the index has it: the chat id and the time it was indexed under.
    static bool sameChatAndTime(const Json& row, qint64 chatId, const std::string& at);
    // The row's time text, or none.
    static std::optional<std::string> timeOf(const Json& row);

    // A time text in the canonical form, UTC to the millisecond ("2026-03-04T05:06:07.089Z", years 0000
    // to 9999, every field in its range) as milliseconds since 1970-01-01T00:00:00.000Z; none for any
    // other text. formatTime gives the text back.
    static std::optional<qint64> canonicalTime(std::string_view text);
    static std::string formatTime(qint64 ms);

private:
    // A row's time and id as the chat looks them up: ms for a chat of canonical times, text otherwise.
    struct Probe {
        qint64 ms = 0;
        std::string_view text;
        std::string_view id;
    };
    // One chat's rows, kept small, since the index holds every message of the account. Each row lies in
    // one buffer as its time and then its id's length and bytes. While every time of the chat is in the
    // canonical form ("2026-03-04T05:06:07.089Z", see canonicalTime) up to 6429-10-17, a time is 6
    // bytes of milliseconds since the epoch, which order the rows as their texts do; from the first other
    // time on, the chat holds every time as its text, after its length. Lengths take one byte below 128
    // (seven bits a byte, the top bit set on all but the last). `order` has the rows' places in the buffer
    // from the oldest to the newest. Removed rows leave their bytes until they are half the buffer.
    struct Chat {
        std::string bytes;
        std::vector<quint32> order;
        size_t removed = 0;
        bool texts = false;

        // The row at place, its time in the chat's form; and its size in the buffer.
        Probe rowAt(quint32 place, size_t* size = nullptr) const;
        // The row's time as its text.
        std::string timeText(const Probe& row) const;
        // The row as this chat compares it; none when the chat holds only canonical times and at is not one.
        std::optional<Probe> probe(std::string_view at, std::string_view id) const;
        // Whether the row at place comes before the given row, oldest first.
        bool before(quint32 place, const Probe& row) const;
        bool same(quint32 place, const Probe& row) const;
        quint32 append(const Probe& row);
        // Holds the row, the chat turning to texts first when the time is not canonical.
        void add(std::string_view at, std::string_view id);
        void insert(std::string_view at, std::string_view id);
        void erase(std::string_view at, std::string_view id);
        void sort();
        void compact();
        void holdTexts();
    };

    // The row's time, when it is a text.
    static std::optional<std::string_view> heldTime(const Json& row);
    void add(const std::string& id, const Json& row);
    void remove(const std::string& id, const Json& row);

    bool built_ = false;
    // Some row has a chat id that is a number but not an integer: equality finds cannot be answered here.
    bool oddChatIds_ = false;
    std::map<qint64, Chat> byChat_;
    // The number of rows per chat whose time is not a text.
    std::map<qint64, int> untimed_;
};

// Keeps the newest `limit` rows offered to it, without copying rows. A row whose "at" is not a text
// cannot be placed here: the collector then reports itself irregular and the caller sorts in the
// database instead.
class NewestRows {
public:
    explicit NewestRows(size_t limit) : limit_(limit) {}
    void offer(const docdb::Key& key, const Json& row);
    bool irregular() const { return irregular_; }
    // The kept rows' ids, newest first.
    std::vector<std::string> ids() const;

private:
    size_t limit_;
    bool irregular_ = false;
    std::vector<RowTime> heap_;  // a max-heap by NewestFirst: the oldest kept row on top
};
