#include "core/base/json.h"

#include "core/base/json_cursor.h"
#include "core/base/json_limit.h"
#include "core/base/json_simd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace json {

namespace {

// Texts up to each size reuse a parser per thread; larger ones get a parser of their own, so that a
// thread does not keep the buffers of an outsized text for ever.
constexpr size_t kReusedParserLimit = 64 * 1024;
constexpr size_t kLargeParserLimit = 4 * 1024 * 1024;
// From this size parseMostlyStrings tries the plain reader first: simdjson copies each string into its own
// buffer before the value takes a copy of its own, which for long strings costs as much again. For values
// of many short fields simdjson is the quicker.
constexpr qsizetype kPlainReaderFrom = 64 * 1024;

// The value as nlohmann's parser would give it: a non-negative integer is unsigned, a negative one signed;
// a repeated key keeps its first place and its last value. `depthLeft` is how many more levels of arrays
// and objects the text may open; past it, tooDeep is set and the value is cut short.
Json toJson(simdjson::dom::element element, int depthLeft, bool& tooDeep) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::ARRAY: {
        if (depthLeft == 0 || tooDeep) return (tooDeep = true), Json();
        Json array = Json::array();
        auto& items = *array.get_ptr<Json::array_t*>();
        const simdjson::dom::array list = element.get_array().value_unsafe();
        items.reserve(list.size());
        for (simdjson::dom::element item : list) items.push_back(toJson(item, depthLeft - 1, tooDeep));
        return array;
    }
    case Type::OBJECT: {
        if (depthLeft == 0 || tooDeep) return (tooDeep = true), Json();
        Json object = Json::object();
        auto& fields = *object.get_ptr<Json::object_t*>();
        const simdjson::dom::object map = element.get_object().value_unsafe();
        fields.reserve(map.size());
        for (simdjson::dom::key_value_pair field : map)
            fields[std::string(field.key)] = toJson(field.value, depthLeft - 1, tooDeep);
        return object;
    }
    case Type::INT64: {
        const int64_t number = element.get_int64().value_unsafe();
        return number >= 0 ? Json(static_cast<std::uint64_t>(number)) : Json(number);
    }
    case Type::UINT64:
        return Json(element.get_uint64().value_unsafe());
    case Type::DOUBLE:
        return Json(element.get_double().value_unsafe());
    case Type::STRING:
        return Json(std::string(element.get_string().value_unsafe()));
    case Type::BOOL:
        return Json(element.get_bool().value_unsafe());
    case Type::NULL_VALUE:
        return Json(nullptr);
    }
    return Json();
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* plainRunEndAvx2(const char* at, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    for (; end - at >= 32; at += 32) {
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(chars, lastControl), chars);
        const __m256i stops = _mm256_or_si256(
            control, _mm256_or_si256(_mm256_cmpeq_epi8(chars, quote), _mm256_cmpeq_epi8(chars, backslash)));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(stops));
        if (mask != 0) return at + __builtin_ctz(mask);
    }
    return at;
}
#endif

// The first byte from `at` that ends a run of plain string characters: a quote, a backslash or a control
// character; `end` when there is none.
const char* plainRunEnd(const char* at, const char* end) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) at = plainRunEndAvx2(at, end);
#endif
    while (at != end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
    return at;
}

// The escapes of one letter that nlohmann writes; a reader also takes "\/" for '/'.
struct Escape {
    char letter;
    char character;
};
constexpr Escape kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                               {'n', '\n'}, {'r', '\r'},   {'t', '\t'}};

const Escape* escapeOf(char c, char Escape::*side) {
    for (const Escape& escape : kEscapes)
        if (escape.*side == c) return &escape;
    return nullptr;
}

// A reader for the JSON that this program writes, in one pass: it builds the value as it goes and copies
// each string once. Whatever it is not sure to read as nlohmann's parser does (\u escapes, a negative
// zero, integers past 64 bits, floats out of range, nesting past the limit, a byte-order mark, anything
// that is not JSON) makes it give up, and the text goes to the other readers, which decide. The text is
// strict UTF-8, as both of those require, or it gives up before it starts.
class PlainReader : JsonCursor {
public:
    explicit PlainReader(std::string_view text) : JsonCursor(text) {}

