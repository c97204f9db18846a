/*
 * Builds the menu of a single chat and the broadcast to several chats, both as coroutines that
 * wait for a sheet or dialog and then act on the session. chatMenu() copies the chat, shows rows
 * for it and hands the tapped row's string to chatMenuChoice(), which opens a further step (mute,
 * hide) or writes a small map of switches through writeLocal(). broadcast() filters the chats,
 * waits for askBroadcast() and runs sendAll() behind the busy dialog. Pane and session are
 * QPointers, since either may be destroyed while a coroutine is suspended; the session is tested
 * again after such waits.
 */
#include "ui/chats/chat_menu.h"

#include <QHBoxLayout>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/session/session.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

// One entry of the menu: an icon (in its own colour) and a label; a tap closes the sheet with its value.
class MenuRow : public HoverRow {
public:
    MenuRow(Icon icon, const QString& text, ColorFn iconColour) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 10, 20, 10);
        row->setSpacing(18);
        auto* glyph = new IconView(icon, 22, std::move(iconColour), this);
        // Icon and label let mouse events through, so a tap on either lands on the row itself,
        // whose clicked signal chatMenu() listens to.
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(glyph, 0, Qt::AlignVCenter);
        m_label = new TextLabel(text, AppFonts::font(15), &AppColors::ink, this);
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(m_label, 1);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
    }
    QString label() const { return m_label->text(); }
    // Never smaller than 240 by 48: a layout hint of 180 x 42 becomes 240 x 48, while a longer
    // label keeps its own width.
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 48}); }
    // The width may shrink to 120, but the height stays that of sizeHint(), so a narrow sheet does
    // not squash the row.
    QSize minimumSizeHint() const override { return {120, sizeHint().height()}; }

private:
    TextLabel* m_label;
};

// The value is what the sheet closes with, what chatMenuChoice() compares against and the end of
// the row's object name, so a changed string must change there too. It points at a string literal
// and needs no owner.
struct Entry {
    const char* value;
    Icon icon;
    QString label;
    ColorFn colour = &AppColors::muted;
};

// The menu's entries for the chat as it is now.
QList<Entry> entriesFor(const ChatInfo& chat, bool hiding) {
    // The same test as in the "unread" branch of chatMenuChoice(). The two must agree, or the
    // label would announce the opposite of what the tap does.
    const bool unread = chat.unread() > 0 || chat.markedUnread();
    // The order here is the order on the sheet. Labels name the action, not the state: a pinned
    // chat offers "Unpin".
    QList<Entry> entries{
        {"pin", Icon::PushPin, chat.pinned() ? QStringLiteral("Unpin") : QStringLiteral("Pin to top")},
        {"fav", chat.favourite() ? Icon::Favorite : Icon::FavoriteBorder,
         chat.favourite() ? QStringLiteral("Remove from favourites") : QStringLiteral("Add to favourites")},
        {"mute", Icon::VolumeOff, chat.muted() ? QStringLiteral("Unmute") : QStringLiteral("Mute")},
        {"archive", Icon::Archive, chat.archived() ? QStringLiteral("Unarchive") : QStringLiteral("Archive")},
        {"unread", Icon::MarkChatUnread, unread ? QStringLiteral("Mark as read") : QStringLiteral("Mark as unread")},
        {"wipe", Icon::Fire,
         (chat.wipeMark() ? QStringLiteral("Unmark ") : QStringLiteral("Mark ")) + QStringLiteral("\"wipe on panic\""),
         &AppColors::danger},
    };
    // Left out for solo chats and requests; chatMenuChoice() refuses these two again, because it
    // can be called without this list.
    if (hiding && !chat.solo() && !chat.isRequest())
        entries.append({"hide", Icon::VisibilityOff, QStringLiteral("Move to hidden chats")});
    return entries;
}

// {key: true} to set a switch, {key: null} to remove it (and the same for a second key when given).
Json flagChange(const char* key, bool on, const char* second = nullptr) {
    Json values = Json::object();
    values[key] = on ? Json(true) : Json(nullptr);
    // With a second key both switches travel in one map and so in one write: ("muted", false,
    // "muted_until") gives {"muted": null, "muted_until": null}.
    if (second) values[second] = on ? Json(true) : Json(nullptr);
    return values;
}

