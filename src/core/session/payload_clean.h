// Cleaning of a payload map that arrived from a peer: every key keeps only a value of the type the
// receiving code expects, so nothing later has to guard against a malformed peer.
#pragma once

#include <optional>

#include "core/base/json.h"

namespace payload {

// A sender time ("ts") may run at most this far ahead of the local clock.
constexpr qint64 kMaxClockLeadSeconds = 600;
// A reaction emoji is at most this many UTF-16 code units long.
constexpr qsizetype kMaxEmojiLength = 32;

// The cleaned copy of a decrypted payload, or nothing for nothing (or a payload that is not an object).
std::optional<Json> clean(const std::optional<Json>& payload);
// The cleaned media object, or nothing when the value is no valid media map.
std::optional<Json> media(const Json& value);

}  // namespace payload
