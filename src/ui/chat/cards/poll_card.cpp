/*
 * Turns a poll message into plain facts, lays them out as tappable rows and sends taps back as
 * votes. factsOf is the common reading of the message: set compares its result with the last one,
 * and build draws from it, so an update that changes no fact leaves the widgets alone. A tap goes
 * through nextChoice to the session and alters nothing in the view; the new marks appear when set
 * is called with the changed message. The votes sheet works out its groups from the message it is
 * given and does not follow later changes.
 */
#include "ui/chat/cards/poll_card.h"
#include "ui/chat/cards/card_body.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/base/console.h"
#include "core/base/json.h"
#include "core/session/session.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kIcon = 22;
constexpr int kGap = 10;
constexpr int kBar = 5;

QFont optionFont() {
    return AppFonts::withEmoji(AppFonts::font(14));
}

QFont countFont() {
    return AppFonts::font(14, QFont::Bold);
}

// The height of the text wrapped at the width.
int wrappedHeight(const QString& text, const QFont& font, int width) {
    // The box is tall enough not to limit ordinary text, and its width is at least 1. Empty text
    // still gets the height of one line, so a row with a blank option does not collapse.
    const QFontMetrics metrics(font);
    const QRect box = metrics.boundingRect(QRect(0, 0, std::max(1, width), 10'000), Qt::TextWordWrap, text);
    return std::max(box.height(), metrics.height());
}

}  // namespace

namespace poll_card {

Facts factsOf(const Msg& msg, const ChatInfo& chat) {
    Facts facts;
    // A message without a poll is read as an empty object, which leaves the options empty, and
    // with them the counts.
    const Json poll = msg.poll().value_or(Json::object());
    facts.question = json::string(poll, "q");
    if (const Json* options = json::find(poll, "o"); options && options->is_array())
        for (const Json& option : *options) facts.options << json::text(option);
    facts.multi = json::flag(poll, "multi");
    facts.anon = json::flag(poll, "anon");
    if (const std::optional<qint64> me = json::optInt(chat.local(), "my_member")) facts.ownKey = QString::number(*me);
    const OrderedMap<QList<int>> votes = msg.votes();
    // In an anonymous poll my choice comes from the row's own "my_vote", and entries that are not
    // integers are skipped. Otherwise it is the list stored under my member id; without an id it
    // stays empty.
    if (facts.anon) {
        if (const Json* mine = json::find(msg.row(), "my_vote"); mine && mine->is_array())
            for (const Json& pick : *mine)
                if (const std::optional<qint64> index = json::toInt(pick)) facts.mine << int(*index);
    } else if (!facts.ownKey.isEmpty()) {
        facts.mine = votes.value(facts.ownKey).value_or(QList<int>());
    }
    facts.counts = QList<int>(facts.options.size(), 0);
    // A voter who withdrew may remain with an empty list and must not count, or every percentage
    // would drop. With votes {7: [0], 8: [0, 2], 9: []} and three options, voters is 2 and counts
    // is [2, 0, 1]. An index listed twice by one voter counts once, and an index beyond the
    // options adds to no count.
    for (const auto& [voter, picks] : votes) {
        if (picks.isEmpty()) continue;
        ++facts.voters;
        for (qsizetype i = 0; i < facts.options.size(); ++i)
            if (picks.contains(int(i))) ++facts.counts[i];
    }
    return facts;
}

// The share is of voters, not of votes, so the options of a multiple-choice poll can add up to
// more than 100. 1 of 3 gives 33, and 1 of 8 gives 12.5, rounded to 13.
int percentOf(int count, int voters) {
    if (voters <= 0) return 0;
    return int(std::lround(double(count) * 100.0 / double(voters)));
}

QString optionLabel(const QString& option, int count, int voters, bool chosen) {
    QString label = option + QStringLiteral(": ") + QString::number(count) + QStringLiteral(" vote");
    if (count != 1) label += u's';
    label += QStringLiteral(", ") + QString::number(percentOf(count, voters)) + u'%';
    if (chosen) label += QStringLiteral(", your choice");
    return label;
}

// Returns the whole new choice, not a change to it, and an empty list withdraws the vote. With
// several answers allowed and {0, 2} chosen, tapping 2 gives {0} and tapping 1 gives {0, 2, 1}.
QList<int> nextChoice(const Facts& facts, int option) {
    if (facts.multi) {
        QList<int> next = facts.mine;
        // removeAll returns how many entries it removed, so 0 means the option was not chosen yet
        // and has to be added.
        if (!next.removeAll(option)) next.append(option);
        return next;
    }
    if (facts.mine.contains(option)) return {};
    return {option};
}

QString ruleLine(const Facts& facts) {
    QString line = facts.anon ? QStringLiteral("Anonymous · ") : QString();
    return line + (facts.multi ? QStringLiteral("Select one or more") : QStringLiteral("Select one"));
}

// Keys are member ids written as text, so each member's id is turned into text for the comparison.
// The test for an empty ownKey keeps an empty voter key from passing as mine when my id is
// unknown.
QString voterName(const QString& key, const QString& ownKey, const ChatInfo& chat) {
    if (key == u"me" || (!ownKey.isEmpty() && key == ownKey)) return QStringLiteral("You");
    for (const Member& member : chat.members()) {
        const std::optional<qint64> id = json::optInt(member.map(), "member_id");
        if (id && QString::number(*id) == key) return member.name();
    }
    return ChatInfo::kFormerMember;
}

QList<VoteGroup> voteGroups(const Msg& msg, const ChatInfo& chat) {
    const Facts facts = factsOf(msg, chat);
    const OrderedMap<QList<int>> votes = msg.votes();
    QList<VoteGroup> groups;
    for (qsizetype i = 0; i < facts.options.size(); ++i) {
        VoteGroup group;
        group.option = facts.options[i];
        for (const auto& [voter, picks] : votes)
            if (picks.contains(int(i))) group.names << voterName(voter, facts.ownKey, chat);
        // The count is taken from the names before sorting, so it always matches the list shown
        // below it. Two former members give two equal names and count as 2.
        group.count = int(group.names.size());
        std::sort(group.names.begin(), group.names.end());
        groups << group;
    }
    return groups;
}

}  // namespace poll_card

// ---- PollOptionRow ----

PollOptionRow::PollOptionRow(int index, QString text, int count, int voters, bool chosen, QWidget* parent)
    : QAbstractButton(parent), m_index(index), m_text(std::move(text)), m_count(count), m_voters(voters), m_chosen(chosen) {
    // The row paints its text itself, so the accessible name is what tells a screen reader the
    // option, its count and my choice.
    setObjectName(QStringLiteral("poll-row-%1").arg(index));
    setAccessibleName(poll_card::optionLabel(m_text, count, voters, chosen));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Colours are fetched anew on each paint, so a repaint is enough after a theme change.
    Theme::follow(this, [this] { update(); });
}

// The count column is reserved for at least the number 99, so counts from 0 to 99 leave the same
// text width and the option does not wrap anew when a vote arrives. The two gaps stand on either
// side of the text.
int PollOptionRow::textWidth(int width) const {
    const int countWidth = QFontMetrics(countFont()).horizontalAdvance(QString::number(std::max(m_count, 99)));
    return std::max(20, width - kIcon - kGap - kGap - countWidth);
}

// Margin, text, gap, bar and margin, top to bottom: text 17 high gives 6 + 17 + 5 + 5 + 6 = 39.
// paintEvent uses the same offsets, so change both together, or the bar is cut off or drifts from
// the text.
int PollOptionRow::heightForWidth(int width) const {
    return 6 + wrappedHeight(m_text, optionFont(), textWidth(width)) + 5 + kBar + 6;
}

QSize PollOptionRow::sizeHint() const {
    return {PollView::kMinWidth, heightForWidth(PollView::kMinWidth)};
}

QSize PollOptionRow::minimumSizeHint() const {
    return {PollView::kMinWidth / 2, heightForWidth(PollView::kMinWidth)};
}

void PollOptionRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QColor accent = AppColors::primary();
    const int textW = textWidth(width());
    const int textH = wrappedHeight(m_text, optionFont(), textW);
    // The mark of my choice, beside the option's first line.
    p.setFont(AppIcons::font(kIcon));
    p.setPen(accent);
    // Centres the icon on the first line of text, not on the whole row, so it stays at the top
    // when the option wraps.
    const QRect icon(0, 6 + (QFontMetrics(optionFont()).height() - kIcon) / 2, kIcon, kIcon);
    p.drawText(icon, Qt::AlignCenter, AppIcons::glyph(m_chosen ? Icon::CheckCircle : Icon::RadioUnchecked));
    const int left = kIcon + kGap;
    p.setFont(optionFont());
    p.setPen(AppColors::ink());
    p.drawText(QRect(left, 6, textW, textH), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, m_text);
    // The bar under the text: the share of voters.
    const QRectF track(left, 6 + textH + 5, textW, kBar);
    QColor trackColour = AppColors::ink();
    trackColour.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColour);
    p.drawRoundedRect(track, 3, 3);
    // Without votes only the track is drawn. With 1 of 4 voters the filled part is a quarter of
    // the track, and the cap at 1.0 keeps it inside the track.
    if (m_voters > 0 && m_count > 0) {
        QRectF filled = track;
        filled.setWidth(track.width() * std::min(1.0, double(m_count) / double(m_voters)));
        p.setBrush(accent);
        p.drawRoundedRect(filled, 3, 3);
    }
    p.setFont(countFont());
    p.setPen(AppColors::ink());
    p.drawText(QRect(left + textW + kGap, 6, width() - left - textW - kGap, QFontMetrics(optionFont()).height()),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(m_count));
}

