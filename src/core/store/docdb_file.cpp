/*
 * Converts records and headers to single lines of text and back. On the way out, values that clash
 * with the reserved shapes are rewritten, dumped as JSON and, given a codec, sealed and written as
 * base64. On the way in, the split functions yield views into the caller's buffer, and parseLine
 * tries ever more general readers: straight to packed form, field by field, then a whole JSON
 * tree. Whichever reader succeeds, a record's value ends up in ParsedLine::packed and a header in
 * ParsedLine::value. The functions keep no state between calls, which lets parseLines spread lines
 * over threads.
 */
#include "core/store/docdb_file.h"

#include "core/base/encoding.h"
#include "core/base/json_limit.h"
#include "core/base/parallel.h"
#include "core/store/packed.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace docdb::file {

namespace {

// A cheap scan for a quote followed by an at sign, used to skip decodeValue. It also matches an
// ordinary string such as "@home", which costs only a needless walk over the tree.
bool hasReservedMarker(QByteArrayView json) { return json.contains(QByteArrayView("\"@")); }

bool startsWithAt(const std::string& key) { return !key.empty() && key[0] == '@'; }

// Tells callers whether encodeValue would change anything, so that ordinary values need no copy.
// Bytes at any depth count, and so does a map with exactly one entry whose key begins with "@". A
// map like {"@a":1,"b":2} does not, because decodeValue looks only at one-entry maps.
bool needsEncoding(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_object()) {
        if (value.size() == 1 && startsWithAt(value.begin().key())) return true;
        for (const auto& item : value) {
            if (needsEncoding(item)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (needsEncoding(item)) return true;
        }
    }
    return false;
}

// Recurses through encodeValue, so nested values get their own wrapping. Whether this value's own
// result needs the "@" wrapper is left to encodeValue, the caller.
Json encodeChildren(const Json& value) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        return Json{{"@Blob", raw.toBase64().toStdString()}};
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(encodeValue(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = encodeValue(it.value());
        return out;
    }
    return value;
}

void decodeChildren(Json& value) {
    if (value.is_array() || value.is_object()) {
        for (auto& item : value) decodeValue(item);
    }
}

// Record lines hold values read under the outside limit inside a few levels of their own.
std::optional<Json> parseJson(QByteArrayView text) { return json::parse(text, json::kStoredDepth); }

// Opens a sealed line to the record object's JSON text; failureKind names what failed.
std::optional<QByteArray> openSealed(const RecordCodec& codec, QByteArrayView line, const char** failureKind) {
    const std::optional<QByteArray> decoded = encoding::fromBase64Unpadded(line);
    // An empty line is refused here whatever the decoder returns for it.
    if (!decoded || line.isEmpty()) {
        *failureKind = "base64";
        return std::nullopt;
    }
    // Refused before the codec is called, so a short line is reported as such and not as an
    // authentication failure.
    if (decoded->size() < 28) {
        *failureKind = "too short";
        return std::nullopt;
    }
    auto plain = codec.open(*decoded);
    if (!plain) {
        *failureKind = "authentication";
        return std::nullopt;
    }
    // Authentic bytes may still not be text, so they are checked before a JSON reader gets them.
    if (!isValidUtf8(*plain)) {
        *failureKind = "utf8";
        return std::nullopt;
    }
    return plain;
}

// Sorts a parsed object by its fields: without "key" it is a Header if "version" is present and
// not null, otherwise Other. With "key" it must also have a usable key and a text "store", or it
// is Bad.
void readRecordObject(Json&& object, ParsedLine& out) {
    auto keyIt = object.find("key");
    if (keyIt == object.end()) {
        auto version = object.find("version");
        out.kind = (version != object.end() && !version->is_null()) ? ParsedLine::Kind::Header
                                                                    : ParsedLine::Kind::Other;
        if (out.kind == ParsedLine::Kind::Header) out.value = std::move(object);
        return;
    }
    // The key may be set even when the line turns out Bad for want of a store, so kind has to be
    // tested before the other fields are used.
    out.key = Key::fromJson(*keyIt);
    auto storeIt = object.find("store");
    if (!out.key || storeIt == object.end() || !storeIt->is_string()) {
        out.kind = ParsedLine::Kind::Bad;
        return;
    }
    out.kind = ParsedLine::Kind::Record;
    out.store = storeIt->get_ref<const std::string&>();
    auto deleted = object.find("deleted");
    // A value that is not a boolean, such as 1, reads as false rather than making the line Bad.
    out.deleted = deleted != object.end() && deleted->is_boolean() && deleted->get<bool>();
    auto more = object.find("more");
    out.more = more != object.end() && more->is_boolean() && more->get<bool>();
    auto valueIt = object.find("value");
    // Presence is what counts: "value":null is a record holding null, not a record without a
    // value.
    out.hasValue = valueIt != object.end();
    if (out.hasValue) out.value = std::move(*valueIt);
}

}  // namespace

