/*
 * Lets the user set a message to go at a later time, and see, change or delete it while it waits.
 * pickSendLater shows SendLaterDialog and returns the text and time; the dialog stores nothing
 * itself and turns to pickDateTime for times its chips do not offer. scheduledMenu acts on an item
 * already in the session's ScheduledSends, whose changed signal makes ScheduledStrip build its
 * bubbles again. The questions to the user are coroutines, and a widget or session can go away
 * during a wait, so what is needed afterwards is held in a QPointer and tested first.
 */
#include "ui/chats/send_later.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <functional>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/chat/scheduled_sends.h"
#include "core/session/session.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/lines_text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/date_picker.h"
#include "ui/kit/navigator.h"
#include "ui/kit/picker_card.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// The fixed width of the message field and the note. With the padding on both sides the dialog's
// content is at least 380 + 2 * 24 = 428 wide.
constexpr int kContentWidth = 380;
constexpr int kCardPadding = 24;

QLabel* dialogTitle(const QString& text, QWidget* parent) {
    auto* title = new TextLabel(text, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, parent);
    title->setObjectName(QStringLiteral("dialog-title"));
    return title;
}

// A rounded bubble of the strip: the text (at most three lines) and under it a clock and the time.
class StripBubble : public QAbstractButton {
public:
    StripBubble(const Json& item, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("scheduled-bubble"));
        setCursor(Qt::PointingHandCursor);
        const Json* textValue = json::find(item, "text");
        const QString text = textValue ? json::text(*textValue) : QString();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 6);
        column->setSpacing(2);
        m_text = new LinesText(text, AppFonts::body(), &AppColors::ink, 3, this);
        m_text->setObjectName(QStringLiteral("scheduled-bubble-text"));
        // Clicks on the text have to land on the bubble, which is the button.
        m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(m_text);
        auto* foot = new QHBoxLayout;
        foot->setSpacing(4);
        foot->addStretch(1);
        const bool failed = ScheduledSends::failed(item);
        ColorFn ink = failed ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted);
        auto* clock = new IconView(failed ? Icon::ErrorOutline : Icon::Schedule, 13, ink, this);
        clock->setAccessibleName(QStringLiteral("Scheduled"));
        auto* time = new TextLabel(send_later::itemTimeLabel(item, QStringLiteral("Waiting")), AppFonts::font(11.5), ink, this);
        time->setObjectName(QStringLiteral("scheduled-bubble-time"));
        foot->addWidget(clock);
        foot->addWidget(time);
        column->addLayout(foot);
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    }
    // Takes the width its text needs, at most `widest`, and the height that width gives.
    void fit(int widest) {
        // 24 is the column's left and right margin together. The inner qMax keeps the upper bound
        // from falling below 120, since qBound needs its bounds in order: a `widest` of 80 still
        // gives 120. A text 300 wide with a `widest` of 240 gives qBound(120, 324, 240) = 240, and
        // the text wraps.
        const int wide = qBound(120, m_text->sizeHint().width() + 24, qMax(120, widest));
        // The height is asked for after the width is settled, because the width decides how many
        // lines the text takes.
        setFixedSize(wide, layout()->totalHeightForWidth(wide));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::primary(), 1.0, Qt::DashLine));
        QColor fill = AppColors::primarySoft();
        if (isDown() || underMouse()) fill = fill.darker(106);
        painter.setBrush(fill);
        // The half pixel inset puts the middle of the 1 pixel pen on the middle of a pixel, so the
        // outline stays sharp and is not cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }

private:
    LinesText* m_text;
};

}  // namespace

