// Small helpers shared by the MLS tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mls/codec.h"

namespace mls::test {

// Reads a JSON file; fails the current test (and returns null) when it cannot be read.
nlohmann::json readJson(const std::string& path);
Bytes hex(const nlohmann::json& value);

#ifdef MLS_VECTORS_DIR
// A file of the published vectors, by its path below the vectors folder ("mls/welcome.json").
inline nlohmann::json vectors(const std::string& name)
{
    return readJson(std::string(MLS_VECTORS_DIR) + "/" + name);
}
#endif

} // namespace mls::test
