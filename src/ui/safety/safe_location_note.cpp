/*
 * Shows a card naming the contacts who will now see where the user is, and clears it when the user
 * clicks OK. A new note draws what the per-session table already holds, then asks the server
 * unless the table says that was done. Names go into the table, whose changed() signal makes each
 * living note redraw, so notes share state without knowing each other. OK empties the table first
 * and tells the server afterwards; a failure of either request takes back the asked mark.
 */
#include "ui/safety/safe_location_note.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "safe location";

}  // namespace

// ---- The table ----

SafeLocationTable& SafeLocationTable::instance() {
    static SafeLocationTable table;
    return table;
}

// Hooks up the cleanup once per session. Both setters call this before they store anything, so no
// entry outlives its session.
void SafeLocationTable::track(Session* session) {
    if (m_tracked.contains(session)) return;
    m_tracked.insert(session);
    // An entry goes with its session: a new session starts with none and asks again.
    connect(session, &QObject::destroyed, this, [this, session] {
        // The pointer serves only as a key here. Without the removal, a later session at the same
        // address would inherit the old marks and names.
        m_tracked.remove(session);
        m_asked.remove(session);
        m_names.remove(session);
    });
}

void SafeLocationTable::setAsked(Session* session, bool asked) {
    track(session);
    if (asked)
        m_asked.insert(session);
    else
        m_asked.remove(session);
}

void SafeLocationTable::setNames(Session* session, QStringList names) {
    track(session);
    // An empty list drops the entry, but changed() is sent in both cases; that is what hides the
    // notes after OK.
    if (names.isEmpty())
        m_names.remove(session);
    else
        m_names.insert(session, std::move(names));
    emit changed();
}

// ---- The note ----

QStringList SafeLocationNote::namesFrom(const Json& list) {
    QStringList names;
    if (!list.is_array()) return names;
    for (const Json& person : list) {
        if (!person.is_object()) continue;
        // A display name of blanks counts as missing: "  " with the username "ann" gives "@ann".
        const QString display = json::optString(person, "display_name").value_or(QString()).trimmed();
        names << (display.isEmpty() ? QStringLiteral("@") + json::optString(person, "username").value_or(QString())
                                    : display);
    }
    return names;
}

QString SafeLocationNote::joined(const QStringList& names) {
    if (names.size() <= 1) return names.value(0);
    // For three names, mid(0, 2) joins to "Ann, Bob", then " and " and "Cy" follow. An empty list
    // has left above, where value(0) gives an empty string.
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

QString SafeLocationNote::text(const QStringList& names) {
    return joined(names) + QStringLiteral(" will now see where you are during a panic, so they can find you. To change "
                                          "your trusted contacts: Settings > Safety & panic.");
}

SafeLocationNote::SafeLocationNote(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("safe-location"));
    m_outer = new QVBoxLayout(this);
    m_card = new NoticeCard(this, 14);
    m_card->setObjectName(QStringLiteral("safe-location-note"));
    auto* column = new QVBoxLayout(m_card);
    column->setContentsMargins(14, 12, 12, 6);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    line->addWidget(new IconView(Icon::Shield, 18, &AppColors::noticeInk, m_card), 0, Qt::AlignTop);
    m_text = new TextLabel(QString(), AppFonts::notice(), &AppColors::noticeInk, m_card);
    m_text->setObjectName(QStringLiteral("safe-location-text"));
    m_text->setWordWrap(true);
    line->addWidget(m_text, 1);
    column->addLayout(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new TextButton(QStringLiteral("OK"), m_card);
    ok->setObjectName(QStringLiteral("safe-location-ok"));
    buttons->addWidget(ok);
    column->addLayout(buttons);
    m_outer->addWidget(m_card);
    connect(ok, &QPushButton::clicked, this, [this] { runDetached(acknowledge(), kArea); });
    connect(&SafeLocationTable::instance(), &SafeLocationTable::changed, this, &SafeLocationNote::redraw);
    // Drawn before asking, since an earlier note may have left names in the table, and start()
    // then sends no request.
    redraw();
    runDetached(start(), kArea);
}

bool SafeLocationNote::showing() const {
    return m_session && !SafeLocationTable::instance().names(m_session).isEmpty();
}

void SafeLocationNote::redraw() {
    const bool shown = showing();
    if (shown) m_text->setText(text(SafeLocationTable::instance().names(m_session)));
    m_card->setVisible(shown);
    foldBar(m_card, m_outer, shown);
}

QCoro::Task<void> SafeLocationNote::start() {
    // The note may be destroyed while the request runs, so after the wait only these locals and
    // the table are used, not the members.
    QPointer<SafeLocationNote> self(this);
    QPointer<Session> session = m_session;
    SafeLocationTable& table = SafeLocationTable::instance();
    if (!session || table.asked(session)) {
        emit checked();
        co_return;
    }
    // Marked before the wait, so a second note built meanwhile does not send the same request.
    table.setAsked(session, true);
    try {
        QCoro::Task<Json> asking = session->api().get(QStringLiteral("/trusted-contacts"));
        const Json answer = co_await std::move(asking);
        if (!session) co_return;
        const Json* list = json::find(answer, "location_turned_on");
        const QStringList names = list ? namesFrom(*list) : QStringList();
        if (!names.isEmpty()) table.setNames(session, names);
    } catch (const std::exception& failure) {
        if (session) table.setAsked(session, false);
        consoleLine(kArea, QStringLiteral("not checked: ") + errorText(failure));
    }
    if (self) emit checked();
}

QCoro::Task<void> SafeLocationNote::acknowledge() {
    QPointer<Session> session = m_session;
    if (!session) co_return;
    SafeLocationTable& table = SafeLocationTable::instance();
    // The card goes at once, before the server has answered. If the post fails, the names stay
    // cleared and only the asked mark is lifted, so this note stays hidden.
    table.setNames(session, {});
    try {
        std::optional<Json> body = Json::object();
        QCoro::Task<Json> telling = session->api().post(QStringLiteral("/trusted-contacts/location-seen"), body);
        co_await std::move(telling);
    } catch (const std::exception& failure) {
        if (session) table.setAsked(session, false);
        consoleLine(kArea, QStringLiteral("not acknowledged: ") + errorText(failure));
    }
}
