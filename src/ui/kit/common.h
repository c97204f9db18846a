// The shared dialogs: running an action behind a progress dialog or without one, asking yes or no, and
// asking for one line of text. Each opens over the given screen and answers what the user chose.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "ui/theme/app_icons.h"

class QColor;
class QPushButton;
class QScrollArea;

// A changing fraction from 0 to 1 that the busy dialog shows.
class Progress : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    double value() const { return m_value; }
    void set(double value) {
        if (value == m_value) return;
        m_value = value;
        emit changed(value);
    }

signals:
    void changed(double value);

private:
    double m_value = 0;
};

struct BusyOptions {
    QString done;                  // toasted after a success
    QString label;                 // shown under the fraction, with the percentage
    QPointer<Progress> progress;   // without it the spinner spins
};

// The busy dialog's content: a spinner (keyed "busy-progress" with a fraction) and the label.
class BusyView : public QWidget {
    Q_OBJECT
public:
    BusyView(const QString& label, Progress* progress, QWidget* parent = nullptr);
    // "<label> <percent>%", or empty without a label.
    static QString labelText(const QString& label, double fraction);
};

namespace detail {

QCoro::Task<bool> runBusy(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action,
                          BusyOptions options);
QCoro::Task<void> runQuick(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action, QString done);

template <class T>
QCoro::Task<void> keepResult(std::function<QCoro::Task<T>()> action, std::shared_ptr<std::optional<T>> out) {
    *out = co_await action();
}

}  // namespace detail

// Runs the action behind a modal progress dialog on the window's root page stack. A failure never goes
// further: the dialog goes, the bug log gets "Action failed: <text>", the screen (when still there) shows
// the text in a toast that stays, and the answer is none.
template <class T>
QCoro::Task<std::optional<T>> busy(QWidget* context, std::function<QCoro::Task<T>()> action,
                                   BusyOptions options = {}) {
    auto out = std::make_shared<std::optional<T>>();
    std::function<QCoro::Task<void>()> run = [action, out] { return detail::keepResult<T>(action, out); };
    const bool ok = co_await detail::runBusy(QPointer<QWidget>(context), std::move(run), std::move(options));
    co_return ok ? *out : std::nullopt;
}
// The same for an action without a result; true when it succeeded.
inline QCoro::Task<bool> busy(QWidget* context, std::function<QCoro::Task<void>()> action, BusyOptions options = {}) {
    return detail::runBusy(QPointer<QWidget>(context), std::move(action), std::move(options));
}

// Starts the action without a dialog and returns at once; reports like busy.
void quick(QWidget* context, std::function<QCoro::Task<void>()> action, const QString& done = {});

struct ConfirmOptions {
    QString yes = QStringLiteral("OK");
    QString no = QStringLiteral("Cancel");
    bool danger = false;
    QString yesKey = QStringLiteral("confirm-yes");
    QString noKey = QStringLiteral("confirm-no");
};
// True for the filled button; false for the other one or any other way of closing.
QCoro::Task<bool> confirm(QWidget* context, QString title, QString text, ConfirmOptions options = {});

// Wraps a dialog's card so that it scrolls when the window is too low for all of it; the overlay's card
// shows through. The scroll area is keyed key.
QScrollArea* scrollingDialog(QWidget* card, const QString& key, int minimumWidth = 440);

// A dialog's column: an icon in its colour, a title, a text and the buttons at the right, scrolling when
// the window is too low. The text is keyed key + "-text" and the title titleKey.
struct IconDialog {
    QString key;
    QString titleKey;
    Icon icon;
    std::function<QColor()> iconColour;
    QString title;
    QString text;
    QList<QPushButton*> buttons;
    int minimumWidth = 440;
};
QScrollArea* iconDialog(const IconDialog& dialog);

// A dialog of the caller's middle part under a title, with one button that closes it; the card is keyed
// name. Returns when the dialog has gone.
QCoro::Task<void> inform(QWidget* context, QString title, QWidget* middle, QString name,
                         QString closeLabel = QStringLiteral("Close"));
// A dialog with a title, a text and one button that closes it; returns once it is closed.
QCoro::Task<void> inform(QWidget* context, QString title, QString text, QString ok = QStringLiteral("OK"));

// A ready answer offered under the field: a row with a title and a line; a tap answers the value.
struct AskTextPick {
    QString title;
    QString line;
    QString value;
};

// A simple dialog: a title over one row per choice (keyed by the choice's key). The chosen value, empty
// when the dialog was closed otherwise.
struct SimpleChoice {
    QString key;
    QString label;
    QVariant value;
    bool muted = false;
};
QCoro::Task<QVariant> simpleDialog(QWidget* context, QString title, QList<SimpleChoice> choices, QString name);

struct AskTextOptions {
    QString hint;
    QString initial;
    int maxLines = 1;
    bool obscure = false;
    QString ok = QStringLiteral("OK");
    bool danger = false;  // a destructive answer: the filled button is red
    // Ready answers, listed under the heading picksTitle (rows keyed "ask-text-pick-<value>").
    QList<AskTextPick> picks;
    QString picksTitle;
};
// The text as typed (not trimmed), or none when cancelled.
QCoro::Task<std::optional<QString>> askText(QWidget* context, QString title, AskTextOptions options = {});

// A dialog titled `title` listing the options (label, value) as rows keyed key + "-" + value; answers the
// value tapped, or an invalid value when closed otherwise. The card is keyed key.
QCoro::Task<QVariant> pickOne(QWidget* context, QString title, QList<std::pair<QString, QVariant>> options, QString key);

// How long to mute a chat: the values for the chat's local map ("muted", "muted_until", "mute_hl",
// "no_everyone", a null removing its key), or none when the sheet closed without a choice. Only a group
// offers the "@everyone" switch.
QCoro::Task<std::optional<Json>> askMute(QWidget* context, bool group);

struct ReportChoice {
    bool block = false;
    bool leave = false;
    bool operator==(const ReportChoice&) const = default;
};
struct ReportOptions {
    QString title = QStringLiteral("Report this message?");
    QString evidence = QStringLiteral("The message you picked and the 4 before it are sent to the moderators, "
                                      "with who sent them. Nothing else from this chat is shared.");
};
// The ticks of the report dialog, or none when it was cancelled.
QCoro::Task<std::optional<ReportChoice>> confirmReport(QWidget* context, bool mayBlock, bool mayLeave,
                                                       ReportOptions options = {});

// The report reasons, key and label, in the order they are offered.
const QList<std::pair<QString, QString>>& reportReasons();
// The key of the reason tapped, or none.
QCoro::Task<std::optional<QString>> pickReportReason(QWidget* context);

// A sheet of the caller's rows (at most 480 wide and 85 % of the window high, scrolling when needed). The
// builder gets the function that closes the sheet with a value; the sheet answers that value (empty when
// closed otherwise).
using RowBuilder = std::function<QList<QWidget*>(std::function<void(QVariant)> close)>;
QCoro::Task<QVariant> showRowSheet(QWidget* context, RowBuilder rows);
// A sheet of one content widget (taken over), at most `maxWidth` wide and `maxHeight` of the window high: it
// asks for the content's whole height and scrolls once the cap is reached. Answers the value it was closed
// with (`closeRoute`), empty when closed otherwise.
QCoro::Task<QVariant> showContentSheet(QWidget* context, QWidget* content, QString name, int maxWidth = 480,
                                       double maxHeight = 0.85);
