/*
 * Turns an event message into a flat set of facts and builds the card's widgets from them. factsOf
 * reads the event, its poll, the votes and the clock; build works from the resulting m_facts, and
 * set compares fresh facts with it so that an unchanged card keeps its widgets. A tap does not
 * alter the card: it sends a vote to the session, and the new answer shows once set is called with
 * the changed message. No timer runs here, so the passing of time shows only when set or build
 * runs.
 */
#include "ui/chat/cards/event_card.h"
#include "ui/chat/cards/card_body.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/base/json.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Both are seconds. With the strict comparisons in factsOf, a call at 19:00 can be joined after
// 18:45 and before 22:00.
constexpr qint64 kJoinBefore = 900;
constexpr qint64 kJoinAfter = 10'800;

const QStringList& monthNames() {
    static const QStringList names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return names;
}

const QStringList& dayNames() {
    static const QStringList names{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return names;
}

// The calendar tile: the month in capitals over the day, white on the primary colour.
class CalendarTile : public QWidget {
public:
    CalendarTile(QString month, QString day, QWidget* parent)
        : QWidget(parent), m_month(std::move(month)), m_day(std::move(day)) {
        setObjectName(QStringLiteral("event-tile"));
        setFixedSize(44, 48);
        Theme::follow(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppColors::primary());
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        // White on the light theme's violet; the dark theme's lighter violet takes its own ink.
        p.setPen(AppColors::onPrimary());
        p.setFont(AppFonts::font(10, QFont::Bold));
        p.drawText(QRect(0, 5, width(), 14), Qt::AlignCenter, m_month.toUpper());
        p.setFont(AppFonts::font(18, QFont::ExtraBold));
        p.drawText(QRect(0, 18, width(), 26), Qt::AlignCenter, m_day);
    }

private:
    QString m_month;
    QString m_day;
};

}  // namespace

namespace event_card {

const QStringList& answers() {
    static const QStringList labels{QStringLiteral("Going"), QStringLiteral("Maybe"), QStringLiteral("Can't go")};
    return labels;
}

// An absent or null call or place leaves its field without a value. A missing or unreadable time
// leaves no moment, so past and joinable stay false and the answers stay open.
Facts factsOf(const Msg& msg, const ChatInfo& chat, const QDateTime& now) {
    Facts facts;
    const Json event = msg.event().value_or(Json::object());
    const Json poll = msg.poll().value_or(Json::object());
    if (const Json* call = json::find(event, "call"); call && !call->is_null()) facts.call = json::text(*call);
    if (const Json* place = json::find(event, "place"); place && !place->is_null()) facts.place = json::text(*place);
    const QString at = json::string(event, "at");
    if (!at.isEmpty()) {
        const QDateTime parsed = QDateTime::fromString(at, Qt::ISODateWithMs);
        if (parsed.isValid()) facts.moment = parsed.toLocalTime();
    }
    const QString q = json::string(poll, "q");
    QString mark;
    // A video call with the question "Standup" gets the title "📹 Standup" and the callTitle
    // "Standup"; a voice call without a question gets "📞 Event" and "Call".
    if (facts.call) mark = *facts.call == u"video" ? QStringLiteral("📹 ") : QStringLiteral("📞 ");
    facts.title = mark + (q.isEmpty() ? QStringLiteral("Event") : q);
    facts.callTitle = q.isEmpty() ? QStringLiteral("Call") : q;
    if (facts.moment) {
        const QDateTime& moment = *facts.moment;
        // Past and joinable overlap: at 20:00 a 19:00 call is already past, so its answers are
        // locked, yet it can still be joined.
        facts.past = moment < now;
        facts.joinable = facts.call && now > moment.addSecs(-kJoinBefore) && now < moment.addSecs(kJoinAfter);
        // Qt counts months and weekdays from 1, with Monday as 1, hence the subtraction: Friday 5
        // January reads month index 0 and day index 4, and its text starts "Fri 5 Jan, ".
        facts.month = monthNames()[moment.date().month() - 1];
        facts.day = QString::number(moment.date().day());
        facts.when = dayNames()[moment.date().dayOfWeek() - 1] + u' ' + facts.day + u' ' + facts.month +
                     QStringLiteral(", ") + clockLabel(moment);
        if (facts.past) facts.when += QStringLiteral(" (past)");
    } else {
        facts.day = QStringLiteral("?");
    }
    facts.counts = QList<int>(3, 0);
    // A voter adds at most one to an answer, and picks other than 0, 1 and 2 are not counted.
    for (const auto& [voter, picks] : msg.votes())
        for (int i = 0; i < 3; ++i)
            if (picks.contains(i)) ++facts.counts[i];
    // Votes are keyed by the member id as text. Without a my_member id, or with no vote under it,
    // `mine` stays empty and no chip is checked.
    if (const std::optional<qint64> me = json::optInt(chat.local(), "my_member"))
        facts.mine = msg.votes().value(QString::number(*me)).value_or(QList<int>());
    return facts;
}

// With `mine` {0}, a tap on 0 gives {} and a tap on 1 gives {1}, so one tap replaces whatever was
// picked before.
QList<int> voteFor(const Facts& facts, int answer) {
    if (facts.mine.contains(answer)) return {};
    return {answer};
}

// Requiring a moment here is what lets tap dereference it. A tap that takes "Going" back sets no
// reminder.
bool remindsOnTap(const Facts& facts, int answer) {
    return facts.call && answer == 0 && !facts.mine.contains(0) && facts.moment;
}

}  // namespace event_card

