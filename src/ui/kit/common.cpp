/*
 * Runs actions behind a busy overlay or quietly, and shows the dialogs and sheets that ask the
 * user something. A question is a coroutine: it finds the root Navigator from the caller's widget,
 * builds a card or sheet without a parent, hands it over as a route and waits for that route's
 * result. The buttons and rows answer by closing the route with a QVariant, and an invalid
 * QVariant means that nothing was chosen. Without a Navigator the questions return that same
 * "nothing chosen" at once, while a busy action still runs, only without its overlay. Failures of
 * actions come back as text, so one helper can log them and show them as toasts.
 */
#include "ui/kit/common.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

// --- busy and quick ------------------------------------------------------------------------------------

BusyView::BusyView(const QString& label, Progress* progress, QWidget* parent) : QWidget(parent) {
    setProperty("bareOverlay", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* spinner = new Spinner(48, 4, [] { return QColor(Qt::white); }, this);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    // The label is shown only together with a progress; without one the view is just the turning
    // spinner.
    if (!progress) return;
    spinner->setObjectName(QStringLiteral("busy-progress"));
    // Stays null when the label is empty, so the update below moves the spinner alone.
    TextLabel* text = nullptr;
    if (!label.isEmpty()) {
        text = new TextLabel({}, AppFonts::font(14, QFont::DemiBold), [] { return QColor(Qt::white); }, this);
        text->setObjectName(QStringLiteral("busy-label"));
        text->setAlignment(Qt::AlignHCenter);
        column->addWidget(text, 0, Qt::AlignHCenter);
    }
    auto show = [spinner, text, label](double fraction) {
        spinner->setFraction(fraction);
        if (text) text->setText(labelText(label, fraction));
    };
    // Called once by hand, since the signal tells only of later changes: until the first one the
    // label would be blank and the spinner would not show the present fraction. The connection has
    // the view as its context, so it ends with the view even if the progress lives on.
    show(progress->value());
    connect(progress, &Progress::changed, this, show);
}

// Puts the rounded percentage after the label: "Sending" with 0.426 gives 42.6, rounded to 43, so
// "Sending 43%". An empty label gives an empty text, not a bare number. The fraction is not
// clamped here, so 1.2 would read 120%.
QString BusyView::labelText(const QString& label, double fraction) {
    if (label.isEmpty()) return {};
    return label + u' ' + QString::number(qRound(fraction * 100)) + u'%';
}

namespace detail {

namespace {

// Runs the action to its end: the text of its failure, or none when it succeeded.
QCoro::Task<std::optional<QString>> failureOf(const std::function<QCoro::Task<void>()>& action) {
    // Turns an exception into a value, so the callers can tidy up in plain order after the wait,
    // whether the action failed or not. The action is taken by reference, which holds only because
    // both callers keep it in their own coroutine frame and await this task at once.
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to read, so it gets a
        // general one.
        failure = problems::markImportant(QStringLiteral("Something went wrong"));
    }
    co_return failure;
}

// After an action: the done toast, or the bug-log line and the failure's toast on the screen still there.
void report(const QPointer<QWidget>& context, const std::optional<QString>& failure, const QString& done) {
    // The context is a guarded pointer because the widget may have been destroyed while the action
    // ran. A success is then silent, as it also is with an empty done text; a failure still
    // reaches the bug log and only its toast is dropped.
    if (!failure) {
        if (!done.isEmpty() && context) toast(context, done);
        return;
    }
    BugLog::add(QStringLiteral("Action failed: ") + *failure);
    if (context) toast(context, *failure);
}

}  // namespace

// Runs the action under a busy dialog and returns true when it ended without an exception. The
// exception itself does not reach the caller, who has only the bool to go by; the user has been
// told by then. The parameters are taken by value because they must outlive the waits in here.
QCoro::Task<bool> runBusy(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action,
                          BusyOptions options) {
    // Both pointers are guarded because the navigator or the dialog may go away during the wait.
    // With no navigator the action still runs, just without a dialog.
    QPointer<Navigator> root = Navigator::root(context);
    QPointer<Route> dialog;
    if (root)
        dialog = root->showOverlay(new BusyView(options.label, options.progress), RouteKind::Dialog,
                                   QStringLiteral("busy"), false);
    const std::optional<QString> failure = co_await failureOf(action);
    // Wherever the dialog now lies: pages opened above it meanwhile stay.
    if (root && dialog && dialog->isActive()) root->remove(dialog);
    report(context, failure, options.done);
    co_return !failure;
}

// The same run and report as runBusy, but with no dialog and no result: the user can go on
// working, and the toast is the only sign of the end.
QCoro::Task<void> runQuick(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action, QString done) {
    const std::optional<QString> failure = co_await failureOf(action);
    report(context, failure, done);
}

}  // namespace detail

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// Task object. So nothing may point back into this call, which is why the action is moved in, the
// text is copied and the widget becomes a QPointer.
void quick(QWidget* context, std::function<QCoro::Task<void>()> action, const QString& done) {
    // Started without waiting; it reports its own end.
    detail::runQuick(QPointer<QWidget>(context), std::move(action), done);
}

