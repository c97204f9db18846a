#include "core/app/problem_texts.h"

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
    if (const auto* api = dynamic_cast<const ApiException*>(&failure)) return markImportant(api->friendly());
    return markImportant(QString::fromUtf8(failure.what()));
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
