// The wallpaper picker, for all chats or for one chat, and the settings row that opens it for all chats.
// Each choice shows as a small live preview; the choice is kept on this device only.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <optional>

#include "core/base/json.h"
#include "ui/kit/tiles.h"

class Session;

// The picker page. It closes with the chosen value (an id string, an integer colour, or "" for "Same as
// all chats"), or with nothing when the user goes back.
class WallpaperScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileWidth = 56;
    static constexpr int kTileHeight = 68;

    WallpaperScreen(Json current, Json all, bool forChat, QWidget* parent = nullptr);

    // A result of the page as a value: nothing when the user went back.
    static std::optional<Json> valueOf(const QVariant& result);
    static QVariant resultOf(const Json& value);
};

// Opens the picker for the chat (or for all chats without one) and stores the choice; completes once the
// picker has closed and the value is stored.
QCoro::Task<void> pickWallpaper(QWidget* context, Session& session, std::optional<qint64> chatId = std::nullopt);

// "Wallpaper" with the all-chats value's name; opens the picker for all chats.
class WallpaperAllTile : public Tile {
    Q_OBJECT
public:
    explicit WallpaperAllTile(Session& session, QWidget* parent = nullptr);
    static QString lineFor(const Json& value);

private:
    QPointer<Session> m_session;
};
