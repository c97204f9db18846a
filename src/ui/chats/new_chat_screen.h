// Where the user starts something new: a chat with a person found by username or contact link, a group,
// a chat with nobody else for notes, a family group sharing live locations, joining by invite link or
// scanned code, and (with the application state at hand) a community. It closes with the new chat's id.
#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "core/session/session.h"

class Chip;
class ChipRow;
class ClockTimer;
class FilledButton;
class Notice;
class Spinner;
class TextButton;
class TextField;
class TextLabel;
class TopBar;
class GlyphButton;

// What a new chat is made with besides its type and people.
// What a new chat is made with besides its type and people.
using NewChatDetails = Session::NewChat;

// The work the screen hands on. The standard set talks to the server through the session; tests and the
// application replace single entries.
struct NewChatServices {
    // Creates the chat and refreshes the session's list; gives the new chat's id.
    std::function<QCoro::Task<qint64>(Session& session, QString type, QStringList usernames, NewChatDetails details)>
        createChat;
    // The invite's preview ("title", "member_count", "needs_approval", "call_link", "call_video").
    std::function<QCoro::Task<Json>(Session& session, QString link)> previewInvite;
    // Joins by the invite; gives the chat id and the status ("joined" or "pending").
    std::function<QCoro::Task<std::pair<qint64, QString>>(Session& session, QString link)> joinInvite;
    // Marks the chat as a family group on the server (without a line in the chat).
    std::function<QCoro::Task<void>(Session& session, qint64 chatId)> setFamily;
    // Opens the new-community screen; gives the id of a chat to open (the community's announcements),
    // or none. Without it there is no "New community" choice.
    std::function<QCoro::Task<std::optional<qint64>>(QWidget* context)> newCommunity;
    // Scans a code; gives the text of a recognised link, or none. Without it there is no "QR code" choice.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* context)> scanCode;

    static NewChatServices standard();
};

class NewChatScreen : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Person, Group, Solo, Family };

    NewChatScreen(Session& session, QString startText = {}, NewChatServices services = NewChatServices::standard(),
                  QWidget* parent = nullptr);
    ~NewChatScreen() override;

    // Pushes the screen on the context's page stack; the new chat's id, or none.
    static QCoro::Task<std::optional<qint64>> open(QWidget* context, Session& session, QString startText = {},
                                                   NewChatServices services = NewChatServices::standard());

    // Trimmed, lower case, without any "@".
    static QString clean(const QString& username);
    // "@name", or "Display Name (@name)" when the record has a display name.
    static QString labelOf(const Json& user);

    Mode mode() const { return m_mode; }
    Session* session() const { return m_session; }
    QStringList added() const { return m_added; }
    std::optional<QString> resolved() const { return m_resolved; }
    QString error() const { return m_error; }
    bool checking() const { return m_checking; }
    bool needsPin() const { return m_needsPin; }
    std::optional<QString> linkToken() const { return m_linkToken; }

    void setMode(Mode mode);
    // Back: to person mode from the others, else leaving with no result.
    void goBack();
    // Starts the chat: quickly with the usual privacy, or after the privacy questions.
    QCoro::Task<void> start(bool customise);
    // Adds the typed person in group and family modes; true when someone was added (or nothing was typed).
    QCoro::Task<bool> addPerson();
    QCoro::Task<void> joinWithLink(std::optional<QString> link);
    QCoro::Task<void> scan();

private:
    QCoro::Task<std::optional<QString>> check(QString username);
    QCoro::Task<void> debouncedCheck(int generation, QString username);
    QCoro::Task<void> resolveLink();
    QCoro::Task<void> community();
    void whoChanged(const QString& text);
    void finish(std::optional<qint64> chatId);
    void refresh();
    void refreshAdded();
    bool alive() const { return !m_closed; }

    QPointer<Session> m_session;
    NewChatServices m_services;
    bool m_started;  // opened with a start text
    Mode m_mode = Mode::Person;
    QStringList m_added;
    QMap<QString, QString> m_labels;
    bool m_needsPin = false;
    bool m_nameShown = false;
    std::optional<QString> m_resolved;
    QString m_error;
    bool m_checking = false;
    int m_generation = 0;
    QString m_pending;  // the username the debounce timer is for
    std::optional<QString> m_linkToken;
    bool m_closed = false;

    ClockTimer* m_timer;
    TopBar* m_bar;
    ChipRow* m_kinds;
    TextField* m_who;
    Spinner* m_spinner;
    GlyphButton* m_add;
    ChipRow* m_addedRow;
    TextField* m_name;
    TextButton* m_nameButton;
    Notice* m_pinNotice;
    TextField* m_pin;
    Notice* m_familyNotice;
    FilledButton* m_create;
    FilledButton* m_quick;
    TextButton* m_customise;
    TextLabel* m_caption;
};
