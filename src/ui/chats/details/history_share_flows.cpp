/*
 * Passes a chat's history from this device to another person: as a read-only copy, together with
 * the ownership of a group, or to someone just added. Each flow asks what it needs through sheets
 * and dialogs, then gives busy an action whose send ends in sendRun, with the mode "copy",
 * "handover" or "members". The flows are coroutines, and the page or the session can be gone
 * whenever one resumes, so both are held in QPointers and tested again before they are used. The
 * rest of the program reaches the hand-over and the send after an add through hooks, which stay
 * unset until install() has run.
 */
#include "ui/chats/details/history_share_flows.h"

#include <QHBoxLayout>
#include <QMap>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/session/history_share.h"
#include "core/session/session.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace history_flows {

namespace {

// In seconds, because addSecs takes seconds: 30 days of 86,400 seconds make 2,592,000.
constexpr qint64 kThirtyDays = 2'592'000;

// Only exactly 1 takes the singular: 1 gives "1 message", 0 gives "0 messages".
QString counted(qint64 n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" message") : QStringLiteral(" messages"));
}

QString quoted(const QString& text) {
    return u'"' + text + u'"';
}

// A row of a person: the avatar, the name and a line under it; a tap closes the sheet with the value.
QWidget* personRow(Session& session, const QString& key, const QString& name, const QString& line,
                   const std::optional<Json>& person, QVariant value) {
    auto* row = new HoverRow;
    row->setObjectName(key);
    row->setAccessibleName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 8, 20, 8);
    layout->setSpacing(12);
    PersonAvatar* avatar = PersonAvatar::of(session, name, person, 40);
    // The picture and the labels let the mouse through, so a press on them lands on the row, the
    // only widget here whose click is connected.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new TextLabel(name, AppFonts::body(), &AppColors::ink);
    auto* under = new TextLabel(line, AppFonts::fieldNote(), &AppColors::muted);
    for (TextLabel* label : {title, under}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    layout->addLayout(texts, 1);
    // The value is captured by copy because the tap comes long after this function has returned;
    // with the row as context the connection ends when the row does.
    QObject::connect(row, &QAbstractButton::clicked, row, [row, value] { closeSheetOf(row, value); });
    return row;
}

// Both labels wrap, since the title carries a chat name of any length. lineKey becomes the object
// name of the lower label, by which it can be found.
QWidget* heading(const QString& title, const QString& line, const QString& lineKey) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(20, 0, 20, 10);
    column->setSpacing(4);
    auto* bold = new TextLabel(title, AppFonts::font(17, QFont::Bold), &AppColors::ink);
    bold->setWordWrap(true);
    column->addWidget(bold);
    auto* under = new TextLabel(line, AppFonts::fieldNote(), &AppColors::muted);
    under->setObjectName(lineKey);
    under->setWordWrap(true);
    column->addWidget(under);
    return box;
}

// Takes everything by value: the coroutine's frame then owns its copies, and the lambda that
// started it may be destroyed while the send is still waiting. The result is the number of
// messages, which the callers put into their toasts. An empty `since` sets no starting point.
QCoro::Task<qint64> sendRun(QPointer<Session> session, qint64 chatId, QString mode, QString username,
                            std::optional<QDateTime> since, std::optional<QString> title) {
    // A session that has gone is reported like a lost connection, so callers need no separate case
    // for it.
    if (!session) throw ApiException::offline();
    HistoryShare& share = historyShareFor(*session);
    co_return co_await share.send(chatId, mode, username, since, title);
}

// How a hand-over went: whether the member became the owner, and what failed after that.
struct HandOver {
    bool moved = false;
    // Empty when nothing went wrong after the change of owner, also when no history was to be
    // sent; otherwise the text to show.
    QString failure;
};

