// More looks of a button: outlined without an icon (in the accent or the danger colour), and a flat text
// button in the danger colour.
#pragma once

#include <QPushButton>

// A button outlined in `line` with `primary` ink and no icon.
class OutlinedButton : public QPushButton {
    Q_OBJECT
public:
    explicit OutlinedButton(const QString& text, QWidget* parent = nullptr);
};

// A button outlined and inked in `danger`, for a page's destructive action at its foot.
class DangerOutlinedButton : public QPushButton {
    Q_OBJECT
public:
    explicit DangerOutlinedButton(const QString& text, QWidget* parent = nullptr);
};

// A flat text button in `danger`, for actions such as blocking.
class DangerTextButton : public QPushButton {
    Q_OBJECT
public:
    explicit DangerTextButton(const QString& text, QWidget* parent = nullptr);
};
