/*
 * Lets a chat send polls, events, scheduled calls and contacts. The constructor hooks into the
 * attach sheet's onOtherEntry, whose keys start one of three coroutines. Each of them collects
 * input in a dialog or a sheet, waits for the answer, checks that screen and session are still
 * there, and hands a session call to quick or busy. The dialogs answer with raw text, which is
 * trimmed and judged after they close. Pointers used after a wait are QPointers, since the objects
 * can go away meanwhile.
 */
#include "ui/chat/cards/new_cards.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/base/json.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/cards/card_dialogs.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace new_cards {

// Blank options are dropped before counting: " Tea ", "" and "Cake" give a draft of "Tea" and
// "Cake", while "Tea" and " " leave one option and give none. Duplicates are kept.
std::optional<PollDraft> pollToSend(const QString& question, const QStringList& options) {
    PollDraft draft;
    draft.question = question.trimmed();
    for (const QString& option : options)
        if (const QString trimmed = option.trimmed(); !trimmed.isEmpty()) draft.options << trimmed;
    if (draft.question.isEmpty() || draft.options.size() < 2) return std::nullopt;
    return draft;
}

// Gathers people by username from the chats that are not vaults. A name from a direct chat beats
// one from a member list, whichever is met first, while `order` keeps the place of the first
// sighting. The account's own username is left out at the end.
QList<Person> contactsToShare(const Session& session) {
    QHash<QString, QString> names;
    QStringList order;
    // `replace` decides who wins for a username already seen: a group member "ann" listed as "Ann
    // B" becomes "Annie" when a later direct chat calls her that, but not the other way round.
    auto put = [&](const QString& username, const QString& name, bool replace) {
        if (!names.contains(username)) order << username;
        else if (!replace) return;
        names.insert(username, name);
    };
    for (const ChatInfo& chat : session.chats()) {
        if (json::flag(chat.local(), "vault")) continue;
        if (chat.type() == u"direct" && !json::flag(chat.row(), "solo")) {
            if (const std::optional<Json> other = chat.other()) {
                const Json* username = json::find(*other, "username");
                if (username && username->is_string() && !username->get<std::string>().empty())
                    put(json::text(*username), chat.personName(), true);
            }
        }
        for (const Member& member : chat.members()) {
            if (member.you()) continue;
            const std::optional<QString> username = member.username();
            if (!username || username->isEmpty()) continue;
            put(*username, member.name(), false);
        }
    }
    const QString mine = session.account().username();
    QList<Person> people;
    for (const QString& username : std::as_const(order))
        if (username != mine) people << Person{username, names.value(username)};
    // Sorting ignores case, and people whose names then match stay in the order they were first
    // met.
    std::stable_sort(people.begin(), people.end(),
                     [](const Person& a, const Person& b) { return a.name.toLower() < b.name.toLower(); });
    return people;
}

QString dateText(const QDate& date) {
    static const QStringList days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The day comes before the month: Friday 5 January gives "Fri 5/1". The date must be valid, as
    // an invalid one has weekday 0 and would index before the list.
    return days[date.dayOfWeek() - 1] + u' ' + QString::number(date.day()) + u'/' + QString::number(date.month());
}

QString callReminderId(const QDateTime& moment) {
    // The number is the moment's milliseconds since the epoch, so the same instant gives the same
    // id in whatever time zone it is held.
    return QStringLiteral("call-") + QString::number(moment.toMSecsSinceEpoch());
}

QDate firstEventDate(const QDateTime& now) {
    // Counts 24 hours from today's midnight rather than from now, so 00:10 and 23:30 on the same
    // day give the same date.
    return QDateTime(now.date(), QTime(0, 0)).addSecs(24 * 3'600).date();
}

}  // namespace new_cards

namespace {

bool shown(const QPointer<ChatScreen>& screen) {
    // A screen can be closed while its object still exists, so both are tested. The coroutines ask
    // this before opening anything and again after the wait.
    return screen && !screen->closed();
}

// A row of the contact sheet: a letter avatar, the name and "@" with the username under it.
class PersonRow : public HoverRow {
public:
    PersonRow(const QString& name, const QString& username, QWidget* leading) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 8, 20, 8);
        row->setSpacing(14);
        leading->setParent(this);
        // Children that took the mouse would swallow the click, so the icon and both texts let it
        // through to the row, whose clicked signal makes the pick.
        leading->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(leading);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        auto* title = new TextLabel(name, AppFonts::withEmoji(AppFonts::body()), &AppColors::ink, this);
        auto* handle = new TextLabel(u'@' + username, AppFonts::small(), &AppColors::muted, this);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        handle->setAttribute(Qt::WA_TransparentForMouseEvents);
        lines->addWidget(title);
        lines->addWidget(handle);
        row->addLayout(lines, 1);
        setAccessibleName(name + QStringLiteral(", @") + username);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {360, 56}; }
};

}  // namespace

