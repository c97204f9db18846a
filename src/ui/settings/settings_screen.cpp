/*
 * Builds the settings hub and its section pages out of row descriptions, and runs the account
 * switches and sign-outs started there. A change of the app state or its session reaches the
 * follower, which calls its owner's rebuild; that makes a new list of SettingsRow values, and
 * RowKeeper turns it into widgets, reusing those whose key and version are unchanged. The hub
 * hands the widgets to SettingsLayout, a page puts them in its own column. Taps open screens
 * through the navigator or start detached tasks, which hold the hub and the state by guarded
 * pointers because either may go while a task waits.
 */
#include "ui/settings/settings_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/accounts/other_accounts.h"
#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "core/settings/settings_rules.h"
#include "ui/accounts/profile_screen.h"
#include "ui/accounts/welcome_screen.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/lock_screen.h"
#include "ui/settings/settings_icons.h"
#include "ui/settings/settings_layout.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The amber or red dot over an account's radio mark when something waits for it.
class WaitingDot : public QWidget {
public:
    WaitingDot(bool alert, QWidget* parent) : QWidget(parent), m_alert(alert) {
        setObjectName(QStringLiteral("account-waiting-dot"));
        setFixedSize(10, 10);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    bool alert() const { return m_alert; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::surface(), 1.5));
        painter.setBrush(m_alert ? AppColors::fixedRed() : AppColors::secondary());
        // The pen is 1.5 wide and half of it falls outside its path, so insetting the 10 by 10
        // rectangle by 0.75 keeps the ring from being cut off at the edges.
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
    }

private:
    bool m_alert;
};

// A row with a leading element, a title, a subtitle and a trailing element.
class LeadRow : public HoverRow {
public:
    // The row itself is the button, so the lead and both labels must let the mouse through to it.
    // Widgets given to addTrailing are left as they are, which lets a sign-out button take its own
    // clicks while a chevron has to be made transparent first.
    LeadRow(QWidget* lead, const QString& title, const QFont& titleFont, QWidget* parent = nullptr) : HoverRow(parent) {
        m_row = new QHBoxLayout(this);
        m_row->setContentsMargins(20, 12, 20, 12);
        m_row->setSpacing(16);
        lead->setParent(this);
        lead->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_row->addWidget(lead, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        m_title = new ElidedLabel(title, titleFont, &AppColors::ink, this);
        m_title->setObjectName(QStringLiteral("tile-title"));
        m_line = new TextLabel(QString(), AppFonts::font(13), &AppColors::muted, this);
        m_line->setObjectName(QStringLiteral("tile-line"));
        m_line->setWordWrap(true);
        for (QWidget* label : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_line)}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(label);
        }
        m_row->addLayout(texts, 1);
        setAccessibleName(title);
    }
    TextLabel* line() const { return m_line; }
    // An empty text hides the line, so it takes no height under the title. The same text serves as
    // the accessible description.
    void setLine(const QString& text) {
        m_line->setText(text);
        m_line->setVisible(!text.isEmpty());
        setAccessibleDescription(text);
    }
    void addTrailing(QWidget* widget) { m_row->addWidget(widget, 0, Qt::AlignVCenter); }
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 56}); }

private:
    QHBoxLayout* m_row;
    ElidedLabel* m_title;
    TextLabel* m_line;
};

IconView* chevron(QWidget* parent) {
    auto* view = new IconView(Icon::ChevronRight, 20, &AppColors::muted, parent);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    return view;
}

Tile* tile(Icon icon, const QString& title, const QString& line, const QString& key) {
    auto* row = new Tile(icon, title, line);
    row->set(icon, title, line);
    if (!key.isEmpty()) row->setObjectName(key);
    return row;
}

// The parameters are taken by value because the coroutine may still be running after its caller
// has returned. If the state has gone by the time it starts, nothing happens.
QCoro::Task<void> switchTo(QPointer<AppState> state, QString accountId) {
    if (!state) co_return;
    QCoro::Task<void> opening = state->openAccount(std::move(accountId), std::nullopt, false);
    co_await std::move(opening);
}

