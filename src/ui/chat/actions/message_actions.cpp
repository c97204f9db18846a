/*
 * Carries out what the user does to messages in one chat screen, whether it starts from a bubble,
 * the hover arrow, a swipe or the selection bar. For one message, menu() works out what is allowed
 * and gets a key, and run() hands that key to the matching method. For several, the bar's handlers
 * read picked() and loop over the result. Most of this is coroutines that may outlast the screen,
 * so they hold local QPointers and test them again after a wait. Deleting on this device hides
 * messages first; the store loses them when a timer fires or this object is destroyed.
 */
#include "ui/chat/actions/message_actions.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/problem_texts.h"
#include "core/assistant/translation.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/chat/copy_text.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/chat/actions/action_rows.h"
#include "ui/chat/actions/forward_sheet.h"
#include "ui/chat/actions/hover_arrow.h"
#include "ui/chat/actions/mark_notes.h"
#include "ui/chat/actions/message_context_menu.h"
#include "ui/chat/actions/message_menu.h"
#include "ui/chat/actions/message_menu_sheet.h"
#include "ui/chat/actions/pin_for.h"
#include "ui/chat/actions/reaction_row.h"
#include "ui/chat/actions/selection.h"
#include "ui/media/voice_note.h"
#include "ui/chat/actions/swipe_to_reply.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/chat_frame.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/assistant/translate_sheet.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// "Translate" is offered where the device translates the message's language into the user's: the language
// is told here, or not told (the sheet then asks for it), or already the user's.
QCoro::Task<bool> translatable(QPointer<Session> session, Msg msg) {
    // These tests need no waiting, so a deleted message, or one whose body is only white space,
    // ends here before the engine is asked for a language.
    if (!Translation::offered() || msg.body().trimmed().isEmpty() || msg.deleted()) co_return false;
    QCoro::Task<QString> targeting = Translation::targetOf(session);
    const QString target = co_await std::move(targeting);
    QCoro::Task<std::optional<QString>> detecting = Translation::engine().detect(msg.body());
    const std::optional<QString> language = co_await std::move(detecting);
    co_return Translation::offeredFor(language, target);
}

// Goes along with calls that unpin, because pinMessage() is given a duration there too. It is 7
// days (604,800 / 86,400), but no toast shows it: unpinning passes pinNote() no duration or uses a
// fixed text.
constexpr std::chrono::seconds kUnpinDuration{604'800};

// The delete dialog: "Cancel", "Delete for everyone" when allowed, "Delete for me".
QWidget* deleteDialog(bool forEveryone) {
    // The buttons close the route with the strings deleteAsk() compares against: "everyone", "me",
    // or empty for Cancel. Change them in both places together. Without forEveryone its button
    // isn't built, so that answer can't come back.
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("delete-message"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* title = new TextLabel(QStringLiteral("Delete message?"), AppFonts::font(19, QFont::DemiBold), &AppColors::ink, card);
    title->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(title);
    auto* text = new TextLabel(deleteDialogText(forEveryone), AppFonts::body(), &AppColors::muted, card);
    text->setObjectName(QStringLiteral("delete-text"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), card);
    cancel->setObjectName(QStringLiteral("delete-cancel"));
    buttons->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QString()); });
    if (forEveryone) {
        auto* everyone = new FilledButton(QStringLiteral("Delete for everyone"), true, card);
        everyone->setObjectName(QStringLiteral("delete-everyone"));
        buttons->addWidget(everyone);
        QObject::connect(everyone, &QPushButton::clicked, card,
                         [card] { Navigator::closeRouteOf(card, QStringLiteral("everyone")); });
    }
    auto* me = new FilledButton(QStringLiteral("Delete for me"), false, card);
    me->setObjectName(QStringLiteral("delete-me"));
    buttons->addWidget(me);
    QObject::connect(me, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QStringLiteral("me")); });
    column->addLayout(buttons);
    return card;
}

QCoro::Task<void> quickForward(QPointer<Session> session, Msg msg, qint64 target) {
    // The parameters are values on purpose: a coroutine keeps its own copies, while something
    // taken by reference could be gone after the first wait. A lost session throws, so the action
    // counts as failed and not as forwarded.
    if (!session) throw std::runtime_error("This can't be forwarded.");
    co_await session->forward(std::move(msg), target);
}

QCoro::Task<void> deleteEveryone(QPointer<Session> session, Msg msg) {
    // A lost session just ends this one without an exception; deleteAsk() gives quick() no text
    // for success.
    if (session) co_await session->deleteForEveryone(std::move(msg));
}

