// Chat wallpapers, known only to this device: one value for all chats of the account and optionally one
// of a chat's own. A value is an id string ("zuli…" doodles, "g-…" gradients, "app" for the theme's plain
// background) or an integer ARGB colour; this holds the built-in tables, the account's all-chats value and
// the colour questions that drawing and the picker ask.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Session;

// The all-chats value of one session; tells its listeners when it changes.
class WallpaperHolder : public QObject {
    Q_OBJECT
public:
    explicit WallpaperHolder(QObject* parent = nullptr) : QObject(parent) {}
    const Json& value() const { return m_value; }
    void setValue(Json value);
    // The user chose a value during this session: a slower first read must not undo it.
    bool setHere = false;

Q_SIGNALS:
    void changed();

private:
    Json m_value = "zuli";
};

struct WallpaperChoice {
    Json value;
    QString name;
};

class Wallpapers {
public:
    static constexpr const char* kAllKey = "wallpaper_all";
    static constexpr const char* kChatKey = "wallpaper";

    // The built-in choices, in the picker's order.
    static QList<WallpaperChoice> doodles();
    static QList<WallpaperChoice> gradients();
    // "Plain" first, then the eight plain colours.
    static QList<WallpaperChoice> plains();

    // The session's all-chats value; made on first use with "zuli" while the stored value is read.
    static WallpaperHolder& allOf(Session& session);
    // The user's new all-chats value, kept and stored.
    static void setAll(Session& session, Json value);
    // The chat's own value when it has one, else the all-chats value, else "zuli".
    static Json resolve(const Json& own, const Json& all);
    // The colour under everything (for a gradient its bottom), in the current theme.
    static QColor baseColour(const Json& value);
    static std::optional<QLinearGradient> gradientOf(const Json& value);
    static bool hasDoodles(const Json& value);
    static QString nameOf(const Json& value);
    // Relative luminance (WCAG) below 0.2.
    static bool isDark(const QColor& colour);
    // A value worth showing: an integer or a non-empty string.
    static bool isSet(const Json& value);
};