QCoro::Task<void> signOutOf(QPointer<AppState> state, QString accountId) {
    if (!state) co_return;
    QCoro::Task<void> leaving = state->signOut(std::move(accountId));
    co_await std::move(leaving);
}

// Runs an account's switch or sign-out behind the busy dialog on the hub. Every task is named before it is
// awaited: a temporary inside an awaited expression may be destroyed twice by this compiler.
QCoro::Task<void> accountStep(QPointer<QWidget> hub, QPointer<AppState> state, QString accountId, bool signOut) {
    if (!hub || !state) co_return;
    // The action is a plain lambda that calls a coroutine with copies of its captures. If the
    // lambda were a coroutine itself, it would read its captures from the closure, which could be
    // gone after a suspension.
    std::function<QCoro::Task<void>()> action;
    if (signOut) {
        action = [state, accountId] { return signOutOf(state, accountId); };
    } else {
        action = [state, accountId] { return switchTo(state, accountId); };
    }
    QCoro::Task<bool> running = busy(hub, std::move(action));
    co_await std::move(running);
}

}  // namespace

QCoro::Task<void> openHiddenChats(QPointer<QWidget> from, QPointer<AppState> state) {
    if (!from || !state) co_return;
    AppState* app = state;
    // When the vault asks for access, the gate passes the area and title on to unlockArea together
    // with this app state.
    VaultEntry::Gate gate = [app](QWidget* context, QString area, QString title) {
        return unlockArea(context, *app, std::move(area), std::move(title));
    };
    QCoro::Task<void> opening = openVault(from, *state, std::move(gate));
    co_await std::move(opening);
}

// ---- Rows that keep their widgets ----

QList<QWidget*> RowKeeper::apply(const SettingsRows& rows) {
    // Goes through the rows in order and moves each entry that is still wanted from m_kept to
    // next. Keys must be unique within one list: a second row with the same key would find no kept
    // entry, be made anew and replace the first in next, leaving that first widget untracked.
    QHash<QString, Kept> next;
    QList<QWidget*> out;
    for (const SettingsRow& row : rows) {
        auto kept = m_kept.find(row.key);
        QWidget* widget = nullptr;
        // A widget is reused only if it is still alive and its version is the same. With "Sam|1"
        // stored and "Sam|1" wanted, at most refresh runs; with "Sam|0" wanted, make is called and
        // the old widget is scheduled for deletion.
        if (kept != m_kept.end() && kept->widget && kept->version == row.version) {
            widget = kept->widget;
            if (row.refresh) row.refresh(widget);
        } else {
            widget = row.make();
            if (kept != m_kept.end() && kept->widget) kept->widget->deleteLater();
        }
        // Erasing the entry marks the row as still wanted, so what is left in m_kept after the
        // loop are the rows that went.
        if (kept != m_kept.end()) m_kept.erase(kept);
        next.insert(row.key, Kept{row.version, widget});
        out.append(widget);
    }
    // A row that went may be the one whose tap started this build: it goes once the tap is over.
    for (const Kept& gone : m_kept)
        if (gone.widget) {
            gone.widget->hide();
            gone.widget->deleteLater();
        }
    m_kept = std::move(next);
    return out;
}

// Hides the rows at once but deletes them through the event loop, so a row whose click led here
// still exists until that click is over.
void RowKeeper::clear() {
    for (const Kept& kept : m_kept)
        if (kept.widget) {
            kept.widget->hide();
            kept.widget->deleteLater();
        }
    m_kept.clear();
}

// ---- Following the state ----

