/*
 * Reads a version 8 map style from JSON and evaluates its expressions for a given zoom and
 * feature. map_style::read parses the text and gives it to a Reader, which reads the sources first
 * and the layers after, because a layer stores its source's index. Filters and properties become
 * trees of StyleExpression. A refusal anywhere in the Reader rejects the whole document, and the
 * two public reading functions turn it into a failed result with a message. evaluate walks the
 * finished trees and relies on the argument counts and stop order that the Reader has checked.
 */
#include "platform/map/map_style.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// A type of its own, so the public functions catch the reader's refusals without also swallowing
// unrelated runtime errors.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const QString& why) {
    throw Refused(why.toStdString());
}

using Op = StyleExpression::Op;

// The kind of value a property wants, so that its literals are read as that kind.
enum class Want : quint8 { Any, Colour, Number, Numbers, Text, TextField, Bool };

// layout tells whether the name belongs in the layer's "layout" or "paint" object; property
// refuses it in the other one, or on another layer type. id is the slot in the layer's properties
// where the compiled value goes.
struct PropertyInfo {
    const char* name;
    StyleLayerType type;
    bool layout;
    Want want;
    StyleProperty id;
};

// property searches this table before finishingTouches, so a property that becomes supported needs
// a row here, and its name in the other list would then have no effect.
constexpr PropertyInfo kProperties[] = {
    {"background-color", StyleLayerType::Background, false, Want::Colour, StyleProperty::BackgroundColor},
    {"background-opacity", StyleLayerType::Background, false, Want::Number, StyleProperty::BackgroundOpacity},
    {"fill-color", StyleLayerType::Fill, false, Want::Colour, StyleProperty::FillColor},
    {"fill-opacity", StyleLayerType::Fill, false, Want::Number, StyleProperty::FillOpacity},
    {"fill-outline-color", StyleLayerType::Fill, false, Want::Colour, StyleProperty::FillOutlineColor},
    {"line-color", StyleLayerType::Line, false, Want::Colour, StyleProperty::LineColor},
    {"line-opacity", StyleLayerType::Line, false, Want::Number, StyleProperty::LineOpacity},
    {"line-width", StyleLayerType::Line, false, Want::Number, StyleProperty::LineWidth},
    {"line-dasharray", StyleLayerType::Line, false, Want::Numbers, StyleProperty::LineDasharray},
    {"line-cap", StyleLayerType::Line, true, Want::Text, StyleProperty::LineCap},
    {"line-join", StyleLayerType::Line, true, Want::Text, StyleProperty::LineJoin},
    {"circle-color", StyleLayerType::Circle, false, Want::Colour, StyleProperty::CircleColor},
    {"circle-radius", StyleLayerType::Circle, false, Want::Number, StyleProperty::CircleRadius},
    {"circle-opacity", StyleLayerType::Circle, false, Want::Number, StyleProperty::CircleOpacity},
    {"circle-stroke-color", StyleLayerType::Circle, false, Want::Colour, StyleProperty::CircleStrokeColor},
    {"circle-stroke-width", StyleLayerType::Circle, false, Want::Number, StyleProperty::CircleStrokeWidth},
    {"circle-stroke-opacity", StyleLayerType::Circle, false, Want::Number, StyleProperty::CircleStrokeOpacity},
    {"text-field", StyleLayerType::Symbol, true, Want::TextField, StyleProperty::TextField},
    {"text-size", StyleLayerType::Symbol, true, Want::Number, StyleProperty::TextSize},
    {"text-transform", StyleLayerType::Symbol, true, Want::Text, StyleProperty::TextTransform},
    {"text-anchor", StyleLayerType::Symbol, true, Want::Text, StyleProperty::TextAnchor},
    {"text-offset", StyleLayerType::Symbol, true, Want::Numbers, StyleProperty::TextOffset},
    {"symbol-placement", StyleLayerType::Symbol, true, Want::Text, StyleProperty::SymbolPlacement},
    {"text-color", StyleLayerType::Symbol, false, Want::Colour, StyleProperty::TextColor},
    {"text-opacity", StyleLayerType::Symbol, false, Want::Number, StyleProperty::TextOpacity},
    {"text-halo-color", StyleLayerType::Symbol, false, Want::Colour, StyleProperty::TextHaloColor},
    {"text-halo-width", StyleLayerType::Symbol, false, Want::Number, StyleProperty::TextHaloWidth},
};

// Properties that only fine-tune what is drawn; the painter leaves them out.
const QStringList& finishingTouches() {
    // These names are accepted and dropped. A name found neither here nor in the table is refused,
    // unless it starts with "icon-".
    static const QStringList names = {
        "fill-antialias", "fill-translate", "fill-translate-anchor", "fill-sort-key", "line-blur",
        "line-gap-width", "line-offset", "line-translate", "line-translate-anchor", "line-miter-limit",
        "line-round-limit", "line-sort-key", "circle-blur", "circle-pitch-scale", "circle-pitch-alignment",
        "circle-translate", "circle-translate-anchor", "circle-sort-key", "text-halo-blur", "text-translate",
        "text-translate-anchor", "text-letter-spacing", "text-line-height", "text-max-width", "text-max-angle",
        "text-padding", "text-allow-overlap", "text-ignore-placement", "text-optional", "text-justify",
        "text-keep-upright", "text-rotation-alignment", "text-pitch-alignment", "text-variable-anchor",
        "text-radial-offset", "text-rotate", "text-writing-mode", "symbol-spacing", "symbol-sort-key",
        "symbol-z-order", "symbol-avoid-edges",
    };
    return names;
}

StyleLayerType layerType(const std::string& type) {
    if (type == "background") return StyleLayerType::Background;
    if (type == "fill") return StyleLayerType::Fill;
    if (type == "line") return StyleLayerType::Line;
    if (type == "circle") return StyleLayerType::Circle;
    if (type == "symbol") return StyleLayerType::Symbol;
    // One layer of another type, such as a raster layer, makes the whole style unreadable instead
    // of leaving a gap in the map.
    refuse(QStringLiteral("layer type \"%1\" is not drawn").arg(QString::fromStdString(type)));
}

