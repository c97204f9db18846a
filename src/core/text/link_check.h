// The look-alike warning shown before a web link opens: hidden user names, numeric hosts, letters that
// imitate others, and host names that imitate a well-known brand. Decided from the address alone.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace link_check {

struct Brand {
    QString word;          // lower case
    QStringList domains;   // the official domains; the first is the one the warning names
};

// The brands in the order they are walked.
const QList<Brand>& brands();

// The warning for an address, or nothing. Only http and https addresses are checked.
std::optional<QString> lookAlikeWarning(const QUrl& address);

// The label with look-alike spellings replaced: rn→m, vv→w, 0→o, 1→l, 3→e, 5→s, @→a.
QString plain(QString label);
// The host equals the domain or ends with "." + the domain.
bool isOrUnder(const QString& host, const QString& domain);
// The two differ by exactly one edit.
bool oneOff(const QString& a, const QString& b);

}  // namespace link_check
