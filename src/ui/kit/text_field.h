// A themed text field: a label above a rounded box holding an optional icon and the editor, and a line
// under the box for a hint, a good note or an error. One line or a few lines; hidden text for secrets.
#pragma once

#include <QRegularExpression>
#include <QWidget>
#include <optional>

#include "ui/kit/text.h"
#include "ui/theme/app_icons.h"

class IconView;
class QLineEdit;
class QPlainTextEdit;
class TextLabel;

struct TextFieldOptions {
    QString label;
    QString hint;                       // shown in the empty box
    std::optional<Icon> icon;           // in front of the text
    bool obscure = false;               // hidden text (passwords)
    int lines = 1;                      // more than one: a box of that many lines that wraps
    QRegularExpression allowed;         // when valid: one allowed character; every other one is dropped
    Qt::InputMethodHints inputHints = Qt::ImhNone;
    // Keeps the room of a one-line note under the box while there is none, so that the rows under the
    // field stay where they are when a note comes and goes as one types.
    bool noteRoom = false;
};

class TextField : public QWidget {
    Q_OBJECT
public:
    enum class Note { None, Good, Error };

    explicit TextField(TextFieldOptions options, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void setHint(const QString& hint);
    void setLabel(const QString& label);
    QString label() const;
    // The line under the box: a green note with a tick, a red error with an error icon, or nothing.
    void setNote(Note kind, const QString& text = {});
    Note note() const { return m_note; }
    QString noteText() const;
    // The one-line editor, or none for a field of several lines.
    QLineEdit* line() const { return m_line; }
    QPlainTextEdit* area() const { return m_area; }
    QWidget* editor() const;
    void moveCursorToEnd();

signals:
    void textChanged(const QString& text);
    // Enter in a one-line field.
    void submitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void filterLine();
    void applyLook();
    QRect boxRect() const;

    TextFieldOptions m_options;
    TextLabel* m_label;
    QWidget* m_box;
    QLineEdit* m_line = nullptr;
    QPlainTextEdit* m_area = nullptr;
    QWidget* m_noteRow;
    IconView* m_noteIcon = nullptr;
    TextLabel* m_noteText;
    Note m_note = Note::None;
    bool m_focused = false;
};

// Keeps the field's text at most `max` characters (typed or pasted text past it is cut) and, when a
// counter is given, shows "<length>/<max>" in it.
void limitLength(TextField* field, int max, TextLabel* counter = nullptr);

// Turns what is typed into the one-line field into capitals as it is typed (country codes), keeping the
// cursor where it was.
void typeCapitals(TextField* field);

// A form's error line in the look of a field's error note: an error icon and the text in `danger`,
// wrapping; hidden while there is no text.
class ErrorLine : public TextLabel {
    Q_OBJECT
public:
    explicit ErrorLine(QWidget* parent = nullptr);
    // Shows the text, or hides the line for an empty one.
    void showText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The look of every field box, for editors that are not a TextField (a dialog's one-line field, a
// drop-down): the TextField's rounded box, border and focus ring as a style sheet for the selectors.
QString fieldSheet(const QString& selectors);

