/*
 * Turns the server's JSON into business records and works out open, closed and away from them.
 * BusinessApi sends a request, awaits the answer and, for profiles and items, hands it to a
 * fromJson(), which throws on a missing id but lets optional fields stay empty. Questions about a
 * time first shift it to the business's clock in localOf(); statusAt() and awayAt() both build on
 * openAt(). BusinessApi keeps no results, so callers hold on to what they get.
 */
#include "core/channels/business.h"

#include <stdexcept>

#include "core/net/api.h"

namespace {

std::optional<QString> optText(const Json& object, std::string_view key) {
    return json::optString(object, key);
}

qint64 requiredId(const Json& object, std::string_view key, const char* what) {
    const Json* value = json::find(object, key);
    if (!value || !value->is_number()) throw std::runtime_error(what);
    // Only a missing or non-numeric id throws; a number that toInt() cannot convert becomes 0.
    return json::toInt(*value).value_or(0);
}

// The result refers into the answer, which must outlive it; callers keep the answer in a local and
// build their record from it at once.
const Json& objectUnder(const Json& answer, std::string_view key) {
    const Json* value = json::find(answer, key);
    if (!value || !value->is_object()) throw std::runtime_error("The server's answer has no business record.");
    return *value;
}

}  // namespace

// ---- CatalogueItem ----

CatalogueItem CatalogueItem::fromJson(const Json& item) {
    CatalogueItem out;
    out.id = requiredId(item, "id", "A catalogue item has no id.");
    const Json* name = json::find(item, "name");
    out.name = name && !name->is_null() ? json::text(*name) : QString();
    out.price = optText(item, "price");
    out.description = optText(item, "description");
    out.hasPhoto = json::flag(item, "photo");
    out.photoVersion = json::optInt(item, "photo_version").value_or(0);
    return out;
}

QString CatalogueItem::askLine() const {
    QString line = QStringLiteral("About: ") + name;
    if (price && !price->isEmpty()) line += QStringLiteral(" (") + *price + u')';
    return line;
}

// ---- BusinessProfile ----

BusinessProfile BusinessProfile::fromJson(const Json& profile) {
    // Only a check that this is a profile: the id is not kept.
    requiredId(profile, "user_id", "A business profile has no user id.");
    BusinessProfile out;
    if (const Json* hours = json::find(profile, "hours")) out.hours = parseHours(*hours);
    out.tzOffset = int(json::optInt(profile, "tz_offset").value_or(0));
    out.address = optText(profile, "address");
    out.awayOn = json::flag(profile, "away_on");
    out.awayMessage = optText(profile, "away_message");
    // Elements that are not objects are skipped, but an object without an id throws out of here
    // and the whole profile fails.
    if (const Json* items = json::find(profile, "items"); items && items->is_array())
        for (const Json& item : *items)
            if (item.is_object()) out.items.append(CatalogueItem::fromJson(item));
    return out;
}

std::optional<QList<DayHours>> BusinessProfile::parseHours(const Json& hours) {
    // openAt() indexes the list by weekday, so it needs all seven entries; closed days keep their
    // place as none.
    if (!hours.is_array() || hours.size() != 7) return std::nullopt;
    QList<DayHours> days;
    // A day's times lie within the day: opening from 00:00 to before 24:00, closing up to 24:00. Anything
    // else (a negative minute, a time past midnight) is a day closed, not a time shown as it came.
    const auto minuteOf = [](const Json& value, qint64 last) -> std::optional<int> {
        const std::optional<qint64> minute = value.is_number() ? json::toInt(value) : std::nullopt;
        if (!minute || *minute < 0 || *minute > last) return std::nullopt;
        return int(*minute);
    };
    for (const Json& day : hours) {
        // Opening may be 1439 at most, closing 1440. [540, 1050] becomes 09:00 to 17:30, while
        // [1440, 1440] fails on the opening and makes the day closed.
        const std::optional<int> open = day.is_array() && day.size() == 2 ? minuteOf(day[0], 1439) : std::nullopt;
        const std::optional<int> close = open ? minuteOf(day[1], 1440) : std::nullopt;
        if (open && close)
            days.append(std::make_pair(*open, *close));
        else
            days.append(std::nullopt);
    }
    return days;
}

