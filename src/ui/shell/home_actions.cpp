/*
 * Carries out what reaches the home shell from outside its own pages: clicks and replies on
 * notifications, answers from the call ring, changes of the call engines, account hand-offs and
 * emergency alerts. install() puts the handlers into Notifier, CallRing and AppState, and these
 * start coroutines through runDetached. Coroutines that need the object or the session after a
 * wait hold them in QPointers and test them again, since both can go meanwhile. Pages go up
 * through pushPage or openChat, and the flags for the ring, group ring and emergency keep a second
 * one of the same kind from opening.
 */
#include "ui/shell/home_actions.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "core/app/app_state.h"
#include "core/app/desktop_shell.h"
#include "core/app/problem_texts.h"
#include "core/app/resume.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/notify/web_push.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_ring.h"
#include "core/calls/tones.h"
#include "core/notify/chat_notification.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/lock_screen.h"
#include "ui/shell/home_shell.h"
#include "ui/shell/message_banner.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The actions whose handlers are set now; a shell that goes clears only what is still its own.
HomeActions* installedBy = nullptr;

// The actions kept while no home shell took them, for the account.
QCoro::Task<void> replayKept(std::shared_ptr<SecureKeyValue> secure, QString account) {
    // Both arguments come by value, so the coroutine's frame owns them while it is suspended;
    // install() detaches it and doesn't wait.
    co_await Notifier::runPending(std::move(secure), std::move(account));
}

// Resumes after the delay on the program's clock.
QCoro::Task<void> pause(std::chrono::milliseconds delay) {
    Completer<void> done;
    auto* timer = new ClockTimer;
    QObject::connect(timer, &ClockTimer::timeout, timer, [done]() mutable { done.complete(); });
    timer->start(delay);
    co_await done;
    // If complete() resumes the coroutine right away, this runs inside the timer's own timeout
    // signal, where a plain delete would destroy the sender in the middle of its emit.
    timer->deleteLater();
}

// After the next frame: once the events waiting now have run.
QCoro::Task<void> nextFrame() {
    Completer<void> done;
    // The context is qApp and not a shell, so the wait ends even when the shell goes; the caller
    // has to test its own pointers afterwards.
    QTimer::singleShot(0, qApp, [done]() mutable { done.complete(); });
    co_await done;
}

// Waits for the session's list to hold the chat: up to 20 rounds, 500 ms apart. With a watched shell the
// wait ends when that shell goes.
QCoro::Task<std::optional<ChatInfo>> waitChat(QPointer<Session> session, qint64 chatId, QPointer<QWidget> shell,
                                              bool whileShown) {
    // The list is looked at before the first pause, so a chat already there is returned without
    // waiting. One that never comes costs 20 x 500 ms = 10 s and gives nullopt.
    for (int round = 0; round < HomeActions::kChatRounds; ++round) {
        if (!session || session->disposed()) co_return std::nullopt;
        if (std::optional<ChatInfo> chat = session->chatById(chatId)) co_return chat;
        // A shell that has gone and a caller that gave none both look like a null pointer here;
        // whileShown tells them apart.
        if (whileShown && !shell) co_return std::nullopt;
        co_await pause(HomeActions::kChatRound);
    }
    co_return std::nullopt;
}

QString isoUtc(const QDateTime& at) {
    // 14:30 at UTC+2 becomes 12:30:00.000 with a closing Z, so the text names the same moment in
    // every time zone.
    return at.toUTC().toString(Qt::ISODateWithMs);
}

// Closes the overlay or page holding the widget with a result.
void closeHolder(QWidget* inside, const QVariant& result) {
    // Outside a navigator, or without a route around the widget, nothing happens. The result goes
    // to whoever waits on the route.
    if (Navigator* navigator = Navigator::of(inside))
        if (Route* route = navigator->routeOf(inside)) navigator->close(route, result);
}

// A page that stands in for a screen another part of the program will give: its title under a back arrow.
QWidget* standIn(const QString& title, const QString& name) {
    // Made without a parent: pushPage gives it to the navigator, or deletes it when there is none.
    auto* page = new GroundPage;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new TopBar(title, true);
    QObject::connect(bar, &TopBar::back, page, [page] { closeHolder(page, {}); });
    layout->addWidget(bar);
    layout->addStretch(1);
    return page;
}

