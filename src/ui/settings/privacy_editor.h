// "Chat privacy": one chat's shared policy, edited in a working copy that "Save" sends in one request (only
// for members the server lets change it), the owner's lock, and the user's own preferences for the chat,
// which every member may change and which are saved at once.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"
#include "ui/theme/app_icons.h"

class QPushButton;
class QVBoxLayout;
class Session;

class PrivacyEditor : public QWidget {
    Q_OBJECT
public:
    PrivacyEditor(Session& session, qint64 chatId, QWidget* parent = nullptr);

    bool loaded() const { return m_chat.has_value(); }
    const Json& policy() const { return m_policy; }
    const Json& prefs() const { return m_prefs; }
    bool lock() const { return m_lock; }

    // The keys of the working policy that differ from the policy as loaded (a key missing there counts as
    // null).
    static Json changedSettings(const Json& loaded, const Json& working);
    // Sends what changed and closes; closes at once when nothing did.
    QCoro::Task<void> save();

private:
    QCoro::Task<void> load();
    void build();
    void refresh();
    bool canEdit() const;
    bool group() const;
    // Shared controls write the working copy only.
    void setKey(const char* key, Json value);
    void preset(const QString& name);
    // A personal preference is shown at once and sent with the whole map.
    void setPref(const char* key, Json value);

    using Choices = QList<std::pair<Json, QString>>;
    void addSection(const QString& title);
    // A switch over a shared key: on only when the value is true (or, with onUnlessFalse, unless false).
    void addPolicySwitch(const QString& key, Icon icon, const QString& title, const QString& line, const char* policyKey,
                         bool onUnlessFalse = false);
    void addPrefSwitch(const QString& key, Icon icon, const QString& title, const QString& line, const char* prefKey);
    // A drop-down over a shared key; a value that is not among the choices shows the first one.
    void addChoice(const QString& key, const QString& title, const char* policyKey, const Choices& values);
    void addNote(const QString& key, const QString& text, std::function<bool()> shown);

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::optional<ChatInfo> m_chat;
    Json m_loadedPolicy = Json::object();
    Json m_policy = Json::object();
    Json m_prefs = Json::object();
    bool m_loadedLock = false;
    bool m_lock = false;
    QPushButton* m_save;
    QWidget* m_spinner;
    QWidget* m_scroll = nullptr;
    QVBoxLayout* m_page;  // the bar, then the spinner or the list
    QVBoxLayout* m_column = nullptr;
    // Each control's way of showing the working copies again.
    QList<std::function<void()>> m_refreshers;
};

// Opens the chat's privacy editor over the page.
void openPrivacyEditor(QWidget* from, Session& session, qint64 chatId);
// Where the editor opens from: the chat screen's menu entry "Chat privacy", and the chat details' row.
class ChatScreen;
void connectPrivacyEditor(ChatScreen* screen);
void installPrivacyEditor();
