// What is known about the sender of a message request, in one line for the request bar of the chat.
#pragma once

#include <QString>
#include <optional>

#include "core/base/json.h"

// From the chat's first-contact map ("account_age_days", "groups_in_common", either may be missing):
// "Account 3 days old · 1 group in common.", "Account made today · 0 groups in common.", ...
QString requestFacts(const std::optional<Json>& firstContact);
