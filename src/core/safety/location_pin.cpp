/*
 * Writes a position as a two-line chat text with a map link and recognises such a text again.
 * pinText and pinIn must agree on wording, host and link layout: a change to one alone would stop
 * pins from being read back.
 */
#include "core/safety/location_pin.h"

#include <QRegularExpression>
#include <cmath>

#include "core/safety/panic_where.h"

namespace {

// QString::number writes a dot in any locale, as the pattern in pinIn requires. Five decimals are
// steps of about 1.1 m in latitude.
QString fixed5(double value) {
    QString text = QString::number(value, 'f', 5);
    return text;
}

QString mapHost() {
    return QUrl(QString::fromLatin1(kPublicMapSite)).host();
}

QString linkText(double latitude, double longitude) {
    const QString lat = fixed5(latitude);
    const QString lng = fixed5(longitude);
    return QStringLiteral("https://") + mapHost() + QStringLiteral("/?mlat=") + lat + QStringLiteral("&mlon=") + lng +
           QStringLiteral("#map=17/") + lat + u'/' + lng;
}

}  // namespace

QString pinText(double latitude, double longitude, std::optional<double> accuracy) {
    QString first = QStringLiteral("📍 Location");
    // An accuracy of 12.5 adds "(within 13 m)"; 0.6 or a non-finite value adds nothing.
    if (accuracy && std::isfinite(*accuracy) && *accuracy >= 1) {
        // Halves away from zero; a phrase of more than four digits would not be read back as a pin.
        const double metres = std::round(*accuracy);
        if (metres <= 9999) first += QStringLiteral(" (within ") + QString::number(qint64(metres)) + QStringLiteral(" m)");
    }
    return first + u'\n' + linkText(latitude, longitude);
}

std::optional<PinPlace> pinIn(const QString& body) {
    // Anchored at both ends, so a pin with other text around it is an ordinary message. The
    // position is taken from mlat and mlon; the part after "#map=" is checked for shape only.
    static const QRegularExpression shape(
        QStringLiteral("\\A📍 Location(?: \\(within \\d{1,4} m\\))?\\nhttps://") +
        QRegularExpression::escape(mapHost()) +
        QStringLiteral("/\\?mlat=(-?\\d{1,2}\\.\\d{1,7})&mlon=(-?\\d{1,3}\\.\\d{1,7})"
                       "#map=\\d{1,2}/-?[\\d.]+/-?[\\d.]+\\z"));
    const QRegularExpressionMatch match = shape.match(body.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    bool latOk = false;
    bool lngOk = false;
    const double latitude = match.captured(1).toDouble(&latOk);
    const double longitude = match.captured(2).toDouble(&lngOk);
    // The pattern still lets through values such as 95.0 for the latitude, so the range is tested
    // here.
    if (!latOk || !lngOk || std::abs(latitude) > 90 || std::abs(longitude) > 180) return std::nullopt;
    return PinPlace{latitude, longitude};
}

QUrl pinLink(const PinPlace& place) {
    return QUrl(linkText(place.latitude, place.longitude));
}
