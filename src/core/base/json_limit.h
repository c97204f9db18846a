// How deep a JSON text from outside may nest, and nlohmann's parser held to it. Header-only, so that the
// devserver reads request bodies under the same limit as the program reads everything else.
#pragma once

#include <QByteArrayView>
#include <nlohmann/json.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace json {

// The deepest nesting of arrays and objects read from any text that comes from outside: server answers,
// peers' payloads, files the user opens. The formats themselves nest a few levels; the limit leaves ample
// room for the values they carry and keeps every walk over a value (copying, comparing, writing,
// cleaning) well inside a thread's stack. A deeper text is refused while it is read, before any of it is
// copied.
inline constexpr int kMaxDepth = 256;
// The program's own files (store record lines, backup payloads) hold values read under kMaxDepth inside a
// few levels of their own; their readers allow those levels, so that a value once taken is never refused
// when it is read back.
inline constexpr int kStoredDepth = kMaxDepth + 16;

// nlohmann's building of a value, stopped as soon as the text opens an array or object past maxDepth: the
// value is never built deeper than that.
class LimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> {
public:
    LimitedBuilder(nlohmann::ordered_json& root, int maxDepth)
        : json_sax_dom_parser(root, /*allow_exceptions=*/false), left_(maxDepth) {}

    bool start_object(std::size_t length) { return enter() && json_sax_dom_parser::start_object(length); }
    bool end_object() { return leave() && json_sax_dom_parser::end_object(); }
    bool start_array(std::size_t length) { return enter() && json_sax_dom_parser::start_array(length); }
    bool end_array() { return leave() && json_sax_dom_parser::end_array(); }

private:
    bool enter() { return left_-- > 0; }
    bool leave() {
        ++left_;
        return true;
    }
    int left_;
};

// The text's value as nlohmann's parser reads it, or nothing when it is not JSON or nests arrays and
// objects deeper than maxDepth.
template <class Iterator>
std::optional<nlohmann::ordered_json> parseLimited(Iterator first, Iterator last, int maxDepth = kMaxDepth) {
    nlohmann::ordered_json value;
    LimitedBuilder builder(value, maxDepth);
    if (!nlohmann::ordered_json::sax_parse(first, last, &builder) || builder.is_errored()) return std::nullopt;
    return value;
}

// json::parse and json::parseFields (json.h) held to maxDepth in place of kMaxDepth; a bare number or text is
// depth 0, [] is 1, [[]] is 2. The readers of the program's own files pass kStoredDepth.
std::optional<nlohmann::ordered_json> parse(QByteArrayView text, int maxDepth);
// json::parse for a value made mostly of long strings, such as a message payload holding a long text: from
// 64 KiB on, its text is read in one pass that copies each string once, where that pass is sure to read it
// as parse does; any other text is read by parse. A text with room for simdjson's padding after it is not
// copied, as for parse.
std::optional<nlohmann::ordered_json> parseMostlyStrings(const QByteArray& text);
bool parseFields(QByteArrayView text,
                 const std::function<void(std::string_view name, nlohmann::ordered_json&& value)>& take, int maxDepth);

}  // namespace json