// The hand-over with its history. Creating the share already makes the member the owner, so a failure
// after that is no failure of the hand-over: it is answered with what went wrong, and the details are
// asked again to tell the two apart.
QCoro::Task<HandOver> handOverRun(QPointer<Session> session, qint64 chatId, QString username, qint64 memberId,
                                  bool withHistory) {
    if (!session) throw ApiException::offline();
    // Without history there is a single step, so an error from it goes straight to the caller: the
    // question whether the owner changed all the same arises only for the send below.
    if (!withHistory) {
        co_await session->transferOwnership(chatId, memberId);
        co_return HandOver{true, {}};
    }
    QString failure;
    try {
        QCoro::Task<qint64> sending = sendRun(session, chatId, QStringLiteral("handover"), username, {}, {});
        co_await std::move(sending);
        co_return HandOver{true, {}};
    } catch (const std::exception& error) {
        // Only the text is kept here, because co_await is not allowed inside a catch block; asking
        // for the details has to wait until the handler is left.
        failure = problems::errorText(error);
    }
    // The session may have gone during the send. Without it the new owner can't be looked up, so
    // the run counts as failed with the first error's text.
    if (!session) throw std::runtime_error(failure.toStdString());
    // Stays false unless the fresh details list this member as "owner". For member 7, the role
    // "owner" gives true, while "member", no entry at all, or a failed request leaves false, and
    // then the send's error is thrown rather than that of the request.
    bool moved = false;
    try {
        const ChatInfo fresh = co_await session->chatDetail(chatId);
        for (const Member& member : fresh.members())
            if (json::optInt(member.map(), "member_id") == memberId) moved = member.role() == QLatin1String("owner");
    } catch (const std::exception&) {
    }
    if (!moved) throw std::runtime_error(failure.toStdString());
    co_return HandOver{true, failure};
}

// A coroutine of its own, so that its frame and not the calling lambda keeps the session pointer
// while the request runs.
QCoro::Task<void> leaveRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_await session->leave(chatId);
}

}  // namespace

// "30" gives the moment thirty days before now; any other choice, such as "all", gives none and so
// no limit. "none" must be turned away before this call, as sendHistoryAfterAdd does, or it would
// count as "all".
std::optional<QDateTime> sinceFor(const QString& choice) {
    if (choice == QLatin1String("30")) return Clock::now().addSecs(-kThirtyDays);
    return std::nullopt;
}

// Drops every @, not just a leading one, and trims afterwards so that a space behind the @ goes
// too: "@ anna " becomes "anna". A lone "@" becomes empty, which the picker ignores.
QString bareUsername(const QString& typed) {
    QString name = typed;
    return name.remove(u'@').trimmed();
}

// Collects the other side of each direct chat that is no longer a request, once per username; when
// two chats share a username, the first in the session's order supplies the name.
QList<std::pair<QString, QString>> peopleOf(const Session& session) {
    QMap<QString, QString> byUsername;
    for (const ChatInfo& chat : session.chats()) {
        const std::optional<Json> other = chat.other();
        if (chat.type() != QLatin1String("direct") || chat.isRequest() || !other) continue;
        const QString username = json::string(*other, "username");
        if (!username.isEmpty() && !byUsername.contains(username)) byUsername.insert(username, chat.personName());
    }
    QList<std::pair<QString, QString>> people;
    for (auto entry = byUsername.cbegin(); entry != byUsername.cend(); ++entry) people.append({entry.key(), entry.value()});
    // The map hands its entries over sorted by username, and the stable sort keeps that order
    // among equal names: two people called "Ann" with the usernames "ann1" and "ann2" stay in that
    // order.
    std::stable_sort(people.begin(), people.end(),
                     [](const auto& a, const auto& b) { return a.second.compare(b.second, Qt::CaseInsensitive) < 0; });
    return people;
}

