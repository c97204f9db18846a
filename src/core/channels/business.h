// Business profiles: opening hours per weekday in the business's own offset from UTC, an address, an away
// message and a catalogue of products, as plain JSON on the server. Whether a business is open is always
// worked out here from its hours and the time; `BusinessApi` is the thin client of the business calls.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

#include "core/base/json.h"

class Api;

// One day's hours: none is closed all day, else (open, close) in minutes after local midnight (open 0 to
// 1439, close 0 to 1440); a close of 1440 is the end of the day.
using DayHours = std::optional<std::pair<int, int>>;

struct CatalogueItem {
    qint64 id = 0;
    QString name;
    std::optional<QString> price;
    std::optional<QString> description;
    bool hasPhoto = false;
    qint64 photoVersion = 0;

    // Fails (std::runtime_error) without a numeric "id".
    static CatalogueItem fromJson(const Json& item);
    // "About: <name>", with " (<price>)" when the price is not empty.
    QString askLine() const;
};

struct BusinessProfile {
    std::optional<QList<DayHours>> hours;  // exactly 7, Monday first; none shows no hours
    int tzOffset = 0;                      // minutes east of UTC
    std::optional<QString> address;
    bool awayOn = false;
    std::optional<QString> awayMessage;
    QList<CatalogueItem> items;

    // Fails (std::runtime_error) without a numeric "user_id", or on an item without a numeric "id".
    static BusinessProfile fromJson(const Json& profile);
    // Seven entries from an array of exactly seven; an element that is not two numbers is a closed day.
    static std::optional<QList<DayHours>> parseHours(const Json& hours);
    static Json hoursJson(const QList<DayHours>& hours);

    // Whether the business is open at the time; none without hours.
    std::optional<bool> openAt(const QDateTime& time) const;
    // "Open now", "Closed now", or none without hours.
    std::optional<QString> statusAt(const QDateTime& time) const;
    // The away message while it is switched on, not empty and the business is closed.
    std::optional<QString> awayAt(const QDateTime& time) const;
    // The business's weekday at the time, 0 (Monday) to 6 (Sunday).
    int dayAt(const QDateTime& time) const;

    // "Closed", "Open all day" or "09:00-17:30".
    static QString dayLabel(const DayHours& day);
    // Minutes as "hh:mm"; "24:00" from 1440 on.
    static QString clock(int minutes);
    // "Monday" to "Sunday" for 0 to 6.
    static QString dayName(int day);
};

class BusinessApi {
public:
    explicit BusinessApi(Api& api) : m_api(api) {}

    struct Mine {
        bool business = false;
        std::optional<BusinessProfile> profile;
    };
    QCoro::Task<Mine> mine();
    // The user's profile; none when they have none (404).
    QCoro::Task<std::optional<BusinessProfile>> of(qint64 userId);
    // Stores the profile with the device's current offset from UTC; hours none leaves them out.
    QCoro::Task<BusinessProfile> save(QString address, QString awayMessage, bool awayOn,
                                      std::optional<QList<DayHours>> hours);
    QCoro::Task<CatalogueItem> addItem(QString name, QString description, QString price);
    QCoro::Task<CatalogueItem> changeItem(qint64 id, QString name, QString description, QString price);
    QCoro::Task<void> deleteItem(qint64 id);
    QCoro::Task<CatalogueItem> setPhoto(qint64 id, QByteArray bytes, QString fileName);
    QCoro::Task<QByteArray> photo(CatalogueItem item);

    // The body of `save` at a device offset, in the server's key order.
    static Json saveBody(int deviceOffsetMinutes, const QString& address, const QString& awayMessage, bool awayOn,
                         const std::optional<QList<DayHours>>& hours);

private:
    Api& m_api;
};
