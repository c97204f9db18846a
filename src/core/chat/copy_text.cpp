/*
 * Turns chosen messages into clipboard text. `copyText` filters them, sorts them by time and, when
 * more than one is left, builds each line from `copyStamp` and a name; `copyName` is consulted
 * only for messages that are not mine. Nothing is stored between calls.
 */
#include "core/chat/copy_text.h"

#include <algorithm>

#include "core/base/json.h"

namespace {

// The row's raw body is checked for being a string before its text is taken, since `get` on
// another JSON type would throw.
bool copyable(const Msg& message) {
    const Json* body = json::find(message.row(), "body");
    return body && body->is_string() && !body->get<std::string>().empty() && message.kind() != u"deleted";
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString copyStamp(const QDateTime& time) {
    // Stamps follow this computer's time zone, so the same message can read differently on another
    // machine.
    const QDateTime local = time.toLocalTime();
    return twoDigits(local.time().hour()) + u':' + twoDigits(local.time().minute()) + QStringLiteral(", ") +
           twoDigits(local.date().day()) + u'/' + twoDigits(local.date().month()) + u'/' +
           QString::number(local.date().year());
}

QString copyName(const ChatInfo& chat, const Msg& message) {
    const std::optional<qint64> from = message.fromMember();
    if (from) {
        // The member entry marked as the user is passed over, leaving the name to the fallbacks
        // below.
        for (const Member& member : chat.members())
            if (json::optInt(member.map(), "member_id") == from && !member.you()) return member.name();
        if (const Json* names = json::find(chat.local(), "names"); names && names->is_object()) {
            // The remembered names are keyed by the member id in decimal, so member 17 is found
            // under "17".
            const QString name = json::string(*names, std::to_string(*from));
            if (!name.isEmpty()) return name;
        }
    }
    return chat.isDirect() ? chat.personName() : QStringLiteral("Member");
}

QString copyText(const ChatInfo& chat, const QList<Msg>& messages, const QString& myName) {
    QList<Msg> kept;
    for (const Msg& message : messages)
        if (copyable(message)) kept.append(message);
    // The stable sort keeps messages with equal times in the order they were given.
    std::stable_sort(kept.begin(), kept.end(), [](const Msg& a, const Msg& b) { return a.at() < b.at(); });
    if (kept.isEmpty()) return {};
    if (kept.size() == 1) return kept.first().body();
    QStringList lines;
    for (const Msg& message : kept) {
        const QString name = message.mine() ? myName : copyName(chat, message);
        lines << u'[' + copyStamp(message.at()) + QStringLiteral("] ") + name + QStringLiteral(": ") + message.body();
    }
    return lines.join(u'\n');
}
