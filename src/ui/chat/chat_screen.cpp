/*
 * Runs one open chat: it loads the messages, holds the view state and turns session changes into a
 * redrawn frame. reload() fetches into m_messages, visible() drops the hidden ones, the model
 * holds the result, and rebuild() derives the bars and notices from the model and the session's
 * chat. Setters therefore change a field and then call rebuild(). While a Composer is mounted it
 * leads on text, reply, edit and quote, and the screen keeps a copy. Waiting work runs as
 * coroutines or afterFrame() jobs, which check that the screen is alive and not closed before
 * touching it again.
 */
#include "ui/chat/chat_screen.h"

#include <QApplication>
#include <QCoroTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/app_state.h"
#include "core/app/screen_guard.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/base/owned_wake.h"
#include "core/base/json.h"
#include "core/calls/call_engines.h"
#include "core/calls/group_call_manager.h"
#include "core/chat/labels.h"
#include "core/net/upload_progress.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/channels/channel_link_cards.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/bigfile/big_file_cards.h"
#include "ui/chat/cards/chat_cards.h"
#include "ui/chat/cards/new_cards.h"
#include "ui/chat/info/message_info.h"
#include "ui/chat/open/chat_openers.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/chat_frame.h"
#include "ui/chat/bubbles/text_links.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/bubbles/voice_notes.h"
#include "ui/chat/composer/voice_recording.h"
#include "ui/media/voice_note.h"
#include "ui/chat/composer/suggestion_bars.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/chat/wallpaper/wallpaper_view.h"
#include "ui/chat/wallpaper/wallpapers.h"
#include "ui/chat/search/chat_search.h"
#include "ui/chat/stickers/sticker_sheet.h"
#include "ui/chats/send_later.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/chat/cards/pin_cards.h"
#include "ui/safety/family_map.h"
#include "ui/safety/location_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

QString idOf(const Msg& msg) {
    return json::string(msg.row(), "id");
}

// A number of the chat's policy read as a whole number, or 0.
qint64 policySeconds(const std::optional<Json>& policy, std::string_view key) {
    if (!policy) return 0;
    const Json* value = json::find(*policy, key);
    if (!value || !value->is_number()) return 0;
    // Fractions are dropped, so 0.5 becomes 0, which topBarContent() treats like a missing value
    // and shows no mark for.
    return qint64(std::floor(value->get<double>()));
}

// The centred notice of an empty chat, in the brightness of the ground under it.
class EmptyNotice : public QWidget {
public:
    explicit EmptyNotice(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("chat-empty"));
        // The colour is given as a function because it depends on the ground under the notice, and
        // m_dark is set only later, if at all.
        m_label = new TextLabel(QString(), AppFonts::notice(), [this] { return shaded(&AppColors::noticeInk); }, this);
        m_label->setObjectName(QStringLiteral("chat-empty-text"));
        m_label->setAlignment(Qt::AlignCenter);
        m_label->setWordWrap(true);
    }
    void setText(const QString& text) {
        if (m_label->text() == text) return;
        m_label->setText(text);
        // Another text can wrap to another number of lines, so the box is measured again.
        place();
    }
    QString text() const { return m_label->text(); }
    // Whether the ground is dark, asked whenever the notice is coloured; unset, the theme decides.
    void setDark(std::function<bool()> dark) {
        m_dark = std::move(dark);
        follow();
    }
    // The ground changed: colour again.
    void follow() {
        // The function is the same as before but its answer may have changed with the ground, so
        // the label is given it again.
        m_label->setColour([this] { return shaded(&AppColors::noticeInk); });
        update();
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shaded(&AppColors::notice));
        painter.drawRoundedRect(QRectF(m_box), 12, 12);
    }

private:
    // The box is at most 380 wide, centred, as tall as its wrapped text.
    void place() {
        // In an area 1,000 wide the box is 380 and the text 344; in one 300 wide they are 268 and
        // 232. The difference of 36 is the inset of 18 at each side, and the 28 added to the
        // height is 14 above and below.
        const int width = std::min(380, this->width() - 32);
        // The floor keeps the width positive while the area is still tiny, as before its first
        // layout.
        const int textWidth = std::max(40, width - 36);
        const int textHeight = m_label->heightForWidth(textWidth);
        const int height = textHeight + 28;
        m_box = QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
        m_label->setGeometry(m_box.left() + 18, m_box.top() + 14, textWidth, textHeight);
        update();
    }

    // Reads a colour under the brightness of the ground instead of the theme's. The Shade object
    // must stay alive while colour() runs, which is why it has a name and the call comes after it.
    // Without m_dark the theme's colour is returned as it is.
    QColor shaded(QColor (*colour)()) const {
        if (!m_dark) return colour();
        const AppColors::Shade shade(m_dark());
        return colour();
    }

    QRect m_box;
    TextLabel* m_label;
    std::function<bool()> m_dark;
};

// The message area: the chat's wallpaper under the list, the notice of an empty chat, and the
// jump-to-latest button in its bottom right corner.
class MessageArea : public QWidget {
public:
    MessageArea(QWidget* list, QWidget* empty, QWidget* button, QWidget* parent)
        : QWidget(parent), m_list(list), m_empty(empty), m_button(button) {
        // The constructor only keeps the pointers; buildFrame() makes the widgets children of the
        // area afterwards.
        setObjectName(QStringLiteral("message-area"));
    }
    // Drawn behind everything else of the area.
    void setWallpaper(QWidget* wallpaper) {
        m_wallpaper = wallpaper;
        m_wallpaper->setParent(this);
        // Siblings made children later stack above it, and lowering it covers those that are
        // already there. The geometry is set at once because no resize may follow.
        m_wallpaper->lower();
        m_wallpaper->setGeometry(rect());
    }

protected:
    // The children overlap, so no layout places them. The button's circle starts 6 from its left
    // edge and 10 from its top: in an area 500 wide the button is at 442, and the circle runs from
    // 448 to 488, which leaves 12.
    void resizeEvent(QResizeEvent*) override {
        if (m_wallpaper) m_wallpaper->setGeometry(rect());
        m_list->setGeometry(rect());
        m_empty->setGeometry(rect());
        // The round button stands 12 from the right and bottom edges (its badge reaches above and right).
        m_button->move(width() - 12 - (ToLatestButton::kSize + 6), height() - 12 - (ToLatestButton::kSize + 10));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::chatBackground());
    }

private:
    QWidget* m_list;
    QWidget* m_empty;
    QWidget* m_button;
    QWidget* m_wallpaper = nullptr;
};

}  // namespace

// ---- Rules ----

std::optional<std::pair<QString, qint64>> ChatScreen::unreadPlace(const QList<Msg>& messages, qint64 unread) {
    // Finds the message that the unread line goes above, and how many unread messages lie from
    // there on. The list must run from oldest to newest, because the count is taken from its end.
    if (unread <= 0) return std::nullopt;
    QList<const Msg*> incoming;
    for (const Msg& msg : messages) {
        // These rows do not count as unread: my own messages, call logs, deleted messages and rows
        // flagged "plain".
        if (msg.mine() || msg.kind() == u"callog" || msg.deleted() || json::flag(msg.row(), "plain")) continue;
        incoming.append(&msg);
    }
    if (incoming.isEmpty()) return std::nullopt;
    // With 3 unread among 5 incoming messages, the index is 2 and the count 3. With 10 unread and
    // only 5 loaded, the index is 0 and the count 5, which tells reload() that an older page is
    // needed.
    const qint64 n = std::min<qint64>(unread, incoming.size());
    return std::make_pair(idOf(*incoming[incoming.size() - n]), n);
}

bool ChatScreen::needsMarkRead(qint64 unread, const std::optional<ChatInfo>& chat, const QList<Msg>& messages) {
    // One reason is enough: an unread count, a chat marked unread by hand, or an incoming message
    // without its "read_sent" flag. The last one catches messages whose receipt is still to go out
    // although the count is already 0.
    if (unread > 0) return true;
    if (chat && chat->markedUnread()) return true;
    for (const Msg& msg : messages)
        if (!msg.mine() && !json::flag(msg.row(), "read_sent")) return true;
    return false;
}

qint64 ChatScreen::freshCount(const QList<Msg>& before, const QList<Msg>& loaded) {
    // The first load has nothing to compare with, so it counts as no news.
    if (before.isEmpty()) return 0;
    QSet<QString> seen;
    seen.reserve(before.size());
    for (const Msg& msg : before) seen.insert(idOf(msg));
    // Older messages a larger page brought in, ahead of the first one loaded before, are not new.
    qsizetype from = 0;
    while (from < loaded.size() && !seen.contains(idOf(loaded[from]))) ++from;
    // When the two lists share no message, there is no starting point, and the incoming messages
    // of the whole new list count. In the usual case, c and d before and a to e now, counting
    // starts at c and finds only e.
    if (from == loaded.size()) from = 0;
    qint64 fresh = 0;
    for (qsizetype i = from; i < loaded.size(); ++i)
        if (!loaded[i].mine() && !seen.contains(idOf(loaded[i]))) ++fresh;
    return fresh;
}

