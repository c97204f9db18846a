/*
 * Keeps the phone sign-ins held on the server in one list that two sources feed: live events
 * change it step by step, and a full load replaces it. Changes to the list are followed by
 * changed(), while alert() comes from events alone. The coroutines keep a QPointer to this object
 * and test it after their request, because the object may be gone when the answer comes. The
 * functions at the end word the new sign-in notice from a payload and touch none of that state.
 */
#include "core/accounts/phone_safety.h"

#include <QLocale>
#include <QPointer>
#include <algorithm>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"

namespace {

// Absent, null and blank values come out as the same empty string, so callers need just one
// isEmpty() test before they fall back.
QString trimmedText(const Json& object, const char* key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? json::text(*value).trimmed() : QString();
}

}  // namespace

// ---- PendingSignin ----

std::optional<PendingSignin> PendingSignin::from(const Json& object) {
    // The id is the key by which entries are found, replaced and removed, so an object without one
    // cannot be tracked and is refused.
    const std::optional<qint64> id = json::optInt(object, "id");
    if (!id) return std::nullopt;
    PendingSignin signIn;
    signIn.id = *id;
    signIn.deviceName = trimmedText(object, "device_name");
    if (signIn.deviceName.isEmpty()) signIn.deviceName = QString::fromLatin1(PhoneSafety::kUnknownDevice);
    // The time is optional: an object without "ready_at" still gives a usable entry, with readyAt
    // left empty.
    if (const Json* readyAt = json::find(object, "ready_at")) signIn.readyAt = serverTime(*readyAt);
    return signIn;
}

// ---- PhoneSafety ----

PhoneSafety::PhoneSafety(Session& session) : session_(session) {
    // The function-local static registers the type once per process, however many sessions are
    // made, so that queued connections can carry a PhoneAlert.
    static const int registered = qRegisterMetaType<PhoneAlert>();
    (void)registered;
}

PhoneSafety& phoneSafetyFor(Session& session) { return session.phoneSafety(); }

void PhoneSafety::put(const PendingSignin& signIn) {
    // A known id is overwritten where it stands, which keeps ids unique and the insertion order
    // intact: with 5 and 8 held, a new version of 5 still leaves 5, 8.
    for (PendingSignin& kept : pending_)
        if (kept.id == signIn.id) {
            kept = signIn;
            return;
        }
    pending_.append(signIn);
}

void PhoneSafety::remove(qint64 id) {
    pending_.removeIf([id](const PendingSignin& kept) { return kept.id == id; });
}

bool PhoneSafety::isWaiting(qint64 id) const {
    return std::any_of(pending_.begin(), pending_.end(), [id](const PendingSignin& kept) { return kept.id == id; });
}

QList<PendingSignin> PhoneSafety::waiting() const {
    // The sort works on a copy, so pending_ stays in insertion order. Held ids 5, 9, 7 are
    // returned as 9, 7, 5.
    QList<PendingSignin> sorted = pending_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PendingSignin& a, const PendingSignin& b) { return a.id > b.id; });
    return sorted;
}

void PhoneSafety::event(const QString& type, const Json& payload) {
    if (type == QLatin1String("phone_signin_pending")) {
        const std::optional<PendingSignin> signIn = PendingSignin::from(payload);
        if (!signIn) return;
        // This must be read before put(): afterwards the id is in the list in any case, and no
        // sign-in would count as new. A repeated event for a known id updates the entry without a
        // second alert.
        const bool fresh = !isWaiting(signIn->id);
        put(*signIn);
        if (fresh) emit alert(PhoneAlert{signIn});
        emit changed();
    } else if (type == QLatin1String("phone_signin_cancelled")) {
        // A payload without an id removes nothing, yet changed() is still emitted.
        if (const std::optional<qint64> id = json::optInt(payload, "id")) remove(*id);
        emit changed();
    } else if (type == QLatin1String("phone_moved")) {
        // The list is emptied before the alert goes out, so a listener that asks waiting() from
        // its slot already sees no entries.
        pending_.clear();
        emit alert(PhoneAlert{std::nullopt});
        runDetached(refreshAccount(), nullptr);
        emit changed();
    }
}

QCoro::Task<void> PhoneSafety::refreshAccount() {
    QPointer<PhoneSafety> self(this);
    // The phone flags are cleared locally before the request, so listeners see the number gone at
    // once, even offline. A missing or non-object user becomes an empty object first, because
    // setting a key on another kind of JSON value throws.
    Json user = session_.user().value_or(Json::object());
    if (!user.is_object()) user = Json::object();
    user["has_phone"] = false;
    user["discoverable_by_phone"] = false;
    session_.setUser(user);
    emit changed();
    Json answer;
    try {
        answer = co_await session_.api().get(QStringLiteral("/me"));
    } catch (const std::exception&) {
        co_return;  // the locally cleared flags stay
    }
    if (!self) co_return;
    // The server's user replaces the local copy whole. An answer without a user object leaves the
    // copy with the cleared flags.
    if (const Json* fresh = json::find(answer, "user"); fresh && fresh->is_object()) session_.setUser(*fresh);
    emit changed();
}