QString textOf(const Json& j) {
    return QString::fromStdString(j.get<std::string>());
}

// Values of different kinds are never equal: the number 1 does not match the text "1". Two missing
// values are equal, so comparing an absent property with null gives true.
bool sameValue(const StyleValue& a, const StyleValue& b) {
    if (a.index() != b.index()) return false;
    return a == b;
}

// Orders two numbers or two texts, and texts by their character codes with case counting. Mixed
// kinds and kinds without an order give nullopt, which evaluate turns into false.
std::optional<int> compare(const StyleValue& a, const StyleValue& b) {
    if (const auto* x = std::get_if<double>(&a))
        if (const auto* y = std::get_if<double>(&b)) return *x < *y ? -1 : *x > *y ? 1 : 0;
    if (const auto* x = std::get_if<QString>(&a))
        if (const auto* y = std::get_if<QString>(&b)) return x->compare(*y) < 0 ? -1 : *x == *y ? 0 : 1;
    return std::nullopt;
}

// Only the boolean true counts; a number such as 1 or a non-empty text does not.
bool truthy(const StyleValue& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    return false;
}

// The explicit return type is needed: std::visit wants the same type back for every kind of tile
// value.
StyleValue fromTile(const MapValue& v) {
    return std::visit([](const auto& x) -> StyleValue { return x; }, v);
}

// Blends two values of the same kind: widths 2 and 6 at t 0.25 give 2 + 4 * 0.25 = 3. Lists blend
// item by item if their lengths agree. Pairs that cannot be blended keep the first value until t
// reaches 1.
StyleValue lerp(const StyleValue& a, const StyleValue& b, double t) {
    if (const auto* x = std::get_if<double>(&a))
        if (const auto* y = std::get_if<double>(&b)) return *x + (*y - *x) * t;
    if (const auto* x = std::get_if<QColor>(&a))
        if (const auto* y = std::get_if<QColor>(&b)) {
            // Each channel is mixed by itself, alpha included, without weighting the colour by its
            // alpha.
            const auto mix = [t](float p, float q) { return p + (q - p) * float(t); };
            return QColor::fromRgbF(mix(x->redF(), y->redF()), mix(x->greenF(), y->greenF()),
                                    mix(x->blueF(), y->blueF()), mix(x->alphaF(), y->alphaF()));
        }
    if (const auto* x = std::get_if<std::vector<double>>(&a))
        if (const auto* y = std::get_if<std::vector<double>>(&b); y && y->size() == x->size()) {
            std::vector<double> out(x->size());
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*x)[i] + ((*y)[i] - (*x)[i]) * t;
            return out;
        }
    return t < 1 ? a : b;
}

// Use one Reader for one document: the address is the base for its relative links, and the count
// of expression parts adds up over all its layers.
class Reader {
public:
    explicit Reader(QUrl address) : m_address(std::move(address)) {}

    VectorStyle style(const Json& doc) {
        if (!doc.is_object()) refuse("not a style document");
        if (!doc.contains("version") || !doc["version"].is_number() || doc["version"].get<double>() != 8)
            refuse("not a version 8 style");
        VectorStyle style;
        if (doc.contains("name") && doc["name"].is_string()) style.name = textOf(doc["name"]);
        // A missing key counts as empty, so a style made of background layers alone may leave out
        // its sources. value returns a copy, which the const reference keeps alive.
        const Json& sources = doc.value("sources", Json::object());
        const Json& layers = doc.value("layers", Json::array());
        if (!sources.is_object() || !layers.is_array()) refuse("sources or layers of the wrong kind");
        if (int(sources.size()) > map_style::kMaxSources) refuse("too many sources");
        if (int(layers.size()) > map_style::kMaxLayers) refuse("too many layers");
        for (const auto& [name, source] : sources.items()) {
            // Other kinds of source are skipped, not refused. Only a layer that draws from one is
            // refused, in readLayer.
            if (!source.is_object() || source.value("type", "") != "vector") continue;
            style.sources.push_back(readSource(QString::fromStdString(name), source));
        }
        for (const Json& layer : layers) style.layers.push_back(readLayer(layer, style));
        return style;
    }

    StyleSource readSource(const QString& name, const Json& j) {
        StyleSource source;
        source.name = name;
        // A tile list wins over "url". With just a "url" the source has no tile addresses yet;
        // readTileDescription can fill them in from the document found there.
        if (j.contains("tiles")) {
            if (!j["tiles"].is_array() || j["tiles"].empty() || j["tiles"].size() > 8) refuse("bad tile list");
            for (const Json& t : j["tiles"]) {
                if (!t.is_string()) refuse("bad tile address");
                source.tiles << resolved(textOf(t));
            }
        } else if (j.contains("url") && j["url"].is_string()) {
            source.url = QUrl(resolved(textOf(j["url"])));
        } else {
            refuse(QStringLiteral("source \"%1\" names no tiles").arg(name));
        }
        zooms(j, source);
        if (j.contains("tileSize")) {
            if (!j["tileSize"].is_number_integer()) refuse("bad tile size");
            const int size = j["tileSize"].get<int>();
            if (size != 256 && size != 512) refuse("bad tile size");
            source.tileSize = size;
        }
        // tms rows are counted from the south, which tileUrl allows for. Any other scheme text is
        // taken as the usual order from the north.
        source.tms = j.value("scheme", "xyz") == "tms";
        return source;
    }

    // Keeps the source's present limits where a key is missing, clamps the others to 0 to 22 and
    // cuts off fractions: 14.7 becomes 14. The minimum is set first because the maximum is raised
    // to it, so 10 and 5 give 10 and 10.
    static void zooms(const Json& j, StyleSource& source) {
        const auto zoom = [&j](const char* key, int otherwise) {
            if (!j.contains(key)) return otherwise;
            if (!j[key].is_number()) refuse("bad source zoom");
            return int(std::clamp(j[key].get<double>(), 0.0, 22.0));
        };
        source.minZoom = zoom("minzoom", source.minZoom);
        source.maxZoom = std::max(source.minZoom, zoom("maxzoom", source.maxZoom));
    }