// --- Dialog cards --------------------------------------------------------------------------------------

namespace {

// A dialog's column: title, optional text, the caller's middle part, and the buttons at the right.
class DialogCard : public QWidget {
public:
    DialogCard(const QString& title, const QString& text) {
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(24, 24, 24, 18);
        m_column->setSpacing(14);
        auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
        heading->setObjectName(QStringLiteral("dialog-title"));
        heading->setWordWrap(true);
        m_column->addWidget(heading);
        if (!text.isEmpty()) {
            auto* body = new TextLabel(text, AppFonts::body(), &AppColors::muted, this);
            body->setWordWrap(true);
            m_column->addWidget(body);
        }
        // The button row is created here but joins the column only in finish(), so that middle
        // parts added in between land above it. Until then it has no parent, and neither have the
        // buttons in it. The leading stretch pushes the buttons to the right.
        m_buttons = new QHBoxLayout;
        m_buttons->setSpacing(8);
        m_buttons->addStretch(1);
    }

    void addMiddle(QWidget* widget) { m_column->addWidget(widget); }
    void addButton(QPushButton* button) { m_buttons->addWidget(button); }
    // Must be called once, after the last middle part and before the card is shown: without it the
    // buttons are not part of the card, and a middle part added later would lie below them.
    void finish() {
        m_column->addSpacing(4);
        m_column->addLayout(m_buttons);
    }

private:
    QVBoxLayout* m_column;
    QHBoxLayout* m_buttons;
};


// A multi-line field that grows to its line count and keeps Enter for new lines.
class LinesField : public QPlainTextEdit {
public:
    LinesField(int lines) : m_lines(lines) {
        // Tab would otherwise be typed into the text, and the keyboard could not leave the field.
        setTabChangesFocus(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
    // The height comes from the line count given at construction, not from the text: 4 lines with
    // a spacing of 20 ask for 4 * 20 + 22 = 102 pixels. Longer text scrolls inside the field.
    QSize sizeHint() const override {
        const int line = QFontMetrics(font()).lineSpacing();
        return {360, line * m_lines + 22};
    }

private:
    int m_lines;
};

}  // namespace

// True only when the yes button was pressed. The no button, a dialog closed without an answer and
// a missing navigator all give false, so callers can act on true alone. The context is used only
// before the wait and need not outlive it.
QCoro::Task<bool> confirm(QWidget* context, QString title, QString text, ConfirmOptions options) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return false;
    auto* card = new DialogCard(title, text);
    card->setObjectName(QStringLiteral("confirm"));
    auto* no = new TextButton(options.no);
    no->setObjectName(options.noKey);
    auto* yes = new FilledButton(options.yes, options.danger);
    yes->setObjectName(options.yesKey);
    card->addButton(no);
    card->addButton(yes);
    card->finish();
    QObject::connect(no, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, false); });
    QObject::connect(yes, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, true); });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("confirm"));
    co_return answer.isValid() && answer.toBool();
}

