// The chats tab: a top bar with the search and the list menu, then one scrolling list holding the bars
// of other features, the filter chips, the threads prompt, the message-requests entry, and the chats
// card with the chat rows, the encryption footer, the person found by username and the message hits.
// Pulling the list down past its top refreshes, and far enough opens the hidden chats.
//
// The list is a model with a view: rows are drawn, only the visible ones cost anything.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/base/shared_result.h"
#include "core/chat/chat_list.h"
#include "core/chat/chat_search.h"
#include "ui/chats/vault_entry.h"

class AppState;
class ChatListHead;
class ChatListView;
class ClockTimer;
class GlyphButton;
struct MenuItem;
class Session;
class Spinner;
class TextField;
class QStackedWidget;

// The rows of the list, one kind per row.
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind {
        Head,           // the bars, chips, prompt and entries above the chats (one widget)
        Empty,          // the text shown when no chat is left
        Entry,          // a chat, person, thread or section entry
        Footer,         // the encryption footer
        PeopleTitle,    // "People"
        PersonResult,   // the person found by username
        MessagesTitle,  // "Messages"
        Hit,            // a message found by the search
        Tail,           // room for the floating button
    };
    struct Item {
        Kind kind = Kind::Tail;
        std::optional<ChatRowEntry> entry;
        Json data;     // the hit's row, or the person's look-up answer
        QString text;  // the empty text
    };
    static constexpr int kKindRole = Qt::UserRole + 1;
    static constexpr int kChatIdRole = Qt::UserRole + 2;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Item& item(int row) const { return m_items.at(row); }
    // Replaces every row after the head (the head row stays, and with it its widget).
    void setItems(QList<Item> items);

private:
    QList<Item> m_items{Item{Kind::Head, {}, {}, {}}};
};

class ChatListPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 500;
    static constexpr int kWrapChipsAbove = 840;
    static constexpr double kPullShare = 0.4;
    static constexpr int kRefreshPull = 64;
    static constexpr int kTailRoom = 96;

    // A bar above the chats for one feature, given the pane's session; null when the feature has no bar.
    // The pane shows them in the order given; each shows itself only while it has something to say.
    using BarSlot = std::function<QWidget*(Session& session, AppState& state)>;
    static QList<BarSlot>& barSlots();
    // The notes under the threads prompt (the panic location note, the recovery e-mail card).
    static QList<BarSlot>& noteSlots();
    // The row of chats left behind by a username change, given those chats and the open action.
    static inline std::function<QWidget*(Session& session, const QList<ChatInfo>& chats,
                                         std::function<void(qint64)> open)>
        leftBehindRow;

    explicit ChatListPane(AppState& state, QWidget* parent = nullptr);
    ~ChatListPane() override;

    // The session the pane was made for, while it is still the active one and not disposed.
    Session* session() const;
    // The chat shown beside the list (two panes), read whenever the list paints; none in one pane.
    void setSelected(std::function<std::optional<qint64>()> selected);
    // The unlock gate the menu's "Hidden chats" passes while there is no vault.
    void setUnlockArea(VaultEntry::Gate gate) { m_gate = std::move(gate); }

    // The find-chat command: opens an empty search with the focus in it; nothing while it is open.
    void findChat();
    // Opens or closes the search; either way the search text starts empty.
    void setSearching(bool on);
    void setQuery(const QString& text);
    void setFilter(const QString& key);

    const QString& filter() const { return m_state.filter; }
    const QString& query() const { return m_state.query; }
    const QString& settledQuery() const { return m_settled; }
    bool searching() const { return m_state.searching; }
    const QSet<qint64>& expandedPeople() const { return m_state.expandedPeople; }
    double pullDistance() const { return m_pullDistance; }
    bool pullFired() const { return m_pullFired; }
    bool refreshing() const { return m_refreshing; }

    ChatListModel* model() const { return m_model; }
    ChatListView* view() const { return m_view; }
    ChatListHead* head() const { return m_head; }
    // The rows drawn for a list row (made fresh; the caller owns it), or none for rows drawn directly.
    QWidget* rowWidget(int row, QWidget* parent = nullptr) const;
    // Whether the row is the chat shown beside the list.
    bool rowSelected(int row) const;
    // Does what a tap on the row does.
    void activate(int row);

    // Pull gesture steps, in list pixels: a drag starts or ends, or moves by dy (downward positive).
    void dragStarted();
    void dragMoved(double dy);
    void dragEnded();

