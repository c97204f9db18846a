/*
 * Draws the page about one chat from what the session holds now, and carries out what its rows ask
 * for. A change reported by the session or the alias map throws the drawn content away and builds
 * it again, so click handlers that need the chat look it up afresh instead of keeping the copy
 * they were built from. The longer actions are coroutines that ask first, then hand a small free
 * coroutine to the busy dialog. The page may be destroyed at any suspension, so guarded pointers
 * are checked after each wait before its members are touched. A text given on closing travels
 * through the page stack back to the chat's input.
 */
#include "ui/chats/details/chat_info_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/base/console.h"
#include "core/chat/aliases.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/details_rules.h"
#include "ui/chats/details/group_flows.h"
#include "ui/chats/details/member_list.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/avatars.h"
#include "ui/kit/bits.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/lock_screen.h"
#include "ui/safety/family.h"
#include "ui/settings/privacy_editor.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// The chat's picture, tappable when the group's photo may be changed, with a camera badge at its corner.
class PictureButton : public QAbstractButton {
public:
    // The avatar becomes a child of the button, which thereby owns it, and lets the mouse through
    // so that presses land on the button. The badge flag only makes it look and focus like
    // something tappable; the click itself is connected by the caller.
    PictureButton(QWidget* avatar, bool badge) {
        avatar->setParent(this);
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        avatar->setGeometry(0, 0, ChatInfoScreen::kPicture, ChatInfoScreen::kPicture);
        setFixedSize(ChatInfoScreen::kPicture, ChatInfoScreen::kPicture);
        setCursor(badge ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(badge ? Qt::TabFocus : Qt::NoFocus);
        if (badge) {
            auto* camera = new QWidget(this);
            camera->setObjectName(QStringLiteral("info-camera"));
            camera->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Flush with the bottom right corner: were the picture 100 pixels wide, the badge
            // would run from 72 to 100 both ways.
            camera->setGeometry(ChatInfoScreen::kPicture - 28, ChatInfoScreen::kPicture - 28, 28, 28);
            // The badge is a plain widget, so its painting is done from here by catching its paint
            // events.
            camera->installEventFilter(this);
            m_camera = camera;
        }
    }

protected:
    // The base class leaves this pure, so it has to be defined. There is nothing to draw, as the
    // avatar and the badge are children that paint themselves.
    void paintEvent(QPaintEvent*) override {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_camera && event->type() == QEvent::Paint) {
            QPainter painter(m_camera);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(AppColors::surface(), 2));
            painter.setBrush(AppColors::primary());
            // The pen is 2 wide and straddles the edge of a 26 pixel circle that starts at 1, so
            // the ring covers 0 to 28 and just fits the badge without being cut off.
            painter.drawEllipse(QRectF(1, 1, 26, 26));
            painter.setFont(AppIcons::font(16));
            painter.setPen(AppColors::onPrimary());
            painter.drawText(QRect(0, 0, 28, 28), Qt::AlignCenter, AppIcons::glyph(Icon::PhotoCamera));
            // True ends the event here, so the widget's own painting does not run after the badge
            // is drawn.
            return true;
        }
        return QAbstractButton::eventFilter(watched, event);
    }

private:
    QWidget* m_camera = nullptr;
};

// A centred text that answers a tap when it may be edited.
class TextTap : public HoverRow {
public:
    // The label lets the mouse through, so the row under it takes the press. When the text may not
    // be edited the row is disabled, and a disabled button sends no click, which is why the caller
    // can connect one in either case.
    TextTap(TextLabel* label, bool tappable) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 6, 12, 6);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label);
        setEnabled(tappable);
        setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    // The height follows the wrapped text. At a width of 300 the side margins leave the label 276,
    // and the 6 above and below are added to what it needs there. Without this a long description
    // would get the height of its size hint and could be cut off.
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
};

// The last text becomes the object name and is not shown. The row has no parent until the caller
// adds it to a column, so one that is made must also be added.
MenuRow* row(Icon icon, const QString& title, const QString& line, const QString& name, bool danger = false) {
    auto* item = new MenuRow(icon, title, line, danger);
    item->setObjectName(name);
    return item;
}

// A row that only informs.
void still(QAbstractButton* item) {
    // The row stays enabled and keeps its normal look; a click does nothing because the callers
    // connect nothing to it.
    item->setCursor(Qt::ArrowCursor);
    item->setFocusPolicy(Qt::NoFocus);
}

// The session's work behind the busy dialog, failing when the session went meanwhile.
QCoro::Task<void> infoRun(QPointer<Session> session, qint64 chatId, Session::ChatInfoChange change) {
    // The arguments are taken by value since a coroutine keeps its own copies of those, while a
    // reference could outlive what it points to once the work is suspended. The guarded pointer
    // reads as null when the session is destroyed before the work starts, and the exception then
    // reaches whoever awaits the task. The helpers below follow the same pattern.
    if (!session) throw ApiException::offline();
    co_await session->updateChatInfo(chatId, std::move(change));
}
QCoro::Task<void> roleRun(QPointer<Session> session, qint64 chatId, qint64 memberId, QString role) {
    if (!session) throw ApiException::offline();
    co_await session->setRole(chatId, memberId, std::move(role));
}
QCoro::Task<void> ownerRun(QPointer<Session> session, qint64 chatId, qint64 memberId) {
    if (!session) throw ApiException::offline();
    co_await session->transferOwnership(chatId, memberId);
}
QCoro::Task<void> removeRun(QPointer<Session> session, qint64 chatId, qint64 memberId, QString name) {
    if (!session) throw ApiException::offline();
    co_await session->removeMember(chatId, memberId);
    // The session may have gone during the wait. The member is already removed by then, so this
    // ends quietly; throwing as above would turn finished work into a failure.
    if (!session) co_return;
    // The others see who went; the removal stands even when the line cannot go.
    try {
        co_await session->sayInChat(chatId, QStringLiteral("removed ") + name);
    } catch (const std::exception&) {
    }
}
QCoro::Task<void> leaveRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_await session->leave(chatId);
}
QCoro::Task<void> forgetRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_await session->forgetChat(chatId);
}
QCoro::Task<void> blockRun(QPointer<Session> session, QString username) {
    if (!session) throw ApiException::offline();
    co_await session->block(std::move(username));
}
QCoro::Task<void> hideRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_await session->moveToVault(chatId);
}
QCoro::Task<void> unhideRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_await session->moveOutOfVault(chatId);
}

