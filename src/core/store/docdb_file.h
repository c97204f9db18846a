// The database file's container format.
//
// UTF-8 text, every line ended by one line feed. Line 1 is the header, plain JSON without spaces:
//   {"version":1,"format":1,"codec":<sealed line of {"signature":<codec signature>}>}
// ("codec" only in a sealed database). Every other line is a record line: the record object
//   {"key":<integer or text>,"deleted":true,"store":<text>,"value":<JSON>}
// ("deleted" only on a deletion line, "value" absent there), as JSON text in a plain database or as the
// base64 text of the sealed JSON in a sealed one. A later record line for the same store and key replaces
// the earlier one; a later header line (plain JSON) replaces the header.
//
// A transaction that writes several record lines marks every one of them but its last with "more":true
// after the other fields. Its lines count only once the unmarked line that ends it has been read: lines
// still open at the end of the file are the torn tail of an append that did not finish, and are dropped
// together. Lines without the mark are transactions of one line each, as files have always held.
//
// Values keep three reserved one-field shapes: {"@Blob": base64} for bytes (JSON binary in memory),
// {"@Timestamp": ISO-8601 text} (read back as the text) and {"@": map} wrapping a map that itself has
// exactly one entry whose key begins with "@".
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <string>
#include <vector>

#include "core/store/docdb.h"

namespace docdb::file {

inline constexpr const char* kFormatField = "format";

// True when the bytes are strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(QByteArrayView bytes);

// Lines split at a line feed, a carriage return or both together; a final line break ends the last line.
std::vector<QByteArrayView> splitLines(QByteArrayView text);
// The non-empty pieces between line feed and carriage return bytes.
std::vector<QByteArrayView> splitRawPieces(QByteArrayView bytes);

// The reserved shapes: encodeValue writes them, decodeValue (in place) reads them back.
Json encodeValue(const Json& value);
void decodeValue(Json& value);

QByteArray headerLine(const Json& header);
Json makeHeader(int version, const std::optional<RecordCodec>& codec);
// Throws CodecSignatureError unless the header fits the codec (or, without one, has no "codec").
void checkSignature(const Json& header, const std::optional<RecordCodec>& codec);

// One record line (without the line feed); value null means a deletion line, more marks a line that is
// not its transaction's last.
QByteArray recordLine(const std::optional<RecordCodec>& codec, const std::string& store, const Key& key,
                      const Json* value, bool more = false);

// One line of the file, read.
struct ParsedLine {
    enum class Kind { Record, Header, Other, Bad };
    Kind kind = Kind::Bad;
    std::string store;
    std::optional<Key> key;
    bool deleted = false;
    bool more = false;  // more lines of the same transaction follow
    bool hasValue = false;
    std::string packed;  // the record's value, packed (packed.h)
    Json value;          // the whole header object
};

// Reads one line that is not the file's first. In a sealed database a line that does not open under the
// codec is Bad unless it is a plain header line: a plain record line there is damage.
ParsedLine parseLine(QByteArrayView line, const std::optional<RecordCodec>& codec);
// parseLine for every line, on several threads when there are many.
std::vector<ParsedLine> parseLines(const std::vector<QByteArrayView>& lines, size_t first,
                                   const std::optional<RecordCodec>& codec);

// Runs body(i) for i in [0, count), spread over worker threads when count is large.
void parallelFor(size_t count, const std::function<void(size_t)>& body);

}  // namespace docdb::file
