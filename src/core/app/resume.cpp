#include "core/app/resume.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/base/clock.h"
#include "platform/secure_key_value.h"

namespace {

// An ISO-8601 time with up to six digits of fraction and a zone ("Z" or an offset), as microseconds
// since the epoch; none when it does not read.
std::optional<qint64> readMicros(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,6}))?(Z|[+-]\d{2}:\d{2})?$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) return std::nullopt;
    QString zone = match.captured(3);
    QDateTime at = QDateTime::fromString(match.captured(1) + (zone.isEmpty() ? QString() : zone), Qt::ISODate);
    if (!at.isValid()) return std::nullopt;
    QString fraction = match.captured(2);
    fraction = fraction.leftJustified(6, QLatin1Char('0'));
    return at.toMSecsSinceEpoch() * 1000 + (fraction.isEmpty() ? 0 : fraction.toLongLong());
}

}  // namespace

QString Resume::timeText(const QDateTime& at, int extraMicros) {
    QString text = at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros > 0) text += QStringLiteral("%1").arg(extraMicros % 1000, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

QCoro::Task<void> Resume::remember(SecureKeyValue& secure, QString accountId, qint64 chatId) {
    const QString value = accountId + QLatin1Char('|') + QString::number(chatId) + QLatin1Char('|') +
                          timeText(Clock::now());
    co_await secure.write(QString::fromLatin1(kKey), value);
}

QCoro::Task<void> Resume::forget(SecureKeyValue& secure) {
    co_await secure.remove(QString::fromLatin1(kKey));
}

QCoro::Task<std::optional<qint64>> Resume::take(SecureKeyValue& secure, QString accountId) {
    const QString key = QString::fromLatin1(kKey);
    const std::optional<QString> text = co_await secure.read(key);
    if (!text) co_return std::nullopt;
    // Taken once, by whichever account comes first, whatever it holds.
    co_await secure.remove(key);
    co_return parse(*text, accountId, Clock::now());
}

std::optional<qint64> Resume::parse(const QString& text, const QString& accountId, const QDateTime& now) {
    const QStringList parts = text.split(QLatin1Char('|'));
    if (parts.size() != 3 || parts[0] != accountId) return std::nullopt;
    bool ok = false;
    const qint64 chatId = parts[1].toLongLong(&ok);
    if (!ok) return std::nullopt;
    const std::optional<qint64> savedUs = readMicros(parts[2]);
    if (!savedUs) return std::nullopt;
    const qint64 ageUs = now.toMSecsSinceEpoch() * 1000 - *savedUs;
    if (ageUs < 0 || ageUs > kMaxAgeUs) return std::nullopt;
    return chatId;
}
