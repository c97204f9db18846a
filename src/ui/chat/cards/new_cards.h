// Making the chat's structured messages from the attach sheet: a new poll, a new event or scheduled call
// (with its reminder), and a shared contact card. Each asks in a dialog or a sheet, keeps its values
// only while that is open, and sends through the session. It lives as a child of its screen, made by it,
// and answers the attach sheet's "poll", "event", "callsched" and "contact".
#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTime>
#include <optional>

class ChatScreen;
class Session;

namespace new_cards {

// The poll to send: the trimmed question and the trimmed, non-empty options; none for a blank question
// or fewer than 2 options.
struct PollDraft {
    QString question;
    QStringList options;
    bool operator==(const PollDraft&) const = default;
};
std::optional<PollDraft> pollToSend(const QString& question, const QStringList& options);

// The people a contact card can name: username and shown name, sorted by the name in lower case. Names
// from direct chats win over names from groups; hidden chats and my own username are left out.
struct Person {
    QString username;
    QString name;
    bool operator==(const Person&) const = default;
};
QList<Person> contactsToShare(const Session& session);

// The date button's text: "Fri 5/9" (weekday, day of month, "/" and month, neither padded).
QString dateText(const QDate& date);
// The reminder id of a scheduled call: "call-" and the moment in milliseconds since 1970 UTC.
QString callReminderId(const QDateTime& moment);
// An event dialog's first date: 24 hours after today's midnight.
QDate firstEventDate(const QDateTime& now);

}  // namespace new_cards

class NewCards : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxOptions = 12;

    explicit NewCards(ChatScreen* screen);
    static NewCards* of(const ChatScreen* screen);

    QCoro::Task<void> newPoll();
    QCoro::Task<void> newEvent(bool call = false);
    QCoro::Task<void> shareContact();

private:
    QPointer<ChatScreen> m_screen;
};