Json BusinessProfile::hoursJson(const QList<DayHours>& hours) {
    Json out = Json::array();
    // A closed day is written as null so that later days keep their positions; parseHours() reads
    // the null back as closed.
    for (const DayHours& day : hours) out.push_back(day ? Json::array({day->first, day->second}) : Json(nullptr));
    return out;
}

namespace {

// The time as the business's own clock reads it, in UTC fields.
QDateTime localOf(const QDateTime& time, int offset) {
    // Only the date and time fields of the result have meaning; it is no longer the same instant.
    // With offset 120, Sunday 22:30 UTC reads as Monday 00:30.
    return time.toUTC().addSecs(qint64(offset) * 60);
}

}  // namespace

std::optional<bool> BusinessProfile::openAt(const QDateTime& time) const {
    if (!hours) return std::nullopt;
    const QDateTime local = localOf(time, tzOffset);
    // Qt numbers Monday as 1 and the list starts at 0. The time must be valid, as an invalid date
    // has weekday 0.
    const DayHours& day = (*hours)[local.date().dayOfWeek() - 1];
    if (!day) return false;
    const int minute = local.time().hour() * 60 + local.time().minute();
    // Closing is exclusive: with 540 to 1050, minute 1049 is open and 1050 is closed. A close of
    // 1440 therefore includes the day's last minute, 1439.
    return day->first <= minute && minute < day->second;
}

std::optional<QString> BusinessProfile::statusAt(const QDateTime& time) const {
    const std::optional<bool> open = openAt(time);
    if (!open) return std::nullopt;
    return *open ? QStringLiteral("Open now") : QStringLiteral("Closed now");
}

std::optional<QString> BusinessProfile::awayAt(const QDateTime& time) const {
    // openAt() has three results: without hours it is none, which differs from false, so such a
    // business shows no away message.
    if (!awayOn || !awayMessage || awayMessage->isEmpty() || openAt(time) != false) return std::nullopt;
    return awayMessage;
}

int BusinessProfile::dayAt(const QDateTime& time) const {
    return localOf(time, tzOffset).date().dayOfWeek() - 1;
}

QString BusinessProfile::dayLabel(const DayHours& day) {
    if (!day) return QStringLiteral("Closed");
    if (day->first == 0 && day->second >= 1440) return QStringLiteral("Open all day");
    return clock(day->first) + u'-' + clock(day->second);
}

