// The buttons of dialogs and forms, drawn from the theme.
#pragma once

#include <QPushButton>
#include <optional>

#include "ui/theme/app_icons.h"

class Spinner;

// A filled button in `primary` (or the fixed red for a destructive action).
class FilledButton : public QPushButton {
    Q_OBJECT
public:
    explicit FilledButton(const QString& text, bool danger = false, QWidget* parent = nullptr);
    // Red for an action that stops or removes something; else the accent colour.
    void setDanger(bool danger);
    bool danger() const { return m_danger; }

    // While busy the button is disabled and shows a small spinner in place of its text.
    void setBusy(bool busy);
    bool busy() const { return m_busy; }
    Spinner* spinner() const { return m_spinner; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void restyle();
    bool m_danger = false;
    bool m_busy = false;
    QString m_text;
    Spinner* m_spinner;
};

// A flat text button in `primary`.
class TextButton : public QPushButton {
    Q_OBJECT
public:
    explicit TextButton(const QString& text, QWidget* parent = nullptr);
    // Text in the error colour, for an action that removes or undoes something.
    void setDanger(bool danger);

private:
    void restyle();
    bool m_danger = false;
};

// A link in running text: `primary` ink without padding, underlined while the pointer is on it.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr);
};

// A button with an icon before its text: outlined in `line` with `primary` ink, flat and small with
// `muted` ink (for quiet options such as a setting's current value), flat with `primary` ink (a bar's
// text action), or a pill tinted with the green of taking a call (joining a call that runs).
class IconTextButton : public QPushButton {
    Q_OBJECT
public:
    enum class Look { Outlined, Quiet, Flat, Call };
    IconTextButton(Icon icon, const QString& text, Look look = Look::Outlined, QWidget* parent = nullptr);
    Icon glyph() const { return m_icon; }

private:
    Icon m_icon;
};

// A flat text button in white (with an optional icon before the text), for coloured grounds such as the
// lock screen.
class LightTextButton : public QPushButton {
    Q_OBJECT
public:
    explicit LightTextButton(const QString& text, std::optional<Icon> icon = std::nullopt, QWidget* parent = nullptr);
};

// The icon of a glyph in a colour, for buttons and actions that take a QIcon.
QIcon glyphIcon(Icon icon, int px, const QColor& colour);