// Rebuilds its owner once per event-loop turn after the app state, or the session it has at the time,
// changed.
class SettingsFollower : public QObject {
public:
    // The owner is the QObject parent, so the follower and its waiting timer call go when the
    // owner does. The rebuild function has to call done, or the flag stays up and later changes
    // are ignored.
    SettingsFollower(AppState& state, QObject* owner, std::function<void()> rebuild)
        : QObject(owner), m_state(&state), m_rebuild(std::move(rebuild)) {
        connect(&state, &AppState::changed, this, &SettingsFollower::later);
        follow();
    }
    // Listens to the session the state has now.
    void follow() {
        // An unchanged session returns early, so it is not linked twice. The followed session is a
        // guarded pointer: once deleted it reads as null, so a new session is linked even if it
        // has the old one's address.
        Session* now = m_state ? m_state->session() : nullptr;
        if (now == m_followed) return;
        // Dropping the old link keeps a session that is no longer current from causing rebuilds.
        // On the first call there is no link yet and this does nothing.
        disconnect(m_sessionLink);
        m_followed = now;
        if (now) m_sessionLink = connect(now, &Session::changed, this, &SettingsFollower::later);
    }
    void later() {
        // Three changes in one turn give a single rebuild: the first raises the flag and starts
        // the timer, the other two return here.
        if (m_pending) return;
        m_pending = true;
        QTimer::singleShot(0, this, [this] {
            // The flag is down here if the owner has rebuilt by itself in the meantime, and the
            // queued rebuild is then not needed.
            if (m_pending) m_rebuild();
        });
    }
    void done() { m_pending = false; }

private:
    QPointer<AppState> m_state;
    std::function<void()> m_rebuild;
    QPointer<Session> m_followed;
    QMetaObject::Connection m_sessionLink;
    bool m_pending = false;
};

// ---- Section pages ----

SettingsPage::SettingsPage(AppState& state, const QString& title, SettingsBuilder builder, QWidget* hub,
                           QWidget* parent)
    : QWidget(parent), m_state(&state), m_builder(std::move(builder)), m_hub(hub) {
    setObjectName(QStringLiteral("settings-page"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(title, true, this);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    outer->addWidget(bar);
    m_column = new QWidget;
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(scrollingColumn(m_column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 0, .top = 8})), 1);
    // The follower and the column must exist before the first rebuild, which uses both.
    m_follower = new SettingsFollower(state, this, [this] { rebuild(); });
    rebuild();
}

Session* SettingsPage::session() const { return m_state ? m_state->session() : nullptr; }

void SettingsPage::rebuild() {
    // done comes first so that a change reported while the rows are being built asks for another
    // rebuild instead of being swallowed. follow then moves the link to the session that is
    // current now.
    m_follower->done();
    m_follower->follow();
    auto* column = static_cast<QVBoxLayout*>(m_column->layout());
    const SettingsRows rows = m_state && session() ? m_builder(*this) : SettingsRows{};
    // Emptying the column below deletes only its layout items. The row widgets stay children of
    // m_column and are added again in the new order.
    m_rows = m_keeper.apply(rows);
    while (column->count() > 0) delete column->takeAt(0);
    // A row that chose to show nothing stays hidden.
    for (QWidget* row : m_rows) column->addWidget(row);
}

// ---- The hub ----

SettingsScreen::SettingsScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("settings-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_bar = new TopBar(QStringLiteral("Settings"), false, this);
    m_bar->setObjectName(QStringLiteral("settings-bar"));
    QFont title = AppFonts::barTitle();
    title.setWeight(QFont::ExtraBold);
    m_bar->title()->setFont(title);
    outer->addWidget(m_bar);
    m_layout = new SettingsLayout(this);
    outer->addWidget(m_layout, 1);
    m_follower = new SettingsFollower(state, this, [this] { rebuild(); });
    // The accounts' rows show what waits for each of them.
    connect(&otherAccountsOf(state), &OtherAccounts::changed, m_follower, &SettingsFollower::later);
    rebuild();
}

void SettingsScreen::rebuild() {
    m_follower->done();
    m_follower->follow();
    const bool signedIn = m_state && m_state->session();
    // Without a session the tab is empty: no bar, no rows.
    m_bar->setVisible(signedIn);
    m_layout->setVisible(signedIn);
    // An empty list while signed out makes the keeper drop its rows, so those of the next sign-in
    // are made anew.
    m_rows = m_keeper.apply(signedIn ? hubRows() : SettingsRows{});
    // Kept rows give the same pointers in the same order, and the layout then leaves its
    // arrangement alone.
    m_layout->setRows(m_rows);
}

