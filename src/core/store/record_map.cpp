/*
 * Keeps records in sorted runs of small entries whose key and value bytes lie in blocks that are
 * only appended to. Lookups and changes find their place through locate(), a binary search over
 * the runs and then inside one, so runs_ must stay ascending and hold no empty run. New bytes
 * enter through store(), which picks a block and has storeIn() copy them; release() only moves
 * their count from live to dead. Memory comes back when freeBlock() drops a block without live
 * bytes or when collect() copies what the runs still refer to and rewrites their entries.
 */
#include "core/store/record_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/mman.h>

namespace docdb {

namespace {

// Blocks grow with the map, between these sizes; a record larger than a quarter of a block gets one of its
// own, freed with it.
constexpr size_t kSmallestBlock = 4 * 1024;
// Below kMappedBlock, so blocks shared by many records come from new[]; only reserve() or a very
// large single record leads to mapped pages.
constexpr size_t kLargestBlock = 256 * 1024;
// Dead bytes below this are never worth a copy.
constexpr size_t kCollectAbove = 64 * 1024;
// Blocks from this size up are mapped pages of their own.
constexpr size_t kMappedBlock = 1024 * 1024;
// Integer keys held in an entry itself: 30 bits, two's complement.
constexpr qint64 kLeastInEntry = -(qint64(1) << 29);
constexpr qint64 kMostInEntry = (qint64(1) << 29) - 1;
// Masks off the two top bits, which hold kIntKey and kKeyInBlock.
constexpr quint32 kInEntryBits = (quint32(1) << 30) - 1;

}  // namespace

// The size alone decides how the bytes are obtained, and reset() repeats the same test on size_ to
// give them back the matching way, so both must use the same limit.
RecordMap::Bytes::Bytes(size_t size) : size_(size) {
    if (size < kMappedBlock) {
        data_ = new char[size];
        return;
    }
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(pages);
}

void RecordMap::Bytes::reset() {
    if (!data_) return;
    if (size_ < kMappedBlock) {
        delete[] data_;
    } else {
        ::munmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
}

// Must order keys exactly as the predicates in locate(key) do, since find(), put() and erase() use
// it to tell whether the entry at the place found is the key itself.
std::strong_ordering RecordMap::compare(const Entry& entry, const Key& key) const {
    const bool intEntry = isIntKey(entry);
    // Integers sort before texts.
    if (intEntry != key.isInt()) return intEntry ? std::strong_ordering::less : std::strong_ordering::greater;
    if (intEntry) return intKeyOf(entry) <=> key.toInt();
    return compareUtf16({bytesOf(entry), entry.key}, key.utf8());
}

std::strong_ordering RecordMap::compare(const Entry& a, const Entry& b) const {
    const bool intA = isIntKey(a);
    if (intA != isIntKey(b)) return intA ? std::strong_ordering::less : std::strong_ordering::greater;
    if (intA) return intKeyOf(a) <=> intKeyOf(b);
    return compareUtf16({bytesOf(a), a.key}, {bytesOf(b), b.key});
}

// Needs below to be true for a leading part of the entries and false for the rest. A key between
// two runs lands at the start of the later one; a key after all others gets the end of the last
// run, where put() can insert it directly. With no runs the result {0, 0} names no entry, so
// callers check both numbers before they read.
template <class Below>
std::pair<size_t, size_t> RecordMap::locate(Below&& below) const {
    if (runs_.empty()) return {0, 0};
    // The first run whose last key is not below key; past every run, the end of the last.
    const auto run = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return below(r.back()); });
    if (run == runs_.end()) return {runs_.size() - 1, runs_.back().size()};
    const auto at = std::partition_point(run->begin(), run->end(), below);
    return {size_t(run - runs_.begin()), size_t(at - run->begin())};
}

std::pair<size_t, size_t> RecordMap::locate(const Key& key) const {
    if (key.isInt()) {
        const qint64 n = key.toInt();
        // A text entry is never below an integer key, and in the text case below every integer
        // entry is: this keeps the two kinds in separate stretches.
        return locate([&](const Entry& e) { return isIntKey(e) && intKeyOf(e) < n; });
    }
    const std::string_view text = key.utf8();
    return locate([&](const Entry& e) { return isIntKey(e) || compareUtf16({bytesOf(e), e.key}, text) < 0; });
}

std::optional<std::string_view> RecordMap::find(const Key& key) const {
    const auto [run, at] = locate(key);
    if (run >= runs_.size() || at >= runs_[run].size()) return std::nullopt;
    const Entry& entry = runs_[run][at];
    // locate() gives the first entry not below key, which may belong to a greater key.
    if (compare(entry, key) != 0) return std::nullopt;
    return valueOf(entry);
}