// ---- PollView ----

PollView::PollView(Session* session, ChatInfo chat, Msg msg, QWidget* parent)
    : QWidget(parent), m_session(session), m_chat(std::move(chat)), m_msg(std::move(msg)) {
    setObjectName(QStringLiteral("poll-card"));
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    build();
}

void PollView::set(ChatInfo chat, Msg msg) {
    // The facts must be worked out before chat and msg are moved from. Both are stored even when
    // the facts are equal, because tap and the votes sheet use the stored message and chat, where
    // a member's name may have changed.
    const poll_card::Facts facts = poll_card::factsOf(msg, chat);
    m_chat = std::move(chat);
    m_msg = std::move(msg);
    if (facts == m_facts) return;
    build();
}

void PollView::build() {
    QVBoxLayout* column = freshCardBody(this, m_outer, m_body, 2);
    // The pointers to the previous body's rows and button are dropped before new ones are made, so
    // rows() and votesButton() refer only to the current build.
    m_rows.clear();
    m_votes = nullptr;
    m_facts = poll_card::factsOf(m_msg, m_chat);

    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    auto* icon = new IconView(Icon::Poll, 20, &AppColors::primary, m_body);
    head->addWidget(icon, 0, Qt::AlignTop);
    auto* question = new TextLabel(m_facts.question, AppFonts::withEmoji(AppFonts::font(15.5, QFont::ExtraBold)),
                                   &AppColors::ink, m_body);
    question->setObjectName(QStringLiteral("poll-question-text"));
    question->setWordWrap(true);
    head->addWidget(question, 1);
    column->addLayout(head);

    auto* rule = new TextLabel(poll_card::ruleLine(m_facts), AppFonts::small(), &AppColors::muted, m_body);
    rule->setObjectName(m_facts.anon ? QStringLiteral("poll-anon-label") : QStringLiteral("poll-rule"));
    rule->setContentsMargins(0, 0, 0, 4);
    column->addWidget(rule);

    for (qsizetype i = 0; i < m_facts.options.size(); ++i) {
        auto* row = new PollOptionRow(int(i), m_facts.options[i], m_facts.counts[i], m_facts.voters,
                                      m_facts.mine.contains(int(i)), m_body);
        // The index is captured by value, since the loop variable is gone by the time of a click.
        connect(row, &QAbstractButton::clicked, this, [this, i] { tap(int(i)); });
        m_rows << row;
        column->addWidget(row);
    }
    // An anonymous poll gets no button, as the sheet would list voters by name; with no voters
    // there is nobody to list.
    if (!m_facts.anon && m_facts.voters > 0) {
        auto* votes = new TextButton(QStringLiteral("View votes"), m_body);
        votes->setObjectName(QStringLiteral("poll-votes"));
        connect(votes, &QAbstractButton::clicked, this, [this] {
            runDetached(showPollVotes(this, m_chat, m_msg), "poll");
        });
        column->addWidget(votes, 0, Qt::AlignRight);
        m_votes = votes;
    }
    // A rebuild can change the height, for example when the votes button appears, so the parent
    // layout has to ask for it again.
    updateGeometry();
}

