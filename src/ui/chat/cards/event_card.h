// The body of an event message inside its bubble: a calendar tile with the month and the day, the title
// (with a call's mark), the date and time and the place, the answer chips "Going", "Maybe" and "Can't go"
// with their counts, and around the time of a scheduled call "Join the call". Answers go through the
// session as votes; the first "Going" to a call also sets a reminder 5 minutes before it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <optional>

#include "core/chat/models.h"

class Chip;
class FilledButton;
class QVBoxLayout;
class Session;

namespace event_card {

// What the card shows, worked out from the message, the chat and now (local time).
struct Facts {
    QString title;                  // "📹 " or "📞 " for a call, then the poll's "q" or "Event"
    QString callTitle;              // the poll's "q", or "Call": a reminder's title
    std::optional<QDateTime> moment;  // local time
    std::optional<QString> place;
    std::optional<QString> call;    // "video", or another kind for a voice call
    bool past = false;
    bool joinable = false;
    QList<int> counts;              // of "Going", "Maybe", "Can't go"
    QList<int> mine;
    QString month;                  // "JAN" .. "DEC", empty without a moment
    QString day;                    // the day of the month, "?" without a moment
    QString when;                   // "Fri 5 Jan, 19:00" with " (past)"; empty without a moment
    // Compared element by element (empty lists of Qt may hold no data at all).
    bool operator==(const Facts& other) const {
        return title == other.title && callTitle == other.callTitle && moment == other.moment &&
               place == other.place && call == other.call && past == other.past && joinable == other.joinable &&
               month == other.month && day == other.day && when == other.when &&
               std::equal(counts.begin(), counts.end(), other.counts.begin(), other.counts.end()) &&
               std::equal(mine.begin(), mine.end(), other.mine.begin(), other.mine.end());
    }
};
Facts factsOf(const Msg& msg, const ChatInfo& chat, const QDateTime& now);

// The three answers, by index.
const QStringList& answers();
// The vote a tap on the answer sends: nothing when it was my answer, else that answer alone.
QList<int> voteFor(const Facts& facts, int answer);
// Whether that tap also sets the call's reminder.
bool remindsOnTap(const Facts& facts, int answer);

}  // namespace event_card

class EventView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 250;
    static constexpr int kMaxWidth = 330;

    EventView(Session* session, ChatInfo chat, Msg msg, QWidget* parent = nullptr);

    void set(ChatInfo chat, Msg msg);
    const event_card::Facts& facts() const { return m_facts; }
    const QList<Chip*>& chips() const { return m_chips; }
    // "Join the call", or none.
    FilledButton* joinButton() const { return m_join; }
    void tap(int answer);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

private:
    void build();

    QPointer<Session> m_session;
    ChatInfo m_chat;
    Msg m_msg;
    event_card::Facts m_facts;
    QVBoxLayout* m_outer;
    QWidget* m_body = nullptr;
    QList<Chip*> m_chips;
    FilledButton* m_join = nullptr;
};