bool isValidUtf8(QByteArrayView bytes) {
    // An empty view may carry a null pointer, so it is answered without calling the library.
    return bytes.isEmpty() || simdjson::validate_utf8(bytes.data(), static_cast<size_t>(bytes.size()));
}

// The views point into text, which must outlive them. Empty lines are kept so that positions still
// match the file: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
std::vector<QByteArrayView> splitLines(QByteArrayView text) {
    std::vector<QByteArrayView> lines;
    const char* data = text.data();
    const qsizetype n = text.size();
    qsizetype start = 0;
    if (n == 0) return lines;
    // The program writes line feeds only: without a carriage return the breaks are found with memchr.
    if (!std::memchr(data, '\r', static_cast<size_t>(n))) {
        while (start < n) {
            const auto* end = static_cast<const char*>(std::memchr(data + start, '\n', static_cast<size_t>(n - start)));
            const qsizetype stop = end ? end - data : n;
            lines.emplace_back(data + start, stop - start);
            // When no line feed is left, stop is n, so start becomes n + 1 and the loop ends.
            start = stop + 1;
        }
        return lines;
    }
    for (qsizetype i = 0; i < n; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r') continue;
        lines.emplace_back(data + start, i - start);
        // Steps over the line feed of a pair so that it counts as one break: "a\r\nb" gives "a"
        // and "b" with no empty line between.
        if (c == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < n) lines.emplace_back(data + start, n - start);
    return lines;
}

std::vector<QByteArrayView> splitRawPieces(QByteArrayView bytes) {
    std::vector<QByteArrayView> pieces;
    const char* data = bytes.data();
    const qsizetype n = bytes.size();
    qsizetype start = 0;
    // Running to i == n treats the end as one more separator, which flushes a last piece that has
    // no line break after it.
    for (qsizetype i = 0; i <= n; ++i) {
        if (i < n && data[i] != '\n' && data[i] != '\r') continue;
        if (i > start) pieces.emplace_back(data + start, i - start);
        start = i + 1;
    }
    return pieces;
}

Json encodeValue(const Json& value) {
    if (!needsEncoding(value)) return value;
    Json inner = encodeChildren(value);
    // A map that looks like a reserved shape is wrapped, so {"@Blob":"x"} held as a map becomes
    // {"@":{"@Blob":"x"}}. Bytes also arrive here as a one-entry "@Blob" object, but that one is
    // the real shape and must stay bare, hence the test on the original value.
    if (inner.is_object() && inner.size() == 1 && startsWithAt(inner.begin().key()) && !value.is_binary()) {
        return Json{{"@", std::move(inner)}};
    }
    return inner;
}

void decodeValue(Json& value) {
    if (value.is_object() && value.size() == 1) {
        const std::string& key = value.begin().key();
        Json& inner = value.begin().value();
        if (key == "@" && inner.is_object()) {
            // Moved out first because inner lives inside value, which is about to be overwritten.
            Json unwrapped = std::move(inner);
            // Only the children are decoded, not the unwrapped map itself. Otherwise
            // {"@":{"@Blob":"x"}} would turn into bytes instead of the map that was stored.
            decodeChildren(unwrapped);
            value = std::move(unwrapped);
            return;
        }
        if (key == "@Blob" && inner.is_string()) {
            const auto decoded = QByteArray::fromBase64(QByteArray::fromStdString(inner.get_ref<const std::string&>()));
            value = Json::binary(std::vector<std::uint8_t>(decoded.begin(), decoded.end()));
            return;
        }
        // The shape is dropped on reading: the value is an ordinary string from here on and would
        // be written back as one.
        if (key == "@Timestamp" && inner.is_string()) {
            Json text = std::move(inner);
            value = std::move(text);
            return;
        }
    }
    // One-entry maps whose content has the wrong type, such as {"@Blob":5}, also land here and
    // stay maps.
    decodeChildren(value);
}

Json makeHeader(int version, const std::optional<RecordCodec>& codec) {
    Json header = Json::object();
    header["version"] = version;
    header[kFormatField] = 1;
    // The signature is sealed with the codec itself, so checkSignature can tell a wrong codec by
    // failing to open it, before any record is read.
    if (codec) {
        const Json signature = {{"signature", codec->signature.toStdString()}};
        header["codec"] = encodeLine(*codec, signature).toStdString();
    }
    return header;
}

QByteArray headerLine(const Json& header) { return json::dump(header); }

// Every mismatch raises the same exception with the same text, whether the codec is lacking, not
// expected, unable to open the field or of another signature.
void checkSignature(const Json& header, const std::optional<RecordCodec>& codec) {
    const Json* sealed = json::find(header, "codec");
    if (!codec) {
        if (sealed) throw CodecSignatureError("invalid codec signature");
        return;
    }
    if (!sealed || !sealed->is_string()) throw CodecSignatureError("invalid codec signature");
    Json opened;
    try {
        opened = decodeLine(*codec, QByteArrayView(sealed->get_ref<const std::string&>()));
    } catch (const FormatError&) {
        // Translates the failure so that callers meet one exception type for a codec that does not
        // fit.
        throw CodecSignatureError("invalid codec signature");
    }
    const Json* signature = json::find(opened, "signature");
    if (opened.size() != 1 || !signature || !signature->is_string() ||
        signature->get_ref<const std::string&>() != codec->signature.toStdString()) {
        throw CodecSignatureError("invalid codec signature");
    }
}

// The text is put together by hand, which fixes the field order and avoids copying the value into
// a record object. Deleting key 5 from store "s" with more set gives
// {"key":5,"deleted":true,"store":"s","more":true}.
QByteArray recordLine(const std::optional<RecordCodec>& codec, const std::string& store, const Key& key,
                      const Json* value, bool more) {
    std::string text;
    text.reserve(64);
    text += "{\"key\":";
    text += key.toJson().dump();
    if (!value) text += ",\"deleted\":true";
    text += ",\"store\":";
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    text += Json(store).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (value) {
        text += ",\"value\":";
        text += needsEncoding(*value) ? encodeValue(*value).dump(-1, ' ', false, Json::error_handler_t::replace)
                                      : value->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (more) text += ",\"more\":true";
    text += '}';
    if (!codec) return QByteArray::fromStdString(text);
    return encoding::base64Bytes(codec->seal(QByteArrayView(text.data(), qsizetype(text.size()))));
}

// A sealed record line's fields read straight into the line, without building the record object; false
// when the text must be read whole (not an object, or an object without "key").
bool readRecordFields(QByteArrayView text, ParsedLine& out) {
    // Fields are gathered before any is judged, since they may come in any order. Other names are
    // ignored.
    std::optional<Json> key;
    std::optional<Json> store;
    std::optional<Json> deleted;
    std::optional<Json> more;
    std::optional<Json> value;
    const bool object = json::parseFields(text, [&](std::string_view name, Json&& field) {
        if (name == "key")
            key = std::move(field);
        else if (name == "store")
            store = std::move(field);
        else if (name == "deleted")
            deleted = std::move(field);
        else if (name == "more")
            more = std::move(field);
        else if (name == "value")
            value = std::move(field);
    }, json::kStoredDepth);
    // Nothing has been written to out yet, so parseLine can carry on with the same object.
    if (!object || !key) return false;
    out.key = Key::fromJson(*key);
    if (!out.key || !store || !store->is_string()) {
        out.kind = ParsedLine::Kind::Bad;
        // True means the line has been judged, even as Bad, and no other reader is tried.
        return true;
    }
    out.kind = ParsedLine::Kind::Record;
    out.store = std::move(store->get_ref<std::string&>());
    out.deleted = deleted && deleted->is_boolean() && deleted->get<bool>();
    out.more = more && more->is_boolean() && more->get<bool>();
    out.hasValue = value.has_value();
    if (value) out.value = std::move(*value);
    return true;
}

namespace {

// A record line's text read without building any tree; false when it must be read the general way.
bool readPacked(QByteArrayView text, ParsedLine& out) {
    packed::RecordText fields;
    // As in readRecordFields, out is untouched when this returns false.
    if (!packed::readRecordText(text, fields)) return false;
    if (!fields.key || !fields.store) {
        out.kind = ParsedLine::Kind::Bad;
        return true;
    }
    out.kind = ParsedLine::Kind::Record;
    out.key = std::move(fields.key);
    out.store = std::move(*fields.store);
    out.deleted = fields.deleted;
    out.more = fields.more;
    out.hasValue = fields.value.has_value();
    if (out.hasValue) {
        // Held for the database's life: without the room the reading grew into.
        out.packed = std::move(*fields.value);
        out.packed.shrink_to_fit();
    }
    return true;
}

// A record's value read as a tree: its reserved shapes undone, then packed.
void packValue(ParsedLine& out, bool reserved) {
    // A header leaves here unchanged because its callers need the tree in value.
    if (out.kind != ParsedLine::Kind::Record || !out.hasValue) return;
    // Decoding has to come before packing, since the tree is discarded right after.
    if (reserved) decodeValue(out.value);
    out.packed = packed::pack(out.value);
    out.value = Json();
}

}  // namespace

// The result starts as Bad, so returning it unfilled is how an unreadable line is reported.
ParsedLine parseLine(QByteArrayView line, const std::optional<RecordCodec>& codec) {
    ParsedLine out;
    std::optional<Json> object;
    bool reserved = false;
    if (codec) {
        const char* failureKind = nullptr;
        if (auto plain = openSealed(*codec, line, &failureKind)) {
            if (readPacked(*plain, out)) return out;
            reserved = hasReservedMarker(*plain);
            if (readRecordFields(*plain, out)) {
                packValue(out, reserved);
                return out;
            }
            // Reached when the text is not an object or has no "key", for example a sealed object
            // that has only a "version".
            object = parseJson(*plain);
        } else if (auto header = parseJson(line); header && header->is_object() && !header->contains("key")) {
            // Header lines stay plain in a sealed file; plain record lines there are damage.
            object = std::move(header);
        }
    } else {
        if (readPacked(line, out)) return out;
        object = parseJson(line);
        reserved = hasReservedMarker(line);
    }
    if (!object || !object->is_object()) return out;
    // Must run before packValue, which relies on the kind and hasValue set here.
    readRecordObject(std::move(*object), out);
    packValue(out, reserved);
    return out;
}

void parallelFor(size_t count, const std::function<void(size_t)>& body) { parallel::forEach(count, body, 1024); }

std::vector<ParsedLine> parseLines(const std::vector<QByteArrayView>& lines, size_t first,
                                   const std::optional<RecordCodec>& codec) {
    // Guards the unsigned subtraction: with one line and first at 2 it would wrap to a huge count
    // instead of giving 0.
    const size_t count = lines.size() > first ? lines.size() - first : 0;
    std::vector<ParsedLine> parsed(count);
    // The vector already has its full size and each call writes only its own element, so no lock
    // is needed and the results keep the order of the lines.
    parallelFor(count, [&](size_t i) { parsed[i] = parseLine(lines[first + i], codec); });
    return parsed;
}

}  // namespace docdb::file

namespace docdb {

// Seals any JSON value, not just a record; decodeLine reverses the steps in the opposite order.
QByteArray encodeLine(const RecordCodec& codec, const Json& object) {
    const QByteArray text = json::dump(file::encodeValue(object));
    return encoding::base64Bytes(codec.seal(text));
}

Json decodeLine(const RecordCodec& codec, QByteArrayView line) {
    const char* failureKind = nullptr;
    auto plain = file::openSealed(codec, line, &failureKind);
    // failureKind is set on each failing path of openSealed, so it is not null here.
    if (!plain) throw FormatError(std::string("not a sealed record: ") + failureKind);
    auto object = json::parse(*plain);
    if (!object) throw FormatError("not a sealed record: json");
    file::decodeValue(*object);
    // The explicit move is needed because *object is not a plain local variable and would
    // otherwise be copied.
    return std::move(*object);
}

}  // namespace docdb
