/*
 * Turns JSON values into compact tagged byte strings held in memory, and reads them back whole or
 * one field at a time. pack takes a Json value and readRecordText takes JSON text through
 * simdjson; both use the same put helpers, so equal content gets equal bytes. Reader is their
 * mirror image, and a change to one side's format needs the same change on the other. Containers
 * carry their byte length, which lets field and Projection step over values they don't want.
 * leaveOnDisk makes a thinner copy in which large texts become references to a line of a file, and
 * later reads must report or refuse those.
 */
#include "core/store/packed.h"

#include "core/base/json_simd.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <limits>
#include <vector>

namespace docdb::packed {

namespace {

// The first byte of every packed value. A JSON string becomes Time when timeOf accepts it and Text
// otherwise, so code that looks for a string has to expect both tags.
enum Tag : std::uint8_t { Null, False, True, Int, Uint, Double, Text, Bytes, List, Map, OnDisk, Time };

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so that the leap day falls at the very end of a year and
    // the month lengths before it don't depend on leap years.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero; the year
    // within the era then stays in 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    // Day of the year counted from March 1. The fraction 153/5 reproduces the 31 and 30 day
    // pattern: March gives 2 / 5 = 0, April 155 / 5 = 31, May 308 / 5 = 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years and 719468 moves day zero to 1970-01-01. That date
    // itself has era 4 and day of era 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}
// The inverse of daysFromCivil: the same March-based years and 400-year eras, taken apart from the
// largest unit down.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    // Takes out the leap days passed so far, so that each year counts 365 days. On the last day of
    // an era, 146096, this gives (146096 - 100 + 4 - 1) / 365 = 399, and not a 400th year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March as 0. Day of year 306 gives 1532 / 153 = 10, which is January,
    // and the year is then raised by one because January and February belong to the next calendar
    // year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

// Texts the record reader takes from simdjson: larger ones go the general way.
constexpr size_t kFastTextLimit = 64 * 1024;

// Seven bits a byte, lowest first, with the high bit set on each byte except the last. 300 becomes
// AC 02; anything below 128 takes a single byte, and a full 64-bit number takes ten.
void putVarint(std::string& out, std::uint64_t n) {
    while (n >= 0x80) {
        out += char(std::uint8_t(n) | 0x80);
        n >>= 7;
    }
    out += char(std::uint8_t(n));
}

void putText(std::string& out, std::string_view text) {
    putVarint(out, text.size());
    out.append(text);
}

// A time's milliseconds take six bytes, little-endian (up to the year 9999 and beyond).
constexpr size_t kTimeBytes = 6;
// Reads kTimeBytes bytes without a check of its own: the caller must have made sure that many are
// there.
std::uint64_t readTimeBytes(const char* p) {
    std::uint64_t n = 0;
    for (size_t i = 0; i < kTimeBytes; ++i) n |= std::uint64_t(std::uint8_t(p[i])) << (8 * i);
    return n;
}

// A text value: a time in the program's own form as its milliseconds, any other text as it is.
void putTextValue(std::string& out, std::string_view text) {
    // A time shrinks from 26 bytes (tag, length, 24 characters) to 7. Nothing is lost, since
    // timeOf accepts only texts that writeTime gives back character for character.
    if (const auto ms = timeOf(text)) {
        out += char(Time);
        for (size_t i = 0; i < kTimeBytes; ++i) out += char(std::uint8_t(*ms >> (8 * i)));
        return;
    }
    out += char(Text);
    putText(out, text);
}

// Map keys: a name most records carry is one byte, its place in kNames; any other is its length and its
// bytes. The key's first varint is the length times two for a spelled-out name, the place times two plus
// one for a known one. The names live only in memory: the file holds JSON.
constexpr std::string_view kNames[] = {
    "id",        "chat_id",   "kind",      "at",       "status",    "body",      "from",         "mine",
    "read_sent", "media",     "media_id",  "name",     "size",      "th",        "key",          "pending",
    "queued",    "reply",     "fwd",       "expires",  "edited",    "reactions", "star",         "sticker",
    "poll",      "rd",        "tr",        "lp",       "payload",   "type",      "title",        "other",
    "user_id",   "username",  "display_name", "member_count", "last_text", "last_at", "unread",   "local",
    "mime",      "w",         "h",         "ms",       "wipe",      "plain",     "label",        "event",
};
static_assert(std::size(kNames) < 64, "a known name's code takes one byte");

// The place of a known name, or -1.
int knownName(std::string_view key) {
    // The length of the longest entries, such as "display_name". A longer name added to kNames
    // needs a larger value here, because byLength is indexed by name length while it is built.
    constexpr size_t kLongest = 12;
    // The places of the known names by their length, made once.
    static const auto byLength = [] {
        std::array<std::vector<std::uint8_t>, kLongest + 1> places;
        for (size_t i = 0; i < std::size(kNames); ++i) places[kNames[i].size()].push_back(std::uint8_t(i));
        return places;
    }();
    if (key.size() > kLongest) return -1;
    for (const std::uint8_t place : byLength[key.size()])
        if (kNames[place] == key) return place;
    return -1;
}

// The lowest bit tells the two forms apart: "kind" at place 2 is the single byte 5, while an
// unlisted name of five letters starts with 10 and its letters follow. A listed name is never
// spelled out, and field relies on that when it compares codes.
void putKey(std::string& out, std::string_view key) {
    if (const int place = knownName(key); place >= 0) {
        putVarint(out, (std::uint64_t(place) << 1) | 1);
        return;
    }
    putVarint(out, std::uint64_t(key.size()) << 1);
    out.append(key);
}

// Folds the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. Without it, -1 would take ten bytes.
std::uint64_t zigzag(std::int64_t n) { return (std::uint64_t(n) << 1) ^ std::uint64_t(n >> 63); }
std::int64_t unzigzag(std::uint64_t n) { return std::int64_t(n >> 1) ^ -std::int64_t(n & 1); }

// Stores the bit pattern, lowest byte first, so the number reads back exactly, with no rounding
// through text.
void putDouble(std::string& out, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) out += char(std::uint8_t(bits >> (8 * i)));
}

// A list or map: the tag, then room for the items' byte length and count, which closeContainer writes
// and closes up to their size.
constexpr size_t kContainerRoom = 10;
// The room is for two varints of at most five bytes each, the most a 32-bit number takes. The
// result is an offset and not a pointer, because the string may move as the items are added.
size_t openContainer(std::string& out, Tag tag) {
    out += char(tag);
    const size_t at = out.size();
    out.append(kContainerRoom, '\0');
    return at;
}
// The length covers the items alone, not the header. Inner containers must be closed before outer
// ones, since closing removes unused room and so changes the length the outer one measures. A list
// holding just true ends up as 08 01 01 02: tag, length 1, count 1, item.
void closeContainer(std::string& out, size_t at, size_t count) {
    const size_t length = out.size() - (at + kContainerRoom);
    // The reader takes both numbers as 32-bit values, and a larger one would not fit the reserved
    // room either.
    if (length > std::numeric_limits<std::uint32_t>::max() || count > std::numeric_limits<std::uint32_t>::max())
        throw Error("record too large");
    std::string header;
    putVarint(header, length);
    putVarint(header, count);
    std::memcpy(out.data() + at, header.data(), header.size());
    out.erase(at + header.size(), kContainerRoom - header.size());
}

// Appends one value and recurses into lists and maps. Signed and unsigned integers keep separate
// tags so that unpacking restores the same Json number type.
void packInto(const Json& value, std::string& out) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += char(Null);
        return;
    case Json::value_t::boolean:
        out += char(value.get<bool>() ? True : False);
        return;
    case Json::value_t::number_integer:
        out += char(Int);
        putVarint(out, zigzag(value.get<std::int64_t>()));
        return;
    case Json::value_t::number_unsigned:
        out += char(Uint);
        putVarint(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += char(Double);
        putDouble(out, value.get<double>());
        return;
    case Json::value_t::string:
        putTextValue(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        out += char(Bytes);
        // A flag byte comes before the optional subtype, so that a binary value with subtype 0
        // stays distinct from one with no subtype.
        out += char(bytes.has_subtype() ? 1 : 0);
        if (bytes.has_subtype()) putVarint(out, bytes.subtype());
        putText(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
    }
    case Json::value_t::array: {
        const size_t at = openContainer(out, List);
        for (const Json& item : value) packInto(item, out);
        closeContainer(out, at, value.size());
        return;
    }
    case Json::value_t::object: {
        const size_t at = openContainer(out, Map);
        for (auto it = value.begin(); it != value.end(); ++it) {
            putKey(out, it.key());
            packInto(it.value(), out);
        }
        closeContainer(out, at, value.size());
        return;
    }
    }
}

// Reads packed bytes; a damaged string (which the program never makes) throws Error.
class Reader {
public:
    // The reader keeps pointers into the bytes and doesn't own them, so they must outlive it and
    // the views it returns. onDisk receives the place of a part left on disk; without it, value
    // throws on meeting one.
    explicit Reader(std::string_view bytes, std::optional<LineRef>* onDisk = nullptr)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), onDisk_(onDisk) {}