namespace {

// Shows the card with one button that closes it; the card must not be shown yet.
QCoro::Task<void> informWith(Navigator* root, DialogCard* card, QString name, QString buttonLabel,
                             QString buttonName) {
    card->setObjectName(name);
    auto* close = new TextButton(buttonLabel);
    close->setObjectName(buttonName);
    card->addButton(close);
    card->finish();
    // Closes with no value, since there is nothing to answer; the wait below just ends.
    QObject::connect(close, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, {}); });
    co_await root->showForResult(card, RouteKind::Dialog, name);
}

}  // namespace

namespace {

// A dialog card of tappable rows, one per choice, with a "Cancel" button when cancelKey is given.
QCoro::Task<QVariant> showChoices(QWidget* context, QString title, QList<SimpleChoice> choices, QString name,
                                  QString route, std::optional<QString> cancelKey) {
    // Shared by simpleDialog and pickOne. Returns the value of the tapped choice, or an invalid
    // QVariant when the dialog was cancelled or there is no navigator. A choice whose own value is
    // invalid could therefore not be told from a cancel.
    Navigator* root = Navigator::root(context);
    if (!root) co_return QVariant();
    auto* card = new DialogCard(title, {});
    card->setObjectName(name);
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const SimpleChoice& choice : choices) {
        auto* row = new TapRow(choice.label, rows);
        row->setObjectName(choice.key);
        row->setMuted(choice.muted);
        // The handler keeps its own copy of the value, because the loop's reference is gone by the
        // time of a tap.
        const QVariant value = choice.value;
        QObject::connect(row, &QAbstractButton::clicked, card, [card, value] { Navigator::closeRouteOf(card, value); });
        column->addWidget(row);
    }
    rows->setMinimumWidth(320);
    card->addMiddle(rows);
    // Only a missing key leaves the button out; without it the button row stays empty.
    if (cancelKey) {
        auto* cancel = new TextButton(QStringLiteral("Cancel"));
        cancel->setObjectName(*cancelKey);
        card->addButton(cancel);
        QObject::connect(cancel, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QVariant()); });
    }
    card->finish();
    QCoro::Task<QVariant> shown = root->showForResult(card, RouteKind::Dialog, route);
    co_return co_await std::move(shown);
}

}  // namespace

// Not a coroutine itself: it passes on the task of showChoices. The one name serves both as the
// card's object name and as the route's name, and there is no Cancel button.
QCoro::Task<QVariant> simpleDialog(QWidget* context, QString title, QList<SimpleChoice> choices, QString name) {
    return showChoices(context, std::move(title), std::move(choices), name, name, std::nullopt);
}

QCoro::Task<void> inform(QWidget* context, QString title, QWidget* middle, QString name, QString closeLabel) {
    Navigator* root = Navigator::root(context);
    if (!root) {
        // The middle widget is handed over by the caller and has no other owner yet, so it must be
        // deleted when there is no card to put it in.
        delete middle;
        co_return;
    }
    auto* card = new DialogCard(title, {});
    card->addMiddle(middle);
    // The button's key follows from the dialog's: "about" gives "about-close".
    const QString buttonName = name + QStringLiteral("-close");
    co_await informWith(root, card, name, closeLabel, buttonName);
}

QCoro::Task<void> inform(QWidget* context, QString title, QString text, QString ok) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    auto* card = new DialogCard(title, text);
    const QString name = QStringLiteral("inform");
    const QString buttonName = QStringLiteral("inform-ok");
    co_await informWith(root, card, name, ok, buttonName);
}