NewCards::NewCards(ChatScreen* screen) : QObject(screen), m_screen(screen) {
    setObjectName(QStringLiteral("new-cards"));
    ChatFiles* files = screen->files();
    if (!files) return;
    // The attach sheet's other entries that this does not answer still go where they went.
    std::function<void(const QString&)> before = files->onOtherEntry;
    // The handler is stored in the files object and may be called after this one is gone; the
    // guard is then null and every key goes to `before`.
    QPointer<NewCards> self(this);
    files->onOtherEntry = [self, before](const QString& key) {
        if (self && key == u"poll") {
            runDetached(self->newPoll(), "poll");
        } else if (self && (key == u"event" || key == u"callsched")) {
            runDetached(self->newEvent(key == u"callsched"), "event");
        } else if (self && key == u"contact") {
            runDetached(self->shareContact(), "contact");
        } else if (before) {
            before(key);
        }
    };
}

NewCards* NewCards::of(const ChatScreen* screen) {
    return screen ? screen->findChild<NewCards*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QCoro::Task<void> NewCards::newPoll() {
    // Copied from the member because this object belongs to the screen and is destroyed with it,
    // while the coroutine may still be waiting for its dialog.
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    auto* dialog = new CardDialog(QStringLiteral("New poll"), 380);
    dialog->setObjectName(QStringLiteral("new-poll"));
    QVBoxLayout* middle = dialog->middle();
    auto* question = new TextField(TextFieldOptions{.label = QStringLiteral("Question")});
    question->setObjectName(QStringLiteral("poll-question"));
    middle->addWidget(question);
    // Copies of PollOptionFields share one list, so the copy captured by the send button also sees
    // fields added after it was made.
    const PollOptionFields options(middle, question, kMaxOptions, 0);
    auto* multi = new CheckRow(QStringLiteral("Allow more than one answer"));
    multi->setObjectName(QStringLiteral("poll-multi"));
    middle->addWidget(multi);
    auto* anon = new CheckRow(QStringLiteral("Anonymous votes"),
                              QStringLiteral("Everyone sees the totals, nobody sees who picked what"));
    anon->setObjectName(QStringLiteral("poll-anon"));
    middle->addWidget(anon);

    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("poll-cancel"));
    auto* send = new FilledButton(QStringLiteral("Send"));
    send->setObjectName(QStringLiteral("poll-send"));
    dialog->addButton(cancel);
    dialog->addButton(send);
    // The empty QVariant is the sign of a cancel: it is invalid, and the check after the wait then
    // ends the coroutine.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(send, &QPushButton::clicked, dialog, [dialog, question, options, multi, anon] {
        QVariantMap values;
        values[QStringLiteral("q")] = question->text();
        values[QStringLiteral("o")] = options.texts();
        values[QStringLiteral("multi")] = multi->isChecked();
        values[QStringLiteral("anon")] = anon->isChecked();
        CardDialog::close(dialog, values);
    });
    // Runs from the event loop, after show has been called below. With the field as its context,
    // the call is dropped if the field is gone by then.
    QTimer::singleShot(0, question, [question] { question->editor()->setFocus(); });
    const QVariant answer = co_await CardDialog::show(screen, dialog, QStringLiteral("new-poll"));
    if (!answer.isValid() || !shown(screen)) co_return;
    const QVariantMap values = answer.toMap();
    const std::optional<new_cards::PollDraft> draft =
        new_cards::pollToSend(values.value(QStringLiteral("q")).toString(), values.value(QStringLiteral("o")).toStringList());
    QPointer<Session> session = screen->session();
    if (!draft || !session) co_return;
    const qint64 chatId = screen->chatId();
    const bool isAnon = values.value(QStringLiteral("anon")).toBool();
    const bool isMulti = values.value(QStringLiteral("multi")).toBool();
    const new_cards::PollDraft poll = *draft;
    quick(screen, [session, chatId, poll, isAnon, isMulti]() -> QCoro::Task<void> {
        // The pointer is tested again when the action runs. This lambda is no coroutine itself, so
        // the throw leaves the call and not the task it would return.
        if (!session) throw std::runtime_error("The session has ended.");
        return session->sendPoll(chatId, poll.question, poll.options, isAnon, isMulti);
    });
}

