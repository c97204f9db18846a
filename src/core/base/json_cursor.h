// A place in JSON text for the hand-written readers of JSON as this program writes it.
#pragma once

#include <string_view>

namespace json {

class JsonCursor {
protected:
    explicit JsonCursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // Past JSON's spaces: space, tab, line feed and carriage return.
    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }
    // Past the spaces and then `c`; false, with only the spaces passed, when `c` does not come next.
    bool take(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    const char* at_;
    const char* end_;
};

}  // namespace json
