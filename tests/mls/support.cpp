/*
 * Loads JSON test vectors and turns their hex strings into bytes; a file that opens but does not
 * parse throws.
 */
#include "support.h"

#include <fstream>

#include <gtest/gtest.h>

namespace mls::test {

nlohmann::json readJson(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return nullptr;
    }
    return nlohmann::json::parse(in);
}

Bytes hex(const nlohmann::json& value)
{
    return fromHex(value.get<std::string>());
}

} // namespace mls::test
