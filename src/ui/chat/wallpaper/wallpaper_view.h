// Drawing a wallpaper: a plain colour or a vertical gradient and, for the doodle values, a scattered
// pattern of small line drawings in a faint ink on a staggered grid. Each cell draws from a generator
// seeded by its place, so one size always gives one picture and a bigger window keeps every cell it had.
#pragma once

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include "core/base/json.h"

class QPainter;
class Session;

struct DoodlePlacement {
    double x = 0;  // the motif's centre
    double y = 0;
    double size = 0;
    double rotation = 0;  // degrees
    int motif = 0;        // 0 the mascot, 1 to 9 the small motifs
};

class DoodlePainter {
public:
    static constexpr double kCell = 44;
    static constexpr double kStroke = 1.8;

    DoodlePainter(QColor ink, double scale) : m_ink(ink), m_scale(scale) {}

    static QList<DoodlePlacement> layout(QSizeF size, double scale);
    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const DoodlePainter& previous) const {
        return previous.m_ink != m_ink || previous.m_scale != m_scale;
    }

private:
    void motif(QPainter& painter, int number, double r) const;

    QColor m_ink;
    double m_scale;
};

// A wallpaper value filling the widget. The picture is drawn once per size, value and theme and kept, so
// scrolling the messages over it never draws the pattern again.
class WallpaperView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kChatScale = 1.0;
    static constexpr double kPreviewScale = 0.45;

    explicit WallpaperView(Json shows, double scale = kChatScale, QWidget* parent = nullptr);

    const Json& shows() const { return m_shows; }
    void setShows(Json shows);
    // The faint ink of the doodles over this base colour.
    static QColor inkOver(const QColor& base);
    // The picture of a value at a size, as the view draws it.
    static QPixmap picture(const Json& shows, double scale, QSize size, qreal pixelRatio = 1.0);

signals:
    // Another value shows.
    void showsChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Json m_shows;
    double m_scale;
    QPixmap m_cache;
    QString m_cacheKey;
};

// The wallpaper behind one chat's messages: the chat's own value, else the account's all-chats value,
// redrawn when either changes.
class ChatWallpaper : public WallpaperView {
    Q_OBJECT
public:
    ChatWallpaper(Session& session, qint64 chatId, QWidget* parent = nullptr);

private:
    void follow();

    QPointer<Session> m_session;
    qint64 m_chatId;
};