QCoro::Task<void> PhoneSafety::load() {
    QPointer<PhoneSafety> self(this);
    // A failed request throws here, before pending_ is touched, so the old list survives it.
    const Json answer = co_await session_.api().get(QStringLiteral("/me/phone-signins"));
    if (!self) co_return;
    QList<PendingSignin> listed;
    if (const Json* signins = json::find(answer, "signins"); signins && signins->is_array())
        for (const Json& entry : *signins) {
            if (!entry.is_object()) continue;
            const std::optional<PendingSignin> signIn = PendingSignin::from(entry);
            if (!signIn) continue;
            // When the answer repeats an id, the later entry wins and takes the later place: 4, 6,
            // 4 becomes 6, 4.
            listed.removeIf([&signIn](const PendingSignin& kept) { return kept.id == signIn->id; });
            listed.append(*signIn);
        }
    pending_ = listed;
    emit changed();
}

QCoro::Task<void> PhoneSafety::cancel(qint64 id) {
    QPointer<PhoneSafety> self(this);
    const QString path = QStringLiteral("/me/phone-signins/") + QString::number(id) + QStringLiteral("/cancel");
    const Json empty = Json::object();
    // A throw here skips remove(). An id that is not in the list is posted all the same, and
    // remove() then finds nothing to do.
    co_await session_.api().post(path, empty);
    if (!self) co_return;
    remove(id);
    emit changed();
}

// ---- The new sign-in notice ----

QString signedInWhen(const std::optional<QDateTime>& when) {
    if (!when) return {};
    const QString clock = when->time().toString(QStringLiteral("HH:mm"));
    // Calendar days are compared, not elapsed hours: at 00:10, a sign-in made at 23:50 reads
    // "yesterday at 23:50" although it is twenty minutes old.
    const QDate today = Clock::now().date();
    const QDate day = when->date();
    if (day == today) return QStringLiteral("today at ") + clock;
    if (day == today.addDays(-1)) return QStringLiteral("yesterday at ") + clock;
    // The C locale gives English day and month names whatever the system language, to match the
    // fixed English words around them.
    const QLocale english = QLocale::c();
    return QStringLiteral("on ") + english.dayName(day.dayOfWeek(), QLocale::ShortFormat) + QLatin1Char(' ') +
           QString::number(day.day()) + QLatin1Char(' ') + english.monthName(day.month(), QLocale::ShortFormat) +
           QStringLiteral(" at ") + clock;
}

QString newSignInNotice(const Json& payload, bool open) {
    QString label;
    const Json* deviceId = json::find(payload, "device_id");
    // A numeric device id selects the detailed label: a name, with the platform in brackets when
    // there is one, as in "Laptop (linux)". Without such an id the platform is left out and the
    // last fallback is "a new device".
    if (deviceId && deviceId->is_number()) {
        QString name = trimmedText(payload, "name");
        if (name.isEmpty()) name = trimmedText(payload, "device_name");
        if (name.isEmpty()) name = QString::fromLatin1(PhoneSafety::kUnknownDevice);
        const Json* platformValue = json::find(payload, "platform");
        const QString platform = platformValue && !platformValue->is_null() ? json::text(*platformValue) : QString();
        label = platform.isEmpty() ? name : name + QStringLiteral(" (") + platform + QLatin1Char(')');
    } else {
        label = trimmedText(payload, "name");
        if (label.isEmpty()) label = trimmedText(payload, "device_name");
        if (label.isEmpty()) label = QStringLiteral("a new device");
    }
    std::optional<QDateTime> at;
    if (const Json* time = json::find(payload, "at")) at = serverTime(*time);
    // The time is turned into local time first, because signedInWhen() compares its date with
    // today's. With no time the phrase and its leading space drop out: "New sign-in on Laptop."
    const QString when = signedInWhen(at ? std::optional(at->toLocalTime()) : std::nullopt);
    QString line = QStringLiteral("New sign-in on ") + label + (when.isEmpty() ? QString() : QLatin1Char(' ') + when) +
                   QLatin1Char('.');
    const Json* approval = json::find(payload, "needs_approval");
    // An explicit false alone turns this off; an absent, null or non-boolean value counts as
    // needing approval.
    const bool needsApproval = !(approval && approval->is_boolean() && !approval->get<bool>());
    if (open)
        return line + (needsApproval ? QStringLiteral(" Not you? Click Not me? to remove it (or Settings > Account > "
                                                      "Linked devices).")
                                     : QStringLiteral(" Not you? Remove it in Settings > Account > Linked devices."));
    return line + (needsApproval ? QStringLiteral(" Not you? Open Quilvaret to remove it. If it was you, you can send "
                                                  "it your chat history there.")
                                 : QStringLiteral(" Not you? Open Quilvaret to remove it."));
}