namespace send_later {

// Offers two to four times, depending on the local hour. At 07:30 all four appear, at 12:00
// "morning" is left out, and from 19:00 on only "1h" and "tomorrow" remain. Each cut-off lies an
// hour before the time it guards, so at 18:59 "tonight" is still 61 minutes away. The keys become
// part of the chips' object names.
QList<QuickTime> sendLaterQuick(const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    QList<QuickTime> out;
    // Counted from `now`, so it is fixed when the list is made and does not move on while the
    // dialog stays open.
    out.append({QStringLiteral("1h"), QStringLiteral("In 1 hour"), local.addSecs(3600)});
    const QDate today = local.date();
    if (local.time().hour() < 8)
        out.append({QStringLiteral("morning"), QStringLiteral("This morning 09:00"), QDateTime(today, QTime(9, 0))});
    if (local.time().hour() < 19)
        out.append({QStringLiteral("tonight"), QStringLiteral("Tonight 20:00"), QDateTime(today, QTime(20, 0))});
    // This goes by the calendar date: at 00:30 it means the morning after the coming one, which
    // "morning" covers.
    out.append({QStringLiteral("tomorrow"), QStringLiteral("Tomorrow 09:00"), QDateTime(today.addDays(1), QTime(9, 0))});
    return out;
}

QString itemTimeLabel(const Json& item, const QString& waiting) {
    // Failure is tested before the time, so a failed item reads "Not sent" even if it still has a
    // time. The caller's word is used only for an item with neither, and is passed in because the
    // page needs it in the middle of a line and the strip at the start.
    if (ScheduledSends::failed(item)) return QStringLiteral("Not sent");
    const std::optional<QDateTime> at = ScheduledSends::atOf(item);
    return at ? whenLabel(*at) : waiting;
}

QCoro::Task<std::optional<std::pair<QString, QDateTime>>> pickSendLater(QWidget* context, QString text,
                                                                        std::optional<QDateTime> at) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* dialog = new SendLaterDialog(text, at, Clock::now());
    const QVariant answer = co_await root->showForResult(dialog, RouteKind::Dialog, QStringLiteral("sendLater"));
    const QVariantList parts = answer.toList();
    // Cancel answers with an invalid QVariant, which converts to an empty list. Only the Schedule
    // button sends two parts, the text and then the time, so the size tells a choice from a
    // cancelled dialog.
    if (parts.size() != 2) co_return std::nullopt;
    co_return std::make_pair(parts[0].toString(), parts[1].toDateTime());
}

// Asks for the day and then for the time in two dialogs one after the other. Cancelling either
// gives none, and so does a time that is not later than now, after a toast.
QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial) {
    QPointer<QWidget> guard(context);
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    const QDateTime now = Clock::now();
    // A missing or past initial time is replaced by one hour from now. At 23:30 that is 00:30 of
    // the next day, so the calendar opens on tomorrow.
    const QDateTime start = initial && *initial > now ? initial->toLocalTime() : now.addSecs(3600);

    auto* calendar = new DatePicker;
    calendar->setObjectName(QStringLiteral("date-picker-calendar"));
    calendar->setDateRange(now.date(), now.addDays(365).date());
    calendar->setSelectedDate(start.date());
    auto* dateCard = new PickerCard(QStringLiteral("date-picker"), QStringLiteral("Pick a date"), calendar,
                                    [calendar] { return QVariant(calendar->selectedDate()); });
    const QVariant dateAnswer = co_await root->showForResult(dateCard, RouteKind::Dialog, QStringLiteral("pickDate"));
    // The second dialog needs a living widget to open from, so the guard is tested along with the
    // answer.
    if (!dateAnswer.isValid() || !guard) co_return std::nullopt;
    const QDate date = dateAnswer.toDate();

    // On a day before the suggested one, the suggested time of day may already be over. In the
    // case of 23:30 above, picking today would offer 00:30, which is past, so the last minute of
    // the day is offered instead.
    const QTime initialTime = date < start.date() ? QTime(23, 59) : QTime(start.time().hour(), start.time().minute());
    QCoro::Task<std::optional<QTime>> asking = pickTime(guard, QStringLiteral("Pick a time"), initialTime);
    const std::optional<QTime> timeAnswer = co_await std::move(asking);
    if (!timeAnswer || !guard) co_return std::nullopt;
    const QTime time = *timeAnswer;
    const QDateTime picked(date, QTime(time.hour(), time.minute()));
    // The clock is read again, as time has gone by while the dialogs were open. The picked time
    // has no seconds, so choosing the current minute is refused: at 14:05:20, a pick of 14:05
    // means 14:05:00.
    if (picked > Clock::now()) co_return picked;
    toast(guard, QStringLiteral("Pick a time later than now."));
    co_return std::nullopt;
}