QCoro::Task<void> NewCards::newEvent(bool call) {
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    auto* dialog = new CardDialog(call ? QStringLiteral("Schedule a call") : QStringLiteral("New event"), 380);
    dialog->setObjectName(QStringLiteral("new-event"));
    QVBoxLayout* middle = dialog->middle();
    auto* title = new TextField(TextFieldOptions{.label = QStringLiteral("What")});
    title->setObjectName(QStringLiteral("event-title"));
    if (call) title->setText(QStringLiteral("Call"));
    middle->addWidget(title);
    // `kind` stays null for an event and `place` for a call, so the send button reads both behind
    // a null check.
    SegmentedSwitch* kind = nullptr;
    if (call) {
        kind = new SegmentedSwitch({QStringLiteral("Voice"), QStringLiteral("Video")});
        kind->setObjectName(QStringLiteral("event-call-kind"));
        kind->setCurrent(0);
        QObject::connect(kind, &SegmentedSwitch::chosen, kind, [kind](int index) { kind->setCurrent(index); });
        middle->addWidget(kind);
    }
    // Shared because the two pickers and the send button work on the same moment, and a picker may
    // end after the dialog is gone. It starts at 19:00 on the first date.
    auto chosen = std::make_shared<QDateTime>(new_cards::firstEventDate(Clock::now()), QTime(19, 0));
    auto* when = new QWidget;
    auto* whenRow = new QHBoxLayout(when);
    whenRow->setContentsMargins(0, 0, 0, 0);
    whenRow->setSpacing(8);
    auto* date = new IconTextButton(Icon::CalendarToday, new_cards::dateText(chosen->date()));
    date->setObjectName(QStringLiteral("event-date"));
    auto* time = new IconTextButton(Icon::AccessTime, pickers::timeText(chosen->time()));
    time->setObjectName(QStringLiteral("event-time"));
    whenRow->addWidget(date);
    whenRow->addWidget(time);
    whenRow->addStretch(1);
    middle->addWidget(when);
    TextField* place = nullptr;
    if (!call) {
        place = new TextField(TextFieldOptions{.label = QStringLiteral("Where (optional)")});
        place->setObjectName(QStringLiteral("event-place"));
        middle->addWidget(place);
        QObject::connect(title, &TextField::submitted, place, [place] { place->editor()->setFocus(); });
    }
    QPointer<QWidget> guard(dialog);
    QObject::connect(date, &QPushButton::clicked, dialog, [guard, chosen, date] {
        if (!guard) return;
        // Read at each click, so the range from today to 730 days ahead stays right when the
        // dialog is left open past midnight.
        const QDateTime now = Clock::now();
        // Takes parameters instead of captures: a coroutine's parameters are copied into its
        // frame, while captures live in the lambda object, which is gone at the end of this
        // statement.
        runDetached([](QPointer<QWidget> guard, std::shared_ptr<QDateTime> chosen, QPointer<QPushButton> button,
                       QDate first, QDate last) -> QCoro::Task<void> {
            QCoro::Task<std::optional<QDate>> picking = pickers::pickDate(guard, chosen->date(), first, last);
            const std::optional<QDate> picked = co_await std::move(picking);
            // The button goes with its dialog, so a null one means the dialog was destroyed during
            // the picking, and the moment is left as it was.
            if (!picked || !button) co_return;
            chosen->setDate(*picked);
            button->setText(new_cards::dateText(*picked));
        }(guard, chosen, date, now.date(), now.addDays(730).date()), "event");
    });
    QObject::connect(time, &QPushButton::clicked, dialog, [guard, chosen, time] {
        if (!guard) return;
        runDetached([](QPointer<QWidget> guard, std::shared_ptr<QDateTime> chosen,
                       QPointer<QPushButton> button) -> QCoro::Task<void> {
            QCoro::Task<std::optional<QTime>> picking = pickers::pickTime(guard, chosen->time());
            const std::optional<QTime> picked = co_await std::move(picking);
            if (!picked || !button) co_return;
            chosen->setTime(*picked);
            button->setText(pickers::timeText(*picked));
        }(guard, chosen, time), "event");
    });
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("event-cancel"));
    auto* send = new FilledButton(QStringLiteral("Send"));
    send->setObjectName(QStringLiteral("event-create"));
    dialog->addButton(cancel);
    dialog->addButton(send);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { CardDialog::close(dialog, {}); });
    QObject::connect(send, &QPushButton::clicked, dialog, [dialog, title, place, kind, chosen] {
        QVariantMap values;
        values[QStringLiteral("title")] = title->text();
        values[QStringLiteral("place")] = place ? place->text() : QString();
        values[QStringLiteral("video")] = kind && kind->current() == 1;
        values[QStringLiteral("at")] = *chosen;
        CardDialog::close(dialog, values);
    });
    QTimer::singleShot(0, title, [title] { title->editor()->setFocus(); });
    const QVariant answer = co_await CardDialog::show(screen, dialog, QStringLiteral("new-event"));
    if (!answer.isValid() || !shown(screen)) co_return;
    const QVariantMap values = answer.toMap();
    const QString what = values.value(QStringLiteral("title")).toString().trimmed();
    QPointer<Session> session = screen->session();
    if (what.isEmpty() || !session) co_return;
    const qint64 chatId = screen->chatId();
    const QDateTime moment = values.value(QStringLiteral("at")).toDateTime();
    std::optional<QString> callKind;
    std::optional<QString> where;
    // Exactly one of the two is set: a call has a kind and no place, an event has a place (perhaps
    // an empty string) and no kind.
    if (call) callKind = values.value(QStringLiteral("video")).toBool() ? QStringLiteral("video") : QStringLiteral("voice");
    else where = values.value(QStringLiteral("place")).toString().trimmed();
    std::function<QCoro::Task<void>()> action = [session, chatId, what, moment, callKind, where,
                                                 call]() -> QCoro::Task<void> {
        // The outer lambda only starts this one and passes its captures as parameters, so they
        // live in the coroutine's frame even if `action` is destroyed before the send ends.
        return [](QPointer<Session> session, qint64 chatId, QString what, QDateTime moment,
                  std::optional<QString> callKind, std::optional<QString> where, bool call) -> QCoro::Task<void> {
            if (!session) throw std::runtime_error("The session has ended.");
            co_await session->sendEvent(chatId, what, moment, callKind, where);
            // The session may end during the send, so it is tested again before the reminder,
            // which only a call gets. A send that throws sets no reminder.
            if (!call || !session) co_return;
            co_await session->remindOfCall(chatId, new_cards::callReminderId(moment), what, moment);
        }(session, chatId, what, moment, callKind, where, call);
    };
    co_await busy(screen, action);
}

