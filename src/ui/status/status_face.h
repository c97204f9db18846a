// The round face of a status entry: the newest post's still (a video with a camera mark in the middle), a
// text post's words on its colour, an own photo or video without a still as its icon on its colour, or
// the name's initials. Painted into a box by the status row.
#pragma once

#include <QPainter>
#include <QRectF>
#include <QString>

#include "core/base/json.h"

namespace status_face {

inline constexpr int kCacheSize = 64;
inline constexpr QRgb kDefaultColour = 0xFF3B3486;

void paint(QPainter& painter, const QRectF& box, const Json* post, bool mine, const QString& name);
// The size of a text post's words: 14 for at most 4 characters (code points), else 8.
int textPoints(const QString& words);
// How many stills were decoded since the program started (for tests of the cache).
int stillsDecodedForTests();

}  // namespace status_face
