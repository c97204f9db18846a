/*
 * Builds the dialogs used by chat cards: a common frame with a title, a scrolling middle and a
 * button row, the growing list of poll options, and the date and time pickers. A caller fills the
 * middle, adds buttons and awaits CardDialog::show; a button's handler calls CardDialog::close,
 * whose value becomes the awaited answer. An invalid QVariant means nothing was chosen, and the
 * pickers turn it into nullopt. pickDateTime runs the two pickers one after the other and checks
 * the combined result against the clock.
 */
#include "ui/chat/cards/card_dialogs.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

CardDialog::CardDialog(const QString& title, int width, QWidget* parent) : QWidget(parent) {
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 16);
    column->setSpacing(12);
    auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
    heading->setObjectName(QStringLiteral("dialog-title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    // Made without a parent because setWidget below hands it to the scroll area. Content goes into
    // its layout, so a long form scrolls while the title and the buttons stay in place.
    auto* body = new QWidget;
    m_middle = new QVBoxLayout(body);
    m_middle->setContentsMargins(0, 0, 4, 0);
    m_middle->setSpacing(10);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(body);
    // Has to come after setWidget, which turns the background fill on.
    body->setAutoFillBackground(false);  // the card shows through
    column->addWidget(scroll, 1);
    m_buttons = new QHBoxLayout;
    m_buttons->setSpacing(8);
    // The stretch comes first and takes the spare width, so buttons added later line up at the
    // right edge.
    m_buttons->addStretch(1);
    column->addLayout(m_buttons);
}

void CardDialog::addButton(QPushButton* button) {
    m_buttons->addWidget(button);
}

// Any widget inside the dialog can be passed, since the route is looked up from it. Nothing
// happens when it is in no navigator or route.
void CardDialog::close(QWidget* inside, const QVariant& value) {
    if (Navigator* navigator = Navigator::of(inside))
        if (Route* route = navigator->routeOf(inside)) navigator->close(route, value);
}

// Takes over the dialog: without a root navigator it is deleted here and the answer is invalid,
// just as after Cancel. Callers must not touch the dialog after the await.
QCoro::Task<QVariant> CardDialog::show(QWidget* context, CardDialog* dialog, QString name) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) {
        delete dialog;
        co_return QVariant();
    }
    // As tall as the content, within the window.
    if (auto* scroll = dialog->findChild<QScrollArea*>())
        if (QWidget* body = scroll->widget())
            scroll->setMinimumHeight(std::min(body->sizeHint().height(), std::max(120, root->height() - 220)));
    co_return co_await root->showForResult(dialog, RouteKind::Dialog, name);
}

// Starts with two options and adds more up to most. firstNumber shifts only the object names; the
// visible labels count from 1.
PollOptionFields::PollOptionFields(QVBoxLayout* middle, TextField* question, int most, int firstNumber,
                                   std::function<void(TextField*)> prepare) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    middle->addWidget(box);
    auto* add = new IconTextButton(Icon::Add, QStringLiteral("Add option"), IconTextButton::Look::Quiet);
    add->setObjectName(QStringLiteral("poll-add-option"));
    middle->addWidget(add, 0, Qt::AlignLeft);
    // Captures a copy of the m_fields pointer instead of this, so the handler keeps using the same
    // list as texts() without depending on where the PollOptionFields object lives.
    auto addOption = [fields = m_fields, column, add, question, most, firstNumber, prepare](bool focus) {
        auto* field = new TextField(TextFieldOptions{.label = QStringLiteral("Option %1").arg(fields->size() + 1)});
        field->setObjectName(QStringLiteral("poll-option-%1").arg(fields->size() + firstNumber));
        if (prepare) prepare(field);
        column->addWidget(field);
        // Chains the Enter key: the question leads to option 1, option 1 to option 2, and so on.
        // The last field leads nowhere until another is added.
        TextField* before = fields->isEmpty() ? question : fields->last();
        QObject::connect(before, &TextField::submitted, field, [field] { field->editor()->setFocus(); });
        fields->append(field);
        // With most = 4 the button disappears as the fourth field is added, which is what enforces
        // the limit.
        add->setVisible(fields->size() < most);
        // Waits for the next turn of the event loop, after the click has been handled. The field
        // is the timer's context, so nothing runs if it is deleted first.
        if (focus) QTimer::singleShot(0, field, [field] { field->editor()->setFocus(); });
    };
    addOption(false);
    addOption(false);
    QObject::connect(add, &QPushButton::clicked, box, [addOption] { addOption(true); });
}

QStringList PollOptionFields::texts() const {
    QStringList texts;
    for (TextField* field : *m_fields) texts << field->text();
    return texts;
}

