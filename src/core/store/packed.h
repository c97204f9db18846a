// The compact form in which the document database holds its records in memory: one byte string per
// value, about the size of its JSON text, from which the JSON tree is built only when a record is read.
// Finds read single fields straight from it.
//
// A value is a tag byte and what the tag needs:
//   null, false, true           nothing
//   signed / unsigned integer   a zigzag / plain variable-length integer (7 bits a byte, low bits first)
//   double                      8 bytes, little-endian
//   text                        its length, then its UTF-8 bytes
//   time                        a text in the form "2026-03-04T05:06:07.089Z" (UTC, milliseconds, from
//                               1970): the milliseconds in 6 bytes, little-endian
//   bytes                       a flag byte (1 when there is a subtype, then the subtype), length, bytes
//   list / map                  the length of its items in bytes and their count (variable-length
//                               integers), then the items; a map's item is the key (length, UTF-8 bytes)
//                               followed by its value
//   on disk                     where the record's line lies in the database file (its offset and length):
//                               the value is read from there (see leaveOnDisk)
// Every value can thus be stepped over without being read. Maps keep their keys' order.
#pragma once

#include <QByteArrayView>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/store/docdb.h"

namespace docdb::packed {

std::string pack(const Json& value);
// The value's tree. A value with a part left on disk gives that part as null and its line in onDisk; without
// onDisk it throws Error (only the database, which can read the line, reads such values).
Json unpack(std::string_view packed, std::optional<LineRef>* onDisk = nullptr);

// Every text of at least fields.minBytes held under one of fields.names (in maps at any depth) is replaced
// by the place of the record's line, and every part already left on disk is given that place. Nothing when
// the value keeps no part on disk.
std::optional<std::string> leaveOnDisk(std::string_view packed, const OnDiskFields& fields, LineRef line);
// Whether any part of the value lies on disk.
bool holdsOnDisk(std::string_view packed);

// The packed value of a map's field, or nothing (no such field, or the value is not a map).
std::optional<std::string_view> field(std::string_view packed, std::string_view name);
// A field's name as a map's key begins (a known name is its one-byte code), made once by scans that ask for
// the same field of every record.
struct FieldName {
    explicit FieldName(std::string_view name);
    std::string text;
    std::uint64_t code = 0;
};
std::optional<std::string_view> field(std::string_view packed, const FieldName& name);

// The UTF-8 of a packed text, or nothing when the value is of another kind (a time among them).
std::optional<std::string_view> text(std::string_view packed);

// The times held as milliseconds: the text of one is always kTimeLength characters, and two compare as
// their texts do.
inline constexpr size_t kTimeLength = 24;
std::optional<std::uint64_t> timeOf(std::string_view text);
void writeTime(std::uint64_t ms, char* out);
// The milliseconds of a packed time, or nothing when the value is of another kind.
std::optional<std::uint64_t> time(std::string_view packed);

// Whether the packed value equals the JSON value as Json's == would say, read in place for nulls, booleans,
// integers and texts; nothing when it cannot tell that way (numbers of differing kinds, containers), for
// the caller to compare the unpacked tree.
std::optional<bool> equals(std::string_view packed, const Json& value);

// Sets target to the packed value, reusing target's storage where the kinds agree (texts above all), so
// that a scan reading the same fields of every record does not allocate for each.
void assign(Json& target, std::string_view packed);

// Keeps the named fields of one record at a time as a small map, for predicates that read only those:
// the fields the record holds, in the order the names are given. Its storage is reused from record to
// record.
class Projection {
public:
    explicit Projection(const std::vector<std::string>& names) : names_(names) {}
    // Nothing when a field it reads lies on disk: the caller reads the record from there.
    const Json* of(std::string_view packed);
    // The same fields taken from a record's tree.
    const Json& ofRecord(const Json& record);

private:
    const std::vector<std::string>& names_;
    std::vector<std::string_view> found_;
    std::vector<bool> held_;  // which names the map holds now
    Json map_ = Json::object();
};

// A record object's JSON text read into its parts without building its tree: the key, the store, whether
// it is a deletion line, and its value packed straight from the parse. False when the text must be read
// the general way (not the kind of text this reads exactly as json::parse would, no "key" field, or a
// value with reserved shapes or repeated keys); out is then undefined.
struct RecordText {
    std::optional<Key> key;
    bool keyUsable = false;  // "key" held an integer or a text a Key can hold
    std::optional<std::string> store;
    bool deleted = false;
    bool more = false;
    std::optional<std::string> value;
};
bool readRecordText(QByteArrayView text, RecordText& out);

}  // namespace docdb::packed