    const char* at() const { return p_; }
    bool atEnd() const { return p_ >= end_; }

    std::uint8_t byte() {
        need(1);
        return std::uint8_t(*p_++);
    }
    // Most integers of a record (lengths, counts, names' codes) take one or two bytes: those are read inline.
    __attribute__((always_inline)) std::uint64_t varint() {
        // The short path needs two bytes in hand so it can look at both without further checks.
        // Near the end, or for a longer number, nothing has been consumed yet and longVarint
        // starts from the first byte.
        if (end_ - p_ >= 2) {
            const auto b0 = std::uint8_t(p_[0]);
            if (!(b0 & 0x80)) {
                ++p_;
                return b0;
            }
            const auto b1 = std::uint8_t(p_[1]);
            if (!(b1 & 0x80)) {
                p_ += 2;
                return std::uint64_t(b0 & 0x7F) | std::uint64_t(b1) << 7;
            }
        }
        return longVarint();
    }
    // Checks the bounds at each byte. Ten bytes without an ending one can't be a 64-bit number, so
    // the loop runs out and throws.
    __attribute__((noinline)) std::uint64_t longVarint() {
        std::uint64_t n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            n |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return n;
        }
        throw Error("damaged record in memory");
    }
    // A container's byte length or count.
    __attribute__((always_inline)) std::uint32_t u32() {
        const std::uint64_t n = varint();
        if (n > std::numeric_limits<std::uint32_t>::max()) throw Error("damaged record in memory");
        return std::uint32_t(n);
    }
    double float64() {
        need(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t(std::uint8_t(p_[i])) << (8 * i);
        p_ += 8;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // The view points into the packed bytes and isn't a copy.
    __attribute__((always_inline)) std::string_view text() {
        const std::uint64_t n = varint();
        need(n);
        const std::string_view t(p_, size_t(n));
        p_ += n;
        return t;
    }
    // A map's key (see putKey).
    __attribute__((always_inline)) std::string_view key() {
        const std::uint64_t n = varint();
        if (n & 1) {
            // The place is checked before it is used as an index into kNames. Views of known names
            // point at that table, those of spelled-out names into the packed bytes.
            if ((n >> 1) >= std::size(kNames)) throw Error("damaged record in memory");
            return kNames[n >> 1];
        }
        need(n >> 1);
        const std::string_view t(p_, size_t(n >> 1));
        p_ += n >> 1;
        return t;
    }
    void skip(std::uint64_t n) {
        need(n);
        p_ += n;
    }

    // Steps over one value.
    __attribute__((always_inline)) void skipValue() { skipBody(byte()); }
    // Steps over the rest of a value whose tag was read.
    __attribute__((always_inline)) void skipBody(std::uint8_t tag) {
        switch (tag) {
        case Null:
        case False:
        case True:
            return;
        case Int:
        case Uint:
            varint();
            return;
        case Time:
            skip(kTimeBytes);
            return;
        case OnDisk:
            varint();
            varint();
            return;
        case Double:
            skip(8);
            return;
        case Text:
            text();
            return;
        case Bytes:
            if (byte()) varint();
            text();
            return;
        case List:
        case Map: {
            // The stored byte length carries the reader past all the items at once, however deeply
            // they nest; the count is read only to get beyond it.
            const std::uint32_t length = u32();
            u32();
            skip(length);
            return;
        }
        default:
            throw Error("damaged record in memory");
        }
    }

    // Builds the Json value at the current position, one item after another, and leaves the reader
    // just behind it.
    Json value() {
        switch (byte()) {
        case Null:
            return Json(nullptr);
        case False:
            return Json(false);
        case True:
            return Json(true);
        case Int:
            return Json(unzigzag(varint()));
        case Uint:
            return Json(varint());
        case Double:
            return Json(float64());
        case Text:
            return Json(std::string(text()));
        case Time: {
            need(kTimeBytes);
            // The stored milliseconds become the original 24-character string again, so callers
            // see an ordinary JSON string.
            char at[kTimeLength];
            writeTime(readTimeBytes(p_), at);
            p_ += kTimeBytes;
            return Json(std::string(at, kTimeLength));
        }
        case Bytes: {
            const bool hasSubtype = byte() != 0;
            const std::uint64_t subtype = hasSubtype ? varint() : 0;
            const std::string_view raw = text();
            std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
            return hasSubtype ? Json::binary(std::move(bytes), subtype) : Json::binary(std::move(bytes));
        }
        case List: {
            u32();
            const std::uint32_t count = u32();
            Json list = Json::array();
            auto& items = *list.get_ptr<Json::array_t*>();
            items.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) items.push_back(value());
            return list;
        }
        case Map: {
            u32();
            const std::uint32_t count = u32();
            Json map = Json::object();
            auto& fields = *map.get_ptr<Json::object_t*>();
            fields.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                // The name is read in a statement of its own because the order in which call
                // arguments are evaluated isn't fixed, and the key must be consumed before its
                // value.
                std::string name(key());
                fields.emplace_back(std::move(name), value());
            }
            return map;
        }
        case OnDisk: {
            // The braces guarantee evaluation from left to right, which matches the order
            // putOnDisk writes: offset, then length.
            const LineRef line{varint(), varint()};
            if (!onDisk_) throw Error("record read without the file that holds part of it");
            // The first reference is enough, since leaveOnDisk gives every part of one copy the
            // same line. The part itself reads as null, so the caller has to look at *onDisk to
            // tell it from a real null.
            if (!*onDisk_) *onDisk_ = line;
            return Json(nullptr);
        }
        default:
            throw Error("damaged record in memory");
        }
    }

