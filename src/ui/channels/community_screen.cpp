/*
 * Shows one community and makes new ones. The community page fetches the community as JSON, keeps
 * the last good copy and draws its whole body from that copy, so the flow is load or change, then
 * rebuild. Taps start detached coroutines; those that change something ask the session through
 * small helpers and either reload or take the JSON that comes back as the new copy. A coroutine
 * that goes on after a wait first checks a guarded pointer, because the page may have been closed
 * meanwhile. The creation page gathers a name, a description and ticked groups, and closes its
 * route with the new community's id, which its opener hands back.
 */
#include "ui/channels/community_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <stdexcept>

#include "core/app/app_state.h"
#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/loading_rows.h"
#include "ui/kit/long_press.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The side margin shared by the header, the rows and the muted lines; other margins are worked out
// from it, so changing it moves them together.
constexpr int kSide = 20;

// A missing count is taken as 1 here, while the header of the community takes a missing count as
// 0.
QString peopleLine(std::optional<qint64> count) {
    return countText(count.value_or(1), QStringLiteral("person"), QStringLiteral("people"));
}

// A glyph (the groups one unless told) on a soft accent disc.
class GroupsDisc : public QWidget {
public:
    GroupsDisc(int size, Icon icon = Icon::Groups, QWidget* parent = nullptr) : QWidget(parent), m_size(size), m_icon(icon) {
        setFixedSize(size, size);
        // The disc is decoration: the mouse passes through it to whatever it stands on, so a click
        // on it counts as a click on the row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primarySoft());
        painter.drawEllipse(rect());
        // The glyph is scaled to the disc: size 40 gives a 22 glyph, size 64 gives 35.2.
        painter.setFont(AppIcons::font(m_size * 0.55));
        painter.setPen(AppColors::primary());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
    }

private:
    int m_size;
    Icon m_icon;
};

// A row of the community's list: the disc, the title and a line under it ("<n> people" for a group),
// and what the caller puts at its end. The announcements, the groups and "Add a group" are all such rows,
// so their discs and their words stand on one edge.
class GroupRow : public HoverRow {
public:
    GroupRow(Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr) : HoverRow(parent) {
        m_row = new QHBoxLayout(this);
        // The right margin is 12 against 20 on the left, so a widget put at the end stands nearer
        // the edge than the text does.
        m_row->setContentsMargins(kSide, 8, kSide - 8, 8);
        m_row->setSpacing(12);
        m_row->addWidget(new GroupsDisc(40, icon));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedLabel(title, AppFonts::withEmoji(AppFonts::font(15, QFont::DemiBold)), &AppColors::ink);
        name->setObjectName(QStringLiteral("community-row-title"));
        texts->addWidget(name);
        // With an empty line no second label is made, so "Add a group" shows its title alone.
        if (!line.isEmpty()) {
            auto* under = new ElidedLabel(line, AppFonts::font(13), &AppColors::muted);
            under->setObjectName(QStringLiteral("community-row-line"));
            texts->addWidget(under);
        }
        m_row->addLayout(texts, 1);
        // Makes the disc and labels let clicks through to the row. It has to come after addLayout,
        // which is what makes the labels children of the row, and before any addEnd, so that a
        // Join or menu button added later still gets its own clicks.
        for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(title);
        setAccessibleDescription(line);
    }
    // Adds at the far right, after the stretching texts. Several calls stand side by side in call
    // order.
    void addEnd(QWidget* widget) { m_row->addWidget(widget, 0, Qt::AlignVCenter); }

private:
    QHBoxLayout* m_row;
};

// The key becomes the object name, by which the line can be found in the widget tree.
QWidget* mutedLine(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(kSide, 4, kSide, 8);
    return label;
}

QWidget* section(const QString& title) {
    auto* heading = new SectionTitle(title);
    // The left margin comes to 4, not the 20 of the rows.
    heading->setContentsMargins(kSide - 16, 20, kSide, 6);
    return heading;
}

// Gives the session or throws. It is called inside the coroutines below, so the exception is kept
// in their task and comes out where that task is awaited, not at the call. A session that still
// exists but is disposed counts as signed out too.
Session& alive(const QPointer<Session>& session) {
    if (!session || session->disposed()) throw std::runtime_error("You're signed out.");
    return *session;
}

