/*
 * Decodes the bytes of one tile into layers whose features hold paths and points in tile pixels.
 * read() walks the outer message and gives each layer's byte range to readLayer(), which does the
 * same for features and values, so a nested reader cannot run past its own field. A broken rule
 * throws Refused, which read() catches and turns into an empty result, dropping whatever was built
 * so far. One Budget is passed through all layers of a tile.
 */
#include "platform/map/vector_tile.h"

#include <cstring>
#include <stdexcept>

namespace {

// A refusal of the tile, with the reason.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the protocol buffer wire format over a byte range, never past its end.
class Wire {
public:
    // The bytes are borrowed, so they must outlive this reader and those that bytes() splits off.
    Wire(const char* from, const char* to) : m_at(reinterpret_cast<const quint8*>(from)), m_end(reinterpret_cast<const quint8*>(to)) {}

    bool atEnd() const { return m_at >= m_end; }

    // The next field's number and wire type.
    std::pair<quint32, int> key() {
        // The low three bits are the wire type and the rest the field number: 26 is field 3 of
        // type 2.
        const quint64 key = varint();
        const quint64 field = key >> 3;
        if (field == 0 || field > 0x1FFFFFFF) throw Refused("bad field number");
        return {quint32(field), int(key & 7)};
    }

    // Seven bits to a byte, lowest group first, with the top bit set on all but the last: 0xAC
    // 0x02 is 44 + (2 << 7) = 300. A number that goes on after ten bytes is refused.
    quint64 varint() {
        quint64 value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_at >= m_end) throw Refused("truncated number");
            const quint8 byte = *m_at++;
            value |= quint64(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw Refused("number too long");
    }

    Wire bytes() {
        const quint64 length = varint();
        // Compared with what is left before the pointer moves, and in 64 unsigned bits, so a huge
        // length can't wrap round.
        if (length > quint64(m_end - m_at)) throw Refused("truncated field");
        const auto* from = reinterpret_cast<const char*>(m_at);
        m_at += length;
        return Wire(from, from + length);
    }

    quint32 fixed32() {
        if (m_end - m_at < 4) throw Refused("truncated field");
        quint32 value = 0;
        // The lowest byte comes first in the data. Building the value from the last byte down
        // gives the same result on any machine.
        for (int i = 3; i >= 0; --i) value = (value << 8) | m_at[i];
        m_at += 4;
        return value;
    }

    quint64 fixed64() {
        if (m_end - m_at < 8) throw Refused("truncated field");
        quint64 value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | m_at[i];
        m_at += 8;
        return value;
    }

    // Steps over a field by its wire type alone, so that the next key is read from the right
    // place. A type with no known length leaves no way on and is refused.
    void skip(int type) {
        switch (type) {
            case 0: varint(); return;
            case 1: fixed64(); return;
            case 2: bytes(); return;
            case 5: fixed32(); return;
            default: throw Refused("unknown wire type");
        }
    }

    QString text() {
        const Wire part = bytes();
        return QString::fromUtf8(reinterpret_cast<const char*>(part.m_at), qsizetype(part.m_end - part.m_at));
    }