    std::optional<Json> read(int maxDepth) {
        if (!simdjson::validate_utf8(at_, size_t(end_ - at_))) return std::nullopt;
        Json out;
        if (!value(out, maxDepth)) return std::nullopt;
        skipSpace();
        if (at_ != end_) return std::nullopt;
        return out;
    }

private:
    bool word(std::string_view text) {
        if (size_t(end_ - at_) < text.size() || std::string_view(at_, text.size()) != text) return false;
        at_ += text.size();
        return true;
    }

    bool value(Json& out, int depthLeft) {
        skipSpace();
        if (at_ == end_) return false;
        switch (*at_) {
        case '{':
            return depthLeft > 0 && object(out, depthLeft - 1);
        case '[':
            return depthLeft > 0 && array(out, depthLeft - 1);
        case '"': {
            ++at_;
            out = std::string();
            return string(*out.get_ptr<std::string*>());
        }
        case 't':
            return word("true") && ((out = true), true);
        case 'f':
            return word("false") && ((out = false), true);
        case 'n':
            return word("null") && ((out = nullptr), true);
        default:
            return number(out);
        }
    }

    // After the '{'. A repeated key keeps its first place and takes the last value, as in nlohmann's parser.
    // The fields wait on a stack shared by all levels, so that the object is filled once at its full size.
    bool object(Json& out, int depthLeft) {
        ++at_;
        const size_t first = fields_.size();
        if (!take('}')) {
            do {
                std::string key;
                Json item;
                if (!take('"') || !string(key) || !take(':') || !value(item, depthLeft)) return false;
                const auto begin = fields_.begin() + std::ptrdiff_t(first);
                const auto same = std::find_if(begin, fields_.end(), [&](const auto& field) { return field.first == key; });
                if (same != fields_.end())
                    same->second = std::move(item);
                else
                    fields_.emplace_back(std::move(key), std::move(item));
            } while (take(','));
            if (!take('}')) return false;
        }
        out = Json::object();
        auto& fields = *out.get_ptr<Json::object_t*>();
        fields.reserve(fields_.size() - first);
        for (auto it = fields_.begin() + std::ptrdiff_t(first); it != fields_.end(); ++it)
            fields.emplace_back(std::move(it->first), std::move(it->second));
        fields_.resize(first);
        return true;
    }

    bool array(Json& out, int depthLeft) {
        ++at_;
        const size_t first = items_.size();
        if (!take(']')) {
            do {
                Json item;
                if (!value(item, depthLeft)) return false;
                items_.push_back(std::move(item));
            } while (take(','));
            if (!take(']')) return false;
        }
        out = Json::array();
        auto& items = *out.get_ptr<Json::array_t*>();
        items.reserve(items_.size() - first);
        std::move(items_.begin() + std::ptrdiff_t(first), items_.end(), std::back_inserter(items));
        items_.resize(first);
        return true;
    }

    // After the opening quote, up to and past the closing one.
    bool string(std::string& out) {
        for (;;) {
            const char* stop = plainRunEnd(at_, end_);
            if (stop == end_) return false;
            out.append(at_, stop);
            at_ = stop + 1;
            if (*stop == '"') return true;
            if (*stop != '\\' || at_ == end_) return false;
            const char letter = *at_++;
            if (letter == '/') {
                out += '/';
                continue;
            }
            const Escape* escape = escapeOf(letter, &Escape::letter);
            if (!escape) return false;  // \u and anything that is no escape
            out += escape->character;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    bool digits() {
        const char* first = at_;
        while (at_ != end_ && digit(*at_)) ++at_;
        return at_ != first;
    }

    // A non-negative integer is unsigned and a negative one signed, as in nlohmann's parser; a number
    // with a fraction or an exponent is a double, rounded as both other readers round it.
    bool number(Json& out) {
        const char* first = at_;
        const bool negative = at_ != end_ && *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !digit(*at_)) return false;
        if (*at_ == '0') {
            ++at_;
            if (at_ != end_ && digit(*at_)) return false;
        } else {
            digits();
        }
        const char* integerEnd = at_;
        bool fraction = false;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!digits()) return false;
            fraction = true;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
            fraction = true;
        }
        if (fraction) {
            double number = 0;
            const auto [end, error] = std::from_chars(first, at_, number);
            if (error != std::errc() || end != at_ || !std::isfinite(number)) return false;
            out = number;
            return true;
        }
        std::uint64_t magnitude = 0;
        const auto [end, error] = std::from_chars(first + (negative ? 1 : 0), integerEnd, magnitude);
        if (error != std::errc() || end != integerEnd) return false;
        if (!negative) {
            out = magnitude;
            return true;
        }
        constexpr std::uint64_t kMostNegative = std::uint64_t(1) << 63;
        if (magnitude == 0 || magnitude > kMostNegative) return false;
        out = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
    }

    std::vector<std::pair<std::string, Json>> fields_;
    std::vector<Json> items_;
};

