/*
 * Holds the built-in wallpaper tables, answers questions about a value's colours and name, and
 * keeps one all-chats value per session. Values are classified by their JSON type: an integer is
 * looked at as a colour and a string as an id in the tables, and whatever matches neither falls
 * back to the theme's background. A session's holder is made at the first request and starts a
 * detached read of the store; a choice made meanwhile marks the holder, so that the late read
 * leaves it alone.
 */
#include "ui/chat/wallpaper/wallpapers.h"

#include <QHash>
#include <QPointer>

#include "core/base/console.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/theme/app_colors.h"

namespace {

struct Doodle {
    const char* id;
    const char* name;
    QRgb light;  // 0: the theme's chat background
    QRgb dark;
};
// The ids are what gets stored for the account or a chat, so changing one here orphans the values
// already kept.
constexpr Doodle kDoodles[] = {
    {"zuli", "Zuli doodles", 0, 0},
    {"zuli-sky", "Zuli on sky", 0xFFE3ECF5, 0xFF0F1B27},
    {"zuli-mint", "Zuli on mint", 0xFFE6F2EC, 0xFF0F1E18},
    {"zuli-rose", "Zuli on rose", 0xFFF6E7EC, 0xFF24141A},
};

struct Gradient {
    const char* id;
    const char* name;
    QRgb lightTop, lightBottom, darkTop, darkBottom;
};
constexpr Gradient kGradients[] = {
    {"g-dawn", "Dawn", 0xFFFDE2C8, 0xFFF6C9D8, 0xFF3A2430, 0xFF1E1A2E},
    {"g-sea", "Sea", 0xFFD7EEF7, 0xFFB9D7F0, 0xFF10263A, 0xFF0E1726},
    {"g-meadow", "Meadow", 0xFFE6F4DF, 0xFFCDE9D9, 0xFF15291E, 0xFF0F1A16},
    {"g-lilac", "Lilac sky", 0xFFEDE7F6, 0xFFD5CCF2, 0xFF231E3D, 0xFF15131F},
    {"g-sunset", "Sunset", 0xFFFFE3B3, 0xFFF7B7A3, 0xFF3A2A16, 0xFF2A1616},
    {"g-mist", "Mist", 0xFFF3F4F6, 0xFFDDE1E7, 0xFF22252B, 0xFF121418},
};

struct Plain {
    const char* name;
    QRgb argb;
};
constexpr Plain kPlains[] = {
    {"Paper", 0xFFF1EEE7}, {"Sand", 0xFFF4EAD5}, {"Sky", 0xFFE3ECF5},    {"Mint", 0xFFE6F2EC},
    {"Rose", 0xFFF6E7EC},  {"Lilac", 0xFFEDE7F6}, {"Forest", 0xFF1B2A22}, {"Night", 0xFF20212B},
};

std::optional<QString> idOf(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

std::optional<QRgb> colourOf(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    const qint64 number = value.get<qint64>();
    // A number that does not fit 32 bits counts as no colour, so baseColour gives the chat
    // background for it.
    if (number < 0 || number > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<QRgb>(number);
}

const Doodle* doodle(const QString& id) {
    for (const Doodle& d : kDoodles)
        if (id == QLatin1String(d.id)) return &d;
    return nullptr;
}

const Gradient* gradient(const QString& id) {
    for (const Gradient& g : kGradients)
        if (id == QLatin1String(g.id)) return &g;
    return nullptr;
}

// The holders live with their sessions; the table keeps no session alive.
QHash<const Session*, QPointer<WallpaperHolder>>& holders() {
    // Keyed by address; the entry goes when its holder is destroyed.
    static QHash<const Session*, QPointer<WallpaperHolder>> table;
    return table;
}

// The pointers are taken by value because the coroutine goes on after its caller has returned,
// when either object may be gone.
QCoro::Task<void> readAll(QPointer<Session> session, QPointer<WallpaperHolder> holder) {
    std::optional<Json> stored;
    try {
        QCoro::Task<std::optional<Json>> reading = session->store().meta(QString::fromLatin1(Wallpapers::kAllKey));
        stored = co_await reading;
    } catch (const std::exception& error) {
        // A failed read leaves the holder at its starting value.
        consoleLine("wallpaper", QStringLiteral("could not read the wallpaper: %1").arg(errorText(error)));
        co_return;
    }
    if (!holder || holder->setHere || !stored || !Wallpapers::isSet(*stored)) co_return;
    holder->setValue(*stored);
}

}  // namespace

void WallpaperHolder::setValue(Json value) {
    // A stored value equal to the starting "zuli" therefore causes no signal and no redraw.
    if (value == m_value) return;
    m_value = std::move(value);
    emit changed();
}

QList<WallpaperChoice> Wallpapers::doodles() {
    QList<WallpaperChoice> list;
    for (const Doodle& d : kDoodles) list.append({Json(d.id), QString::fromLatin1(d.name)});
    return list;
}

QList<WallpaperChoice> Wallpapers::gradients() {
    QList<WallpaperChoice> list;
    for (const Gradient& g : kGradients) list.append({Json(g.id), QString::fromLatin1(g.name)});
    return list;
}

QList<WallpaperChoice> Wallpapers::plains() {
    QList<WallpaperChoice> list{{Json("app"), QStringLiteral("Plain")}};
    for (const Plain& p : kPlains) list.append({Json(static_cast<qint64>(p.argb)), QString::fromLatin1(p.name)});
    return list;
}

WallpaperHolder& Wallpapers::allOf(Session& session) {
    QPointer<WallpaperHolder>& held = holders()[&session];
    if (held) return *held;
    // The session is the parent, so the holder dies with it.
    held = new WallpaperHolder(&session);
    const Session* key = &session;
    // The captured address is only compared, never followed, as the session is already being
    // destroyed by then.
    QObject::connect(held, &QObject::destroyed, [key] { holders().remove(key); });
    runDetached(readAll(&session, held), "wallpaper");
    return *held;
}

void Wallpapers::setAll(Session& session, Json value) {
    WallpaperHolder& holder = allOf(session);
    // The holder changes before the store does, so open chats show the choice without waiting for
    // the write.
    holder.setValue(value);
    // Makes a first read that is still pending drop its result.
    holder.setHere = true;
    runDetached(session.store().setMeta(QString::fromLatin1(kAllKey), std::move(value)), "wallpaper");
}

bool Wallpapers::isSet(const Json& value) {
    return value.is_number_integer() || (value.is_string() && !value.get<std::string>().empty());
}

Json Wallpapers::resolve(const Json& own, const Json& all) {
    if (isSet(own)) return own;
    if (isSet(all)) return all;
    return "zuli";
}

QColor Wallpapers::baseColour(const Json& value) {
    if (const std::optional<QRgb> argb = colourOf(value)) return QColor::fromRgba(*argb);
    if (const std::optional<QString> id = idOf(value)) {
        if (const Gradient* g = gradient(*id)) return AppColors::pick(g->lightBottom, g->darkBottom);
        // A light colour of 0 falls through to the theme's background, as "app" and unknown ids
        // do.
        if (const Doodle* d = doodle(*id); d && d->light != 0) return AppColors::pick(d->light, d->dark);
    }
    return AppColors::chatBackground();
}

std::optional<QLinearGradient> Wallpapers::gradientOf(const Json& value) {
    const std::optional<QString> id = idOf(value);
    const Gradient* g = id ? gradient(*id) : nullptr;
    if (!g) return std::nullopt;
    // from the top centre to the bottom centre of whatever it fills
    QLinearGradient fill(0.5, 0, 0.5, 1);
    // The points are fractions of the filled shape; without this mode the whole gradient would
    // span a single pixel.
    fill.setCoordinateMode(QGradient::ObjectMode);
    fill.setColorAt(0, AppColors::pick(g->lightTop, g->darkTop));
    fill.setColorAt(1, AppColors::pick(g->lightBottom, g->darkBottom));
    return fill;
}

bool Wallpapers::hasDoodles(const Json& value) {
    const std::optional<QString> id = idOf(value);
    // Goes by the prefix alone, so an id with it counts even when it is missing from the table.
    return id && id->startsWith(QLatin1String("zuli"));
}

QString Wallpapers::nameOf(const Json& value) {
    if (const std::optional<QRgb> argb = colourOf(value)) {
        // The match is exact, alpha included: 0xFFE3ECF5 is "Sky", and one step off is "A colour".
        for (const Plain& p : kPlains)
            if (p.argb == *argb) return QString::fromLatin1(p.name);
        return QStringLiteral("A colour");
    }
    if (const std::optional<QString> id = idOf(value)) {
        if (*id == QLatin1String("app")) return QStringLiteral("Plain");
        if (const Doodle* d = doodle(*id)) return QString::fromLatin1(d->name);
        if (const Gradient* g = gradient(*id)) return QString::fromLatin1(g->name);
    }
    // The same fallback as resolve, so the name fits what is drawn when nothing is set.
    return QStringLiteral("Zuli doodles");
}

bool Wallpapers::isDark(const QColor& colour) {
    return AppColors::luminance(colour) < 0.2;
}