// Asks the user to unlock an area and answers whether it may be opened. A hook that is set takes
// the place of the real unlocking, and then no app state is needed.
QCoro::Task<bool> gate(QWidget* context, QPointer<AppState> state, QString area, QString title) {
    if (ChatInfoHooks::unlockArea) {
        QCoro::Task<bool> asking = ChatInfoHooks::unlockArea(context, area, title);
        co_return co_await std::move(asking);
    }
    // With the state gone there is nothing to check the user against, so the answer is no.
    if (!state) co_return false;
    co_return co_await unlockArea(context, *state, area, title);
}

}  // namespace

// Made from the app state, the page asks it for the session each time it needs one, and has the
// app lock settings at hand.
ChatInfoScreen::ChatInfoScreen(AppState& state, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_state(&state), m_chatId(chatId) {
    setUp();
}

// Made from a session alone, the page has no app lock to consult: the lock row then shows only for
// a chat already locked, and opened chats get no info page of their own.
ChatInfoScreen::ChatInfoScreen(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setUp();
}

// Shared by both constructors, which must have stored their state or session first, as the first
// build at the end already reads them.
void ChatInfoScreen::setUp() {
    setObjectName(QStringLiteral("chat-info-screen"));
    setAutoFillBackground(true);
    // The background is filled from the palette, so a change of theme has to put a new palette in
    // place.
    Theme::follow(this, [this] { setPalette(Theme::palette()); });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (Session* own = session()) {
        connect(own, &Session::changed, this, [this] { rebuild(); });
    }
    // Names on the page can come from aliases. Editing one relies on this signal to be seen here,
    // as it does not redraw the page itself.
    connect(&Aliases::version(), &AliasesVersion::changed, this, [this] { rebuild(); });
    rebuild();
}

Session* ChatInfoScreen::session() const {
    return m_state ? m_state->session() : m_session.data();
}

// Nothing comes back when there is no session, when it has been disposed of, or when it doesn't
// know the chat. The answer is a snapshot, so code that has waited or runs on a later click asks
// again.
std::optional<ChatInfo> ChatInfoScreen::chat() const {
    Session* own = this->session();
    if (!own || own->disposed()) return std::nullopt;
    return own->chatById(m_chatId);
}

// Shows the page and waits for it to close. The back button closes it with an invalid value, which
// gives none here, as does an empty text; a text that is left is a question meant for the chat's
// input.
QCoro::Task<std::optional<QString>> ChatInfoScreen::open(QWidget* context, AppState& state, qint64 chatId) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return std::nullopt;
    auto* page = new ChatInfoScreen(state, chatId);
    const QVariant result = co_await navigator->pushForResult(page, QStringLiteral("chat-info"));
    if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
    co_return result.toString();
}

// A widget can be shown many times, for example on return from a page above it, so the flag keeps
// this to a single request.
void ChatInfoScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_askedDetail) return;
    // Set before the checks below, so a first showing that finds no session or chat is not
    // followed by another try.
    m_askedDetail = true;
    // Fresh details once; a failure leaves what the session holds.
    QPointer<Session> own(session());
    const qint64 id = m_chatId;
    if (!own || !chat()) return;
    // Captures nothing on purpose: the closure is gone when this method returns, while the
    // coroutine may still be running, and captures would be read from the dead closure. Parameters
    // are copied into the coroutine and stay valid.
    auto refresh = [](QPointer<Session> live, qint64 chatId) -> QCoro::Task<void> {
        if (!live) co_return;
        try {
            co_await live->chatDetail(chatId);
        } catch (const std::exception&) {
        }
    };
    // Nobody waits for the result. What the page shows comes from the session, and it is drawn
    // again when the session reports a change.
    runDetached(refresh(own, id), "chat details");
}

// Closes the route that holds this page, which need not be the one on top. Without a navigator or
// a route nothing happens. An invalid value stands for leaving without an answer.
void ChatInfoScreen::closeWith(const QVariant& result) {
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, result);
}

// Used after leaving, deleting or hiding a chat: closing just this page could uncover the screen
// of the chat that is gone. The first route itself stays, since the popping stops on reaching it.
void ChatInfoScreen::backToFirstPage() {
    if (Navigator* navigator = Navigator::of(this)) {
        Route* first = navigator->routes().isEmpty() ? nullptr : navigator->routes().first();
        navigator->popUntil([first](Route* route) { return route == first; });
    }
}

void ChatInfoScreen::openChat(qint64 chatId) {
    Navigator* navigator = Navigator::of(this);
    Session* own = this->session();
    if (!navigator || !own) return;
    // The chat screen needs its closing callback when it is made, but the route exists only after
    // the push. Both share this holder, which is filled in at the end; until then, and once the
    // route is destroyed, it reads as null and the callback does nothing.
    auto route = std::make_shared<QPointer<Route>>();
    auto close = [route] {
        // Only an active route is closed, so a callback that comes late or twice has no effect.
        if (*route && (*route)->isActive()) (*route)->navigator()->close(*route, {});
    };
    QWidget* page = nullptr;
    if (m_state) {
        page = ChatScreen::create(*m_state, chatId, false, close);
        // The factory hands back a plain widget, and only a real chat screen can have its info
        // page connected.
        if (auto* screen = qobject_cast<ChatScreen*>(page)) connectChatInfo(screen, *m_state);
    } else {
        page = new ChatScreen(*own, chatId, false, close);
    }
    *route = navigator->push(page, QStringLiteral("chat"));
}