// The emergency dialog's card: a red warning icon over the title and the text, "Later" and "Open".
QWidget* emergencyCard(const QString& text) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("emergency"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    column->addWidget(new IconView(Icon::Warning, 40, &AppColors::danger), 0, Qt::AlignHCenter);
    auto* title = new TextLabel(QStringLiteral("Someone needs help"), AppFonts::font(19, QFont::DemiBold),
                                &AppColors::ink);
    title->setObjectName(QStringLiteral("emergency-title"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* body = new TextLabel(text, AppFonts::body(), &AppColors::ink);
    body->setObjectName(QStringLiteral("emergency-text"));
    body->setWordWrap(true);
    body->setMinimumWidth(360);
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* later = new TextButton(QStringLiteral("Later"));
    later->setObjectName(QStringLiteral("emergency-later"));
    auto* open = new FilledButton(QStringLiteral("Open"), true);
    open->setObjectName(QStringLiteral("emergency-open"));
    buttons->addWidget(later);
    buttons->addWidget(open);
    column->addSpacing(4);
    column->addLayout(buttons);
    // The bool travels through the route's result to showEmergency, where only true opens a page;
    // a dialog closed without a value counts as "Later".
    QObject::connect(later, &QPushButton::clicked, card, [card] { closeHolder(card, false); });
    QObject::connect(open, &QPushButton::clicked, card, [card] { closeHolder(card, true); });
    return card;
}

// A reply or mark-as-read, done apart from the shell: it runs to its end even when the shell goes.
QCoro::Task<void> replyOrRead(QPointer<Session> session, qint64 chatId, std::optional<QString> text) {
    const std::optional<ChatInfo> chat = co_await waitChat(session, chatId, nullptr, false);
    // A locked or vault chat gets neither the reply nor the read mark, and the return comes before
    // the cancel at the end.
    if (!chat || chat->lockedHere() || chat->inVault()) co_return;
    try {
        // A failed send leaves the chat unread.
        if (text && session) co_await session->sendText(chatId, *text);
        // Tested again because the session can go during the send. Without a text this is the
        // whole action.
        if (session && !session->disposed()) co_await session->markRead(chatId);
    } catch (const std::exception& error) {
        consoleLine("notification action", errorText(error));
    }
    // Reached after a failure as well, since the catch ends the exception.
    co_await Notifier::cancel(chatId);
}

// Blocks the requester; a request chat is declined too. The outcome is the session's notice line.
QCoro::Task<void> blockRequester(QPointer<Session> session, ChatInfo chat, QString username) {
    try {
        // Blocking comes first: when it throws, the request isn't declined and the notice gives
        // the error.
        if (session) co_await session->block(username);
        if (session && json::flag(chat.row(), "request")) {
            const qint64 chatId = chat.id().value_or(0);
            co_await session->decline(chatId);
        }
        if (session)
            session->showNotice(QStringLiteral("Blocked @") + username +
                                QStringLiteral(". They can't message you or find you. Unblock them in Settings > "
                                               "Privacy > Who can reach you."));
    } catch (const std::exception& error) {
        if (session)
            session->showNotice(QStringLiteral("Couldn't block @") + username + QStringLiteral(": ") +
                                problems::errorText(error));
    }
}

// Reports the chat with the kept messages' ids and the last kept sender.
QCoro::Task<void> sendReport(QPointer<Session> session, qint64 chatId, QString reason, QStringList ids,
                             bool block, bool leave, std::optional<qint64> memberId) {
    // Thrown so that a session gone by now ends the task as a failure and not as a finished
    // report.
    if (!session) throw std::runtime_error("Signed out");
    co_await session->report(chatId, reason, ids, block, leave, memberId);
}

}  // namespace

HomeActions::HomeActions(QWidget* shell, AppState& state, QString account, HomeActionHooks hooks)
    : QObject(shell), m_shell(shell), m_state(state), m_account(std::move(account)), m_hooks(std::move(hooks)) {
    // Bound to the session of this moment. While the state holds another one, session() answers
    // null and doesn't move on to the new one.
    m_session = state.session();
}

HomeActions::~HomeActions() {
    // Done before the early return below, since these links belong to this object whether or not a
    // newer shell has taken over the handlers.
    for (const auto& link : m_engineLinks) disconnect(link);
    // Say shell A installs, then shell B, then A is destroyed: installedBy is B, so A stops here
    // and B's handlers stay in place.
    if (installedBy != this) return;
    installedBy = nullptr;
    Notifier::setActionHandler(nullptr);
    Notifier::setRequestHandler(nullptr);
    CallRing::instance().setActionHandler(nullptr);
    m_state.busyHere = nullptr;
}

Session* HomeActions::session() const {
    // Null as soon as the session is gone, disposed or no longer the state's current one; the
    // methods here take null as the sign to stop.
    return m_session && m_state.session() == m_session && !m_session->disposed() ? m_session.data() : nullptr;
}

bool HomeActions::wideNow() const {
    // A shell that isn't a HomeShell counts as narrow. The answer mostly serves as openChat's
    // inPane, which decides whether that call waits for the chat's page to close.
    auto* shell = qobject_cast<HomeShell*>(m_shell.data());
    return shell && shell->wideNow();
}

void HomeActions::install() {
    // A second call would connect the signals twice and run each action twice.
    if (m_installed) return;
    m_installed = true;
    installedBy = this;
    QPointer<HomeActions> self(this);
    // onOpenAccountChat keeps this plain pointer and the destructor doesn't clear that hook, so
    // the state has to outlive it.
    AppState* state = &m_state;
    // A copy, because the open-chat and call hooks can outlive this object and still need
    // showWindow.
    HomeActionHooks hooks = m_hooks;
    if (!hooks.showWindow) {
        // The program's own window, brought up where it was.
        QPointer<QWidget> window = m_shell ? m_shell->window() : nullptr;
        hooks.showWindow = [window] {
            if (!window) return;
            // showNormal() would also take a maximized window back to its normal size, so it is
            // kept for a minimized one.
            if (window->isMinimized()) window->showNormal();
            window->show();
            window->raise();
            window->activateWindow();
        };
    }

    // The notification hooks stay until a newer shell replaces them; once this one is gone the open-chat
    // and call hooks only bring the window up, and the alert hook does nothing.
    Notifier::onOpenChat = [self, hooks](qint64 chatId) {
        // The window comes up first, since the chat may take up to 10 s to appear in the list.
        if (hooks.showWindow) hooks.showWindow();
        if (self) runDetached(self->openFromNotification(chatId), "open chat");
    };
    Notifier::onOpenAccountChat = [state](QString accountId, std::optional<qint64> chatId) {
        // A click that names no chat is handed on as an alert, one with a chat as a plain chat
        // hand-off.
        const bool alert = !chatId.has_value();
        runDetached(state->openAccount(std::move(accountId), chatId, alert), "open account");
    };
    Notifier::onAlert = [self] {
        if (!self) return;
        Session* session = self->session();
        if (!session) return;
        QWidget* page = self->m_hooks.panicScreen
                            ? self->m_hooks.panicScreen(*session, self->m_state)
                            : standIn(QStringLiteral("Safety"), QStringLiteral("panic-screen"));
        runDetached(self->pushPage(page, QStringLiteral("panic")), "panic");
    };
    Notifier::onCallAction = [self, hooks](QString action, qint64 chatId) {
        if (hooks.showWindow) hooks.showWindow();
        // This hook is given neither video nor an account, so a callback from here starts without
        // video and in this shell's account.
        if (self) runDetached(self->callAction(std::move(action), chatId, false, std::nullopt), "call action");
    };

    Notifier::setActionHandler([self](qint64 chatId, std::optional<QString> text) {
        if (self) runDetached(self->notificationAction(chatId, std::move(text)), "notification action");
    });
    Notifier::setRequestHandler([self](QString action, qint64 chatId) {
        if (self) runDetached(self->requestAction(std::move(action), chatId), "request action");
    });

    m_state.busyHere = [self] { return self && self->busyHere(); };
    connect(&m_state, &AppState::changed, this, [this] { runDetached(pending(), "pending"); });
    // A hand-off may already lie in the state from before the connect above, and no changed signal
    // would tell of it. Queued, so that the code calling install() finishes first; with this as
    // context it is dropped if the object goes.
    QTimer::singleShot(0, this, [this] { runDetached(pending(), "pending"); });

    watchEngines();
    if (Session* current = session()) {
        // Actions clicked while no home shell took them come now, after the handlers are set.
        if (!m_account.isEmpty())
            runDetached(replayKept(m_state.secureShared(), m_account), "notification actions");
        m_engineLinks << watchWebCallActions(
            *current,
            [self](QString action, qint64 chatId, bool video) {
                if (self) runDetached(self->callAction(std::move(action), chatId, video, std::nullopt), "call action");
            },
            [self] { return self && self->shown(); });
    }
    // Of the handlers set here only this one can name an account; callAction turns to that account
    // when it isn't the current one.
    CallRing::instance().setActionHandler(
        [self](QString action, qint64 chatId, bool video, std::optional<QString> account) {
            if (self) runDetached(self->callAction(std::move(action), chatId, video, std::move(account)), "call action");
        });
}

void HomeActions::watchEngines() {
    Session* current = session();
    if (!current) return;
    // install() calls this once, behind its own flag. Connected twice, ring() would run twice for
    // each change.
    m_engineLinks << connect(&callsFor(*current), &CallManager::changed, this, &HomeActions::ring);
    m_engineLinks << connect(&groupCallsFor(*current), &GroupCallManager::changed, this, &HomeActions::groupRing);
}

QCoro::Task<void> HomeActions::pushPage(QWidget* page, QString name) {
    Navigator* navigator = m_shell ? Navigator::of(m_shell) : nullptr;
    // The page belongs to this method from the call on: with no navigator to take it, it is
    // deleted here, so callers never free it themselves.
    if (!navigator) {
        delete page;
        co_return;
    }
    Route* route = navigator->push(page, name);
    // Ends when the page closes. The ring pages rely on that to clear their flags; callers that
    // shouldn't wait so long detach the task.
    co_await route->result();
}

// ---- Opening chats ----------------------------------------------------------------------------------

QCoro::Task<void> HomeActions::openChat(qint64 chatId, bool inPane) {
    Session* current = session();
    if (!current) co_return;
    QPointer<HomeActions> self(this);
    const std::optional<ChatInfo> chat = current->chatById(chatId);
    // Comes before the tests that can stop the opening, so the missed call is cleared even when
    // the chat is already open or the unlock is refused.
    CallRing::instance().clearMissed(chatId);
    // Already open as a page: nothing more opens.
    if (!inPane && current->openChatId() == chatId) co_return;
    if (chat && chat->lockedHere()) {
        QWidget* context = m_shell;
        const QString area = QStringLiteral("locked_chats");
        const QString title = QStringLiteral("Unlock chat");
        bool open = false;
        if (m_hooks.unlockArea) {
            // A hook written as a coroutine lambda keeps its captures in the function object. This
            // copy stays in the frame until the wait ends, even when the object and its m_hooks go
            // meanwhile.
            const auto gate = m_hooks.unlockArea;
            open = co_await gate(context, area, title);
        } else {
            open = co_await ::unlockArea(context, m_state, area, title);
        }
        if (!open) co_return;
    }
    // The unlock lasts as long as the user takes, so object and shell are tested anew before
    // m_hooks is read.
    if (!self || !self->shown()) co_return;
    if (!m_hooks.openChat) {
        if (auto* shell = qobject_cast<HomeShell*>(m_shell.data())) shell->openChat(chatId);
        co_return;
    }
    Navigator* navigator = Navigator::of(m_shell);
    // Compared with the top after the hook to see whether a page was pushed. In a narrow shell the
    // top goes from the shell's route to the chat's page, and the wait below starts; when the top
    // stays the same there is nothing to wait for.
    Route* before = navigator ? navigator->top() : nullptr;
    m_hooks.openChat(chatId);
    // Opened as a page: wait until it closes (the shell gives its focus back then).
    Route* after = navigator ? navigator->top() : nullptr;
    if (!inPane && after && after != before && !after->isPopup()) co_await after->result();
}

QCoro::Task<void> HomeActions::openFromNotification(qint64 chatId) {
    QPointer<HomeActions> self(this);
    const std::optional<ChatInfo> chat = co_await waitChat(m_session, chatId, m_shell, true);
    if (!self || !self->shown() || !chat || !self->session()) co_return;
    // The width is read after the wait, as the window can be resized in those seconds.
    co_await self->openChat(chatId, self->wideNow());
}

QCoro::Task<void> HomeActions::resumeChat() {
    Session* current = session();
    if (!current) co_return;
    QPointer<HomeActions> self(this);
    const std::optional<qint64> chatId = co_await Resume::take(*current->secureStore(), current->account().id());
    if (!chatId || !self) co_return;
    // The remembered chat may reach the list only after a while; if it doesn't within the 10 s,
    // nothing opens.
    const std::optional<ChatInfo> chat = co_await waitChat(m_session, *chatId, m_shell, true);
    if (!self || !self->shown() || !chat) co_return;
    co_await self->openChat(*chatId, self->wideNow());
}

// ---- Notification actions -----------------------------------------------------------------------------

QCoro::Task<void> HomeActions::notificationAction(qint64 chatId, std::optional<QString> text) {
    if (!session()) co_return;
    // Runs apart from the shell: a reply is sent even when the shell goes meanwhile.
    co_await replyOrRead(m_session, chatId, std::move(text));
}

QCoro::Task<void> HomeActions::requestAction(QString action, qint64 chatId) {
    if (!session()) co_return;
    QPointer<HomeActions> self(this);
    QPointer<Session> watched = m_session;
    const std::optional<ChatInfo> chat = co_await waitChat(watched, chatId, nullptr, false);
    // The wait isn't tied to the shell, so the shell is tested only here. Locked and vault chats
    // are left alone, before the notification is cancelled.
    if (!self || !self->shown() || !chat || chat->lockedHere() || chat->inVault() || !self->session()) co_return;
    // Without a username "block" does nothing, while "report" still runs and tells confirmReport
    // that there is none.
    std::optional<QString> username;
    if (const std::optional<Json> from = chat->from()) username = json::optString(*from, "username");
    co_await Notifier::cancel(chatId);
    if (!self || !watched) co_return;
    if (action == u"mute") {
        // The end is worked out once from the program's clock and stored as a moment, not as a
        // length of time.
        const QString until = isoUtc(Clock::now().addSecs(kMuteSecs));
        Json values{{"muted", nullptr}, {"muted_until", until.toStdString()}};
        co_await watched->setChatLocal(chatId, std::move(values));
    } else if (action == u"block") {
        if (username) co_await blockRequester(watched, *chat, *username);
    } else if (action == u"report") {
        // Called through self because waits lie between the start and this line; the test after
        // the cancel covers it.
        co_await self->reportRequest(*chat, username);
    }
}

QCoro::Task<void> HomeActions::reportRequest(ChatInfo chat, std::optional<QString> username) {
    QPointer<HomeActions> self(this);
    QPointer<Session> watched = m_session;
    const qint64 chatId = chat.id().value_or(0);
    // Detached because in a narrow shell openChat ends only when the chat's page closes, and the
    // report questions are to come while it is open. The pause after it gives the page time to
    // appear.
    runDetached(openChat(chatId, wideNow()), "open chat");
    co_await pause(kReportPause);
    if (!self || !self->shown()) co_return;
    const std::optional<QString> reason = co_await pickReportReason(m_shell);
    if (!self || !self->shown() || !reason) co_return;
    ReportOptions options;
    options.title = chat.isRequest() ? QStringLiteral("Report this request?") : QStringLiteral("Report this chat?");
    options.evidence = QStringLiteral("Their last few messages are sent to the moderators as evidence, with who "
                                      "sent them. Nothing else is shared.");
    // Leaving is offered only for a chat that is neither direct nor solo.
    const bool mayLeave = !chat.isDirect() && !chat.solo();
    const std::optional<ReportChoice> choice =
        co_await confirmReport(m_shell, username.has_value(), mayLeave, options);
    if (!self || !self->shown() || !choice || !watched) co_return;
    const QList<Msg> messages = co_await watched->messages(chatId);
    if (!self || !watched) co_return;
    QList<Msg> theirs;
    for (const Msg& message : messages)
        if (!message.mine()) theirs.append(message);
    // Own messages are already left out, so the five are all from others. With 8 of theirs, mid(3)
    // keeps indexes 3 to 7; with 5 or fewer nothing is cut.
    if (theirs.size() > 5) theirs = theirs.mid(theirs.size() - 5);
    QStringList ids;
    for (const Msg& message : theirs) ids.append(json::string(message.row(), "id"));
    // With several senders among the kept messages, the member named is the one who sent the last.
    // With none kept, the report still goes out, with no ids and no member.
    const std::optional<qint64> memberId = theirs.isEmpty() ? std::nullopt : theirs.last().fromMember();
    BusyOptions busyOptions;
    busyOptions.done = reportDoneText(*reason);
    const QString why = *reason;
    const ReportChoice ticks = *choice;
    // The lambda isn't a coroutine itself: it calls sendReport, whose frame holds its own copies
    // of the arguments, so a started report needs neither these captures nor this object.
    std::function<QCoro::Task<void>()> run = [watched, chatId, why, ids, ticks, memberId] {
        return sendReport(watched, chatId, why, ids, ticks.block, ticks.leave, memberId);
    };
    co_await busy(m_shell, std::move(run), std::move(busyOptions));
    // The chat's page opened for the report goes when the user left the chat.
    if (!self || !self->shown() || !choice->leave || self->wideNow()) co_return;
    // Pops only when something lies above the shell's own route. If the user has already gone
    // back, the top is the shell, which has to stay.
    if (Navigator* navigator = Navigator::of(m_shell); navigator && navigator->canPop()) {
        Route* top = navigator->top();
        if (top && top != navigator->routeOf(m_shell)) navigator->pop();
    }
}

QString HomeActions::reportDoneText(const QString& reason) {
    // The keys have to match the reasons pickReportReason gives; a reason that matches neither
    // gets the plain thanks.
    if (reason == u"child_safety")
        return QStringLiteral("Reported. Child safety reports are looked at first. If a child is in danger, call "
                              "the emergency services.");
    if (reason == u"self_harm")
        return QStringLiteral("Reported. If someone may be in danger now, call 999 (or your local emergency "
                              "number). In the UK: Samaritans 116 123 (free, any time), Shout (text SHOUT to "
                              "85258), Childline 0800 1111 (under 19).");
    return QStringLiteral("Reported. Thank you.");
}

// ---- Calls ------------------------------------------------------------------------------------------------

QCoro::Task<void> HomeActions::callAction(QString action, qint64 chatId, bool video,
                                          std::optional<QString> account) {
    if (!shown()) co_return;
    Session* current = session();
    if (!current) co_return;
    // Only the chat id goes to the other account, not the action, so nothing is answered or
    // declined from here.
    if (account && *account != current->account().id()) {
        // The other account's shell opens the chat from the hand-off.
        co_await m_state.openAccount(*account, chatId, false);
        co_return;
    }
    QPointer<HomeActions> self(this);
    QPointer<Session> watched = m_session;
    CallManager& calls = callsFor(*current);
    GroupCallManager& groups = groupCallsFor(*current);
    const bool answer = action == u"answer";
    const bool decline = action == u"decline";
    // Group and one-to-one calls share the same action words. A group ringing in this very chat
    // takes the action; otherwise it falls through to the one-to-one engine.
    if ((answer || decline) && groups.ringing() && groups.ringing()->chatId == chatId) {
        if (decline) {
            groups.decline();
            co_return;
        }
        // Copied before stopRinging(), after which the engine need not hold the ringing call any
        // more.
        const GroupCall call = *groups.ringing();
        groups.stopRinging();
        co_await groups.join(call);
        if (!self || !self->shown() || !self->session()) co_return;
        QWidget* page = m_hooks.groupCallScreen
                            ? m_hooks.groupCallScreen(*watched, groupCallsFor(*watched), chatId)
                            : standIn(QStringLiteral("Group call"), QStringLiteral("group-call-screen"));
        // Detached, so the action ends here and doesn't last as long as the call's page.
        runDetached(pushPage(page, QStringLiteral("group-call")), "group call");
        co_return;
    }
    if (answer) {
        QPointer<CallManager> engine = &calls;
        // The answer can arrive before the engine knows of the call, so it is given kAnswerRounds
        // rounds of 500 ms. The engine is held in a QPointer because it can go during a pause.
        for (int round = 0; round < kAnswerRounds && engine && !engine->ringingInFor(chatId); ++round) {
            co_await pause(kChatRound);
            if (!self || !self->shown()) co_return;
        }
        // Asked again, since the loop also ends when the rounds run out or the engine is gone. No
        // page is opened here; ring() does that on the engine's own signal.
        if (engine && engine->ringingInFor(chatId)) co_await engine->accept();
        co_return;
    }
    if (decline) {
        // Unlike an answer, a decline doesn't wait: if the call isn't ringing in at this moment,
        // nothing happens.
        if (calls.ringingInFor(chatId)) co_await calls.decline();
        co_return;
    }
    if (action != u"callback" && action != u"message") co_return;
    const std::optional<ChatInfo> chat = co_await waitChat(watched, chatId, m_shell, true);
    if (!self || !self->shown() || !chat || !self->session()) co_return;
    CallManager& engine = callsFor(*watched);
    // A callback turns into a plain opening of the chat when the engine is taken or the chat is
    // locked; openChat then asks for the unlock and no call is started.
    if (action == u"message" || !engine.free() || chat->lockedHere()) {
        co_await self->openChat(chatId, self->wideNow());
        co_return;
    }
    runDetached(self->openChat(chatId, self->wideNow()), "open chat");
    co_await pause(kCallbackPause);
    if (!self || !self->shown() || !self->session()) co_return;
    // Fetched and asked again, because another call can have begun during the pause.
    CallManager& now = callsFor(*watched);
    if (!now.free()) co_return;
    // Started before the page is made, so the page is built on an engine that already has the
    // call.
    now.start(chatId, video);
    QWidget* page = m_hooks.callScreen ? m_hooks.callScreen(now, chat->name())
                                       : standIn(chat->name(), QStringLiteral("call-screen"));
    co_await self->pushPage(page, QStringLiteral("call"));
}

void HomeActions::ring() {
    Session* current = session();
    if (!shown() || !current) return;
    CallManager& engine = callsFor(*current);
    // Passed on for every change while the shell is shown, the end of a call included, so it
    // stands before the test for an incoming ring.
    if (m_hooks.callChanged)
        m_hooks.callChanged(engine);
    else
        DesktopShell::callChanged(CallView{engine.status(), engine.chatId(), engine.video()}, current);
    // The engine can signal several changes during one ring; without m_ringOpen each of them would
    // push another call page.
    if (engine.status() != CallStatus::ringingIn || m_ringOpen || engine.waiting()) return;
    const std::optional<ChatInfo> chat = engine.chatId() ? current->chatById(*engine.chatId()) : std::nullopt;
    runDetached(openRingScreen(chat ? chat->name() : QStringLiteral("Call")), "ring");
}

QCoro::Task<void> HomeActions::openRingScreen(QString title) {
    Session* current = session();
    if (!current) co_return;
    QPointer<HomeActions> self(this);
    // A QCoro task runs at once up to its first suspension, so the flag is set before ring()
    // returns and the next change already finds it.
    m_ringOpen = true;
    QWidget* page = m_hooks.callScreen ? m_hooks.callScreen(callsFor(*current), title)
                                       : standIn(title, QStringLiteral("call-screen"));
    co_await pushPage(page, QStringLiteral("call"));
    // Back here once the page has closed, or straight away when there was no navigator; either way
    // the next ring can open a page.
    if (self) self->m_ringOpen = false;
}

void HomeActions::groupRing() {
    Session* current = session();
    if (!shown() || !current) return;
    const std::optional<GroupCall>& ringing = groupCallsFor(*current).ringing();
    // While the group ring page is up, further changes of the engine open no second one.
    if (!ringing || m_groupRingOpen) return;
    runDetached(openGroupRingScreen(ringing->chatId), "group ring");
}

QCoro::Task<void> HomeActions::openGroupRingScreen(qint64 chatId) {
    Session* current = session();
    if (!current) co_return;
    QPointer<HomeActions> self(this);
    m_groupRingOpen = true;
    QWidget* page = m_hooks.groupRingScreen ? m_hooks.groupRingScreen(*current, groupCallsFor(*current), chatId)
                                            : standIn(QStringLiteral("Group call"), QStringLiteral("group-ring-screen"));
    co_await pushPage(page, QStringLiteral("group-ring"));
    if (self) self->m_groupRingOpen = false;
}

bool HomeActions::busyHere() const {
    Session* current = session();
    if (!current) return false;
    // One call of either kind is enough. A panic recording counts only when the hook is there to
    // report it. AppState asks this through the busyHere function set in install().
    if (!callsFor(*current).free() || groupCallsFor(*current).inCall()) return true;
    return m_hooks.panicRecording && m_hooks.panicRecording(*current);
}

// ---- Hand-offs, emergencies and banners --------------------------------------------------------------

QCoro::Task<void> HomeActions::pending() {
    // All tests come before the two take calls, so a shell that is hidden or belongs to another
    // account leaves the hand-off in the state.
    if (!shown() || m_account.isEmpty()) co_return;
    Session* current = session();
    if (!current || current->account().id() != m_account) co_return;
    const std::optional<QString> alert = m_state.takeEmergency(m_account);
    const std::optional<qint64> chatId = m_state.takeOpenChat(m_account);
    if (!alert && !chatId) co_return;
    co_await pendingAfterFrame(chatId, alert);
}

QCoro::Task<void> HomeActions::pendingAfterFrame(std::optional<qint64> chatId, std::optional<QString> alert) {
    QPointer<HomeActions> self(this);
    // pending() can run inside the state's changed signal; the wait lets that work finish before
    // pages go up.
    co_await nextFrame();
    if (!self || !self->shown()) co_return;
    // Detached, since in a narrow shell openChat lasts until the chat closes, and an emergency
    // that came along would be held back until then.
    if (chatId) runDetached(self->openChat(*chatId, self->wideNow()), "open chat");
    if (alert) co_await self->showEmergency(*alert);
}

QString HomeActions::emergencyText(const QString& text, const std::optional<QString>& accountLabel,
                                   const std::optional<QString>& username) {
    QString out = text + QStringLiteral("\n\nYou're their trusted contact");
    // With the label "Work" and the username "sam" the sentence reads "You're their trusted
    // contact on Work (@sam)." If either is missing, the whole part is left out.
    if (accountLabel && username) out += QStringLiteral(" on ") + *accountLabel + QStringLiteral(" (@") + *username + u')';
    return out + QStringLiteral(". Watch their recording as it arrives and try to reach them. If they may be in "
                                "danger, call the emergency services.");
}

QCoro::Task<void> HomeActions::showEmergency(QString text) {
    Session* current = session();
    if (!current || !shown() || m_emergencyOpen) co_return;
    const QDateTime now = Clock::now();
    // Keyed by the text, so an alert with other words isn't held back. A repeat one second short
    // of kEmergencyAgainSecs is dropped, one exactly at it is shown. Dropped repeats don't renew
    // the time, so a steady stream still shows again.
    if (const auto last = m_emergencyTimes.constFind(text);
        last != m_emergencyTimes.constEnd() && last->secsTo(now) < kEmergencyAgainSecs)
        co_return;
    m_emergencyTimes.insert(text, now);
    m_emergencyOpen = true;
    if (m_hooks.alertSound)
        m_hooks.alertSound();
    else
        QApplication::beep();
    std::optional<QString> label;
    std::optional<QString> username;
    // With a single account there is nothing to tell apart, so the text names none.
    if (m_state.accounts().size() > 1) {
        label = current->account().label();
        username = current->account().username();
    }
    QPointer<HomeActions> self(this);
    QPointer<Session> watched = m_session;
    Navigator* root = Navigator::root(m_shell);
    bool open = false;
    if (root) {
        QWidget* card = emergencyCard(emergencyText(text, label, username));
        const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("emergency"), false);
        open = answer.isValid() && answer.toBool();
    }
    if (!self) co_return;
    // Cleared before the tests below, so that "Later" or a hidden shell can't leave it set and
    // shut out later alerts.
    m_emergencyOpen = false;
    if (!open || !shown() || !session()) co_return;
    // Read once the dialog has closed, so this is the alert the session holds by then, which may
    // be newer than the one the text came from.
    const Json alert = watched->panicV2().latestAlert();
    const std::optional<QString> from = json::optString(alert, "from_username");
    QWidget* page = nullptr;
    // The watch list needs to know whose recording it is, so a "watch" alert without a sender goes
    // to the panic screen like any other. The recording id may be missing.
    if (json::optString(alert, "action") == QStringLiteral("watch") && from) {
        const std::optional<QString> recording = json::optString(alert, "recording_id");
        page = m_hooks.panicWatchList ? m_hooks.panicWatchList(*watched, *from, recording)
                                      : standIn(QStringLiteral("@") + *from, QStringLiteral("panic-watch-list"));
    } else {
        page = m_hooks.panicScreen ? m_hooks.panicScreen(*watched, m_state)
                                   : standIn(QStringLiteral("Safety"), QStringLiteral("panic-screen"));
    }
    co_await pushPage(page, QStringLiteral("panic"));
}