QCoro::Task<void> scheduledMenu(QWidget* context, Session& session, Json item) {
    QPointer<QWidget> guard(context);
    // After the first wait only `owner` may be used and not `session`, since a reference cannot
    // tell that its object is gone.
    QPointer<Session> owner(&session);
    // The queue is addressed by this id after the menu closes, because it may have changed while
    // the menu was open.
    const QString id = json::string(item, "id");
    const Json* textValue = json::find(item, "text");
    const QString text = textValue ? json::text(*textValue) : QString();

    auto* heading = new QWidget;
    auto* headColumn = new QVBoxLayout(heading);
    headColumn->setContentsMargins(20, 0, 20, 8);
    headColumn->setSpacing(4);
    auto* title = new TextLabel(QStringLiteral("Scheduled message"), AppFonts::strong(), &AppColors::ink, heading);
    headColumn->addWidget(title);
    auto* body = new LinesText(text, AppFonts::body(), &AppColors::muted, 2, heading);
    body->setObjectName(QStringLiteral("scheduled-menu-text"));
    headColumn->addWidget(body);
    auto* sendNow = new MenuRow(Icon::Send, QStringLiteral("Send now"), QString(), false);
    sendNow->setObjectName(QStringLiteral("scheduled-send-now"));
    auto* change = new MenuRow(Icon::EditCalendar, QStringLiteral("Change"), QString(), false);
    change->setObjectName(QStringLiteral("scheduled-change"));
    auto* remove = new MenuRow(Icon::Delete, QStringLiteral("Delete"), QString(), false, &AppColors::danger);
    remove->setObjectName(QStringLiteral("scheduled-delete"));
    // A row does no work itself: it closes the sheet with a word, and that word comes back below
    // as the answer of showMenuSheet.
    QObject::connect(sendNow, &QAbstractButton::clicked, sendNow, [sendNow] { closeSheetOf(sendNow, QStringLiteral("now")); });
    QObject::connect(change, &QAbstractButton::clicked, change, [change] { closeSheetOf(change, QStringLiteral("change")); });
    QObject::connect(remove, &QAbstractButton::clicked, remove, [remove] { closeSheetOf(remove, QStringLiteral("delete")); });
    QWidget* column = sheetColumn({heading, sendNow, change, remove}, 20);
    column->setObjectName(QStringLiteral("scheduled-menu"));
    const QVariant choice = co_await showMenuSheet(context, column, QStringLiteral("scheduledMenu"));
    const QString key = choice.toString();
    // An answer without a word means that no row was chosen.
    if (key.isEmpty() || !owner) co_return;

    if (key == QLatin1String("now")) {
        bool failed = false;
        // sendNow reports failure by throwing. The error's own text goes to the console in every
        // case, while the toast has fixed wording and needs the calling widget to be still there.
        try {
            co_await owner->scheduledSends().sendNow(id);
        } catch (const std::exception& error) {
            failed = true;
            consoleLine("scheduled sends", QStringLiteral("send now failed: ") + problems::errorText(error));
        }
        if (failed && guard)
            toast(guard, QStringLiteral("Not sent: no connection. It will try again at its time."));
        co_return;
    }
    if (key == QLatin1String("change")) {
        // Changing needs a widget to open the dialog from, unlike deleting below, which goes ahead
        // without one.
        QPointer<QWidget> from = guard;
        if (!from) co_return;
        const std::optional<std::pair<QString, QDateTime>> answer =
            co_await pickSendLater(from, text, ScheduledSends::atOf(item));
        if (!answer || !owner) co_return;
        // The dialog's answer holds the text first and the time second, while change takes the
        // time first.
        co_await owner->scheduledSends().change(id, answer->second, answer->first);
        if (guard) toast(guard, QStringLiteral("Scheduled for ") + whenLabel(answer->second));
        co_return;
    }
    // Deleting is what remains once "now" and "change" have returned. A new menu row needs its own
    // branch that returns before this line, or choosing it would delete the message.
    co_await owner->scheduledSends().remove(id);
    if (guard) toast(guard, QStringLiteral("Scheduled message deleted"));
}

}  // namespace send_later

// ---- The dialog ----