// Replaces the bar and the scrolled column with new ones. The outer layout stays, and the scroll
// position is carried over, so a change elsewhere doesn't throw the reader back to the top.
void ChatInfoScreen::rebuild() {
    ++m_builds;
    int scrolled = 0;
    if (m_scroll) scrolled = m_scroll->verticalScrollBar()->value();
    auto* outer = static_cast<QVBoxLayout*>(layout());
    // The old rows go out of sight at once; they are deleted later, as a tap on one of them may be what
    // caused this rebuild.
    for (QWidget* old : {m_bar, static_cast<QWidget*>(m_scroll)}) {
        // On the first build there is nothing to remove yet.
        if (!old) continue;
        old->hide();
        // Losing its parent also takes the widget out of the outer layout, so the new bar and
        // column don't end up below the old ones.
        old->setParent(nullptr);
        old->deleteLater();
    }
    // Cleared at once, as the old widgets now only wait for their deletion and must not be reached
    // through these members.
    m_bar = nullptr;
    m_scroll = nullptr;
    Session* own = this->session();
    const std::optional<ChatInfo> current = chat();
    auto* bar = new TopBar(current ? QStringLiteral("Chat info") : QString(), true, this);
    // The invalid value tells the code waiting in open that the user simply went back.
    connect(bar, &TopBar::back, this, [this] { closeWith(QVariant()); });
    outer->addWidget(bar);
    m_bar = bar;
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!own || !current) {
        auto* none = new TextLabel(QStringLiteral("Chat not found"), AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("info-not-found"));
        none->setAlignment(Qt::AlignCenter);
        layout->addSpacing(120);
        layout->addWidget(none);
    } else {
        build(layout, *own, *current);
    }
    m_scroll = scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 8, .top = 16}));
    m_scroll->setObjectName(QStringLiteral("info-scroll"));
    outer->addWidget(m_scroll, 1);
    if (scrolled > 0) {
        QPointer<QScrollArea> scroll(m_scroll);
        // The new column has not been laid out yet, so its scroll bar has no proper range and
        // would cut the value down, a position of 400 perhaps to 0. Queued, the call runs once
        // control is back in the event loop. The guarded pointer covers another rebuild replacing
        // the area before then, and a page that became shorter stops at its new end.
        QMetaObject::invokeMethod(this, [scroll, scrolled] {
            if (scroll) scroll->verticalScrollBar()->setValue(scrolled);
        }, Qt::QueuedConnection);
    }
}

// The order of the calls is the order on the page. Session and chat are references good only while
// the build runs, so the handlers connected below must not capture them; they take this page or
// copied values and look up the rest when clicked.
void ChatInfoScreen::build(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    addHeader(column, session, chat);
    if (details::isPerson(chat)) addPerson(column, session, chat);
    if (ChatInfoHooks::openMedia) {
        auto* media = row(Icon::PhotoLibrary, QStringLiteral("Media, links and docs"), QString(), QStringLiteral("info-media"));
        connect(media, &QAbstractButton::clicked, this, [this] {
            Session* own = this->session();
            const std::optional<ChatInfo> now = this->chat();
            // The hook is tested again because the click comes later than the build and the hook
            // can be changed in between.
            if (own && now && ChatInfoHooks::openMedia) ChatInfoHooks::openMedia(this, *own, m_chatId, now->name());
        });
        column->addWidget(media);
    }
    // A chat without a policy counts as an empty one, so screenshots are not reported as blocked.
    const Json policy = chat.policy().value_or(Json::object());
    const bool shotsOff = json::string(policy, "screenshots") == QLatin1String("blocked");
    // The heading goes with the rows under it.
    if (ChatInfoHooks::openPrivacy || shotsOff) {
        column->addSpacing(8);
        auto* privacyTitle = new SectionTitle(QStringLiteral("Privacy"));
        privacyTitle->setObjectName(QStringLiteral("info-privacy-title"));
        column->addWidget(privacyTitle);
    }
    if (ChatInfoHooks::openPrivacy) {
        auto* privacy = row(Icon::Shield, QStringLiteral("Chat privacy"),
                            chat.policyLocked() ? QStringLiteral("Locked by the owner")
                                                : QStringLiteral("Ticks, online, typing, recording"),
                            QStringLiteral("info-privacy"));
        connect(privacy, &QAbstractButton::clicked, this, [this] {
            if (Session* own = this->session(); own && ChatInfoHooks::openPrivacy) ChatInfoHooks::openPrivacy(this, *own, m_chatId);
        });
        column->addWidget(privacy);
    }
    if (shotsOff) {
        auto* shots = row(Icon::VisibilityOff, QStringLiteral("Screenshots are off in this chat"),
                          QStringLiteral("For everyone here, including whoever turned them off."),
                          QStringLiteral("info-screenshots"));
        still(shots);
        column->addWidget(shots);
    }
    if (details::isPerson(chat)) {
        const QList<ChatInfo> common = details::groupsInCommon(session, chat);
        if (!common.isEmpty()) {
            column->addSpacing(8);
            auto* heading = new SectionTitle(details::groupsInCommonLabel(common.size()));
            heading->setObjectName(QStringLiteral("info-common"));
            column->addWidget(heading);
            for (const ChatInfo& group : common) {
                // Copied out of the loop's group, so that the click handler below holds a plain
                // number and not a reference into a list that is gone by then.
                const qint64 id = group.id().value_or(0);
                auto* item = new HoverRow;
                item->setObjectName(QStringLiteral("info-common-%1").arg(id));
                item->setCursor(Qt::PointingHandCursor);
                auto* line = new QHBoxLayout(item);
                line->setContentsMargins(16, 6, 16, 6);
                line->setSpacing(12);
                auto* avatar = new Avatar(group.name(), 40, true);
                // The avatar and the name let the mouse through; otherwise a press on them would
                // not reach the row.
                avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
                line->addWidget(avatar);
                auto* name = new TextLabel(group.name(), AppFonts::body(), &AppColors::ink);
                name->setAttribute(Qt::WA_TransparentForMouseEvents);
                line->addWidget(name, 1);
                item->setMinimumHeight(52);
                connect(item, &QAbstractButton::clicked, this, [this, id] { openChat(id); });
                column->addWidget(item);
            }
        }
    }
    // A chat with one other person gets no member list, as the header already shows who it is. The
    // notes test comes first because a notes chat can be a direct one too and still gets the list.
    if (details::isNotes(chat) || !chat.isDirect()) addMembers(column, session, chat);
    // Called for any kind of chat: the row conditions are inside, and for a direct chat that isn't
    // a group none of them holds.
    addGroupAdmin(column, session, chat);
    addDevice(column, session, chat);
    addSafety(column, chat);
}