// Takes ownership of the screen: it goes to the navigator, or is deleted when from is null or has
// no navigator.
void SettingsScreen::push(QWidget* from, QWidget* screen, const QString& name) {
    Navigator* navigator = from ? Navigator::of(from) : nullptr;
    if (!navigator) {
        delete screen;
        return;
    }
    navigator->push(screen, name);
}

SettingsRow SettingsScreen::section(AppState& state, QWidget* hub, const QString& id, Icon icon, const QString& title,
                                    const QString& subtitle, SettingsBuilder builder) {
    // The id names three things: for "chats" the row and the route are both "settings-chats", and
    // the page is "settings-page-chats".
    const QString key = QStringLiteral("settings-") + id;
    QPointer<AppState> alive(&state);
    QPointer<QWidget> from(hub);
    // The function that makes the row may run after this call has returned, so it copies what it
    // needs and holds the state and the hub by guarded pointers.
    return {key, title + subtitle, [=]() -> QWidget* {
                Tile* row = tile(icon, title, subtitle, key);
                addTrailingIcon(row, Icon::ChevronRight);
                QObject::connect(row, &QAbstractButton::clicked, row, [=] {
                    if (!alive || !from) return;
                    auto* page = new SettingsPage(*alive, title, builder, from);
                    page->setObjectName(QStringLiteral("settings-page-") + id);
                    push(from, page, QStringLiteral("settings-") + id);
                });
                return row;
            }};
}

// Shows the choices in a sheet and returns the value of the one tapped, or nullopt when the sheet
// gives back no value. Title, current value and choices are taken by value because the sheet needs
// them after the caller's own variables may have gone.
QCoro::Task<std::optional<QString>> SettingsScreen::pick(QWidget* context, QString title, QString current,
                                                         QList<SettingsChoice> choices) {
    RowBuilder rows = [title, current, choices](std::function<void(QVariant)> close) {
        QList<QWidget*> rows;
        auto* heading = new TextLabel(title, AppFonts::font(16, QFont::Bold), &AppColors::ink);
        heading->setObjectName(QStringLiteral("pick-title"));
        heading->setContentsMargins(20, 16, 20, 8);
        rows.append(heading);
        for (const SettingsChoice& choice : choices) {
            Tile* row = tile(choice.icon, choice.label, QString(), QStringLiteral("pick-") + choice.value);
            // If the current value matches none of the choices, no row is ticked.
            if (choice.value == current) {
                auto* mark = new IconView(Icon::Check, 22, &AppColors::primary, row);
                mark->setObjectName(QStringLiteral("pick-current"));
                mark->setAttribute(Qt::WA_TransparentForMouseEvents);
                static_cast<QHBoxLayout*>(row->layout())->addWidget(mark, 0, Qt::AlignVCenter);
            }
            const QString value = choice.value;
            QObject::connect(row, &QAbstractButton::clicked, row, [close, value] { close(value); });
            rows.append(row);
        }
        return rows;
    };
    QCoro::Task<QVariant> showing = showRowSheet(context, std::move(rows));
    const QVariant picked = co_await std::move(showing);
    if (!picked.isValid() || picked.isNull()) co_return std::nullopt;
    co_return picked.toString();
}