Key RecordMap::keyOf(const Entry& entry) const {
    return keyOf(entry, bytesOf(entry));
}

RecordMap::Entry RecordMap::store(const Key& key, std::string_view value) {
    const std::string& text = key.utf8();
    const size_t need = keyBytesOf(key) + value.size();
    // A text length that reached kIntKey would set that bit and be read as an integer key; offsets
    // and lengths in an entry have 32 bits.
    if (text.size() >= kIntKey || need > std::numeric_limits<quint32>::max()) throw std::length_error("record too large");
    if (current_ && blocks_[*current_].size - blocks_[*current_].used >= need) return storeIn(*current_, key, value);
    // With 1,000,000 live bytes, a sixteenth is 62,500, rounded up to a block of 65,536; a record
    // over 16,384 bytes then gets a block of its own. An empty map starts with 4,096.
    const size_t blockSize = std::clamp(std::bit_ceil(std::max<size_t>(liveBytes_ / 16, 1)), kSmallestBlock, kLargestBlock);
    const bool alone = need > blockSize / 4;
    const quint32 place = newBlock(alone ? need : blockSize);
    // A record alone in its block leaves the block being filled as it is.
    if (!alone) fill(place);
    return storeIn(place, key, value);
}

// release() spares the block being filled even when its last live byte goes, so that case is
// caught here, when another block takes over.
void RecordMap::fill(quint32 place) {
    // The block filled until now goes if nothing in it is live any more.
    if (current_ && blocks_[*current_].live == 0) freeBlock(*current_);
    current_ = place;
}

// Called only when live is 0: all used bytes have then been counted as dead and leave that count
// together. The slot stays in blocks_, because entries name their blocks by index.
void RecordMap::freeBlock(quint32 place) {
    deadBytes_ -= blocks_[place].used;
    blocks_[place] = Block();
    freeBlocks_.push_back(place);
}

quint32 RecordMap::newBlock(size_t size) {
    Block block;
    block.size = quint32(size);
    block.bytes = Bytes(size);
    if (freeBlocks_.empty()) {
        // Growing blocks_ moves the Block objects but not the bytes they own, so views into held
        // values survive it; references to a Block do not.
        blocks_.push_back(std::move(block));
        return quint32(blocks_.size() - 1);
    }
    const quint32 place = freeBlocks_.back();
    freeBlocks_.pop_back();
    blocks_[place] = std::move(block);
    return place;
}

size_t RecordMap::keyBytesOf(const Key& key) {
    if (!key.isInt()) return key.utf8().size();
    const qint64 n = key.toInt();
    return n < kLeastInEntry || n > kMostInEntry ? sizeof(qint64) : 0;
}

RecordMap::Entry RecordMap::storeIn(quint32 place, const Key& key, std::string_view value) {
    Block& block = blocks_[place];
    const size_t keySize = keyBytesOf(key);
    Entry entry;
    entry.block = place;
    entry.offset = block.used;
    entry.valueLength = quint32(value.size());
    char* at = block.bytes.get() + block.used;
    if (!key.isInt()) {
        entry.key = quint32(keySize);
        if (keySize > 0) std::memcpy(at, key.utf8().data(), keySize);
    } else if (keySize > 0) {
        entry.key = kIntKey | kKeyInBlock;
        const qint64 n = key.toInt();
        // Copied bytewise, as the offset follows records of any length and need not be aligned for
        // a qint64.
        std::memcpy(at, &n, sizeof n);
    } else {
        // Key -1 becomes 0x3FFFFFFF here, 0xBFFFFFFF with the flag; intInEntry() shifts the two
        // flag bits out and back with the sign, giving -1 again.
        entry.key = kIntKey | (quint32(key.toInt()) & kInEntryBits);
    }
    if (!value.empty()) std::memcpy(at + keySize, value.data(), value.size());
    const auto need = quint32(keySize + value.size());
    block.used += need;
    block.live += need;
    liveBytes_ += need;
    return entry;
}

void RecordMap::release(const Entry& entry) {
    const quint32 bytes = keyBytes(entry) + entry.valueLength;
    Block& block = blocks_[entry.block];
    block.live -= bytes;
    liveBytes_ -= bytes;
    deadBytes_ += bytes;
    // A block with nothing live in it goes at once, unless it is the one being filled.
    if (block.live == 0 && current_ != entry.block) freeBlock(entry.block);
}