void ChatInfoScreen::addHeader(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    // Someone removed from a group may still look at the page, so the right to edit counts only
    // while they belong to it.
    const bool canEdit = details::editsInfo(chat) && !details::removedFrom(chat);
    QWidget* avatar = nullptr;
    bool tappable = false;
    if (details::isPerson(chat)) {
        const std::optional<Member> other = details::otherPerson(chat);
        // The person's own record is preferred. If the chat carries none, the record from the
        // member list is used, and if that is missing too the picture is made from the name alone.
        avatar = PersonAvatar::of(session, chat.name(), chat.other() ? chat.other() : (other ? std::optional<Json>(other->map()) : std::nullopt),
                                  kPicture);
    } else if (details::isNotes(chat) && chat.isDirect()) {
        avatar = new Avatar(chat.name(), kPicture, false);
    } else {
        avatar = new GroupAvatar(session, chat, kPicture);
        // Notes that are not a direct chat also come this way, and their picture is kept from
        // being tapped even if the user may edit them.
        tappable = canEdit && !details::isNotes(chat);
    }
    auto* picture = new PictureButton(avatar, tappable);
    picture->setObjectName(QStringLiteral("info-picture"));
    picture->setAccessibleName(tappable ? QStringLiteral("Group photo") : chat.name());
    if (tappable)
        connect(picture, &QAbstractButton::clicked, this, [this] {
            Session* own = this->session();
            const std::optional<ChatInfo> now = this->chat();
            // The flow gets the chat as it is at the click, not as it was drawn.
            if (own && now) BugLog::runUncaught(group_flows::groupPhoto(this, *own, *now));
        });
    column->addWidget(picture, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    // The name, with a pencil when the group may be renamed.
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    nameRow->addStretch(1);
    auto* name = new TextLabel(chat.name(), AppFonts::font(22, QFont::Bold), &AppColors::ink);
    name->setObjectName(QStringLiteral("info-name"));
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    nameRow->addWidget(name, 0, Qt::AlignVCenter);
    // Unlike the photo, the name does not exclude notes here: if they are not a direct chat and
    // the user may edit them, they get the pencil.
    if (canEdit && !chat.isDirect()) {
        auto* pencil = new GlyphButton(Icon::Edit, QStringLiteral("Rename the group"), 32);
        pencil->setObjectName(QStringLiteral("info-rename"));
        pencil->setColour(&AppColors::muted);
        connect(pencil, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(rename()); });
        nameRow->addWidget(pencil, 0, Qt::AlignVCenter);
    }
    nameRow->addStretch(1);
    column->addLayout(nameRow);

    const QString description = chat.description().value_or(QString());
    // An empty description shows as an invitation to write one, but only to those who can. Others
    // see the line when there is text, and then it takes no taps.
    if (!chat.isDirect() && (canEdit || !description.isEmpty())) {
        const bool empty = description.isEmpty();
        auto* text = new TextLabel(empty ? QStringLiteral("Add a group description") : description, AppFonts::body(),
                                   empty ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        auto* tap = new TextTap(text, canEdit);
        tap->setObjectName(QStringLiteral("info-description"));
        connect(tap, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(editDescription()); });
        column->addWidget(tap);
    }
    // The role is shown where there are members to compare it with, under the same condition as
    // the member list.
    if (details::isNotes(chat) || !chat.isDirect()) {
        auto* roleRow = new QWidget;
        roleRow->setObjectName(QStringLiteral("info-role"));
        auto* line = new QHBoxLayout(roleRow);
        line->setContentsMargins(0, 6, 0, 6);
        line->setSpacing(6);
        line->addStretch(1);
        line->addWidget(new TextLabel(QStringLiteral("You are"), AppFonts::body(), &AppColors::muted));
        line->addWidget(new RoleMarker(chat.myRole()));
        if (chat.family()) line->addWidget(new FamilyBadge, 0, Qt::AlignVCenter);
        line->addStretch(1);
        column->addWidget(roleRow);
    }
    if (details::isPerson(chat)) {
        const std::optional<Json> other = chat.other();
        const QString about = other ? json::string(*other, "about") : QString();
        if (!about.isEmpty()) {
            QFont italic = AppFonts::body();
            italic.setItalic(true);
            auto* line = new TextLabel(about, italic, &AppColors::muted);
            line->setObjectName(QStringLiteral("info-about"));
            line->setAlignment(Qt::AlignCenter);
            line->setWordWrap(true);
            column->addWidget(line);
        }
    }
    // A direct chat with a title of its own is a separate thread. This line then says whose it is,
    // which the title alone need not tell.
    if (chat.isDirect() && !chat.title().value_or(QString()).isEmpty()) {
        auto* thread = new TextLabel(QStringLiteral("Thread with ") + chat.personName(), AppFonts::body(), &AppColors::muted);
        thread->setObjectName(QStringLiteral("info-thread"));
        thread->setAlignment(Qt::AlignCenter);
        column->addWidget(thread);
    }
    column->addSpacing(12);
}

void ChatInfoScreen::addPerson(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    const std::optional<Json> other = chat.other();
    // Aliases are kept by username, so a person without one gets no naming row.
    const std::optional<QString> username = other ? json::optString(*other, "username") : std::nullopt;
    if (username) {
        const std::optional<QString> alias = Aliases::of(username);
        QString line = QStringLiteral("@") + *username;
        const QString display = json::string(*other, "display_name");
        // For a username of ann and a display name of Ann B the line reads "@ann · calls themself
        // Ann B". The person's own name stays visible this way even when an alias replaces it in
        // the header.
        if (!display.isEmpty()) line += QStringLiteral(" · calls themself ") + display;
        auto* aliasRow = row(Icon::Edit,
                             alias ? QStringLiteral("Name you gave them: ") + *alias : QStringLiteral("Give them a name"),
                             line, QStringLiteral("info-alias"));
        const QString name = *username;
        connect(aliasRow, &QAbstractButton::clicked, this, [this, name] { BugLog::runUncaught(editAlias(name)); });
        column->addWidget(aliasRow);
    }
    if (ChatInfoHooks::businessInfo) {
        const std::optional<qint64> userId = session.personIdOf(chat);
        if (userId) {
            // The callback is handed to a widget from outside this class, which may call it after
            // the page is gone, so it holds a guarded pointer. Calling it closes the page with the
            // question, which open then returns to the chat screen.
            QPointer<ChatInfoScreen> self(this);
            QWidget* business = ChatInfoHooks::businessInfo(session, *userId, [self](QString ask) {
                if (self) self->closeWith(ask);
            });
            // The hook may give back no widget, and then nothing is added for this person.
            if (business) {
                business->setObjectName(QStringLiteral("info-business"));
                column->addWidget(business);
            }
        }
    }
}