SendLaterDialog::SendLaterDialog(const QString& text, std::optional<QDateTime> at, const QDateTime& now,
                                 QWidget* parent)
    : QWidget(parent), m_quick(send_later::sendLaterQuick(now)), m_chosen(std::move(at)) {
    setObjectName(QStringLiteral("send-later"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll);

    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, 18);
    column->setSpacing(14);
    column->addWidget(dialogTitle(QStringLiteral("Send later"), m_content));

    TextFieldOptions options;
    options.label = QStringLiteral("Message");
    options.lines = 3;
    m_field = new TextField(options, m_content);
    m_field->setObjectName(QStringLiteral("send-later-text"));
    m_field->setText(text);
    m_field->setFixedWidth(kContentWidth);
    column->addWidget(m_field);
    // Connected only after setText above, because refresh uses m_when and m_schedule, which are
    // not created until further down.
    connect(m_field, &TextField::textChanged, this, [this] { refresh(); });

    // Two chips a line, so that a chip growing its tick never changes the dialog's height.
    auto* chipBox = new QWidget(m_content);
    chipBox->setObjectName(QStringLiteral("send-later-quick"));
    auto* grid = new QGridLayout(chipBox);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    for (qsizetype k = 0; k < m_quick.size(); ++k) {
        const send_later::QuickTime& quick = m_quick[k];
        auto* chip = new Chip(quick.label, true, chipBox);
        chip->setObjectName(QStringLiteral("send-later-") + quick.key);
        const QDateTime time = quick.time;
        connect(chip, &QAbstractButton::clicked, this, [this, time] { choose(time); });
        // Fills the grid row by row: the third chip, k = 2, goes to row 1, column 0.
        grid->addWidget(chip, int(k / 2), int(k % 2), Qt::AlignLeft);
        m_chips << chip;
    }
    // The empty third column takes the spare width, so the chips stay together on the left.
    grid->setColumnStretch(2, 1);
    column->addWidget(chipBox);
    auto* pick = new IconTextButton(Icon::EditCalendar, QStringLiteral("Pick a date and time"),
                                    IconTextButton::Look::Outlined, m_content);
    pick->setObjectName(QStringLiteral("send-later-pick"));
    m_pick = pick;
    column->addWidget(pick, 0, Qt::AlignLeft);
    connect(pick, &QAbstractButton::clicked, this, [this] { runDetached(pickTime(), "send later"); });

    auto* whenRow = new QHBoxLayout;
    whenRow->setSpacing(8);
    whenRow->addWidget(new IconView(Icon::Schedule, 18, &AppColors::muted, m_content));
    m_when = new TextLabel(QString(), AppFonts::body(), &AppColors::ink, m_content);
    m_when->setObjectName(QStringLiteral("send-later-when"));
    whenRow->addWidget(m_when, 1);
    column->addLayout(whenRow);

    auto* note = new TextLabel(send_later::laterClosedNote, AppFonts::small(), &AppColors::muted, m_content);
    note->setObjectName(QStringLiteral("send-later-note"));
    note->setWordWrap(true);
    note->setFixedWidth(kContentWidth);
    column->addWidget(note);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), m_content);
    cancel->setObjectName(QStringLiteral("send-later-cancel"));
    m_schedule = new FilledButton(QStringLiteral("Schedule"), false, m_content);
    m_schedule->setObjectName(QStringLiteral("send-later-schedule"));
    buttons->addWidget(cancel);
    buttons->addWidget(m_schedule);
    column->addSpacing(4);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { answer(QVariant()); });
    connect(m_schedule, &QPushButton::clicked, this, [this] {
        const QString trimmed = m_field->text().trimmed();
        // The button is disabled in these same cases; the test here also makes sure that m_chosen
        // holds a value before it is read. The text is handed on without the spaces around it.
        if (!m_chosen || trimmed.isEmpty()) return;
        answer(QVariantList{trimmed, *m_chosen});
    });
    m_scroll->setWidget(m_content);
    // QScrollArea::setWidget turns this property on, so it has to be cleared again after that
    // call.
    m_content->setAutoFillBackground(false);  // the overlay's card shows through
    // Sets the first state of the chips, the time line and the button, now that all of them exist.
    refresh();
    // An empty message gets the keyboard focus, while an existing text is left alone. The call is
    // queued because the dialog is not yet part of a window while its constructor runs.
    if (text.isEmpty()) QMetaObject::invokeMethod(m_field->editor(), qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
}

const QList<Chip*>& SendLaterDialog::chips() const {
    return m_chips;
}

QString SendLaterDialog::whenText() const {
    return m_when->text();
}

// Both the chips and the picker set the time through here, so m_chosen never changes without the
// display following.
void SendLaterDialog::choose(const QDateTime& at) {
    m_chosen = at;
    refresh();
}

// Measured from the content, because a QScrollArea limits its own size hint and a long dialog
// would open smaller than it needs to be.
QSize SendLaterDialog::sizeHint() const {
    const int wide = m_content->sizeHint().width();
    return {wide, heightForWidth(wide)};
}

int SendLaterDialog::heightForWidth(int width) const {
    // The whole content; the navigator keeps the dialog inside the window, and the content scrolls then.
    m_content->ensurePolished();
    // The layout is asked directly, so wrapped text counts with the height it takes at this width.
    return m_content->layout()->totalHeightForWidth(width) + 2;
}

void SendLaterDialog::refresh() {
    // A chip is ticked when its time equals the chosen one, however that was chosen: picking today
    // 20:00 in the calendar ticks "Tonight 20:00" if that chip is there. With no time chosen, none
    // is ticked.
    for (qsizetype k = 0; k < m_quick.size() && k < chips().size(); ++k)
        chips()[k]->setChecked(m_chosen && *m_chosen == m_quick[k].time);
    m_when->setText(m_chosen ? QStringLiteral("Sends ") + whenLabel(*m_chosen) : QStringLiteral("Pick when it goes"));
    // Scheduling needs both a time and a text that is more than spaces. Since the field's
    // textChanged signal leads here too, the button follows each change to the text.
    m_schedule->setEnabled(m_chosen.has_value() && !m_field->text().trimmed().isEmpty());
}