namespace pickers {

namespace {

// Declared early because pickTime uses it before its definition below.
QString shortTimeFormat();

void themeCalendar(QCalendarWidget* calendar) {
    Theme::follow(calendar, [calendar] {
        // Starts from the current palette, so roles not set here keep their colours.
        QPalette palette = calendar->palette();
        palette.setColor(QPalette::Base, AppColors::surface());
        palette.setColor(QPalette::Window, AppColors::surface());
        palette.setColor(QPalette::Text, AppColors::ink());
        palette.setColor(QPalette::WindowText, AppColors::ink());
        palette.setColor(QPalette::ButtonText, AppColors::ink());
        palette.setColor(QPalette::Button, AppColors::surface());
        palette.setColor(QPalette::AlternateBase, AppColors::line());
        palette.setColor(QPalette::Highlight, AppColors::primary());
        palette.setColor(QPalette::HighlightedText, AppColors::onPrimary());
        calendar->setPalette(palette);
        calendar->setFont(AppFonts::body());
    });
}

}  // namespace

QCoro::Task<std::optional<QDate>> pickDate(QWidget* context, QDate initial, QDate first, QDate last) {
    auto* dialog = new CardDialog(QStringLiteral("Pick a date"), 360);
    dialog->setObjectName(QStringLiteral("date-picker"));
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("date-picker-calendar"));
    calendar->setMinimumDate(first);
    calendar->setMaximumDate(last);
    calendar->setSelectedDate(initial);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar->setFirstDayOfWeek(Qt::Monday);
    themeCalendar(calendar);
    dialog->middle()->addWidget(calendar);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    auto* ok = new FilledButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("date-picker-ok"));
    dialog->addButton(cancel);
    dialog->addButton(ok);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog, calendar] {
        CardDialog::close(dialog, calendar->selectedDate());
    });
    const QVariant answer = co_await CardDialog::show(context, dialog, QStringLiteral("date-picker"));
    // Cancel closes with an empty QVariant, while OK always sends a date, so validity alone tells
    // them apart.
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toDate();
}

QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QTime initial) {
    auto* dialog = new CardDialog(QStringLiteral("Pick a time"), 300);
    dialog->setObjectName(QStringLiteral("time-picker"));
    auto* edit = new QTimeEdit(initial);
    edit->setObjectName(QStringLiteral("time-picker-time"));
    // Seconds are not shown, but the edit still carries those of the initial time; pickDateTime
    // drops them.
    edit->setDisplayFormat(shortTimeFormat());
    edit->setFont(AppFonts::font(22, QFont::DemiBold));
    edit->setAlignment(Qt::AlignCenter);
    edit->setMinimumHeight(52);
    dialog->middle()->addWidget(edit);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    auto* ok = new FilledButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("time-picker-ok"));
    dialog->addButton(cancel);
    dialog->addButton(ok);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog, edit] { CardDialog::close(dialog, edit->time()); });
    const QVariant answer = co_await CardDialog::show(context, dialog, QStringLiteral("time-picker"));
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toTime();
}

QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial) {
    // The context may be destroyed while a dialog is open, so it is checked after each await
    // before it is used again.
    QPointer<QWidget> guard(context);
    const QDateTime now = Clock::now();
    QDateTime start = now.addSecs(3'600);
    // The suggestion is one hour from now, or the caller's time if that is later: at 14:20 an
    // initial 14:50 is replaced by 15:20, while 18:00 is kept.
    if (initial && *initial > start) start = *initial;
    const QDate first = now.date();
    const QDate last = first.addDays(365);
    // An initial time more than 365 days ahead is moved back to the last day the calendar offers.
    // Only the date is clamped; the time of day is still suggested in the second picker.
    QCoro::Task<std::optional<QDate>> dating = pickDate(context, start.date() > last ? last : start.date(), first, last);
    const std::optional<QDate> date = co_await std::move(dating);
    if (!date || !guard) co_return std::nullopt;
    QCoro::Task<std::optional<QTime>> timing = pickTime(guard, start.time());
    const std::optional<QTime> time = co_await std::move(timing);
    if (!time || !guard) co_return std::nullopt;
    // Built from hour and minute alone, so a suggested 15:20:37 becomes 15:20:00, the time the
    // reader saw.
    const QDateTime picked(*date, QTime(time->hour(), time->minute()));
    // The clock is read again because time passed while the dialogs were open. The current minute
    // is refused too: 14:20:00 is not later than 14:20:30.
    if (picked <= Clock::now()) {
        toast(guard, QStringLiteral("Pick a time later than now."));
        co_return std::nullopt;
    }
    co_return picked;
}

namespace {

// The system's short time format without seconds.
QString shortTimeFormat() {
    QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    // Removes the seconds with the separator before them: "HH:mm:ss" becomes "HH:mm" and "h:mm:ss
    // AP" becomes "h:mm AP".
    format.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
    return format.trimmed();
}

}  // namespace

// Uses the picker's own format, so a chosen time reads the same outside the dialog.
QString timeText(const QTime& time) {
    return time.toString(shortTimeFormat());
}

}  // namespace pickers