int PollView::heightForWidth(int width) const {
    return m_outer->totalHeightForWidth(width);
}

QSize PollView::sizeHint() const {
    return {kMinWidth, heightForWidth(kMinWidth)};
}

void PollView::tap(int option) {
    // The session is held by a QPointer and may end before the card does; a tap is then ignored.
    if (!m_session || m_session->disposed()) return;
    // The next choice starts from the facts last built. Until set brings the new vote, a second
    // tap on the same option sends the same choice again instead of undoing the first.
    runDetached(m_session->vote(m_msg, poll_card::nextChoice(m_facts, option)), "poll");
}

// ---- Who voted ----

QCoro::Task<void> showPollVotes(QWidget* context, ChatInfo chat, Msg msg) {
    // The chat and message are the coroutine's own copies, so they stay valid while the sheet is
    // open, even if the card is given a new message.
    const QString question = msg.poll() ? json::string(*msg.poll(), "q") : QString();
    QList<QWidget*> rows;
    auto* heading = new QWidget;
    auto* headColumn = new QVBoxLayout(heading);
    headColumn->setContentsMargins(20, 0, 20, 10);
    headColumn->setSpacing(2);
    headColumn->addWidget(new TextLabel(QStringLiteral("Votes"), AppFonts::font(17, QFont::Bold), &AppColors::ink, heading));
    // Two limits keep a long question short: its text is elided at 800 pixels of width, and the
    // label is no taller than two lines plus 2 pixels.
    auto* asked = new TextLabel(QFontMetrics(AppFonts::body()).elidedText(question, Qt::ElideRight, 2 * 400),
                                AppFonts::body(), &AppColors::muted, heading);
    asked->setWordWrap(true);
    asked->setMaximumHeight(2 * QFontMetrics(AppFonts::body()).lineSpacing() + 2);
    headColumn->addWidget(asked);
    rows << heading;
    for (const poll_card::VoteGroup& group : poll_card::voteGroups(msg, chat)) {
        rows << new Divider;
        auto* title = new QWidget;
        auto* titleRow = new QHBoxLayout(title);
        titleRow->setContentsMargins(20, 8, 20, 4);
        auto* option = new TextLabel(group.option, AppFonts::withEmoji(AppFonts::strong()), &AppColors::ink, title);
        option->setWordWrap(true);
        titleRow->addWidget(option, 1);
        titleRow->addWidget(new TextLabel(QString::number(group.count), AppFonts::strong(), &AppColors::ink, title));
        rows << title;
        // An option nobody picked keeps its heading and says so, so the sheet lists all options in
        // the poll's order.
        if (group.names.isEmpty()) {
            auto* none = new TextLabel(QStringLiteral("No votes"), AppFonts::body(), &AppColors::muted);
            none->setContentsMargins(20, 2, 20, 6);
            rows << none;
            continue;
        }
        for (const QString& name : group.names) {
            auto* voter = new QWidget;
            auto* voterRow = new QHBoxLayout(voter);
            voterRow->setContentsMargins(20, 3, 20, 3);
            voterRow->setSpacing(12);
            voterRow->addWidget(new IconView(Icon::Person, 20, &AppColors::muted, voter));
            voterRow->addWidget(new TextLabel(name, AppFonts::body(), &AppColors::ink, voter), 1);
            rows << voter;
        }
    }
    QWidget* column = sheetColumn(rows, 20);
    column->setObjectName(QStringLiteral("poll-votes-sheet"));
    // The coroutine waits here for the sheet, which is why the card starts it detached.
    co_await showMenuSheet(context, column, QStringLiteral("poll-votes"));
}
