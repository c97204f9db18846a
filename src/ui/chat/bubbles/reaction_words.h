// The texts of the reactions chip under a bubble: what it shows and what screen readers say.
#pragma once

#include <QString>
#include <optional>

#include "core/chat/models.h"

// Each distinct emoji in the order it first occurs, followed by its count when that is above 1, joined with
// spaces: "👍2 ❤️".
QString reactionSummary(const OrderedMap<QString>& reactions);

// "Reactions: " and each emoji with its count ("👍 2, ❤️ 1"), then ". Yours: " and mine when I reacted.
QString reactionWords(const OrderedMap<QString>& reactions, const std::optional<QString>& mine);