// A text read by simdjson: the value, or a refusal that is final (nesting past the caller's limit), or
// neither, where nlohmann's parser must decide.
struct FastRead {
    std::optional<Json> value;
    bool refused = false;
};

FastRead fromElement(simdjson::dom::element root, int maxDepth) {
    bool tooDeep = false;
    Json value = toJson(root, maxDepth, tooDeep);
    if (tooDeep) return {std::nullopt, true};
    return {std::move(value), false};
}

// simdjson's reading of the text, or nothing where nlohmann's parser must decide: whatever simdjson
// refuses (numbers out of its range, nesting past its limit, a byte-order mark...), texts with \u
// escapes, whose lone surrogates the two libraries treat differently, and a negative zero.
// `padded` says the text's buffer goes on for simdjson's padding, so that it need not be copied first.
FastRead parseFast(QByteArrayView text, int maxDepth, bool padded) {
    const std::string_view view(text.data(), static_cast<size_t>(text.size()));
    if (!simdReadable(view)) return {};
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::element root;
    if (parserFor(view.size(), own).parse(view.data(), view.size(), !padded).get(root) != simdjson::SUCCESS)
        return {};
    return fromElement(root, maxDepth);
}

std::optional<Json> parseText(QByteArrayView text, int maxDepth, bool padded) {
    FastRead fast = parseFast(text, maxDepth, padded);
    if (fast.value || fast.refused) return std::move(fast.value);
    return parseLimited(text.begin(), text.end(), maxDepth);
}

}  // namespace

simdjson::dom::parser& parserFor(size_t size, std::optional<simdjson::dom::parser>& own) {
    if (size <= kReusedParserLimit) {
        thread_local simdjson::dom::parser parser = limitedSimdParser();
        return parser;
    }
    if (size <= kLargeParserLimit) {
        thread_local simdjson::dom::parser large = limitedSimdParser();
        return large;
    }
    return own.emplace(limitedSimdParser());
}

bool simdReadable(std::string_view view) {
    if (view.empty() || view.find("\\u") != std::string_view::npos) return false;
    // "-0" is a signed integer to nlohmann and the same as "0" to simdjson.
    for (size_t at = view.find("-0"); at != std::string_view::npos; at = view.find("-0", at + 2)) {
        const char next = at + 2 < view.size() ? view[at + 2] : ' ';
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return false;
    }
    return true;
}

std::optional<Json> parse(QByteArrayView text) { return parse(text, kMaxDepth); }

std::optional<Json> parse(const QByteArray& text) {
    return parseText(text, kMaxDepth, text.capacity() - text.size() >= qsizetype(simdjson::SIMDJSON_PADDING));
}

std::optional<Json> parseMostlyStrings(const QByteArray& text) {
    if (text.size() >= kPlainReaderFrom) {
        std::optional<Json> plain = PlainReader(std::string_view(text.data(), size_t(text.size()))).read(kMaxDepth);
        if (plain) return plain;
    }
    return parse(text);
}

std::optional<Json> parse(QByteArrayView text, int maxDepth) { return parseText(text, maxDepth, false); }

bool parseFields(QByteArrayView text, const std::function<void(std::string_view name, Json&& value)>& take) {
    return parseFields(text, take, kMaxDepth);
}

