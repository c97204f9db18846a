/*
 * Builds the page that picks who sees a status and the settings tile that sums the choice up, and
 * hands both to the pages that open them. The screen edits its own copies of the mode and of the
 * two id sets; each click changes a copy and redraws, and save() passes them to the session. On
 * opening it shows what the session already holds, then refreshes and copies again. The tile reads
 * only the session, so edits that were not saved never reach its label.
 */
#include "ui/status/status_audience.h"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "core/app/app_state.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/settings/settings_screen.h"
#include "ui/status/status_composer.h"
#include "ui/status/status_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

const QString kTitle = QStringLiteral("Who sees my status");

struct ModeText {
    const char* mode;
    const char* title;
    const char* line;
};

// The order here is the order of the radio tiles. The mode strings are compared by value in
// statusAudienceLabel(), toggle() and redraw(), so a changed spelling must be changed there too.
constexpr ModeText kModes[] = {
    {"contacts", "My contacts", "Everyone you have a 1:1 chat with"},
    {"except", "My contacts except...", "Tick the people to leave out"},
    {"only", "Only share with...", "Tick just the people who should see it"},
};

}  // namespace

// Modes other than "only" and "except" read as "My contacts". The number is the size of the stored
// set: one id gives "Only share with 1 person", none gives "Only share with 0 people".
QString statusAudienceLabel(const Session& session) {
    const QString& mode = session.statusMode();
    if (mode == QLatin1String("only")) {
        const qsizetype n = session.statusInclude().size();
        return QStringLiteral("Only share with %1 %2").arg(n).arg(n == 1 ? QStringLiteral("person") : QStringLiteral("people"));
    }
    if (mode == QLatin1String("except"))
        return QStringLiteral("My contacts except %1").arg(session.statusExclude().size());
    return QStringLiteral("My contacts");
}

StatusAudienceScreen::StatusAudienceScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("status-who-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(kTitle, true, this);
    auto* done = new TextButton(QStringLiteral("Done"), bar);
    done->setObjectName(QStringLiteral("status-who-done"));
    bar->addAction(done);
    // Back closes the route with an empty result and stores nothing; save() closes it with true.
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    connect(done, &QPushButton::clicked, this, [this] { runDetached(save(), "status"); });
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const ModeText& text : kModes) {
        const QString mode = QString::fromLatin1(text.mode);
        auto* tile = new RadioTile(QString::fromUtf8(text.title), QString::fromUtf8(text.line), false);
        tile->setObjectName(QStringLiteral("status-who-") + mode);
        connect(tile, &QAbstractButton::clicked, this, [this, mode] { choose(mode); });
        layout->addWidget(tile);
        m_modes.append({mode, tile});
    }
    auto* note = new TextLabel(QStringLiteral("Changes apply to statuses you post from now on."), AppFonts::small(),
                               [] { return AppColors::muted(); });
    note->setObjectName(QStringLiteral("status-who-note"));
    note->setWordWrap(true);
    note->setContentsMargins(16, 8, 16, 12);
    layout->addWidget(note);
    auto* people = new QWidget;
    m_people = new QVBoxLayout(people);
    // The tick boxes line up with the radio marks above them.
    m_people->setContentsMargins(21, 0, 16, 0);
    m_people->setSpacing(6);
    layout->addWidget(people);
    layout->addStretch(1);
    outer->addWidget(scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 16, .top = 8})), 1);

    // Needs the radio tiles and the m_people layout made above. The session's present values fill
    // the page at once, without waiting for refresh().
    copyFromSession();
    redraw();
    runDetached(refresh(), "status");
}

void StatusAudienceScreen::copyFromSession() {
    if (!m_session) return;
    m_mode = m_session->statusMode();
    m_except = m_session->statusExclude();
    m_only = m_session->statusInclude();
}

QCoro::Task<void> StatusAudienceScreen::refresh() {
    QPointer<StatusAudienceScreen> self(this);
    if (!m_session) co_return;
    QCoro::Task<void> refreshing = m_session->refreshStatusAudience();
    co_await std::move(refreshing);
    // A click made during the wait wins: with m_changed set, the refreshed values must not
    // overwrite what the user has just picked.
    if (!self || m_changed) co_return;
    copyFromSession();
    redraw();
}

