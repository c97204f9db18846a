/*
 * Builds a sound row that takes no clicks and a folding list of muted chats. The list is made
 * afresh from the session: a change of AppState first moves the session link and then rebuilds,
 * while a change of the followed session rebuilds directly. Unmute writes through the session and
 * does not touch the rows, which change at the next rebuild. m_expanded and m_listed together
 * decide whether the body is visible.
 */
#include "ui/notify/notification_tiles.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

SoundsTile::SoundsTile(QWidget* parent) : Tile(Icon::MusicNote, QStringLiteral("Sound"), QString::fromUtf8(kLine), parent) {
    setObjectName(QStringLiteral("notify-sound"));
    // Information only: the row does not answer taps.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

MutedChatsTile::MutedChatsTile(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("notify-muted-chats"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new Tile(Icon::VolumeOff, QStringLiteral("Muted chats"), subtitle(0), this);
    m_header->setObjectName(QStringLiteral("notify-muted-header"));
    m_arrow = new IconView(Icon::ExpandMore, 24, &AppColors::muted, m_header);
    // A click on the arrow falls through to the header, whose clicked signal does the folding.
    m_arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    static_cast<QHBoxLayout*>(m_header->layout())->addWidget(m_arrow, 0, Qt::AlignVCenter);
    connect(m_header, &QAbstractButton::clicked, this, [this] { setExpanded(!m_expanded); });
    column->addWidget(m_header);
    m_body = new QWidget(this);
    m_rows = new QVBoxLayout(m_body);
    m_rows->setContentsMargins(64, 0, 20, 8);
    m_rows->setSpacing(4);
    m_body->setVisible(false);
    column->addWidget(m_body);
    connect(&state, &AppState::changed, this, [this] {
        // Follow comes first: rebuild reads m_session and would otherwise list the chats of the
        // previous session.
        if (m_state) follow(m_state->session());
        rebuild();
    });
    follow(state.session());
    rebuild();
}

// Moves the single Session::changed link to the given session, or to none for null. The old link
// is cut so that a session no longer followed cannot trigger rebuilds, and the early return keeps
// links from piling up when the session is the same.
void MutedChatsTile::follow(Session* session) {
    if (m_session == session) return;
    disconnect(m_sessionLink);
    m_session = session;
    if (session) m_sessionLink = connect(session, &Session::changed, this, [this] { rebuild(); });
}

QString MutedChatsTile::subtitle(int count) {
    if (count == 0) return QStringLiteral("None. Right-click a chat in the list to mute it.");
    if (count == 1) return QStringLiteral("1 chat makes no sound");
    return QString::number(count) + QStringLiteral(" chats make no sound");
}

// The "muted" flag wins over an end time, and a missing or unreadable time gives plain "Muted".
// Dates are compared in local time: an end at 09:07 today reads "Muted until 09:07", one on
// another day, 5 March, reads "Muted until 5/3 09:07", day before month and without a year.
QString MutedChatsTile::untilText(const ChatInfo& chat, const QDateTime& now) {
    const Json& local = chat.local();
    if (json::flag(local, "muted")) return QStringLiteral("Muted until you unmute it");
    const Json* until = json::find(local, "muted_until");
    const QDateTime time = until && until->is_string()
                               ? QDateTime::fromString(until->get<QString>(), Qt::ISODateWithMs)
                               : QDateTime();
    if (!time.isValid()) return QStringLiteral("Muted");
    const QDateTime local_ = time.toLocalTime();
    const QString clock = local_.toString(QStringLiteral("HH:mm"));
    if (local_.date() == now.toLocalTime().date()) return QStringLiteral("Muted until ") + clock;
    return QStringLiteral("Muted until %1/%2 %3").arg(local_.date().day()).arg(local_.date().month()).arg(clock);
}

void MutedChatsTile::setExpanded(bool expanded) {
    m_expanded = expanded;
    // The expanded state is kept even with no rows to show, so rebuild opens the body again once a
    // chat is muted.
    m_body->setVisible(expanded && !m_listed.isEmpty());
    m_arrow->setIcon(expanded ? Icon::ExpandLess : Icon::ExpandMore, &AppColors::muted);
    updateGeometry();
}

void MutedChatsTile::rebuild() {
    QList<ChatInfo> muted;
    if (m_session && !m_session->disposed())
        for (const ChatInfo& chat : m_session->chats())
            if (chat.muted()) muted.append(chat);
    m_header->set(Icon::VolumeOff, QStringLiteral("Muted chats"), subtitle(int(muted.size())));
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // Taking an item out of the layout leaves its widget alive under m_body, so item and
        // widget are each disposed of. The widget waits for the event loop, because a rebuild
        // could be reached while a button in that row is still handling its click.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    m_listed.clear();
    const QDateTime now = Clock::now();
    for (const ChatInfo& chat : muted) {
        // A chat without an id is listed as 0. The handler below captures this number and not the
        // chat, which is a local copy that ends with this call.
        const qint64 chatId = chat.id().value_or(0);
        m_listed.append(chatId);
        auto* row = new QWidget(m_body);
        row->setObjectName(QStringLiteral("muted-%1").arg(chatId));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new TextLabel(chat.name(), AppFonts::font(15), &AppColors::ink, row);
        name->setObjectName(QStringLiteral("muted-name"));
        auto* until = new TextLabel(untilText(chat, now), AppFonts::font(13), &AppColors::muted, row);
        until->setObjectName(QStringLiteral("muted-until"));
        texts->addWidget(name);
        texts->addWidget(until);
        line->addLayout(texts, 1);
        auto* unmute = new TextButton(QStringLiteral("Unmute"), row);
        unmute->setObjectName(QStringLiteral("unmute-%1").arg(chatId));
        connect(unmute, &QPushButton::clicked, this, [this, chatId] {
            if (!m_session) return;
            Json values = Json::object();
            // Both keys that untilText reads are sent as null, so the request covers a mute
            // without end as well as a timed one.
            values["muted"] = nullptr;
            values["muted_until"] = nullptr;
            runDetached(m_session->setChatLocal(chatId, std::move(values)), "unmute");
        });
        line->addWidget(unmute, 0, Qt::AlignVCenter);
        m_rows->addWidget(row);
    }
    m_body->setVisible(m_expanded && !m_listed.isEmpty());
    updateGeometry();
}