bool parseFields(QByteArrayView text, const std::function<void(std::string_view name, Json&& value)>& take,
                 int maxDepth) {
    const std::string_view view(text.data(), static_cast<size_t>(text.size()));
    if (view.size() <= kReusedParserLimit && simdReadable(view)) {
        std::optional<simdjson::dom::parser> own;
        simdjson::dom::element root;
        if (parserFor(view.size(), own).parse(view.data(), view.size()).get(root) == simdjson::SUCCESS) {
            simdjson::dom::object map;
            if (root.get_object().get(map) != simdjson::SUCCESS) return false;
            // The fields go to `take` only once the whole text is known to be within the limit.
            std::vector<std::pair<std::string_view, Json>> fields;
            fields.reserve(map.size());
            bool tooDeep = false;
            for (simdjson::dom::key_value_pair field : map) {
                fields.emplace_back(field.key, toJson(field.value, maxDepth - 1, tooDeep));
                if (tooDeep) return false;
            }
            for (auto& [name, value] : fields) take(name, std::move(value));
            return true;
        }
    }
    std::optional<Json> value = parse(text, maxDepth);
    if (!value || !value->is_object()) return false;
    for (auto& [name, item] : *value->get_ptr<Json::object_t*>()) take(name, std::move(item));
    return true;
}

namespace {

// nlohmann's compact text of the value, for the values dump leaves to it.
void dumpByNlohmann(QByteArray& out, const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.append(text.data(), qsizetype(text.size()));
}

// A string as nlohmann writes it: when it is strict UTF-8, its runs of plain characters copied whole and
// the rest escaped as nlohmann escapes them; otherwise by nlohmann, for its replacement of bytes that are
// not UTF-8.
void dumpString(QByteArray& out, const std::string& text, const Json* value) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        if (value)
            dumpByNlohmann(out, *value);
        else
            dumpByNlohmann(out, Json(text));
        return;
    }
    out += '"';
    const char* at = text.data();
    const char* const end = at + text.size();
    for (;;) {
        const char* stop = plainRunEnd(at, end);
        out.append(at, stop - at);
        if (stop == end) break;
        if (const Escape* escape = escapeOf(*stop, &Escape::character)) {
            const char written[] = {'\\', escape->letter};
            out.append(written, sizeof written);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(*stop);
            const char written[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
            out.append(written, sizeof written);
        }
        at = stop + 1;
    }
    out += '"';
}

// From this length a string is copied whole by dump, not looked at a byte at a time.
constexpr size_t kLongString = 16 * 1024;

bool isLongString(const Json& value) {
    return value.is_string() && value.get_ptr<const std::string*>()->size() >= kLongString;
}

}  // namespace

QByteArray dump(const Json& value) {
    // An object holding a long string (a message payload with a long text) is written a field at a time,
    // its long strings whole; anything else by nlohmann's writer, which is the quicker for short values.
    const auto* fields = value.get_ptr<const Json::object_t*>();
    if (!fields || std::none_of(fields->begin(), fields->end(), [](const auto& field) { return isLongString(field.second); })) {
        return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    QByteArray out;
    qsizetype longBytes = 0;
    for (const auto& field : *fields)
        if (isLongString(field.second)) longBytes += qsizetype(field.second.get_ptr<const std::string*>()->size());
    out.reserve(longBytes + 256);
    out += '{';
    for (const auto& [key, item] : *fields) {
        if (out.size() > 1) out += ',';
        dumpString(out, key, nullptr);
        out += ':';
        if (isLongString(item))
            dumpString(out, *item.get_ptr<const std::string*>(), &item);
        else
            dumpByNlohmann(out, item);
    }
    out += '}';
    return out;
}

QString text(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromUtf8(dump(value));
}

const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> optString(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return QString::fromStdString(v->get_ref<const std::string&>());
}

QString string(const Json& object, std::string_view key, const QString& fallback) {
    return optString(object, key).value_or(fallback);
}

bool flag(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<qint64> toInt(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return qint64(std::min<std::uint64_t>(u, std::numeric_limits<qint64>::max()));
    }
    if (value.is_number_integer()) return value.get<qint64>();
    if (!value.is_number_float()) return std::nullopt;
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
    return qint64(d);
}

std::optional<qint64> optInt(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return v ? toInt(*v) : std::nullopt;
}

std::optional<Json> optObject(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || !v->is_object()) return std::nullopt;
    return *v;
}

}  // namespace json