// Closes with a bare username, whether it was typed or tapped, so the caller handles both alike.
// `told` adds the sentence that the others in the chat will see the sharing.
QWidget* personPicker(Session& session, const QString& title, bool told) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("copy-picker"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(0);
    QString note = QStringLiteral("They get a read-only copy in their account, with the photos and files this device has.");
    if (told) note += QStringLiteral(" Everyone in the chat sees that you shared it.");
    column->addWidget(heading(title, note, QStringLiteral("copy-note")));
    auto* entry = new QWidget;
    auto* line = new QHBoxLayout(entry);
    line->setContentsMargins(20, 4, 12, 8);
    line->setSpacing(8);
    TextFieldOptions options;
    options.hint = QStringLiteral("username");
    options.icon = Icon::AlternateEmail;
    auto* field = new TextField(options);
    field->setObjectName(QStringLiteral("copy-username"));
    line->addWidget(field, 1);
    auto* go = new GlyphButton(Icon::Forward, QStringLiteral("Give a copy"));
    go->setObjectName(QStringLiteral("copy-go"));
    line->addWidget(go);
    column->addWidget(entry);
    // Shared by the button and the field's submit. An empty name does nothing and leaves the sheet
    // open.
    auto take = [content, field] {
        const QString name = bareUsername(field->text());
        if (!name.isEmpty()) closeSheetOf(content, name);
    };
    QObject::connect(go, &QAbstractButton::clicked, content, take);
    QObject::connect(field, &TextField::submitted, content, take);
    const QList<std::pair<QString, QString>> people = peopleOf(session);
    // Replaces the list only; the field above still takes any username.
    if (people.isEmpty()) {
        auto* hint = new TextLabel(QStringLiteral("Type the username of someone you have a chat with."),
                                   AppFonts::fieldNote(), &AppColors::muted);
        hint->setObjectName(QStringLiteral("copy-nobody"));
        hint->setContentsMargins(20, 8, 20, 8);
        hint->setWordWrap(true);
        column->addWidget(hint);
    }
    // The row's value goes through bareUsername as typed text does, while the object name keeps
    // the username as it was listed.
    for (const auto& [username, name] : people)
        column->addWidget(personRow(session, QStringLiteral("copy-to-") + username, name, u'@' + username,
                                    std::nullopt, bareUsername(username)));
    return content;
}

// Closes with the member's id. A refusal is the reason why the history can't go along; it takes
// the place of the promise that it will, and the ownership can still be handed over.
QWidget* memberPicker(Session& session, const ChatInfo& chat, const std::optional<QString>& refusal) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("hand-over-picker"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(0);
    const QString line = refusal ? QStringLiteral("They become the owner. ") + *refusal
                                 : QStringLiteral("They become the owner and get the whole chat history. You become an admin.");
    column->addWidget(heading(QStringLiteral("Hand ") + quoted(chat.name()) + QStringLiteral(" over to"), line,
                              QStringLiteral("hand-over-note")));
    QList<Member> others;
    for (const Member& member : chat.members())
        if (!member.you()) others.append(member);
    // Admins come first, as true is greater than false, and the stable sort keeps the chat's order
    // otherwise: member A, admin B, member C become B, A, C.
    std::stable_sort(others.begin(), others.end(), [](const Member& a, const Member& b) {
        return (a.role() == QLatin1String("admin")) > (b.role() == QLatin1String("admin"));
    });
    for (const Member& member : others) {
        // A member without an id gets 0. handOverGroup compares the optional id with the picked
        // one, and an empty optional never equals 0, so such a pick ends there without a
        // hand-over.
        const qint64 id = json::optInt(member.map(), "member_id").value_or(0);
        column->addWidget(personRow(session, QStringLiteral("hand-to-%1").arg(id), member.name(),
                                    member.role() == QLatin1String("admin") ? QStringLiteral("Admin") : QStringLiteral("Member"),
                                    member.map(), id));
    }
    return content;
}