void RecordMap::collect() {
    // With 100,000 live bytes the copy starts at 65,536 dead ones; with 1,000,000 live it waits
    // for 500,000.
    if (deadBytes_ < kCollectAbove || deadBytes_ < liveBytes_ / 2) return;
    // The old blocks live on in this local until the end, as each key and value is read from them
    // while store() fills the new ones.
    std::vector<Block> old = std::move(blocks_);
    blocks_.clear();
    freeBlocks_.clear();
    current_.reset();
    const size_t live = liveBytes_;
    liveBytes_ = 0;
    deadBytes_ = 0;
    // One block for all live bytes, after the counts are zeroed, since store() adds each record to
    // them again.
    reserve(live, 0);
    // Only entries in runs_ are given their new places. One from hold() that is not yet adopted
    // would keep pointing at its old block, which is why drop() does not collect.
    for (Run& run : runs_) {
        for (Entry& entry : run) {
            const char* bytes = old[entry.block].bytes.get() + entry.offset;
            const Key key = RecordMap::keyOf(entry, bytes);
            entry = store(key, {bytes + keyBytes(entry), entry.valueLength});
        }
    }
}

Key RecordMap::keyOf(const Entry& entry, const char* bytes) {
    if (isIntKey(entry)) return Key((entry.key & kKeyInBlock) ? intInBlock(bytes) : intInEntry(entry));
    return Key(std::string(bytes, entry.key));
}

void RecordMap::put(const Key& key, std::string_view value) {
    auto [run, at] = locate(key);
    if (run < runs_.size() && at < runs_[run].size() && compare(runs_[run][at], key) == 0) {
        // The new bytes are copied before the old ones are let go: value may lie among them.
        const Entry old = runs_[run][at];
        runs_[run][at] = store(key, value);
        release(old);
        collect();
        return;
    }
    const Entry entry = store(key, value);
    if (runs_.empty()) {
        runs_.emplace_back().reserve(kRunLength);
    } else if (runs_[run].size() == kRunLength) {
        // A full run is split in two halves before it takes one more.
        Run upper(runs_[run].begin() + kRunLength / 2, runs_[run].end());
        upper.reserve(kRunLength);
        runs_[run].resize(kRunLength / 2);
        runs_.insert(runs_.begin() + std::ptrdiff_t(run) + 1, std::move(upper));
        // In a split at 128, place 200 becomes place 72 of the upper run, while place 128 stays as
        // the end of the lower one.
        if (at > kRunLength / 2) {
            ++run;
            at -= kRunLength / 2;
        }
    }
    runs_[run].insert(runs_[run].begin() + std::ptrdiff_t(at), entry);
    ++size_;
}

bool RecordMap::erase(const Key& key) {
    const auto [run, at] = locate(key);
    if (run >= runs_.size() || at >= runs_[run].size() || compare(runs_[run][at], key) != 0) return false;
    release(runs_[run][at]);
    runs_[run].erase(runs_[run].begin() + std::ptrdiff_t(at));
    // An empty run would break locate(), which reads the last entry of each run.
    if (runs_[run].empty()) runs_.erase(runs_.begin() + std::ptrdiff_t(run));
    --size_;
    // Comes after the entry has left its run; otherwise its released bytes would be copied and
    // counted as live again.
    collect();
    return true;
}

void RecordMap::reserve(size_t bytes, size_t records) {
    if (bytes > std::numeric_limits<quint32>::max()) throw std::length_error("store too large");
    runs_.reserve(runs_.size() + records / kRunLength + 1);
    if (bytes == 0 || (current_ && blocks_[*current_].size - blocks_[*current_].used >= bytes)) return;
    // The block has exactly the size asked for, without the limit store() keeps to.
    fill(newBlock(bytes));
}

// Copies no record bytes: hold() has already stored and counted them. The last run is filled up
// first, so 600 entries after a run of 200 go in as 56, 256, 256 and 32. The order of the keys is
// not checked.
void RecordMap::adopt(const std::vector<Entry>& entries) {
    runs_.reserve(runs_.size() + entries.size() / kRunLength + 1);
    for (size_t at = 0; at < entries.size();) {
        if (runs_.empty() || runs_.back().size() == kRunLength) runs_.emplace_back().reserve(kRunLength);
        Run& run = runs_.back();
        const size_t take = std::min(kRunLength - run.size(), entries.size() - at);
        run.insert(run.end(), entries.begin() + std::ptrdiff_t(at), entries.begin() + std::ptrdiff_t(at + take));
        at += take;
    }
    size_ += entries.size();
    collect();
}

// Does no search and no comparison: a key that is not greater than the last one would leave the
// runs unsorted and make later lookups miss records.
void RecordMap::append(const Key& key, std::string_view value) {
    if (runs_.empty() || runs_.back().size() == kRunLength) runs_.emplace_back().reserve(kRunLength);
    runs_.back().push_back(store(key, value));
    ++size_;
}

}  // namespace docdb
