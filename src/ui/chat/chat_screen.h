// The screen of one chat: its top bar, the pinned bar, the message list with day chips and the unread
// line, the jump-to-latest button, and at the bottom the composer (mounted by setComposer). It keeps no
// messages of its own: it reads them from the session, reloads them on every change the session
// announces (only the last reload started applies), marks the chat read while it is on screen, and saves
// the composer's text as the chat's draft when it closes. It shows one chat for its whole life.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"
#include "ui/chat/bubbles/bubble_painter.h"

struct ChatTopBarContent;
class AnnounceBar;
class BigFileCards;
class ChatCards;
class ChannelLinkCards;
class LiveShareBar;
class PinCards;
class VoiceMiniBar;
class VoiceNotes;
class SuggestionBars;
class AppState;
class ChatMenu;
class ChatFiles;
class ClockTimer;
class Composer;
class ChatTopBar;
class MessageListModel;
class MessageListView;
struct MessageRowState;
class PinnedBar;
class RequestBar;
class QKeyEvent;
class QStackedLayout;
class QVBoxLayout;
class Session;
class ToLatestButton;

class ChatScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kAwayFrom = 400.0;
    // The newest messages loaded when the screen opens: more than a tall window shows.
    static constexpr qsizetype kFirstPage = 100;
    // Room a reload leaves for messages that arrived since the last one.
    static constexpr qsizetype kArrivals = 50;
    // How many viewport heights before the list's oldest end the next page is loaded.
    static constexpr qreal kOlderAhead = 2.0;
    static constexpr int kDetailEveryMs = 20'000;
    static constexpr int kFlashMs = 1'500;
    static constexpr int kJumpScrollMs = 200;
    static constexpr int kToLatestMs = 250;
    static constexpr int kWideFrom = 700;

    // `onClose` and `paneWidth` come with `embedded` (the home shell's pane).
    ChatScreen(AppState& app, qint64 chatId, bool embedded = false, std::function<void()> onClose = {},
               std::optional<qreal> paneWidth = std::nullopt, QWidget* parent = nullptr);
    // Over a session directly (screens opened by other screens of the same session, and tests).
    ChatScreen(Session& session, qint64 chatId, bool embedded = false, std::function<void()> onClose = {},
               std::optional<qreal> paneWidth = std::nullopt, QWidget* parent = nullptr);
    ~ChatScreen() override;

    // The home shell's way of making the screen of a chat.
    static QWidget* create(AppState& app, qint64 chatId, bool embedded, std::function<void()> close);

    qint64 chatId() const { return m_chatId; }
    bool embedded() const { return m_embedded; }
    Session* session() const;
    // The application state the screen was made with, or none (a screen made over a session).
    AppState* app() const { return m_app; }
    // The chat as the session knows it now, or none.
    std::optional<ChatInfo> chat() const;

    // The widget at the bottom of the screen where the composer goes; shown for chats one may post in.
    // Every screen starts with a Composer of its chat, which shares the screen's draft, reply, edit and
    // quote; another widget may take its place.
    void setComposer(QWidget* composer);
    QWidget* composer() const { return m_composer; }
    // The mounted Composer, or none when another widget took its place.
    Composer* writer() const;
    // The composer's text: the draft put back on open and saved on close.
    const QString& input() const { return m_input; }
    void setInput(const QString& text);

    // Loads the chat's messages and brings the screen up to date; the last call started wins.
    QCoro::Task<void> reload();
    // Scrolls to the message, highlighted for 1.5 s when `flash`, with the message at `align` (0 at
    // the bottom edge, 1 at the top edge). Loads older pages until the message is among them; does
    // nothing for a message that is not stored.
    QCoro::Task<void> jumpTo(QString messageId, bool flash = true, qreal align = 0.5);
    // The Escape key: ends selection, then search, then a reply/edit/quote, then closes the chat.
    void escape();
    // Ctrl+F: opens the in-chat search, keeping the text of an open one.
    void openSearch();
    // The ids of the visible messages that match the search, newest first.
    QStringList hits() const;
    // Moves the current hit (+1 older, -1 newer) and scrolls to it.
    void stepHit(int step);
    // Brings the current hit into view after the next frame.
    void goToHit();
    // Scrolls to the newest message.
    void toLatest();
    // Jumps to the session's waiting message for this chat (its pendingJump), once loaded.
    Q_INVOKABLE void takePendingJump();

    // State read and written by the parts of the screen.
    const QList<Msg>& messages() const { return m_messages; }
    QList<Msg> visible() const;
    const std::optional<QString>& firstUnread() const { return m_firstUnread; }
    qint64 unreadAtOpen() const { return m_unreadAtOpen; }
    bool loaded() const { return m_loaded; }
    bool away() const { return m_away; }
    qint64 newBelow() const { return m_newBelow; }
    const std::optional<QString>& flash() const { return m_flash; }
    const std::optional<QString>& search() const { return m_search; }
    void setSearch(std::optional<QString> text);
    int hit() const { return m_hit; }
    const QSet<QString>& selected() const { return m_selected; }
    void setSelected(QSet<QString> ids);
    const QSet<QString>& hidden() const { return m_hidden; }
    void setHidden(QSet<QString> ids);
    const std::optional<Msg>& replyTo() const { return m_replyTo; }
    void setReplyTo(std::optional<Msg> msg);
    const std::optional<Msg>& editing() const { return m_editing; }
    // Starts editing an own message: the composer's text is kept aside and replaced by the message's.
    void startEdit(const Msg& msg);
    const std::optional<Json>& quote() const { return m_quote; }
    void setQuote(std::optional<Json> quote);
    int pinIndex() const { return m_pinIndex; }
    bool guarded() const { return m_guarded; }
    int loadSeq() const { return m_loadSeq; }

    MessageListModel* listModel() const { return m_model; }
    // Files and media of the chat: pasting, dropping, the attach sheet and taps on media.
    ChatFiles* files() const { return m_files; }
    // The screen has closed (it acts on nothing more).
    bool closed() const { return m_closed; }
    MessageListView* listView() const { return m_list; }
    // The live cards of the big files on screen (none without a session).
    BigFileCards* bigFileCards() const { return m_bigFiles; }
    // The live poll and event cards on screen (none without a session).
    ChatCards* chatCards() const { return m_cards; }
    ChannelLinkCards* channelLinkCards() const { return m_channelLinks; }
    VoiceNotes* voiceNotes() const { return m_voiceNotes; }
    VoiceMiniBar* voiceMiniBar() const { return m_miniBar; }
    LiveShareBar* liveShareBar() const { return m_liveShareBar; }
    PinCards* pinCards() const { return m_pins; }
    // Opens the chat's live locations on the page stack.
    void openLocations();
    // The emoji, mention and quick-reply bars above the composer.
    SuggestionBars* suggestionBars() const { return m_suggestions; }
    // The width the chat is laid out for: the pane's when given, else the window's.
    qreal chatWidth() const;

    // The rules of the screen, free of widgets.
    // The unread line: the id of the first unread incoming message and the count it shows, or none.
    static std::optional<std::pair<QString, qint64>> unreadPlace(const QList<Msg>& messages, qint64 unread);
    // Whether a reload marks the chat read (the program being on screen is checked by the caller).
    static bool needsMarkRead(qint64 unread, const std::optional<ChatInfo>& chat, const QList<Msg>& messages);
    // The incoming messages of `loaded` that were not in `before`; 0 on the first load.
    static qint64 freshCount(const QList<Msg>& before, const QList<Msg>& loaded);
    // A disappearing period in words: whole days from two days on, whole hours from an hour, else minutes.
    static QString duration(qint64 seconds);
    // The status line under the chat's name.
    static QString subtitle(Session& session, const ChatInfo& chat);
    // "standard", "private", "ghost" or "announcement", from the chat's policy.
    static QString presetOf(const ChatInfo& chat);
    // The empty chat's notice.
    static QString emptyText(const ChatInfo& chat, bool searching);

    // Where the messages come from: the session's stored messages unless replaced. Given how many of the
    // newest it wants, it answers at most that many, oldest first.
    std::function<QCoro::Task<QList<Msg>>(qint64 chatId, qsizetype newest)> loadMessages;
    // Whether every stored message of the chat is loaded, or older ones wait for the list to reach them.
    bool allLoaded() const { return !m_older; }
    // How many times the screen asked the session to mark the chat read.
    int markReads() const { return m_markReads; }

    // A message row as the list draws it, with its neighbours and its media and big-file card placed.
    BubbleRow bubbleRowAt(int row) const;
    BubbleContext bubbleContext() const;

    // The chat menu's actions; the top bar's menu and its "More…" sheet come here.
    ChatMenu* chatMenu() const { return m_chatMenu; }
    // The bars that take the composer's place: a message request's, and an announcement chat's.
    RequestBar* requestBar() const { return m_requestBar; }
    AnnounceBar* announceBar() const { return m_announceBar; }
    // Reports the messages (by id) of the chat, as the message menu's "Report" does.
    void reportMessages(const ChatInfo& chat, const QStringList& ids);
    // Closes the screen: the pane's close, else its page, when the page stack lets it go.
    void closePage();

    // The line of a direct chat's business above the composer (it answers "refresh" when the screen
    // redraws); unset, or none for the person, shows nothing.
    static inline std::function<QWidget*(Session& session, qint64 userId)> businessAwayLine;

    // Hooks of later parts of the screen; each may stay unset.
    // A pointer asked for a message's menu (the pointer menu, or the menu of a failed message) at a
    // global position.
    std::function<void(const Msg& msg, BubbleAction action, const QPoint& global)> onMessageMenu;
    std::function<void(const ChatInfo& chat, bool video)> onCall;
    std::function<void(const ChatInfo& chat, bool video)> onGroupCall;
    std::function<void(const ChatInfo& chat)> onOpenInfo;
    std::function<void(const ChatInfo& chat)> onOpenCommunity;
    // A shared contact's "Message": the person's direct chat.
    std::function<QCoro::Task<void>(QString username)> onOpenPerson;
    std::function<void(const QString& key, const ChatInfo& chat)> onMenu;