QCoro::Task<void> forwardAll(QPointer<Session> session, QList<Msg> messages, qint64 target) {
    // One message is awaited before the next is sent, which keeps the order of the list. An
    // exception ends the loop: if the third of five fails, two have been forwarded and the last
    // two are not tried.
    for (const Msg& msg : messages) {
        if (!session) throw std::runtime_error("This can't be forwarded.");
        co_await session->forward(msg, target);
    }
}

}  // namespace

// Wires the screen to this object, which becomes the screen's child and so is destroyed with it.
// The object name is what of() searches for.
MessageActions::MessageActions(ChatScreen* screen) : QObject(screen), m_screen(screen), m_session(screen->session()) {
    setObjectName(QStringLiteral("message-actions"));
    screen->onMessageMenu = [this](const Msg& msg, BubbleAction action, const QPoint& global) {
        switch (action) {
        case BubbleAction::FailedMenu: runDetached(failedMenu(msg), "chat"); break;
        // With a point, menu() opens a popup there; without one, as in the next case, it shows the
        // sheet.
        case BubbleAction::PointerMenu: runDetached(menu(msg, global), "chat"); break;
        case BubbleAction::MenuSheet: runDetached(menu(msg), "chat"); break;
        default: break;
        }
    };

    // The selection bar stands in place of the chat's top bar while anything is selected.
    m_topBar = screen->findChild<ChatTopBar*>();
    // Made without a parent and hidden; it gets its parent below, once the top bar's column is
    // found.
    m_bar = new SelectionBar;
    m_bar->hide();
    if (m_topBar && m_topBar->parentWidget())
        if (auto* column = qobject_cast<QVBoxLayout*>(m_topBar->parentWidget()->layout())) {
            m_bar->setParent(m_topBar->parentWidget());
            // Inserting at the top bar's own index puts the selection bar right before it.
            // rebuilt() shows one and hides the other, so the two share one place.
            column->insertWidget(column->indexOf(m_topBar), m_bar);
        }
    connect(m_bar, &SelectionBar::clear, this, [this] {
        if (m_screen) m_screen->setSelected({});
    });
    connect(m_bar, &SelectionBar::reply, this, [this] {
        // The messages are read before the selection is cleared, because picked() works from the
        // selection and would come back empty afterwards. A reply needs exactly one.
        const QList<Msg> chosen = picked();
        if (!m_screen || chosen.size() != 1) return;
        m_screen->setSelected({});
        startReply(chosen.first());
    });
    connect(m_bar, &SelectionBar::copy, this, [this] { runDetached(copySelected(), "chat"); });
    connect(m_bar, &SelectionBar::star, this, [this] { runDetached(starSelected(), "chat"); });
    // picked() runs at the click, and forwardMany() gets its own list, so later changes to the
    // selection don't alter what is forwarded.
    connect(m_bar, &SelectionBar::forward, this, [this] { runDetached(forwardMany(picked()), "chat"); });
    connect(m_bar, &SelectionBar::remove, this, [this] { runDetached(deleteSelected(), "chat"); });
    connect(m_bar, &SelectionBar::more, this, [this](QWidget* anchor) { runDetached(openMore(anchor), "chat"); });
    connect(screen, &ChatScreen::rebuilt, this, &MessageActions::rebuilt);

    MessageListView* list = screen->listView();
    // The hooks that only ask questions hold this guard instead of the object itself. The list can
    // still deliver events while the screen is being taken down, and they then answer none, empty
    // or false.
    QPointer<ChatScreen> guard(screen);
    HoverArrow::Hooks hover;
    hover.frame = [guard](int row, const QRect& rect) -> std::optional<QRectF> {
        if (!guard) return std::nullopt;
        const MessageRowState state = guard->listModel()->stateOf(row);
        if (!state.msg) return std::nullopt;
        const BubbleRow bubble = guard->bubbleRowAt(row);
        const BubbleState look{.highlighted = state.highlighted, .selecting = state.selecting, .selected = state.selected};
        // Both conditions must hold: the arrow is allowed in the row's present state, and the row
        // is drawn as a real bubble, as the arrow is placed by the bubble's frame.
        if (!hoverArrowShown(bubble, look) || bubble.form != BubbleForm::Bubble) return std::nullopt;
        return BubblePainter::frameRect(bubble, rect);
    };
    hover.keyOf = [guard](int row) {
        if (!guard) return QString();
        const MessageRowState state = guard->listModel()->stateOf(row);
        return state.msg ? messageIdOf(*state.msg) : QString();
    };
    hover.open = [this](int row) {
        if (!m_screen) return;
        // The row is looked up again at the tap, so the menu gets the message that stands there
        // now. A row without a message opens nothing.
        const MessageRowState state = m_screen->listModel()->stateOf(row);
        if (state.msg) runDetached(menu(*state.msg), "chat");
    };
    m_hover = new HoverArrow(list, std::move(hover));

    SwipeToReply::Hooks swipe;
    // Shared by both swipe hooks, so a row that can't be selected can't be replied to by swiping
    // either.
    auto selectable = [guard](int row) {
        if (!guard) return false;
        const MessageRowState state = guard->listModel()->stateOf(row);
        return state.msg && bubbleSelectable(guard->bubbleRowAt(row));
    };
    swipe.canSelect = selectable;
    swipe.canReply = [guard, selectable](int row) {
        // While anything is selected a swipe never replies. Below, the message must also not be
        // deleted, and the chat must be known and not a request.
        if (!guard || !guard->selected().isEmpty() || !selectable(row)) return false;
        const MessageRowState state = guard->listModel()->stateOf(row);
        const std::optional<ChatInfo> chat = guard->chat();
        return state.msg && !state.msg->deleted() && chat && !chat->isRequest();
    };
    swipe.reply = [this](int row) {
        if (!m_screen) return;
        const MessageRowState state = m_screen->listModel()->stateOf(row);
        if (state.msg) startReply(*state.msg);
    };
    swipe.select = [this](int row) {
        if (!m_screen) return;
        const MessageRowState state = m_screen->listModel()->stateOf(row);
        if (state.msg) addSelect(*state.msg);
    };
    swipe.tick = [this] { tick(); };
    m_swipe = new SwipeToReply(list, std::move(swipe));
}