QString ChatScreen::duration(qint64 seconds) {
    // Days begin at two, so they need no singular; 90,000 seconds still reads as 25 hours. The
    // divisions drop the remainder, so 200,000 seconds reads as 2 days.
    if (seconds >= 172'800) return QString::number(seconds / 86'400) + QStringLiteral(" days");
    if (seconds < 3'600) return countText(seconds / 60, QStringLiteral("minute"), QStringLiteral("minutes"));
    return countText(seconds / 3'600, QStringLiteral("hour"), QStringLiteral("hours"));
}

QString ChatScreen::subtitle(Session& session, const ChatInfo& chat) {
    // The first line that applies wins, in this order: a lost connection, somebody's current
    // activity, the notes-to-self text, presence in a direct chat, and the names of the members.
    if (session.offlineLong()) return QStringLiteral("Connecting…");
    if (const std::optional<QString> line = session.activityLine(chat.id().value_or(0)))
        return *line;
    if (chat.solo()) return QStringLiteral("Only you. Notes and files, on all your devices.");
    const QList<Member> members = chat.members();
    if (chat.type() == u"direct") {
        const Member* other = nullptr;
        for (const Member& member : members)
            if (!member.you()) {
                other = &member;
                break;
            }
        if (other && other->online().value_or(false)) return QStringLiteral("online");
        // An empty line makes the top bar hide its status, so the name stands alone in the middle.
        if (!other) return {};
        const std::optional<QDateTime> seen = other->lastSeen();
        if (!seen) return {};
        const QString label = timeLabel(seen);
        QString line = QStringLiteral("last seen ") + label;
        // A colon in the label is taken to mean that it already holds a time of day; otherwise the
        // time is added behind it.
        if (!label.contains(u':')) line += u' ' + clockLabel(*seen);
        return line;
    }
    QStringList names;
    if (chat.copyOf()) {
        // A copy has only its receiver as member: the line names the people of the chat it copies.
        const Json* copied = json::find(chat.local(), "names");
        if (copied && copied->is_object())
            for (const auto& [id, name] : copied->items()) {
                // Six names are the limit. Entries that are empty or not text are passed over
                // without using up a place.
                if (names.size() == 6) break;
                if (name.is_string() && !name.get<std::string>().empty())
                    names.append(QString::fromStdString(name.get<std::string>()));
            }
        return names.join(QStringLiteral(", "));
    }
    for (const Member& member : members) {
        if (names.size() == 6) break;
        names.append(member.name());
    }
    const QString joined = names.join(QStringLiteral(", "));
    if (!joined.isEmpty()) return joined;
    // Reached only when no names came out. The row's own count then serves, or 1 when it has none.
    const qint64 count = json::optInt(chat.row(), "member_count").value_or(1);
    return QString::number(count) + (count == 1 ? QStringLiteral(" member") : QStringLiteral(" members"));
}

QString ChatScreen::presetOf(const ChatInfo& chat) {
    const std::optional<Json> policy = chat.policy();
    if (!policy) return QStringLiteral("standard");
    const Json* tick = json::find(*policy, "tick_level");
    const Json* online = json::find(*policy, "show_online");
    // Only an explicit false counts as hidden; a missing "show_online" leaves the chat out of the
    // two presets that need it.
    const bool onlineOff = online && online->is_boolean() && !online->get<bool>();
    const bool tickIs0 = tick && tick->is_number() && tick->get<double>() == 0;
    const bool tickIs2 = tick && tick->is_number() && tick->get<double>() == 2;
    // The preset is not stored but read back from the policy. Tick level 0 with online hidden is
    // "ghost", and level 2 with online hidden is "private". These are tested before the member
    // list, so a chat that fits both is not called an announcement.
    if (tickIs0 && onlineOff) return QStringLiteral("ghost");
    if (tickIs2 && onlineOff) return QStringLiteral("private");
    if (json::string(*policy, "member_list") == u"admins") return QStringLiteral("announcement");
    return QStringLiteral("standard");
}

QString ChatScreen::emptyText(const ChatInfo& chat, bool searching) {
    if (searching) return QStringLiteral("No messages match.");
    if (chat.solo()) return QStringLiteral("Your own space: notes, links and files. They sync to every device you sign in on.");
    // The keys are exactly the four strings presetOf() can return, so the lookup below finds a
    // label each time. A new preset needs an entry here.
    static const QHash<QString, QString> labels{{QStringLiteral("standard"), QStringLiteral("Standard")},
                                                {QStringLiteral("private"), QStringLiteral("Private")},
                                                {QStringLiteral("ghost"), QStringLiteral("Ghost")},
                                                {QStringLiteral("announcement"), QStringLiteral("Announcement")}};
    return QStringLiteral("Messages here are End-to-End Encrypted. Only the people in this chat can read them.\nPrivacy: ") +
           labels.value(presetOf(chat));
}

// ---- The screen ----

ChatScreen::ChatScreen(AppState& app, qint64 chatId, bool embedded, std::function<void()> onClose,
                       std::optional<qreal> paneWidth, QWidget* parent)
    : ChatScreen(app.session(), chatId, embedded, std::move(onClose), paneWidth, parent) {
    // Set only after the delegated constructor, open() included, has finished. Code that runs
    // during construction cannot read it yet, while jobs queued with afterFrame() can.
    m_app = &app;
}

ChatScreen::ChatScreen(Session& session, qint64 chatId, bool embedded, std::function<void()> onClose,
                       std::optional<qreal> paneWidth, QWidget* parent)
    : ChatScreen(&session, chatId, embedded, std::move(onClose), paneWidth, parent) {}

ChatScreen::ChatScreen(Session* session, qint64 chatId, bool embedded, std::function<void()> onClose,
                       std::optional<qreal> paneWidth, QWidget* parent)
    : QWidget(parent),
      m_chatId(chatId),
      m_embedded(embedded),
      m_onClose(std::move(onClose)),
      m_paneWidth(paneWidth),
      m_session(session) {
    setObjectName(QStringLiteral("chat-screen"));
    setFocusPolicy(Qt::StrongFocus);
    // The order of the steps below matters. useBubbles() needs the list and m_files, setComposer()
    // needs the bottom layout and connects m_files to the composer, and open() comes last because
    // it fills what the others made.
    buildFrame();
    buildBars();
    m_files = new ChatFiles(this);
    // The attach sheet's "Send later" schedules the composer's text as a long press on Send does.
    m_files->onOtherEntry = [this, other = m_files->onOtherEntry](const QString& key) {
        if (key == QLatin1String("fx")) {
            if (Composer* composer = writer()) runDetached(composer->voice()->pickVoice(), "voice changer");
        } else if (key == QLatin1String("location")) {
            openLocations();
        } else if (key != QLatin1String("later")) {
            if (other) other(key);
        } else if (Composer* composer = writer()) {
            runDetached(composer->sendLater(), "send later");
        }
    };
    useBubbles();
    setComposer(new Composer(m_session, m_chatId));
    // Emoji, mentions and quick replies offered above the composer as the user types.
    m_suggestions = new SuggestionBars(this, m_bottom);
    // The suggestions go directly above the composer. indexOf() gives -1 when the composer is not
    // in the layout, and the lower bound turns that into the first place.
    m_bottomLayout->insertWidget(std::max(0, m_bottomLayout->indexOf(m_composer)), m_suggestions);
    connect(this, &ChatScreen::inputChanged, m_suggestions, &SuggestionBars::refresh);
    connect(this, &ChatScreen::rebuilt, m_suggestions, &SuggestionBars::refresh);
    if (Composer* composer = writer())
        connect(composer->field(), &QPlainTextEdit::cursorPositionChanged, m_suggestions, &SuggestionBars::refresh);
    // The message menu, reactions, deleting with undo and selection mode; its report and save entries go
    // to the screen's reporting and files.
    auto* actions = new MessageActions(this);
    actions->onReport = [this](const Msg& msg) {
        if (const std::optional<ChatInfo> info = chat()) reportMessages(*info, {idOf(msg)});
    };
    actions->onSaveMedia = [this](const Msg& msg) { runDetached(m_files->saveMedia(msg), "media"); };
    // Opening people, communities and calls; message info and reminders; polls, events and contacts.
    new ChatOpeners(this);
    connectMessageInfo(this);
    new NewCards(this);
    // Key events go to the focused widget, often the composer's field, so the filter sits on the
    // application to see them first. close() takes it off again.
    qApp->installEventFilter(this);
    // Waits of this screen's coroutines hang on this object, so deleting it in close() ends them.
    // It has to exist before open() queues any work.
    m_waits = new QObject(this);
    open();
}

ChatScreen::~ChatScreen() {
    // Covers a screen destroyed without being closed; after an earlier close() this does nothing.
    close();
}

QWidget* ChatScreen::create(AppState& app, qint64 chatId, bool embedded, std::function<void()> close) {
    auto* screen = new ChatScreen(app, chatId, embedded, std::move(close));
    // The shell knows a chat's screen by an identity made from the chat id.
    screen->setObjectName(QStringLiteral("chat-%1").arg(chatId));
    return screen;
}

Session* ChatScreen::session() const {
    return m_session;
}

std::optional<ChatInfo> ChatScreen::chat() const {
    // A missing session, a disposed one and an unknown chat all give nullopt, and rebuild()
    // answers that with the page of a chat that is gone.
    if (!m_session || m_session->disposed()) return std::nullopt;
    return m_session->chatById(m_chatId);
}

qreal ChatScreen::chatWidth() const {
    if (m_paneWidth) return *m_paneWidth;
    // In the pane without a given width, the pane is this screen's own width.
    if (m_embedded) return width();
    return window() ? window()->width() : width();
}

QList<Msg> ChatScreen::visible() const {
    // Hiding only filters a copy. m_messages keeps the hidden messages, so undoing a delete can
    // show them again without a reload.
    if (m_hidden.isEmpty()) return m_messages;
    QList<Msg> shown;
    shown.reserve(m_messages.size());
    for (const Msg& msg : m_messages)
        if (!m_hidden.contains(idOf(msg))) shown.append(msg);
    return shown;
}

void ChatScreen::buildFrame() {
    // Two pages are stacked here, the chat's frame and the notice that the chat is gone; rebuild()
    // picks between them each time.
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);

    m_frame = new QWidget(this);
    auto* column = new QVBoxLayout(m_frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_topBar = new ChatTopBar(m_embedded, m_frame);
    // In the pane, closing needs the shell's callback.
    if (m_embedded && !m_onClose) m_topBar->leading()->setEnabled(false);
    column->addWidget(m_topBar);
    // Bars of other parts of the program go here: a voice note playing in another chat, my live location
    // share into this chat and, in a family group, who of the family shares where.
    if (m_session) {
        m_miniBar = new VoiceMiniBar(m_session, m_chatId, m_frame);
        column->addWidget(m_miniBar);
        m_liveShareBar = new LiveShareBar(*m_session, m_chatId, m_frame);
        connect(m_liveShareBar, &LiveShareBar::openRequested, this, &ChatScreen::openLocations);
        column->addWidget(m_liveShareBar);
        column->addWidget(new FamilyStrip(*m_session, m_chatId, m_frame));
    }
    m_pinnedBar = new PinnedBar(m_frame);
    m_pinnedBar->hide();
    column->addWidget(m_pinnedBar);

    m_model = new MessageListModel(this);
    m_model->setPaneWidth(m_paneWidth);
    m_list = new MessageListView(m_model);
    auto* empty = new EmptyNotice(nullptr);
    empty->hide();
    m_empty = empty;
    m_toLatest = new ToLatestButton(nullptr);
    m_toLatest->hide();
    auto* area = new MessageArea(m_list, m_empty, m_toLatest, nullptr);
    m_area = area;
    if (m_session) {
        auto* wallpaper = new ChatWallpaper(*m_session, m_chatId);
        area->setWallpaper(wallpaper);
        // The chat's own marks stand on the wallpaper and take the brightness of its base colour.
        QPointer<ChatWallpaper> ground(wallpaper);
        // The list's delegate and the notice both keep this function, so it holds the wallpaper by
        // a guarded pointer. Once the wallpaper is gone, the plain chat background decides.
        const auto dark = [ground] {
            return Wallpapers::isDark(ground ? Wallpapers::baseColour(ground->shows()) : AppColors::chatBackground());
        };
        m_list->delegate().setMarksDark(dark);
        empty->setDark(dark);
        connect(wallpaper, &WallpaperView::showsChanged, this, [this, empty] {
            m_list->viewport()->update();
            empty->follow();
        });
    }
    // Children stack in the order they arrive: the wallpaper, then the list, the notice and the
    // button. raise() keeps the button on top, where clicks reach it.
    m_list->setParent(m_area);
    m_empty->setParent(m_area);
    m_toLatest->setParent(m_area);
    m_toLatest->raise();
    auto* spot = new ToastSpot(m_area, m_frame);
    column->addWidget(spot, 1);

    // The scheduled messages and a business's away line go under the messages, above the composer.
    m_bottom = new QWidget(m_frame);
    m_bottom->setObjectName(QStringLiteral("chat-bottom"));
    m_bottomLayout = new QVBoxLayout(m_bottom);
    m_bottomLayout->setContentsMargins(0, 0, 0, 0);
    m_bottomLayout->setSpacing(0);
    if (m_session) m_bottomLayout->addWidget(new ScheduledStrip(*m_session, m_chatId, m_bottom));
    if (m_session && businessAwayLine) {
        const std::optional<ChatInfo> chat = m_session->chatById(m_chatId);
        // The away line belongs to one other person, so group chats, requests and the
        // notes-to-self chat have none.
        const std::optional<qint64> other =
            chat && chat->isDirect() && !chat->isRequest() && !chat->solo() ? m_session->personIdOf(*chat) : std::nullopt;
        // The hook may return null. What it returns is known here only as a QWidget, so its
        // "refresh" is called by name below, and it must be a slot or invokable for the
        // meta-object call to find it.
        if (QWidget* line = other ? businessAwayLine(*m_session, *other) : nullptr) {
            line->setParent(m_bottom);
            m_bottomLayout->addWidget(line);
            // Worked out again whenever the screen redraws; no timer brings it or takes it away.
            connect(this, &ChatScreen::rebuilt, line, [line] { QMetaObject::invokeMethod(line, "refresh"); });
        }
    }
    column->addWidget(m_bottom);
    m_pages->addWidget(m_frame);

    // The page of a chat the session does not know.
    auto* gone = new GroundPage(this);
    gone->setObjectName(QStringLiteral("chat-gone"));
    auto* goneColumn = new QVBoxLayout(gone);
    goneColumn->setContentsMargins(0, 0, 0, 0);
    auto* goneBar = new TopBar(QString(), true, gone);
    // In the pane the shell's callback closes the chat, since there is no page to leave; as a page
    // the screen leaves through the navigator.
    connect(goneBar, &TopBar::back, this, [this] {
        if (m_embedded) {
            if (m_onClose) m_onClose();
        } else {
            escapePage();
        }
    });
    goneColumn->addWidget(goneBar);
    goneColumn->addStretch(1);
    auto* goneText = new TextLabel(QStringLiteral("This chat is no longer here."), AppFonts::body(), &AppColors::muted, gone);
    goneText->setAlignment(Qt::AlignCenter);
    goneColumn->addWidget(goneText);
    goneColumn->addStretch(1);
    m_gonePage = gone;
    m_pages->addWidget(m_gonePage);

    connect(m_topBar, &ChatTopBar::closeRequested, this, [this] {
        if (m_embedded) {
            if (m_onClose) m_onClose();
        } else {
            escapePage();
        }
    });
    connect(m_topBar, &ChatTopBar::locationsRequested, this, &ChatScreen::openLocations);
    // Hooks like onOpenInfo are looked up at the click, not at the connection, so the maker of the
    // screen can set them after construction. Without a hook or a known chat, the click does
    // nothing.
    connect(m_topBar, &ChatTopBar::infoRequested, this, [this] {
        if (auto known = chat(); known && onOpenInfo) onOpenInfo(*known);
    });
    connect(m_topBar, &ChatTopBar::call, this, [this](bool video) {
        if (auto known = chat(); known && onCall) onCall(*known, video);
    });
    connect(m_topBar, &ChatTopBar::groupCall, this, [this](bool video) {
        if (auto known = chat(); known && onGroupCall) onGroupCall(*known, video);
    });
    connect(m_topBar, &ChatTopBar::communityRequested, this, [this] {
        if (auto known = chat(); known && onOpenCommunity) onOpenCommunity(*known);
    });
    connect(m_topBar, &ChatTopBar::menuRequested, this, [this](const QString& key) {
        if (auto known = chat(); known && onMenu) onMenu(key, *known);
    });
    connect(m_topBar, &ChatTopBar::searchEdited, this, [this](const QString& text) {
        // An edit reported while no search is open, or with the text already held, is dropped.
        // This keeps a field that is cleared or filled by code from starting another rebuild.
        if (!m_search || *m_search == text) return;
        m_search = text;
        m_hit = 0;
        rebuild();
        goToHit();
    });
    // A step of +1 goes to an older hit, because index 0 is the newest one.
    connect(m_topBar, &ChatTopBar::searchSubmitted, this, [this] { stepHit(+1); });
    connect(m_topBar, &ChatTopBar::searchStep, this, &ChatScreen::stepHit);
    connect(m_topBar, &ChatTopBar::searchClosed, this, [this] {
        // nullopt means that no search is open, while an empty string means an open search with
        // nothing typed yet.
        m_search.reset();
        rebuild();
        setFocus();
    });
    connect(m_pinnedBar, &QAbstractButton::clicked, this, &ChatScreen::stepPin);
    connect(m_toLatest, &QAbstractButton::clicked, this, &ChatScreen::toLatest);
    connect(m_list, &MessageListView::offsetChanged, this, &ChatScreen::onScroll);
    Theme::follow(this, [this] { update(); });
}

void ChatScreen::open() {
    const std::optional<ChatInfo> known = chat();
    // Taken before the first reload, which may mark the chat read and bring the count to 0. The
    // unread line is placed from this number.
    m_unreadAtOpen = known ? known->unread() : 0;
    if (!m_session) {
        rebuild();
        return;
    }
    // Tells the session which chat is open; close() takes it back.
    m_session->setOpenChat(m_chatId);
    // A change is shown at once from what the session already knows, and the messages follow with
    // the queued reload.
    m_listener = connect(m_session, &Session::changed, this, [this] {
        rebuild();
        reloadSoon();
    });
    // The bar's group-call controls follow the chat's running call.
    m_callListener = connect(&groupCallsFor(*m_session), &GroupCallManager::changed, this, &ChatScreen::showTopBar);
    // Started on the next turn of the event loop, once whoever made the screen has set it up.
    reloadSoon();
    afterFrame([this] { runDetached(refreshDetail(), nullptr); });
    // The quote was left for this chat by another part of the program. It is copied out and
    // cleared before use, so it is applied once and not again at the next opening.
    if (m_session->pendingQuote && m_session->pendingQuote->first == m_chatId) {
        Json quote = m_session->pendingQuote->second;
        m_session->pendingQuote.reset();
        setQuote(std::move(quote));
    }
    if (known) {
        // The saved draft is put back through setInput(), which also fills the composer mounted
        // before this point.
        const std::optional<QString> draft = json::optString(known->local(), "draft");
        if (draft && !draft->isEmpty()) setInput(*draft);
    }
    m_detailTimer = new ClockTimer(this);
    connect(m_detailTimer, &ClockTimer::timeout, this, [this] {
        // The timer is started again from its own timeout, so the fetch repeats every
        // kDetailEveryMs until close() stops it, whether or not the last fetch succeeded.
        m_detailTimer->start(std::chrono::milliseconds(kDetailEveryMs));
        runDetached(refreshDetail(), nullptr);
    });
    m_detailTimer->start(std::chrono::milliseconds(kDetailEveryMs));
    atMidnight();
    afterFrame([this] {
        // Without a composer the screen takes the focus itself, so that Escape and Ctrl+F still
        // reach it.
        if (m_composer) {
            m_composer->setFocus();
        } else {
            setFocus();
        }
    });
    // The wish to join is taken now, but the call starts on the next turn of the event loop,
    // because onGroupCall can be set only after this constructor has returned.
    if (m_session->takePendingCallJoin(m_chatId)) {
        afterFrame([this] {
            if (auto now = chat(); now && onGroupCall) onGroupCall(*now, now->callVideo());
        });
    }
    rebuild();
}

void ChatScreen::close() {
    if (m_closed) return;
    // Set before anything is torn down, so that signals and jobs set off by the steps below find
    // the screen closed and return early. The check above makes a second call harmless.
    m_closed = true;
    qApp->removeEventFilter(this);
    // The hold is given back only if this screen has one, so that holds and releases stay paired.
    if (m_guarded) {
        m_guarded = false;
        ScreenGuard::release();
    }
    for (ClockTimer* timer : {m_detailTimer, m_midnight, m_flashTimer})
        if (timer) timer->stop();
    // Waits of the screen's jobs end now; each job sees the screen closed and stops.
    delete std::exchange(m_waits, nullptr);
    // From here on neither the session, the calls nor the composer may call into the screen, which
    // may be in the middle of its destruction.
    disconnect(m_listener);
    disconnect(m_callListener);
    if (Composer* composer = writer()) {
        composer->disconnect(this);
        composer->field()->disconnect(this);
    }
    if (!m_session || m_session->disposed()) return;
    // During an edit the input holds the text of an existing message, which must not be stored as
    // an unsent draft.
    const QString draft = m_editing ? QString() : m_input.trimmed();
    Json values = Json::object();
    // A null clears the stored draft, so a text that was sent or deleted does not come back at the
    // next opening.
    values["draft"] = draft.isEmpty() ? Json(nullptr) : Json(draft.toStdString());
    // A chat that went while it was open (declined, left) keeps no draft: writing one would bring back a
    // record of it.
    if (m_session->chatById(m_chatId)) runDetached(m_session->setChatLocal(m_chatId, std::move(values)), "chat");
    // Another chat's screen may already have opened and set its own id; only this chat's id is
    // cleared.
    if (m_session->openChatId() == m_chatId) m_session->setOpenChat(std::nullopt);
    if (!m_input.isEmpty()) runDetached(m_session->typing(m_chatId, false), nullptr);
}

void ChatScreen::afterFrame(std::function<void()> work) {
    QPointer<ChatScreen> self(this);
    // The timer is bound to the screen and dies with it. The check inside adds the case of a
    // screen that still exists but was closed in the meantime.
    QTimer::singleShot(0, this, [self, work = std::move(work)] {
        if (self && !self->m_closed) work();
    });
}

void ChatScreen::reloadSoon() {
    // Requests in one turn of the event loop (the first load and the session's change that opening the
    // chat causes) start one reload.
    if (m_reloadQueued) return;
    m_reloadQueued = true;
    afterFrame([this] {
        // Cleared before the load starts, so a change that arrives during the load can queue
        // another reload instead of being lost.
        m_reloadQueued = false;
        runDetached(reload(), "chat");
    });
}

QCoro::Task<void> ChatScreen::nextFrame() {
    // The wait belongs to m_waits, so closing the screen ends it. Callers must check the screen
    // again before they go on.
    co_await OwnedWake{m_waits, std::chrono::milliseconds(0)};
}

void ChatScreen::setComposer(QWidget* composer) {
    if (m_composer == composer) return;
    // The old widget is deleted at once, which also removes it from the layout; with none mounted
    // the delete does nothing.
    delete m_composer.data();
    m_composer = composer;
    if (composer) {
        composer->setParent(m_bottom);
        m_bottomLayout->addWidget(composer);
    }
    // Only a real Composer is connected. Any other widget is just shown in its place, and the
    // screen's own fields then stay in charge.
    if (Composer* mounted = writer()) connectWriter(mounted);
    rebuild();
}

Composer* ChatScreen::writer() const {
    // Null when nothing is mounted or the widget is not a Composer. The setters use this to choose
    // between passing a change to the composer and keeping it themselves.
    return qobject_cast<Composer*>(m_composer.data());
}

void ChatScreen::connectWriter(Composer* composer) {
    // What the screen holds goes into the composer first; from then on the composer leads and the screen
    // keeps a copy of its text, reply, edit and quote.
    if (composer->text() != m_input) composer->setText(m_input);
    if (m_quote) composer->setQuote(m_quote);
    // An edit and a reply exclude each other here, and the edit goes first.
    if (m_editing) composer->startEdit(*m_editing);
    else if (m_replyTo) composer->startReply(*m_replyTo);
    // Connected only after the values above are handed over. Connected earlier, the first of them
    // would call takeFromWriter(), which would overwrite the screen's reply, edit and quote before
    // they had been passed on. The call at the end then brings the copies in line once.
    connect(composer->field(), &QPlainTextEdit::textChanged, this, &ChatScreen::takeFromWriter);
    connect(composer, &Composer::stateChanged, this, &ChatScreen::takeFromWriter);
    connect(composer, &Composer::scrollToNewest, this, &ChatScreen::toLatest);
    if (m_files) m_files->connectWriter(composer);
    connect(composer, &Composer::sent, this, [this] {
        // Offset 0 is the newest end, so there is nothing to scroll when the list is already
        // there.
        if (!m_closed && m_list->offset() > 0) toLatest();
    });
    // The emoji, sticker and GIF sheet types into the composer's draft and sends with its own send.
    connect(composer, &Composer::stickersRequested, this, [this, writerRef = QPointer<Composer>(composer)] {
        if (!writerRef || m_closed || !m_session) return;
        // The sheet can outlive the composer, which setComposer() may replace, so its callbacks
        // hold a guarded pointer and do nothing once the composer is gone.
        QPointer<Composer> target = writerRef;
        runDetached(showStickerSheet(
                        this, m_session, m_chatId, target->field(),
                        [target](const QString& emoji) {
                            if (target) target->insertEmoji(emoji);
                        },
                        [target] {
                            if (target) runDetached(target->send(), "send");
                        }),
                    "stickers");
    });
    takeFromWriter();
}

void ChatScreen::takeFromWriter() {
    Composer* composer = writer();
    if (!composer || m_closed) return;
    m_replyTo = composer->replyTo();
    m_editing = composer->editing();
    m_quote = composer->quote();
    m_draftBeforeEdit = composer->draftBeforeEdit();
    const QString text = composer->text();
    // This runs for changes of state as well as of text, so the signal goes out only when the text
    // differs.
    if (text != m_input) {
        m_input = text;
        emit inputChanged(m_input);
    }
}

void ChatScreen::setInput(const QString& text) {
    if (Composer* composer = writer(); composer && composer->text() != text) composer->setText(text);
    // When the composer's field changed above, its signal has already led through
    // takeFromWriter(), which stored the text and emitted inputChanged. This check then stops a
    // second emission.
    if (text == m_input) return;
    m_input = text;
    emit inputChanged(m_input);
}

void ChatScreen::setSearch(std::optional<QString> text) {
    m_search = std::move(text);
    m_hit = 0;
    rebuild();
    // The field is on screen only if the rebuild showed the chat's frame and not the page of a
    // missing chat.
    if (m_search && m_topBar->searchField()->isVisible()) m_topBar->searchField()->editor()->setFocus();
}

void ChatScreen::setSelected(QSet<QString> ids) {
    m_selected = std::move(ids);
    rebuild();
}

void ChatScreen::setHidden(QSet<QString> ids) {
    m_hidden = std::move(ids);
    // rebuild() never hands messages to the model, so a change of the hidden ones has to do it
    // first.
    m_model->setMessages(visible());
    rebuild();
}

void ChatScreen::setReplyTo(std::optional<Msg> msg) {
    if (Composer* composer = writer()) {
        // Clearing acts only while a reply is open, because cancelReplyOrEdit() also ends an edit,
        // which this call is not meant for.
        if (msg) {
            composer->startReply(*msg);
        } else if (m_replyTo) {
            composer->cancelReplyOrEdit();
        }
        takeFromWriter();
        rebuild();
        return;
    }
    m_replyTo = std::move(msg);
    rebuild();
}

void ChatScreen::setQuote(std::optional<Json> quote) {
    if (Composer* composer = writer()) {
        composer->setQuote(std::move(quote));
        // The composer has the value now; this reads it back into the screen's copy before the
        // rebuild uses it.
        takeFromWriter();
        rebuild();
        return;
    }
    m_quote = std::move(quote);
    rebuild();
}

void ChatScreen::startEdit(const Msg& msg) {
    if (Composer* composer = writer()) {
        composer->startEdit(msg);
        takeFromWriter();
        rebuild();
        return;
    }
    // The draft is saved only when no edit is running. Going from one edit straight to another
    // would otherwise save the first message's text as the draft.
    if (!m_editing) m_draftBeforeEdit = m_input;
    m_editing = msg;
    m_replyTo.reset();
    setInput(msg.body());
    rebuild();
    if (m_composer) m_composer->setFocus();
}

// ---- Loading ----

QCoro::Task<void> ChatScreen::reload() {
    // Both pointers are guarded, because the screen or the session may be gone when the load
    // returns.
    QPointer<ChatScreen> self(this);
    QPointer<Session> session = m_session;
    if (m_closed || !session || session->disposed()) co_return;
    guard();
    const int seq = ++m_loadSeq;
    // The first page, a larger one when older messages are wanted, else room for what arrived since.
    const bool older = std::exchange(m_wantOlder, false);
    // A reload either asks for a larger page of older messages or refreshes what is shown.
    // m_wanted holds the page size between reloads and does not shrink.
    if (m_wanted <= 0) m_wanted = kFirstPage;
    // Doubling turns 200 into 400. Above half of kAllRows it goes straight to kAllRows, so the
    // product cannot overflow.
    if (older) m_wanted = m_wanted > LocalStore::kAllRows / 2 ? LocalStore::kAllRows : m_wanted * 2;
    // An ordinary refresh asks for at least kArrivals more than is shown, so new messages do not
    // push the oldest ones out of the page.
    const qsizetype wanted = older || m_messages.isEmpty() ? m_wanted : std::max(m_wanted, m_messages.size() + kArrivals);
    const QString oldest = older || m_messages.isEmpty() ? QString() : idOf(m_messages.front());
    QList<Msg> loaded;
    try {
        QCoro::Task<QList<Msg>> pending =
            loadMessages ? loadMessages(m_chatId, wanted) : session->messages(m_chatId, wanted);
        loaded = co_await std::move(pending);
    } catch (const std::exception&) {
        // The next change of the session tries again.
        if (self && older) m_wantOlder = true;
        co_return;
    }
    // Only the newest reload applies its result.
    if (!self || m_closed || seq != m_loadSeq || !session || session->disposed()) {
        // A result that is dropped must not drop the wish for older messages with it, so the next
        // reload is asked to fetch them.
        if (self && older) m_wantOlder = true;
        co_return;
    }
    // A full page means that more may lie behind it; a page shorter than asked for holds the whole
    // chat.
    bool beyond = loaded.size() >= wanted;
    // Messages older than the oldest shown stay out until the list asks for them.
    if (!oldest.isEmpty()) {
        qsizetype at = 0;
        while (at < loaded.size() && idOf(loaded[at]) != oldest) ++at;
        // With c as the oldest shown and a, b, c, d loaded, a and b are cut off and noted as still
        // to come. If c was deleted meanwhile, the search runs to the end and nothing is cut.
        if (at > 0 && at < loaded.size()) {
            loaded.remove(0, at);
            beyond = true;
        }
    }
    m_older = beyond;
    m_wanted = std::max(m_wanted, loaded.size());

    const std::optional<ChatInfo> known = chat();
    const qint64 unread = known ? known->unread() : 0;
    // Counted now, because the old list is overwritten a few lines below.
    const qint64 fresh = freshCount(m_messages, loaded);
    // Messages that are no longer loaded leave the selection, so an action cannot go out for one
    // that was deleted elsewhere.
    if (!m_selected.isEmpty()) {
        QSet<QString> ids;
        ids.reserve(loaded.size());
        for (const Msg& msg : std::as_const(loaded)) ids.insert(idOf(msg));
        for (auto it = m_selected.begin(); it != m_selected.end();) {
            if (ids.contains(*it)) {
                ++it;
            } else {
                it = m_selected.erase(it);
            }
        }
    }
    m_messages = loaded;
    // Arrivals are counted only while the reader is away from the newest end; at the end they are
    // in view.
    if (m_away) m_newBelow += fresh;
    m_model->setMessages(visible());
    rebuild();

    // A waiting jump takes the place of the unread line: setting m_loaded keeps a later reload
    // from scrolling to the first unread. With nothing loaded yet, the jump stays waiting for the
    // next reload.
    if (session->pendingJump && session->pendingJump->first == m_chatId && !loaded.isEmpty()) {
        const QString target = session->pendingJump->second;
        session->pendingJump.reset();
        m_loaded = true;
        afterFrame([this, target] { runDetached(jumpTo(target), nullptr); });
    } else if (!m_loaded && !loaded.isEmpty()) {
        // The unread line stands above the oldest unread message: its page is loaded first.
        const auto place = unreadPlace(loaded, m_unreadAtOpen);
        // With 40 unread and only 25 incoming messages loaded, the oldest unread is not here yet.
        // m_loaded stays false, so the next and larger page comes back to this test until the
        // place is found or nothing older is left.
        if (m_older && m_unreadAtOpen > 0 && (!place || place->second < m_unreadAtOpen)) {
            wantOlder();
        } else {
            m_loaded = true;
            showFirstUnread(loaded);
        }
    }
    // The pinned bar steps through every pinned message.
    if (m_older && known) {
        // One missing pin is enough to ask for an older page, and the reload that follows tests
        // again. A pin that never turns up therefore loads the chat back to its beginning.
        QSet<QString> ids;
        for (const Msg& msg : std::as_const(loaded)) ids.insert(idOf(msg));
        for (const QString& pin : known->pins())
            if (!ids.contains(pin)) {
                wantOlder();
                break;
            }
    }
    // A short page leaves the list's oldest end in view.
    if (m_list) onScroll(m_list->offset());

    // Messages are marked read only while the session says it is on screen, not merely because the
    // chat is open.
    if (session->onScreen() && needsMarkRead(unread, known, loaded)) {
        ++m_markReads;
        runDetached(session->markRead(m_chatId), "chat");
    }
}

void ChatScreen::wantOlder() {
    if (!m_older || m_closed) return;
    m_wantOlder = true;
    reloadSoon();
}

QCoro::Task<bool> ChatScreen::loadThrough(QString messageId) {
    QPointer<ChatScreen> self(this);
    // The lambda holds messageId by reference, which is sound here because a coroutine keeps its
    // by-value parameters in its own frame across waits.
    auto loadedHere = [this, &messageId] {
        for (const Msg& msg : std::as_const(m_messages))
            if (idOf(msg) == messageId) return true;
        return false;
    };
    // Each round doubles the page; a round another reload overtook is tried again, a few times.
    for (int round = 0; round < 64; ++round) {
        if (!self || m_closed) co_return false;
        if (loadedHere()) co_return true;
        // Everything is loaded and the message was not in it, so it does not exist in this chat.
        if (!m_older) co_return false;
        m_wantOlder = true;
        co_await reload();
    }
    co_return self && !m_closed && loadedHere();
}

void ChatScreen::showFirstUnread(const QList<Msg>& loaded) {
    const auto place = unreadPlace(loaded, m_unreadAtOpen);
    if (!place) return;
    // The count is lowered to what was really found: if 10 were reported but only 7 are in the
    // whole chat, the line says 7.
    m_unreadAtOpen = place->second;
    m_firstUnread = place->first;
    rebuild();
    const QString target = place->first;
    // The jump waits a turn of the loop, so the list has taken in the unread line that the rebuild
    // above added. It does not flash, as the line already marks the place.
    afterFrame([this, target] { runDetached(jumpTo(target, false, 0.85), nullptr); });
}

QCoro::Task<void> ChatScreen::refreshDetail() {
    QPointer<Session> session = m_session;
    if (!session || session->disposed()) co_return;
    try {
        // Nothing of the screen is touched after this wait, so no check that it still exists is
        // needed.
        co_await session->chatDetail(m_chatId);
    } catch (const std::exception&) {
        // The cached chat serves until the next try.
    }
}

void ChatScreen::guard() {
    const std::optional<ChatInfo> known = chat();
    bool guarded = false;
    if (known) {
        const std::optional<Json> policy = known->policy();
        // Any one of three causes guards the screen: a policy that blocks screenshots, a chat
        // locked on this device, or one in the vault.
        guarded = (policy && json::string(*policy, "screenshots") == u"blocked") || known->lockedHere() ||
                  known->inVault();
    }
    // Only a change goes further. Repeated reloads would otherwise pile up holds, while close()
    // gives back just one.
    if (guarded == m_guarded) return;
    m_guarded = guarded;
    if (guarded) {
        ScreenGuard::hold();
    } else {
        ScreenGuard::release();
    }
}

void ChatScreen::atMidnight() {
    const QDateTime now = Clock::now();
    // Built from tomorrow's date and not by adding 24 hours, so days made shorter or longer by a
    // clock change still end at the right moment.
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    if (!m_midnight) {
        m_midnight = new ClockTimer(this);
        connect(m_midnight, &ClockTimer::timeout, this, [this] {
            if (m_closed) return;
            // Day chips are worked out again: "Today" becomes "Yesterday".
            m_model->setMessages({});
            m_model->setMessages(visible());
            rebuild();
            m_list->viewport()->update();
            atMidnight();
        });
    }
    m_midnight->stop();
    // The extra second makes sure that the date has changed when the timer fires. From 23:59:00
    // the wait is 60,000 + 1,000 milliseconds.
    m_midnight->start(std::chrono::milliseconds(now.msecsTo(midnight) + 1'000));
}

// ---- Message rows ----

BubbleContext ChatScreen::bubbleContext() const {
    BubbleContext context;
    if (m_session && !m_session->disposed()) context.myUsername = m_session->account().username();
    const QWidget* top = window();
    context.windowWidth = top ? top->width() : width();
    if (m_paneWidth) context.paneWidth = m_paneWidth;
    else if (m_embedded) context.paneWidth = qreal(width());
    // Bubbles keep to the list's reading column on a wide window.
    context.paneWidth = std::min(context.paneWidth.value_or(qreal(width())), qreal(MessageListView::kReadingWidth));
    // The set is copied into the function, so a context shows the opened messages as they were
    // when it was made. Contexts are made anew for each row, which is why a change needs only a
    // redraw.
    context.opened = [opened = m_opened](const QString& id) { return opened.contains(id); };
    // Without channel cards the function stays unset, and the captured pointer covers cards that
    // are deleted later.
    if (m_channelLinks)
        context.hasChannelLink = [links = QPointer<ChannelLinkCards>(m_channelLinks)](const QString& text) {
            return links && links->hasLink(text);
        };
    context.isPin = &isPinBody;
    return context;
}

namespace {

BubbleRow bubbleRowOf(const MessageRowState& state, BubbleContext context) {
    // The context is taken by value, so the row's own chat can be filled in without touching the
    // caller's.
    context.chat = state.chat;
    if (!state.msg) return {};
    BubbleRow row = buildBubbleRow(*state.msg, context, state.previous, state.next);
    row.selecting = state.selecting;
    return row;
}

BubbleState bubbleStateOf(const MessageRowState& state) {
    return BubbleState{.highlighted = state.highlighted, .selecting = state.selecting, .selected = state.selected};
}

}  // namespace

BubbleRow ChatScreen::placedRow(const MessageRowState& state, int width) const {
    // Painting, measuring and hit testing all come through here, so they agree on where each part
    // of a bubble lies. A part placed only in one of them would be drawn in one spot and clicked
    // in another.
    BubbleRow row = bubbleRowOf(state, bubbleContext());
    if (!state.msg) return row;
    placeMedia(row, *state.msg, m_files->pictures());
    placeBigFile(row, *state.msg, width, m_bigFiles);
    placeCard(row, *state.msg, state.chat, width, m_cards);
    placeChannelLink(row, *state.msg, width, m_channelLinks);
    placePin(row);
    return row;
}

BubbleRow ChatScreen::bubbleRowAt(int row) const {
    // The card objects ask by row number, which may be out of date after the messages changed;
    // they then get an empty row.
    if (row < 0 || row >= m_model->rowCount()) return {};
    return placedRow(m_model->stateOf(row), m_list->rowWidth());
}

void ChatScreen::useBubbles() {
    // The list measures a row once per width and keeps its height by the row's key until the row or
    // its neighbours change, so the text is laid out again only for rows that need it.
    QPointer<ChatScreen> self(this);
    // Big files show their live card over the place their bubble keeps for it.
    if (m_session && !m_session->disposed()) {
        QPointer<Session> session = m_session;
        // This function and those of the cards below hold a guarded pointer to the screen, so a
        // late question gets an empty row instead of reaching a destroyed screen.
        m_bigFiles = new BigFileCards(
            m_list, &m_session->p2p(), [session] { return session && session->online(); },
            [self](int row) {
                if (!self || !self->m_list) return BubbleRow();
                return self->bubbleRowAt(row);
            },
            this);
        m_cards = new ChatCards(
            m_list, m_session,
            [self](int row) {
                if (!self || !self->m_list) return BubbleRow();
                return self->bubbleRowAt(row);
            },
            this);
        // Our own channel links show their channel's card.
        m_channelLinks = new ChannelLinkCards(
            m_list, m_session,
            [self](int row) {
                if (!self || !self->m_list) return BubbleRow();
                return self->bubbleRowAt(row);
            },
            this);
        m_pins = new PinCards(
            m_list, m_session,
            [self](int row) {
                if (!self || !self->m_list) return BubbleRow();
                return self->bubbleRowAt(row);
            },
            this);
        m_voiceNotes = new VoiceNotes(
            m_list, m_session,
            [self](int row) {
                if (!self || !self->m_list) return BubbleRow();
                return self->bubbleRowAt(row);
            },
            this);
    }
    m_list->delegate().setMessagePainter(
        [self](QPainter& painter, const QRect& rect, const MessageRowState& state) {
            if (!self || !state.msg) return;
            const BubbleRow row = self->placedRow(state, rect.width());
            BubblePainter::paint(&painter, rect, row, bubbleStateOf(state));
            // Pictures are painted after the bubble, so they lie over the space it keeps for them.
            paintMedia(painter, rect, row, *state.msg, self->m_files->pictures());
        },
        [self](const MessageRowState& state, int width) {
            if (!self || !state.msg) return 1;
            // The height comes from the same row and width that painting uses, so a bubble fills
            // exactly the space the list gives it.
            return BubblePainter::sizeFor(self->placedRow(state, width), width).height();
        });
    // A photo that came, or an upload that moved on, draws its row again.
    connect(m_files->pictures(), &MediaPictures::changed, this, [this](const QString& id) { m_model->redrawIds({id}); });
    connect(&UploadProgress::instance(), &UploadProgress::changed, this, [this](const QString& id) {
        // The progress object is shared by the whole program and reports uploads of other chats
        // too; those have no row here.
        if (m_model->rowOf(id) >= 0) m_model->redrawIds({id});
    });
    m_list->delegate().setMessageLabel([self](const MessageRowState& state) {
        if (!self || !state.msg) return QString();
        // A spoken label has no geometry, so the row is made without a width and without the live
        // cards.
        BubbleRow row = bubbleRowOf(state, self->bubbleContext());
        placeMedia(row, *state.msg, self->m_files->pictures());
        return BubblePainter::accessibleLabel(row);
    });
    connect(m_list, &MessageListView::rowPressed, this, &ChatScreen::rowPressed);
    followLinkPointer(m_list, [self](int row) { return self ? self->bubbleRowAt(row) : BubbleRow(); });
}

void ChatScreen::rowPressed(int row, const QRect& rect, const QPoint& point, Qt::MouseButton button,
                            Qt::KeyboardModifiers modifiers) {
    if (m_closed || row < 0 || row >= m_model->rowCount()) return;
    const MessageRowState state = m_model->stateOf(row);
    if (!state.msg) return;
    BubbleInput input = BubbleInput::Click;
    if (button == Qt::RightButton) input = BubbleInput::SecondaryClick;
    else if (button != Qt::LeftButton) return;
    // Placed at the width of the pressed row, so the hit test sees the same geometry that was
    // painted.
    const BubbleRow bubble = placedRow(state, rect.width());
    // Outside selection the bubble (or the chip) itself has to be hit; while selecting, the whole row.
    const BubbleHit hit = BubblePainter::hitTest(bubble, rect, point);
    if (!state.selecting && hit.kind == BubbleHitKind::None) return;
    // Direct taps count only for a plain left click outside selection. With Shift held, or while
    // selecting, the click skips them and goes to bubbleActionFor() below.
    if (input == BubbleInput::Click && !state.selecting && !modifiers.testFlag(Qt::ShiftModifier)) {
        const TextTap tap = textTapAt(bubble, rect, point);
        if (tap.readMore) {
            // The id joins the opened ones, and the redraw lays the row out again at its full
            // length.
            m_opened.insert(bubble.id);
            m_model->redrawIds({bubble.id});
            return;
        }
        if (tap.link) {
            // The session goes along only when the tapped link asks for it; otherwise an empty
            // pointer is passed.
            runDetached(open_link::openLink(this, tap.withSession ? m_session : QPointer<Session>(), *tap.link),
                        "chat");
            return;
        }
        // A shared contact's "Message" opens the person's chat.
        if (hit.kind == BubbleHitKind::ContactMessage && bubble.contact && !bubble.contact->username.isEmpty()) {
            if (onOpenPerson) runDetached(onOpenPerson(bubble.contact->username), "chat");
            return;
        }
        // A click on a message's media opens it (not on my failed message).
        if (!bubble.failed && hit.kind == BubbleHitKind::Piece && hit.piece >= 0 && hit.piece < bubble.pieces.size() &&
            bubble.pieces[hit.piece].kind == BubblePieceKind::Media && !bubble.pieces[hit.piece].size.isEmpty()) {
            runDetached(m_files->tapMedia(*state.msg, mediaSenderName(bubble)), "media");
            return;
        }
        // A click on a sticker says where it comes from, or offers to keep it.
        if (!bubble.failed && hit.kind == BubbleHitKind::Piece && hit.piece >= 0 && hit.piece < bubble.pieces.size() &&
            bubble.pieces[hit.piece].kind == BubblePieceKind::Sticker) {
            runDetached(m_files->tapSticker(*state.msg), "media");
            return;
        }
    }
    // Decides what the direct taps above left over: right clicks, clicks while selecting, and
    // clicks on the media or sticker of a failed message, which those tests exclude.
    const BubbleAction action = bubbleActionFor(bubble, bubbleStateOf(state), input, modifiers);
    const Msg msg = *state.msg;
    switch (action) {
    case BubbleAction::None:
        return;
    case BubbleAction::ToggleSelect: {
        if (!bubbleSelectable(bubble)) return;
        // A copy is changed and handed to setSelected(), so the rebuild runs. remove() tells
        // whether the id was there; if not, it is added.
        QSet<QString> ids = m_selected;
        const QString id = idOf(msg);
        if (!ids.remove(id)) ids.insert(id);
        setSelected(std::move(ids));
        return;
    }
    case BubbleAction::Call:
        if (auto known = chat(); known && onCall) onCall(*known, bubble.callVideo);
        return;
    case BubbleAction::FailedMenu:
    case BubbleAction::PointerMenu:
    case BubbleAction::MenuSheet:
        if (onMessageMenu) onMessageMenu(msg, action, m_list->viewport()->mapToGlobal(point));
        return;
    }
}

// ---- Scrolling ----

void ChatScreen::onScroll(qreal offset) {
    // Older messages are loaded before the list reaches its oldest end.
    if (m_older && !m_wantOlder && m_list &&
        offset + kOlderAhead * qreal(std::max(1, m_list->viewport()->height())) >= m_list->maxOffset())
        wantOlder();
    // Offset 0 is the newest end and grows towards older messages, so being away means having
    // scrolled up past kAwayFrom.
    const bool away = offset > kAwayFrom;
    // Scrolling calls this very often, so a rebuild runs only when something shown changes:
    // crossing the limit, or a leftover count that has to go once the newest end is in view.
    if (away != m_away || (!away && m_newBelow != 0)) {
        m_away = away;
        if (!away) m_newBelow = 0;
        rebuild();
    }
}

void ChatScreen::takePendingJump() {
    // Only queues a reload, which then takes the jump itself. This serves a jump that is set while
    // its chat is already open.
    if (m_closed || !m_session || !m_session->pendingJump || m_session->pendingJump->first != m_chatId) return;
    reloadSoon();
}

void ChatScreen::toLatest() {
    m_list->scrollTo(0, kToLatestMs, QEasingCurve::OutCubic);
}

QCoro::Task<void> ChatScreen::jumpTo(QString messageId, bool flash, qreal align) {
    QPointer<ChatScreen> self(this);
    if (m_closed) co_return;
    // Loads older pages until the message is there. It may still have no row, because
    // loadThrough() looks at all messages and the model holds only the visible ones.
    const bool known = co_await loadThrough(messageId);
    if (!self || !known || m_closed) co_return;
    int row = m_model->rowOf(messageId);
    if (row < 0) co_return;
    if (!m_list->laidOut(row)) {
        m_list->jumpTo(0);
        co_await nextFrame();
        if (!self || m_closed) co_return;
        // The row number is looked up again after each wait for layout, because a reload in
        // between may have moved the message or taken it away.
        row = m_model->rowOf(messageId);
        if (row < 0) co_return;
        // The list knows where every row is: it measures the rows up to this one and goes there.
        m_list->measureThrough(row);
        m_list->jumpTo(m_list->offsetFor(row, align));
        co_await nextFrame();
        if (!self || m_closed) co_return;
        row = m_model->rowOf(messageId);
        if (row < 0 || !m_list->laidOut(row)) co_return;
    }
    m_list->scrollTo(m_list->offsetFor(row, align), kJumpScrollMs);
    if (m_list->scrolling()) {
        // Waits a little longer than the scroll takes, so the flash starts when the message has
        // come to rest.
        co_await OwnedWake{m_waits, std::chrono::milliseconds(kJumpScrollMs + 20)};
        if (!self || m_closed) co_return;
    }
    if (!flash) co_return;
    if (!m_flashTimer) {
        m_flashTimer = new ClockTimer(this);
        connect(m_flashTimer, &ClockTimer::timeout, this, [this] {
            if (m_closed) return;
            m_flash.reset();
            rebuild();
        });
    }
    // Stops the timer of an earlier jump, which would otherwise end this flash too soon.
    m_flashTimer->stop();
    m_flash = messageId;
    rebuild();
    m_flashTimer->start(std::chrono::milliseconds(kFlashMs));
}

// ---- Keys ----

bool ChatScreen::eventFilter(QObject* watched, QEvent* event) {
    // Escape and Ctrl+F belong to this screen while the focus is anywhere in it, the composer included,
    // ahead of the shortcuts of the windows around it.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // isAncestorOf() does not look beyond one window, so dialogs and popups over the chat keep
        // their own Escape.
        if (widget && (widget == this || isAncestorOf(widget))) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (isScreenKey(key)) {
                // Accepting a ShortcutOverride tells Qt to deliver the key as an ordinary key
                // press, which then reaches keyPressEvent(), instead of running a shortcut.
                event->accept();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ChatScreen::isScreenKey(const QKeyEvent* key) {
    // The keypad flag tells where a key sits, not what is held with it. The other modifiers must
    // match exactly, so Ctrl+Shift+F is not taken.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) return true;
    return key->key() == Qt::Key_F && modifiers == Qt::ControlModifier;
}

void ChatScreen::keyPressEvent(QKeyEvent* event) {
    // On the page of a missing chat there is nothing to search or cancel, so the keys go on to the
    // parent.
    if (!isScreenKey(event) || m_pages->currentWidget() != m_frame) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        escape();
    } else {
        openSearch();
    }
    event->accept();
}

void ChatScreen::openSearch() {
    // The search looks through the whole chat.
    if (m_older) {
        // reload() sees a size above half of kAllRows and keeps it at kAllRows, so a single load
        // brings in the whole chat.
        m_wanted = LocalStore::kAllRows;
        wantOlder();
    }
    // A search already open keeps its text and only gets the focus again.
    if (!m_search) m_search = QString();
    m_hit = 0;
    rebuild();
    if (m_topBar->searchField()->isVisible()) m_topBar->searchField()->editor()->setFocus();
}

QStringList ChatScreen::hits() const {
    return chat_search::hits(visible(), m_search);
}

void ChatScreen::stepHit(int step) {
    const QStringList found = hits();
    if (found.isEmpty()) return;
    m_hit = chat_search::clamp(m_hit + step, found.size());
    rebuild();
    // No flash is asked for, because the rebuild above already draws the current hit highlighted.
    runDetached(jumpTo(found[m_hit], false), nullptr);
}

void ChatScreen::goToHit() {
    afterFrame([this] {
        // The hits are looked up when the job runs, not when it is queued, so the jump follows the
        // latest text after fast typing.
        const QStringList found = hits();
        if (found.isEmpty()) return;
        runDetached(jumpTo(found[chat_search::clamp(m_hit, found.size())], false), nullptr);
    });
}

void ChatScreen::escape() {
    // Each press undoes one layer: first the selection, then the search, then a reply, edit or
    // quote, and only with none of these left does it close the chat.
    if (!m_selected.isEmpty()) {
        m_selected.clear();
        rebuild();
        return;
    }
    if (m_search) {
        m_search.reset();
        rebuild();
        setFocus();
        return;
    }
    if (m_replyTo || m_editing || m_quote) {
        if (Composer* composer = writer()) {
            composer->cancelReplyOrEdit();
            composer->setQuote(std::nullopt);
            takeFromWriter();
            rebuild();
            return;
        }
        if (m_editing) {
            // Without a composer the screen itself puts back the text that the edit had replaced.
            setInput(m_draftBeforeEdit.value_or(QString()));
            m_draftBeforeEdit.reset();
        }
        m_replyTo.reset();
        m_editing.reset();
        m_quote.reset();
        rebuild();
        return;
    }
    if (m_embedded) {
        if (m_onClose) m_onClose();
        return;
    }
    escapePage();
}

void ChatScreen::escapePage() {
    Navigator* navigator = Navigator::of(this);
    // The first page of a navigator has nothing under it and stays.
    if (!navigator || !navigator->canPop()) return;
    // The callback takes the place of closing the route, so its owner must do the closing.
    if (m_onClose) {
        m_onClose();
        return;
    }
    if (Route* route = navigator->routeOf(this)) navigator->close(route, {});
}

// ---- The frame ----

QList<Msg> ChatScreen::pinned(const ChatInfo& chat, const QList<Msg>& shown) const {
    QList<Msg> pins;
    const QStringList ids = chat.pins();
    if (ids.isEmpty()) return pins;
    // The hash points into the caller's list and is used only within this call. The result follows
    // the order of the chat's pins, not that of the messages, and leaves out pins that are not
    // loaded or are hidden.
    QHash<QString, const Msg*> byId;
    for (const Msg& msg : shown) byId.insert(idOf(msg), &msg);
    for (const QString& id : ids)
        if (const Msg* msg = byId.value(id)) pins.append(*msg);
    return pins;
}

void ChatScreen::stepPin() {
    const std::optional<ChatInfo> known = chat();
    if (!known) return;
    const QList<Msg> pins = pinned(*known, m_model->messages());
    if (pins.isEmpty()) return;
    const qsizetype count = pins.size();
    // Jumps to the pin the bar shows now and only then moves on, so the bar next offers the one
    // after it. The index just grows, and the remainder brings it into range: 4 with 3 pins gives
    // 1. Adding the count covers a negative index.
    const QString id = idOf(pins[((m_pinIndex % count) + count) % count]);
    ++m_pinIndex;
    rebuild();
    runDetached(jumpTo(id), nullptr);
}

// What the top bar shows for the chat, with `hits` matches of an open search.
ChatTopBarContent ChatScreen::topBarContent(const ChatInfo& info, qsizetype hits) const {
    ChatTopBarContent content;
    content.name = info.name();
    content.status = m_session ? subtitle(*m_session, info) : QString();
    const std::optional<Json> policy = info.policy();
    if (const qint64 seconds = policySeconds(policy, "disappearing_seconds"); seconds > 0)
        content.disappearing = QStringLiteral("Messages disappear after ") + duration(seconds);
    if (const qint64 seconds = policySeconds(policy, "read_disappear_seconds"); seconds > 0)
        content.readDisappearing = QStringLiteral("Messages go ") + duration(seconds) + QStringLiteral(" after they're read");
    content.muted = info.muted();
    content.searching = m_search.has_value();
    if (m_search) {
        // A blank search has no count text, so an opened but empty field does not claim that
        // nothing matches.
        if (!m_search->trimmed().isEmpty()) content.search.count = chat_search::countText(m_hit, hits);
        // Hits run from newest to oldest: at index 0 of 3 there is an older one to step to but no
        // newer one.
        content.search.older = m_hit + 1 < hits;
        content.search.newer = m_hit >= 1;
    }
    const bool direct = info.type() == u"direct";
    const bool wide = chatWidth() >= kWideFrom;
    // A wide chat gets a video button of its own beside the call menu; a narrow one reaches video
    // only through the menu.
    content.videoCall = direct && !info.isRequest() && wide;
    content.callMenu = direct && !info.isRequest();
    content.community = info.announce() || info.communityId().has_value();
    // A copy is read-only and holds only its receiver: there is nobody to call.
    content.groupCalls = !direct && !info.solo() && !info.isRequest() && !info.announce() && !info.copyOf();
    content.groupVideo = content.groupCalls && wide;
    content.menu = chatMenuEntries(info);
    content.liveLocations = m_session && !info.solo() && liveLocationsIn(*m_session, info);
    if (content.groupCalls && m_session) {
        // A call that runs in the chat is joined from the bar; a call-link chat offers its call.
        const std::optional<GroupCall> known = groupCallsFor(*m_session).knownCall(m_chatId);
        // A call without devices counts as not running. A running call goes before the call link's
        // offer, so the bar never gets both.
        if (known && !known->devices.isEmpty())
            content.groupJoin = ChatTopBarContent::Join{int(known->devices.size()), known->room, known->video, info.callLink()};
        else if (info.callLink())
            content.callLinkStart = info.callVideo();
    }
    return content;
}

void ChatScreen::showTopBar() {
    const std::optional<ChatInfo> known = m_closed ? std::nullopt : chat();
    if (!known || !m_session) return;
    // A change in the group calls redraws only the bar. The hits are counted again, because the
    // bar's content includes the state of an open search.
    m_topBar->show(*m_session, *known, topBarContent(*known, chat_search::hits(m_model->messages(), m_search).size()));
}

void ChatScreen::rebuild() {
    // Works the whole frame out from the current state each time, so callers need not say what
    // changed and extra calls do no harm. Once the screen is closed, late calls stop here.
    if (m_closed) return;
    const std::optional<ChatInfo> known = chat();
    if (!known) {
        m_pages->setCurrentWidget(m_gonePage);
        // Sent on this path too, so that parts listening to the screen also refresh when the chat
        // goes away.
        emit rebuilt();
        return;
    }
    m_pages->setCurrentWidget(m_frame);
    const ChatInfo& info = *known;
    m_model->setChat(info);
    m_model->setUnreadLine(m_firstUnread, m_unreadAtOpen);
    m_model->setSelected(m_selected);
    // The current search hit is drawn highlighted.
    const QStringList found = chat_search::hits(m_model->messages(), m_search);
    std::optional<QString> hit;
    // The index is clamped because a reload or a newly hidden message can leave fewer hits than
    // m_hit counted on.
    if (!found.isEmpty()) hit = found[chat_search::clamp(m_hit, found.size())];
    m_model->setHighlighted(m_flash, hit);

    // The model holds the visible messages, set at each reload and change of the hidden ones.
    const QList<Msg>& shown = m_model->messages();
    // The cast is sound because buildFrame() puts only an EmptyNotice into m_empty; the class is
    // known in this file alone.
    auto* empty = static_cast<EmptyNotice*>(m_empty);
    if (shown.isEmpty()) empty->setText(emptyText(info, m_search.has_value()));
    empty->setVisible(shown.isEmpty());
    m_list->setVisible(!shown.isEmpty());

    if (m_session) m_topBar->show(*m_session, info, topBarContent(info, found.size()));

    // The pinned bar.
    const QList<Msg> pins = pinned(info, shown);
    if (pins.isEmpty()) {
        m_pinnedBar->hide();
    } else {
        const qsizetype count = pins.size();
        // The same calculation as in stepPin(), so the bar shows exactly the pin that the next
        // click jumps to.
        const qsizetype i = ((m_pinIndex % count) + count) % count;
        const Msg& pin = pins[i];
        // A pinned message without text, as a picture may be, shows its kind instead of an empty
        // bar.
        const QString text = pin.body().isEmpty() ? pin.kind() : pin.body();
        // Index 1 of 3 pins reads "2 of 3 pinned". A single pin has no position, which also makes
        // the bar lower.
        const QString position = count >= 2 ? QStringLiteral("%1 of %2 pinned").arg(i + 1).arg(count) : QString();
        m_pinnedBar->show(text, position);
        m_pinnedBar->setVisible(true);
    }

    m_toLatest->setVisible(m_away);
    m_toLatest->setCount(m_newBelow);

    // The bottom: a request's bar, else the composer for chats one may post in, else the announcement bar.
    showBars(info);
    emit rebuilt();
}

void ChatScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The constructor ran before the screen had its place in a window, and chatWidth() may ask
    // that window, so the first showing works the frame out again.
    if (!m_shown) {
        m_shown = true;
        rebuild();
    }
}

void ChatScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // With a given pane width the content does not depend on the screen's own size. Without one, a
    // resize can cross the limit for the wide buttons.
    if (!m_paneWidth) rebuild();
}

void ChatScreen::openLocations() {
    // LocationScreen takes the session by reference, so there has to be a live one. Outside a
    // navigator there is nowhere to push the page, and the call does nothing.
    if (!m_session || m_session->disposed()) return;
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new LocationScreen(*m_session, m_chatId), QStringLiteral("LocationScreen"));
}
