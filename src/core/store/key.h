// A record's key within a store of the document database.
#pragma once

#include <QString>
#include <QtGlobal>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/json.h"

namespace docdb {

// A record's key within its store: an integer or a text. Integers sort before texts; integers
// numerically, texts by UTF-16 code units.
class Key {
public:
    template <class I>
        requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
    Key(I value) : value_(qint64(value)) {}
    Key(const QString& text) : value_(text.toStdString()) {}
    Key(const char* utf8) : value_(std::string(utf8)) {}
    explicit Key(std::string utf8) : value_(std::move(utf8)) {}

    // An integer or text JSON value as a key; nothing for other values.
    static std::optional<Key> fromJson(const Json& value);

    bool isInt() const { return value_.index() == 0; }
    qint64 toInt() const { return isInt() ? std::get<0>(value_) : 0; }
    // The text, or the integer in decimal.
    QString toString() const;
    // The UTF-8 text (empty for an integer key).
    const std::string& utf8() const;
    Json toJson() const;

    std::strong_ordering operator<=>(const Key& other) const;
    bool operator==(const Key& other) const { return value_ == other.value_; }

private:
    std::variant<qint64, std::string> value_;
};

// Compares two UTF-8 texts by their UTF-16 code units, without converting them.
std::strong_ordering compareUtf16(std::string_view a, std::string_view b);

}  // namespace docdb
