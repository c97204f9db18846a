/*
 * Lets the user choose who sees the last-seen time and photo, who may add them to groups, and
 * whether read receipts are sent. The session holds the values in force: a tap starts a request,
 * and the controls are drawn again from the session when it ends, whether it succeeded or not.
 * Three of the settings share one path, which sends the value and then writes it into the
 * session's user record; the photo goes through the session's own call. Session::changed also
 * triggers a redraw.
 */
#include "ui/chats/who_can_screen.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/bug_log.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/top_bar.h"

namespace {

// A missing or malformed user becomes an empty object, so the readers below fall back to their
// defaults without checks of their own.
Json recordOf(const Session& session) {
    const std::optional<Json>& user = session.user();
    return user && user->is_object() ? *user : Json::object();
}

// `value` is compared with the stored setting and sent in the request, so it must match the
// server's spelling; the other two are only shown.
struct Option {
    const char* value;
    const char* title;
    const char* line;
};

constexpr Option kLastSeen[] = {
    {"everyone", "Everyone", "Anyone in a chat with you."},
    {"contacts", "My contacts", "People you have a 1:1 chat with."},
    {"nobody", "Nobody", "Nobody sees when you were last here."},
};
constexpr Option kPhoto[] = {
    {"everyone", "Everyone", "Anyone who finds you."},
    {"contacts", "My contacts", "People you chat with. Others see your initials."},
    {"nobody", "Nobody", "Everyone sees your initials."},
};
constexpr Option kGroups[] = {
    {"everyone", "Everyone", "People you already chat with add you straight away."},
    {"contacts", "My contacts", "Anyone else sends you an invite to accept."},
};

// A session that has gone is reported as being offline, so the request fails instead of seeming to
// succeed.
QCoro::Task<void> putPrivacy(QPointer<Session> session, Json body) {
    if (!session) throw ApiException::offline();
    co_await session->api().put(QStringLiteral("/me/privacy"), std::move(body));
}

QCoro::Task<void> putPhoto(QPointer<Session> session, QString value) {
    if (!session) throw ApiException::offline();
    co_await session->setAvatarVisibility(std::move(value));
}

}  // namespace

WhoCanScreen::WhoCanScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("whocan-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QString::fromUtf8(kTitle), true, this);
    connect(bar, &TopBar::back, this, [this] {
        // Either lookup can give null, in which case there is no route to close.
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
    });
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Used only inside this constructor, so capturing by reference is fine here. The click
    // handlers live on with their tiles and therefore copy the setting and the value.
    const auto section = [&](const QString& title, const QString& setting, const auto& options) {
        layout->addSpacing(8);
        layout->addWidget(new SectionTitle(title));
        for (const Option& option : options) {
            // Starts unchosen; the redraw() at the end of the constructor marks the current
            // option.
            auto* tile = new RadioTile(QString::fromUtf8(option.title), QString::fromUtf8(option.line), false);
            const QString value = QString::fromUtf8(option.value);
            tile->setObjectName(QStringLiteral("whocan-%1-%2").arg(setting, value));
            connect(tile, &QAbstractButton::clicked, this, [this, setting, value] {
                if (!m_session) return;
                if (setting == QLatin1String("last-seen")) BugLog::runUncaught(setLastSeen(value));
                if (setting == QLatin1String("photo")) BugLog::runUncaught(setPhoto(value));
                if (setting == QLatin1String("groups")) BugLog::runUncaught(setGroups(value));
            });
            layout->addWidget(tile);
            // redraw() walks this list to mark the tiles, so a tile left out would never show as
            // chosen.
            m_choices.append({tile, setting, value});
        }
    };
    section(QStringLiteral("Last seen and online"), QStringLiteral("last-seen"), kLastSeen);
    section(QStringLiteral("Profile photo"), QStringLiteral("photo"), kPhoto);
    section(QStringLiteral("Who can add me to groups"), QStringLiteral("groups"), kGroups);

    layout->addSpacing(8);
    layout->addWidget(new SectionTitle(QStringLiteral("Read receipts")));
    m_receipts = new SwitchTile(Icon::MarkChatRead, QStringLiteral("Send read receipts"), QString::fromUtf8(kReceiptsOn),
                                true);
    m_receipts->setObjectName(QStringLiteral("whocan-read-receipts"));
    connect(m_receipts, &SwitchTile::toggledByUser, this, [this](bool on) {
        // The switch shows the stored value until the server took the new one.
        m_receipts->setOn(!on);
        BugLog::runUncaught(setReadReceipts(on));
    });
    layout->addWidget(m_receipts);

    layout->addSpacing(8);
    layout->addWidget(new SectionTitle(QStringLiteral("Who can call me")));
    // A statement, not a choice: there is nothing to pick here.
    auto* calls = new FactRow(Icon::Phone, QStringLiteral("My contacts"),
                              QStringLiteral("Calls from people you haven't accepted a chat with don't ring. They show "
                                             "as missed, with a note."));
    calls->setObjectName(QStringLiteral("whocan-calls"));
    layout->addWidget(calls);

    outer->addWidget(scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 16, .top = 8})), 1);
    connect(&session, &Session::changed, this, [this] { redraw(); });
    // Needs all tiles and the switch to exist, so it runs last.
    redraw();
}

