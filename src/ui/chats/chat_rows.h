// The rows of the chat list: a chat, a person with several chats (threads view) and each of their chats,
// the head of a type section, and `ChatTile`, the plainer one-chat row of the requests and hidden-chats
// lists. Rows are drawn from the chat as it is when they are made and keep no state of their own; the
// list makes them again when what they show changed. Each row kind says what it shows as a look: two rows
// with equal looks draw the same.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/chat_list.h"
#include "ui/kit/text.h"

class Avatar;
class Session;
class UnreadBadge;

// One line of text in a theme font and colour, cut with an ellipsis when it does not fit. The text is
// always plain.
class RowText : public QWidget {
    Q_OBJECT
public:
    RowText(const QString& text, const QFont& font, ColorFn colour, QWidget* parent = nullptr);
    const QString& text() const { return m_text; }
    QColor colour() const { return m_colour(); }
    // The width the whole text needs (measured once for its font), and the height of its line.
    int fullWidth() const;
    int lineHeight() const;
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    ColorFn m_colour;
    mutable int m_fullWidth = -1;
    mutable int m_height = -1;
};

// Whether the chat counts as unread: unread messages, or marked unread.
bool countsUnread(const ChatInfo& chat);
// The second line of a chat row without a draft: "Locked chat", the last line, "Say hello" or the
// member count.
QString previewOf(const ChatInfo& chat);
// The draft the row shows ("Draft: " before it), or none.
std::optional<QString> draftOf(const ChatInfo& chat);

// What a chat row shows: its texts, marks and badge, and what its avatar is drawn from.
struct ChatRowLook {
    enum Mark : unsigned { Locked = 1, Wiped = 2, Muted = 4, Pinned = 8, Scheduled = 16, SharingLocation = 32 };
    enum class Face { Notes, Person, Group };

    QString name;
    QString threadTitle;  // a direct chat's own title, shown after the person's name
    Face face = Face::Person;
    // The picture the avatar asks for: the person's user id and picture version, or the chat's.
    std::optional<qint64> pictureOf;
    std::optional<qint64> pictureVersion;
    bool online = false;
    std::optional<Icon> kind;
    unsigned marks = 0;
    QString time;
    bool unread = false;
    std::optional<QString> draft;
    QString preview;
    qint64 badge = 0;  // none below 1
    bool callPill = false;

    bool operator==(const ChatRowLook&) const = default;
};

// One chat: avatar with its online dot and kind mark, the name with its marks and time, and the preview
// with the unread badge.
class ChatRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 72;
    static constexpr int kAvatar = 50;

    // What the row of the chat shows now.
    static ChatRowLook lookOf(Session& session, const ChatInfo& chat);

    // The "Join" pill of a chat with a live group call, given by the calls when they are there; none
    // (or a null widget) shows nothing.
    static inline std::function<QWidget*(Session& session, qint64 chatId)> liveCallPill;

    ChatRow(Session& session, const ChatInfo& chat, bool selected, QWidget* parent = nullptr);
    qint64 chatId() const { return m_chatId; }
    bool selected() const { return m_selected; }

protected:
    // A pill that changed its size asks for a new layout.
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    qint64 m_chatId;
    bool m_selected;
    QWidget* m_avatar;
    QWidget* m_dot = nullptr;
    QWidget* m_kind = nullptr;
    RowText* m_name;
    RowText* m_thread = nullptr;
    RowText* m_justYou = nullptr;
    QList<QWidget*> m_marks;
    RowText* m_time;
    RowText* m_draft = nullptr;
    RowText* m_preview;
    QWidget* m_pill = nullptr;
    UnreadBadge* m_badge = nullptr;
};

// A person whose several direct chats fold under their name.
class PersonRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 72;

    PersonRow(Session& session, const QString& name, const ChatRefs& chats, bool expanded,
              QWidget* parent = nullptr);
    // What the row shows, as text: equal for rows that draw the same.
    static QString lookOf(const QString& name, const ChatRefs& chats, bool expanded);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Avatar* m_avatar;
    RowText* m_name;
    RowText* m_count;
    UnreadBadge* m_badge = nullptr;
    IconView* m_arrow;
};

// One chat of an unfolded person, indented under them beside a line.
class ThreadRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 60;
    static constexpr int kIndent = 40;

    ThreadRow(const ChatInfo& chat, bool selected, QWidget* parent = nullptr);
    // What the row shows but for the selection, as text: equal for rows that draw the same.
    static QString lookOf(const ChatInfo& chat);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_selected;
    QColor m_roleColour;
    RowText* m_title;
    RowText* m_time;
    RowText* m_last;
    UnreadBadge* m_badge = nullptr;
};

// The head of a type section: icon, heading with the number of chats, their unread sum and the fold
// arrow.
class ChatTypeHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    ChatTypeHeader(const SectionHeader& section, QWidget* parent = nullptr);
    // What the head shows, as text: equal for heads that draw the same.
    static QString lookOf(const SectionHeader& section);
    // The icon of a section's icon name.
    static Icon iconFor(const QString& name);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    IconView* m_icon;
    RowText* m_heading;
    UnreadBadge* m_badge = nullptr;
    IconView* m_arrow;
};

// The plain one-chat row: letter avatar, name, last line and time. Tapping it (and holding it, when a
// long-press action is given) calls the row's actions.
class ChatTile : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 64;

    ChatTile(const ChatInfo& chat, std::function<void()> onTap, std::function<void()> onLongPress = {},
             QWidget* parent = nullptr);
    QSize sizeHint() const override { return {320, kHeight}; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::function<void()> m_onTap;
    Avatar* m_avatar;
    RowText* m_name;
    RowText* m_last;
    RowText* m_time;
    bool m_hover = false;
};
