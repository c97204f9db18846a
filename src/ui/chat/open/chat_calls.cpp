/*
 * Builds the page of a call and puts it on the window's root navigator. joinScheduledCall picks
 * the engine by chat type, sets the call going there first, then gets a page from callPage or
 * groupCallPage and hands it to showPage, which takes the page over. The engines hold the call's
 * state; the pages here are just views on it.
 */
#include "ui/chat/open/chat_calls.h"

#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/session/session.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"

namespace chat_calls {

namespace {

QWidget* standIn(const QString& title, const QString& name) {
    auto* page = new GroundPage;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new TopBar(title, true, page);
    // The page is also the connection's context, so the lambda is dropped with the page and cannot
    // run on a dead pointer.
    QObject::connect(bar, &TopBar::back, page, [page] { Navigator::closeRouteOf(page); });
    layout->addWidget(bar);
    layout->addStretch(1);
    return page;
}

qint64 idOf(const ChatInfo& chat) {
    return chat.id().value_or(0);
}

}  // namespace

QWidget* callPage(CallManager& engine, const QString& title) {
    if (callScreen) return callScreen(engine, title);
    return standIn(title, QStringLiteral("call-screen"));
}

QWidget* groupCallPage(Session& session, GroupCallManager& engine, qint64 chatId) {
    if (groupCallScreen) return groupCallScreen(session, engine, chatId);
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    return standIn(chat ? chat->name() : QStringLiteral("Group call"), QStringLiteral("group-call-screen"));
}

QCoro::Task<void> showPage(QWidget* context, QWidget* page, QString name) {
    Navigator* navigator = context ? Navigator::root(context) : nullptr;
    // Without a navigator nothing would own the page, so it is deleted here. Callers must not use
    // the page after passing it in.
    if (!navigator) {
        delete page;
        co_return;
    }
    co_await navigator->pushForResult(page, name, RouteKind::FullscreenDialog);
}

bool busyElsewhere(const GroupCallManager& engine, qint64 chatId) {
    if (engine.idle()) return false;
    // An engine that is neither idle nor has a current call counts as busy for any chat, as it
    // cannot be matched to chatId.
    return !engine.current() || engine.current()->chatId != chatId;
}

QCoro::Task<void> joinScheduledCall(QWidget* context, QPointer<Session> session, ChatInfo chat, bool video) {
    QPointer<QWidget> guard(context);
    if (!session || session->disposed()) co_return;
    const qint64 chatId = idOf(chat);
    if (chat.type() == u"direct") {
        CallManager& engine = callsFor(*session);
        if (!engine.free()) co_return;
        engine.start(chatId, video);
        QWidget* page = callPage(engine, chat.name());
        co_await showPage(context, page, QStringLiteral("call"));
        co_return;
    }
    GroupCallManager& engine = groupCallsFor(*session);
    if (busyElsewhere(engine, chatId)) {
        toast(context, QStringLiteral("Leave the other call first."));
        co_return;
    }
    // A non-idle engine here is already on this chat's call, since busyElsewhere ruled out the
    // rest, so only its page is shown again. A known call with no devices in it is treated as no
    // call and a new one is started.
    if (engine.idle()) {
        const std::optional<GroupCall> known = engine.knownCall(chatId);
        if (!known || known->devices.isEmpty()) {
            runDetached(engine.start(chatId, video, std::nullopt), "group call");
        } else {
            runDetached(engine.join(*known), "group call");
        }
    }
    if (!guard || !session) co_return;
    QWidget* page = groupCallPage(*session, engine, chatId);
    co_await showPage(guard, page, QStringLiteral("group-call"));
}

}  // namespace chat_calls
