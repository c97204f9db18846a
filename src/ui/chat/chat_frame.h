// The parts of the chat screen's frame: the top bar with the chat's avatar, name, marks, status line and
// actions; the pinned-message bar; and the round jump-to-latest button with its badge.
#pragma once

#include <optional>

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>

#include "core/chat/models.h"
#include "ui/chat/menu/chat_menu_entries.h"
#include "ui/chat/search/chat_search.h"
#include "ui/kit/top_bar.h"

class Avatar;
class QHBoxLayout;
class QToolButton;
class Session;
class TextField;
class TextLabel;

// What the top bar shows, worked out by the screen at each rebuild.
struct ChatTopBarContent {
    QString name;
    QString status;
    QString disappearing;      // tooltip of the timer mark; empty: no mark
    QString readDisappearing;  // tooltip of the envelope mark; empty: no mark
    bool muted = false;
    bool searching = false;
    SearchBarContent search;  // while searching
    // Actions, left to right, each only when true.
    bool videoCall = false;
    bool callMenu = false;
    bool community = false;
    bool groupCalls = false;
    bool groupVideo = false;
    // In place of the group-call controls: joining the chat's running call, with its number of devices
    // ("Room (N)" for a voice room of a chat without a call link), or a call-link chat's "Join call".
    struct Join {
        int devices = 0;
        bool room = false;
        bool video = false;
        bool callLink = false;
    };
    std::optional<Join> groupJoin;
    std::optional<bool> callLinkStart;  // with video
    bool liveLocations = false;  // the pin that opens the chat's live locations
    // The entries of the "More" menu, the last action.
    QList<ChatMenuEntry> menu;
};

class ChatTopBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = TopBar::kHeight;
    static constexpr int kAvatar = 38;

    ChatTopBar(bool embedded, QWidget* parent = nullptr);

    // Shows the content; the avatar is made again only when the chat's name or kind changed.
    void show(Session& session, const ChatInfo& chat, const ChatTopBarContent& content);
    TextLabel* nameLabel() const { return m_name; }
    TextLabel* statusLabel() const { return m_status; }
    TextField* searchField() const;
    SearchBar* searchBar() const { return m_search; }
    Avatar* avatar() const { return m_avatar; }
    // The close control (in the pane) or the back control (as a page).
    QAbstractButton* leading() const { return m_leading; }

signals:
    void closeRequested();
    void infoRequested();
    void call(bool video);
    void groupCall(bool video);
    void communityRequested();
    void locationsRequested();
    void menuRequested(const QString& key);
    void searchEdited(const QString& text);
    void searchSubmitted();
    void searchStep(int step);
    void searchClosed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildActions(const ChatTopBarContent& content);

    QAbstractButton* m_leading;
    QAbstractButton* m_title;
    QWidget* m_avatarSlot;
    Avatar* m_avatar = nullptr;
    QString m_avatarKey;
    TextLabel* m_name;
    QWidget* m_marks;
    QWidget* m_disappearing;
    QWidget* m_readDisappearing;
    QWidget* m_muted;
    TextLabel* m_status;
    SearchBar* m_search;
    QHBoxLayout* m_actions;
    QString m_actionsKey;
};

// The bar of the pinned messages: a pin, the shown message's text and, with two or more, "i of n pinned".
class PinnedBar : public QAbstractButton {
    Q_OBJECT
public:
    explicit PinnedBar(QWidget* parent = nullptr);
    void show(const QString& text, const QString& position);
    const QString& text() const { return m_text; }
    const QString& position() const { return m_position; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QString m_position;
};

// The round button that scrolls to the newest message, with the count of messages that came meanwhile.
class ToLatestButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 40;
    explicit ToLatestButton(QWidget* parent = nullptr);
    void setCount(qint64 count);
    qint64 count() const { return m_count; }
    bool badgeShown() const { return m_count > 0; }
    QSize sizeHint() const override { return {kSize + 12, kSize + 10}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 m_count = 0;
};