signals:
    // Open the chat; a message id asks the chat to show that message.
    void openChat(qint64 chatId, QString messageId);
    // The new-chat screen, with a username filled in when one is given.
    void newChatWanted(QString username);
    void chatMenuWanted(qint64 chatId);
    void broadcastWanted();
    void starredWanted();
    // After every rebuild of the rows (tests and the benchmark wait on it).
    void rebuilt();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class ChatListView;
    void rebuild();
    void relist();
    QList<MenuItem> menuItems() const;
    void menuChosen(const QString& value);
    void startChatWith(const QString& username);
    QCoro::Task<void> refresh();
    QCoro::Task<void> waitForPerson(SharedResult<std::optional<Json>> answer, int generation);
    QCoro::Task<void> waitForHits(SharedResult<QList<Json>> hits, int generation);
    void settle();
    // Looks up the person named by the settled text, when the search is open.
    void lookUpPerson();
    bool nameMatches(const ChatInfo& chat, const QString& query);
    // Each chat's names, folded, until the chats are read again or the nicknames change; and the number of
    // the last query that did not find them.
    struct FoldedNames {
        QString names;
        quint64 missedBy = 0;
    };
    // The chat's names, folded once and kept until the chats are read again or the nicknames change.
    FoldedNames& foldedNames(const ChatInfo& chat);
    // Folds every chat's names while the search is open, so that typing only compares.
    void foldAllNames();
    void updateTopBar();

    AppState& m_appState;
    QPointer<Session> m_session;
    ChatListState m_state;
    QString m_settled;
    std::function<std::optional<qint64>()> m_selected;
    VaultEntry::Gate m_gate;
    std::optional<ChatListContents> m_contents;
    // What the contents were made from: the same chats (the list itself, held so that it stays the same
    // list), names, settings and state make the same contents.
    struct MadeFrom {
        Session* session = nullptr;
        QList<ChatInfo> chats;
        int aliases = 0;
        ChatListPrefs prefs;
        QString filter;
        QString query;
        bool searching = false;
        QSet<qint64> expandedPeople;
        std::optional<qint64> selectedChatId;
        bool operator==(const MadeFrom& other) const;
    };
    std::optional<MadeFrom> m_madeFrom;
    // What the rows were listed with besides the contents.
    struct Listed {
        QString query;
        std::optional<Json> person;
        QList<Json> hits;
        int headHeight = 0;
        bool operator==(const Listed&) const = default;
    };
    std::optional<Listed> m_listed;
    PersonLookup* m_lookup = nullptr;
    std::optional<SharedResult<std::optional<Json>>> m_person;
    std::optional<Json> m_personValue;
    int m_personGeneration = 0;
    bool m_inRebuild = false;
    QHash<qint64, FoldedNames> m_foldedNames;
    quint64 m_foldedOf = 0;     // the session's chatsRead() they were folded from
    int m_foldedAliases = 0;    // and the nicknames' version
    quint64 m_queries = 0;      // the folded queries so far
    quint64 m_narrowSince = 0;  // the first of the run of queries each holding the one before
    // What the last message search looked through: its text, the store's writes and the chats read.
    struct Searched {
        QString text;
        quint64 writes = 0;
        quint64 chatsRead = 0;
        bool operator==(const Searched&) const = default;
    };
    std::optional<Searched> m_searched;
    QString m_foldedQueryOf;
    QString m_foldedQuery;
    QList<Json> m_hits;
    int m_hitsGeneration = 0;
    ClockTimer* m_settleTimer;

    double m_pullDistance = 0;
    bool m_pullFired = false;
    bool m_refreshing = false;

    QWidget* m_bar = nullptr;
    QStackedWidget* m_titles = nullptr;
    Spinner* m_connecting = nullptr;
    bool m_connectingShown = false;
    QWidget* m_connectingSpace = nullptr;
    TextField* m_search = nullptr;
    GlyphButton* m_searchButton = nullptr;
    GlyphButton* m_menuButton = nullptr;
    ChatListModel* m_model = nullptr;
    ChatListView* m_view = nullptr;
    ChatListHead* m_head = nullptr;
    Spinner* m_pullSpinner = nullptr;
    GlyphButton* m_newChat = nullptr;
};

// The list of the pane: draws its rows and turns presses, drags and clicks into the pane's actions.
class ChatListView : public QListView {
    Q_OBJECT
public:
    explicit ChatListView(ChatListPane* pane);
    void relayout() { scheduleDelayedItemsLayout(); }
    void relayoutNow() { doItemsLayout(); }

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ChatListPane* m_pane;
    QPoint m_pressAt;
    double m_lastY = 0;
    bool m_pressed = false;
    bool m_dragged = false;
    bool m_heldLong = false;
    int m_pressRow = -1;
    ClockTimer* m_hold;
};
