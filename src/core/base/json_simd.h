// simdjson parsers for the program's JSON readers, held to the nesting the readers allow.
#pragma once

#include <simdjson.h>

#include <optional>

#include "core/base/json_limit.h"

namespace json {

// A parser that refuses, as simdjson's own depth error, any text nesting deeper than kStoredDepth, the
// most any reader allows. It grows with the texts it reads, keeping that limit.
inline simdjson::dom::parser limitedSimdParser() {
    simdjson::dom::parser parser;
    // simdjson's limit counts one level more than the nesting it lets through. Should this fail, parse
    // allocates again with its default limit, past which it still refuses.
    [[maybe_unused]] const simdjson::error_code allocated =
        parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, size_t(kStoredDepth) + 1);
    return parser;
}

// The parser for a text of `size` bytes: one the thread reuses for texts up to a few MB, else `own`,
// filled by the call. Reusing one keeps large buffers from costing a page fault per page every time.
simdjson::dom::parser& parserFor(size_t size, std::optional<simdjson::dom::parser>& own);

}  // namespace json
