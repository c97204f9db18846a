// The Privacy page of the settings and its Advanced page: strict mode, the check-up, who sees what and who
// can reach the user, how new chats start, status views, link previews, ringing and relayed calls.
#include <QPointer>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/policy.h"
#include "core/settings/privacy_rules.h"
#include "ui/chats/who_can_screen.h"
#include "ui/kit/common.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/tiles.h"
#include "ui/settings/privacy_checkup.h"
#include "ui/settings/safety_screen.h"
#include "ui/settings/section_rows.h"
#include "ui/settings/settings_screen.h"

namespace {

// The question set() asks before turning strict mode on. It has to tell the same story as
// writeAll(): a setting added to or dropped from the writes there needs its sentence changed here.
// The closing promise holds because writeAll() stores no setting that belongs to a single chat.
constexpr const char* kStrictText =
    "New chats start as Ghost (no ticks, no activity), you view statuses without being listed, nobody sees your "
    "photo, and notifications say just \"New message\". Calls always go through our relay, and callers just see "
    "\"Calling\" until you answer. Read receipts go off, and nobody sees when you're online or were last here. "
    "The chats you have keep their own settings.";

// "Strict mode": on only while all eight of its settings hold their most private values; turning it on or
// off writes them one after the other.
class StrictModeTile : public SwitchTile {
public:
    // Starts off and disabled, because m_preset is still empty at the first refresh(). The
    // detached readPreset() then fills it in and refreshes again, which enables the switch.
    explicit StrictModeTile(AppState& state)
        : SwitchTile(Icon::Shield, QStringLiteral("Strict mode"), QStringLiteral("The most private settings, all at once"),
                     false),
          m_state(&state) {
        setObjectName(QStringLiteral("strict-mode"));
        // The user's tap has already moved the switch, so refresh() first moves it back to the
        // stored state. If the question is declined or a write fails, there is then nothing to
        // undo.
        connect(this, &SwitchTile::toggledByUser, this, [this](bool on) {
            // The switch shows the settings as they are until the writes are done.
            refresh();
            if (m_preset) runDetached(set(QPointer<StrictModeTile>(this), on), "settings");
        });
        refresh();
        runDetached(readPreset(QPointer<StrictModeTile>(this)), "settings");
    }

    // Gathers the inputs afresh on each call, so a change made elsewhere, such as in the relay or
    // status view rows, counts at the next refresh(). The decision itself is left to
    // settings::strictOn(). With no session the answer is off.
    bool on() const {
        Session* session = m_state ? m_state->session() : nullptr;
        if (!session) return false;
        settings::StrictInputs inputs;
        // The one input that is not read live: it is the copy from the last readPreset(), so a
        // preset changed elsewhere counts here only after another read.
        inputs.defaultPreset = m_preset;
        inputs.statusViews = session->sendsStatusViews();
        inputs.avatarVisibility = session->myAvatarVisibility();
        inputs.notifPreview = m_state->notifPreview();
        inputs.ringVisible = session->ringVisible();
        inputs.relayCalls = session->relayCalls();
        inputs.user = session->user();
        return settings::strictOn(inputs);
    }
    // Safe to call at any time, since it only reads state. Until the preset is known the tile
    // stays disabled and off, because on() cannot be judged with one input missing.
    void refresh() {
        toggle()->setEnabled(m_preset.has_value());
        setEnabled(m_preset.has_value());
        setOn(m_preset && on());
    }

private:
    // Static, with a guarded pointer instead of this: the page may delete the tile while the read
    // is under way. That is why self is tested again after the wait, before any member is touched.
    static QCoro::Task<void> readPreset(QPointer<StrictModeTile> self) {
        if (!self || !self->m_state || !self->m_state->session()) co_return;
        QCoro::Task<QString> reading = self->m_state->session()->defaultPreset();
        const QString preset = co_await std::move(reading);
        if (!self) co_return;
        self->m_preset = preset;
        self->refresh();
    }