MessageActions::~MessageActions() {
    // The screen is going: messages still waiting for their undo time go from the store now, without
    // waiting and whatever the outcome.
    for (auto it = m_deleteTimers.begin(); it != m_deleteTimers.end(); ++it) {
        // Stopped first, so that no timeout can start deleteNow() on an object that is going away.
        // The timers themselves are children of this object and are freed with it.
        it.value()->stop();
        // Goes straight to the store and not through deleteNow(), which takes its entry out of
        // m_deleteTimers and would change the container under this loop.
        if (m_session && !m_session->disposed()) runDetached(m_session->store().deleteMessage(it.key()), nullptr);
    }
    m_deleteTimers.clear();
}

MessageActions* MessageActions::of(const ChatScreen* screen) {
    // Gives null for a null screen or one that has no such child. Only direct children are
    // searched, so an object of the same name deeper down isn't found.
    return screen ? screen->findChild<MessageActions*>(QStringLiteral("message-actions"), Qt::FindDirectChildrenOnly) : nullptr;
}

bool MessageActions::shown(const QString& id) const {
    // Asked after a wait, to learn whether the message is still in the list before acting on it or
    // showing a toast about it.
    return m_screen && m_screen->listModel()->rowOf(id) >= 0;
}

void MessageActions::rebuilt() {
    // Runs each time the screen reports a rebuild. It brings the bar up to date with the
    // selection, swaps the two bars if needed, and then places the hover arrow.
    if (!m_screen) return;
    const bool selecting = !m_screen->selected().isEmpty();
    if (selecting) {
        if (const std::optional<ChatInfo> chat = m_screen->chat()) m_bar->show(selectionViewOf(picked(), *chat));
    }
    // isVisibleTo() tells whether the bar would show if its parent did, so the test also holds
    // while the whole screen is hidden. When the state already fits, nothing is switched and the
    // layout is left alone.
    if (m_topBar && m_bar->parentWidget() && m_bar->isVisibleTo(m_bar->parentWidget()) != selecting) {
        m_topBar->setVisible(!selecting);
        m_bar->setVisible(selecting);
        // The list keeps its place under the pointer at once, not after the next turn of the event loop.
        if (QLayout* column = m_bar->parentWidget()->layout()) column->activate();
    }
    // Comes last, since swapping the bars can move the list and the arrow's place depends on it.
    m_hover->refresh();
}

// ---- The menu ----

