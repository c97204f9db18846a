/*
 * Keeps the latest location received for each recording and turns one into a map link or an age in
 * words. add() checks a payload in full before it stores anything, so a malformed one leaves the
 * earlier fix in place. Each stored fix is stamped with this device's own clock, and newest()
 * compares those stamps, so the result depends on arrival order and not on when the sender
 * measured.
 */
#include "core/safety/panic_where.h"

#include <QLocale>
#include <QUrlQuery>

#include "core/base/clock.h"

namespace {

// The shortest decimal that reads back as the same double, never with an exponent; a whole number keeps
// one decimal ("10.0").
QString shortest(double value) {
    // Shortest form drops a zero fraction: 10.0 comes out as "10" and gets its ".0" back below,
    // while 52.52 stays as it is.
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

}  // namespace

QUrl PanicFix::mapLink() const {
    QUrl link(QString::fromLatin1(kPublicMapSite));
    link.setPath(QStringLiteral("/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("mlat"), shortest(lat));
    query.addQueryItem(QStringLiteral("mlon"), shortest(lng));
    link.setQuery(query);
    // The query places the marker; the fragment centres the view on the same point.
    link.setFragment(QStringLiteral("map=17/") + shortest(lat) + QLatin1Char('/') + shortest(lng));
    return link;
}

bool PanicWhereBook::add(const Json& payload) {
    const Json* recording = json::find(payload, "recording_id");
    const Json* text = json::find(payload, "location");
    if (!recording || recording->is_null() || !text || !text->is_string()) return false;
    const std::optional<Json> location = json::parse(QByteArray::fromStdString(text->get<std::string>()));
    if (!location || !location->is_object()) return false;
    const Json* lat = json::find(*location, "lat");
    const Json* lng = json::find(*location, "lng");
    if (!lat || !lng || !lat->is_number() || !lng->is_number()) return false;
    PanicFix fix;
    fix.lat = lat->get<double>();
    fix.lng = lng->get<double>();
    if (const Json* acc = json::find(*location, "acc"); acc && !acc->is_null()) {
        // A present but non-numeric accuracy rejects the whole location, whereas a missing or null
        // one just leaves acc unset.
        if (!acc->is_number()) return false;
        fix.acc = acc->get<double>();
    }
    fix.at = Clock::now();
    const QString key = json::text(*recording);
    // Must be read before the insert, which makes the key present. Listeners hear of every stored
    // fix, also when this is false.
    const bool isNew = !fixes_.contains(key);
    fixes_.insert(key, fix);
    emit changed();
    return isNew;
}

std::optional<PanicFix> PanicWhereBook::newest(const QStringList& recordingIds) const {
    std::optional<PanicFix> taken;
    for (const QString& id : recordingIds) {
        const auto found = fixes_.constFind(id);
        if (found == fixes_.constEnd()) continue;
        if (!taken || found->at > taken->at) taken = *found;
    }
    return taken;
}

QString PanicWhereBook::ago(std::chrono::milliseconds since) {
    const qint64 seconds = since.count() / 1000;
    // Both divisions round down: 119 s gives "1 min ago", and 7,199 s is 119 minutes, so "1 h
    // ago".
    const qint64 minutes = seconds / 60;
    if (seconds < 60) return QStringLiteral("just now");
    if (minutes > 59) return QString::number(minutes / 60) + QStringLiteral(" h ago");
    return QString::number(minutes) + QStringLiteral(" min ago");
}