private:
    // Compares against the bytes left instead of computing p_ + n, which could overflow for a huge
    // n from damaged data.
    void need(std::uint64_t n) const {
        if (std::uint64_t(end_ - p_) < n) throw Error("damaged record in memory");
    }
    const char* p_;
    const char* end_;
    std::optional<LineRef>* onDisk_;
};

void putOnDisk(std::string& out, LineRef line) {
    out += char(OnDisk);
    putVarint(out, line.offset);
    putVarint(out, line.length);
}

// Copies one value from the reader, leaving on disk what the fields say (named: the value is held under one
// of their names); true when any part of the copy lies on disk.
bool copyLeavingOnDisk(Reader& reader, std::string& out, const OnDiskFields& fields, LineRef line, bool named) {
    // Remembered so that a value that stays can be copied as raw bytes, tag included, without
    // decoding it.
    const char* start = reader.at();
    const std::uint8_t tag = reader.byte();
    switch (tag) {
    case Text: {
        const std::string_view text = reader.text();
        // The limit is inclusive, and only a Text directly under a listed name qualifies. Times,
        // binaries and texts inside a list stay in memory, even when the list itself has a listed
        // name.
        if (named && text.size() >= fields.minBytes) {
            putOnDisk(out, line);
            return true;
        }
        break;
    }
    // A part that was already on disk is pointed at the new line, so the copy doesn't mix old and
    // new places.
    case OnDisk:
        reader.skipBody(tag);
        putOnDisk(out, line);
        return true;
    case List:
    case Map: {
        // The old byte length is dropped because the items may change size; closeContainer works
        // out the new one.
        reader.u32();
        const std::uint32_t count = reader.u32();
        const size_t at = openContainer(out, Tag(tag));
        bool any = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            bool itemNamed = false;
            if (tag == Map) {
                const char* keyStart = reader.at();
                const std::string_view name = reader.key();
                // The key goes over in its encoded form, so a known name keeps its one-byte code.
                out.append(keyStart, size_t(reader.at() - keyStart));
                itemNamed = std::find(fields.names.begin(), fields.names.end(), name) != fields.names.end();
            }
            // The call stands before "|| any" on purpose: the other way round, short-circuiting
            // would stop copying items after the first one left on disk.
            any = copyLeavingOnDisk(reader, out, fields, line, itemNamed) || any;
        }
        closeContainer(out, at, count);
        return any;
    }
    default:
        reader.skipBody(tag);
        break;
    }
    out.append(start, size_t(reader.at() - start));
    return false;
}