// Returns nothing when cancelled, but an empty string when the user confirms an empty field, so
// callers must tell the two apart. A tapped pick comes back in the same way as typed text, and the
// result does not say which it was.
QCoro::Task<std::optional<QString>> askText(QWidget* context, QString title, AskTextOptions options) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* card = new DialogCard(title, {});
    card->setObjectName(QStringLiteral("ask-text"));
    QWidget* field = nullptr;
    // Hides which of the two field kinds was made, so the OK handler below needs only one form.
    std::function<QString()> read;
    auto* ok = new FilledButton(options.ok, options.danger);
    ok->setObjectName(QStringLiteral("ask-text-ok"));
    // Hidden text comes first: it gets the one-line field even when more lines are asked for,
    // because only QLineEdit can mask what is typed.
    if (options.obscure || options.maxLines <= 1) {
        auto* line = new QLineEdit(options.initial);
        line->setPlaceholderText(options.hint);
        if (options.obscure) line->setEchoMode(QLineEdit::Password);
        // Enter answers like the filled button.
        QObject::connect(line, &QLineEdit::returnPressed, ok, &QPushButton::click);
        read = [line] { return line->text(); };
        field = line;
    } else {
        auto* lines = new LinesField(options.maxLines);
        lines->setPlainText(options.initial);
        lines->setPlaceholderText(options.hint);
        read = [lines] { return lines->toPlainText(); };
        field = lines;
    }
    field->setObjectName(QStringLiteral("ask-text-field"));
    field->setFont(AppFonts::body());
    field->setFixedWidth(360);
    Theme::follow(field, [field] { field->setStyleSheet(fieldSheet(QStringLiteral("QLineEdit, QPlainTextEdit"))); });
    card->addMiddle(field);
    // Ready answers below the field. A tap closes the dialog at once with the pick's value, and
    // whatever was typed so far is dropped.
    if (!options.picks.isEmpty()) {
        auto* heading = new SectionTitle(options.picksTitle);
        heading->setObjectName(QStringLiteral("ask-text-picks"));
        card->addMiddle(heading);
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (const AskTextPick& pick : options.picks) {
            auto* row = new Tile(Icon::Person, pick.title, pick.line);
            row->setObjectName(QStringLiteral("ask-text-pick-") + pick.value);
            row->setAccessibleName(pick.title);
            const QString value = pick.value;
            QObject::connect(row, &QAbstractButton::clicked, card, [card, value] { Navigator::closeRouteOf(card, value); });
            rows->addWidget(row);
        }
        list->setFixedWidth(360);
        card->addMiddle(list);
    }
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("ask-text-cancel"));
    card->addButton(cancel);
    card->addButton(ok);
    card->finish();
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QVariant()); });
    // The text is read at the moment of the press, while the field still exists; after the close
    // it could be gone.
    QObject::connect(ok, &QPushButton::clicked, card, [card, read] { Navigator::closeRouteOf(card, read()); });
    // Showing and waiting are separate steps here, unlike in the other dialogs, because the field
    // gets the focus in between: the card must already be on the screen, and the wait would not
    // return until the answer.
    Route* route = root->showOverlay(card, RouteKind::Dialog, QStringLiteral("askText"));
    field->setFocus();
    const QVariant answer = co_await route->result();
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}

QCoro::Task<QVariant> pickOne(QWidget* context, QString title, QList<std::pair<QString, QVariant>> options, QString key) {
    QList<SimpleChoice> choices;
    // Each row's key is the dialog's key and the value as text: key "size" with value 5 gives
    // "size-5", and the button below is "size-cancel". Values whose text is the same would get the
    // same key.
    for (const auto& [label, value] : options) choices.append({key + QLatin1Char('-') + value.toString(), label, value});
    return showChoices(context, std::move(title), std::move(choices), key, QStringLiteral("pickOne"),
                       key + QStringLiteral("-cancel"));
}

// --- Sheets ---------------------------------------------------------------------------------------------

namespace {

// A sheet's column; with a handle, a short bar at the top that shows it can be dragged away.
class SheetColumn : public QWidget {
public:
    explicit SheetColumn(bool handle) : m_handle(handle) {
        m_layout = new QVBoxLayout(this);
        // The larger top margin makes room for the handle, which is painted from 10 to 14 pixels
        // below the top edge and is not part of the layout.
        m_layout->setContentsMargins(0, handle ? 28 : 20, 0, 16);
        m_layout->setSpacing(0);
    }
    QVBoxLayout* column() const { return m_layout; }
    void heading(const QString& text) {
        auto* label = new TextLabel(text, AppFonts::font(17, QFont::Bold), &AppColors::ink, this);
        label->setContentsMargins(20, 0, 20, 10);
        label->setWordWrap(true);
        m_layout->addWidget(label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_handle) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor handle = AppColors::muted();
        handle.setAlphaF(0.5f);
        painter.setBrush(handle);
        // Centred by hand: in a sheet 400 wide the bar runs from 184 to 216.
        painter.drawRoundedRect(QRectF(width() / 2.0 - 16, 10, 32, 4), 2, 2);
    }

private:
    bool m_handle;
    QVBoxLayout* m_layout;
};

}  // namespace

