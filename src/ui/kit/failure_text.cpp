/*
 * Joins the screen's words and the failure's reason, either of which may be empty.
 */
#include "ui/kit/failure_text.h"

#include "core/app/problem_texts.h"

QString failureText(const QString& whatFailed, const std::exception& failure) {
    const QString why = problems::errorText(failure);
    QString text = whatFailed.trimmed();
    if (why.isEmpty()) return problems::markImportant(text);
    // "Couldn't save" gains a full stop before the reason follows; text ending in a colon stays.
    if (!text.isEmpty() && !text.endsWith(u'.') && !text.endsWith(u':')) text += u'.';
    return problems::markImportant(text.isEmpty() ? why : text + u' ' + why);
}
