// The body of a poll message inside its bubble: the question, whether one or several answers may be
// picked, whether votes are anonymous, one row per option with its count, a bar and the share of voters,
// and the user's own choice. Tapping an option votes, changes or withdraws the user's vote through the
// session; the card keeps no state and shows the new votes when the session has applied them. Polls that
// are not anonymous offer "View votes", a sheet of who picked what.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <algorithm>

#include "core/chat/models.h"

class QVBoxLayout;
class Session;
class TextLabel;

namespace poll_card {

// What the card shows, worked out from the message row and the chat on every build.
struct Facts {
    QString question;
    QStringList options;
    bool multi = false;
    bool anon = false;
    QString ownKey;      // my member id in the chat as text
    QList<int> mine;     // my choice
    int voters = 0;      // voters whose list is not empty
    QList<int> counts;   // per option
    // Compared element by element (empty lists of Qt may hold no data at all).
    bool operator==(const Facts& other) const {
        return question == other.question && options == other.options && multi == other.multi &&
               anon == other.anon && ownKey == other.ownKey && voters == other.voters &&
               std::equal(mine.begin(), mine.end(), other.mine.begin(), other.mine.end()) &&
               std::equal(counts.begin(), counts.end(), other.counts.begin(), other.counts.end());
    }
};
Facts factsOf(const Msg& msg, const ChatInfo& chat);

// "Pizza: 1 vote, 33%, your choice": the count, the share of voters rounded half away from zero (0
// without voters), and whether it is the user's choice.
QString optionLabel(const QString& option, int count, int voters, bool chosen);
// The percentage of one option.
int percentOf(int count, int voters);
// The user's next choice after tapping the option: toggled in a poll of several answers, else the option
// alone, or nothing when it was the choice already.
QList<int> nextChoice(const Facts& facts, int option);
// "Select one or more" or "Select one", after "Anonymous · " in an anonymous poll.
QString ruleLine(const Facts& facts);

// One option of the votes sheet: its text, its count and its voters' names (sorted by code unit).
struct VoteGroup {
    QString option;
    int count = 0;
    QStringList names;
    bool operator==(const VoteGroup&) const = default;
};
// A voter's name: "You" for my key or "me", the member's name, else "Former member".
QString voterName(const QString& key, const QString& ownKey, const ChatInfo& chat);
QList<VoteGroup> voteGroups(const Msg& msg, const ChatInfo& chat);

}  // namespace poll_card

// One option row: the mark of the user's choice, the option's text over its bar, and its count.
class PollOptionRow : public QAbstractButton {
    Q_OBJECT
public:
    PollOptionRow(int index, QString text, int count, int voters, bool chosen, QWidget* parent = nullptr);
    int index() const { return m_index; }
    bool chosen() const { return m_chosen; }
    int count() const { return m_count; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int textWidth(int width) const;
    int m_index;
    QString m_text;
    int m_count;
    int m_voters;
    bool m_chosen;
};

class PollView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 240;
    static constexpr int kMaxWidth = 340;

    PollView(Session* session, ChatInfo chat, Msg msg, QWidget* parent = nullptr);

    // Shows the message again (its votes changed).
    void set(ChatInfo chat, Msg msg);
    const Msg& message() const { return m_msg; }
    const poll_card::Facts& facts() const { return m_facts; }
    QList<PollOptionRow*> rows() const { return m_rows; }
    // The "View votes" button, or none.
    QWidget* votesButton() const { return m_votes; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // Votes for the option as a tap does.
    void tap(int option);

private:
    void build();

    QPointer<Session> m_session;
    ChatInfo m_chat;
    Msg m_msg;
    poll_card::Facts m_facts;
    QVBoxLayout* m_outer;
    QWidget* m_body = nullptr;
    QList<PollOptionRow*> m_rows;
    QWidget* m_votes = nullptr;
};

// The sheet of who picked each option of a poll that is not anonymous; a snapshot taken when it opens.
QCoro::Task<void> showPollVotes(QWidget* context, ChatInfo chat, Msg msg);