// Call this only with a state and a session, as rebuild does after checking both, because they are
// dereferenced at once. The order of the appends is the order on screen, and the headings decide
// the cards: the account's header and hidden chats come before the first heading and so form the
// head.
SettingsRows SettingsScreen::hubRows() {
    AppState& state = *m_state;
    Session& session = *state.session();
    const std::optional<Account> current = settings::currentAccount(state);
    if (!current) return {};
    SettingsRows rows;
    QPointer<QWidget> hub(this);
    QPointer<AppState> alive(&state);
    const QString defaultServer = state.defaultServer();

    // 1. The account's header.
    {
        const Account me = *current;
        const std::optional<Json>& user = session.user();
        const Json* version = user && user->is_object() ? json::find(*user, "avatar") : nullptr;
        // A missing avatar, or one that is no whole number, becomes nullopt, which the row's
        // version writes as -1.
        const std::optional<qint64> avatar =
            version && version->is_number_integer() ? std::optional<qint64>(version->get<qint64>()) : std::nullopt;
        const bool named = settings::hasName(me);
        // A named account with the username sam gets "@sam", an unnamed one the prompt; the text
        // from otherServer follows either.
        const QString line = (named ? QStringLiteral("@") + me.username() : QStringLiteral("Add your name")) +
                             settings::otherServer(me, defaultServer);
        const QString label = me.label();
        QPointer<Session> owner(&session);
        // The version lists what the row is drawn from, so a new label, line, avatar or user makes
        // a new widget. For the label Sam, the line "@sam", no avatar and user id 7 it is
        // "Sam|@sam|-1|7".
        rows.append({QStringLiteral("settings-me"),
                     QStringLiteral("%1|%2|%3|%4").arg(label, line).arg(avatar.value_or(-1)).arg(me.userId()),
                     [=]() -> QWidget* {
                         // A widget has to be returned in any case, so a session that has gone
                         // gives an empty one.
                         if (!owner) return new QWidget;
                         auto* picture = new PersonAvatar(*owner, label, me.userId(), avatar, 56);
                         QFont font = AppFonts::font(19, QFont::ExtraBold);
                         auto* row = new LeadRow(picture, label, font);
                         row->setObjectName(QStringLiteral("settings-me"));
                         row->layout()->setContentsMargins(16, 12, 16, 12);
                         row->line()->setObjectName(QStringLiteral("settings-me-line"));
                         row->setLine(line);
                         if (!named) {
                             row->line()->setFont(AppFonts::font(13, QFont::DemiBold));
                             row->line()->setColour(&AppColors::accentInk);
                         }
                         row->addTrailing(chevron(row));
                         QObject::connect(row, &QAbstractButton::clicked, row, [hub, alive] {
                             if (hub && alive) push(hub, makeProfilePage(*alive), QStringLiteral("ProfileScreen"));
                         });
                         return row;
                     }});
    }

    // 2. Hidden chats, once the vault's screen is there to open.
    if (VaultEntry::screen) {
        rows.append({QStringLiteral("settings-hidden-chats"), {}, [=]() -> QWidget* {
                         Tile* row = tile(Icon::VisibilityOff, QStringLiteral("Hidden chats"),
                                          QStringLiteral("Encrypted vault with its own PIN"),
                                          QStringLiteral("settings-hidden-chats"));
                         addTrailingIcon(row, Icon::ChevronRight);
                         QObject::connect(row, &QAbstractButton::clicked, row, [hub, alive] {
                             // A click handler cannot wait for a task, so this one runs on its own
                             // and checks the hub and the state itself.
                             runDetached(openHiddenChats(hub, alive), "settings");
                         });
                         return row;
                     }});
    }

    // 3. and 4. The accounts on this device, when there are several, and the add row.
    const QList<Account> accounts = state.accounts();
    // With a single account neither this list nor the add row at its end is shown.
    if (accounts.size() >= 2) {
        rows.append({QStringLiteral("heading-accounts"), {}, [] {
                         return static_cast<QWidget*>(new SectionTitle(QStringLiteral("Accounts on this device")));
                     }});
        OtherAccounts& others = otherAccountsOf(state);
        const QString activeId = current->id();
        for (const Account& account : accounts) {
            const QString id = account.id();
            const bool active = id == activeId;
            // Nothing is looked up for the active account, so its row never shows a summary or a
            // dot.
            const std::optional<Waiting> waiting = active ? std::nullopt : others.of(id);
            const bool hasWaiting = waiting && waiting->hasSomething();
            const bool alert = hasWaiting && waiting->alert.has_value();
            const QString title =
                account.displayName().value_or(QString()).isEmpty() ? QStringLiteral("@") + account.username()
                                                                     : *account.displayName();
            // The username goes here only when hasName holds. If something waits, its summary
            // follows after a dot, or stands alone when the line is empty: a summary of "2 new"
            // gives "@sam · 2 new" or just "2 new".
            QString line = settings::hasName(account) ? QStringLiteral("@") + account.username() : QString();
            if (hasWaiting) line = line.isEmpty() ? waiting->summary() : line + QStringLiteral(" · ") + waiting->summary();
            const QString username = account.username();
            const QString key = QStringLiteral("account-") + id;
            // Active, waiting and alert are written as 1 or 0. After a switch, the account left
            // behind goes from an ending of 1|0|0 to 0|0|0 if nothing waits for it, so its row is
            // made again with the unchecked mark and a click handler.
            rows.append({key, QStringLiteral("%1|%2|%3|%4|%5").arg(title, line).arg(active).arg(hasWaiting).arg(alert),
                         [=]() -> QWidget* {
                             auto* mark = new IconView(active ? Icon::RadioChecked : Icon::RadioUnchecked, 24,
                                                       &AppColors::primary);
                             mark->setObjectName(active ? QStringLiteral("account-active") : QStringLiteral("account-other"));
                             // The mark is 24 wide and the dot 10, so x 14 puts the dot flush in
                             // the top right corner. The mark is its parent and deletes it.
                             if (hasWaiting) (new WaitingDot(alert, mark))->move(14, 0);
                             auto* row = new LeadRow(mark, title, AppFonts::font(15));
                             row->setObjectName(key);
                             row->setLine(line);
                             auto* out = new GlyphButton(Icon::Logout, QStringLiteral("Sign out"), 40, row);
                             out->setObjectName(key + QStringLiteral("-sign-out"));
                             out->setToolTip(QStringLiteral("Sign out"));
                             out->setColour(&AppColors::muted);
                             row->addTrailing(out);
                             // The button signs out its own account, whether or not that is the
                             // active one. The false says that no pages need closing first,
                             // because the tap came from the hub itself.
                             QObject::connect(out, &QAbstractButton::clicked, row, [hub, alive, id, username] {
                                 runDetached(confirmSignOut(hub, hub, alive, id, username, false), "settings");
                             });
                             row->setProperty("opens", !active);
                             // The active account's row gets no click handler, as there is nothing
                             // to switch to; its sign-out button still works.
                             if (active) {
                                 row->setCursor(Qt::ArrowCursor);
                             } else {
                                 QObject::connect(row, &QAbstractButton::clicked, row, [hub, alive, id] {
                                     runDetached(accountStep(hub, alive, id, false), "settings");
                                 });
                             }
                             return row;
                         }});
        }
        if (accounts.size() < AppState::kMaxAccounts) {
            const QString title = settings::addAccountTitle(int(accounts.size()));
            rows.append({QStringLiteral("settings-add-account"), title, [=]() -> QWidget* {
                             Tile* row = tile(Icon::PersonAdd, title, QString(), QStringLiteral("settings-add-account"));
                             QObject::connect(row, &QAbstractButton::clicked, row, [hub, alive] {
                                 if (hub && alive) push(hub, new WelcomeScreen(*alive, true), QStringLiteral("WelcomeScreen"));
                             });
                             return row;
                         }});
        }
    }

    // 5. The settings.
    rows.append({QStringLiteral("heading-settings"), {}, [] {
                     return static_cast<QWidget*>(new SectionTitle(QStringLiteral("Settings")));
                 }});
    // 6. The administrators' dashboard.
    if (settings::isAdmin(session.user()) && SettingsHooks::adminScreen) {
        QPointer<Session> owner(&session);
        rows.append({QStringLiteral("admin-status"), {}, [=]() -> QWidget* {
                         Tile* row = tile(Icon::Dns, QStringLiteral("Server status"),
                                          QStringLiteral("Admins only: alerts, traffic, disk space"),
                                          QStringLiteral("admin-status"));
                         addTrailingIcon(row, Icon::ChevronRight);
                         QObject::connect(row, &QAbstractButton::clicked, row, [hub, owner] {
                             if (hub && owner && SettingsHooks::adminScreen)
                                 push(hub, SettingsHooks::adminScreen(*owner), QStringLiteral("AdminScreen"));
                         });
                         return row;
                     }});
    }
    // 7. The sections.
    rows.append(section(state, this, QStringLiteral("account"), Icon::Key, QStringLiteral("Account"),
                        QStringLiteral("Your profile, password, recovery phrase, linked devices, phone number"),
                        &SettingsScreen::accountRows));
    rows.append(section(state, this, QStringLiteral("privacy"), Icon::Lock, QStringLiteral("Privacy"),
                        QStringLiteral("Who can reach you, how private new chats are, blocked people"),
                        &SettingsScreen::privacyRows));
    rows.append(section(state, this, QStringLiteral("safety"), Icon::Shield, QStringLiteral("Safety & panic"),
                        QStringLiteral("App lock, hidden chats, panic alarm, trusted contacts"),
                        &SettingsScreen::safetyRows));
    rows.append(section(state, this, QStringLiteral("chats"), Icon::ChatBubbleOutline, QStringLiteral("Chats"),
                        QStringLiteral("Look, text size, threads, backup"), &SettingsScreen::chatsRows));
    rows.append(section(state, this, QStringLiteral("notifications"), Icon::Notifications,
                        QStringLiteral("Notifications"),
                        QStringLiteral("Message previews, getting messages when the app is closed"),
                        &SettingsScreen::notificationsRows));
    // A desktop has no mobile data.
    rows.append(section(state, this, QStringLiteral("storage"), settings_icons::kFolder, QStringLiteral("Storage and data"),
                        QStringLiteral("Downloads and space used"), &SettingsScreen::storageRows));
    // The hook is read at each build of the rows, so one that is set later brings the row in at
    // the next rebuild.
    if (SettingsHooks::invitesScreen) {
        QPointer<Session> owner(&session);
        rows.append({QStringLiteral("invite-friends"), {}, [=]() -> QWidget* {
                         Tile* row = tile(settings_icons::kGift, QStringLiteral("Invite friends"),
                                          QStringLiteral("Share a link by WhatsApp, SMS or anything"),
                                          QStringLiteral("invite-friends"));
                         QObject::connect(row, &QAbstractButton::clicked, row, [hub, owner] {
                             if (hub && owner && SettingsHooks::invitesScreen)
                                 push(hub, SettingsHooks::invitesScreen(*owner), QStringLiteral("InvitesScreen"));
                         });
                         return row;
                     }});
    }
    rows.append(section(state, this, QStringLiteral("help"), settings_icons::kHelp, QStringLiteral("Help"),
                        QStringLiteral("Report a problem, the app's version, the set-up again"),
                        &SettingsScreen::helpRows));
    return rows;
}