// The single way in this code to change a chat's switches. A session that has ended makes it
// return quietly, so callers may come here straight after a wait or from a late undo.
QCoro::Task<void> writeLocal(QPointer<Session> session, qint64 chatId, Json values) {
    if (!session || session->disposed()) co_return;
    co_await session->setChatLocal(chatId, std::move(values));
}

// Throws for an ended session instead of returning, because it runs as the action of busy() and a
// quiet return would look like a finished move.
QCoro::Task<void> moveToVault(QPointer<Session> session, qint64 chatId) {
    if (!session || session->disposed()) throw std::runtime_error("The session has ended.");
    co_await session->moveToVault(chatId);
}

// The list and the text are taken by value, so they live in the coroutine's frame for the whole
// run, however long the sends take.
QCoro::Task<void> sendAll(QPointer<Session> session, QList<qint64> chats, QString text) {
    // One chat at a time, in the given order. With chats 5, 8, 9 and a failure at 8, chat 5 has
    // been sent to and 9 is not tried.
    for (const qint64 chatId : chats) {
        // Tested before each send, since the session can end while the previous one is awaited.
        if (!session || session->disposed()) throw std::runtime_error("The session has ended.");
        // A send the server cannot take now waits in the chat's queue and counts as done; any other
        // failure marks that message failed and stops the broadcast here.
        co_await session->sendText(chatId, text);
    }
}

QCoro::Task<void> hide(QPointer<QWidget> pane, QPointer<Session> session, qint64 chatId,
                       std::function<void()> openVault) {
    if (!pane || !session || session->disposed()) co_return;
    // Without a vault key there is nothing to move the chat into, so the user is pointed to the
    // set-up and the chat stays where it is.
    if (!session->vaultPub()) {
        // The "Set up" button appears only when a vault screen has been registered; otherwise the
        // toast is plain text.
        if (VaultEntry::screen)
            toast(pane, QStringLiteral("Set up hidden chats first."), QStringLiteral("Set up"), [openVault] {
                if (openVault) openVault();
            });
        else
            toast(pane, QStringLiteral("Set up hidden chats first."));
        co_return;
    }
    // A plain lambda that calls a coroutine: the captures are copied into the parameters of
    // moveToVault(), so that task does not depend on the lambda staying alive.
    std::function<QCoro::Task<void>()> action = [session, chatId] { return moveToVault(session, chatId); };
    BusyOptions options;
    options.done = QStringLiteral("Hidden. ") + vaultWhere();
    QCoro::Task<bool> running = busy(pane.data(), std::move(action), std::move(options));
    co_await std::move(running);
}

// Unmuting is written at once, while muting first asks for the details; the map that askMute()
// answers with is written as it stands.
QCoro::Task<void> mute(QPointer<QWidget> pane, QPointer<Session> session, ChatInfo chat) {
    // The fallback 0 is not reached from chatMenuChoice(), which has already returned for a chat
    // without an id.
    const qint64 chatId = chat.id().value_or(0);
    if (chat.muted()) {
        // The mention options stay as they are for the next time.
        const Json unmute = flagChange("muted", false, "muted_until");
        co_await writeLocal(session, chatId, unmute);
        co_return;
    }
    if (!pane) co_return;
    // Any type other than "direct" counts as a group for the mute dialog.
    const bool group = chat.type() != QLatin1String("direct");
    const std::optional<Json> answer = co_await askMute(pane.data(), group);
    // No answer means the dialog was left without a choice, and the chat stays unmuted.
    if (!answer) co_return;
    co_await writeLocal(session, chatId, *answer);
}

// The delegate of the broadcast list: a tick box and the chat's name on a compact row.
class TickDelegate : public QStyledItemDelegate {
public:
    static constexpr int kHeight = 40;
    static constexpr int kBox = 20;
    using QStyledItemDelegate::QStyledItemDelegate;