// This and the three helpers after it are free coroutines that take their arguments by value, so
// the coroutine frame owns them. The lambdas that call them are plain functions; were a lambda
// itself the coroutine, its captures would be lost as soon as the lambda object went away, even in
// the middle of a wait.
QCoro::Task<void> joinOn(QPointer<Session> session, qint64 communityId, qint64 chatId) {
    QCoro::Task<void> joining = alive(session).joinCommunityGroup(communityId, chatId);
    co_await joining;
}

QCoro::Task<Json> addOn(QPointer<Session> session, qint64 communityId, qint64 chatId) {
    QCoro::Task<Json> adding = alive(session).addCommunityGroup(communityId, chatId);
    co_return co_await adding;
}

QCoro::Task<Json> removeOn(QPointer<Session> session, qint64 communityId, qint64 chatId) {
    QCoro::Task<Json> removing = alive(session).removeCommunityGroup(communityId, chatId);
    co_return co_await removing;
}

// The texts and the id list are copies as well, so edits made in the form during the request don't
// reach it.
QCoro::Task<Json> createOn(QPointer<Session> session, QString name, QString description, QList<qint64> chatIds) {
    QCoro::Task<Json> making = alive(session).createCommunity(name, description, chatIds);
    co_return co_await making;
}

}  // namespace

// ---- CommunityScreen ----