EventView::EventView(Session* session, ChatInfo chat, Msg msg, QWidget* parent)
    : QWidget(parent), m_session(session), m_chat(std::move(chat)), m_msg(std::move(msg)) {
    setObjectName(QStringLiteral("event-card"));
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    build();
}

void EventView::set(ChatInfo chat, Msg msg) {
    // The facts are taken first because both arguments are moved from afterwards. Chat and message
    // are stored even when the facts match, since tap and the join button use them.
    const event_card::Facts facts = event_card::factsOf(msg, chat, Clock::now());
    m_chat = std::move(chat);
    m_msg = std::move(msg);
    if (facts == m_facts) return;
    build();
}

void EventView::build() {
    QVBoxLayout* column = freshCardBody(this, m_outer, m_body, 8);
    // Cleared before the new widgets are made: m_join is set again only when the call is joinable,
    // and would otherwise still name the previous button.
    m_chips.clear();
    m_join = nullptr;
    m_facts = event_card::factsOf(m_msg, m_chat, Clock::now());

    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    head->addWidget(new CalendarTile(m_facts.month, m_facts.day, m_body), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* title = new TextLabel(m_facts.title, AppFonts::withEmoji(AppFonts::font(15.5, QFont::ExtraBold)),
                                &AppColors::ink, m_body);
    title->setObjectName(QStringLiteral("event-title-text"));
    title->setWordWrap(true);
    lines->addWidget(title);
    if (!m_facts.when.isEmpty()) {
        auto* when = new TextLabel(m_facts.when, AppFonts::font(13), &AppColors::muted, m_body);
        when->setObjectName(QStringLiteral("event-when"));
        lines->addWidget(when);
    }
    if (m_facts.place) {
        auto* place = new TextLabel(*m_facts.place, AppFonts::withEmoji(AppFonts::font(13)), &AppColors::muted, m_body);
        place->setObjectName(QStringLiteral("event-place"));
        place->setWordWrap(true);
        lines->addWidget(place);
    }
    lines->addStretch(1);
    head->addLayout(lines, 1);
    column->addLayout(head);

    auto* chips = new ChipRow(this);
    chips->setGap(6);
    QList<Chip*> made;
    for (int i = 0; i < 3; ++i) {
        auto* chip = new Chip(event_card::answers()[i] + u' ' + QString::number(m_facts.counts[i]), true);
        chip->setObjectName(QStringLiteral("event-answer-%1").arg(i));
        chip->setChecked(m_facts.mine.contains(i));
        chip->setEnabled(!m_facts.past);
        // The chip shows the session's answer; a tap asks the session and waits for it.
        connect(chip, &QAbstractButton::clicked, this, [this, chip, i] {
            // A checkable button flips itself before it sends clicked, so this puts the mark back:
            // with `mine` {0}, a tap on "Maybe" unchecks chip 1 again until the vote is in the
            // message.
            chip->setChecked(m_facts.mine.contains(i));
            tap(i);
        });
        made << chip;
    }
    chips->setChips(made);
    m_chips = made;
    column->addWidget(chips);

    if (m_facts.joinable) {
        auto* join = new FilledButton(QStringLiteral("Join the call"), false, m_body);
        join->setObjectName(QStringLiteral("event-join"));
        const bool video = m_facts.call && *m_facts.call == u"video";
        join->setIcon(glyphIcon(video ? Icon::Videocam : Icon::Call, 18, AppColors::onPrimary()));
        connect(join, &QAbstractButton::clicked, this, [this, video] {
            runDetached(chat_calls::joinScheduledCall(this, m_session, m_chat, video), "call");
        });
        column->addWidget(join, 0, Qt::AlignLeft);
        m_join = join;
    }
    // A rebuild can change the height, for example when the join button appears, and the parent
    // layout has to be told to ask for it again.
    updateGeometry();
}

void EventView::tap(int answer) {
    if (m_facts.past || !m_session || m_session->disposed()) return;
    runDetached(m_session->vote(m_msg, event_card::voteFor(m_facts, answer)), "event");
    if (event_card::remindsOnTap(m_facts, answer))
        runDetached(m_session->remindOfCall(m_chat.id().value_or(0), json::string(m_msg.row(), "id"),
                                            m_facts.callTitle, *m_facts.moment),
                    "event");
}

int EventView::heightForWidth(int width) const {
    return m_outer->totalHeightForWidth(width);
}

QSize EventView::sizeHint() const {
    return {kMinWidth, heightForWidth(kMinWidth)};
}