    // The fixed height is what allows the list to be set to uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kHeight};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect;
        if (option.state & QStyle::State_MouseOver) painter->fillRect(rect, AppColors::primarySoft());
        // An 18 px square, 8 px from the left. In a row from y 0 to 39 the centre is 19, so the
        // box runs from 19 - 10 + 1 = 10 to 28.
        const QRectF box(rect.left() + 8, rect.center().y() - kBox / 2.0 + 1, kBox - 2, kBox - 2);
        if (index.data(Qt::CheckStateRole).toInt() == Qt::Checked) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(AppColors::primary());
            painter->drawRoundedRect(box, 4, 4);
            painter->setFont(AppIcons::font(kBox - 2));
            painter->setPen(AppColors::onPrimary());
            painter->drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::Check));
        } else {
            painter->setPen(QPen(AppColors::muted(), 2));
            painter->setBrush(Qt::NoBrush);
            // The 2 px pen is centred on the outline, so moving it in by 1 keeps the stroke inside
            // the same 18 px square that a ticked box fills.
            painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
        }
        painter->setFont(AppFonts::body());
        painter->setPen(AppColors::ink());
        // The name starts at 8 + 20 + 14 = 42 px and ends 8 px before the right edge; a longer one
        // is elided to that width.
        const QRect text = rect.adjusted(8 + kBox + 14, 0, -8, 0);
        const QString name = index.data(Qt::DisplayRole).toString();
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                          painter->fontMetrics().elidedText(name, Qt::ElideRight, text.width()));
        painter->restore();
    }
};

// Grows the message field with its text from one line to four.
void fitLines(TextField* field) {
    QPlainTextEdit* area = field->area();
    if (!area) return;
    const int lineHeight = QFontMetrics(area->font()).lineSpacing();
    // For a QPlainTextEdit the document height is counted in lines, not pixels, so it can be
    // clamped directly: an empty field gives 1, seven lines give 4 and the rest scrolls.
    const int lines = qBound(1, int(area->document()->size().height()), 4);
    area->setFixedHeight(lineHeight * lines + 4);
}

}  // namespace

// ---- Chat menu ----