void ChatInfoScreen::addMembers(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    column->addSpacing(8);
    auto* count = new SectionTitle(details::memberCountLabel(chat));
    count->setObjectName(QStringLiteral("info-member-count"));
    column->addWidget(count);
    auto* list = new MemberListView;
    list->setObjectName(QStringLiteral("info-members"));
    list->members()->set(session, chat, !details::removedFrom(chat));
    connect(list, &MemberListView::optionsRequested, this,
            [this](const Member& member, const QRect& button) { BugLog::runUncaught(memberOptions(member, button)); });
    column->addWidget(list);
    if (chat.aiOn()) {
        const QString name = chat.aiName();
        auto* ai = row(Icon::AutoAwesome, name,
                       QStringLiteral("AI - you added it on this device. Start a message with \"") + name +
                           QStringLiteral("\" to ask it."),
                       QStringLiteral("info-ai"), false);
        // Gives the icon the secondary colour to set the AI apart from the people above. The row
        // builds its icon itself, so it has to be searched for among the children.
        if (auto* icon = ai->findChild<IconView*>()) icon->setIcon(Icon::AutoAwesome, &AppColors::secondary);
        still(ai);
        column->addWidget(ai);
    }
}

void ChatInfoScreen::addGroupAdmin(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    const bool removed = details::removedFrom(chat);
    const bool manages = details::manages(chat) && !removed;
    // Makes a click handler from one of the group flows. The result captures the page and a plain
    // function pointer by value, so it stays valid after this method returns, and it fetches
    // session and chat at the click. If either is gone, the click does nothing.
    const auto start = [this](QCoro::Task<void> (*flow)(QWidget*, Session&, ChatInfo)) {
        return [this, flow] {
            Session* own = this->session();
            const std::optional<ChatInfo> now = this->chat();
            if (own && now) BugLog::runUncaught(flow(this, *own, *now));
        };
    };
    // Wider than the rows that follow: notes that are not a direct chat are included, which is
    // where the other wording comes in.
    if (!chat.isDirect() && manages) {
        auto* add = row(Icon::PersonAdd,
                        details::isNotes(chat) ? QStringLiteral("Add people (turns it into a group)") : QStringLiteral("Add people"),
                        QString(), QStringLiteral("info-add"));
        connect(add, &QAbstractButton::clicked, this, start(&group_flows::addPeople));
        column->addWidget(add);
    }
    if (details::isGroup(chat) && manages) {
        auto* invite = row(Icon::Link, QStringLiteral("Invite with a link"), QStringLiteral("Send it by WhatsApp or anything else"),
                           QStringLiteral("info-invite"));
        connect(invite, &QAbstractButton::clicked, this, start(&group_flows::inviteLink));
        auto* requests = row(Icon::HourglassEmpty, QStringLiteral("Join requests"), QString(), QStringLiteral("info-requests"));
        connect(requests, &QAbstractButton::clicked, this, start(&group_flows::joinRequests));
        auto* past = row(Icon::History, QStringLiteral("Past members"), QStringLiteral("Who left or was removed in the last 60 days"),
                         QStringLiteral("info-past"));
        connect(past, &QAbstractButton::clicked, this, start(&group_flows::pastMembers));
        column->addWidget(invite);
        column->addWidget(requests);
        column->addWidget(past);
    }
    // Announcement chats, call link chats and copies of another chat are groups as well, but they
    // don't get the switches below.
    const bool plainGroup = details::isGroup(chat) && !chat.announce() && !chat.callLink() && !chat.copyOf();
    if (plainGroup && manages) {
        // Both hooks are optional, and each may also decline by giving back no widget.
        if (ChatInfoHooks::familySwitch)
            if (QWidget* family = ChatInfoHooks::familySwitch(session, chat)) column->addWidget(family);
        if (ChatInfoHooks::callRecordingSwitch)
            if (QWidget* recording = ChatInfoHooks::callRecordingSwitch(session, chat)) {
                recording->setObjectName(QStringLiteral("info-recording"));
                column->addWidget(recording);
            }
    }
    // Asks for the owner role itself, as managing the group is not enough here. The kinds of group
    // left out are the same as for the switches above.
    const bool handOver = details::isGroup(chat) && chat.myRole() == QLatin1String("owner") && !chat.copyOf() &&
                          !chat.callLink() && !chat.announce() && !removed;
    if (handOver && ChatInfoHooks::handOver) {
        auto* item = row(Icon::Forward, QStringLiteral("Hand over group"),
                         QStringLiteral("Someone else becomes the owner and gets the whole history"),
                         QStringLiteral("info-hand-over"));
        connect(item, &QAbstractButton::clicked, this, [this] {
            Session* own = this->session();
            const std::optional<ChatInfo> now = this->chat();
            if (own && now && ChatInfoHooks::handOver) BugLog::runUncaught(ChatInfoHooks::handOver(this, *own, *now));
        });
        column->addWidget(item);
    }
    if (details::isGroup(chat)) {
        // Exactly one of the two rows shows: a removed user can only delete the local copy, while
        // a member can leave.
        if (removed) {
            // Removed from the group: there is nothing left to leave, only this device's copy to delete.
            auto* item = row(Icon::DeleteOutline, QStringLiteral("Delete chat"),
                             QStringLiteral("You were removed from this group. It stays here, read-only, until you delete it."),
                             QStringLiteral("info-delete"), true);
            connect(item, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(deleteChat()); });
            column->addWidget(item);
        } else {
            auto* item = row(Icon::Logout, QStringLiteral("Leave group"), QString(), QStringLiteral("info-leave"), true);
            connect(item, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(leave()); });
            column->addWidget(item);
        }
    }
}

