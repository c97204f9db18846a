// A dialog with one text field whose answer is checked before the dialog closes: while the check runs
// the button shows a spinner; a wrong answer shows its error under the field and the dialog stays open
// with what was typed, and the error goes as soon as the text changes.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/kit/text_field.h"

struct CheckedAsk {
    QString title;
    TextFieldOptions field;
    QString note;        // a muted line under the field (up to three lines); none when empty
    QString ok;          // the button's label
    QString route;       // the dialog's route; its card is route + "-dialog"
    QString fieldName;   // the control keys of the field and the two buttons
    QString cancelName;
    QString okName;
    int width = 0;       // the field's width; 0 lets the card decide
};

// Given the field's text trimmed: an error text to show under the field, or none when the answer was
// taken and the dialog may close.
using FieldCheck = std::function<QCoro::Task<std::optional<QString>>(QString text)>;

// The text the check took, or none when the dialog was cancelled.
QCoro::Task<std::optional<QString>> askChecked(QWidget* context, CheckedAsk ask, FieldCheck check);
