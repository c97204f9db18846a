// The card of a date or time picker shown as a dialog: a title, the picker, and "Cancel" and "OK"; and the
// time picker built on it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QTime>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

class PickerCard : public QWidget {
    Q_OBJECT
public:
    // "OK" closes the dialog with what `read` gives, "Cancel" with nothing; the buttons are keyed by the
    // card's name followed by "-ok" and "-cancel".
    PickerCard(const QString& name, const QString& title, QWidget* picker, std::function<QVariant()> read,
               QWidget* parent = nullptr);
};

class QTimeEdit;

// A time of day in a field of the theme: the hours and minutes in large type, with our own up and down
// buttons beside them that step the part of the time the cursor is in (the hours at first), where the
// toolkit's spin arrows would be drawn. The arrow keys and typing work as in any time field.
class TimeField : public QWidget {
    Q_OBJECT
public:
    explicit TimeField(QTime initial, QWidget* parent = nullptr);
    QTimeEdit* edit() const { return m_edit; }
    QTime time() const;

private:
    QTimeEdit* m_edit;
};

// Asks for a time of day (hours and minutes, 24-hour) in a dialog titled `title`, starting at `initial`; the
// card is keyed `name` and its clock `name` + "-clock". None when cancelled.
QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QString title, QTime initial,
                                           QString name = QStringLiteral("time-picker"));
