// The local server's own vector map: its tiles and the style that names them.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace dev {

// The last zoom of the vector tiles; closer in, clients draw the last one larger.
inline constexpr int kMapVectorMaxZoom = 10;

// One vector tile: the layers "land" (polygons), "graticule" (lines with "kind" "meridian", "parallel"
// or "equator") and "places" (points with "name" and "rank").
QByteArray mapVectorTile(int z, int x, int y);
// The style, its tiles under `base` (scheme, host and port).
nlohmann::ordered_json mapStyleDocument(const QString& base);

}  // namespace dev
