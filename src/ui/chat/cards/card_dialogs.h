// The dialogs the chat's cards are made with: a card of a title, a middle that scrolls when it does not
// fit, and buttons; and the date and time pickers that creating an event and picking a reminder use.
#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class QVBoxLayout;
class QHBoxLayout;
class TextField;

// A dialog card of the given width: the title in large type, the middle (scrolling when it is too tall
// for the window) and the buttons at the bottom right.
class CardDialog : public QWidget {
    Q_OBJECT
public:
    CardDialog(const QString& title, int width, QWidget* parent = nullptr);
    QVBoxLayout* middle() const { return m_middle; }
    void addButton(QPushButton* button);
    // Closes the dialog holding the widget with the value.
    static void close(QWidget* inside, const QVariant& value);
    // Shows the dialog over the context's window and answers the value it was closed with.
    static QCoro::Task<QVariant> show(QWidget* context, CardDialog* dialog, QString name);

private:
    QVBoxLayout* m_middle;
    QHBoxLayout* m_buttons;
};

// A poll's column of option fields, put into a dialog's middle under its question with the "Add option"
// button below it: two fields at first, one more (focused) for each click of the button, which goes once
// there are `most`. Enter in the question or a field moves on to the next field. Fields are named
// "poll-option-N", N counting from `firstNumber`; `prepare` is given each new field.
class PollOptionFields {
public:
    PollOptionFields(QVBoxLayout* middle, TextField* question, int most, int firstNumber,
                     std::function<void(TextField*)> prepare = {});
    // What the fields hold, in order, as typed.
    QStringList texts() const;

private:
    std::shared_ptr<QList<TextField*>> m_fields = std::make_shared<QList<TextField*>>();
};

namespace pickers {

// A date between first and last (inclusive), starting at `initial`; none when cancelled.
QCoro::Task<std::optional<QDate>> pickDate(QWidget* context, QDate initial, QDate first, QDate last);
// A time of day starting at `initial`; none when cancelled.
QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QTime initial);
// A date (from today to 365 days ahead; one hour from now at first unless `initial` is later) and then a
// time; a time not later than now gives the toast "Pick a time later than now." and none.
QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial = std::nullopt);
// The time as the system's locale writes a short time (24-hour or with AM and PM).
QString timeText(const QTime& time);

}  // namespace pickers