void ChatInfoScreen::addDevice(QVBoxLayout* column, Session& session, const ChatInfo& chat) {
    column->addSpacing(8);
    auto* title = new SectionTitle(QStringLiteral("On this device"));
    title->setObjectName(QStringLiteral("info-device-title"));
    column->addWidget(title);
    // Without the app state the app lock counts as off.
    const bool lockOn = m_state && m_state->lockConfig().enabled;
    const bool locked = json::flag(chat.local(), "lock");
    // Without the app lock the switch leads to its settings; it shows once they exist (or to turn it off).
    if (lockOn || locked || (m_state && ChatInfoHooks::openLocks)) {
        auto* lock = new SwitchTile(Icon::Lock, QStringLiteral("Lock this chat"),
                                    lockOn ? QStringLiteral("Asks for your PIN or pattern")
                                           : QStringLiteral("Needs an app lock - click to set one up"),
                                    locked);
        lock->setObjectName(QStringLiteral("info-lock"));
        // Bound to what the user does with the switch. The page is built with the stored value,
        // which is passed in above.
        connect(lock, &SwitchTile::toggledByUser, this, [this](bool on) { BugLog::runUncaught(setLock(on)); });
        column->addWidget(lock);
    }
    auto* wipe = new SwitchTile(Icon::Fire, QStringLiteral("Wipe on panic"),
                                QStringLiteral("Erased with its photos and files when you use Panic wipe"),
                                json::flag(chat.local(), "wipe"));
    wipe->setObjectName(QStringLiteral("info-wipe"));
    connect(wipe, &SwitchTile::toggledByUser, this, [this](bool on) { BugLog::runUncaught(setWipe(on)); });
    column->addWidget(wipe);
    // Ends the method early, so a row added after this point would be missing for chats outside
    // the vault when the vault can't be reached. A chat already in the vault keeps its row
    // regardless, or there would be no way out of it here.
    if (!chat.inVault() && !vaultReachable(session)) return;
    auto* vault = row(chat.inVault() ? Icon::LockOpen : Icon::VisibilityOff,
                      chat.inVault() ? QStringLiteral("Move out of hidden chats") : QStringLiteral("Move to hidden chats"),
                      QStringLiteral("Hidden chats and their media sit in an encrypted vault with its own PIN"),
                      QStringLiteral("info-vault"));
    connect(vault, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(hideOrShow()); });
    column->addWidget(vault);
}

void ChatInfoScreen::addSafety(QVBoxLayout* column, const ChatInfo& chat) {
    const std::optional<Member> other = details::otherPerson(chat);
    if (!chat.isDirect() || other) {
        column->addSpacing(8);
        auto* title = new SectionTitle(QStringLiteral("Safety"));
        title->setObjectName(QStringLiteral("info-safety"));
        column->addWidget(title);
    }
    // Blocking goes by username, so without one the row would have nothing to act on.
    if (chat.isDirect() && other && other->username()) {
        auto* item = row(Icon::Block, QStringLiteral("Block ") + other->name(), QString(), QStringLiteral("info-block"), true);
        // A copy for the click handler, as the value it comes from lives only until this method
        // ends.
        const Member who = *other;
        connect(item, &QAbstractButton::clicked, this, [this, who] { BugLog::runUncaught(block(who)); });
        column->addWidget(item);
    }
    auto* report = row(Icon::Flag, QStringLiteral("Report"), QStringLiteral("From the message: it and the 4 before it are sent"),
                       QStringLiteral("info-report"), true);
    connect(report, &QAbstractButton::clicked, this, [this] {
        // Nothing is sent from here. A report starts from a message, so the row explains where to
        // find it.
        toast(this, QStringLiteral("Right-click the message, then Report. It and the 4 messages before it go to the "
                                   "moderators."));
    });
    column->addWidget(report);
}

// ---- Actions ----

QCoro::Task<void> ChatInfoScreen::rename() {
    // The page can be closed and destroyed while the dialog is open. The guarded pointer lives in
    // the coroutine and tells afterwards whether the page, and so its members, may still be used.
    // The other actions do the same.
    QPointer<ChatInfoScreen> self(this);
    const std::optional<ChatInfo> current = chat();
    if (!current) co_return;
    AskTextOptions options;
    options.initial = current->title().value_or(QString());
    options.ok = QStringLiteral("Save");
    const std::optional<QString> typed = co_await askText(this, QStringLiteral("Group name"), options);
    // Ends when the page is gone, the dialog was dismissed, or only spaces were typed: a group
    // name can't be emptied this way, unlike the description.
    if (!self || !typed || typed->trimmed().isEmpty()) co_return;
    Session::ChatInfoChange change;
    change.title = typed->trimmed();
    QPointer<Session> live(session());
    const qint64 id = m_chatId;
    // Holds copies and not the page, so the work does not depend on the page staying alive. The
    // lambda is no coroutine itself; it only calls one, which takes its own copies of the
    // arguments.
    std::function<QCoro::Task<void>()> action = [live, id, change] { return infoRun(live, id, change); };
    co_await busy(this, std::move(action));
}

QCoro::Task<void> ChatInfoScreen::editDescription() {
    QPointer<ChatInfoScreen> self(this);
    const std::optional<ChatInfo> current = chat();
    if (!current) co_return;
    AskTextOptions options;
    options.initial = current->description().value_or(QString());
    options.ok = QStringLiteral("Save");
    options.maxLines = 3;
    const std::optional<QString> typed = co_await askText(this, QStringLiteral("Group description"), options);
    if (!self || !typed) co_return;
    const QString text = typed->trimmed();
    Session::ChatInfoChange change;
    // Emptying the text is a valid edit here and has its own flag, so that removing the
    // description is told apart from not touching it. Three typed spaces are trimmed to nothing
    // and count as removal.
    if (text.isEmpty())
        change.clearDescription = true;
    else
        change.description = text;
    QPointer<Session> live(session());
    const qint64 id = m_chatId;
    std::function<QCoro::Task<void>()> action = [live, id, change] { return infoRun(live, id, change); };
    co_await busy(this, std::move(action));
}

QCoro::Task<void> ChatInfoScreen::editAlias(QString username) {
    QPointer<ChatInfoScreen> self(this);
    AskTextOptions options;
    options.hint = QStringLiteral("Only you see it. Leave empty to use their own name.");
    options.initial = Aliases::of(username).value_or(QString());
    options.ok = QStringLiteral("Save");
    const std::optional<QString> typed = co_await askText(this, QStringLiteral("Name for @") + username, options);
    // An empty text passes on purpose, as it is how the user goes back to the person's own name.
    // Only a dismissed dialog leaves the alias alone.
    if (!self || !typed) co_return;
    // The alias map tells every name on screen, this page included, that it changed.
    Aliases::set(username, *typed);
}

