#include "core/app/problem_texts.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/net/api.h"

namespace problems {

namespace {

QStringList& remembered() {
    static QStringList list;
    return list;
}

const QStringList kWords = {"couldn't",     "could not",  "failed",      "not sent", "wasn't sent",
                            "went wrong",   "no connection", "no internet", "can't reach", "error"};

}  // namespace

QString errorText(const std::exception& failure) {
    if (const auto* api = dynamic_cast<const ApiException*>(&failure)) return markImportant(apiText(*api));
    return markImportant(withoutCodes(QString::fromUtf8(failure.what())));
}

QString apiText(const ApiException& failure) {
    const int status = failure.status();
    if (failure.timedOut() || status == 0) return failure.friendly();
    const QString server = withoutCodes(failure.friendly());
    // The server's own reason, when it gave one.
    if (!server.isEmpty() && server != withoutCodes(QStringLiteral("Something went wrong (%1).").arg(status)))
        return server;
    if (status == 502 || status == 503 || status == 504)
        return QStringLiteral("The server isn't available right now. Try again in a moment.");
    if (status == 401) return QStringLiteral("You're signed out on the server. Sign in again, then try once more.");
    if (status == 403) return QStringLiteral("You aren't allowed to do that.");
    if (status == 404) return QStringLiteral("It isn't on the server any more.");
    if (status == 429) return QStringLiteral("Too many tries for now. Wait a moment and try again.");
    if (status >= 500) return QStringLiteral("The server had a problem. Try again in a moment.");
    return QStringLiteral("The server didn't take it. Try again, and send a bug report if it keeps happening.");
}

QString withoutCodes(const QString& text) {
    // A class name with its arguments ("SomeException(503, …)") keeps only its text, and a bare status
    // code in brackets goes.
    static const QRegularExpression wrapped(QStringLiteral(R"(^\s*[A-Za-z_:]*(?:Exception|Error)\(\s*-?\d+\s*,\s*(.*)\)\s*$)"));
    static const QRegularExpression code(QStringLiteral(R"(\s*\((?:HTTP\s*|status\s*)?[1-5]\d\d\)|\s*\b(?:HTTP|status)\s+[1-5]\d\d\b)"),
                                         QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    if (const auto match = wrapped.match(result); match.hasMatch()) result = match.captured(1);
    result.remove(code);
    return result.trimmed();
}

QString markImportant(const QString& text) {
    remembered().removeAll(text);
    remembered().append(text);
    while (remembered().size() > kRemembered) remembered().removeFirst();
    return text;
}

bool isImportant(const QString& text) {
    if (remembered().contains(text)) return true;
    const QString lower = text.toLower();
    for (const QString& word : kWords)
        if (lower.contains(word)) return true;
    return false;
}

void forgetForTests() { remembered().clear(); }

}  // namespace problems