// `session` and `context` are references into the caller's world and are used only before the
// first co_await; after it, only `live` and `guard` may be used. The chat is a copy, so it stays
// valid throughout.
QCoro::Task<void> giveCopy(QWidget* context, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(context);
    QPointer<Session> live(&session);
    if (const std::optional<QString> refusal = HistoryShare::copyRefused(chat)) {
        toast(context, *refusal);
        co_return;
    }
    const QString name = chat.name();
    QWidget* picker = personPicker(session, QStringLiteral("Give a copy of ") + quoted(name) + QStringLiteral(" to"),
                                   HistoryShare::copyTold(chat));
    // The limit of 1.0 lets this sheet grow to the full height of the window instead of the usual
    // 0.85. An invalid answer means it was dismissed.
    const QVariant picked = co_await group_flows::showSheet(guard, picker, QStringLiteral("copy-sheet"), 1.0);
    if (!guard || !live || !picked.isValid()) co_return;
    const QString username = picked.toString();
    ConfirmOptions options;
    options.yes = QStringLiteral("Give a copy");
    const bool yes = co_await confirm(guard, QStringLiteral("Give @") + username + QStringLiteral(" a copy of ") + quoted(name) + u'?',
                                      QStringLiteral("They keep it even if you delete yours. Messages that disappear are never included."),
                                      options);
    if (!yes || !guard) co_return;
    // Tested once more after the confirmation, because the title below reads the account straight
    // from the session.
    if (!live) co_return;
    const qint64 chatId = chat.id().value_or(0);
    const QString title = HistoryShare::copyTitle(chat, live->account(), username);
    std::function<QCoro::Task<qint64>()> action = [live, chatId, username, title] {
        return sendRun(live, chatId, QStringLiteral("copy"), username, {}, title);
    };
    // The test is for a missing result, not for zero: a run that sent 0 messages still gets its
    // toast.
    const std::optional<qint64> count = co_await busy<qint64>(guard, std::move(action));
    if (!count || !guard) co_return;
    toast(guard, QStringLiteral("A copy is on its way to @") + username + QStringLiteral(" (") + counted(*count) + QStringLiteral(")."));
}