// Returns the mute fields as a JSON object, or nothing when the sheet was closed without a choice.
// The @everyone switch exists only for a group; elsewhere its field comes out as if it were on.
QCoro::Task<std::optional<Json>> askMute(QWidget* context, bool group) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* sheet = new SheetColumn(false);
    sheet->setObjectName(QStringLiteral("mute-sheet"));
    sheet->heading(QStringLiteral("Mute notifications for…"));
    QList<TapRow*> rows;
    const std::pair<const char*, const char*> choices[] = {{"8h", "8 hours"}, {"1w", "1 week"}, {"always", "Always"}};
    for (const auto& [key, label] : choices) {
        auto* row = new TapRow(QString::fromUtf8(label), sheet);
        row->setObjectName(QStringLiteral("mute-") + QLatin1String(key));
        // The key travels on the row itself, so one handler can serve all the rows.
        row->setProperty("muteKey", QString::fromLatin1(key));
        sheet->column()->addWidget(row);
        rows << row;
    }
    sheet->column()->addSpacing(6);
    sheet->column()->addWidget(new Divider(sheet));
    sheet->column()->addSpacing(6);
    auto* highlights = new SwitchRow(QStringLiteral("Still tell me about @mentions and replies to me"), true, sheet);
    highlights->setObjectName(QStringLiteral("mute-highlights"));
    sheet->column()->addWidget(highlights);
    // Null outside a group, so every later use has to check it.
    SwitchRow* everyone = nullptr;
    if (group) {
        everyone = new SwitchRow(QStringLiteral("…and @everyone"), true, sheet);
        everyone->setObjectName(QStringLiteral("mute-everyone"));
        sheet->column()->addWidget(everyone);
        // Shown only while the highlights are on; it keeps its position while hidden.
        QObject::connect(highlights->toggle(), &Switch::toggled, everyone, [everyone](bool on) { everyone->setVisible(on); });
    }
    // A choice closes the sheet with the switches as they are at that moment.
    for (TapRow* row : rows) {
        QObject::connect(row, &TapRow::clicked, sheet, [sheet, row, highlights, everyone] {
            // The order in this list is a contract with the code after the wait, which reads key,
            // highlights and everyone by position. A hidden @everyone switch still gives its own
            // state, not that of the highlights.
            Navigator::closeRouteOf(sheet, QVariantList{row->property("muteKey"), highlights->isOn(), !everyone || everyone->isOn()});
        });
    }
    const QVariant chosen = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("askMute"));
    if (!chosen.isValid()) co_return std::nullopt;
    const QVariantList picked = chosen.toList();
    const QString key = picked.value(0).toString();
    const bool highlightsOn = picked.value(1).toBool();
    const bool everyoneOn = picked.value(2).toBool();
    Json answer = Json::object();
    // The two fields exclude each other: "always" gives muted true and no end time, a timed choice
    // gives muted null and an end time. Both are written each time, so neither is left out of the
    // answer.
    answer["muted"] = key == u"always" ? Json(true) : Json(nullptr);
    if (key == u"always") {
        answer["muted_until"] = nullptr;
    } else {
        // 8 hours are 8 * 3600 = 28800 seconds and a week is 7 * 86400 = 604800. Any key other
        // than "8h" counts as the week here, so a new row needs its own case.
        const qint64 seconds = key == u"8h" ? 28800 : 604800;
        // Converted to UTC so that the text ends in Z and does not depend on the local zone: 8
        // hours from 10:00 UTC gives a time of 18:00:00.000Z.
        answer["muted_until"] = Clock::now().toUTC().addSecs(seconds).toString(Qt::ISODateWithMs).toStdString();
    }
    // A switch left on is written as null, and only a switch turned off gives a real value. The
    // two fields have opposite senses: highlights off is false under mute_hl, @everyone off is
    // true under no_everyone.
    answer["mute_hl"] = highlightsOn ? Json(nullptr) : Json(false);
    answer["no_everyone"] = everyoneOn ? Json(nullptr) : Json(true);
    co_return answer;
}