QCoro::Task<void> MessageActions::menu(Msg msg, std::optional<QPoint> at, std::optional<QString> pick) {
    // Finds the key to run and passes it on. A given pick skips the question; otherwise a point
    // asks with a popup and no point with the sheet. A pending message has no menu.
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    if (!screen || isPending(msg)) co_return;
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    tick();
    const std::optional<ChatInfo> chat = screen->chat();
    if (!chat) co_return;
    // Worked out once, against the clock at opening. canDeleteForEveryone and pinned go on to
    // run() as they stood then, however long the menu stays open.
    MenuFlags flags = menuFlagsOf(msg, *chat, Clock::now());
    QCoro::Task<bool> translating = translatable(m_session, msg);
    flags.translate = co_await std::move(translating);
    if (!self || !screen) co_return;
    std::optional<QString> key = pick;
    if (!key) {
        if (at) {
            QCoro::Task<std::optional<QString>> popup = messageMenuAt(screen, *at, flags, *chat, msg);
            key = co_await std::move(popup);
        } else {
            Navigator* root = Navigator::root(screen);
            if (!root) co_return;
            const QString preview = msg.body().isEmpty() ? Session::previewOf(msg.kind(), msg.row()) : QString();
            auto* sheet = new MessageMenu(menuSheetOf(msg, *chat, flags, preview), menuPreviewTint(msg, *chat));
            sheet->setProperty("sheetMaxHeight", 0.95);
            QCoro::Task<QVariant> sheetShown = root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("messageMenu"));
            const QVariant picked = co_await std::move(sheetShown);
            // A sheet closed without a choice gives an invalid or empty value, so key stays unset
            // and nothing runs.
            if (picked.isValid() && !picked.toString().isEmpty()) key = picked.toString();
        }
        // The menu may have been open for a long time, and the message may have left the list
        // meanwhile. With a given pick this is skipped; selectionMore() makes the same test before
        // it calls.
        if (!self || !screen || !shown(messageIdOf(msg))) co_return;
    }
    if (!key) co_return;
    QCoro::Task<void> running = run(*key, msg, *chat, flags.canDeleteForEveryone, flags.pinned);
    co_await std::move(running);
}

QCoro::Task<void> MessageActions::run(QString key, Msg msg, ChatInfo chat, bool canDeleteForEveryone, bool pinned) {
    // Handles one key from the menu. A key that matches no branch does nothing. The arguments are
    // copies, so the branches can wait without depending on the caller's objects.
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    if (!screen || !session) co_return;
    if (key.startsWith(QStringLiteral("react:"))) {
        // Drops the six characters of "react:", so the rest of the key is the emoji itself.
        co_await react(msg, key.mid(6));
    } else if (key == u"react-more") {
        QCoro::Task<std::optional<QString>> picking = pickAnyReaction(screen);
        const std::optional<QString> emoji = co_await std::move(picking);
        if (!emoji || !self || !screen || !shown(messageIdOf(msg))) co_return;
        co_await react(msg, *emoji);
    } else if (key == u"reply") {
        startReply(msg);
    } else if (key == u"private") {
        co_await privateReply(msg, chat);
    } else if (key == u"copy") {
        QGuiApplication::clipboard()->setText(msg.body());
        // The toast is left out where the system shows its own sign of a copy, so the user doesn't
        // get two.
        if (!CopiedChip::systemShowsIt()) toast(screen, QStringLiteral("Copied"));
    } else if (key == u"save") {
        // The on... callbacks are optional; an unset std::function would throw when called, hence
        // the test here and in the branches like it.
        if (onSaveMedia) onSaveMedia(msg);
    } else if (key == u"forward") {
        co_await forward(msg);
    } else if (key == u"star") {
        const bool on = !msg.starred();
        co_await session->setStar(msg, on);
        // The screen is tested first: shown() reads this object, which is the screen's child and
        // may have gone with it during the wait.
        if (screen && shown(messageIdOf(msg))) toast(screen, on ? QStringLiteral("Starred") : QStringLiteral("Unstarred"));
    } else if (key == u"remind") {
        if (onRemind) onRemind(msg);
    } else if (key == u"pin") {
        co_await pin(msg, pinned);
    } else if (key == u"keep") {
        co_await session->keepMessage(msg, !msg.kept());
    } else if (key == u"edit") {
        screen->startEdit(msg);
    } else if (key == u"info") {
        if (onInfo) onInfo(msg);
    } else if (key == u"wipe") {
        co_await session->setMessageWipe(messageIdOf(msg), !msg.wipeMark());
        if (screen) co_await screen->reload();
    } else if (key == u"delete-ask") {
        co_await deleteAsk(msg, canDeleteForEveryone);
    } else if (key == u"retry") {
        co_await retry(msg);
    } else if (key == u"select") {
        toggleSelect(msg);
    } else if (key == u"report") {
        if (onReport) onReport(msg);
    } else if (key == u"translate") {
        QCoro::Task<void> sheet = showTranslation(screen, session, msg.body());
        co_await std::move(sheet);
    } else if (key == u"transcribe") {
        QCoro::Task<void> writing = transcribeNote(QPointer<QWidget>(screen.data()), session, msg);
        co_await std::move(writing);
    }
}

QCoro::Task<void> MessageActions::react(Msg msg, QString emoji) {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    if (!screen || !session) co_return;
    // Read from the screen at this moment rather than taken from run(), because the user's present
    // reaction decides, together with the tapped emoji, what is sent.
    const std::optional<ChatInfo> chat = screen->chat();
    if (!chat) co_return;
    const QString send = reactionToSend(emoji, myReactionOn(msg, *chat));
    co_await session->react(std::move(msg), send);
}