QList<StatusAudienceScreen::Person> StatusAudienceScreen::people() const {
    QList<Person> out;
    if (!m_session) return out;
    QSet<qint64> seen;
    for (const ChatInfo& chat : m_session->statusContacts()) {
        const std::optional<qint64> id = Session::personIdOf(chat);
        // Chats without a person id are left out, as there would be nothing to store for a tick.
        if (!id || seen.contains(*id)) continue;
        seen.insert(*id);
        out.append(Person{*id, chat.personName()});
    }
    // Compared in lower case, so "anna" comes before "Bob". The sort is stable: people whose names
    // are equal keep the order of statusContacts() and do not swap places between redraws.
    std::stable_sort(out.begin(), out.end(),
                     [](const Person& a, const Person& b) { return a.name.toLower() < b.name.toLower(); });
    return out;
}

// The two sets stay as they are, so switching from "except" to "only" and back finds the earlier
// ticks again.
void StatusAudienceScreen::choose(const QString& mode) {
    m_mode = mode;
    m_changed = true;
    redraw();
}

void StatusAudienceScreen::toggle(qint64 personId) {
    // Each mode edits its own set. In "contacts" there is none, so the call changes nothing and
    // does not count as a change by the user.
    QSet<qint64>* set = m_mode == QLatin1String("except") ? &m_except : m_mode == QLatin1String("only") ? &m_only : nullptr;
    if (!set) return;
    if (set->contains(personId)) set->remove(personId);
    else set->insert(personId);
    m_changed = true;
    redraw();
}

QCoro::Task<void> StatusAudienceScreen::save() {
    QPointer<StatusAudienceScreen> self(this);
    if (!m_session || m_saving) co_return;
    m_saving = true;
    // Both sets go along whatever the mode is, so ticks made under the other mode are handed over
    // too.
    QCoro::Task<void> storing = m_session->setStatusAudience(m_mode, m_except, m_only);
    co_await std::move(storing);
    if (!self) co_return;
    m_saving = false;
    emit saved();
    Navigator::closeRouteOf(this, true);
}

void StatusAudienceScreen::redraw() {
    for (const auto& [mode, tile] : m_modes) tile->setChosen(mode == m_mode);
    // The rows go before the early return below, so that changing to "My contacts" also takes the
    // list away.
    clearRows(m_people);
    if (m_mode != QLatin1String("except") && m_mode != QLatin1String("only")) return;
    m_people->addWidget(new Divider);
    const QList<Person> everyone = people();
    if (everyone.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("No 1:1 chats yet"), AppFonts::body(), [] { return AppColors::muted(); });
        none->setObjectName(QStringLiteral("status-who-nobody"));
        none->setContentsMargins(0, 12, 0, 12);
        m_people->addWidget(none);
        return;
    }
    // The same tick means opposite things: left out under "except", let in under "only".
    const QSet<qint64>& ticked = m_mode == QLatin1String("except") ? m_except : m_only;
    for (const Person& person : everyone) {
        auto* row = new CheckRow(person.name);
        row->setObjectName(QStringLiteral("status-who-person-%1").arg(person.id));
        row->setChecked(ticked.contains(person.id));
        const qint64 id = person.id;
        connect(row, &QAbstractButton::clicked, this, [this, id] { toggle(id); });
        m_people->addWidget(row);
    }
}

StatusAudienceTile::StatusAudienceTile(Session& session, QWidget* parent)
    : Tile(status_icons::kVisibility, kTitle, statusAudienceLabel(session), parent), m_session(&session) {
    setObjectName(QStringLiteral("settings-status-who"));
    connect(&session, &Session::changed, this, [this] {
        if (m_session) set(status_icons::kVisibility, kTitle, statusAudienceLabel(*m_session));
    });
    connect(this, &QAbstractButton::clicked, this, [this] { runDetached(open(), "status"); });
    runDetached(session.refreshStatusAudience(), "status");
}

QCoro::Task<void> StatusAudienceTile::open() {
    QPointer<StatusAudienceTile> self(this);
    if (!m_session) co_return;
    QCoro::Task<void> showing = showStatusAudience(this, *m_session);
    co_await std::move(showing);
    // Read again from the session once the screen has closed, so the label is right even if no
    // change signal came.
    if (self && m_session) set(status_icons::kVisibility, kTitle, statusAudienceLabel(*m_session));
}

QCoro::Task<void> showStatusAudience(QWidget* context, Session& session) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    QCoro::Task<QVariant> shown = root->pushForResult(new StatusAudienceScreen(session), QStringLiteral("StatusAudienceScreen"));
    co_await std::move(shown);
}

// While StatusComposer::audienceScreen is empty, the composer's audience sentence cannot be
// clicked, so this has to run before that page is shown.
void installStatusAudience() {
    SettingsHooks::statusAudienceTile = [](Session& session) -> QWidget* { return new StatusAudienceTile(session); };
    StatusComposer::audienceScreen = [](Session& session) -> QWidget* { return new StatusAudienceScreen(session); };
}