// Puts the card in a scroll area, which then owns it, so a card taller than the window can still
// be reached to its buttons. The area is returned without a parent; it, and not the card, is what
// the caller shows as the route's widget.
QScrollArea* scrollingDialog(QWidget* card, const QString& key, int minimumWidth) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(card);
    card->setAutoFillBackground(false);  // after setWidget, which turns it on: the overlay's card shows through
    scroll->setMinimumWidth(minimumWidth);
    return scroll;
}

// Only builds the dialog: the caller connects the buttons and shows the result. The buttons are
// handed over and become children of the card, so they live as long as it does. They stand in the
// order of the list, at the right.
QScrollArea* iconDialog(const IconDialog& dialog) {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    column->addWidget(new IconView(dialog.icon, 40, dialog.iconColour), 0, Qt::AlignLeft);
    auto* heading = new TextLabel(dialog.title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink);
    heading->setWordWrap(true);
    heading->setObjectName(dialog.titleKey);
    column->addWidget(heading);
    auto* body = new TextLabel(dialog.text, AppFonts::body(), &AppColors::muted);
    body->setWordWrap(true);
    body->setObjectName(dialog.key + QStringLiteral("-text"));
    column->addWidget(body);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (QPushButton* button : dialog.buttons) row->addWidget(button);
    column->addSpacing(4);
    column->addLayout(row);
    return scrollingDialog(card, dialog.key, dialog.minimumWidth);
}

// Returns nothing when cancelled, else whether to block and whether to leave. A row that was not
// offered counts as not ticked, so its field is false. Nothing is reported, blocked or left here;
// acting on the choice is up to the caller.
QCoro::Task<std::optional<ReportChoice>> confirmReport(QWidget* context, bool mayBlock, bool mayLeave,
                                                       ReportOptions options) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* card = new DialogCard(options.title, options.evidence);
    CheckRow* block = nullptr;
    CheckRow* leave = nullptr;
    if (mayBlock) {
        block = new CheckRow(QStringLiteral("Block them too"), QStringLiteral("They can't message or call you. They aren't told."));
        block->setObjectName(QStringLiteral("report-block"));
        card->addMiddle(block);
    }
    if (mayLeave) {
        leave = new CheckRow(QStringLiteral("Leave this group"));
        leave->setObjectName(QStringLiteral("report-leave"));
        card->addMiddle(leave);
    }
    if (mayBlock || mayLeave) {
        auto* note = new TextLabel(QStringLiteral("Want to keep a copy first? Chat menu, Export chat."),
                                   AppFonts::font(12.5), &AppColors::muted);
        note->setObjectName(QStringLiteral("report-export-note"));
        note->setWordWrap(true);
        card->addMiddle(note);
    }
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("report-cancel"));
    auto* send = new FilledButton(QStringLiteral("Report"));
    send->setObjectName(QStringLiteral("report-send"));
    card->addButton(cancel);
    card->addButton(send);
    card->finish();
    QScrollArea* scroll = scrollingDialog(card, QStringLiteral("report-confirm"));
    QPointer<CheckRow> blockGuard(block), leaveGuard(leave);
    QObject::connect(cancel, &QPushButton::clicked, scroll, [scroll] { Navigator::closeRouteOf(scroll, QVariant()); });
    QObject::connect(send, &QPushButton::clicked, scroll, [scroll, blockGuard, leaveGuard] {
        // The order, block and then leave, must match the reading after the wait. A null guard
        // stands for a row that was never made and gives false.
        const QList<QVariant> ticks = {blockGuard && blockGuard->isChecked(), leaveGuard && leaveGuard->isChecked()};
        Navigator::closeRouteOf(scroll, ticks);
    });
    const QVariant answer = co_await root->showForResult(scroll, RouteKind::Dialog, QStringLiteral("confirmReport"));
    if (!answer.isValid()) co_return std::nullopt;
    const QList<QVariant> ticks = answer.toList();
    co_return ReportChoice{ticks.value(0).toBool(), ticks.value(1).toBool()};
}

