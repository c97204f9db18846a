// The base map of every map of the program, drawn from what the account's server provides: a vector
// style when it can be read, else the server's raster tiles. The style is fetched once per server and
// token and shared by every map of the process; a failed fetch is tried again by the next map that starts.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/net/api.h"

class MapView;
class TileLayer;

struct VectorStyle;

// A style as the style reader gives it: the drawing rules and the tile sources it names.
struct MapStyle {
    std::shared_ptr<const VectorStyle> style;
};

class OurMap : public QObject {
    Q_OBJECT
public:
    enum class Drawing { Nothing, Vector, Raster };

    // The base layer of `map` from the account's server; `fallback` is the raster layer drawn when there
    // is no style.
    OurMap(Api& api, MapView* map, std::shared_ptr<TileLayer> fallback);
    ~OurMap() override;

    // Fetches the style (or waits for the shared fetch); called once, when the map is first shown.
    void start();
    const std::optional<MapStyle>& style() const { return m_style; }
    bool failed() const { return m_failed; }
    Drawing drawing() const;

    // How a style is read: the style's address and the request headers give the style or throw. By default
    // the document is fetched with the headers, read, and the tile descriptions it names are fetched too.
    using Load = std::function<QCoro::Task<MapStyle>(QString address, Api::Headers headers)>;
    static Load& load();
    static QCoro::Task<MapStyle> readStyle(QString address, Api::Headers headers);
    // Whether maps put this layer in: not under the test harness unless a test asks for it.
    static bool& shown();
    // Forgets the shared load (tests).
    static void forgetShared();

private:
    QCoro::Task<void> run();
    void draw();

    QPointer<Api> m_api;
    QPointer<MapView> m_map;
    std::shared_ptr<TileLayer> m_fallback;
    std::optional<MapStyle> m_style;
    bool m_failed = false;
    bool m_started = false;
};

// The attribution label of the full-size maps.
class MapCredit : public QWidget {
    Q_OBJECT
public:
    explicit MapCredit(QWidget* parent = nullptr);
    static QString text();
    QSize sizeHint() const override;
    // Keeps itself at the lower left of its parent, 8 from the left and 6 from the bottom.
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