// Walks one value and stops at the first OnDisk tag. The reader is then left in the middle of the
// value and can't be used to read on.
bool holdsOnDisk(Reader& reader) {
    const std::uint8_t tag = reader.byte();
    if (tag == OnDisk) return true;
    if (tag != List && tag != Map) {
        reader.skipBody(tag);
        return false;
    }
    reader.u32();
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (tag == Map) reader.key();
        if (holdsOnDisk(reader)) return true;
    }
    return false;
}

// Calls take(name, packed value) for every field of a packed map; nothing for other values.
template <class Take>
void forEachField(std::string_view packed, Take&& take) {
    if (packed.empty() || std::uint8_t(packed[0]) != Map) return;
    Reader reader(packed);
    reader.byte();
    reader.u32();
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view name = reader.key();
        // The view handed to take starts at the value's tag, so it is a complete packed value by
        // itself. A false from take ends the walk.
        const char* start = reader.at();
        reader.skipValue();
        if (!take(name, std::string_view(start, size_t(reader.at() - start)))) return;
    }
}

// simdjson's reading packed as json::parse would give it: a non-negative integer unsigned, a negative one
// signed. False for what the general way must read: a map with a repeated key, and a map of one entry
// whose key begins with "@" (the reserved shapes).
bool packElement(simdjson::dom::element element, std::string& out) {
    using Type = simdjson::dom::element_type;
    // When this returns false, out holds a half-written value, possibly with open containers, and
    // the caller must discard it.
    switch (element.type()) {
    case Type::ARRAY: {
        const size_t at = openContainer(out, List);
        size_t count = 0;
        const simdjson::dom::array list = element.get_array().value_unsafe();
        for (simdjson::dom::element item : list) {
            if (!packElement(item, out)) return false;
            ++count;
        }
        closeContainer(out, at, count);
        return true;
    }
    case Type::OBJECT: {
        const simdjson::dom::object map = element.get_object().value_unsafe();
        const size_t at = openContainer(out, Map);
        size_t count = 0;
        // One list serves as a stack for all nested maps of the thread: each map uses the entries
        // from firstKey on. Unwind cuts the list back on every way out, so an inner map's keys are
        // gone before the outer one looks at its next key.
        thread_local std::vector<std::string_view> keys;
        const size_t firstKey = keys.size();
        struct Unwind {
            size_t size;
            ~Unwind() { keys.resize(size); }
        } unwind{firstKey};
        for (simdjson::dom::key_value_pair field : map) {
            // A linear search through this map's own keys; the same name in an outer or inner map
            // isn't a repeat.
            for (size_t k = firstKey; k < keys.size(); ++k) {
                if (keys[k] == field.key) return false;
            }
            keys.push_back(field.key);
            putKey(out, field.key);
            if (!packElement(field.value, out)) return false;
            ++count;
        }
        if (count == 1 && !keys[firstKey].empty() && keys[firstKey][0] == '@') return false;
        closeContainer(out, at, count);
        return true;
    }
    case Type::INT64: {
        const std::int64_t n = element.get_int64().value_unsafe();
        // simdjson reports any integer that fits as INT64, so 5 arrives here and is stored as
        // Uint, while -5 becomes Int with the zigzag value 9.
        if (n >= 0) {
            out += char(Uint);
            putVarint(out, std::uint64_t(n));
        } else {
            out += char(Int);
            putVarint(out, zigzag(n));
        }
        return true;
    }
    // simdjson uses this type for integers above the signed 64-bit maximum.
    case Type::UINT64:
        out += char(Uint);
        putVarint(out, element.get_uint64().value_unsafe());
        return true;
    case Type::DOUBLE:
        out += char(Double);
        putDouble(out, element.get_double().value_unsafe());
        return true;
    case Type::STRING:
        putTextValue(out, element.get_string().value_unsafe());
        return true;
    case Type::BOOL:
        out += char(element.get_bool().value_unsafe() ? True : False);
        return true;
    case Type::NULL_VALUE:
        out += char(Null);
        return true;
    }
    return false;
}

}  // namespace