// The first of each pair is the key that pickReportReason returns, the second the text its row
// shows, and the rows stand in this order. The list is built on the first call and lives until the
// program ends, so the reference stays valid.
const QList<std::pair<QString, QString>>& reportReasons() {
    static const QList<std::pair<QString, QString>> reasons = {
        {"child_safety", "Child safety"},
        {"self_harm", "Suicide or self-harm"},
        {"harassment", "Harassment or bullying"},
        {"abuse", "Threats, violence or hate"},
        {"scam", "Scam or fraud"},
        {"spam", "Spam"},
        {"impersonation", "Pretending to be someone"},
        {"illegal", "Something else illegal"},
        {"other", "Something else"},
    };
    return reasons;
}

QCoro::Task<std::optional<QString>> pickReportReason(QWidget* context) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* sheet = new SheetColumn(true);
    sheet->setObjectName(QStringLiteral("report-reasons"));
    sheet->heading(QStringLiteral("Why are you reporting this?"));
    for (const auto& [key, label] : reportReasons()) {
        auto* row = new TapRow(label, sheet);
        row->setObjectName(QStringLiteral("report-") + key);
        // The key is copied into the handler, and the result is this key, not the label on the
        // row.
        QObject::connect(row, &TapRow::clicked, sheet, [sheet, key = key] { Navigator::closeRouteOf(sheet, key); });
        sheet->column()->addWidget(row);
    }
    const QVariant chosen = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("pickReportReason"));
    if (!chosen.isValid()) co_return std::nullopt;
    co_return chosen.toString();
}

namespace {

// A scroll area that asks for the whole height of its content; the sheet caps it and it scrolls then.
class TallScroll : public QScrollArea {
public:
    explicit TallScroll(int maxWidth) : m_maxWidth(maxWidth) {}
    // QScrollArea limits its own hint to a size based on the font, which would make a long sheet
    // too short. Here the content decides: if it hints a height of 200 but its wrapped text needs
    // 500 at the present width, the hint is 500 plus the frame. The maximum width stands in while
    // the area has no width.
    QSize sizeHint() const override {
        const QWidget* content = widget();
        if (!content) return QScrollArea::sizeHint();
        const QSize wanted = content->sizeHint();
        const int across = width() > 0 ? width() : m_maxWidth;
        const int height = content->hasHeightForWidth() ? std::max(wanted.height(), content->heightForWidth(across))
                                                        : wanted.height();
        return {wanted.width(), height + 2 * frameWidth()};
    }

private:
    int m_maxWidth;
};

}  // namespace

QCoro::Task<QVariant> showContentSheet(QWidget* context, QWidget* content, QString name, int maxWidth,
                                       double maxHeight) {
    Navigator* root = Navigator::root(context);
    if (!root) {
        // As in inform, the content belongs to this function from the call on, so it must not be
        // left behind when there is no sheet.
        delete content;
        co_return QVariant();
    }
    auto* scroll = new TallScroll(maxWidth);
    scroll->setObjectName(name);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // The limits travel as properties on the widget, not as arguments of the call that shows it,
    // so they must be set before that call.
    scroll->setProperty("sheetMaxWidth", maxWidth);
    scroll->setProperty("sheetMaxHeight", maxHeight);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);  // the overlay's card shows through
    co_return co_await root->showForResult(scroll, RouteKind::Sheet, name);
}

QCoro::Task<QVariant> showRowSheet(QWidget* context, RowBuilder rows) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return QVariant();
    auto* column = new SheetColumn(false);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("row-sheet"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setProperty("sheetMaxWidth", 480);
    scroll->setProperty("sheetMaxHeight", 0.85);
    // The builder may keep the closing function it is given and call it late, for instance after
    // work of its own. The guard turns such a call into nothing once the sheet is gone.
    QPointer<QScrollArea> guard(scroll);
    // The rows are built after the scroll area, because their closing function needs it, and
    // before it is shown. Whatever value a row passes becomes the result of the whole call.
    for (QWidget* row : rows([guard](QVariant value) { if (guard) Navigator::closeRouteOf(guard, value); }))
        column->column()->addWidget(row);
    scroll->setWidget(column);
    column->setAutoFillBackground(false);  // the overlay's card shows through
    co_return co_await root->showForResult(scroll, RouteKind::Sheet, QStringLiteral("showRowSheet"));
}
