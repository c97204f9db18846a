// The texts of the personal invite links: how often a link was used and the text an existing link is
// shared with.
#pragma once

#include <QString>

#include "core/base/json.h"

namespace invite_links {

// "Used 3 times", "Used 3 of 10 times"; a missing count is 0.
QString usedLine(const Json& invite);
// "Join me on Quilvaret: " and the link.
QString joinText(const QString& url);

}  // namespace invite_links
