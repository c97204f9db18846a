/*
 * Builds two message sheets, one showing who received and read a message, the other offering
 * reminder times. For info, the server's JSON goes through viewOf into a plain View and from there
 * into widgets, so reading the answer needs no screen. For reminders, the value the sheet closes
 * with becomes the time handed to the session. Both run as coroutines, and after a wait they look
 * again at the screen or session they go on to use, since either may be gone by then.
 */
#include "ui/chat/info/message_info.h"

#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/bubbles/bubble_row.h"
#include "ui/chat/cards/card_dialogs.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace message_info {

namespace {

// A missing key or a value that isn't a number counts as "0". Reading a double takes whole and
// fractional JSON numbers alike, and 15 digits keep ordinary counts plain: 3.0 gives "3".
QString countOf(const Json& answer, std::string_view key) {
    const Json* value = json::find(answer, key);
    if (!value || !value->is_number()) return QStringLiteral("0");
    return QString::number(value->get<double>(), 'g', 15);
}

}  // namespace

// A time that is missing or that serverTime can't read is left out, separator included: with just
// read_at the line is "read …", and with neither it is empty.
QString personLine(const Json& person) {
    QStringList parts;
    if (const Json* at = json::find(person, "delivered_at"))
        if (const std::optional<QDateTime> time = serverTime(*at)) parts << QStringLiteral("delivered ") + whenLabel(*time);
    if (const Json* at = json::find(person, "read_at"))
        if (const std::optional<QDateTime> time = serverTime(*at)) parts << QStringLiteral("read ") + whenLabel(*time);
    return parts.join(QStringLiteral(" · "));
}

View viewOf(const Json& answer, const ChatInfo& chat) {
    View view;
    const std::optional<qint64> level = json::optInt(answer, "tick_level");
    if (level && *level == 0) {
        view.ticksOff = true;
        return view;
    }
    view.delivered = QStringLiteral("Delivered to ") + countOf(answer, "delivered");
    // Null and missing both leave the text empty, which infoSheet takes to mean that reading isn't
    // shown. A count of 0 is different and gives "Read by 0".
    if (const Json* read = json::find(answer, "read"); read && !read->is_null())
        view.read = QStringLiteral("Read by ") + countOf(answer, "read");
    if (const Json* people = json::find(answer, "people"); people && people->is_array())
        for (const Json& person : *people) {
            if (!person.is_object()) continue;
            view.people << Person{chat.memberName(json::optInt(person, "member_id")), personLine(person)};
        }
    const Json* delivered = json::find(answer, "delivered");
    // A delivered count of 3 with no usable entry in people sets this; a count of 0 with an empty
    // list doesn't, as there is nobody to name.
    view.namesHidden = view.people.isEmpty() && delivered && delivered->is_number() && delivered->get<double>() > 0;
    return view;
}