QCoro::Task<void> chatMenu(QPointer<QWidget> pane, QPointer<Session> session, qint64 chatId,
                           std::function<void()> openVault) {
    if (!pane || !session || session->disposed()) co_return;
    const std::optional<ChatInfo> found = session->chatById(chatId);
    if (!found) co_return;
    // A copy, so that the labels and the later action are based on the same state even if the
    // session updates the chat while the sheet is open.
    const ChatInfo chat = *found;
    const bool hiding = vaultReachable(*session);
    RowBuilder rows = [chat, hiding](std::function<void(QVariant)> close) {
        auto* title = new TextLabel(chat.name(), AppFonts::font(16, QFont::ExtraBold), &AppColors::ink);
        title->setObjectName(QStringLiteral("chat-menu-title"));
        title->setContentsMargins(20, 0, 20, 10);
        title->setWordWrap(true);
        QList<QWidget*> out{title};
        for (const Entry& entry : entriesFor(chat, hiding)) {
            auto* row = new MenuRow(entry.icon, entry.label, entry.colour);
            const QString value = QLatin1String(entry.value);
            row->setObjectName(QStringLiteral("chat-menu-") + value);
            // The row is the context object, so the connection goes away with it. close() ends the
            // sheet with the value that is awaited below.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, value] { close(value); });
            out << row;
        }
        return out;
    };
    QCoro::Task<QVariant> showing = showRowSheet(pane.data(), std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    // An invalid value means the sheet was dismissed without a tap. The session is tested again
    // because it may have ended meanwhile.
    if (!chosen.isValid() || !session || session->disposed()) co_return;
    co_await chatMenuChoice(pane, session, chat, chosen.toString(), std::move(openVault));
}

// Works from the copy of the chat it is given: a switch is set to the opposite of what that copy
// says. The branches for mute and hide finish on their own; the others fill one change map that is
// written at the end.
QCoro::Task<void> chatMenuChoice(QPointer<QWidget> pane, QPointer<Session> session, ChatInfo chat, QString value,
                                 std::function<void()> openVault) {
    if (!session || session->disposed()) co_return;
    const std::optional<qint64> id = chat.id();
    if (!id) co_return;
    const qint64 chatId = *id;
    if (value == u"mute") {
        co_await mute(pane, session, chat);
        co_return;
    }
    if (value == u"hide") {
        if (chat.solo() || chat.isRequest()) co_return;
        co_await hide(pane, session, chatId, std::move(openVault));
        co_return;
    }
    Json change;
    if (value == u"pin") {
        // The limit matters only when pinning; unpinning must stay possible at any count.
        if (!chat.pinned()) {
            qsizetype pinned = 0;
            // Counted from the session's present chats rather than from the copy, so pins made
            // since the menu opened are included. With 3 already pinned the fourth is refused. The
            // toast spells out the number and has to follow kPinLimit.
            for (const ChatInfo& other : session->chats())
                if (other.pinned()) ++pinned;
            if (pinned >= kPinLimit) {
                if (pane) toast(pane, QStringLiteral("You can pin up to 3 chats. Unpin one first."));
                co_return;
            }
        }
        change = flagChange("pinned", !chat.pinned());
    } else if (value == u"fav") {
        change = flagChange("fav", !chat.favourite());
    } else if (value == u"archive") {
        change = flagChange("archived", !chat.archived());
    } else if (value == u"unread") {
        const bool unread = chat.unread() > 0 || chat.markedUnread();
        // A chat can be unread by count, by hand or both, so reading it clears both keys; marking
        // it unread sets only the hand-made mark and leaves the count alone.
        change = unread ? flagChange("unread", false, "marked_unread") : flagChange("marked_unread", true);
    } else if (value == u"wipe") {
        change = flagChange("wipe", !chat.wipeMark());
    } else {
        // An unknown value writes nothing.
        co_return;
    }
    co_await writeLocal(session, chatId, change);
    // After archiving (not after unarchiving), a way back while the pane is still there.
    if (value == u"archive" && !chat.archived() && pane) {
        // The callback may run long after this coroutine has ended, so it holds its own copies. It
        // is no coroutine itself, hence runDetached(); writeLocal() covers a session that has gone
        // by then.
        undoToast(pane, QStringLiteral("Chat archived"), [session, chatId] {
            const Json back = flagChange("archived", false);
            runDetached(writeLocal(session, chatId, back), "chat menu");
        });
    }
}

// ---- Broadcast ----

QList<ChatInfo> broadcastCandidates(const QList<ChatInfo>& chats) {
    QList<ChatInfo> out;
    // Chats without an id are dropped too, so the fallback id 0 in BroadcastModel does not arise
    // for this list and each tick has a chat to send to.
    for (const ChatInfo& chat : chats)
        if (!chat.isRequest() && !chat.inVault() && !chat.solo() && chat.id()) out.append(chat);
    return out;
}

BroadcastModel::BroadcastModel(QList<ChatInfo> candidates, QObject* parent)
    : QAbstractListModel(parent), m_candidates(std::move(candidates)) {}

int BroadcastModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent has no children, as Qt expects of list models.
    return parent.isValid() ? 0 : int(m_candidates.size());
}

QVariant BroadcastModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_candidates.size()) return {};
    const ChatInfo& chat = m_candidates.at(index.row());
    const qint64 chatId = chat.id().value_or(0);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return chat.name();
    case Qt::CheckStateRole: return m_ticked.contains(chatId) ? Qt::Checked : Qt::Unchecked;
    case kChatIdRole: return chatId;
    default: return {};
    }
}

void BroadcastModel::toggle(int row) {
    if (row < 0 || row >= m_candidates.size()) return;
    const qint64 chatId = m_candidates.at(row).id().value_or(0);
    // Re-ticking moves a chat to the end: tick 5 and 8, untick 5, tick it again, and the order of
    // sending is 8, 5.
    if (!m_ticked.removeOne(chatId)) m_ticked.append(chatId);
    // Tells the view to repaint just this row, and that only its tick has changed.
    emit dataChanged(index(row), index(row), {Qt::CheckStateRole});
}