    // For example "tiles/{z}/{x}/{y}.pbf" is resolved as "tiles/zz-z-zz/zz-x-zz/zz-y-zz.pbf" and
    // then gets its braces back. The marks use letters and hyphens alone, which resolving leaves
    // as they are.
    QString resolved(QString address) const {
        // The templates' braces would be escaped in an address: they stand aside while it is resolved.
        static const std::pair<const char*, const char*> marks[] = {{"{z}", "zz-z-zz"}, {"{x}", "zz-x-zz"}, {"{y}", "zz-y-zz"}};
        for (const auto& [brace, mark] : marks) address.replace(QLatin1String(brace), QLatin1String(mark));
        const QUrl url = m_address.resolved(QUrl(address));
        // Tested after resolving, so a relative address is judged by the scheme it takes over from
        // the document.
        if (url.scheme() != u"http" && url.scheme() != u"https") refuse("a tile address that is not http");
        QString text = url.toString();
        for (const auto& [brace, mark] : marks) text.replace(QLatin1String(mark), QLatin1String(brace));
        return text;
    }

    StyleLayer readLayer(const Json& j, const VectorStyle& style) {
        if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) refuse("bad layer");
        StyleLayer layer;
        layer.id = j.contains("id") && j["id"].is_string() ? textOf(j["id"]) : QString();
        layer.type = layerType(j["type"].get<std::string>());
        if (layer.type != StyleLayerType::Background) {
            if (!j.contains("source") || !j["source"].is_string()) refuse("a layer without a source");
            const QString name = textOf(j["source"]);
            // Looks up the index among the sources already read. A source that style skipped is
            // not among them, so it ends in the refusal below.
            for (std::size_t i = 0; i < style.sources.size(); ++i)
                if (style.sources[i].name == name) layer.source = int(i);
            if (layer.source < 0) refuse(QStringLiteral("layer \"%1\" draws from no vector source").arg(layer.id));
            if (!j.contains("source-layer") || !j["source-layer"].is_string()) refuse("a layer without a source layer");
            layer.sourceLayer = textOf(j["source-layer"]);
        }
        if (j.contains("minzoom")) layer.minZoom = number(j["minzoom"]);
        if (j.contains("maxzoom")) layer.maxZoom = number(j["maxzoom"]);
        if (j.contains("filter")) layer.filter = filter(j["filter"], 0);
        for (const char* part : {"layout", "paint"}) {
            if (!j.contains(part)) continue;
            const Json& props = j[part];
            if (!props.is_object()) refuse("bad properties");
            // The first letter tells the two groups apart: "layout" starts with an l and "paint"
            // does not.
            for (const auto& [name, value] : props.items()) property(layer, QString::fromStdString(name), value, *part == 'l');
        }
        return layer;
    }

    static double number(const Json& j) {
        if (!j.is_number()) refuse("a number expected");
        return j.get<double>();
    }

    // The order of the tests matters: special cases, the table, refusals for missing pictures,
    // names to ignore, and at last the refusal of unknown names.
    void property(StyleLayer& layer, const QString& name, const Json& value, bool layout) {
        if (layout && name == u"visibility") {
            // Only "none" hides a layer; any other value leaves it visible.
            layer.visible = value != "none";
            return;
        }
        if (layout && name == u"text-font") {
            // The program's own typeface draws every label; only the weight is taken from the font's name.
            if (!value.is_array()) refuse("bad text font");
            // One font in the list is enough, and case does not count, so "Semibold" makes the
            // label bold as well.
            for (const Json& font : value)
                if (font.is_string() && textOf(font).contains(QStringLiteral("Bold"), Qt::CaseInsensitive))
                    layer.boldText = true;
            return;
        }
        for (const PropertyInfo& info : kProperties)
            if (name == QLatin1String(info.name)) {
                // Catches a known name in the wrong place, such as "text-size" under "paint" or on
                // a line layer.
                if (info.type != layer.type || info.layout != layout) refuse(QStringLiteral("\"%1\" out of place").arg(name));
                layer.properties[std::size_t(info.id)] = compile(value, info.want, 0);
                return;
            }
        // Must stay above the test for "icon-", which would otherwise let "icon-image" pass and be
        // silently dropped.
        if (name.endsWith(u"-pattern") || name == u"icon-image" || name == u"line-gradient")
            refuse(QStringLiteral("\"%1\" needs pictures this reader does not draw").arg(name));
        if (name.startsWith(u"icon-") || finishingTouches().contains(name)) return;
        refuse(QStringLiteral("property \"%1\" is not known").arg(name));
    }

    // ---- Values ----

    void count(int depth) {
        // The depth limit bounds the recursion of the reader and so the depth of the trees that
        // evaluate walks. The second limit bounds the size of the whole style, since m_nodes is
        // never set back between layers.
        if (depth > map_style::kMaxDepth) refuse("an expression nested too deep");
        if (++m_nodes > map_style::kMaxNodes) refuse("too many expression parts");
    }

    // Leaves op as a new StyleExpression has it, which must be Literal for evaluate to return the
    // stored value.
    static StyleExpression constant(StyleValue value) {
        StyleExpression e;
        e.literal = std::move(value);
        return e;
    }

    // Sets perFeature when the operation reads the feature itself or an argument does. Zoom alone
    // does not set it. Arguments added after this call are not seen here, so such callers pass the
    // result through finish.
    static StyleExpression node(Op op, std::vector<StyleExpression> args = {}) {
        StyleExpression e;
        e.op = op;
        e.args = std::move(args);
        for (const StyleExpression& a : e.args) e.perFeature = e.perFeature || a.perFeature;
        if (op == Op::Get || op == Op::Has || op == Op::GeometryType || op == Op::Id) e.perFeature = true;
        return e;
    }

    // The wanted kind matters only for texts: where a colour is wanted the text is parsed now, so
    // a bad colour is refused on loading. Null becomes the empty value, and a list may hold
    // numbers only.
    StyleValue literal(const Json& j, Want want) {
        if (j.is_null()) return std::monostate{};
        if (j.is_boolean()) return j.get<bool>();
        if (j.is_number()) return j.get<double>();
        if (j.is_string()) {
            const QString text = textOf(j);
            if (want == Want::Colour) {
                const auto c = map_style::colour(text);
                if (!c) refuse(QStringLiteral("\"%1\" is not a colour").arg(text));
                return *c;
            }
            return text;
        }
        if (j.is_array()) {
            if (j.size() > std::size_t(map_style::kMaxStops)) refuse("too long a list");
            std::vector<double> numbers;
            for (const Json& n : j) numbers.push_back(number(n));
            return numbers;
        }
        refuse("a value of an unknown kind");
    }

    // A text with {key} tokens: the tokens are the feature's values.
    StyleExpression tokens(const QString& text, int depth) {
        // "{name} ({ele})" becomes a Concat of name, " (", ele and ")". A token whose property the
        // feature lacks adds an empty text.
        static const QRegularExpression token(QStringLiteral("\\{([^{}]+)\\}"));
        std::vector<StyleExpression> parts;
        qsizetype at = 0;
        for (auto it = token.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedStart() > at) parts.push_back(constant(text.mid(at, m.capturedStart() - at)));
            // The nodes made here do not pass through compile, so they are counted by hand against
            // the limit.
            count(depth + 1);
            StyleExpression get = node(Op::Get);
            get.key = m.captured(1);
            parts.push_back(node(Op::ToString, {std::move(get)}));
            at = m.capturedEnd();
        }
        // parts is filled only when a token is found, so an empty list means plain text, which
        // stays a simple constant.
        if (parts.empty()) return constant(text);
        if (at < text.size()) parts.push_back(constant(text.mid(at)));
        return node(Op::Concat, std::move(parts));
    }

    // The shape decides the reading: an object is an old-style function, and a list that starts
    // with a text is an expression. For a line's dashes, [2, 1] is a plain list of numbers, while
    // ["get", "x"] is an expression. Strings are searched for tokens only where a text field is
    // wanted.
    StyleExpression compile(const Json& j, Want want, int depth) {
        count(depth);
        if (j.is_object()) return function(j, want, depth);
        if (j.is_array() && !j.empty() && j[0].is_string()) return expression(j, want, depth);
        if (j.is_array() && want != Want::Numbers) refuse("a list where none belongs");
        if (want == Want::TextField && j.is_string()) return tokens(textOf(j), depth);
        return constant(literal(j, want));
    }

    // The older function form: {"stops": [[in, out], ...], "base", "type", "property", "default"}.
    StyleExpression function(const Json& j, Want want, int depth) {
        const Json& stops = j.value("stops", Json());
        if (!stops.is_array() || stops.empty() || int(stops.size()) > map_style::kMaxStops) refuse("bad stops");
        // The input is the named property of the feature or, without one, the zoom.
        StyleExpression input;
        if (j.contains("property")) {
            if (!j["property"].is_string()) refuse("bad function property");
            input = node(Op::Get);
            input.key = textOf(j["property"]);
        } else {
            input = node(Op::Zoom);
        }
        // Kinds that can be blended default to "exponential", the others to "interval", so a line
        // width glides between its stops while a line cap jumps.
        const bool continuous = want == Want::Colour || want == Want::Number || want == Want::Numbers;
        const std::string type = j.value("type", continuous ? "exponential" : "interval");
        StyleExpression out;
        if (type == "categorical") {
            // Laid out as evaluate expects for Match: the input first, then one result for each
            // entry in labels, and the fallback last. Without a "default" an unmatched input gives
            // the empty value.
            out = node(Op::Match, {std::move(input)});
            for (const Json& stop : stops) {
                if (!stop.is_array() || stop.size() != 2 || stop[0].is_object() || stop[0].is_array()) refuse("bad stop");
                out.labels.push_back({literal(stop[0], Want::Any)});
                out.args.push_back(compileStop(stop[1], want, depth));
            }
            out.args.push_back(j.contains("default") ? compile(j["default"], want, depth + 1) : constant(std::monostate{}));
        } else if (type == "exponential" || type == "interval") {
            // stops[i] goes with args[i + 1], since args[0] is the input. The stops [[5, 1], [10,
            // 4]] with base 1 give 1 + 3 * 0.4 = 2.2 at zoom 7.
            out = node(type == "interval" ? Op::Step : Op::Interpolate, {std::move(input)});
            out.base = j.contains("base") ? number(j["base"]) : 1;
            for (const Json& stop : stops) {
                if (!stop.is_array() || stop.size() != 2 || !stop[0].is_number()) refuse("bad stop");
                out.stops.push_back(stop[0].get<double>());
                out.args.push_back(compileStop(stop[1], want, depth));
            }
            // evaluate searches the stops in ascending order. Equal neighbours pass this test.
            if (!std::is_sorted(out.stops.begin(), out.stops.end())) refuse("stops out of order");
        } else {
            refuse(QStringLiteral("function type \"%1\" is not read").arg(QString::fromStdString(type)));
        }
        out.perFeature = j.contains("property");
        return out;
    }

    // Refuses a nested function or expression as a stop's output; numbers, texts and plain lists
    // of numbers go on to compile.
    StyleExpression compileStop(const Json& value, Want want, int depth) {
        if (value.is_object() || (value.is_array() && !value.empty() && value[0].is_string()))
            refuse("a stop value that is not a constant");
        return compile(value, want, depth + 1);
    }

    std::vector<StyleExpression> rest(const Json& j, Want want, int depth, std::size_t from = 1) {
        std::vector<StyleExpression> args;
        for (std::size_t i = from; i < j.size(); ++i) args.push_back(compile(j[i], want, depth + 1));
        return args;
    }

    // The limits leave out the operator's name, so ["==", a, b] has three entries and passes for
    // exactly two arguments.
    void arity(const Json& j, std::size_t low, std::size_t high) {
        if (j.size() < low + 1 || j.size() > high + 1) refuse("wrong number of arguments");
    }

    StyleExpression expression(const Json& j, Want want, int depth) {
        // compile and filter have both checked that the first entry is a text before they call
        // this.
        const std::string op = j[0].get<std::string>();
        // Takes the form with a key alone; a second argument naming an object to look in is
        // refused.
        const auto keyed = [&](Op kind) {
            arity(j, 1, 1);
            if (!j[1].is_string()) refuse("a key that is not a text");
            StyleExpression e = node(kind);
            e.key = textOf(j[1]);
            return e;
        };
        if (op == "literal") {
            arity(j, 1, 1);
            // literal does not look for tokens, so ["literal", "{name}"] keeps its braces as plain
            // text.
            return constant(literal(j[1], want == Want::TextField ? Want::Text : want));
        }
        if (op == "get") return keyed(Op::Get);
        if (op == "has") return keyed(Op::Has);
        if (op == "geometry-type" || op == "id" || op == "zoom") {
            arity(j, 0, 0);
            return node(op == "zoom" ? Op::Zoom : op == "id" ? Op::Id : Op::GeometryType);
        }
        static const std::pair<const char*, Op> comparisons[] = {
            {"==", Op::Equal}, {"!=", Op::NotEqual}, {"<", Op::Less}, {"<=", Op::LessOrEqual},
            {">", Op::Greater}, {">=", Op::GreaterOrEqual}};
        for (const auto& [name, kind] : comparisons)
            if (op == name) {
                arity(j, 2, 2);
                // The operands are read as Any, so a text such as "red" is compared as text and
                // not turned into a colour.
                return node(kind, rest(j, Want::Any, depth));
            }
        if (op == "all" || op == "any") return node(op == "all" ? Op::All : Op::Any, rest(j, Want::Bool, depth));
        if (op == "!") {
            arity(j, 1, 1);
            return node(Op::Not, {compile(j[1], Want::Bool, depth + 1)});
        }
        if (op == "in") {
            arity(j, 2, 2);
            const Json& list = j[2];
            // Only a literal list can be searched; the form that looks for a piece of text inside
            // another is refused.
            if (!list.is_array() || list.size() != 2 || list[0] != "literal" || !list[1].is_array()) refuse("bad list of in");
            StyleExpression e = node(Op::In, {compile(j[1], Want::Any, depth + 1)});
            // evaluate reads labels[0] without a test, so the entry must exist even for an empty
            // list, which matches nothing.
            e.labels.emplace_back();
            for (const Json& v : list[1]) e.labels.back().push_back(literal(v, Want::Any));
            return e;
        }
        if (op == "match") {
            // The smallest form is ["match", input, label, output, fallback] with five entries,
            // and each further pair adds two, so the length is always odd.
            if (j.size() < 5 || j.size() % 2 != 1) refuse("bad match");
            StyleExpression e = node(Op::Match, {compile(j[1], Want::Any, depth + 1)});
            // The bound keeps the last entry out of the pairs: with five entries i takes just the
            // value 2, and entry 4 is the fallback.
            for (std::size_t i = 2; i + 1 < j.size(); i += 2) {
                std::vector<StyleValue> labels;
                if (j[i].is_array()) {
                    for (const Json& v : j[i]) labels.push_back(literal(v, Want::Any));
                } else {
                    labels.push_back(literal(j[i], Want::Any));
                }
                e.labels.push_back(std::move(labels));
                e.args.push_back(compile(j[i + 1], want, depth + 1));
            }
            e.args.push_back(compile(j[j.size() - 1], want, depth + 1));
            // The outputs were added after node had run, so perFeature has to be worked out again.
            return finish(std::move(e));
        }
        if (op == "case") {
            // The smallest form is ["case", condition, output, fallback], and each further pair
            // adds two, so the length is always even.
            if (j.size() < 4 || j.size() % 2 != 0) refuse("bad case");
            std::vector<StyleExpression> args;
            for (std::size_t i = 1; i < j.size(); ++i)
                args.push_back(compile(j[i], i % 2 == 1 && i + 1 < j.size() ? Want::Bool : want, depth + 1));
            return node(Op::Case, std::move(args));
        }
        if (op == "coalesce") return node(Op::Coalesce, rest(j, want, depth));
        if (op == "interpolate" || op == "step") {
            const bool step = op == "step";
            // Both forms have it at place 3: "step" puts its input and first output before it,
            // "interpolate" its method and input.
            const std::size_t first = 3;  // the first stop's input
            // The length test must come first, because subtracting from a shorter unsigned length
            // would wrap around. "step" may have no stops at all, "interpolate" needs one or more.
            if (j.size() < (step ? 3u : 5u) || (j.size() - first) % 2 != 0 || int(j.size()) > 2 * map_style::kMaxStops + 4)
                refuse("bad stops");
            StyleExpression e;
            if (step) {
                e = node(Op::Step, {compile(j[1], Want::Number, depth + 1), compile(j[2], want, depth + 1)});
                // Gives the output below the first real stop a stop of its own, so that stops[i]
                // goes with args[i + 1] here as well.
                e.stops.push_back(-std::numeric_limits<double>::infinity());
            } else {
                const Json& how = j[1];
                double base = 1;
                if (!how.is_array() || how.empty()) refuse("bad interpolation");
                // A base of 1 is the same as linear. Other methods, such as bezier curves, are
                // refused.
                if (how[0] == "exponential" && how.size() == 2) base = number(how[1]);
                else if (how[0] != "linear" || how.size() != 1) refuse("an interpolation this reader does not do");
                e = node(Op::Interpolate, {compile(j[2], Want::Number, depth + 1)});
                e.base = base;
            }
            for (std::size_t i = first; i + 1 < j.size(); i += 2) {
                e.stops.push_back(number(j[i]));
                e.args.push_back(compile(j[i + 1], want, depth + 1));
            }
            if (!std::is_sorted(e.stops.begin(), e.stops.end())) refuse("stops out of order");
            return finish(std::move(e));
        }
        if (op == "to-string" || op == "upcase" || op == "downcase") {
            arity(j, 1, 1);
            return node(op == "to-string" ? Op::ToString : op == "upcase" ? Op::Upcase : Op::Downcase,
                        {compile(j[1], Want::Any, depth + 1)});
        }
        if (op == "to-number") {
            if (j.size() < 2) refuse("bad to-number");
            return node(Op::ToNumber, rest(j, Want::Any, depth));
        }
        if (op == "concat") return node(Op::Concat, rest(j, Want::Any, depth));
        refuse(QStringLiteral("expression \"%1\" is not read").arg(QString::fromStdString(op)));
    }

    // Only ever turns perFeature on, so it may be called again after more arguments are added.
    static StyleExpression finish(StyleExpression e) {
        for (const StyleExpression& a : e.args) e.perFeature = e.perFeature || a.perFeature;
        return e;
    }

    // Filters come in the older form (["==", "class", "sea"], ["in", "$type", ...], ["!has", "name"]) and as
    // expressions; the two mix inside "all" and "any".
    StyleExpression filter(const Json& j, int depth) {
        // Counts the filter's own node. When the filter turns out to be an expression, expression
        // is called directly, so the node is not counted twice.
        count(depth);
        if (j.is_boolean()) return constant(j.get<bool>());
        if (!j.is_array() || j.empty() || !j[0].is_string()) refuse("bad filter");
        const std::string op = j[0].get<std::string>();
        // "none" is built as Not around Any. Without any parts "all" and "none" are true and "any"
        // is false.
        if (op == "all" || op == "any" || op == "none") {
            std::vector<StyleExpression> parts;
            for (std::size_t i = 1; i < j.size(); ++i) parts.push_back(filter(j[i], depth + 1));
            StyleExpression e = node(op == "all" ? Op::All : Op::Any, std::move(parts));
            return op == "none" ? node(Op::Not, {std::move(e)}) : e;
        }
        if (op == "!") {
            arity(j, 1, 1);
            return node(Op::Not, {filter(j[1], depth + 1)});
        }
        // In the older form the second entry is a bare property name: ["==", "class", "sea"],
        // where an expression has ["get", "class"]. An operator not handled in this block still
        // goes on to expression.
        const bool legacy = j.size() >= 2 && j[1].is_string();
        if (legacy) {
            static const std::pair<const char*, Op> comparisons[] = {
                {"==", Op::Equal}, {"!=", Op::NotEqual}, {"<", Op::Less}, {"<=", Op::LessOrEqual},
                {">", Op::Greater}, {">=", Op::GreaterOrEqual}};
            for (const auto& [name, kind] : comparisons)
                if (op == name) {
                    arity(j, 2, 2);
                    // The right-hand side is always a constant here, never a property name.
                    return node(kind, {legacyKey(j[1]), constant(literal(j[2], Want::Any))});
                }
            if (op == "in" || op == "!in") {
                if (int(j.size()) > map_style::kMaxStops + 2) refuse("too long a list");
                StyleExpression e = node(Op::In, {legacyKey(j[1])});
                e.labels.emplace_back();
                for (std::size_t i = 2; i < j.size(); ++i) e.labels.back().push_back(literal(j[i], Want::Any));
                // "!in" is also true for a feature that lacks the property, because the empty
                // value matches none of the texts or numbers listed.
                return op == "in" ? e : node(Op::Not, {std::move(e)});
            }
            if (op == "has" || op == "!has") {
                arity(j, 1, 1);
                StyleExpression e = node(Op::Has);
                e.key = textOf(j[1]);
                return op == "has" ? e : node(Op::Not, {std::move(e)});
            }
        }
        return expression(j, Want::Bool, depth);
    }

    StyleExpression legacyKey(const Json& key) {
        const QString name = textOf(key);
        // "$type" and "$id" stand for the feature's shape and id; every other name is looked up
        // among its properties.
        if (name == u"$type") return node(Op::GeometryType);
        if (name == u"$id") return node(Op::Id);
        StyleExpression e = node(Op::Get);
        e.key = name;
        return e;
    }