void HomeActions::banner(qint64 chatId, const QString& line) {
    Session* current = session();
    if (!shown() || !current) return;
    const std::optional<ChatInfo> chat = current->chatById(chatId);
    // With the window not in front or the program locked, the line goes to a notification and no
    // banner is drawn. The chat may be unknown at this point and is passed on as an empty
    // optional.
    if (!Notifier::inFront() || m_state.appLocked()) {
        runDetached(chat_notification::show(chat, chatId, line, m_state.lockConfig().enabled), nullptr);
        return;
    }
    // A hidden chat is named on the banner neither by its name nor by its text.
    const bool hidden = !chat || chat->lockedHere() || chat->inVault();
    Tones::play(Tones::of(chat ? &chat->local() : nullptr));
    QPointer<HomeActions> self(this);
    // A chat missing from the list also counts as hidden, so chat->name() is read only when there
    // is a chat.
    MessageBanner::show(
        m_shell, chatId, hidden ? QStringLiteral("Quilvaret") : chat->name(),
        [self, chatId] {
            // The banner can be clicked later on, so the shell is tested and its width read at the
            // click.
            if (self && self->shown()) runDetached(self->openChat(chatId, self->wideNow()), "open chat");
        },
        hidden ? QStringLiteral("New message") : line);
}