QCoro::Task<void> MessageActions::privateReply(Msg msg, ChatInfo chat) {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    // Needs the sender's username, found by matching the message's member id against the group's
    // members. It stays unset when the message has no member id or nobody matches, and both end in
    // the toast below.
    std::optional<QString> username;
    const std::optional<qint64> from = msg.fromMember();
    for (const Member& member : chat.members())
        if (from && json::optInt(member.map(), "member_id") == *from) username = member.username();
    if (!username || username->isEmpty()) {
        if (screen) toast(screen, QStringLiteral("This group hides usernames, so you can't reply privately."));
        co_return;
    }
    Json quote = Session::privateQuote(msg, chat.name());
    // When set, this callback takes over completely, with the quote moved into it; the search
    // through known chats below is then not reached.
    if (onOpenPerson) {
        QCoro::Task<void> opening = onOpenPerson(*username, std::move(quote));
        co_await std::move(opening);
        co_return;
    }
    // Without a way to start a chat, a direct chat already known with the person takes the quote.
    if (!session) co_return;
    for (const ChatInfo& known : session->chats()) {
        if (known.type() != u"direct") continue;
        const std::optional<Json> other = known.other();
        if (!other || json::string(*other, "username") != *username) continue;
        // A row without an id counts as chat 0 here.
        const qint64 id = json::optInt(known.row(), "id").value_or(0);
        // The quote is stored before the chat is asked to open, so it is already there when
        // opening begins.
        session->pendingQuote = std::make_pair(id, quote);
        if (Notifier::onOpenChat) Notifier::onOpenChat(id);
        co_return;
    }
}

QCoro::Task<void> MessageActions::pin(Msg msg, bool pinned) {
    // Turns the pin over: pinned is the state now, so true means unpin, which asks nothing.
    // Pinning first asks how long.
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    if (!screen || !session) co_return;
    const QString id = messageIdOf(msg);
    if (pinned) {
        co_await session->pinMessage(msg, false, kUnpinDuration);
        if (screen && shown(id)) toast(screen, QStringLiteral("Unpinned"));
        co_return;
    }
    QCoro::Task<std::optional<std::chrono::seconds>> asking = pinFor(screen);
    const std::optional<std::chrono::seconds> duration = co_await std::move(asking);
    // No duration means the question was closed without an answer, and nothing is pinned.
    if (!duration || !screen || !session || !shown(id)) co_return;
    co_await session->pinMessage(msg, true, *duration);
    if (screen && shown(id)) toast(screen, pinNote(true, 1, *duration));
}

QCoro::Task<void> MessageActions::forward(Msg msg) {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    if (!screen || !session) co_return;
    QCoro::Task<std::optional<qint64>> picking = pickForwardChat(screen, session);
    const std::optional<qint64> target = co_await std::move(picking);
    if (!target || !screen || !session) co_return;
    const qint64 from = screen->chatId();
    const qint64 to = *target;
    // The lambda only calls quickForward() and isn't a coroutine itself. A coroutine lambda would
    // reach its captures through the closure object, which may be gone after a wait;
    // quickForward() has its own copies.
    std::function<QCoro::Task<void>()> action = [session, msg, to] { return quickForward(session, msg, to); };
    quick(screen, std::move(action), QStringLiteral("Forwarded"));
    // quick() isn't awaited, so the other chat opens without waiting for the forward to finish.
    // forwardMany() does this the other way round.
    openForwarded(screen, from, to);
}

QCoro::Task<void> MessageActions::deleteAsk(Msg msg, bool forEveryone) {
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    Navigator* root = screen ? Navigator::root(screen) : nullptr;
    if (!root) co_return;
    QCoro::Task<QVariant> asking = root->showForResult(deleteDialog(forEveryone), RouteKind::Dialog, QStringLiteral("deleteMessage"));
    const QVariant answer = co_await std::move(asking);
    // Cancel gives an empty answer, which matches neither branch below. A message that left the
    // list while the dialog was open is left alone too.
    if (!self || !screen || !shown(messageIdOf(msg))) co_return;
    if (answer.toString() == u"everyone") {
        QPointer<Session> session = m_session;
        std::function<QCoro::Task<void>()> action = [session, msg] { return deleteEveryone(session, msg); };
        quick(screen, std::move(action));
    } else if (answer.toString() == u"me") {
        deleteForMe(msg);
    }
}