BroadcastDialog::BroadcastDialog(QList<ChatInfo> candidates, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("broadcast"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 16);
    column->setSpacing(12);
    auto* heading = new TextLabel(QStringLiteral("Broadcast"), AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
    heading->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(heading);

    TextFieldOptions options;
    options.label = QStringLiteral("Message");
    options.lines = 4;
    m_message = new TextField(options, this);
    m_message->setObjectName(QStringLiteral("broadcast-message"));
    // Called once by hand, as the field must start at one line before any text change arrives.
    fitLines(m_message);
    connect(m_message, &TextField::textChanged, this, [this] { fitLines(m_message); });
    column->addWidget(m_message);

    m_model = new BroadcastModel(std::move(candidates), this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("broadcast-chats"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new TickDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // Ticks live in the model, not in the view's selection; a click reaches toggle() through the
    // connection below.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setUniformItemSizes(true);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { m_model->toggle(index.row()); });
    column->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("broadcast-cancel"));
    auto* send = new FilledButton(QStringLiteral("Send"), false, this);
    send->setObjectName(QStringLiteral("broadcast-send"));
    buttons->addWidget(cancel);
    buttons->addWidget(send);
    column->addLayout(buttons);
    // Closing with an invalid QVariant is how askBroadcast() tells "Cancel" from "Send".
    connect(cancel, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    // "Send" closes with the ticked chats and the text as they are at that moment.
    connect(send, &QPushButton::clicked, this, [this] {
        QVariantList chats;
        for (const qint64 chatId : m_model->ticked()) chats.append(chatId);
        // Two elements in a fixed order, ids then text, which askBroadcast() unpacks by position.
        // The ids are wrapped in a QVariant of their own so they stay one nested list.
        Navigator::closeRouteOf(this, QVariantList{QVariant(chats), m_message->text()});
    });
}

BroadcastAnswer BroadcastDialog::answer() const {
    return BroadcastAnswer{m_model->ticked(), m_message->text()};
}

// Shows the dialog on the root navigator and waits for its route to close; without a navigator
// there is no answer.
QCoro::Task<std::optional<BroadcastAnswer>> askBroadcast(QWidget* context, QList<ChatInfo> candidates) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* dialog = new BroadcastDialog(std::move(candidates));
    Route* route = root->showOverlay(dialog, RouteKind::Dialog, QStringLiteral("broadcast"));
    dialog->message()->editor()->setFocus();
    const QVariant closed = co_await route->result();
    if (!closed.isValid()) co_return std::nullopt;
    const QVariantList parts = closed.toList();
    // The answer comes from the route's result and not from the dialog, so the widget need not
    // exist any more. value() yields an empty entry if a part is absent.
    BroadcastAnswer answer;
    for (const QVariant& chatId : parts.value(0).toList()) answer.chats.append(chatId.toLongLong());
    answer.text = parts.value(1).toString();
    co_return answer;
}

QCoro::Task<void> broadcast(QPointer<QWidget> pane, QPointer<Session> session) {
    if (!pane || !session || session->disposed()) co_return;
    const QList<ChatInfo> candidates = broadcastCandidates(session->chats());
    const std::optional<BroadcastAnswer> answer = co_await askBroadcast(pane.data(), candidates);
    if (!answer || !session || session->disposed()) co_return;
    const QString text = answer->text.trimmed();
    // Pressing "Send" with no tick or with blank text ends here without a message.
    if (answer->chats.isEmpty() || text.isEmpty()) co_return;
    const QList<qint64> chats = answer->chats;
    std::function<QCoro::Task<void>()> action = [session, chats, text] { return sendAll(session, chats, text); };
    BusyOptions options;
    options.done = QStringLiteral("Sent to ") + countText(chats.size(), QStringLiteral("chat"), QStringLiteral("chats"));
    QCoro::Task<bool> running = busy(pane.data(), std::move(action), std::move(options));
    co_await std::move(running);
}
