/*
 * Checks the form for a verified tick and builds its request body. tickProblem() goes through the
 * fields in a fixed order and stops at the first fault, using siteHost() to get the host that the
 * e-mail address is held against. tickForm() checks nothing itself, so the form has to pass
 * tickProblem() first.
 */
#include "core/channels/channel_tick.h"

#include <QRegularExpression>
#include <QUrl>

namespace channel_tick {

std::optional<QString> siteHost(const QString& typed) {
    QString text = typed.trimmed().toLower();
    // Without a scheme QUrl would read "northwind.co.uk" as a path and give no host.
    if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://")))
        text.prepend(QLatin1String("https://"));
    const QUrl url(text, QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)*\\.[a-z]{2,}$"));
    // An invalid address has left the host empty, which fails the pattern too.
    if (!shape.match(host).hasMatch()) return std::nullopt;
    return host.startsWith(QLatin1String("www.")) ? host.mid(4) : host;
}

std::optional<QString> tickProblem(const QString& companyName, const QString& country, const QString& email,
                                   const QString& companyNumber, const QString& website) {
    if (companyName.trimmed().size() < 2) return QStringLiteral("Enter the company's name.");
    if (companyNumber.trimmed().isEmpty()) return QStringLiteral("Enter the company number.");
    static const QRegularExpression twoLetters(QStringLiteral("^[A-Za-z]{2}$"));
    if (!twoLetters.match(country.trimmed()).hasMatch()) return QStringLiteral("Country: 2 letters, like GB.");
    const std::optional<QString> host = siteHost(website);
    if (!host)
        return QStringLiteral("Enter the company's website, like ") + QString::fromLatin1(kExampleSite) +
               QLatin1Char('.');
    const QString address = email.trimmed().toLower();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    // Covers both a missing "@" (-1) and nothing before it (0).
    if (at <= 0) return QStringLiteral("Enter an email address at ") + *host + QLatin1Char('.');
    const QString domain = address.mid(at + 1);
    // The dot matters: "mail.northwind.co.uk" passes, while "othernorthwind.co.uk" ends in the
    // same letters but is another domain.
    if (domain != *host && !domain.endsWith(QLatin1Char('.') + *host))
        return QStringLiteral("Use an email address at ") + *host + QStringLiteral(", so we know it's the company's own.");
    return std::nullopt;
}

Json tickForm(const QString& companyName, const QString& companyNumber, const QString& country,
              const QString& website, const QString& email) {
    Json form = Json::object();
    form["company_name"] = companyName.trimmed();
    form["company_number"] = companyNumber.trimmed();
    form["company_country"] = country.trimmed().toUpper();
    // Sent as typed apart from the trimming, not reduced to the host the check used.
    form["website"] = website.trimmed();
    form["email"] = email.trimmed();
    return form;
}

}  // namespace channel_tick