    // Takes the state and the session but not the tile, so the writes carry on when the user
    // leaves the page. They run strictly in turn and nothing is rolled back: if the fourth fails,
    // the first three stay stored and the later ones are not tried.
    static QCoro::Task<void> writeAll(QPointer<AppState> state, QPointer<Session> session, bool on) {
        // Run before each step and after the last wait, since either object may go away during any
        // of them. Throwing ends the sequence, so no later line uses a dead pointer.
        const auto alive = [&] {
            if (!state || !session || session->disposed()) throw ApiException::offline();
        };
        alive();
        // Turning off does not bring back what was set before; it writes fixed values. A photo
        // that was already hidden from everybody before strict mode went on is shown to contacts
        // after it goes off.
        QCoro::Task<void> photo = session->setAvatarVisibility(on ? QStringLiteral("nobody") : QStringLiteral("contacts"));
        co_await std::move(photo);
        alive();
        QCoro::Task<void> preset = session->setDefaultPreset(on ? QStringLiteral("ghost") : QStringLiteral("standard"));
        co_await std::move(preset);
        alive();
        // The flag is the reverse of strict mode: on = true stores false here, as it does for the
        // notification previews and the read receipts below. Only the relay setting takes on as it
        // is.
        QCoro::Task<void> views = session->setSendsStatusViews(!on);
        co_await std::move(views);
        alive();
        QCoro::Task<void> previews = state->setNotifPreview(!on);
        co_await std::move(previews);
        alive();
        // Written only when turning on. Turning strict mode off leaves ringing hidden, and the
        // user shows it again with the "ring-visible" switch on the Advanced page.
        if (on) {
            QCoro::Task<void> ring = session->setRingVisible(false);
            co_await std::move(ring);
            alive();
        }
        QCoro::Task<void> relay = session->setRelayCalls(on);
        co_await std::move(relay);
        alive();
        // The last two of the eight settings go to the server in one request. With on = true the
        // body is read_receipts false and last_seen "nobody"; with on = false it is true and
        // "contacts".
        Json body = Json::object();
        body["read_receipts"] = !on;
        body["last_seen"] = on ? "nobody" : "contacts";
        QCoro::Task<Json> sending = session->api().put(QStringLiteral("/me/privacy"), body);
        co_await std::move(sending);
        alive();
        // The session's copy of the user is updated only after the request went through, because
        // on() reads it and would otherwise still see the old values. The copy keeps the user's
        // other fields; without a usable user it starts from an empty object.
        Json user = session->user() && session->user()->is_object() ? *session->user() : Json::object();
        user["read_receipts"] = body["read_receipts"];
        // The key differs between the two: the request says last_seen, the user object
        // last_seen_visibility.
        user["last_seen_visibility"] = body["last_seen"];
        session->setUser(std::move(user));
    }

    // The whole course of one tap: ask (only when turning on), write everything under busy(), then
    // read the preset again so that the switch settles on the real state.
    static QCoro::Task<void> set(QPointer<StrictModeTile> self, bool on) {
        if (!self || !self->m_state) co_return;
        if (on) {
            QCoro::Task<bool> asking = confirm(self, QStringLiteral("Turn on strict mode?"), QString::fromUtf8(kStrictText),
                                               ConfirmOptions{.yes = QStringLiteral("Turn on")});
            const bool yes = co_await std::move(asking);
            // The tile may have been deleted while the question was open, so self is checked along
            // with the answer.
            if (!yes || !self) co_return;
        }
        QPointer<AppState> state = self->m_state;
        QPointer<Session> session = state ? state->session() : nullptr;
        if (!session) co_return;
        // The lambda only starts writeAll(), which takes its arguments by value. The running task
        // therefore holds its own pointers and does not depend on this lambda or on the tile
        // staying alive.
        std::function<QCoro::Task<void>()> action = [state, session, on] { return writeAll(state, session, on); };
        QCoro::Task<bool> running = busy(self, std::move(action));
        co_await std::move(running);
        // Whatever went through, the switch shows the settings as they now are.
        if (!self) co_return;
        // The result of busy() is not looked at; this read decides what is shown. After a run that
        // stopped halfway, on() finds some settings not strict and the switch stays off.
        QCoro::Task<void> reading = readPreset(self);
        co_await std::move(reading);
    }

