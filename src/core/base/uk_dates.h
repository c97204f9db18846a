// UK English date and time texts: 24-hour times, day-first dates, English day and month names whatever the
// desktop's own settings say.
#pragma once

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>
#include <optional>

class UkMaterialLocalizations {
public:
    // The hint of a date field: "dd/mm/yyyy".
    static QString dateHint() { return QStringLiteral("dd/mm/yyyy"); }
    // Field formats for the toolkit's date and time fields.
    static QString dateFieldFormat() { return QStringLiteral("dd/MM/yyyy"); }
    static QString timeFieldFormat() { return QStringLiteral("HH:mm"); }

    // "09:05".
    static QString timeOfDay(QTime time);
    // "Mon 5 Jan".
    static QString mediumDate(QDate date);
    // "Monday 5 January 2026".
    static QString fullDate(QDate date);
    // "05/01/2026"; the year always has four digits ("/0987").
    static QString compactDate(QDate date);
    // Reads "d/m/y": three whole numbers, year at least 1, month 1 to 12, a day that exists in that month.
    static std::optional<QDate> parseCompactDate(const QString& text);

    static QString shortWeekday(int weekday);  // 1 = Monday
    static QString shortMonth(int month);      // 1 = January
    static QString weekday(int weekday);
    static QString month(int month);
};

// Which locales take the UK texts: every English one, once, never reloaded.
class UkDelegate {
public:
    static bool isSupported(const QLocale& locale) { return locale.language() == QLocale::English; }
    static QLocale load() { return QLocale(QLocale::English, QLocale::UnitedKingdom); }
};