QCoro::Task<void> handOverGroup(QWidget* context, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(context);
    QPointer<Session> live(&session);
    if (!HistoryShare::canHandOver(chat)) {
        toast(context, QStringLiteral("Only the owner can hand a group over."));
        co_return;
    }
    // A refusal here doesn't end the flow as it does in giveCopy. It only switches handOverRun to
    // the plain transfer of ownership and changes the texts shown.
    const std::optional<QString> refusal = HistoryShare::blocked(chat);
    const bool withHistory = !refusal;
    // Looks for somebody else before the sheet opens, since memberPicker leaves the user out and
    // would show no rows.
    bool anyone = false;
    for (const Member& member : chat.members()) anyone = anyone || !member.you();
    if (!anyone) {
        toast(context, QStringLiteral("There is nobody to hand it to yet."));
        co_return;
    }
    const QVariant picked =
        co_await group_flows::showSheet(guard, memberPicker(session, chat, refusal), QStringLiteral("hand-over-sheet"));
    if (!guard || !live || !picked.isValid()) co_return;
    const qint64 memberId = picked.toLongLong();
    // The id is looked up in the same copy of the chat the sheet was built from, so changes made
    // while it was open don't shift the choice.
    std::optional<Member> chosen;
    for (const Member& member : chat.members())
        if (json::optInt(member.map(), "member_id") == memberId) chosen = member;
    if (!chosen) co_return;
    const std::optional<QString> username = chosen->username();
    // sendRun addresses people by username and not by member id, so a member without one is turned
    // away before anything is confirmed.
    if (!username || username->isEmpty()) {
        toast(guard, QStringLiteral("They can't be reached by name here."));
        co_return;
    }
    const QString name = chosen->name();
    ConfirmOptions options;
    options.yes = QStringLiteral("Hand over");
    const bool yes = co_await confirm(
        guard, QStringLiteral("Make ") + name + QStringLiteral(" the owner of ") + quoted(chat.name()) + u'?',
        QStringLiteral("Only the new owner can undo this. ") +
            (withHistory ? QStringLiteral("The whole history goes to them from this device.") : QString()),
        options);
    if (!yes || !guard) co_return;
    const qint64 chatId = chat.id().value_or(0);
    // The init capture stores the plain string instead of the optional, which was tested above.
    std::function<QCoro::Task<HandOver>()> action = [live, chatId, username = *username, memberId, withHistory] {
        return handOverRun(live, chatId, username, memberId, withHistory);
    };
    const std::optional<HandOver> done = co_await busy<HandOver>(guard, std::move(action));
    if (!done || !guard) co_return;
    // A result means the ownership has moved, because handOverRun throws otherwise; a failure text
    // at this point concerns the history alone.
    if (done->failure.isEmpty())
        toast(guard, name + QStringLiteral(" is now the owner."));
    else
        toast(guard, name + QStringLiteral(" is now the owner, but the history did not go: ") + done->failure);
    // Leaving is offered only now that somebody else is the owner. Declining it simply ends the
    // flow.
    ConfirmOptions leaving;
    leaving.yes = QStringLiteral("Leave");
    leaving.no = QStringLiteral("Stay");
    leaving.danger = true;
    const bool leave = co_await confirm(guard, QStringLiteral("Leave the group?"),
                                        QStringLiteral("You can stay as an admin, or leave it with ") + name + u'.', leaving);
    if (!leave || !guard) co_return;
    std::function<QCoro::Task<void>()> leaveAction = [live, chatId] { return leaveRun(live, chatId); };
    const bool left = co_await busy(guard, std::move(leaveAction));
    if (!left || !guard) co_return;
    // The pages above the first one may belong to the group just left, so all of them are closed.
    // With no routes `first` is null.
    if (Navigator* navigator = Navigator::of(guard)) {
        Route* first = navigator->routes().isEmpty() ? nullptr : navigator->routes().first();
        navigator->popUntil([first](Route* route) { return route == first; });
    }
}

// The choice "none" ends without a toast. Otherwise `done` opens the report, as in "Added. The
// chat history is on its way to @anna (1 message)."
QCoro::Task<void> sendHistoryAfterAdd(QWidget* context, Session& session, qint64 chatId, QString username,
                                      QString choice, QString done) {
    if (choice == QLatin1String("none")) co_return;
    QPointer<QWidget> guard(context);
    QPointer<Session> live(&session);
    const std::optional<QDateTime> since = sinceFor(choice);
    std::function<QCoro::Task<qint64>()> action = [live, chatId, username, since] {
        return sendRun(live, chatId, QStringLiteral("members"), username, since, {});
    };
    const std::optional<qint64> count = co_await busy<qint64>(guard, std::move(action));
    if (!count || !guard) co_return;
    // Zero is a successful run too, so it gets a sentence of its own instead of "(0 messages)".
    if (*count > 0)
        toast(guard, done + QStringLiteral(". The chat history is on its way to @") + username + QStringLiteral(" (") +
                         counted(*count) + QStringLiteral(")."));
    else
        toast(guard, done + QStringLiteral(". There was no history to send."));
}

// The hooks are static and shared by the whole program, so this has to run before the flows are
// opened. The strings and the chat are moved on into the coroutines' own parameters, which outlive
// these lambdas' calls.
void install() {
    ChatInfoHooks::handOver = [](QWidget* page, Session& session, ChatInfo chat) {
        return handOverGroup(page, session, std::move(chat));
    };
    GroupFlowHooks::sendHistory = [](QWidget* context, Session& session, qint64 chatId, QString username, QString mode,
                                     QString done) {
        return sendHistoryAfterAdd(context, session, chatId, std::move(username), std::move(mode), std::move(done));
    };
}

}  // namespace history_flows