    QPointer<AppState> m_state;
    std::optional<QString> m_preset;
};

// "New chats start as": the preset new chats get, chosen from standard, private and ghost.
class DefaultPrivacyTile : public Tile {
public:
    // Shows the line for "standard" until read() brings the stored preset.
    explicit DefaultPrivacyTile(Session& session)
        : Tile(Icon::Tune, QStringLiteral("New chats start as"), settings::presetLine(QStringLiteral("standard"))),
          m_session(&session) {
        setObjectName(QStringLiteral("default-privacy"));
        addTrailingIcon(this, Icon::ChevronRight);
        connect(this, &QAbstractButton::clicked, this, [this] { runDetached(pick(QPointer<DefaultPrivacyTile>(this)), "settings"); });
        // Strict mode and the check-up store the preset too: the row shows what is stored, whoever stored it.
        connect(&session, &Session::defaultPresetChanged, this, [this](const QString& preset) { show(preset); });
        runDetached(read(QPointer<DefaultPrivacyTile>(this)), "settings");
    }
    const QString& preset() const { return m_preset; }

private:
    // The one place that changes m_preset after construction, so the text on the row and the
    // choice that pick() offers as current stay the same.
    void show(const QString& preset) {
        m_preset = preset;
        set(Icon::Tune, QStringLiteral("New chats start as"), settings::presetLine(preset));
    }
    static QCoro::Task<void> read(QPointer<DefaultPrivacyTile> self) {
        if (!self || !self->m_session) co_return;
        QCoro::Task<QString> reading = self->m_session->defaultPreset();
        const QString preset = co_await std::move(reading);
        if (self) self->show(preset);
    }
    static QCoro::Task<void> pick(QPointer<DefaultPrivacyTile> self) {
        if (!self) co_return;
        // The first string of each choice is the value that gets stored, and presetLine() is given
        // the same value. These have to match the names writeAll() uses, "ghost" and "standard".
        const QList<SettingsChoice> choices{
            {QStringLiteral("standard"), QStringLiteral("Standard: read ticks, typing, online"), Icon::ChatBubbleOutline},
            {QStringLiteral("private"), QStringLiteral("Private: delivered only, activity hidden"), Icon::Lock},
            {QStringLiteral("ghost"), QStringLiteral("Ghost: no ticks, no activity at all"), Icon::VisibilityOff},
        };
        QCoro::Task<std::optional<QString>> asking =
            SettingsScreen::pick(self, QStringLiteral("New chats start as"), self->m_preset, choices);
        const std::optional<QString> picked = co_await std::move(asking);
        // No value means that nothing was chosen, and the stored preset stays. The session is
        // checked again too, as it may have ended while the list was open.
        if (!picked || !self || !self->m_session) co_return;
        QCoro::Task<void> storing = self->m_session->setDefaultPreset(*picked);
        co_await std::move(storing);
        // Reached only when storing did not throw, so a failed write leaves the old preset on the
        // row.
        if (self) self->show(*picked);
    }