    qsizetype left() const { return qsizetype(m_end - m_at); }

private:
    const quint8* m_at;
    const quint8* m_end;
};

void expect(int type, int wanted) {
    if (type != wanted) throw Refused("unexpected wire type");
}

// If several fields are present the last one wins, and an empty message leaves monostate. Integers
// become doubles, so those beyond 2^53 may be rounded.
MapValue readValue(Wire wire) {
    MapValue value;
    while (!wire.atEnd()) {
        const auto [field, type] = wire.key();
        switch (field) {
            case 1: expect(type, 2); value = wire.text(); break;
            case 2: {
                expect(type, 5);
                const quint32 bits = wire.fixed32();
                float f;
                // Copies the bit pattern; a cast would convert the number instead.
                std::memcpy(&f, &bits, sizeof f);
                value = double(f);
                break;
            }
            case 3: {
                expect(type, 1);
                const quint64 bits = wire.fixed64();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                value = d;
                break;
            }
            // Negative numbers arrive as 64-bit two's complement, hence the cast to signed before
            // the conversion.
            case 4: expect(type, 0); value = double(qint64(wire.varint())); break;
            case 5: expect(type, 0); value = double(wire.varint()); break;
            case 6: {
                expect(type, 0);
                const quint64 z = wire.varint();
                // Undoes zigzag coding, where 0, 1, 2, 3 stand for 0, -1, 1, -2: for 3 this is 1 ^
                // -1 = -2.
                value = double(qint64(z >> 1) ^ -qint64(z & 1));
                break;
            }
            case 7: expect(type, 0); value = wire.varint() != 0; break;
            default: wire.skip(type);
        }
    }
    return value;
}

// Counts shared by the whole tile, so that many small layers cannot add up past the bounds.
struct Budget {
    int features = 0;
    int points = 0;
};

// A feature as read, not yet decoded, because the extent, keys and values it depends on may come
// later in the layer.
struct RawFeature {
    std::optional<double> id;
    std::vector<quint32> tags;
    GeometryKind kind = GeometryKind::Unknown;
    std::vector<quint32> geometry;
};

// Takes a single number as well as a packed run. The limit counts all that `out` holds, so a field
// repeated many times can't get past it.
void readPacked(Wire& wire, int type, std::vector<quint32>& out, qsizetype limit) {
    const auto add = [&](quint64 v) {
        if (v > 0xFFFFFFFFull) throw Refused("number out of range");
        if (qsizetype(out.size()) >= limit) throw Refused("too many numbers");
        out.push_back(quint32(v));
    };
    if (type == 0) return add(wire.varint());
    expect(type, 2);
    Wire part = wire.bytes();
    while (!part.atEnd()) add(part.varint());
}

RawFeature readFeature(Wire wire) {
    RawFeature feature;
    while (!wire.atEnd()) {
        const auto [field, type] = wire.key();
        switch (field) {
            case 1: expect(type, 0); feature.id = double(wire.varint()); break;
            case 2: readPacked(wire, type, feature.tags, 2 * vector_tile::kMaxKeysAndValues); break;
            case 3: {
                expect(type, 0);
                const quint64 kind = wire.varint();
                // Kinds beyond 3 become Unknown, and readLayer() drops such features.
                feature.kind = kind <= 3 ? GeometryKind(kind) : GeometryKind::Unknown;
                break;
            }
            // Each point takes two numbers, one for x and one for y.
            case 4: readPacked(wire, type, feature.geometry, 2 * qsizetype(vector_tile::kMaxPoints) + 64); break;
            default: wire.skip(type);
        }
    }
    return feature;
}

qint32 zigzag(quint32 v) {
    return qint32(v >> 1) ^ -qint32(v & 1);
}

// Turns the drawing commands into tile pixels.
void decodeGeometry(const RawFeature& raw, quint32 extent, Budget& budget, VectorFeature& out) {
    // With an extent of 4096 the scale is 1/16, so 2048 lands on 128, the middle of the tile.
    const double scale = 256.0 / extent;
    // The position may stray one whole tile to either side: -4096 to 8192 for an extent of 4096.
    const qint64 low = -qint64(extent);
    const qint64 high = 2 * qint64(extent);
    // The position carries over from command to command, since each pair of numbers is a step from
    // the last point.
    qint64 x = 0;
    qint64 y = 0;
    std::size_t i = 0;
    const std::vector<quint32>& g = raw.geometry;
    bool open = false;  // a line or ring has been started
    while (i < g.size()) {
        // The low three bits are the command and the rest its count: 9 is one move, 18 is two
        // lines.
        const quint32 command = g[i] & 7;
        const quint32 count = g[i] >> 3;
        ++i;
        if (command == 7) {
            // Closing takes no numbers and leaves the position as it was. Clearing `open` makes
            // the next line need a new move first.
            if (raw.kind == GeometryKind::Polygon && open) out.path.closeSubpath();
            open = false;
            continue;
        }
        if (command != 1 && command != 2) throw Refused("unknown drawing command");
        // Checked for the whole run, so the reads of g in the loop stay in range. The count is
        // widened first so that doubling it can't overflow.
        if (quint64(count) * 2 > g.size() - i) throw Refused("truncated drawing");
        for (quint32 k = 0; k < count; ++k) {
            x += zigzag(g[i++]);
            y += zigzag(g[i++]);
            // Checked after every step, which also keeps the sums far from overflow.
            if (x < low || x > high || y < low || y > high) throw Refused("coordinate out of range");
            if (++budget.points > vector_tile::kMaxPoints) throw Refused("too many points");
            const QPointF at(double(x) * scale, double(y) * scale);
            if (raw.kind == GeometryKind::Point) {
                if (command != 1) throw Refused("a line in a point feature");
                out.points.push_back(at);
            } else if (command == 1) {
                out.path.moveTo(at);
                open = true;
            } else {
                if (!open) throw Refused("a line without a start");
                out.path.lineTo(at);
            }
        }
    }
}

// Works in two passes: the first gathers the fields in whatever order they come, the second checks
// tags and decodes geometry once the extent, keys and values are known.
VectorTileLayer readLayer(Wire wire, Budget& budget) {
    VectorTileLayer layer;
    std::vector<RawFeature> raw;
    quint32 extent = 4096;
    quint64 version = 1;
    while (!wire.atEnd()) {
        const auto [field, type] = wire.key();
        switch (field) {
            case 1: expect(type, 2); layer.name = wire.text(); break;
            case 2:
                expect(type, 2);
                // Counted before the feature is read, so those dropped later use up the budget
                // too.
                if (++budget.features > vector_tile::kMaxFeatures) throw Refused("too many features");
                raw.push_back(readFeature(wire.bytes()));
                break;
            case 3:
                expect(type, 2);
                if (int(layer.keys.size()) >= vector_tile::kMaxKeysAndValues) throw Refused("too many keys");
                layer.keys.push_back(wire.text());
                break;
            case 4:
                expect(type, 2);
                if (int(layer.values.size()) >= vector_tile::kMaxKeysAndValues) throw Refused("too many values");
                layer.values.push_back(readValue(wire.bytes()));
                break;
            case 5: {
                expect(type, 0);
                const quint64 e = wire.varint();
                // A zero extent would be a division by zero in decodeGeometry().
                if (e == 0 || e > vector_tile::kMaxExtent) throw Refused("bad extent");
                extent = quint32(e);
                break;
            }
            case 15: expect(type, 0); version = wire.varint(); break;
            default: wire.skip(type);
        }
    }
    if (version > 2) throw Refused("unknown layer version");
    layer.features.reserve(raw.size());
    for (const RawFeature& r : raw) {
        if (r.tags.size() % 2) throw Refused("odd tag list");
        VectorFeature feature;
        feature.kind = r.kind;
        feature.id = r.id;
        feature.tags.reserve(r.tags.size() / 2);
        for (std::size_t k = 0; k < r.tags.size(); k += 2) {
            // VectorTileLayer::value() indexes keys and values without a check and relies on this
            // one.
            if (r.tags[k] >= layer.keys.size() || r.tags[k + 1] >= layer.values.size()) throw Refused("tag out of range");
            feature.tags.emplace_back(r.tags[k], r.tags[k + 1]);
        }
        // Features of no known kind are skipped, as the format allows.
        if (r.kind == GeometryKind::Unknown) continue;
        decodeGeometry(r, extent, budget, feature);
        layer.features.push_back(std::move(feature));
    }
    return layer;
}

qsizetype sizeOf(const QString& text) {
    return 32 + text.size() * 2;
}

// An estimate: it counts elements in use, not spare capacity, and adds flat amounts for strings
// and paths.
qsizetype sizeOf(const VectorTile& tile) {
    qsizetype bytes = sizeof(VectorTile);
    for (const VectorTileLayer& layer : tile.layers) {
        bytes += sizeof(VectorTileLayer) + sizeOf(layer.name);
        for (const QString& key : layer.keys) bytes += sizeOf(key);
        for (const MapValue& value : layer.values)
            bytes += sizeof(MapValue) + (std::holds_alternative<QString>(value) ? sizeOf(std::get<QString>(value)) : 0);
        for (const VectorFeature& f : layer.features)
            bytes += qsizetype(sizeof(VectorFeature)) + qsizetype(f.tags.size() * 8) +
                     qsizetype(f.points.size() * sizeof(QPointF)) + f.path.elementCount() * 24 + 32;
    }
    return bytes;
}

}  // namespace