CommunityScreen::CommunityScreen(AppState& state, qint64 communityId, QWidget* parent)
    : GroundPage(parent), m_state(&state), m_session(state.session()), m_id(communityId) {
    // The session was taken from the state once, in the initialiser above; the page keeps to that
    // one for its whole life.
    setObjectName(QStringLiteral("community"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_bar = new TopBar(QStringLiteral("Community"));
    connect(m_bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    page->addWidget(m_bar);
    // rebuild() empties and refills this layout alone, so the bar above it and its back button
    // stay in place.
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    page->addLayout(m_body, 1);
    // Nothing is loaded yet, so this draws the loading rows; load() then draws again when the
    // answer is in.
    rebuild();
    runDetached(load(), "community");
}

// Goes by the role in the last copy received, so it is false until the first load succeeds and can
// change with a later one. It decides both what rebuild() shows and whether addGroup() and
// takeOut() go ahead.
bool CommunityScreen::admin() const {
    if (!m_community) return false;
    const QString role = json::string(*m_community, "my_role");
    return role == u"owner" || role == u"admin";
}

// Fetches the community and redraws. The page and session pointers are copied into locals first,
// as members can't be touched after the wait until the page is known to exist.
QCoro::Task<void> CommunityScreen::load() {
    QPointer<CommunityScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session || session->disposed()) co_return;
    // Set before the first wait, so that eventFilter() doesn't start a second load while this one
    // runs.
    m_loading = true;
    try {
        QCoro::Task<Json> asking = session->community(m_id);
        const Json found = co_await asking;
        if (!self) co_return;
        m_community = found;
        m_error.reset();
    } catch (const std::exception& failure) {
        if (!self) co_return;
        // The copy from an earlier load is left alone. rebuild() looks at that copy first, so a
        // failed reload keeps the list on screen, and the error text shows just when nothing was
        // ever loaded.
        m_error = failureText(QStringLiteral("Couldn't load the community."), failure);
    }
    m_loading = false;
    rebuild();
    // Sent after a failure as well as a success, and after the redraw, so listeners find the page
    // in its new state.
    emit loaded();
}

void CommunityScreen::rebuild() {
    // Keep the list where it was scrolled to.
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    clearRows(m_body);
    // In the loading and error states there is no list. The null tells the next rebuild() to start
    // from 0 and eventFilter() to leave wheel events alone.
    m_scroll = nullptr;
    if (!m_community) {
        // An error stands in the middle; the loading rows stand where the community's rows will be.
        if (m_error) {
            m_body->addStretch(1);
            auto* text = new TextLabel(*m_error, AppFonts::body(), &AppColors::muted);
            text->setObjectName(QStringLiteral("community-error"));
            text->setWordWrap(true);
            text->setAlignment(Qt::AlignHCenter);
            text->setContentsMargins(24, 0, 24, 0);
            m_body->addWidget(text);
        } else {
            auto* loading = new LoadingRows(5);
            loading->setObjectName(QStringLiteral("community-loading"));
            m_body->addSpacing(8);
            m_body->addWidget(new Narrow(loading, Narrow::kPage));
        }
        m_body->addStretch(1);
        return;
    }
    const Json& community = *m_community;
    const QString name = json::string(community, "name");
    // Replaces the "Community" title that stands there until the first answer.
    m_bar->title()->setText(name);
    // Read once, so the announcements line, the empty text and the "Add a group" row agree within
    // one drawing.
    const bool runs = admin();

    auto* body = new QWidget;
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(0, 20, 0, 32);
    list->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("community-header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(kSide, 0, kSide, 8);
    headerRow->setSpacing(16);
    headerRow->addWidget(new GroupsDisc(64), 0, Qt::AlignTop);
    auto* facts = new QVBoxLayout;
    facts->setSpacing(4);
    auto* title = new TextLabel(name, AppFonts::withEmoji(AppFonts::font(22, QFont::ExtraBold)), &AppColors::ink);
    title->setObjectName(QStringLiteral("community-name"));
    title->setWordWrap(true);
    facts->addWidget(title);
    if (const QString about = json::string(community, "description"); !about.isEmpty()) {
        auto* description = new TextLabel(about, AppFonts::withEmoji(AppFonts::body()), &AppColors::ink);
        description->setObjectName(QStringLiteral("community-description"));
        description->setWordWrap(true);
        facts->addWidget(description);
    }
    auto* count = new TextLabel(QStringLiteral("Community · ") + countText(json::optInt(community, "member_count").value_or(0), QStringLiteral("person"), QStringLiteral("people")),
                                AppFonts::font(13), &AppColors::muted);
    count->setObjectName(QStringLiteral("community-count"));
    facts->addWidget(count);
    headerRow->addLayout(facts, 1);
    list->addWidget(header);

    auto* announcements = new GroupRow(Icon::Campaign, QStringLiteral("Announcements"),
                                       runs ? QStringLiteral("You and the other admins post here; everyone reads")
                                            : QStringLiteral("From the community's admins"));
    announcements->setObjectName(QStringLiteral("community-announcements"));
    // The community's own id is also the chat id of its announcements, so they open like any
    // group's chat.
    connect(announcements, &QAbstractButton::clicked, this, [this] { runDetached(openChat(m_id), "community"); });
    list->addWidget(announcements);

    list->addWidget(section(QStringLiteral("Groups")));
    const Json* groups = json::find(community, "groups");
    // A missing field, one that isn't an array and an empty array are treated alike and give the
    // "No groups yet" line.
    const bool none = !groups || !groups->is_array() || groups->empty();
    if (none)
        list->addWidget(mutedLine(runs ? QStringLiteral("No groups yet: add one you run.") : QStringLiteral("No groups yet."),
                                  QStringLiteral("community-no-groups")));
    else
        for (const Json& group : *groups)
            if (group.is_object()) list->addWidget(groupRow(group));
    if (runs) {
        auto* add = new GroupRow(Icon::Add, QStringLiteral("Add a group"), QString());
        add->setObjectName(QStringLiteral("community-add-group"));
        connect(add, &QAbstractButton::clicked, this, [this] { runDetached(addGroup(), "community"); });
        list->addWidget(add);
    }
    list->addStretch(1);

    m_scroll = clearScrollArea();
    m_scroll->setObjectName(QStringLiteral("community-list"));
    body->setAutoFillBackground(false);
    m_scroll->setWidget(new Narrow(body, Narrow::kPage));
    // The scroll area is made anew in each rebuild that shows the list, so the filter has to be
    // installed again. It goes on the viewport because that is where wheel events over the list
    // arrive.
    m_scroll->viewport()->installEventFilter(this);
    m_body->addWidget(m_scroll, 1);
    m_scroll->verticalScrollBar()->setValue(scrolled);
}

// Builds a group's row, whose end depends on two facts. Not joined gives a Join button; joined
// without running the community gives a chevron; an admin gets the options menu, next to Join if
// not joined. So an admin outside the group sees Join and then the menu, while an admin inside it
// sees the menu alone.
QWidget* CommunityScreen::groupRow(const Json& group) {
    const qint64 chatId = json::optInt(group, "chat_id").value_or(0);
    QString title = json::string(group, "title");
    if (title.isEmpty()) title = QStringLiteral("Group");
    const bool joined = json::flag(group, "joined");
    const bool runs = admin();
    auto* row = new GroupRow(Icon::Groups, title, peopleLine(json::optInt(group, "member_count")));
    row->setObjectName(QStringLiteral("community-group-%1").arg(chatId));
    if (!joined) {
        auto* joinButton = new OutlinedButton(QStringLiteral("Join"));
        joinButton->setObjectName(QStringLiteral("community-join-%1").arg(chatId));
        connect(joinButton, &QPushButton::clicked, this, [this, chatId] { runDetached(join(chatId), "community"); });
        row->addEnd(joinButton);
    } else if (!runs) {
        row->addEnd(new IconView(Icon::ChevronRight, 22, &AppColors::muted));
    }
    if (runs) {
        auto* menu = new GlyphButton(Icon::MoreVert, QStringLiteral("Group options"), 36);
        menu->setObjectName(QStringLiteral("community-group-menu-%1").arg(chatId));
        menu->setToolTip(QStringLiteral("Group options"));
        // The menu's answer can come after the page has closed, hence the guarded pointer in place
        // of a bare this.
        QPointer<CommunityScreen> self(this);
        openMenuOnClick(
            menu,
            [] {
                return QList<MenuItem>{{QStringLiteral("remove"), QStringLiteral("Take out of community"), std::nullopt,
                                        QStringLiteral("community-group-remove")}};
            },
            QStringLiteral("community-group-menu"), QStringLiteral("community-group-menu"), this,
            [self, chatId, title](const QString& picked) {
                // The key compared here is the first field of the menu item above; the two must be
                // changed together.
                if (self && picked == u"remove") runDetached(self->takeOut(chatId, title), "community");
            });
        row->addEnd(menu);
        QPointer<CommunityScreen> guard(this);
        QPointer<GroupRow> pressed(row);
        // A second way to the same question as the menu. The page and the row are guarded apart,
        // since a rebuild replaces the row while the page lives on.
        new LongPress(row, [guard, pressed, chatId, title] {
            // The release that ends the press is no tap.
            if (pressed) pressed->setProperty("longPressed", true);
            if (guard) runDetached(guard->takeOut(chatId, title), "community");
        });
    }
    connect(row, &QAbstractButton::clicked, this, [this, row, chatId, joined] {
        // Swallows the one click that follows a long press and clears the mark, so the next
        // ordinary click opens the chat again.
        if (row->property("longPressed").toBool()) {
            row->setProperty("longPressed", false);
            return;
        }
        // A tap on a group the user hasn't joined does nothing; Join is the way in. The joined
        // value is the one from when the row was drawn, and a reload makes new rows.
        if (joined) runDetached(openChat(chatId), "community");
    });
    return row;
}

// Opens a chat over this page and waits until it is closed. The community is then loaded again,
// because what the user did in the chat may have changed the groups or counts shown here.
QCoro::Task<void> CommunityScreen::openChat(qint64 chatId) {
    QPointer<CommunityScreen> self(this);
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !m_state) co_return;
    QCoro::Task<QVariant> shown = navigator->pushForResult(new ChatScreen(*m_state, chatId), QStringLiteral("chat"));
    co_await shown;
    // Started detached, so whoever awaits openChat() doesn't wait for the reload too.
    if (self) runDetached(self->load(), "community");
}

// Joins, reloads, then opens the chat, in that order, so the list under the chat already shows the
// group as joined. When the chat closes, openChat() loads once more. If joining doesn't succeed,
// neither later step runs.
QCoro::Task<void> CommunityScreen::join(qint64 chatId) {
    QPointer<CommunityScreen> self(this);
    std::function<QCoro::Task<void>()> joining = [session = m_session, id = m_id, chatId] {
        return joinOn(session, id, chatId);
    };
    QCoro::Task<bool> asking = busy(this, joining);
    const bool done = co_await asking;
    if (!done || !self) co_return;
    QCoro::Task<void> reloading = load();
    co_await reloading;
    if (!self) co_return;
    QCoro::Task<void> opening = openChat(chatId);
    co_await opening;
}

// Runs a change whose answer is the whole changed community and shows that answer directly, with
// no extra load. An action passed here must therefore return the full community JSON, since it
// replaces the stored copy. Without a result the page stays as it was. The done text is handed to
// busy().
QCoro::Task<void> CommunityScreen::changeWith(std::function<QCoro::Task<Json>()> action, QString done) {
    QPointer<CommunityScreen> self(this);
    QCoro::Task<std::optional<Json>> asking = busy<Json>(this, action, {.done = done});
    const std::optional<Json> changed = co_await asking;
    if (!changed || !self) co_return;
    m_community = *changed;
    m_error.reset();
    rebuild();
}

QCoro::Task<void> CommunityScreen::takeOut(qint64 chatId, QString title) {
    // Asked again here because a menu or long press may be answered after a reload has changed the
    // user's role.
    if (!admin()) co_return;
    QPointer<CommunityScreen> self(this);
    QCoro::Task<bool> asking =
        confirm(this, QStringLiteral("Take \"") + title + QStringLiteral("\" out?"),
                QStringLiteral("The group stays as it is, only not in this community."), {.yes = QStringLiteral("Take it out")});
    const bool yes = co_await asking;
    if (!yes || !self) co_return;
    // The empty braces mean no done text for this change, unlike addGroup().
    QCoro::Task<void> changing = changeWith([session = m_session, id = m_id, chatId] { return removeOn(session, id, chatId); }, {});
    co_await changing;
}

// Lets an admin pick one of the groups the session offers and adds it. With none to offer, a toast
// explains why and no sheet opens.
QCoro::Task<void> CommunityScreen::addGroup() {
    if (!admin() || !m_session) co_return;
    QPointer<CommunityScreen> self(this);
    const QList<ChatInfo> groups = m_session->groupsForCommunity();
    if (groups.isEmpty()) {
        toast(this, QStringLiteral("You don't run any group that can go in: make a group first (not an anonymous one)."));
        co_return;
    }
    // The list is captured by value, so the builder has its own copy to make rows from whenever
    // the sheet calls it.
    RowBuilder rows = [groups](std::function<void(QVariant)> close) {
        QList<QWidget*> made;
        auto* heading = new TextLabel(QStringLiteral("Add one of your groups"), AppFonts::font(16, QFont::Bold), &AppColors::ink);
        heading->setObjectName(QStringLiteral("community-pick-title"));
        heading->setContentsMargins(kSide, 16, kSide, 8);
        made << heading;
        for (const ChatInfo& group : groups) {
            const qint64 chatId = group.id().value_or(0);
            auto* row = new GroupRow(Icon::Groups, group.name(), peopleLine(json::optInt(group.row(), "member_count")));
            row->setObjectName(QStringLiteral("community-pick-%1").arg(chatId));
            // The chat id is the sheet's answer: closing with 42 makes the wait below return a
            // variant holding 42.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, chatId] { close(QVariant(chatId)); });
            made << row;
        }
        return made;
    };
    QCoro::Task<QVariant> picking = showRowSheet(this, rows);
    const QVariant picked = co_await picking;
    // An invalid variant means the sheet closed without a choice. Testing validity, not the
    // number, keeps the two cases apart.
    if (!picked.isValid() || !self) co_return;
    const qint64 chatId = picked.toLongLong();
    QCoro::Task<void> changing =
        changeWith([session = m_session, id = m_id, chatId] { return addOn(session, id, chatId); },
                   QStringLiteral("Added. Everyone in it is in the community now."));
    co_await changing;
}

bool CommunityScreen::eventFilter(QObject* watched, QEvent* event) {
    // Pulling the list down past its top (the wheel turned up while it stands at the top) loads it again.
    if (m_scroll && watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        // One notch up usually gives an angle delta of 120. With the bar at 0 that starts a load;
        // with the bar at 40 it just scrolls. A list too short to scroll stands at 0 all the time,
        // so there any upward turn reloads. The loading flag keeps a run of notches from starting
        // several loads at once.
        if (wheel->angleDelta().y() > 0 && m_scroll->verticalScrollBar()->value() == 0 && !m_loading)
            runDetached(load(), "community");
    }
    // The wheel event is passed on even when it started a load; it is watched here, not consumed.
    return GroundPage::eventFilter(watched, event);
}

// ---- NewCommunityScreen ----

NewCommunityScreen::NewCommunityScreen(Session& session, QWidget* parent) : GroundPage(parent), m_session(&session) {
    setObjectName(QStringLiteral("new-community"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("New community"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    page->addWidget(bar);

    auto* body = new QWidget;
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(0, 16, 0, 32);
    list->setSpacing(0);
    auto* intro = new TextLabel(QStringLiteral("A community brings groups together, with announcements only its admins "
                                               "post. Everyone in its groups is in it, and can see and join its other groups."),
                                AppFonts::body(), &AppColors::muted);
    intro->setObjectName(QStringLiteral("community-intro"));
    intro->setWordWrap(true);
    intro->setContentsMargins(kSide, 0, kSide, 12);
    list->addWidget(intro);
    auto* fields = new QWidget;
    auto* column = new QVBoxLayout(fields);
    column->setContentsMargins(kSide, 0, kSide, 0);
    column->setSpacing(12);
    m_name = new TextField({.label = QStringLiteral("Name")});
    m_name->setObjectName(QStringLiteral("community-name"));
    // Both limits act while typing, 100 characters here and 500 for the description; create()
    // doesn't check lengths itself.
    m_name->line()->setMaxLength(100);
    m_description = new TextField({.label = QStringLiteral("What it's for (optional)"), .lines = 2});
    m_description->setObjectName(QStringLiteral("community-description"));
    limitLength(m_description, 500);
    column->addWidget(m_name);
    column->addWidget(m_description);
    list->addWidget(fields);

    list->addWidget(section(QStringLiteral("Groups you run")));
    // Read once while the page is built, so groups made later don't appear until the page is
    // opened anew.
    const QList<ChatInfo> groups = session.groupsForCommunity();
    if (groups.isEmpty())
        list->addWidget(mutedLine(QStringLiteral("None yet: you can add groups later."), QStringLiteral("community-no-groups")));
    for (const ChatInfo& group : groups) {
        const qint64 chatId = group.id().value_or(0);
        auto* row = new CheckRow(group.name(), peopleLine(json::optInt(group.row(), "member_count")));
        row->setObjectName(QStringLiteral("community-group-pick-%1").arg(chatId));
        connect(row, &QAbstractButton::toggled, this, [this, chatId](bool on) {
            // Removing first keeps an id from standing in the list twice. The order is that of the
            // ticks: ticking 7 and 9, then unticking and ticking 7 again, leaves 9, 7.
            m_chosen.removeAll(chatId);
            if (on) m_chosen.append(chatId);
        });
        auto* box = new QWidget;
        auto* padding = new QVBoxLayout(box);
        padding->setContentsMargins(kSide, 0, kSide, 0);
        padding->addWidget(row);
        list->addWidget(box);
    }
    auto* createButton = new FilledButton(QStringLiteral("Create community"));
    createButton->setObjectName(QStringLiteral("community-create"));
    connect(createButton, &QPushButton::clicked, this, [this] { runDetached(create(), "new community"); });
    auto* buttonBox = new QWidget;
    auto* buttonRow = new QVBoxLayout(buttonBox);
    buttonRow->setContentsMargins(kSide, 24, kSide, 0);
    buttonRow->addWidget(createButton);
    list->addWidget(buttonBox);
    list->addStretch(1);

    QScrollArea* scroll = clearScrollArea();
    scroll->setObjectName(QStringLiteral("new-community-list"));
    body->setAutoFillBackground(false);
    scroll->setWidget(new Narrow(body, Narrow::kPage));
    page->addWidget(scroll, 1);
}

// Checks the name, sends the request and closes the page with the new id. The name is trimmed
// before the check, so one made of spaces counts as empty and nothing is sent. An empty
// description or no ticked group is allowed.
QCoro::Task<void> NewCommunityScreen::create() {
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        toast(this, QStringLiteral("Give it a name."));
        co_return;
    }
    QPointer<NewCommunityScreen> self(this);
    std::function<QCoro::Task<Json>()> make = [session = m_session, name, description = m_description->text().trimmed(),
                                               ids = m_chosen] { return createOn(session, name, description, ids); };
    QCoro::Task<std::optional<Json>> making = busy<Json>(this, make);
    const std::optional<Json> made = co_await making;
    // Without a result the page stays open with the fields and ticks as they were, ready for
    // another try.
    if (!made || !self) co_return;
    // The value given here is what the wait in open() receives.
    if (const std::optional<qint64> id = json::optInt(*made, "id")) Navigator::closeRouteOf(self, QVariant(*id));
}

// Shows the creation page and returns the new community's id, or none when there is no navigator
// around the context or the page was left with the back button. The session reference is used
// before the first wait and not after it.
QCoro::Task<std::optional<qint64>> NewCommunityScreen::open(QWidget* context, Session& session) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return std::nullopt;
    QCoro::Task<QVariant> shown = navigator->pushForResult(new NewCommunityScreen(session), QStringLiteral("NewCommunityScreen"));
    const QVariant answer = co_await shown;
    // The back button closes the route without a value, which arrives here as an invalid variant.
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toLongLong();
}