// Throws Error when a list or map is too large for its 32-bit length or count.
std::string pack(const Json& value) {
    std::string out;
    packInto(value, out);
    // Packed values are kept, mostly for long: without the room the packing grew into.
    out.shrink_to_fit();
    return out;
}

// Accepts exactly the form writeTime produces, such as 1970-01-02T00:00:01.500Z, and gives none
// for anything else. Being strict is what lets putTextValue replace the text: a looser form would
// read back altered.
std::optional<std::uint64_t> timeOf(std::string_view text) {
    if (text.size() != kTimeLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    // A character that isn't a digit gives -1, which the range checks below turn down for every
    // part, so they need no separate test for digits.
    const auto number = [&](size_t at, size_t digits) -> int {
        int n = 0;
        for (size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
              minute = number(14, 2), second = number(17, 2), milli = number(20, 3);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || milli < 0)
        return std::nullopt;
    // The day has no upper check before this point. 2023-02-29 counts as the same day as
    // 2023-03-01, which isn't before the start of the next month, and so it is refused.
    const std::int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
    // A day past the month's end would read back as a day of the next month.
    if (days >= daysFromCivil(month == 12 ? year + 1 : year, unsigned(month == 12 ? 1 : month + 1), 1))
        return std::nullopt;
    // For 1970-01-02T00:00:01.500Z: one day is 86400 seconds, plus 1, times 1000, plus 500, giving
    // 86401500.
    return std::uint64_t((((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + milli);
}

// Writes exactly kTimeLength characters with no terminating zero, so out must have room for them.
// The year may be at most 9999, since the pair table covers 0 to 99; every time timeOf accepts
// keeps to that.
void writeTime(std::uint64_t ms, char* out) {
    // Two digits at a time: the finds that read a time read one for every record.
    static constexpr auto kPairs = [] {
        std::array<char, 200> pairs{};
        for (int i = 0; i < 100; ++i) {
            // The digits of i sit side by side at 2 * i: 42 puts '4' at 84 and '2' at 85.
            pairs[size_t(2 * i)] = char('0' + i / 10);
            pairs[size_t(2 * i + 1)] = char('0' + i % 10);
        }
        return pairs;
    }();
    const auto pair = [&](size_t at, std::uint64_t n) { std::memcpy(out + at, &kPairs[2 * n], 2); };
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(std::int64_t(ms / 86'400'000), year, month, day);
    const std::uint64_t inDay = ms % 86'400'000;
    pair(0, std::uint64_t(year) / 100);
    pair(2, std::uint64_t(year) % 100);
    out[4] = '-';
    pair(5, month);
    out[7] = '-';
    pair(8, day);
    out[10] = 'T';
    pair(11, inDay / 3'600'000);
    out[13] = ':';
    pair(14, inDay / 60'000 % 60);
    out[16] = ':';
    pair(17, inDay / 1000 % 60);
    out[19] = '.';
    // Milliseconds have three digits, so the first is written alone and the last two as a pair.
    // For 507 that is '5' and then 07; inDay % 100 gives the pair directly because 100 divides
    // 1000.
    out[20] = char('0' + inDay % 1000 / 100);
    pair(21, inDay % 100);
    out[23] = 'Z';
}

// None means the value isn't a time; a time cut short throws instead.
std::optional<std::uint64_t> time(std::string_view packed) {
    if (packed.empty() || std::uint8_t(packed[0]) != Time) return std::nullopt;
    if (packed.size() < 1 + kTimeBytes) throw Error("damaged record in memory");
    return readTimeBytes(packed.data() + 1);
}

// Reads one value from the start of the bytes. Empty input throws, and so does a part on disk when
// onDisk is null.
Json unpack(std::string_view packed, std::optional<LineRef>* onDisk) {
    Reader reader(packed, onDisk);
    return reader.value();
}

// None means that nothing in the value lies on disk, so the caller can keep the bytes it has. The
// outermost value has no name and is never replaced itself, only texts within it.
std::optional<std::string> leaveOnDisk(std::string_view packed, const OnDiskFields& fields, LineRef line) {
    std::string out;
    out.reserve(packed.size());
    Reader reader(packed);
    if (!copyLeavingOnDisk(reader, out, fields, line, false)) return std::nullopt;
    return out;
}

bool holdsOnDisk(std::string_view packed) {
    if (packed.empty()) return false;
    const auto tag = std::uint8_t(packed[0]);
    if (tag != List && tag != Map) return tag == OnDisk;
    // No byte of the tag's value, no part on disk.
    if (std::memchr(packed.data(), OnDisk, packed.size()) == nullptr) return false;
    // Finding the byte proves nothing yet: 10 is also a possible length and the newline character
    // in a text. Only a walk through the structure can tell it from a tag.
    Reader reader(packed);
    return holdsOnDisk(reader);
}

// Works out the key's encoded first number once, so a name looked up in many records doesn't go
// through knownName each time.
FieldName::FieldName(std::string_view name) : text(name) {
    const int place = knownName(name);
    code = place >= 0 ? (std::uint64_t(place) << 1) | 1 : std::uint64_t(name.size()) << 1;
}

std::optional<std::string_view> field(std::string_view packed, std::string_view name) {
    return field(packed, FieldName(name));
}

// Gives the field's packed value, tag included, as a view into packed. None means there is no such
// field or the value isn't a map; a field holding null gives its one-byte value.
std::optional<std::string_view> field(std::string_view packed, const FieldName& name) {
    if (packed.empty() || std::uint8_t(packed[0]) != Map) return std::nullopt;
    const std::uint64_t wanted = name.code;
    Reader reader(packed);
    reader.byte();
    reader.u32();
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t code = reader.varint();
        // For a known name equal codes settle it. For a spelled-out one they only mean equal
        // lengths, so the letters are compared as well, and the equal length keeps memcmp within
        // the bytes just stepped over.
        bool match = code == wanted;
        if (!(code & 1)) {
            const char* spelled = reader.at();
            reader.skip(code >> 1);
            match = match && std::memcmp(spelled, name.text.data(), name.text.size()) == 0;
        }
        const char* start = reader.at();
        reader.skipValue();
        if (match) return std::string_view(start, size_t(reader.at() - start));
    }
    return std::nullopt;
}

// Gives none for a string stored as Time, although it is a string in the JSON; callers that want
// those have to ask time as well.
std::optional<std::string_view> text(std::string_view packed) {
    if (packed.empty() || std::uint8_t(packed[0]) != Text) return std::nullopt;
    Reader reader(packed);
    reader.byte();
    return reader.text();
}

// Compares without building a Json value. None means undecided, not unequal: the caller then has
// to unpack and compare in full.
std::optional<bool> equals(std::string_view packed, const Json& value) {
    if (packed.empty()) return std::nullopt;
    const auto tag = std::uint8_t(packed[0]);
    if (tag == List || tag == Map || tag == Double || tag == Bytes || tag == OnDisk) return std::nullopt;
    Reader reader(packed);
    reader.byte();
    switch (value.type()) {
    case Json::value_t::null:
        return tag == Null;
    case Json::value_t::boolean:
        return (tag == True || tag == False) && (tag == True) == value.get<bool>();
    case Json::value_t::string:
        // A string that isn't in the time form gives none from timeOf, which differs from the
        // stored time, so the answer is false as it should be.
        if (tag == Time) return timeOf(value.get_ref<const std::string&>()) == time(packed);
        return tag == Text && reader.text() == value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        if (tag != Int && tag != Uint) return false;
        // Both within qint64: compared as integers; beyond it, Json's own mixed comparison decides.
        const std::uint64_t raw = reader.varint();
        // This test is for Uint alone, since the raw number of an Int is still in zigzag form and
        // may be large for a small value.
        if (tag == Uint && raw > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        // Both tags come down to a signed number, so 5 stored as Uint equals a Json 5 of the
        // signed type.
        const std::int64_t held = tag == Int ? unzigzag(raw) : std::int64_t(raw);
        return held == value.get<std::int64_t>();
    }
    default:
        return std::nullopt;
    }
}

// Reuses the target's string when both sides are strings, which can save an allocation for each
// record. Anything else is unpacked anew, and a part on disk makes that throw.
void assign(Json& target, std::string_view packed) {
    if (!packed.empty() && std::uint8_t(packed[0]) == Text && target.is_string()) {
        Reader reader(packed);
        reader.byte();
        target.get_ref<std::string&>().assign(reader.text());
        return;
    }
    if (const auto ms = time(packed); ms && target.is_string()) {
        char at[kTimeLength];
        writeTime(*ms, at);
        target.get_ref<std::string&>().assign(at, kTimeLength);
        return;
    }
    target = unpack(packed);
}

const Json& Projection::ofRecord(const Json& record) {
    map_ = Json::object();
    // Forgets which names the map held, so the next call of of rebuilds it instead of writing over
    // fields that came from here.
    held_.clear();
    for (const std::string& name : names_) {
        if (const Json* value = json::find(record, name)) map_[name] = *value;
    }
    return map_;
}

// Gives the chosen fields of a packed record, or null when one of them lies partly on disk and the
// record must be read another way. The result is this object's own map, which the next call
// overwrites.
const Json* Projection::of(std::string_view packed) {
    const size_t n = names_.size();
    // An empty view marks a name not found; that is unambiguous, as a packed value has at least
    // its tag byte.
    found_.assign(n, std::string_view());
    size_t left = n;
    forEachField(packed, [&](std::string_view key, std::string_view value) {
        for (size_t i = 0; i < n; ++i) {
            // Most keys differ from a name in length or first letter: those need no call to memcmp.
            const std::string& name = names_[i];
            if (found_[i].empty() && key.size() == name.size() && (key.empty() || key[0] == name[0]) &&
                key == name) {
                found_[i] = value;
                --left;
                break;
            }
        }
        // Ends the walk once every name has been found, so fields behind the last wanted one
        // aren't visited.
        return left > 0;
    });
    for (const std::string_view value : found_)
        if (!value.empty() && holdsOnDisk(value)) return nullptr;
    // Checks whether this record has the same names present as the one before. With names id, at
    // and body, two records that both lack at can share the map; one that has at forces a rebuild,
    // as the map would be a field short.
    bool samePlaces = held_.size() == n;
    for (size_t i = 0; samePlaces && i < n; ++i) samePlaces = held_[i] == !found_[i].empty();
    if (!samePlaces) {
        map_ = Json::object();
        held_.assign(n, false);
        for (size_t i = 0; i < n; ++i) {
            if (found_[i].empty()) continue;
            map_[names_[i]] = unpack(found_[i]);
            held_[i] = true;
        }
        return &map_;
    }
    auto& fields = *map_.get_ptr<Json::object_t*>();
    auto it = fields.begin();
    // The map was filled in the order of names_, so its fields and the names found can be walked
    // in step. The iterator must stay put for an absent name, or values would land under the wrong
    // keys.
    for (size_t i = 0; i < n; ++i) {
        if (found_[i].empty()) continue;
        assign(it->second, found_[i]);
        ++it;
    }
    return &map_;
}

// False means the caller must read the text the general way, and out may be partly filled by then.
// Fields missing from the text leave what out already held.
bool readRecordText(QByteArrayView text, RecordText& out) {
    const std::string_view view(text.data(), size_t(text.size()));
    if (view.size() > kFastTextLimit || !json::simdReadable(view)) return false;
    // One parser per thread, so its buffers are reused. Texts it hands out live in those buffers
    // until the next parse, which is why key and store are copied into strings of their own.
    thread_local simdjson::dom::parser parser = json::limitedSimdParser();
    simdjson::dom::element root;
    if (parser.parse(view.data(), view.size()).get(root) != simdjson::SUCCESS) return false;
    simdjson::dom::object map;
    if (root.get_object().get(map) != simdjson::SUCCESS) return false;
    bool hasKey = false;
    for (simdjson::dom::key_value_pair field : map) {
        const std::string_view name = field.key;
        if (name == "key") {
            hasKey = true;
            // Cleared first, so a key that is neither an integer nor a text leaves none behind,
            // not even one from an earlier "key" in the same text. hasKey records only that the
            // field was there.
            out.key.reset();
            std::int64_t n = 0;
            std::string_view keyText;
            if (field.value.is_int64() && field.value.get_int64().get(n) == simdjson::SUCCESS) {
                out.key = Key(qint64(n));
            } else if (field.value.get_string().get(keyText) == simdjson::SUCCESS) {
                out.key = Key(std::string(keyText));
            }
        } else if (name == "store") {
            std::string_view store;
            if (field.value.get_string().get(store) == simdjson::SUCCESS) {
                out.store = std::string(store);
            } else {
                out.store.reset();
            }
        } else if (name == "deleted") {
            bool deleted = false;
            // Anything other than a true boolean counts as false, a number or a text included.
            out.deleted = field.value.get_bool().get(deleted) == simdjson::SUCCESS && deleted;
        } else if (name == "more") {
            bool more = false;
            out.more = field.value.get_bool().get(more) == simdjson::SUCCESS && more;
        } else if (name == "value") {
            // Packed into a buffer kept per thread, then copied once at its exact size.
            thread_local std::string scratch;
            scratch.clear();
            // A value packElement can't take turns down the whole record, not just this field.
            if (!packElement(field.value, scratch)) return false;
            out.value = scratch;
        }
    }
    return hasKey;
}

}  // namespace docdb::packed