QString BusinessProfile::clock(int minutes) {
    // Caps larger values, so 1500 reads "24:00" and not "25:00". Below that, zero padding makes
    // 545 read "09:05".
    if (minutes >= 1440) return QStringLiteral("24:00");
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString BusinessProfile::dayName(int day) {
    static const char* const kNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    // A day outside the range is pulled to Monday or Sunday, which keeps the index inside the
    // array.
    return QString::fromLatin1(kNames[std::clamp(day, 0, 6)]);
}

// ---- BusinessApi ----

QCoro::Task<BusinessApi::Mine> BusinessApi::mine() {
    QCoro::Task<Json> asking = m_api.get(QStringLiteral("/me/business"));
    const Json answer = co_await std::move(asking);
    Mine out;
    out.business = json::flag(answer, "business");
    // Read apart from the flag: `business` can be true while the profile stays none.
    if (const Json* profile = json::find(answer, "profile"); profile && profile->is_object())
        out.profile = BusinessProfile::fromJson(*profile);
    co_return out;
}

QCoro::Task<std::optional<BusinessProfile>> BusinessApi::of(qint64 userId) {
    Json answer;
    try {
        QCoro::Task<Json> asking = m_api.get(QStringLiteral("/users/%1/business").arg(userId));
        answer = co_await std::move(asking);
    } catch (const ApiException& failure) {
        // Only 404 means no profile; other failures go on to the caller, so an outage is not
        // mistaken for an absent profile.
        if (failure.status() == 404) co_return std::nullopt;
        throw;
    }
    const Json* profile = json::find(answer, "profile");
    if (!profile || !profile->is_object()) co_return std::nullopt;
    co_return BusinessProfile::fromJson(*profile);
}

Json BusinessApi::saveBody(int deviceOffsetMinutes, const QString& address, const QString& awayMessage, bool awayOn,
                           const std::optional<QList<DayHours>>& hours) {
    Json body = Json::object();
    body["tz_offset"] = deviceOffsetMinutes;
    // A missing key differs from an array of seven nulls, which closes each day. The texts below
    // are sent even when empty.
    if (hours) body["hours"] = BusinessProfile::hoursJson(*hours);
    body["address"] = address.toStdString();
    body["away_on"] = awayOn;
    body["away_message"] = awayMessage.toStdString();
    return body;
}

// The parameters are taken by value so that the coroutine's frame owns them across the await;
// references would depend on the caller's strings living that long.
QCoro::Task<BusinessProfile> BusinessApi::save(QString address, QString awayMessage, bool awayOn,
                                               std::optional<QList<DayHours>> hours) {
    // offsetFromUtc() counts seconds: at UTC+5:30, 19800 / 60 gives 330.
    const int offset = QDateTime::currentDateTime().offsetFromUtc() / 60;
    QCoro::Task<Json> putting = m_api.put(QStringLiteral("/me/business"), saveBody(offset, address, awayMessage, awayOn, hours));
    const Json answer = co_await std::move(putting);
    co_return BusinessProfile::fromJson(objectUnder(answer, "profile"));
}

namespace {

// All three keys are sent, empty or not, so changeItem() needs the unchanged texts as well as the
// edited one.
Json itemBody(const QString& name, const QString& description, const QString& price) {
    return Json{{"name", name.toStdString()}, {"price", price.toStdString()}, {"description", description.toStdString()}};
}

}  // namespace

QCoro::Task<CatalogueItem> BusinessApi::addItem(QString name, QString description, QString price) {
    QCoro::Task<Json> posting = m_api.post(QStringLiteral("/me/catalogue"), itemBody(name, description, price));
    const Json answer = co_await std::move(posting);
    co_return CatalogueItem::fromJson(objectUnder(answer, "item"));
}

QCoro::Task<CatalogueItem> BusinessApi::changeItem(qint64 id, QString name, QString description, QString price) {
    QCoro::Task<Json> putting =
        m_api.put(QStringLiteral("/me/catalogue/%1").arg(id), itemBody(name, description, price));
    const Json answer = co_await std::move(putting);
    co_return CatalogueItem::fromJson(objectUnder(answer, "item"));
}

QCoro::Task<void> BusinessApi::deleteItem(qint64 id) {
    QCoro::Task<Json> deleting = m_api.del(QStringLiteral("/me/catalogue/%1").arg(id));
    co_await std::move(deleting);
}

QCoro::Task<CatalogueItem> BusinessApi::setPhoto(qint64 id, QByteArray bytes, QString fileName) {
    ApiUploadOptions options;
    options.field = QStringLiteral("photo");
    options.filename = fileName;
    QCoro::Task<Json> uploading =
        m_api.upload(QStringLiteral("/me/catalogue/%1/photo").arg(id), {}, std::move(bytes), options);
    const Json answer = co_await std::move(uploading);
    co_return CatalogueItem::fromJson(objectUnder(answer, "item"));
}

QCoro::Task<QByteArray> BusinessApi::photo(CatalogueItem item) {
    QCoro::Task<QByteArray> fetching =
        m_api.download(QStringLiteral("/catalogue/%1/photo?v=%2").arg(item.id).arg(item.photoVersion));
    co_return co_await std::move(fetching);
}