signals:
    void inputChanged(const QString& text);
    void rebuilt();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ChatScreen(Session* session, qint64 chatId, bool embedded, std::function<void()> onClose,
               std::optional<qreal> paneWidth, QWidget* parent);
    static bool isScreenKey(const QKeyEvent* key);
    void escapePage();
    void open();
    void close();
    void rebuild();
    ChatTopBarContent topBarContent(const ChatInfo& info, qsizetype hits) const;
    void showTopBar();
    void guard();
    void showFirstUnread(const QList<Msg>& loaded);
    // Asks the next reload for a page of older messages.
    void wantOlder();
    // Loads older pages until the message is loaded or none are left; whether it is loaded.
    QCoro::Task<bool> loadThrough(QString messageId);
    QCoro::Task<void> refreshDetail();
    void atMidnight();
    void onScroll(qreal offset);
    void afterFrame(std::function<void()> work);
    void reloadSoon();
    QCoro::Task<void> nextFrame();
    QList<Msg> pinned(const ChatInfo& chat, const QList<Msg>& visible) const;
    void stepPin();
    void buildFrame();
    void buildBars();
    void showBars(const ChatInfo& chat);
    void useBubbles();
    // The message's bubble with its media and big-file card placed for the list's width.
    BubbleRow placedRow(const MessageRowState& state, int width) const;
    void rowPressed(int row, const QRect& rect, const QPoint& point, Qt::MouseButton button,
                    Qt::KeyboardModifiers modifiers);
    void connectWriter(Composer* writer);
    void takeFromWriter();

    const qint64 m_chatId;
    const bool m_embedded;
    const std::function<void()> m_onClose;
    const std::optional<qreal> m_paneWidth;
    QPointer<Session> m_session;
    AppState* m_app = nullptr;
    bool m_closed = false;
    QObject* m_waits = nullptr;  // owns the screen's waits: gone when the screen closes
    bool m_shown = false;

    QString m_input;
    QList<Msg> m_messages;
    int m_loadSeq = 0;
    // The loaded messages are the chat's newest: a first page, which grows as the list nears its oldest
    // end, as a jump, the unread line, a pin or the search needs older ones. Reloads in between keep the
    // oldest loaded message and add what came after it.
    qsizetype m_wanted = 0;
    bool m_older = false;      // more messages than these are stored
    bool m_wantOlder = false;  // the next reload takes a larger page
    ClockTimer* m_detailTimer = nullptr;
    std::optional<Msg> m_replyTo;
    std::optional<Json> m_quote;
    std::optional<Msg> m_editing;
    std::optional<QString> m_search;
    bool m_guarded = false;
    std::optional<QString> m_flash;
    ClockTimer* m_flashTimer = nullptr;
    qint64 m_unreadAtOpen = 0;
    std::optional<QString> m_firstUnread;
    bool m_loaded = false;
    bool m_away = false;
    qint64 m_newBelow = 0;
    int m_pinIndex = 0;
    int m_hit = 0;
    QSet<QString> m_hidden;
    QSet<QString> m_selected;
    QSet<QString> m_opened;  // long texts the reader opened with "Read more", by id
    ClockTimer* m_midnight = nullptr;
    std::optional<QString> m_draftBeforeEdit;
    QMetaObject::Connection m_listener;
    QMetaObject::Connection m_callListener;
    int m_markReads = 0;
    bool m_reloadQueued = false;

    // The frame.
    QStackedLayout* m_pages = nullptr;
    QWidget* m_frame = nullptr;
    QWidget* m_gonePage = nullptr;
    ChatTopBar* m_topBar = nullptr;
    PinnedBar* m_pinnedBar = nullptr;
    QWidget* m_area = nullptr;
    QWidget* m_empty = nullptr;
    MessageListModel* m_model = nullptr;
    MessageListView* m_list = nullptr;
    ToLatestButton* m_toLatest = nullptr;
    QWidget* m_bottom = nullptr;
    QVBoxLayout* m_bottomLayout = nullptr;
    QPointer<QWidget> m_composer;
    ChatMenu* m_chatMenu = nullptr;
    RequestBar* m_requestBar = nullptr;
    AnnounceBar* m_announceBar = nullptr;
    ChatFiles* m_files = nullptr;
    BigFileCards* m_bigFiles = nullptr;
    ChatCards* m_cards = nullptr;
    ChannelLinkCards* m_channelLinks = nullptr;
    VoiceNotes* m_voiceNotes = nullptr;
    VoiceMiniBar* m_miniBar = nullptr;
    LiveShareBar* m_liveShareBar = nullptr;
    PinCards* m_pins = nullptr;
    SuggestionBars* m_suggestions = nullptr;
};
