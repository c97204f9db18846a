// The small picture that a quoted reply to a status carries beside its text in a chat: the post's still
// (with a play mark for a video), or a text post's colour square with "Aa". Other replies have none.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <optional>

#include "core/base/json.h"

struct StatusQuotePicture {
    static constexpr int kSide = 42;
    static constexpr int kGap = 8;
    static constexpr int kRadius = 6;
    static constexpr int kCacheSize = 64;

    QImage still;                   // the post's still, when the quote has one that decodes
    bool video = false;
    std::optional<quint32> colour;  // a text post's colour, when there is no still
    bool operator==(const StatusQuotePicture& other) const {
        return still.cacheKey() == other.still.cacheKey() && video == other.video && colour == other.colour;
    }

    // What the reply shows beside its text; none when its "in" is not "status" or it has neither a still
    // that decodes nor an integer "bg". Stills are decoded once and kept for the 64 last used.
    static std::optional<StatusQuotePicture> of(const Json& reply);
    // Draws it into a box of kSide × kSide with rounded corners.
    void paint(QPainter& painter, const QRectF& box) const;
    // How many stills were decoded since the program started (for tests of the cache).
    static int decodedForTests();
};
