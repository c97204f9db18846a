// The records of one store of the document database, in key order. Each record's key text and packed
// value lie side by side in large blocks of bytes, and the records' places (16 bytes each) in short sorted
// runs: about the size of the keys and values themselves, where a tree node and a string per record took
// about twice as much again, and a scan reads the runs straight through.
//
// Values replaced or removed leave their bytes in their block until a block holds none that is live (it is
// freed), or the dead bytes pass half the live ones (the live ones are then copied into new blocks). Views
// of held values (and Entry pointers) stay valid until the map's next change.
#pragma once

#include <QtGlobal>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/key.h"

namespace docdb {

class RecordMap {
public:
    // A held record's place: its key and where its value lies. `key` is a text key's length, the text
    // lying in the block; or, with kIntKey set, an integer key: one from -2^29 to 2^29 - 1 in its low 30
    // bits (two's complement), any other in the block's 8 bytes at offset (kKeyInBlock set).
    struct Entry {
        quint32 block = 0;
        quint32 offset = 0;  // of the key's bytes (when there are any), followed by the value
        quint32 key = 0;
        quint32 valueLength = 0;
    };
    static constexpr quint32 kIntKey = 0x80000000;
    static constexpr quint32 kKeyInBlock = 0x40000000;

    RecordMap() = default;
    RecordMap(RecordMap&&) noexcept = default;
    RecordMap& operator=(RecordMap&&) noexcept = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The packed value held under key.
    std::optional<std::string_view> find(const Key& key) const;
    bool contains(const Key& key) const { return find(key).has_value(); }
    // Holds value (packed) under key, in place of what the key held.
    void put(const Key& key, std::string_view value);
    // True when the map held key.
    bool erase(const Key& key);
    // Holds value under a key that sorts after every key held (a reading in key order).
    void append(const Key& key, std::string_view value);
    // Room for this many more bytes of key texts and values, and records, in one piece: a reading that
    // knows what it will append asks for it first, so that its records do not lie among the bytes it frees.
    // (An integer key held in its block takes 8 bytes more.)
    void reserve(size_t bytes, size_t records);
    // The bytes a key takes in a block, beside its value's.
    static size_t keyBytesOf(const Key& key);

    // A reading that comes to keys in any order, some of them more than once: hold() copies a key and
    // value into the blocks and gives their place, which is no record yet; compare() orders such places
    // by their keys; adopt() makes records of places whose keys sort after every key held and ascend, and
    // drop() lets a place's bytes go. Every place held is adopted or dropped once.
    Entry hold(const Key& key, std::string_view value) { return store(key, value); }
    void drop(const Entry& entry) { release(entry); }
    std::strong_ordering compare(const Entry& a, const Entry& b) const;
    void adopt(const std::vector<Entry>& entries);

    Key keyOf(const Entry& entry) const;
    std::string_view valueOf(const Entry& entry) const {
        return {bytesOf(entry) + keyBytes(entry), entry.valueLength};
    }

    // Calls visit(const Entry&) for every record, in key order, asking ahead for the bytes of the values it
    // is about to come to.
    template <class Visit>
    void forEach(Visit&& visit) const {
        constexpr size_t kAhead = 8;
        for (const Run& run : runs_) {
            for (size_t i = 0; i < run.size(); ++i) {
                if (i + kAhead < run.size()) __builtin_prefetch(valueOf(run[i + kAhead]).data());
                visit(run[i]);
            }
        }
    }

private:
    static_assert(sizeof(Entry) == 16);
    using Run = std::vector<Entry>;
    // A block's bytes: large ones are mapped pages of their own, so that neither holding nor freeing them
    // changes how the allocator treats everything else.
    class Bytes {
    public:
        Bytes() = default;
        explicit Bytes(size_t size);
        ~Bytes() { reset(); }
        Bytes(Bytes&& other) noexcept
            : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
        Bytes& operator=(Bytes&& other) noexcept {
            if (this != &other) {
                reset();
                data_ = std::exchange(other.data_, nullptr);
                size_ = std::exchange(other.size_, 0);
            }
            return *this;
        }
        char* get() const { return data_; }

    private:
        void reset();
        char* data_ = nullptr;
        size_t size_ = 0;
    };
    struct Block {
        Bytes bytes;
        quint32 size = 0;
        quint32 used = 0;
        quint32 live = 0;  // bytes of held records
    };
    // Runs hold up to kRunLength entries; a full one is split in two.
    static constexpr size_t kRunLength = 256;

    static bool isIntKey(const Entry& entry) { return (entry.key & kIntKey) != 0; }
    // The bytes of the entry's key in its block.
    static quint32 keyBytes(const Entry& entry) {
        if (!isIntKey(entry)) return entry.key;
        return (entry.key & kKeyInBlock) ? quint32(sizeof(qint64)) : 0;
    }
    // An integer key held in the entry itself (its low 30 bits, sign-extended), or in its block's bytes.
    static qint64 intInEntry(const Entry& entry) { return qint32(entry.key << 2) >> 2; }
    static qint64 intInBlock(const char* bytes) {
        qint64 key = 0;
        std::memcpy(&key, bytes, sizeof key);
        return key;
    }
    qint64 intKeyOf(const Entry& entry) const {
        return (entry.key & kKeyInBlock) ? intInBlock(bytesOf(entry)) : intInEntry(entry);
    }
    const char* bytesOf(const Entry& entry) const { return blocks_[entry.block].bytes.get() + entry.offset; }
    std::strong_ordering compare(const Entry& entry, const Key& key) const;
    // The run that holds key or would hold it, and the place in it.
    std::pair<size_t, size_t> locate(const Key& key) const;
    // The same, for below(entry) true of the entries before key's place.
    template <class Below>
    std::pair<size_t, size_t> locate(Below&& below) const;
    static Key keyOf(const Entry& entry, const char* bytes);
    // Copies the key's text and the value into a block (the one being filled, a new one, or one of their
    // own for large records): the entry for them.
    Entry store(const Key& key, std::string_view value);
    Entry storeIn(quint32 block, const Key& key, std::string_view value);
    // A block of this size in blocks_ (in a freed one's place when there is one): its place.
    quint32 newBlock(size_t size);
    // Makes the block the one being filled.
    void fill(quint32 block);
    // Frees a block that holds nothing live.
    void freeBlock(quint32 block);
    // The entry's bytes are no longer needed.
    void release(const Entry& entry);
    // When dead bytes pass half the live ones, copies the live ones into new blocks.
    void collect();

    std::vector<Run> runs_;
    std::vector<Block> blocks_;
    std::vector<quint32> freeBlocks_;  // places in blocks_ of freed blocks, to reuse
    std::optional<quint32> current_;   // the block being filled
    size_t size_ = 0;
    size_t liveBytes_ = 0;
    size_t deadBytes_ = 0;
};

}  // namespace docdb
