// "Chat info": the details page of one chat. It shows the chat's picture, name and description, my role,
// the other person of a person chat, the members with their options, the group's administration entries,
// this device's own settings of the chat and the safety actions. It keeps no data: it reads the chat from
// the session at every rebuild and rebuilds on every change the session announces.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class AppState;
class ChatScreen;
class QScrollArea;
class QVBoxLayout;
class Session;
class SwitchTile;

// Screens and rows of other parts of the program that the page shows or opens; a row whose entry is unset
// is left out.
struct ChatInfoHooks {
    // The chat's media gallery ("Media, links and docs").
    static inline std::function<void(QWidget* page, Session& session, qint64 chatId, QString name)> openMedia;
    // The chat's privacy rules.
    static inline std::function<void(QWidget* page, Session& session, qint64 chatId)> openPrivacy;
    // The app-lock settings; completes when the user is back.
    static inline std::function<QCoro::Task<void>(QWidget* page, AppState& state)> openLocks;
    // The other person's business page; it calls `ask` with a catalogue item's ask line.
    static inline std::function<QWidget*(Session& session, qint64 userId, std::function<void(QString ask)> ask)>
        businessInfo;
    // The "Family group" and "Call recording" switch rows of a group.
    static inline std::function<QWidget*(Session& session, const ChatInfo& chat)> familySwitch;
    static inline std::function<QWidget*(Session& session, const ChatInfo& chat)> callRecordingSwitch;
    // "Hand over group": picks the new owner, hands the group and its history over.
    static inline std::function<QCoro::Task<void>(QWidget* page, Session& session, ChatInfo chat)> handOver;
    // The unlock gate of an area; the lock screen's own when unset.
    static inline std::function<QCoro::Task<bool>(QWidget* context, QString area, QString title)> unlockArea;
};

class ChatInfoScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPicture = 84;

    ChatInfoScreen(AppState& state, qint64 chatId, QWidget* parent = nullptr);
    // Over a session directly (pages of the same session opened by other pages, and tests): the app lock
    // then counts as off.
    ChatInfoScreen(Session& session, qint64 chatId, QWidget* parent = nullptr);

    // Pushes the page over the context's page stack; completes with the text of a business ask when the page
    // closed with one.
    static QCoro::Task<std::optional<QString>> open(QWidget* context, AppState& state, qint64 chatId);

    qint64 chatId() const { return m_chatId; }
    // How many times the page was built (tests tell rebuilds by it).
    int builds() const { return m_builds; }

    // What the rows do; each completes when its dialogs and its server call are done.
    QCoro::Task<void> rename();
    QCoro::Task<void> editDescription();
    QCoro::Task<void> editAlias(QString username);
    // The member's options menu, then the chosen entry.
    QCoro::Task<void> memberOptions(Member member, QRect button);
    QCoro::Task<void> memberAction(Member member, QString value);
    QCoro::Task<void> leave();
    QCoro::Task<void> deleteChat();
    QCoro::Task<void> block(Member member);
    QCoro::Task<void> setLock(bool on);
    QCoro::Task<void> setWipe(bool on);
    QCoro::Task<void> hideOrShow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Session* session() const;
    std::optional<ChatInfo> chat() const;
    void rebuild();
    void build(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addHeader(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addPerson(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addMembers(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addGroupAdmin(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addDevice(QVBoxLayout* column, Session& session, const ChatInfo& chat);
    void addSafety(QVBoxLayout* column, const ChatInfo& chat);
    void closeWith(const QVariant& result);
    void backToFirstPage();
    void openChat(qint64 chatId);
    void setUp();

    QPointer<AppState> m_state;
    QPointer<Session> m_session;
    qint64 m_chatId;
    int m_builds = 0;
    bool m_askedDetail = false;
    QWidget* m_bar = nullptr;
    QScrollArea* m_scroll = nullptr;
};

// Connects a chat screen's details entry (its top bar and its menu) to the page; a business ask the page
// closes with goes first into the screen's composer.
void connectChatInfo(ChatScreen* screen, AppState& state);