    QPointer<Session> m_session;
    QString m_preset = QStringLiteral("standard");
};

// Stand in for the session's own tasks when the session is gone by the time the link preview
// switch reads or writes. Both finish at once; the read then answers on, and the write changes
// nothing.
QCoro::Task<bool> readsOn() { co_return true; }
QCoro::Task<void> nothing() { co_return; }

// A tile that opens a screen over the page; make is asked when tapped.
SettingsRow opensScreen(SettingsPage& page, const QString& key, Icon icon, const QString& title, const QString& line,
                        std::function<QWidget*(SettingsPage& from)> make, const QString& route) {
    // The row's click handler can outlive the page it was made for, so it holds the page weakly.
    // It also requires a session before calling make, because some of the makers dereference
    // from.session() without a check.
    QPointer<SettingsPage> from(&page);
    return {key, title + line, [=]() -> QWidget* {
                auto* row = new Tile(icon, title, line);
                row->setObjectName(key);
                addTrailingIcon(row, Icon::ChevronRight);
                QObject::connect(row, &QAbstractButton::clicked, row, [from, make, route] {
                    if (from && from->session()) SettingsScreen::push(from, make(*from), route);
                });
                return row;
            }};
}

// A switch over one of the session's flags, shown again on every rebuild of the page.
SettingsRow sessionSwitch(SettingsPage& page, const QString& key, Icon icon, const QString& title,
                          std::function<QString(bool on)> line, std::function<bool(const Session&)> read,
                          std::function<QCoro::Task<void>(Session&, bool)> write) {
    // The callbacks are kept and run long after this function returns, so they hold the session
    // weakly. Once it is gone, refresh leaves the row as it was and a tap writes nothing.
    QPointer<Session> owner(page.session());
    auto refresh = [owner, icon, title, line, read](QWidget* widget) {
        if (!owner) return;
        // The cast is unchecked: refresh must be given only the widget that this row's own factory
        // below made.
        auto* row = static_cast<SwitchTile*>(widget);
        const bool on = read(*owner);
        // The line is set along with the switch because it may depend on the value, as it does for
        // "status-views".
        row->set(icon, title, line(on));
        row->setOn(on);
    };
    return {key, {}, [=]() -> QWidget* {
                const bool on = owner && read(*owner);
                auto* row = new SwitchTile(icon, title, line(on), on);
                row->setObjectName(key);
                QObject::connect(row, &SwitchTile::toggledByUser, row, [row, owner, write, refresh](bool value) {
                    // Moves the switch back to the session's value before the write starts. It
                    // shows the new value at a later refresh, once read() returns it, so a failed
                    // write does not leave a wrong position behind.
                    refresh(row);
                    if (owner) runDetached(write(*owner, value), "settings");
                });
                return row;
            },
            refresh};
}

// Handed by address to the SettingsPage that the "Advanced" row opens, so its signature has to
// stay the same as that of privacyRows().
SettingsRows advancedRows(SettingsPage& page) {
    QPointer<Session> owner(page.session());
    SettingsRows rows;
    // Read once when shown; a change is stored, then shown.
    rows.append({QStringLiteral("link-previews"), {}, [owner]() -> QWidget* {
                     // The factory has to return a widget in any case, so an empty one takes the
                     // row's place when the session is gone. The factories in privacyRows() do the
                     // same.
                     if (!owner) return new QWidget;
                     auto* row = new StoredSwitchTile(
                         Icon::Link, QStringLiteral("Link previews"),
                         QStringLiteral("Made on this device when you send a link: the site sees this device visit it. "
                                        "Our server never sees the link."),
                         [owner]() -> QCoro::Task<bool> { return owner ? owner->linkPreviewsOn() : readsOn(); },
                         [owner](bool on) -> QCoro::Task<void> { return owner ? owner->setLinkPreviews(on) : nothing(); });
                     row->setObjectName(QStringLiteral("link-previews"));
                     return row;
                 }});
    rows.append(sessionSwitch(
        page, QStringLiteral("ring-visible"), Icon::RingVolume, QStringLiteral("Let callers see when this device is ringing"),
        [](bool) { return QStringLiteral("Off: they see \"Calling…\" until you answer, so they can't tell this device is on"); },
        [](const Session& session) { return session.ringVisible(); },
        [](Session& session, bool on) { return session.setRingVisible(on); }));
    rows.append(sessionSwitch(
        page, QStringLiteral("relay-calls"), Icon::Public, QStringLiteral("Always relay calls"),
        [](bool) { return QStringLiteral("Hides your network address from the other caller. Calls may connect a little slower."); },
        [](const Session& session) { return session.relayCalls(); },
        [](Session& session, bool on) { return session.setRelayCalls(on); }));
    return rows;
}

}  // namespace