// The first three are spans from now and may cross midnight: at 23:50 the first falls at 00:10.
// The 09:00 choices go by the calendar date of now.
QList<RemindChoice> remindChoices(const QDateTime& now) {
    QList<RemindChoice> choices{{QStringLiteral("In 20 minutes"), now.addSecs(1'200)},
                                {QStringLiteral("In 1 hour"), now.addSecs(3'600)},
                                {QStringLiteral("In 3 hours"), now.addSecs(10'800)}};
    // Hours 0 to 7 only, which keeps this choice more than an hour ahead: 07:59 still gets it,
    // 08:00 doesn't.
    if (now.time().hour() < 8)
        choices << RemindChoice{QStringLiteral("This morning at 09:00"), QDateTime(now.date(), QTime(9, 0))};
    choices << RemindChoice{QStringLiteral("Tomorrow at 09:00"), QDateTime(now.date().addDays(1), QTime(9, 0))};
    return choices;
}

}  // namespace message_info

namespace {

QString idOf(const Msg& msg) {
    return json::string(msg.row(), "id");
}

// The message is still on the screen (the screen shows, and the message is among its messages).
bool onScreen(const QPointer<ChatScreen>& screen, const QString& id) {
    if (!screen || screen->closed()) return false;
    for (const Msg& shown : screen->visible())
        if (idOf(shown) == id) return true;
    return false;
}

TextLabel* line(const QString& text, const QFont& font, ColorFn colour, const QString& key = {}) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setWordWrap(true);
    label->setContentsMargins(16, 2, 16, 2);
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

QWidget* infoSheet(const message_info::View& view) {
    QList<QWidget*> rows;
    rows << line(QStringLiteral("Message info"), AppFonts::font(20, QFont::Bold), &AppColors::ink, QStringLiteral("info-title"));
    auto* gap = new QWidget;
    gap->setFixedHeight(8);
    rows << gap;
    if (view.ticksOff) {
        rows << line(QStringLiteral("Ticks are off in this chat, so nothing is shown."), AppFonts::body(), &AppColors::ink,
                     QStringLiteral("info-ticks-off"));
    } else {
        rows << line(view.delivered, AppFonts::body(), &AppColors::ink, QStringLiteral("info-delivered"));
        if (!view.read.isEmpty())
            rows << line(view.read, AppFonts::body(), &AppColors::ink, QStringLiteral("info-read"));
        else
            rows << line(QStringLiteral("This chat doesn't show when messages are read."), AppFonts::body(),
                         &AppColors::muted, QStringLiteral("info-read-hidden"));
        auto* small = new QWidget;
        small->setFixedHeight(8);
        rows << small;
        for (const message_info::Person& person : view.people) {
            auto* entry = new QWidget;
            entry->setObjectName(QStringLiteral("info-person"));
            auto* column = new QVBoxLayout(entry);
            column->setContentsMargins(16, 6, 16, 6);
            column->setSpacing(1);
            column->addWidget(new TextLabel(person.name, AppFonts::withEmoji(AppFonts::strong()), &AppColors::ink, entry));
            column->addWidget(new TextLabel(person.line, AppFonts::small(), &AppColors::muted, entry));
            rows << entry;
        }
        if (view.namesHidden)
            rows << line(QStringLiteral("Names are hidden in this chat."), AppFonts::body(), &AppColors::muted,
                         QStringLiteral("info-names-hidden"));
    }
    QWidget* column = sheetColumn(rows, 20);
    column->setObjectName(QStringLiteral("message-info"));
    return column;
}

}  // namespace

QCoro::Task<void> showMessageInfo(QPointer<ChatScreen> screen, Msg msg) {
    if (!screen || screen->closed()) co_return;
    QPointer<Session> session = screen->session();
    if (!session || session->disposed()) co_return;
    const QString id = idOf(msg);
    // The id goes in with the last arg(), so a percent sequence in it, such as %2F, can't be taken
    // for a placeholder by a further call.
    const QString path = QStringLiteral("/chats/%1/messages/%2/info")
                             .arg(msg.chatId())
                             .arg(Api::segment(id));
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // Keeping it in a local holds it alive across the await below.
    std::function<QCoro::Task<Json>()> ask = [session, path]() -> QCoro::Task<Json> {
        if (!session) throw std::runtime_error("The session has ended.");
        return session->api().get(path);
    };
    QCoro::Task<std::optional<Json>> asking = busy<Json>(screen, ask);
    const std::optional<Json> answer = co_await std::move(asking);
    // The wait may have outlasted the screen, the message or the session, so each is looked at
    // again; without an answer no sheet opens.
    if (!answer || !onScreen(screen, id) || !session) co_return;
    // The same answer also updates the ticks of the user's own message, detached so that the sheet
    // doesn't wait for it.
    if (msg.mine()) runDetached(session->applyInfoTicks(id, *answer), "info");
    const std::optional<ChatInfo> chat = screen->chat();
    const message_info::View view = message_info::viewOf(*answer, chat.value_or(ChatInfo(Json::object())));
    co_await showMenuSheet(screen, infoSheet(view), QStringLiteral("message-info-sheet"));
}

QCoro::Task<void> remindOfMessage(QPointer<ChatScreen> screen, Msg msg) {
    if (!screen || screen->closed()) co_return;
    QPointer<Session> session = screen->session();
    if (!session || session->disposed()) co_return;
    if (const std::optional<ChatInfo> chat = screen->chat(); chat && chat->inVault()) {
        toast(screen, QString::fromUtf8(message_info::kHiddenRefusal));
        co_return;
    }
    // Read once, so the times count from when the sheet is made, not from the tap: opened at 14:00
    // and tapped at 14:05, "In 20 minutes" is 14:20.
    const QDateTime now = Clock::now();
    const QList<message_info::RemindChoice> choices = message_info::remindChoices(now);
    RowBuilder rows = [choices](std::function<void(QVariant)> close) {
        QList<QWidget*> made;
        auto* header = new QWidget;
        header->setObjectName(QStringLiteral("remind-header"));
        auto* lines = new QVBoxLayout(header);
        lines->setContentsMargins(20, 0, 20, 8);
        lines->setSpacing(2);
        lines->addWidget(new TextLabel(QStringLiteral("Remind me"), AppFonts::font(17, QFont::Bold), &AppColors::ink, header));
        lines->addWidget(new TextLabel(QStringLiteral("On this device, while Quilvaret is running"), AppFonts::small(),
                                       &AppColors::muted, header));
        made << header;
        // The object names follow the position, not the choice: tomorrow is remind-3 from 08:00
        // on, but remind-4 earlier in the day.
        for (qsizetype i = 0; i < choices.size(); ++i) {
            auto* row = new MenuRow(Icon::Alarm, choices[i].label, QString(), false);
            row->setObjectName(QStringLiteral("remind-%1").arg(i));
            const QDateTime at = choices[i].at;
            QObject::connect(row, &QAbstractButton::clicked, row, [close, at] { close(at); });
            made << row;
        }
        auto* pick = new MenuRow(Icon::CalendarToday, QStringLiteral("Pick a date and time"), QString(), false);
        pick->setObjectName(QStringLiteral("remind-pick"));
        QObject::connect(pick, &QAbstractButton::clicked, pick, [pick, close] {
            // The row may be destroyed while the picker is open; the guard then stops close from
            // being called.
            QPointer<QWidget> guard(pick);
            // This lambda captures nothing and gets its values as arguments, which are copied into
            // the coroutine's frame. Captures would die with the temporary lambda at the end of
            // the statement, while the picker is still open.
            runDetached([](QPointer<QWidget> guard, std::function<void(QVariant)> close) -> QCoro::Task<void> {
                QCoro::Task<std::optional<QDateTime>> picking = pickers::pickDateTime(guard);
                const std::optional<QDateTime> at = co_await std::move(picking);
                // Leaving the picker without a time keeps the reminder sheet open for another
                // choice.
                if (at && guard) close(*at);
            }(guard, close), "remind");
        });
        made << pick;
        return made;
    };
    const QVariant answer = co_await showRowSheet(screen, rows);
    if (!answer.isValid() || !session) co_return;
    const QDateTime at = answer.toDateTime();
    // Awaited before the toast, so the confirmation can't come ahead of it, and an exception here
    // skips the toast. If the message has left the screen by then, just the toast is dropped.
    co_await session->addReminder(msg, at);
    if (onScreen(screen, idOf(msg))) toast(screen, QStringLiteral("Reminder set for ") + whenLabel(at));
}

// The handlers are kept by MessageActions, so they hold a QPointer and not the raw screen: a call
// after the screen is gone meets the null check at the start of the coroutine and ends there.
void connectMessageInfo(ChatScreen* screen) {
    MessageActions* actions = MessageActions::of(screen);
    if (!actions) return;
    QPointer<ChatScreen> guard(screen);
    actions->onInfo = [guard](const Msg& msg) { runDetached(showMessageInfo(guard, msg), "info"); };
    actions->onRemind = [guard](const Msg& msg) { runDetached(remindOfMessage(guard, msg), "remind"); };
}
