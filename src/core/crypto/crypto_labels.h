// Fixed labels mixed into key derivation, hashing and PIN checks. Envelopes, per-chat keys, safety codes
// and stored PIN check values depend on them, so they must never change and are the same on every device.
#pragma once

#include <string_view>

namespace labels {

// HKDF info of an envelope's per-recipient wrapping key.
inline constexpr std::string_view kEnvelopeWrap = "quilvaret-seal-v1";
// HKDF salt of the per-chat key pairs of anonymous chats.
inline constexpr std::string_view kChatKey = "quilvaret-chat-key-v1";
// First line of the text that a safety code hashes.
inline constexpr std::string_view kSafetyCode = "quilvaret-safety-number-v1";
// Prefix of the PIN before it is derived into a check value.
inline constexpr std::string_view kPinCheck = "qvpin:";

static_assert(kEnvelopeWrap.size() == 17);
static_assert(kChatKey.size() == 21);
static_assert(kSafetyCode.size() == 26);
static_assert(kPinCheck.size() == 6);

}  // namespace labels
