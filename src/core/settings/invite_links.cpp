#include "core/settings/invite_links.h"

namespace invite_links {

namespace {

// A count as the server sent it: a whole number, or 0 when missing or not a number.
QString countOf(const Json& invite, const char* name, bool& present) {
    const Json* value = invite.is_object() ? json::find(invite, name) : nullptr;
    present = value && value->is_number();
    if (!present) return QStringLiteral("0");
    return QString::number(value->is_number_integer() ? value->get<qint64>() : qint64(value->get<double>()));
}

}  // namespace

QString usedLine(const Json& invite) {
    bool hasUses = false;
    bool hasLimit = false;
    const QString uses = countOf(invite, "uses", hasUses);
    const QString limit = countOf(invite, "max_uses", hasLimit);
    // the noun agrees with the number next to it: "Used 1 time", "Used 0 of 1 time"
    const QString last = hasLimit ? limit : uses;
    return QStringLiteral("Used ") + uses + (hasLimit ? QStringLiteral(" of ") + limit : QString()) +
           (last == u"1" ? QStringLiteral(" time") : QStringLiteral(" times"));
}

QString joinText(const QString& url) { return QStringLiteral("Join me on Quilvaret: ") + url; }

}  // namespace invite_links