QCoro::Task<void> ChatInfoScreen::memberOptions(Member member, QRect button) {
    QPointer<ChatInfoScreen> self(this);
    const std::optional<ChatInfo> now = chat();
    if (!now) co_return;
    // What can be done depends on the chat as it is now and on this member. An empty list means
    // that no menu opens at all.
    const QList<details::MemberOption> entries = details::memberOptions(*now, member);
    if (entries.isEmpty()) co_return;
    // The row's options button opens the kit's menu under it, as every other options button does.
    QList<MenuItem> items;
    for (const details::MemberOption& entry : entries) {
        const bool danger = entry.value == QLatin1String("remove");
        items.append({entry.value, entry.text, danger ? Icon::PersonOff : Icon::Person,
                      QStringLiteral("member-option-") + entry.value, danger});
    }
    QCoro::Task<std::optional<QString>> menu =
        openMenuUnder(this, button, std::move(items), QStringLiteral("memberOptions"), QStringLiteral("member-options"));
    const std::optional<QString> chosen = co_await std::move(menu);
    // A menu closed without a choice gives none.
    if (!self || !chosen) co_return;
    co_await memberAction(member, *chosen);
}

// Carries out the chosen menu entry. Removing and handing over ask first, role changes run at
// once, and a value not handled below does nothing.
QCoro::Task<void> ChatInfoScreen::memberAction(Member member, QString value) {
    QPointer<ChatInfoScreen> self(this);
    QPointer<Session> live(session());
    const qint64 id = m_chatId;
    const std::optional<qint64> memberId = json::optInt(member.map(), "member_id");
    // The server work needs the member's id, so a member recorded without one can't be acted on.
    if (!memberId || !live) co_return;
    const qint64 who = *memberId;
    const QString name = member.name();
    if (value == QLatin1String("remove")) {
        ConfirmOptions options;
        options.yes = QStringLiteral("Remove");
        options.danger = true;
        const bool yes = co_await confirm(this, QStringLiteral("Remove ") + name + QStringLiteral(" from the group?"),
                                          QStringLiteral("They stop getting its messages. They can come back only if "
                                                         "someone adds them or they have a link."),
                                          options);
        if (!yes || !self) co_return;
        BusyOptions busyOptions;
        busyOptions.done = name + QStringLiteral(" was removed");
        // The name goes along because the chat is told afterwards who was removed.
        std::function<QCoro::Task<void>()> action = [live, id, who, name] { return removeRun(live, id, who, name); };
        co_await busy(this, std::move(action), std::move(busyOptions));
    } else if (value == QLatin1String("owner")) {
        ConfirmOptions options;
        options.yes = QStringLiteral("Hand over");
        const bool yes = co_await confirm(this, QStringLiteral("Make ") + name + QStringLiteral(" the owner?"),
                                          QStringLiteral("You become an admin. Only the new owner can undo this."), options);
        if (!yes || !self) co_return;
        BusyOptions busyOptions;
        busyOptions.done = name + QStringLiteral(" is now the owner");
        std::function<QCoro::Task<void>()> action = [live, id, who] { return ownerRun(live, id, who); };
        co_await busy(this, std::move(action), std::move(busyOptions));
    } else if (value == QLatin1String("admin") || value == QLatin1String("member")) {
        BusyOptions busyOptions;
        busyOptions.done = value == QLatin1String("admin") ? QStringLiteral("Now an admin") : QStringLiteral("Now a member");
        // The menu value doubles as the role to set, so "admin" and "member" are passed on as they
        // are.
        std::function<QCoro::Task<void>()> action = [live, id, who, value] { return roleRun(live, id, who, value); };
        co_await busy(this, std::move(action), std::move(busyOptions));
    }
}

QCoro::Task<void> ChatInfoScreen::leave() {
    QPointer<ChatInfoScreen> self(this);
    const std::optional<ChatInfo> current = chat();
    if (!current) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Leave");
    options.danger = true;
    // An owner who leaves gives up the group to someone else, so the question has to say more than
    // for other members.
    const QString text = current->myRole() == QLatin1String("owner")
                             ? QStringLiteral("Ownership passes to the longest-serving admin, or member. Only the admins are "
                                              "told you left.")
                             : QStringLiteral("You stop getting its messages. Only the group's admins are told you left.");
    const bool yes = co_await confirm(this, QStringLiteral("Leave ") + current->name() + QStringLiteral("?"), text, options);
    if (!yes || !self) co_return;
    QPointer<Session> live(session());
    const qint64 id = m_chatId;
    std::function<QCoro::Task<void>()> action = [live, id] { return leaveRun(live, id); };
    const bool ok = co_await busy(this, std::move(action));
    // Only after success, and only if the page is still there. When leaving fails the user stays
    // here and can try again.
    if (ok && self) backToFirstPage();
}

QCoro::Task<void> ChatInfoScreen::deleteChat() {
    QPointer<ChatInfoScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Delete this chat?"),
                                      QStringLiteral("It goes from this device with its messages and files. The group's "
                                                     "members keep their own copy."),
                                      options);
    if (!yes || !self) co_return;
    QPointer<Session> live(session());
    const qint64 id = m_chatId;
    BusyOptions busyOptions;
    busyOptions.done = QStringLiteral("Chat deleted.");
    // Forgets the chat through the session; unlike leaving, this is offered only to someone
    // already removed from the group.
    std::function<QCoro::Task<void>()> action = [live, id] { return forgetRun(live, id); };
    const bool ok = co_await busy(this, std::move(action), std::move(busyOptions));
    if (ok && self) backToFirstPage();
}

QCoro::Task<void> ChatInfoScreen::block(Member member) {
    QPointer<ChatInfoScreen> self(this);
    const std::optional<QString> username = member.username();
    // The member was copied when the page was built, and the username in that copy is all that
    // blocking needs.
    if (!username) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Block");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Block ") + member.name() + QStringLiteral("?"),
                                      QStringLiteral("They can't message you or start chats with you. They are not told."),
                                      options);
    if (!yes || !self) co_return;
    QPointer<Session> live(session());
    const QString name = *username;
    BusyOptions busyOptions;
    busyOptions.done = QStringLiteral("Blocked");
    std::function<QCoro::Task<void>()> action = [live, name] { return blockRun(live, name); };
    co_await busy(this, std::move(action), std::move(busyOptions));
}