// Returns the first tag with the key. The pointer leads into this layer's values and lasts as long
// as they are unchanged; null means the feature lacks the key.
const MapValue* VectorTileLayer::value(const VectorFeature& feature, QStringView key) const {
    for (const auto& [k, v] : feature.tags)
        if (keys[k] == key) return &values[v];
    return nullptr;
}

// The first layer of that name, or null, on which the painters pass over the tile.
const VectorTileLayer* VectorTile::layer(QStringView name) const {
    for (const VectorTileLayer& l : layers)
        if (l.name == name) return &l;
    return nullptr;
}

namespace vector_tile {

// Empty input gives a tile without layers, not an error. `error` may be null and is written only
// on refusal.
std::optional<VectorTile> read(const QByteArray& bytes, QString* error) {
    try {
        if (bytes.size() > kMaxBytes) throw Refused("tile too large");
        VectorTile tile;
        Budget budget;
        Wire wire(bytes.constData(), bytes.constData() + bytes.size());
        while (!wire.atEnd()) {
            const auto [field, type] = wire.key();
            // Layers are field 3 of the outer message; other fields are stepped over.
            if (field != 3) {
                wire.skip(type);
                continue;
            }
            expect(type, 2);
            if (int(tile.layers.size()) >= kMaxLayers) throw Refused("too many layers");
            tile.layers.push_back(readLayer(wire.bytes(), budget));
        }
        // Measured last, when all layers are in place.
        tile.bytes = sizeOf(tile);
        return tile;
    } catch (const Refused& refused) {
        if (error) *error = QString::fromLatin1(refused.what());
        return std::nullopt;
    }
}

}  // namespace vector_tile