private:
    QUrl m_address;
    // Counts over the whole document, so many small expressions reach the limit just as one large
    // one does.
    int m_nodes = 0;
};

QString numberText(double d) {
    // Whole numbers are written without a fraction or exponent, so a height of 120.0 reads "120".
    // The size test comes before the cast, which keeps the value within the range of qint64.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15) return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

}  // namespace

// Arguments are used without counting them, so a tree has to be built the way Reader builds it. A
// value that is not there comes back as std::monostate, which callers can replace with a default.
StyleValue StyleExpression::evaluate(const StyleInput& in) const {
    switch (op) {
        case Op::Literal: return literal;
        case Op::Get: {
            // Happens where there is nothing to look in, for example when only the zoom is given.
            if (!in.layer || !in.feature) return std::monostate{};
            const MapValue* v = in.layer->value(*in.feature, key);
            return v ? fromTile(*v) : StyleValue{};
        }
        case Op::Has: return in.layer && in.feature && in.layer->value(*in.feature, key) != nullptr;
        case Op::GeometryType:
            if (!in.feature) return std::monostate{};
            switch (in.feature->kind) {
                case GeometryKind::Point: return QStringLiteral("Point");
                case GeometryKind::Line: return QStringLiteral("LineString");
                case GeometryKind::Polygon: return QStringLiteral("Polygon");
                case GeometryKind::Unknown: break;
            }
            return std::monostate{};
        case Op::Id:
            if (!in.feature || !in.feature->id) return std::monostate{};
            return *in.feature->id;
        case Op::Zoom: return in.zoom;
        case Op::Equal: return sameValue(args[0].evaluate(in), args[1].evaluate(in));
        case Op::NotEqual: return !sameValue(args[0].evaluate(in), args[1].evaluate(in));
        case Op::Less:
        case Op::LessOrEqual:
        case Op::Greater:
        case Op::GreaterOrEqual: {
            const auto c = compare(args[0].evaluate(in), args[1].evaluate(in));
            // Values that cannot be ordered make all four comparisons false, so "<" and ">=" can
            // both fail for the same pair.
            if (!c) return false;
            if (op == Op::Less) return *c < 0;
            if (op == Op::LessOrEqual) return *c <= 0;
            if (op == Op::Greater) return *c > 0;
            return *c >= 0;
        }
        case Op::All:
            for (const StyleExpression& a : args)
                if (!truthy(a.evaluate(in))) return false;
            return true;
        case Op::Any:
            for (const StyleExpression& a : args)
                if (truthy(a.evaluate(in))) return true;
            return false;
        case Op::Not: return !truthy(args[0].evaluate(in));
        case Op::In: {
            const StyleValue v = args[0].evaluate(in);
            for (const StyleValue& label : labels[0])
                if (sameValue(v, label)) return true;
            return false;
        }
        case Op::Match: {
            const StyleValue v = args[0].evaluate(in);
            // The first matching label wins. labels[i] belongs to args[i + 1] because args[0] is
            // the input, and the last argument is the fallback.
            for (std::size_t i = 0; i < labels.size(); ++i)
                for (const StyleValue& label : labels[i])
                    if (sameValue(v, label)) return args[i + 1].evaluate(in);
            return args.back().evaluate(in);
        }
        case Op::Case:
            // Conditions and outputs alternate; the bound leaves out the last argument, which is
            // the fallback.
            for (std::size_t i = 0; i + 1 < args.size(); i += 2)
                if (truthy(args[i].evaluate(in))) return args[i + 1].evaluate(in);
            return args.back().evaluate(in);
        case Op::Coalesce:
            for (const StyleExpression& a : args) {
                StyleValue v = a.evaluate(in);
                // Only a missing value is passed over; an empty text, zero or false is returned.
                if (!std::holds_alternative<std::monostate>(v)) return v;
            }
            return std::monostate{};
        case Op::Interpolate: {
            const StyleValue input = args[0].evaluate(in);
            const auto* x = std::get_if<double>(&input);
            if (!x) return std::monostate{};
            // At or beyond either end the outermost output holds; nothing is extrapolated.
            if (*x <= stops.front()) return args[1].evaluate(in);
            if (*x >= stops.back()) return args.back().evaluate(in);
            // For an input between the outer stops this ends with stops[i - 1] <= x < stops[i].
            std::size_t i = 1;
            while (i < stops.size() && stops[i] <= *x) ++i;
            const double lo = stops[i - 1];
            const double hi = stops[i];
            const double span = hi - lo;
            double t = span > 0 ? (*x - lo) / span : 1;
            // The exponential curve: with base 2, stops 10 and 12 and input 11, t is (2 - 1) / (4
            // - 1) = 1/3 where linear gives 1/2. Base 1 has to stay out, as it would divide zero
            // by zero.
            if (base != 1 && span > 0 && base > 0) t = (std::pow(base, *x - lo) - 1) / (std::pow(base, span) - 1);
            // args is shifted by one against stops, so args[i] is the output of the lower stop and
            // args[i + 1] that of the upper.
            return lerp(args[i].evaluate(in), args[i + 1].evaluate(in), std::clamp(t, 0.0, 1.0));
        }
        case Op::Step: {
            const StyleValue input = args[0].evaluate(in);
            const auto* x = std::get_if<double>(&input);
            // Ends at the last stop not above the input: with stops at minus infinity, 10 and 14,
            // input 12 picks 1 and so args[2]. An input that is not a number, or lies below every
            // stop, takes the first output.
            std::size_t pick = 0;
            if (x)
                for (std::size_t i = 0; i < stops.size(); ++i)
                    if (stops[i] <= *x) pick = i;
            return args[pick + 1].evaluate(in);
        }
        case Op::ToString: return map_style::text(args[0].evaluate(in));
        case Op::ToNumber:
            // The first argument that can be read as a number wins. Texts that do not parse and
            // missing values are passed over, and 0 is the last resort.
            for (const StyleExpression& a : args) {
                const StyleValue v = a.evaluate(in);
                if (const auto* d = std::get_if<double>(&v)) return *d;
                if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
                if (const auto* s = std::get_if<QString>(&v)) {
                    bool ok = false;
                    const double d = s->toDouble(&ok);
                    if (ok) return d;
                }
            }
            return 0.0;
        case Op::Concat: {
            QString out;
            for (const StyleExpression& a : args) out += map_style::text(a.evaluate(in));
            return out;
        }
        case Op::Upcase: return map_style::text(args[0].evaluate(in)).toUpper();
        case Op::Downcase: return map_style::text(args[0].evaluate(in)).toLower();
    }
    return std::monostate{};
}