QCoro::Task<void> NewCards::shareContact() {
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    // Taken as copies before the sheet opens, so building the rows and answering a click do not
    // read the session.
    const QList<new_cards::Person> people = new_cards::contactsToShare(*session);
    const QString myUsername = session->account().username();
    const QString myLabel = session->account().label();
    RowBuilder rows = [people, myUsername, myLabel](std::function<void(QVariant)> close) {
        QList<QWidget*> made;
        auto* heading = new TextLabel(QStringLiteral("Share a contact"), AppFonts::font(17, QFont::Bold), &AppColors::ink);
        heading->setContentsMargins(20, 0, 20, 8);
        made << heading;
        auto* meIcon = new IconView(Icon::Person, 36, &AppColors::muted);
        meIcon->setFixedSize(36, 36);
        auto* me = new PersonRow(QStringLiteral("Me"), myUsername, meIcon);
        me->setObjectName(QStringLiteral("contact-me"));
        QObject::connect(me, &QAbstractButton::clicked, me, [close, myUsername, myLabel] {
            // The row reads "Me", but the account's label is what gets sent. Each row answers with
            // two strings, the username first.
            close(QStringList{myUsername, myLabel});
        });
        made << me;
        for (const new_cards::Person& person : people) {
            auto* avatar = new Avatar(person.name, 36, false);
            auto* row = new PersonRow(person.name, person.username, avatar);
            row->setObjectName(QStringLiteral("contact-") + person.username);
            QObject::connect(row, &QAbstractButton::clicked, row, [close, person] {
                close(QStringList{person.username, person.name});
            });
            made << row;
        }
        return made;
    };
    const QVariant answer = co_await showRowSheet(screen, rows);
    const QStringList picked = answer.toStringList();
    // Anything but a pair, such as the empty list that an invalid answer turns into, sends
    // nothing.
    if (picked.size() != 2 || !shown(screen) || !session) co_return;
    const qint64 chatId = screen->chatId();
    const QString username = picked[0];
    const QString name = picked[1];
    quick(screen, [session, chatId, username, name]() -> QCoro::Task<void> {
        if (!session) throw std::runtime_error("The session has ended.");
        return session->sendContact(chatId, username, name);
    });
}