// Asks first and then signs the account out behind the busy dialog. The context is used for the
// question only, while the hub is needed after the wait and is therefore a guarded pointer.
QCoro::Task<void> confirmSignOut(QWidget* context, QPointer<QWidget> hub, AppState* state, QString accountId,
                                 QString username, bool popFirst) {
    if (!context || !state) co_return;
    QPointer<AppState> alive(state);
    QCoro::Task<bool> asking = confirm(context, settings::signOutTitle(username), QString::fromUtf8(settings::kSignOutText),
                                       ConfirmOptions{.yes = QStringLiteral("Sign out"), .danger = true});
    const bool yes = co_await std::move(asking);
    // The hub or the state may have gone while the question was open; then nothing is signed out,
    // even after a yes.
    if (!yes || !hub || !alive) co_return;
    if (popFirst)
        if (Navigator* navigator = Navigator::of(hub)) {
            // Back to the page that holds the hub, the settings pages above it closed.
            Route* home = navigator->routeOf(hub);
            // The pages are closed before the sign-out starts, so the hub is the page on show when
            // the busy dialog comes up, and no section page is left open over it afterwards.
            navigator->popUntil([home](Route* route) { return route == home; });
        }
    QCoro::Task<void> leaving = accountStep(hub, alive, std::move(accountId), true);
    co_await std::move(leaving);
}