SettingsRows SettingsScreen::privacyRows(SettingsPage& page) {
    // The factories below run later than this function, so they capture these guarded pointers and
    // not the page reference.
    QPointer<AppState> alive(&page.state());
    QPointer<Session> owner(page.session());
    QPointer<SettingsPage> from(&page);
    SettingsRows rows;
    rows.append({QStringLiteral("strict-mode"), {},
                 [alive]() -> QWidget* { return alive ? static_cast<QWidget*>(new StrictModeTile(*alive)) : new QWidget; },
                 [](QWidget* row) { static_cast<StrictModeTile*>(row)->refresh(); }});
    rows.append(opensScreen(page, QStringLiteral("privacy-checkup"), Icon::Checklist, QStringLiteral("Privacy check-up"),
                            QStringLiteral("Four short steps through the main settings"),
                            [](SettingsPage& from) { return new PrivacyCheckupScreen(from.state()); },
                            QStringLiteral("PrivacyCheckupScreen")));
    rows.append(opensScreen(page, QStringLiteral("settings-who-can"), Icon::AccessTime, QStringLiteral("Last seen, photo and calls"),
                            QStringLiteral("Who sees you online, your photo, who can call you or add you to groups"),
                            [](SettingsPage& from) { return makeWhoCanPage(*from.session()); }, QStringLiteral("WhoCanScreen")));
    rows.append(opensScreen(page, QStringLiteral("settings-reach"), Icon::PersonOff, QStringLiteral("Who can reach you"),
                            QStringLiteral("Contact PIN, contact link, blocked people"),
                            [](SettingsPage& from) { return new SafetyScreen(*from.session()); }, QStringLiteral("SafetyScreen")));
    rows.append({QStringLiteral("default-privacy"), {}, [owner]() -> QWidget* {
                     return owner ? static_cast<QWidget*>(new DefaultPrivacyTile(*owner)) : new QWidget;
                 }});
    // Without the hook there is no row at all. It is tested again inside the factory, since that
    // runs later and calling an empty hook would fail.
    if (SettingsHooks::statusAudienceTile)
        rows.append({QStringLiteral("status-audience"), {}, [owner]() -> QWidget* {
                         return owner && SettingsHooks::statusAudienceTile ? SettingsHooks::statusAudienceTile(*owner)
                                                                           : new QWidget;
                     }});
    rows.append(sessionSwitch(
        page, QStringLiteral("status-views"), Icon::CheckCircleOutline, QStringLiteral("Let people see I viewed their status"),
        [](bool on) {
            return on ? QStringLiteral("On: they see your name in their viewers")
                      : QStringLiteral("Off: you view statuses without being listed");
        },
        [](const Session& session) { return session.sendsStatusViews(); },
        [](Session& session, bool on) { return session.setSendsStatusViews(on); }));
    rows.append({QStringLiteral("privacy-advanced"), {}, [alive, from]() -> QWidget* {
                     auto* row = new Tile(Icon::Settings, QStringLiteral("Advanced"),
                                          QStringLiteral("Link previews, ringing, relayed calls"));
                     row->setObjectName(QStringLiteral("privacy-advanced"));
                     addTrailingIcon(row, Icon::ChevronRight);
                     QObject::connect(row, &QAbstractButton::clicked, row, [alive, from] {
                         // Both are needed: the state to build the new page, and the current page
                         // for its hub and as the place to push from.
                         if (!alive || !from) return;
                         auto* advanced = new SettingsPage(*alive, QStringLiteral("Advanced"), &advancedRows, from->hub());
                         advanced->setObjectName(QStringLiteral("settings-page-privacy-advanced"));
                         SettingsScreen::push(from, advanced, QStringLiteral("settings-privacy-advanced"));
                     });
                     return row;
                 }});
    return rows;
}