QCoro::Task<void> SendLaterDialog::pickTime() {
    QPointer<SendLaterDialog> self(this);
    const std::optional<QDateTime> picked = co_await send_later::pickDateTime(this, m_chosen);
    // The dialog may have been closed while the pickers were open, so no member is touched before
    // this test. A cancelled pick keeps the earlier time.
    if (!self || !picked) co_return;
    choose(*picked);
}

// The value given here is what showForResult returns to pickSendLater; an invalid one stands for
// cancelling.
void SendLaterDialog::answer(const QVariant& value) {
    Navigator::closeRouteOf(this, value);
}

// ---- The strip ----

ScheduledStrip::ScheduledStrip(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("scheduled-strip"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 6, 10, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setMaximumHeight(kMaxHeight);
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(6);
    m_scroll->setWidget(m_list);
    // Cleared again because setWidget has just turned it on.
    m_list->setAutoFillBackground(false);
    outer->addWidget(m_scroll);
    connect(&session.scheduledSends(), &ScheduledSends::changed, this, &ScheduledStrip::rebuild);
    rebuild();
}

void ScheduledStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The bubbles are fitted to the strip's width once it is known, and again when it changes much.
    if (qAbs(width() - m_builtFor) <= 40 || m_refitQueued) return;
    // A run of resizes leads to a single rebuild. It is queued because rebuild replaces the
    // bubbles and sets a new height, which should not happen in the middle of a resize. The 40 is
    // counted from the width of the last build: bubbles built for 600 stay at 640 and are built
    // again at 641.
    m_refitQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_refitQueued = false;
        rebuild();
    }, Qt::QueuedConnection);
}

QList<QAbstractButton*> ScheduledStrip::bubbles() const {
    QList<QAbstractButton*> out;
    for (QAbstractButton* button : m_list->findChildren<QAbstractButton*>(QStringLiteral("scheduled-bubble")))
        out << button;
    // The search returns the bubbles in the order of the child list, so they are sorted by their
    // place from top to bottom. That place is known only after the layout has run.
    std::sort(out.begin(), out.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->y() < b->y(); });
    return out;
}

void ScheduledStrip::rebuild() {
    // Taking an item from a layout leaves its widget a child of m_list. Clearing the parent
    // removes the old bubble at once, so bubbles() no longer finds it, while deleteLater keeps it
    // alive for any signal of its own that is still running.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    // Noted on each rebuild, including those started by the queue, so that resizeEvent compares
    // with the width the present bubbles were made for.
    m_builtFor = width();
    const QList<Json> items = m_session ? m_session->scheduledSends().forChat(m_chatId) : QList<Json>();
    // A widget without a parent yet is shown by the layout that takes it; showing it here would make a window.
    if (parentWidget() || items.isEmpty()) setVisible(!items.isEmpty());
    int high = 0;
    for (const Json& item : items) {
        auto* bubble = new StripBubble(item, m_list);
        // A bubble gets four fifths of the strip, at most 420: a strip 400 wide gives 320, and one
        // of 600 gives 420 instead of 480. A width of 100 is Qt's default for a child widget not
        // yet laid out, so up to there 420 is used and resizeEvent fits the bubbles later.
        bubble->fit(width() > 100 ? qMin(420, width() * 4 / 5) : 420);
        QPointer<ScheduledStrip> self(this);
        connect(bubble, &QAbstractButton::clicked, this, [self, item] {
            // The session is tested at the click, since the strip can outlive it.
            if (self && self->m_session) runDetached(send_later::scheduledMenu(self, *self->m_session, item), "scheduled sends");
        });
        m_rows->addWidget(bubble, 0, Qt::AlignRight);
        // fit has given the bubble a fixed size, so its height is right before the layout has run.
        high += bubble->height() + m_rows->spacing();
    }
    // The sum has one spacing too many, which is taken off here: two bubbles of 60 give 60 + 6 +
    // 60 + 6 - 6 = 126. With no bubbles the result would be -6, so it is raised to 0. Above
    // kMaxHeight the bubbles scroll.
    m_scroll->setFixedHeight(qMin(kMaxHeight, qMax(0, high - m_rows->spacing())));
    updateGeometry();
}