QCoro::Task<void> MessageActions::failedMenu(Msg msg) {
    QPointer<MessageActions> self(this);
    // The short menu for a message that wasn't sent: try again or delete. The sheet closes with
    // "retry" or "delete", which are compared after the wait.
    QPointer<ChatScreen> screen = m_screen;
    if (!screen || isPending(msg)) co_return;
    // close is copied into both handlers, since they run long after this builder has returned.
    RowBuilder rows = [](std::function<void(QVariant)> close) {
        auto* retry = new ActionRow(Icon::Refresh, QStringLiteral("Try again"));
        retry->setObjectName(QStringLiteral("retry"));
        QObject::connect(retry, &QAbstractButton::clicked, retry, [close] { close(QStringLiteral("retry")); });
        auto* remove = new ActionRow(Icon::DeleteOutline, QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("failed-delete"));
        QObject::connect(remove, &QAbstractButton::clicked, remove, [close] { close(QStringLiteral("delete")); });
        return QList<QWidget*>{sheetTitle(QStringLiteral("This message wasn't sent")), retry, remove};
    };
    QCoro::Task<QVariant> showing = showRowSheet(screen, std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    if (!self || !screen || !shown(messageIdOf(msg))) co_return;
    if (chosen.toString() == u"retry") {
        co_await retry(msg);
    } else if (chosen.toString() == u"delete") {
        QPointer<Session> session = m_session;
        if (!session) co_return;
        // Removed at once, with no undo time, unlike deleteForMe(). The reload then takes the row
        // off the screen.
        co_await session->store().deleteMessage(messageIdOf(msg));
        if (screen) co_await screen->reload();
    }
}

QCoro::Task<void> MessageActions::retry(Msg msg) {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    if (!screen || !session) co_return;
    // Taken now because msg is moved into the session's call below and can't be asked for its id
    // afterwards.
    const QString id = messageIdOf(msg);
    std::optional<QString> failure;
    bool sent = false;
    try {
        sent = co_await session->retry(std::move(msg));
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    // Both bad outcomes wait until here, so one test covers them: an exception shows its own text,
    // and a plain false shows the fixed one. Success shows nothing.
    if (!screen || !shown(id)) co_return;
    if (failure) toast(screen, *failure);
    else if (!sent) toast(screen, QStringLiteral("This one can't be sent again from here. Please send it again."));
}

// ---- Deleting on this device ----

void MessageActions::deleteForMe(const Msg& msg) {
    deleteForMeAll({msg});
}

void MessageActions::deleteForMeAll(QList<Msg> messages) {
    // Hides the messages at once and gives each its own timer of kUndoMs, with one toast to undo
    // them all. Until a timer fires the store still has its message, so undoing only has to show
    // it again.
    if (!m_screen || messages.isEmpty()) return;
    QList<QString> ids;
    // Starts from what is hidden already, so messages from an earlier delete that still wait for
    // their timers stay hidden.
    QSet<QString> hidden = m_screen->hidden();
    for (const Msg& msg : messages) {
        ids << messageIdOf(msg);
        hidden.insert(ids.last());
    }
    m_screen->setSelected({});
    m_screen->setHidden(std::move(hidden));
    for (const QString& id : ids) {
        // An id that already has a timer gets a fresh one. Without stopping the old one it would
        // still fire, and the message would go before its new undo time is over.
        if (ClockTimer* old = m_deleteTimers.take(id)) {
            old->stop();
            old->deleteLater();
        }
        auto* timer = new ClockTimer(this);
        connect(timer, &ClockTimer::timeout, this, [this, id] { runDetached(deleteNow(id), "chat"); });
        timer->start(std::chrono::milliseconds(kUndoMs));
        m_deleteTimers.insert(id, timer);
    }
    QPointer<MessageActions> self(this);
    // The toast may outlive this object, so it holds a QPointer, and it has its own copy of the
    // ids.
    undoToast(m_screen, deletedNote(int(ids.size())), [self, ids] {
        if (self) self->undo(ids);
    });
}

void MessageActions::undo(const QList<QString>& ids) {
    // Timers are stopped before the messages come back, so none can fire for a message that is
    // visible again. An id without a timer is simply passed over.
    for (const QString& id : ids)
        if (ClockTimer* timer = m_deleteTimers.take(id)) {
            timer->stop();
            timer->deleteLater();
        }
    if (!m_screen) return;
    QSet<QString> hidden = m_screen->hidden();
    for (const QString& id : ids) hidden.remove(id);
    m_screen->setHidden(std::move(hidden));
}

QCoro::Task<void> MessageActions::deleteNow(QString id) {
    // The end of the undo time: the message leaves the store, the chat's preview is refreshed, and
    // then the screen is brought up to date.
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    // Taken out before the first wait, so the destructor won't ask the store to delete the same
    // message again. deleteLater() is needed because this can run inside the timer's own timeout
    // signal.
    if (ClockTimer* timer = m_deleteTimers.take(id)) timer->deleteLater();
    if (!session || session->disposed() || !screen) co_return;
    // Read while the screen is sure to exist; the preview is refreshed below even if the screen
    // closes during the delete.
    const qint64 chatId = screen->chatId();
    co_await session->store().deleteMessage(id);
    if (!session) co_return;
    co_await session->refreshPreview(chatId);
    if (!self || !screen) co_return;
    // Read again after the waits, since other messages may have been hidden or brought back
    // meanwhile; an older copy would undo those changes.
    QSet<QString> hidden = screen->hidden();
    hidden.remove(id);
    screen->setHidden(std::move(hidden));
    co_await screen->reload();
}

// ---- Replying and selecting ----

void MessageActions::startReply(const Msg& msg) {
    if (!m_screen) return;
    m_screen->setReplyTo(msg);
    if (QWidget* composer = m_screen->composer()) composer->setFocus();
}

void MessageActions::toggleSelect(const Msg& msg) {
    if (!m_screen || isPending(msg)) return;
    QSet<QString> ids = m_screen->selected();
    const QString id = messageIdOf(msg);
    // remove() tells whether the id was in the set, so a selected message is dropped here and any
    // other is added.
    if (!ids.remove(id)) ids.insert(id);
    m_screen->setSelected(std::move(ids));
}

void MessageActions::addSelect(const Msg& msg) {
    if (!m_screen || isPending(msg)) return;
    QSet<QString> ids = m_screen->selected();
    const QString id = messageIdOf(msg);
    // Unlike toggleSelect(), this only adds: swiping a selected message again neither ticks nor
    // changes the selection.
    if (ids.contains(id)) return;
    tick();
    ids.insert(id);
    m_screen->setSelected(std::move(ids));
}

QList<Msg> MessageActions::picked() const {
    // The selection holds only ids, so the messages are looked up in the screen's list; an id that
    // is no longer there drops out.
    QList<Msg> out;
    if (!m_screen) return out;
    const QSet<QString>& ids = m_screen->selected();
    for (const Msg& msg : m_screen->messages())
        if (ids.contains(messageIdOf(msg))) out << msg;
    // Oldest first. The stable sort keeps messages with the same time in the order of the list.
    std::stable_sort(out.begin(), out.end(), [](const Msg& a, const Msg& b) { return a.at() < b.at(); });
    return out;
}

QCoro::Task<void> MessageActions::copySelected() {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    const std::optional<ChatInfo> chat = screen ? screen->chat() : std::nullopt;
    if (!chat || !session) co_return;
    // The selection is cleared only after this, as picked() depends on it.
    QGuiApplication::clipboard()->setText(copyText(*chat, picked(), session->account().label()));
    if (!CopiedChip::systemShowsIt()) toast(screen, QStringLiteral("Copied"));
    screen->setSelected({});
}

QCoro::Task<void> MessageActions::starSelected() {
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    const QList<Msg> chosen = picked();
    if (!screen || !session || chosen.isEmpty()) co_return;
    // One unstarred message is enough to star them all; only when all are starred are they
    // unstarred. With two of three starred the toast says "3 messages starred", with all three "3
    // messages unstarred".
    bool star = false;
    for (const Msg& msg : chosen)
        if (!msg.starred()) star = true;
    for (const Msg& msg : chosen) {
        // The session can go during any of the waits, so it is tested before each message.
        if (!session) co_return;
        co_await session->setStar(msg, star);
    }
    if (!screen) co_return;
    toast(screen, starNote(star, int(chosen.size())));
    screen->setSelected({});
}

QCoro::Task<void> MessageActions::deleteSelected() {
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    // Taken before the question, so exactly the messages counted in its title are deleted, even if
    // the selection changes while it is open.
    const QList<Msg> chosen = picked();
    if (!screen || chosen.isEmpty()) co_return;
    QCoro::Task<bool> asking = confirm(screen, deleteManyTitle(int(chosen.size())),
                                       QStringLiteral("They go from this device. The others keep theirs."),
                                       ConfirmOptions{.yes = QStringLiteral("Delete"), .danger = true});
    const bool yes = co_await std::move(asking);
    if (!yes || !self || !screen) co_return;
    deleteForMeAll(chosen);
}

QCoro::Task<void> MessageActions::openMore(QWidget* anchor) {
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    Navigator* root = screen ? Navigator::root(screen) : nullptr;
    const std::optional<ChatInfo> chat = screen ? screen->chat() : std::nullopt;
    // The lines above already stand in null or none for a missing screen, so this single test
    // covers them all.
    if (!root || !chat || !anchor) co_return;
    // The entries are made as the menu opens.
    QCoro::Task<std::optional<QString>> showing =
        openMenuUnder(anchor, menuItemsOf(selectionViewOf(picked(), *chat).more), QStringLiteral("selectionMore"),
                      QStringLiteral("select-more-menu"));
    const std::optional<QString> value = co_await std::move(showing);
    if (!self || !screen || !value) co_return;
    co_await selectionMore(*value);
}

QCoro::Task<void> MessageActions::selectionMore(QString value) {
    // Reads the selection anew instead of getting the messages from openMore(), so it acts on what
    // is selected once the menu has closed.
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    const std::optional<ChatInfo> chat = screen ? screen->chat() : std::nullopt;
    if (!chat || !session) co_return;
    const QList<Msg> chosen = picked();
    const QList<Msg> live = liveOf(chosen);
    if (value == u"react") {
        // The reaction row gets this as its current choice.
        const std::optional<QString> current = commonReaction(live, *chat);
        RowBuilder rows = [current](std::function<void(QVariant)> close) {
            auto* row = new ReactionRow(
                quickReactions(), current, QStringLiteral("select-react-"),
                [close](const QString& emoji) { close(emoji); }, [close] { close(QStringLiteral("+")); });
            return QList<QWidget*>{row};
        };
        QCoro::Task<QVariant> showing = showRowSheet(screen, std::move(rows));
        QString emoji = (co_await std::move(showing)).toString();
        // "+" isn't an emoji but the row's sign for the full picker, whose answer then takes its
        // place. Closing the picker leaves the text empty, which ends the branch below with the
        // selection kept.
        if (emoji == u"+") {
            if (!self || !screen) co_return;
            QCoro::Task<std::optional<QString>> picking = pickAnyReaction(screen);
            emoji = (co_await std::move(picking)).value_or(QString());
        }
        if (emoji.isEmpty() || emoji == u"+" || !self || !screen || !session) co_return;
        // Works as a switch for the whole group. If two of three have the chosen emoji, all three
        // are sent it; if all three have it, an empty reaction is sent for each.
        bool same = !live.isEmpty();
        for (const Msg& msg : live)
            if (myReactionOn(msg, *chat) != emoji) same = false;
        for (const Msg& msg : live) {
            if (!session) co_return;
            co_await session->react(msg, same ? QString() : emoji);
        }
        if (screen) screen->setSelected({});
    } else if (value == u"pin") {
        const QStringList pins = chat->pins();
        // One unpinned message is enough to pin them all, including those already pinned, with the
        // duration asked for below. Closing that question keeps the selection.
        bool pin = false;
        for (const Msg& msg : live)
            if (!pins.contains(messageIdOf(msg))) pin = true;
        // Stays unset when unpinning, so pinNote() adds no time; the calls below then fall back on
        // kUnpinDuration.
        std::optional<std::chrono::seconds> duration;
        if (pin) {
            QCoro::Task<std::optional<std::chrono::seconds>> asking = pinFor(screen);
            duration = co_await std::move(asking);
            if (!duration) co_return;
        }
        for (const Msg& msg : live) {
            if (!session) co_return;
            co_await session->pinMessage(msg, pin, duration.value_or(kUnpinDuration));
        }
        if (!screen) co_return;
        toast(screen, pinNote(pin, int(live.size()), duration));
        screen->setSelected({});
    } else if (value == u"info" || value == u"options") {
        // Clearing here is fine for the lines below, as they use chosen, which was read earlier.
        screen->setSelected({});
        if (chosen.size() != 1 || !shown(messageIdOf(chosen.first()))) co_return;
        if (value == u"info") {
            // Goes through menu() with the key already given, so the flags and the chat are worked
            // out as usual but no menu opens. "options" gives neither key nor point and so gets
            // the sheet.
            QCoro::Task<void> running = menu(chosen.first(), std::nullopt, QStringLiteral("info"));
            co_await std::move(running);
        } else {
            QCoro::Task<void> running = menu(chosen.first());
            co_await std::move(running);
        }
    } else {
        screen->setSelected({});
    }
}

QCoro::Task<void> MessageActions::forwardMany(QList<Msg> chosen) {
    QPointer<MessageActions> self(this);
    QPointer<ChatScreen> screen = m_screen;
    QPointer<Session> session = m_session;
    // An empty list ends here, before the user is asked for a chat.
    if (!screen || !session || chosen.isEmpty()) co_return;
    QCoro::Task<std::optional<qint64>> picking = pickForwardChat(screen, session);
    const std::optional<qint64> target = co_await std::move(picking);
    if (!target || !self || !screen) co_return;
    // Sorted here as well, so messages arrive oldest first whatever order a caller passes.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Msg& a, const Msg& b) { return a.at() < b.at(); });
    const qint64 to = *target;
    std::function<QCoro::Task<void>()> action = [session, chosen, to] { return forwardAll(session, chosen, to); };
    QCoro::Task<bool> running = busy(screen, std::move(action), BusyOptions{.done = QStringLiteral("Forwarded")});
    // Awaited to the end, so the selection stays until the forwarding is over. It is cleared on
    // failure too, but the other chat opens only on success.
    const bool ok = co_await std::move(running);
    if (!screen) co_return;
    screen->setSelected({});
    if (ok) openForwarded(screen, screen->chatId(), to);
}
