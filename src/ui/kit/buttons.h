// The two buttons of dialogs and forms, drawn from the theme.
#pragma once

#include <QPushButton>

// A filled button in `primary` (or the fixed red for a destructive action).
class FilledButton : public QPushButton {
    Q_OBJECT
public:
    explicit FilledButton(const QString& text, bool danger = false, QWidget* parent = nullptr);
};

// A flat text button in `primary`.
class TextButton : public QPushButton {
    Q_OBJECT
public:
    explicit TextButton(const QString& text, QWidget* parent = nullptr);
};
