// Small helpers shared by the MLS tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mls/codec.h"

namespace mls::test {

// Reads a JSON file; fails the current test (and returns null) when it cannot be read.
nlohmann::json readJson(const std::string& path);
Bytes hex(const nlohmann::json& value);

} // namespace mls::test