// Turning the switch does not store anything by itself: a chat lock needs the app lock, so its
// settings may have to come first. Without the app state there is no app lock to ask about, and
// the call ends.
QCoro::Task<void> ChatInfoScreen::setLock(bool on) {
    QPointer<ChatInfoScreen> self(this);
    QPointer<AppState> state(m_state);
    if (!state) co_return;
    if (!state->lockConfig().enabled) {
        if (ChatInfoHooks::openLocks) {
            QCoro::Task<void> opening = ChatInfoHooks::openLocks(this, *state);
            // Waits until the lock settings are closed again. Page and state may both be gone by
            // then, hence the two checks that follow.
            co_await std::move(opening);
        }
        if (!self || !state) co_return;
        // Read a second time, as the user may have set up a lock just now. If so, the choice goes
        // on to be stored without another click.
        if (!state->lockConfig().enabled) {
            rebuild();  // the switch shows the stored value again
            co_return;
        }
    }
    QPointer<Session> live(session());
    if (!live) co_return;
    // On is stored as true, off as null and not as false: {"lock": true} against {"lock": null}.
    const Json values{{"lock", on ? Json(true) : Json()}};
    try {
        co_await live->setChatLocal(m_chatId, values);
    } catch (const std::exception& error) {
        // The session call can outlast the page, so the message is shown only if there is still a
        // page to show it on.
        if (self) toast(this, failureText(QStringLiteral("Couldn't lock the chat."), error));
    }
}

QCoro::Task<void> ChatInfoScreen::setWipe(bool on) {
    QPointer<ChatInfoScreen> self(this);
    QPointer<Session> live(session());
    if (!live) co_return;
    // The same form as for the lock, true or null, but this setting needs no app lock and so is
    // stored directly.
    const Json values{{"wipe", on ? Json(true) : Json()}};
    try {
        co_await live->setChatLocal(m_chatId, values);
    } catch (const std::exception& error) {
        if (self) toast(this, failureText(QStringLiteral("Couldn't change Wipe on panic for this chat."), error));
    }
}

// Works in both directions, chosen by where the chat is now. Moving out needs the vault's keys and
// may therefore ask for its PIN; moving in only needs the vault to be set up, and asks for
// nothing.
QCoro::Task<void> ChatInfoScreen::hideOrShow() {
    QPointer<ChatInfoScreen> self(this);
    QPointer<AppState> state(m_state);
    QPointer<Session> live(session());
    const std::optional<ChatInfo> current = chat();
    if (!live || !current) co_return;
    const qint64 id = m_chatId;
    if (current->inVault()) {
        // With the vault already open in this session the questions are skipped and the chat moves
        // at once.
        if (!live->vaultKeys()) {
            bool open = true;
            // The app's own unlocking comes before the vault PIN. It needs the app state or a
            // hook; on a page made from a session alone without a hook, only the vault PIN is
            // asked for.
            if (state || ChatInfoHooks::unlockArea) {
                open = co_await gate(this, state, QStringLiteral("vault"), QStringLiteral("Hidden chats"));
            }
            if (!self || !open) co_return;
            AskTextOptions options;
            options.obscure = true;
            const std::optional<QString> pin = co_await askText(this, QStringLiteral("Vault PIN"), options);
            if (!self) co_return;
            bool opened = false;
            // The session is checked again because it may have ended while the PIN was typed, and
            // opening the vault is itself another wait.
            if (pin && live) opened = co_await live->openVault(*pin);
            if (!self) co_return;
            if (!opened) {
                toast(this, QStringLiteral("Wrong vault PIN"));
                co_return;
            }
        }
        BusyOptions options;
        options.done = QStringLiteral("Moved out of hidden chats");
        std::function<QCoro::Task<void>()> action = [live, id] { return unhideRun(live, id); };
        co_await busy(this, std::move(action), std::move(options));
        // The page stays open after moving a chat out, in contrast to hiding it, which leaves the
        // page.
        co_return;
    }
    if (!live->vaultPub()) {
        // The toast outlives the page, so its action reaches the vault through the window's page stack.
        if (!VaultEntry::screen) {
            toast(this, QStringLiteral("Set up hidden chats first."));
            co_return;
        }
        QPointer<QWidget> root(Navigator::root(this));
        // The lambda holds the window's root and the state as guarded pointers and nothing of this
        // page, which may be long closed when the button is pressed.
        toast(this, QStringLiteral("Set up hidden chats first."), QStringLiteral("Set up"), [root, state] {
            if (!root || !state) return;
            QPointer<AppState> target = state;
            // Passes the unlocking on to the vault page. It carries its own guarded pointer to the
            // state, and the gate refuses if the state is gone when it is called.
            VaultEntry::Gate open = [target](QWidget* context, QString area, QString title) {
                return gate(context, target, std::move(area), std::move(title));
            };
            BugLog::runUncaught(openVault(root, *state, std::move(open)));
        });
        co_return;
    }
    BusyOptions options;
    options.done = QStringLiteral("Hidden. ") + vaultWhere();
    std::function<QCoro::Task<void>()> action = [live, id] { return hideRun(live, id); };
    co_await busy(this, std::move(action), std::move(options));
    // Back to the first page whatever the outcome: the chat should not stay on screen.
    if (self) backToFirstPage();
}

// Lets a chat screen open its info page and take back the question chosen there. Both objects are
// held as guarded pointers, since the handler stays on the screen and may run much later.
void connectChatInfo(ChatScreen* screen, AppState& state) {
    if (!screen) return;
    QPointer<ChatScreen> guard(screen);
    QPointer<AppState> app(&state);
    // The menu's "Chat privacy" opens the chat's privacy editor.
    connectPrivacyEditor(screen);
    screen->onOpenInfo = [guard, app](const ChatInfo& chat) {
        // The page is opened by id, so a chat without one has no info page.
        if (!guard || !app || !chat.id()) return;
        // Captures nothing, for the same reason as the refresh in showEvent: the closure is gone
        // as soon as the handler returns, but the coroutine waits until the info page closes.
        auto show = [](QPointer<ChatScreen> screen, QPointer<AppState> state, qint64 chatId) -> QCoro::Task<void> {
            if (!screen || !state) co_return;
            const std::optional<QString> ask = co_await ChatInfoScreen::open(screen, *state, chatId);
            if (!ask || !screen) co_return;
            // Read only now, after the page has closed, so the draft is what the input holds at
            // this moment.
            const QString before = screen->input().trimmed();
            // The question's line, then a new line for the person's own words.
            screen->setInput(*ask + QLatin1Char('\n') + before);
            // The keyboard goes straight to the input, and nothing is sent until the user does so.
            if (QWidget* composer = screen->composer()) composer->setFocus();
        };
        BugLog::runUncaught(show(guard, app, *chat.id()));
    };
}