QString WhoCanScreen::lastSeen(const Session& session) {
    // A record without the setting reads as "contacts", and the page then marks that option.
    return json::optString(recordOf(session), "last_seen_visibility").value_or(QStringLiteral("contacts"));
}

QString WhoCanScreen::groupsFrom(const Session& session) {
    return json::optString(recordOf(session), "groups_from").value_or(QStringLiteral("contacts"));
}

bool WhoCanScreen::readReceipts(const Session& session) {
    const Json record = recordOf(session);
    const Json* value = json::find(record, "read_receipts");
    // Only an explicit false turns receipts off. A missing key, a null or a value of another type,
    // such as the string "false", counts as on.
    return !(value && value->is_boolean() && !value->get<bool>());
}

void WhoCanScreen::redraw() {
    if (!m_session) return;
    const QString lastSeenNow = lastSeen(*m_session);
    const QString photoNow = m_session->myAvatarVisibility();
    const QString groupsNow = groupsFrom(*m_session);
    for (const Choice& choice : m_choices) {
        // The last branch takes whatever is neither "last-seen" nor "photo", so a further section
        // would need a case of its own here and in the click handler.
        const QString& current = choice.setting == QLatin1String("last-seen") ? lastSeenNow
                                 : choice.setting == QLatin1String("photo")   ? photoNow
                                                                              : groupsNow;
        choice.tile->setChosen(choice.value == current);
    }
    const bool on = readReceipts(*m_session);
    m_receipts->setOn(on);
    m_receipts->set(Icon::MarkChatRead, QStringLiteral("Send read receipts"),
                    QString::fromUtf8(on ? kReceiptsOn : kReceiptsOff));
}

QCoro::Task<void> WhoCanScreen::setLastSeen(QString value) {
    // Tapping the option already in force sends nothing.
    if (!m_session || lastSeen(*m_session) == value) co_return;
    // The request and the user record name this setting differently, so both keys are passed.
    co_await change(QStringLiteral("last_seen"), QStringLiteral("last_seen_visibility"), Json(value));
}

QCoro::Task<void> WhoCanScreen::setGroups(QString value) {
    if (!m_session || groupsFrom(*m_session) == value) co_return;
    co_await change(QStringLiteral("groups"), QStringLiteral("groups_from"), Json(value));
}

QCoro::Task<void> WhoCanScreen::setReadReceipts(bool on) {
    // Compares with the session's record and not with the switch, which has already been set back
    // when this runs.
    if (!m_session || readReceipts(*m_session) == on) co_return;
    co_await change(QStringLiteral("read_receipts"), QStringLiteral("read_receipts"), Json(on));
}

// Does not use change(): the session makes the request itself, and redraw() then asks it for the
// value in force.
QCoro::Task<void> WhoCanScreen::setPhoto(QString value) {
    if (!m_session || m_session->myAvatarVisibility() == value) co_return;
    QPointer<WhoCanScreen> self(this);
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<void>()> action = [session, value] { return putPhoto(session, value); };
    co_await busy(this, std::move(action));
    if (self) self->redraw();
}

// Sends one setting and, once that is done, stores it under the record's own key. For "nobody" as
// last seen, the body is {"last_seen": "nobody"} and the record gets "last_seen_visibility":
// "nobody". After a failure the record stays as it was, and the redraw shows the old value again.
QCoro::Task<void> WhoCanScreen::change(QString requestKey, QString recordKey, Json value) {
    QPointer<WhoCanScreen> self(this);
    QPointer<Session> session = m_session;
    Json body = Json::object();
    body[requestKey.toStdString()] = value;
    // Captures copies and no `this`, so the request does not depend on the page staying open.
    std::function<QCoro::Task<void>()> action = [session, body] { return putPrivacy(session, body); };
    const bool done = co_await busy(this, std::move(action));
    // Tests the session and not the page: the new value is recorded even if the page was closed
    // during the request.
    if (done && session) {
        // A copy with the new value; the session's other listeners are not told.
        Json record = recordOf(*session);
        record[recordKey.toStdString()] = value;
        session->setUser(std::move(record));
    }
    // Called directly, as storing the record does not lead to a redraw by itself.
    if (self) self->redraw();
}

QWidget* makeWhoCanPage(Session& session) {
    // Made without a parent, so the caller has to place it or delete it.
    return new WhoCanScreen(session);
}