QUrl StyleSource::tileUrl(int z, int x, int y) const {
    if (tiles.isEmpty()) return {};
    // Turns the row around for schemes counted from the south: at zoom 3 there are 8 rows, so row
    // 2 becomes 8 - 1 - 2 = 5.
    const int row = tms ? (1 << z) - 1 - y : y;
    // Spreads tiles over the addresses but always gives the same tile the same one: with three
    // addresses, x 5 and y 2 give 7 % 3 = 1. The unsigned sum keeps the index from being negative.
    QString address = tiles[(quint32(x) + quint32(y)) % quint32(tiles.size())];
    address.replace(QStringLiteral("{z}"), QString::number(z))
        .replace(QStringLiteral("{x}"), QString::number(x))
        .replace(QStringLiteral("{y}"), QString::number(row));
    return QUrl(address);
}

namespace map_style {

std::optional<VectorStyle> read(const QByteArray& text, const QUrl& address, QString* error) {
    try {
        // Tested before parsing, so an oversized text costs no parsing work.
        if (text.size() > kMaxBytes) refuse("style too large");
        const std::optional<Json> doc = json::parse(text);
        if (!doc) refuse("not JSON, or nested too deep");
        return Reader(address).style(*doc);
    } catch (const Refused& refused) {
        if (error) *error = QString::fromStdString(refused.what());
    } catch (const Json::exception& bad) {
        // Covers values of the wrong kind that the Reader does not test by hand, such as a number
        // as a source's "type"; the JSON library throws for those.
        if (error) *error = QString::fromLatin1(bad.what());
    }
    return std::nullopt;
}

// source is both input and output: it supplies the name, the tile size and any zoom limit the
// description leaves out. It is replaced only after everything was read, so on failure it is
// unchanged.
bool readTileDescription(const QByteArray& text, const QUrl& address, StyleSource& source, QString* error) {
    try {
        if (text.size() > kMaxBytes) refuse("tile description too large");
        const std::optional<Json> doc = json::parse(text);
        if (!doc || !doc->is_object() || !doc->contains("tiles")) refuse("not a tile description");
        Json copy = *doc;
        copy.erase("url");
        StyleSource described = Reader(address).readSource(source.name, copy);
        // The style's tile size stands, even if the description names one.
        described.tileSize = source.tileSize;
        if (!doc->contains("minzoom")) described.minZoom = source.minZoom;
        if (!doc->contains("maxzoom")) described.maxZoom = source.maxZoom;
        source = std::move(described);
        return true;
    } catch (const Refused& refused) {
        if (error) *error = QString::fromStdString(refused.what());
    } catch (const Json::exception& bad) {
        if (error) *error = QString::fromLatin1(bad.what());
    }
    return false;
}

std::optional<QColor> colour(const QString& given) {
    const QString text = given.trimmed().toLower();
    if (text.startsWith(u'#')) {
        const QString hex = text.mid(1);
        bool ok = false;
        const uint v = hex.toUInt(&ok, 16);
        if (!ok) return std::nullopt;
        // Doubles a hex digit by multiplying by 17, counting places from the right: "#fa0" gives
        // 255, 170 and 0.
        const auto nibble = [v](int at) { return int((v >> (4 * at)) & 0xF) * 17; };
        switch (hex.size()) {
            case 3: return QColor(nibble(2), nibble(1), nibble(0));
            case 4: return QColor(nibble(3), nibble(2), nibble(1), nibble(0));
            case 6: return QColor(int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF);
            // Alpha comes last here, while Qt's own reading of eight digits expects it first, so
            // the parts are taken out by hand.
            case 8: return QColor(int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF);
            default: return std::nullopt;
        }
    }
    // Accepts the form with commas; values separated by spaces alone do not match.
    static const QRegularExpression function(
        QStringLiteral("^(rgba?|hsla?)\\(\\s*([-+0-9.%]+)\\s*,\\s*([-+0-9.%]+)\\s*,\\s*([-+0-9.%]+)\\s*(?:,\\s*([-+0-9.]+)\\s*)?\\)$"));
    if (const QRegularExpressionMatch m = function.match(text); m.hasMatch()) {
        const QString kind = m.captured(1);
        // The four-letter names, rgba and hsla, need an alpha, and rgb and hsl must not have one.
        if ((kind.size() == 4) != m.hasCaptured(5)) return std::nullopt;
        double part[4] = {0, 0, 0, 1};
        for (int i = 0; i < (m.hasCaptured(5) ? 4 : 3); ++i) {
            QString p = m.captured(i + 2);
            const bool percent = p.endsWith(u'%');
            if (percent) p.chop(1);
            bool ok = false;
            part[i] = p.toDouble(&ok);
            // The pattern lets through texts like "1.2.3"; the conversion is what rejects them.
            if (!ok || !std::isfinite(part[i])) return std::nullopt;
            // Brings percentages to the scale used below: 50% is 127.5 of 255 for rgb and 0.5 for
            // hsl.
            if (percent) part[i] = kind.startsWith(u"rgb") ? part[i] * 2.55 : part[i] / 100;
        }
        const double alpha = std::clamp(part[3], 0.0, 1.0);
        if (kind.startsWith(u"rgb"))
            return QColor::fromRgbF(float(std::clamp(part[0], 0.0, 255.0) / 255), float(std::clamp(part[1], 0.0, 255.0) / 255),
                                    float(std::clamp(part[2], 0.0, 255.0) / 255), float(alpha));
        // Wraps the hue into one turn before scaling it to 0 to 1. -30 becomes 330, and 390
        // becomes 30; the second fmod takes off the 360 that was added for negative angles.
        const double hue = std::fmod(std::fmod(part[0], 360) + 360, 360) / 360;
        return QColor::fromHslF(float(hue), float(std::clamp(part[1], 0.0, 1.0)), float(std::clamp(part[2], 0.0, 1.0)),
                                float(alpha));
    }
    static const QRegularExpression name(QStringLiteral("^[a-z]{3,24}$"));
    if (text == u"transparent") return QColor(0, 0, 0, 0);
    // Only plain lower-case words reach Qt's parser, so its other notations cannot get in this
    // way.
    if (name.match(text).hasMatch()) {
        const QColor named = QColor::fromString(text);
        if (named.isValid()) return named;
    }
    return std::nullopt;
}

// Infinite and undefined numbers count as missing, so the caller gets its default for them.
double number(const StyleValue& value, double otherwise) {
    if (const auto* d = std::get_if<double>(&value); d && std::isfinite(*d)) return *d;
    return otherwise;
}

QColor colourOf(const StyleValue& value, const QColor& otherwise) {
    if (const auto* c = std::get_if<QColor>(&value)) return *c;
    // A colour that a feature's property gave as text.
    if (const auto* s = std::get_if<QString>(&value))
        if (const auto c = colour(*s)) return *c;
    return otherwise;
}

// Missing values and lists of numbers give an empty text, so they leave no trace in a joined
// label. Colours are written as #AARRGGBB, with alpha first.
QString text(const StyleValue& value) {
    if (const auto* s = std::get_if<QString>(&value)) return *s;
    if (const auto* d = std::get_if<double>(&value)) return numberText(*d);
    if (const auto* b = std::get_if<bool>(&value)) return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto* c = std::get_if<QColor>(&value)) return c->name(QColor::HexArgb);
    return {};
}

}  // namespace map_style
