/*
 * Shows the chat list with its top bar, search, filters, menu and pull gesture. Changes of the
 * session, filter, query or window size go through rebuild, which remakes the contents only when
 * their inputs differ, starts the person and message searches, updates the head in row 0 and ends
 * in relist, which fills the model. The delegate paints rows from kept pictures of real row
 * widgets, and the view turns presses into taps, long presses and pulls on the pane. Search
 * answers arrive later and count only while their generation number is still the newest.
 */
#include "ui/chats/chat_list_pane.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "core/app/app_state.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/chat/aliases.h"
#include "core/chat/labels.h"
#include "core/chat/name_search.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/accounts/account_deleting_bar.h"
#include "ui/accounts/history_wait_bar.h"
#include "ui/accounts/email_ask_note.h"
#include "ui/accounts/other_accounts_bar.h"
#include "ui/chats/chat_rows.h"
#include "ui/chats/private_sheet.h"
#include "ui/chats/requests_screen.h"
#include "ui/chats/store_notice_bar.h"
#include "ui/safety/safe_location_note.h"
#include "ui/kit/accessible.h"
#include "ui/kit/avatars.h"
#include "ui/kit/badges.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/gap_column.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/zuli_logo.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

using Kind = ChatListModel::Kind;

constexpr int kCardRadius = 20;
constexpr int kBarHeight = 60;
constexpr int kShortBarHeight = 48;
// A window less than 500 high gets the short bar: 499 gives 48 and 500 gives 60.
constexpr int kShortWindowBelow = 500;
constexpr int kHitHeight = 62;
constexpr int kPersonHeight = 64;
constexpr int kTitleHeight = 36;
constexpr int kFooterHeight = 52;

qint64 idOf(const ChatInfo& chat) {
    // 0 stands for a chat without an id, the same value the hit rows fall back to.
    return chat.id().value_or(0);
}

// The chat an entry opens, if it opens one.
std::optional<qint64> chatOf(const ChatRowEntry& entry) {
    if (const auto* chat = std::get_if<ChatEntry>(&entry)) return idOf(*chat->chat);
    if (const auto* thread = std::get_if<ThreadEntry>(&entry)) return idOf(*thread->chat);
    // Person and section rows give nothing, which is how activate tells them from rows that open a
    // chat.
    return std::nullopt;
}

// A notice box that clears the notice when tapped.
class TapNotice : public Notice {
public:
    TapNotice(const QString& text, std::function<void()> tap) : Notice(text, Icon::Devices), m_tap(std::move(tap)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && m_tap) m_tap();
    }

private:
    std::function<void()> m_tap;
};

// The message-requests entry: a mail icon, the count, a subtitle and an arrow.
class RequestsEntry : public QAbstractButton {
public:
    explicit RequestsEntry(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("requests-entry"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(64);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 12, 8);
        row->setSpacing(14);
        auto* icon = new IconView(Icon::Mail, 24, &AppColors::primary, this);
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Both lines are cut with an ellipsis where the pane is narrow.
        m_title = new ElidedLabel(QString(), AppFonts::font(15, QFont::Bold), &AppColors::ink, this);
        m_title->setObjectName(QStringLiteral("requests-entry-title"));
        texts->addWidget(m_title);
        auto* line = new ElidedLabel(QStringLiteral("From people you haven't chatted with"), AppFonts::small(),
                                     &AppColors::muted, this);
        line->setObjectName(QStringLiteral("requests-entry-line"));
        texts->addWidget(line);
        row->addLayout(texts, 1);
        row->addWidget(new IconView(Icon::ChevronRight, 22, &AppColors::muted, this));
    }
    void setCount(int count) {
        const QString title =
            QString::number(count) + QStringLiteral(" message request") + (count == 1 ? QString() : QStringLiteral("s"));
        m_title->setFull(title);
        // The words stand in child labels and not in the button's own text, so a screen reader
        // needs them given here.
        setAccessibleName(title);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Draws only the card and its border; the icon and the labels are child widgets and paint
        // themselves over it.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::line(), 1));
        painter.setBrush(underMouse() || isDown() ? AppColors::primarySoft() : AppColors::surface());
        // Half a pixel inwards puts the one-pixel border on whole pixels, where it stays sharp.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }

private:
    ElidedLabel* m_title;
};

}  // namespace

// Everything above the chats: one widget in the list's first row, so it scrolls with the chats.
class ChatListHead : public QWidget {
public:
    explicit ChatListHead(ChatListPane* pane) : QWidget(pane), m_pane(pane) {
        setObjectName(QStringLiteral("chats-head"));
        setAutoFillBackground(false);
        // Bars and notes with nothing to say stay in the column at no height; they leave no gap either.
        m_column = new GapColumn(this, 8);
        m_column->setContentsMargins(12, 4, 12, 8);

        // The bars have a holder of their own so that makeSlots can delete all its direct children
        // and touch nothing else of the head.
        m_bars = new QWidget(this);
        m_barColumn = new GapColumn(m_bars, 8);
        m_column->addWidget(m_bars);

        m_noticeHolder = new QWidget(this);
        m_noticeColumn = new QVBoxLayout(m_noticeHolder);
        m_noticeColumn->setContentsMargins(0, 0, 0, 0);
        m_column->addWidget(m_noticeHolder);

        // Both kinds of chip row exist from the start, and showChips fills and shows one of them
        // at a time.
        m_chipWrap = new ChipRow(this);
        m_chipWrap->setObjectName(QStringLiteral("chips-wrapped"));
        m_chipWrap->setGap(6);
        m_column->addWidget(m_chipWrap);
        m_chipLine = new ChipLine(this);
        m_chipLine->setObjectName(QStringLiteral("chips-line"));
        m_chipLine->setGap(6);
        m_column->addWidget(m_chipLine);

        m_prompt = new SurfaceCard(16, this);
        m_prompt->setObjectName(QStringLiteral("threads-prompt"));
        auto* prompt = new QVBoxLayout(m_prompt);
        prompt->setContentsMargins(16, 14, 12, 8);
        prompt->setSpacing(4);
        auto* promptText =
            new TextLabel(QStringLiteral("Several threads with one person? You can fold them under their name."),
                          AppFonts::body(), &AppColors::ink, m_prompt);
        promptText->setWordWrap(true);
        prompt->addWidget(promptText);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* notNow = new TextButton(QStringLiteral("Not now"), m_prompt);
        notNow->setObjectName(QStringLiteral("threads-not-now"));
        auto* tryIt = new TextButton(QStringLiteral("Try it"), m_prompt);
        tryIt->setObjectName(QStringLiteral("threads-try"));
        buttons->addWidget(notNow);
        buttons->addWidget(tryIt);
        prompt->addLayout(buttons);
        // The session is asked for at the tap and not captured, as the pane gives none once it is
        // disposed or replaced.
        QObject::connect(notNow, &QPushButton::clicked, this, [this] {
            if (Session* session = m_pane->session()) runDetached(session->threadsPromptSeen(), "chat list");
        });
        QObject::connect(tryIt, &QPushButton::clicked, this, [this] {
            if (Session* session = m_pane->session()) runDetached(session->setThreadsView(true), "chat list");
        });
        m_column->addWidget(m_prompt);

        m_notes = new QWidget(this);
        m_noteColumn = new GapColumn(m_notes, 8);
        m_column->addWidget(m_notes);

        m_requests = new RequestsEntry(this);
        QObject::connect(m_requests, &QAbstractButton::clicked, this, [this] { openRequests(); });
        m_column->addWidget(m_requests);

        m_leftBehind = new QWidget(this);
        m_leftBehindColumn = new QVBoxLayout(m_leftBehind);
        m_leftBehindColumn->setContentsMargins(0, 0, 0, 0);
        m_column->addWidget(m_leftBehind);
    }

    // The bars and notes of other features, made once per session.
    void makeSlots(Session* session, AppState& state) {
        // The separate flag tells "never made" from "made for no session", since both leave
        // m_slotsFor null.
        if (m_slotsMade && m_slotsFor == session) return;
        m_slotsMade = true;
        m_slotsFor = session;
        // A deleted widget leaves its layout by itself, so the columns need no cleaning of their
        // own.
        for (QWidget* old : m_bars->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete old;
        for (QWidget* old : m_notes->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete old;
        if (!session) return;
        // A slot may answer with null, which adds nothing.
        for (const auto& slot : ChatListPane::barSlots())
            if (QWidget* bar = slot(*session, state)) m_barColumn->addWidget(bar);
        for (const auto& slot : ChatListPane::noteSlots())
            if (QWidget* note = slot(*session, state)) m_noteColumn->addWidget(note);
    }

    void present(Session* session, const ChatListContents& contents, const ChatListState& state, bool wrapChips) {
        // The session's notice.
        const std::optional<QString> notice = session ? session->notice() : std::nullopt;
        // The second half tells an empty notice from none at all: both give an empty text, but
        // only the first needs a box.
        if (notice.value_or(QString()) != m_noticeText || bool(notice) != bool(m_noticeBox)) {
            // The guarded pointer becomes null here, so the visibility test below is right when no
            // new box is made.
            delete m_noticeBox;
            m_noticeText = notice.value_or(QString());
            if (notice) {
                QPointer<ChatListPane> pane(m_pane);
                m_noticeBox = new TapNotice(*notice, [pane] {
                    if (pane && pane->session()) pane->session()->clearNotice();
                });
                m_noticeBox->setObjectName(QStringLiteral("session-notice"));
                m_noticeColumn->addWidget(m_noticeBox);
            }
        }
        m_noticeHolder->setVisible(bool(m_noticeBox));

        showChips(contents.archivedCount(), state.filter, wrapChips);
        m_prompt->setVisible(contents.threadsOffered());
        m_requests->setVisible(contents.requestCount() > 0);
        m_requests->setCount(contents.requestCount());

        // Chats left behind by a username change, with the whole list and no search.
        QList<ChatInfo> leftBehind;
        if (session && state.filter == u"all" && state.query.isEmpty())
            for (const ChatInfo& chat : session->chats())
                if (chat.leftBehind() && !chat.inVault()) leftBehind.append(chat);
        // The row is made afresh at each call, since the chats it was given may have changed.
        for (QWidget* old : m_leftBehind->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete old;
        if (session && !leftBehind.isEmpty() && ChatListPane::leftBehindRow) {
            QPointer<ChatListPane> pane(m_pane);
            if (QWidget* row = ChatListPane::leftBehindRow(*session, leftBehind, [pane](qint64 chatId) {
                    if (pane) emit pane->openChat(chatId, QString());
                }))
                m_leftBehindColumn->addWidget(row);
        }
        // Asks for the actual child, because the row maker may be unset or return null even with
        // chats left behind.
        m_leftBehind->setVisible(!m_leftBehind->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
        // Lays the column out now, because relist measures the head right after present.
        m_column->activate();
    }

    // The head's row height at this width. Wrapping text and chips make it depend on the width;
    // where the layout gives no such height, the size hint serves.
    int heightFor(int width) const {
        const int height = m_column->hasHeightForWidth() ? m_column->totalHeightForWidth(width) : -1;
        return height >= 0 ? height : m_column->totalSizeHint().height();
    }

private:
    void showChips(int archived, const QString& filter, bool wrap) {
        QStringList labels;
        for (const ChatFilter& chip : chatFilters()) labels << filterLabel(chip, archived);
        // New chips are made only if a label, the filter or the layout changed, so an ordinary
        // rebuild leaves the chips alone. The empty list stands for the first call.
        if (labels != m_chipLabels || filter != m_chipFilter || wrap != m_wrapped || m_chips.isEmpty()) {
            m_chipLabels = labels;
            m_chipFilter = filter;
            m_wrapped = wrap;
            QList<Chip*> chips;
            int i = 0;
            for (const ChatFilter& chip : chatFilters()) {
                auto* button = new Chip(labels.at(i++), true);
                button->setObjectName(QStringLiteral("chip-") + chip.key);
                // A filter key that no chip has checks "all", so the row is never left without a
                // checked chip.
                button->setChecked(chip.key == filter || (chip.key == u"all" && !isKnownFilter(filter)));
                // Copied, because the chip's handler runs long after the loop variable is gone.
                const QString key = chip.key;
                QPointer<ChatListPane> pane(m_pane);
                QObject::connect(button, &QAbstractButton::clicked, button, [pane, key] {
                    if (pane) pane->setFilter(key);
                });
                chips << button;
            }
            m_chips = chips;
            // Both rows let their old chips go later: one of them may be answering its own tap.
            if (wrap) {
                m_chipLine->setChips({});
                m_chipWrap->setChips(chips);
            } else {
                m_chipWrap->setChips({});
                m_chipLine->setChips(chips);
            }
            m_chipWrap->setVisible(wrap);
            m_chipLine->setVisible(!wrap);
        }
    }

    static bool isKnownFilter(const QString& key) {
        for (const ChatFilter& chip : chatFilters())
            if (chip.key == key) return true;
        return false;
    }

    void openRequests() {
        Session* session = m_pane->session();
        Navigator* navigator = Navigator::of(m_pane);
        // Without a session or a navigator around the pane there is nowhere to push the page.
        if (!session || !navigator) return;
        QPointer<ChatListPane> pane(m_pane);
        navigator->push(new RequestsScreen(*session,
                                           [pane](qint64 chatId) {
                                               if (pane) emit pane->openChat(chatId, QString());
                                           }),
                        QStringLiteral("requests"));
    }

    ChatListPane* m_pane;
    GapColumn* m_column;
    QWidget* m_bars;
    GapColumn* m_barColumn;
    QWidget* m_noticeHolder;
    QVBoxLayout* m_noticeColumn;
    // Guarded, since it is both the box to delete and the sign that a notice shows.
    QPointer<QWidget> m_noticeBox;
    QString m_noticeText;
    ChipRow* m_chipWrap;
    ChipLine* m_chipLine;
    // Used only to know whether chips were made before.
    QList<Chip*> m_chips;
    QStringList m_chipLabels;
    QString m_chipFilter;
    bool m_wrapped = false;
    QWidget* m_prompt;
    QWidget* m_notes;
    GapColumn* m_noteColumn;
    RequestsEntry* m_requests;
    QWidget* m_leftBehind;
    QVBoxLayout* m_leftBehindColumn;
    // Only compared with the current session and never followed, so it may outlive the session it
    // names.
    Session* m_slotsFor = nullptr;
    bool m_slotsMade = false;
};

// ---- Model ----

int ChatListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: no row has children, so a valid parent gives 0.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_items.size()) return {};
    const Item& item = m_items.at(index.row());
    if (role == kKindRole) return int(item.kind);
    if (role == kChatIdRole) {
        // Chat and thread rows answer with their chat; person and section rows fall through to an
        // empty value.
        if (item.entry)
            if (const auto id = chatOf(*item.entry)) return *id;
        if (item.kind == Kind::Hit) return QVariant::fromValue(json::optInt(item.data, "chat_id").value_or(0));
        return {};
    }
    // Only the spoken text has the count and the state: a closed section "Work" with 3 chats reads
    // "Work · 3, collapsed", while its display text stays "Work".
    if (role == Qt::AccessibleTextRole && item.entry)
        if (const auto* section = std::get_if<SectionHeader>(&*item.entry))
            return section->heading + QStringLiteral(" · ") + QString::number(section->chats.size()) +
                   (section->open ? QStringLiteral(", expanded") : QStringLiteral(", collapsed"));
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (item.kind) {
        case Kind::Empty: return item.text;
        case Kind::Entry:
            if (const auto* chat = std::get_if<ChatEntry>(&*item.entry)) return chat->chat->name();
            if (const auto* person = std::get_if<PersonEntry>(&*item.entry)) return person->name;
            if (const auto* thread = std::get_if<ThreadEntry>(&*item.entry)) return thread->chat->name();
            if (const auto* section = std::get_if<SectionHeader>(&*item.entry)) return section->heading;
            return {};
        case Kind::Footer: return QStringLiteral("Your personal messages are End-to-End Encrypted");
        case Kind::PeopleTitle: return QStringLiteral("People");
        case Kind::MessagesTitle: return QStringLiteral("Messages");
        case Kind::Hit: return json::optString(item.data, "body").value_or(QString());
        case Kind::PersonResult: {
            const Json* user = json::find(item.data, "user");
            return user ? json::optString(*user, "username").value_or(QString()) : QString();
        }
        // The head and the tail have no text.
        default: return {};
        }
    }
    return {};
}

// Replaces all rows below the head. Row 0 is never removed, because the view ties the head widget
// to that index and would delete it along with the row.
void ChatListModel::setItems(QList<Item> items) {
    const int old = int(m_items.size()) - 1;
    if (old > 0) {
        beginRemoveRows({}, 1, old);
        m_items.resize(1);
        endRemoveRows();
    }
    if (!items.isEmpty()) {
        // The given items do not include the head, so five of them become rows 1 to 5.
        beginInsertRows({}, 1, int(items.size()));
        m_items.append(std::move(items));
        endInsertRows();
    }
}

// ---- Delegate ----

namespace {

// Draws the rows: the card behind them, and each chat, person, thread or section as a picture of its row
// widget, made when the row first shows and kept while the row shows the same.
class RowDelegate : public QStyledItemDelegate {
public:
    RowDelegate(ChatListPane* pane, ChatListHead* head) : QStyledItemDelegate(pane), m_pane(pane), m_head(head) {}

    // Deletes the row widgets and drops every row and hit picture, so the next paint makes them
    // anew. The footer needs no such call, as it compares the theme itself.
    void forget() {
        for (const Stamp& stamp : std::as_const(m_stamps)) delete stamp.widget;
        m_stamps.clear();
        m_hitPictures.clear();
    }
    ~RowDelegate() override { forget(); }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& item = m_pane->model()->item(index.row());
        // Qt may ask with an empty rectangle before the list is laid out; the viewport's width
        // serves then.
        const int width = option.rect.width() > 0 ? option.rect.width() : m_pane->view()->viewport()->width();
        switch (item.kind) {
        case Kind::Head: return {width, m_head->heightFor(qMax(width, 1))};
        case Kind::Empty: {
            const QFontMetrics metrics(AppFonts::body());
            // The height of 10000 leaves the text free to wrap. The 64 taken from the width and
            // added to the height are the margins of 32 on each side that paint uses, and the two
            // have to agree.
            const QRect text = metrics.boundingRect(QRect(0, 0, qMax(width - 64, 1), 10000),
                                                    Qt::AlignHCenter | Qt::TextWordWrap, item.text);
            return {width, text.height() + 64};
        }
        case Kind::Entry:
            if (std::holds_alternative<ChatEntry>(*item.entry)) return {width, ChatRow::kHeight};
            if (std::holds_alternative<PersonEntry>(*item.entry)) return {width, PersonRow::kHeight};
            if (std::holds_alternative<ThreadEntry>(*item.entry)) return {width, ThreadRow::kHeight};
            // What is left is a section header.
            return {width, ChatTypeHeader::kHeight};
        case Kind::Footer: return {width, kFooterHeight};
        case Kind::PeopleTitle:
        case Kind::MessagesTitle: return {width, kTitleHeight};
        case Kind::PersonResult: return {width, kPersonHeight};
        case Kind::Hit: return {width, kHitHeight};
        case Kind::Tail: return {width, ChatListPane::kTailRoom};
        }
        return {width, 0};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& item = m_pane->model()->item(index.row());
        // The head is a real widget lying on this row and paints itself.
        if (item.kind == Kind::Head) return;
        const QRect rect = option.rect;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The card: the first row below the head rounds its upper corners.
        if (index.row() == 1) {
            // The ground goes first, because it shows through outside the rounded corners.
            painter->fillRect(rect, AppColors::ground());
            QPainterPath card;
            // The shape reaches 40 below the row and is cut to the row, so its lower corners fall
            // away and only the upper ones look round.
            card.addRoundedRect(QRectF(rect).adjusted(0, 0, 0, kCardRadius * 2), kCardRadius, kCardRadius);
            painter->fillPath(card.intersected([&] {
                QPainterPath clip;
                clip.addRect(rect);
                return clip;
            }()),
                              AppColors::surface());
        } else {
            painter->fillRect(rect, AppColors::surface());
        }
        const bool hover = option.state & QStyle::State_MouseOver;
        switch (item.kind) {
        case Kind::Entry: {
            // The hover colour goes under the picture, which is transparent wherever the row's
            // child widgets draw nothing.
            if (hover) painter->fillRect(rect, AppColors::line());
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            // Without a session or a row widget there is no picture, and only the background is
            // painted.
            if (const QPixmap* picture = stampFor(index.row(), rect.size(), ratio)) {
                painter->drawPixmap(rect.topLeft(), *picture);
            }
            break;
            break;
        }
        case Kind::Empty:
            painter->setFont(AppFonts::body());
            painter->setPen(AppColors::muted());
            painter->drawText(rect.adjusted(32, 32, -32, -32), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                              item.text);
            break;
        case Kind::Footer: {
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            // Drawn again only for another size, pixel ratio or theme; the picture starts out
            // null, so the first paint always draws it.
            if (m_footerPicture.size() != rect.size() * ratio || m_footerDark != AppColors::dark()) {
                m_footer.resize(rect.size());
                // Qt holds back the resize event of a widget that is not shown, so it is sent by
                // hand to lay out the children before drawing.
                QResizeEvent resized(rect.size(), rect.size());
                QCoreApplication::sendEvent(&m_footer, &resized);
                m_footerPicture = QPixmap(rect.size() * ratio);
                m_footerPicture.setDevicePixelRatio(ratio);
                m_footerPicture.fill(Qt::transparent);
                // Only the children are drawn, so the card's colour stays visible behind them.
                m_footer.render(&m_footerPicture, QPoint(), QRegion(), QWidget::DrawChildren);
                m_footerDark = AppColors::dark();
            }
            painter->drawPixmap(rect.topLeft(), m_footerPicture);
            break;
        }
        case Kind::PeopleTitle:
        case Kind::MessagesTitle: {
            QFont font = AppFonts::sectionTitle();
            painter->setFont(font);
            painter->setPen(AppColors::muted());
            painter->drawText(rect.adjusted(16, 8, -16, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              item.kind == Kind::PeopleTitle ? QStringLiteral("PEOPLE") : QStringLiteral("MESSAGES"));
            break;
        }
        case Kind::PersonResult: paintPerson(painter, rect, item.data, hover); break;
        case Kind::Hit: {
            if (hover) painter->fillRect(rect, AppColors::line());
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            painter->drawPixmap(rect.topLeft(), hitPicture(item.data, rect.size(), ratio));
            break;
        }
        default: break;
        }
        // The ring marks the row the keyboard acts on, and only while the list itself has the
        // focus.
        if ((option.state & QStyle::State_HasFocus) && m_pane->view()->hasFocus()) {
            painter->setPen(QPen(AppColors::primary(), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(rect).adjusted(3, 3, -3, -3), 10, 10);
        }
        painter->restore();
    }

private:
    // Which row a picture is of: a chat, a chat under its person, a person or a section head.
    QString keyOf(const ChatRowEntry& entry) const {
        // The letter keeps the kinds apart: chat 12 on its own is c12 and the same chat under its
        // person is t12, and the two look different. The row number is not part of the key, so a
        // picture survives a new order of the list.
        if (const auto* chat = std::get_if<ChatEntry>(&entry)) return u'c' + QString::number(idOf(*chat->chat));
        if (const auto* thread = std::get_if<ThreadEntry>(&entry)) return u't' + QString::number(idOf(*thread->chat));
        if (const auto* person = std::get_if<PersonEntry>(&entry)) return u'p' + QString::number(person->userId);
        if (const auto* section = std::get_if<SectionHeader>(&entry)) return u's' + section->key;
        return {};
    }

    // What the row shows now (all of it for a chat; as text for the other kinds).
    static std::variant<ChatRowLook, QString> lookOf(Session& session, const ChatRowEntry& entry) {
        // Compared at each paint with what the kept picture was made from, so a changed row is
        // noticed without anyone reporting it.
        if (const auto* chat = std::get_if<ChatEntry>(&entry)) return ChatRow::lookOf(session, *chat->chat);
        if (const auto* thread = std::get_if<ThreadEntry>(&entry)) return ThreadRow::lookOf(*thread->chat);
        if (const auto* person = std::get_if<PersonEntry>(&entry))
            return PersonRow::lookOf(person->name, person->chats, person->expanded);
        if (const auto* section = std::get_if<SectionHeader>(&entry)) return ChatTypeHeader::lookOf(*section);
        return QString();
    }

    // What a row widget shows that comes to it later: the avatars' pictures once fetched, and the live call
    // pill following its call.
    static QString liveOf(const QWidget* widget) {
        // One digit for each avatar, then a separator and the pill's spoken text: two avatars of
        // which only the first has its picture give "10".
        QString live;
        for (const Avatar* avatar : widget->findChildren<Avatar*>()) live += avatar->showsPicture() ? u'1' : u'0';
        if (const auto* pill = widget->findChild<QWidget*>(QStringLiteral("chat-row-live-call")))
            live += QChar(0x1F) + pill->accessibleName();
        return live;
    }

    // The row's picture: its row widget drawn once, kept for as long as the row shows the same (its look,
    // its selection, its size and what came to it later); a row that shows something else is made again.
    // Only the rows whose chats changed are drawn again after a change of the session. The pictures of the
    // rows painted longest ago go when there are more than three screens of them.
    const QPixmap* stampFor(int row, QSize size, qreal ratio) const {
        // Looks up the row's picture, remakes its widget if the look or the selection differs, and
        // redraws if the size, the ratio or the late content differs.
        Session* session = m_pane->session();
        const auto& entry = *m_pane->model()->item(row).entry;
        if (!session) return nullptr;
        const QString key = keyOf(entry);
        auto look = lookOf(*session, entry);
        const bool selected = m_pane->rowSelected(row);
        auto found = m_stamps.find(key);
        if (found == m_stamps.end()) {
            // Three screens of the shortest rows, at the least.
            const int kept = qMax(kStamps, 3 * (m_pane->view()->viewport()->height() / ChatTypeHeader::kHeight + 1));
            // Old pictures go before the new entry comes in, so neither the entry nor the iterator
            // to it can be hit by the clearing.
            if (m_stamps.size() >= kept) dropOldStamps();
            found = m_stamps.insert(key, Stamp{});
        }
        Stamp& stamp = *found;
        // A running count of paints serves as the age, so no two entries share a value.
        stamp.used = ++m_paints;
        // The widget is fixed in what it shows, so another look needs another widget. The cleared
        // picture forces the drawing below.
        if (stamp.widget && (stamp.selected != selected || stamp.look != look)) {
            delete stamp.widget;
            stamp.widget = nullptr;
            stamp.picture = QPixmap();
        }
        if (!stamp.widget) {
            stamp.widget = m_pane->rowWidget(row);
            if (!stamp.widget) return nullptr;
            // The widget only serves as a model for the picture and must never open as a window of
            // its own.
            stamp.widget->setAttribute(Qt::WA_DontShowOnScreen);
            stamp.selected = selected;
            // Moved only here, after the comparison above has used it.
            stamp.look = std::move(look);
        }
        if (stamp.widget->size() != size || stamp.picture.isNull() || stamp.picture.devicePixelRatio() != ratio ||
            stamp.live != liveOf(stamp.widget)) {
            const QSize old = stamp.widget->size();
            // An avatar that has just arrived needs a new drawing but no new layout, so this part
            // is left out then.
            if (old != size || stamp.picture.isNull()) {
                stamp.widget->resize(size);
                QResizeEvent resized(size, old);
                QCoreApplication::sendEvent(stamp.widget, &resized);
            }
            // A pixmap of the right size is used again; it still holds the former drawing, which
            // is why it is cleared next.
            if (stamp.picture.size() != size * ratio || stamp.picture.devicePixelRatio() != ratio) {
                stamp.picture = QPixmap(size * ratio);
                stamp.picture.setDevicePixelRatio(ratio);
            }
            stamp.picture.fill(Qt::transparent);
            stamp.widget->render(&stamp.picture, QPoint(), QRegion(), QWidget::DrawChildren);
            // Noted after drawing, so that the next paint compares with what the picture really
            // shows.
            stamp.live = liveOf(stamp.widget);
        }
        // Points into the table and holds only until an entry is added or removed; paint uses it
        // at once.
        return &stamp.picture;
    }

    // Keeps the half of the pictures painted last.
    void dropOldStamps() const {
        QList<quint64> used;
        used.reserve(m_stamps.size());
        for (const Stamp& stamp : std::as_const(m_stamps)) used << stamp.used;
        const auto middle = used.begin() + used.size() / 2;
        // Only the middle value has to be in its place, so no full sort is needed. With ages 1 to
        // 48 the cut is 25: ages 1 to 24 go and 24 pictures stay.
        std::nth_element(used.begin(), middle, used.end());
        const quint64 cut = *middle;
        for (auto it = m_stamps.begin(); it != m_stamps.end();) {
            if (it->used < cut) {
                // The entry owns its widget, so the widget goes first.
                delete it->widget;
                it = m_stamps.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void paintPerson(QPainter* painter, QRect rect, const Json& answer, bool hover) {
        if (hover) painter->fillRect(rect, AppColors::line());
        const Json* user = json::find(answer, "user");
        const QString username = user ? json::optString(*user, "username").value_or(QString()) : QString();
        const QString display = user ? json::optString(*user, "display_name").value_or(QString()).trimmed() : QString();
        // Without a display name the @username stands in, and then both lines show the same text.
        const QString name = display.isEmpty() ? QStringLiteral("@") + username : display;
        // A letter avatar of 40.
        const QRectF avatar(rect.left() + 16, rect.center().y() - 20 + 1, 40, 40);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor::fromRgba(colourFor(name)));
        painter->drawEllipse(avatar);
        painter->setPen(AppColors::onAvatar());
        painter->setFont(AppFonts::avatarInitials(40));
        painter->drawText(avatar, Qt::AlignCenter, initialsOf(name));
        const int x = rect.left() + 16 + 40 + 12;
        // Keeps the texts clear of the chat icon: 16 margin, 24 icon and 8 gap.
        const int right = rect.right() - 16 - 24 - 8;
        QFont bold = AppFonts::font(15, QFont::Bold);
        painter->setFont(bold);
        painter->setPen(AppColors::ink());
        painter->drawText(QRect(x, rect.top() + 12, right - x, 20), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(bold).elidedText(name, Qt::ElideRight, right - x));
        const QFont small = AppFonts::font(13);
        painter->setFont(small);
        painter->setPen(AppColors::muted());
        painter->drawText(QRect(x, rect.top() + 33, right - x, 18), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(small).elidedText(QStringLiteral("@") + username, Qt::ElideRight, right - x));
        painter->setFont(AppIcons::font(22));
        painter->setPen(AppColors::primary());
        painter->drawText(QRect(rect.right() - 16 - 24, rect.top(), 24, rect.height()), Qt::AlignCenter,
                          AppIcons::glyph(Icon::ChatBubbleOutline));
    }

    // A message hit's picture, drawn once for what it shows: typing on through the same hits only places
    // them again.
    const QPixmap& hitPicture(const Json& hit, QSize size, qreal ratio) const {
        const QString body = json::optString(hit, "body").value_or(QString());
        const Session* session = m_pane->session();
        const qint64 chatId = json::optInt(hit, "chat_id").value_or(0);
        // The chat is looked up each time, so a new name changes the key and with it the picture.
        const auto chat = session ? session->chatById(chatId) : std::nullopt;
        const auto at = serverTime(json::find(hit, "at") ? *json::find(hit, "at") : Json());
        const QString under = (chat ? chat->name() : QString()) + QStringLiteral(" · ") + timeLabel(at);
        // Everything the picture depends on, with separators between the texts so that the end of
        // one cannot pass for the start of the next.
        const QString key = QString::number(size.width()) + u'x' + QString::number(size.height()) + u'@' +
                            QString::number(ratio) + (AppColors::dark() ? u'd' : u'l') + QChar(0x1F) + body +
                            QChar(0x1F) + under;
        auto found = m_hitPictures.constFind(key);
        // The reference holds until the next insertion or clearing, and the caller draws from it
        // at once.
        if (found != m_hitPictures.constEnd()) return *found;
        // Kept for the hits of the last searches only.
        if (m_hitPictures.size() >= kHitPictures) m_hitPictures.clear();
        QPixmap picture(size * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        {
            // The painter ends with this block, before the picture is copied into the table.
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            paintHit(&painter, QRect(QPoint(0, 0), size), body, under);
        }
        return *m_hitPictures.insert(key, picture);
    }

    static void paintHit(QPainter* painter, QRect rect, const QString& body, const QString& under) {
        painter->setFont(AppIcons::font(16));
        painter->setPen(AppColors::muted());
        painter->drawText(QRect(rect.left() + 16, rect.top() + 8, 18, 20), Qt::AlignCenter,
                          AppIcons::glyph(Icon::Search));
        const int x = rect.left() + 16 + 18 + 10;
        // From the text's left edge to 16 before the row's right edge.
        const int width = rect.right() - 16 - x;
        const QFont font = AppFonts::font(14);
        const QFontMetrics metrics(font);
        // The body on at most two lines, the second cut with an ellipsis.
        QStringList lines;
        {
            QString rest = body;
            // A line break in the message would add lines beyond the two that are counted here.
            rest.replace(u'\n', u' ');
            for (int line = 0; line < 2 && !rest.isEmpty(); ++line) {
                // The second line takes all that remains and is shortened if need be; a first line
                // that fits ends the loop.
                if (line == 1 || metrics.horizontalAdvance(rest) <= width) {
                    lines << metrics.elidedText(rest, Qt::ElideRight, width);
                    break;
                }
                // Shortened one character at a time until it fits, but never to nothing, so the
                // rest always gets smaller.
                int cut = int(rest.size());
                while (cut > 1 && metrics.horizontalAdvance(rest.left(cut)) > width) --cut;
                const int space = int(rest.left(cut).lastIndexOf(u' '));
                // Goes back to the last space: if "hello bra" is what fits of "hello brave world",
                // the cut moves from 9 to 6 and "brave world" is left for the second line. A
                // single long word is split where it reaches the edge.
                if (space > 0) cut = space + 1;
                lines << rest.left(cut).trimmed();
                rest = rest.mid(cut);
            }
        }
        painter->setFont(font);
        painter->setPen(AppColors::ink());
        int y = rect.top() + 6;
        for (const QString& line : lines) {
            painter->drawText(QRect(x, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += metrics.height();
        }
        const QFont small = AppFonts::font(12);
        painter->setFont(small);
        painter->setPen(AppColors::muted());
        // Follows the last body line drawn, so it moves up under a body of one line.
        painter->drawText(QRect(x, y + 2, width, QFontMetrics(small).height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(small).elidedText(under, Qt::ElideRight, width));
    }

    ChatListPane* m_pane;
    ChatListHead* m_head;
    // One kept row: the hidden widget, its picture, and the state the picture was made from. The
    // delegate deletes the widget; the struct does not do it itself.
    struct Stamp {
        QWidget* widget = nullptr;
        QPixmap picture;
        bool selected = false;
        std::variant<ChatRowLook, QString> look;
        // What liveOf gave when the picture was last drawn.
        QString live;
        // The paint count at the last use; dropOldStamps removes the lowest.
        quint64 used = 0;
    };
    // By row; a change of theme forgets them all.
    static constexpr int kStamps = 48;
    // Mutable, because painting is const in Qt's delegate interface and still has to fill the
    // tables.
    mutable QHash<QString, Stamp> m_stamps;
    mutable quint64 m_paints = 0;
    static constexpr int kHitPictures = 4 * kMessageHits;
    mutable QHash<QString, QPixmap> m_hitPictures;
    // Never shown; it exists to be drawn into the picture below.
    mutable PrivateFooter m_footer;
    mutable QPixmap m_footerPicture;
    mutable bool m_footerDark = false;
};

RowDelegate* delegateOf(QListView* view) {
    // The pane's constructor installs this delegate, so the cast holds for the pane's own view. It
    // may be called only after that has happened.
    return static_cast<RowDelegate*>(view->itemDelegate());
}

}  // namespace

// ---- View ----

ChatListView::ChatListView(ChatListPane* pane) : QListView(pane), m_pane(pane), m_hold(new ClockTimer(this)) {
    setObjectName(QStringLiteral("chats-list"));
    setFrameShape(QFrame::NoFrame);
    // Qt's own selection stays off: the open chat is marked through the pane's selected function,
    // and taps are handled in viewportEvent.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves with no button held would not arrive, and the rows would show no
    // hover.
    setMouseTracking(true);
    // The head, the rows and the titles differ in height, so each row has to be measured.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    viewport()->setAutoFillBackground(true);
    connect(m_hold, &ClockTimer::timeout, this, [this] {
        // A hold counts only while the finger or button is still down, has not dragged and began
        // on a row.
        if (!m_pressed || m_dragged || m_pressRow < 0) return;
        // Set before the row's kind is looked at, so a long press on a row without a menu does not
        // end as a tap either.
        m_heldLong = true;
        const QModelIndex index = model()->index(m_pressRow, 0);
        if (index.data(ChatListModel::kKindRole).toInt() == int(Kind::Entry) &&
            std::holds_alternative<ChatEntry>(*m_pane->model()->item(m_pressRow).entry))
            emit m_pane->chatMenuWanted(index.data(ChatListModel::kChatIdRole).toLongLong());
    });
}


// Takes presses, moves and releases on the rows away from QListView by returning true; a break
// hands the event on to it. The pane hears of the press, the travel and the release, from which it
// makes the pull gesture.
bool ChatListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint at = mouse->position().toPoint();
        const QModelIndex index = indexAt(at);
        if (mouse->button() == Qt::RightButton) {
            if (index.isValid() && index.data(ChatListModel::kKindRole).toInt() == int(Kind::Entry) &&
                std::holds_alternative<ChatEntry>(*m_pane->model()->item(index.row()).entry))
                emit m_pane->chatMenuWanted(index.data(ChatListModel::kChatIdRole).toLongLong());
            // The right button ends here on every row, menu or not.
            return true;
        }
        if (mouse->button() != Qt::LeftButton) break;
        m_pressed = true;
        m_dragged = false;
        m_heldLong = false;
        m_pressAt = at;
        // Kept apart from the press point: the pull adds up the steps between moves, while the
        // drag test measures from where the press began.
        m_lastY = mouse->position().y();
        // -1 stands for empty space below the rows, where neither a hold nor a tap does anything.
        m_pressRow = index.isValid() ? index.row() : -1;
        m_hold->start(std::chrono::milliseconds(500));
        // Begins a new pull before the head's row is let through, so a press there resets the old
        // distance too.
        m_pane->dragStarted();
        if (m_pressRow == 0) break;  // the head's own widgets take their presses
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!m_pressed || !(mouse->buttons() & Qt::LeftButton)) break;
        const double y = mouse->position().y();
        // Once over Qt's drag distance the press stays a drag, even if the pointer returns to
        // where it started. The small travel before that point is not added to the pull.
        if ((mouse->position().toPoint() - m_pressAt).manhattanLength() >= QApplication::startDragDistance())
            m_dragged = true;
        if (m_dragged) m_pane->dragMoved(y - m_lastY);
        m_lastY = y;
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !m_pressed) break;
        m_pressed = false;
        m_hold->stop();
        const bool tap = !m_dragged && !m_heldLong;
        // Copied before dragEnded, which can start a refresh.
        const int row = m_pressRow;
        const QModelIndex index = indexAt(mouse->position().toPoint());
        QPointer<ChatListPane> pane(m_pane);
        m_pane->dragEnded();
        // A tap has to end on the row it began on. Row 0 is left out, as the head handles its own
        // clicks.
        if (pane && tap && index.isValid() && index.row() == row && row > 0) m_pane->activate(row);
        return true;
    }
    case QEvent::Wheel: {
        // A touchpad's two-finger scroll is a drag by the user; a mouse wheel is not.
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->phase() == Qt::ScrollBegin) m_pane->dragStarted();
        else if (wheel->phase() == Qt::ScrollUpdate || wheel->phase() == Qt::ScrollMomentum) {
            // At the top, a further downward scroll has nothing to move, so it feeds the pull and
            // goes no further.
            if (wheel->phase() == Qt::ScrollUpdate && verticalScrollBar()->value() == 0 && wheel->pixelDelta().y() > 0) {
                m_pane->dragMoved(wheel->pixelDelta().y());
                return true;
            }
            if (wheel->phase() == Qt::ScrollUpdate) m_pane->dragMoved(wheel->pixelDelta().y());
        } else if (wheel->phase() == Qt::ScrollEnd) {
            m_pane->dragEnded();
        }
        // The list still gets the event and scrolls by it. Momentum after the fingers have lifted
        // is passed on too, but adds nothing to the pull.
        break;
    }
    default: break;
    }
    return QListView::viewportEvent(event);
}

void ChatListView::keyPressEvent(QKeyEvent* event) {
    // The current row acts as if tapped; the head in row 0 is left to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
        currentIndex().isValid() && currentIndex().row() > 0) {
        m_pane->activate(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}

// ---- Pane ----

QList<ChatListPane::BarSlot>& ChatListPane::barSlots() {
    // One list for the whole program, given by reference so that callers can change it. Its order
    // is the order on screen, and a change reaches a head only when that head next makes its
    // slots.
    static QList<BarSlot> bars = {
        [](Session&, AppState&) -> QWidget* { return new StoreNoticeBar; },
        [](Session& session, AppState&) -> QWidget* { return new AccountDeletingBar(session); },
        [](Session& session, AppState&) -> QWidget* { return new HistoryWaitBar(session); },
        [](Session&, AppState& state) -> QWidget* { return new OtherAccountsBar(state); },
    };
    return bars;
}

QList<ChatListPane::BarSlot>& ChatListPane::noteSlots() {
    // Works like barSlots, for the notes that stand below the chips and the threads prompt.
    static QList<BarSlot> notes = {
        [](Session& session, AppState&) -> QWidget* { return new EmailAskNote(session); },
        [](Session& session, AppState&) -> QWidget* { return new SafeLocationNote(session); },
    };
    return notes;
}

ChatListPane::ChatListPane(AppState& state, QWidget* parent)
    : QWidget(parent), m_appState(state), m_settleTimer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("chats-pane"));
    setAutoFillBackground(true);
    Theme::follow(this, [this] {
        QPalette palette = Theme::palette();
        palette.setColor(QPalette::Window, AppColors::ground());
        setPalette(palette);
        // The view is made further down in this constructor, which is why the same list colours
        // are set once more there.
        if (m_view) {
            QPalette list = m_view->viewport()->palette();
            list.setColor(QPalette::Base, AppColors::surface());
            list.setColor(QPalette::Window, AppColors::surface());
            m_view->viewport()->setPalette(list);
        }
        if (m_view) {
            // The rows' pictures hold the old colours.
            delegateOf(m_view)->forget();
            m_view->viewport()->update();
        }
    });
    // The pane stays with the session it was made for. When the app moves to another one,
    // session() gives null from then on.
    m_session = state.session();
    if (m_session) m_lookup = new PersonLookup(*m_session);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The top bar: the brand, or the search field while searching; then the two actions.
    m_bar = new QWidget(this);
    m_bar->setObjectName(QStringLiteral("chats-bar"));
    auto* bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(14, 0, 6, 0);
    bar->setSpacing(4);
    // Page 0 is the brand and page 1 the search field; setSearching switches by these numbers.
    m_titles = new QStackedWidget(m_bar);
    auto* brand = new QWidget;
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(8);
    brandRow->addWidget(new ZuliLogo(30, brand));
    auto* name = new TextLabel(QStringLiteral("Quilvaret"), AppFonts::font(22, QFont::Black), &AppColors::ink, brand);
    name->setObjectName(QStringLiteral("chats-brand"));
    brandRow->addWidget(name);
    m_connecting = new Spinner(16, 2, &AppColors::muted, brand);
    m_connecting->setObjectName(QStringLiteral("chats-connecting"));
    m_connecting->setAccessibleName(QStringLiteral("Connecting"));
    brandRow->addWidget(m_connecting);
    // As wide as the spinner and shown whenever that is hidden, so nothing in the bar moves when
    // the connection comes or goes.
    m_connectingSpace = new QWidget(brand);
    m_connectingSpace->setFixedSize(16, 16);
    brandRow->addWidget(m_connectingSpace);
    brandRow->addStretch(1);
    m_titles->addWidget(brand);
    m_search = new TextField({.hint = QStringLiteral("Search chats, messages or a username"), .icon = Icon::Search});
    m_search->setObjectName(QStringLiteral("chats-search"));
    m_search->editor()->setAccessibleName(QStringLiteral("Search chats, messages or a username"));
    m_search->editor()->setObjectName(QStringLiteral("chats-search-field"));
    connect(m_search, &TextField::textChanged, this, [this](const QString& text) {
        // Text changes count only during a search, so clearing the field at its end starts
        // nothing.
        if (m_state.searching) setQuery(text);
    });
    m_titles->addWidget(m_search);
    // Esc in the field closes the search.
    m_search->editor()->installEventFilter(this);
    bar->addWidget(m_titles, 1);
    m_searchButton = new GlyphButton(Icon::Search, QStringLiteral("Search"), 40, m_bar);
    m_searchButton->setObjectName(QStringLiteral("chats-search-toggle"));
    connect(m_searchButton, &QAbstractButton::clicked, this, [this] { setSearching(!m_state.searching); });
    bar->addWidget(m_searchButton);
    m_menuButton = new GlyphButton(Icon::MoreVert, QStringLiteral("More"), 40, m_bar);
    m_menuButton->setObjectName(QStringLiteral("chats-menu-button"));
    openMenuOnClick(
        m_menuButton, [this] { return menuItems(); }, QStringLiteral("chatsMenu"), QStringLiteral("chats-menu"), this,
        [this](const QString& value) { menuChosen(value); });
    bar->addWidget(m_menuButton);
    column->addWidget(m_bar);

    m_model = new ChatListModel(this);
    m_view = new ChatListView(this);
    m_head = new ChatListHead(this);
    // The delegate measures row 0 through the head, so the head has to exist before it.
    m_view->setItemDelegate(new RowDelegate(this, m_head));
    m_view->setModel(m_model);
    // Needs the model in place, as it is tied to a valid index. The view owns the widget from here
    // on.
    m_view->setIndexWidget(m_model->index(0, 0), m_head);
    column->addWidget(m_view, 1);
    {
        QPalette list = m_view->viewport()->palette();
        list.setColor(QPalette::Base, AppColors::surface());
        list.setColor(QPalette::Window, AppColors::surface());
        m_view->viewport()->setPalette(list);
    }

    // Lies outside the layout and floats over the list; dragMoved places it.
    m_pullSpinner = new Spinner(28, 3, &AppColors::primary, this);
    m_pullSpinner->setObjectName(QStringLiteral("chats-refresh"));
    m_pullSpinner->hide();

    m_newChat = new GlyphButton(Icon::Edit, QStringLiteral("New chat"), 56, this);
    m_newChat->setObjectName(QStringLiteral("chats-new"));
    m_newChat->setColour(&AppColors::onPrimary);
    m_newChat->setAutoFillBackground(false);
    // eventFilter paints this button in place of its own drawing.
    m_newChat->installEventFilter(this);
    connect(m_newChat, &QAbstractButton::clicked, this, [this] { emit newChatWanted(QString()); });

    connect(m_settleTimer, &ClockTimer::timeout, this, &ChatListPane::settle);
    // The rows mark chats with a message waiting to be sent.
    if (m_session)
        connect(&m_session->scheduledSends(), &ScheduledSends::changed, this, [this] { m_view->viewport()->update(); });
    if (m_session) m_foldedOf = m_session->chatsRead();
    m_foldedAliases = Aliases::version().value();
    if (m_session)
        connect(m_session, &Session::changed, this, [this] {
            // Names can change in two ways, by reading the chats again or through an alias, and
            // either one makes the folded texts useless.
            if (m_session->chatsRead() != m_foldedOf || Aliases::version().value() != m_foldedAliases) {
                m_foldedOf = m_session->chatsRead();
                m_foldedAliases = Aliases::version().value();
                // Also forgets which query each chat missed, so a new name is tested again.
                m_foldedNames.clear();
                foldAllNames();
            }
            // The rows' pictures follow what their rows show: only the rows that changed are drawn again.
            rebuild();
        });
    rebuild();
}

ChatListPane::~ChatListPane() {
    m_settleTimer->stop();
    delete m_lookup;
    // The window can live longer than the pane and must not keep it as a filter.
    if (QWidget* top = window(); top && top != this) top->removeEventFilter(this);
}

Session* ChatListPane::session() const {
    // Gives the session only while it is alive, not disposed and still the app's current one.
    // Callers treat null as having no data, so they need no further test.
    return m_session && !m_session->disposed() && m_appState.session() == m_session ? m_session.data() : nullptr;
}

void ChatListPane::setSelected(std::function<std::optional<qint64>()> selected) {
    // Asked again at each rebuild and for each row painted, so it has to be cheap and stay valid
    // as long as the pane.
    m_selected = std::move(selected);
    rebuild();
}

void ChatListPane::findChat() {
    // Starting a search clears the text, so a second request must not wipe what is already typed.
    if (m_state.searching) return;
    setSearching(true);
}

void ChatListPane::setSearching(bool on) {
    // A timer still running from the last search would otherwise settle into the new state.
    m_settleTimer->stop();
    m_state.searching = on;
    m_state.query.clear();
    m_settled.clear();
    {
        // The field's signal would come back through setQuery and cause a second rebuild and a new
        // timer.
        const QSignalBlocker quiet(m_search);
        m_search->setText(QString());
    }
    m_titles->setCurrentIndex(on ? 1 : 0);
    m_searchButton->setGlyph(on ? Icon::Close : Icon::Search,
                             on ? QStringLiteral("Close search") : QStringLiteral("Search"));
    if (on) m_search->editor()->setFocus(Qt::ShortcutFocusReason);
    // Folds the names before the first keystroke, so that one is as quick as those after it.
    foldAllNames();
    rebuild();
}

void ChatListPane::setQuery(const QString& text) {
    m_state.query = text;
    // A query that did not come from typing is put into the field too, quietly, as it is being
    // handled here already.
    if (m_search->text() != text) {
        const QSignalBlocker quiet(m_search);
        m_search->setText(text);
    }
    // The person lookup waits for this timer; the rebuild below still uses the text settled
    // before, while rows and message hits follow the new text at once.
    m_settleTimer->start(std::chrono::milliseconds(kSettleMs));
    rebuild();
}

void ChatListPane::settle() {
    m_settled = m_state.query;
    // Only the person found by name follows the settled text: the rows and the message hits stay as the
    // last keystroke left them.
    m_inRebuild = true;
    lookUpPerson();
    m_inRebuild = false;
    relist();
}

void ChatListPane::lookUpPerson() {
    m_person.reset();
    m_personValue.reset();
    // Raised before the early return, so that an answer still on its way is dropped even when no
    // new lookup starts.
    const int generation = ++m_personGeneration;
    if (!session() || !m_state.searching || !m_lookup) return;
    m_person = m_lookup->personFor(m_settled);
    // A finished answer is taken at once; a pending one lists again when it comes.
    if (m_person) runDetached(waitForPerson(*m_person, generation), nullptr);
}

void ChatListPane::setFilter(const QString& key) {
    m_state.filter = key;
    // The filter is one of the inputs that rebuild compares, so a tap on the filter already chosen
    // does not remake the contents.
    rebuild();
}

void ChatListPane::updateTopBar() {
    const bool connecting = session() && session()->offlineLong();
    m_connecting->setVisible(connecting);
    // One of the two shows at any time, in the same place.
    m_connectingSpace->setVisible(!connecting);
    // Screen readers say "Connecting" once as the mark appears, not at every redraw while it stays.
    if (connecting && !m_connectingShown) announce(m_connecting);
    m_connectingShown = connecting;
    const QWidget* top = window();
    m_bar->setFixedHeight(top && top->height() < kShortWindowBelow ? kShortBarHeight : kBarHeight);
}

// Brings everything up to date from the session and m_state. It is called often, so each part
// checks first whether it has anything to do.
void ChatListPane::rebuild() {
    Session* current = session();
    updateTopBar();
    // Without a session the preferences stay at their defaults and the chats empty, so the list
    // ends in its empty text.
    ChatListPrefs prefs;
    QList<ChatInfo> chats;
    if (current) {
        prefs.threadsView = current->threadsView();
        prefs.threadsPrompt = current->threadsPrompt();
        prefs.groupByType = current->groupByType();
        prefs.typeFolds = current->typeFolds();
        chats = current->chats();
    }
    // A copy, so that the selection and the name test are added for this one pass and m_state
    // keeps only what the user set.
    ChatListState state = m_state;
    state.selectedChatId = m_selected ? m_selected() : std::nullopt;
    state.matchesName = [this](const ChatInfo& chat, const QString& query) { return nameMatches(chat, query); };
    // A change of the session that touched none of what the list is made from (the connection, a notice)
    // keeps the list as it is.
    MadeFrom madeFrom{current,         chats,       Aliases::version().value(), prefs, state.filter, state.query,
                      state.searching, state.expandedPeople, state.selectedChatId};
    const bool sameContents = m_contents && m_madeFrom == madeFrom;
    if (!sameContents) {
        m_contents.emplace(chats, prefs, state);
        m_madeFrom = std::move(madeFrom);
        // The rows have to be listed again even if the query, person, hits and head height are all
        // as before.
        m_listed.reset();
    }

    // The two searches: the person for the settled name, and the messages for the live text.
    m_inRebuild = true;
    lookUpPerson();
    const QString text = m_state.query.trimmed();
    // Under two characters no messages are searched: " a " is trimmed to one and clears the hits.
    if (current && text.size() >= 2) {
        // The same text over the same messages and chats finds the same hits: the search already made
        // (shown, or on its way) stands.
        Searched over{text, current->store().writes(), current->chatsRead()};
        if (m_searched != over) {
            // The old hits stay listed until the new ones arrive, so the list does not empty
            // between keystrokes.
            const int generation = ++m_hitsGeneration;
            m_searched = std::move(over);
            if (auto hits = searchMessages(*current, text)) runDetached(waitForHits(*hits, generation), nullptr);
        }
    } else {
        // A search still on its way must not fill the list after its text is gone.
        ++m_hitsGeneration;
        // Forgotten, so that typing the same text again searches again.
        m_searched.reset();
        m_hits.clear();
    }
    m_inRebuild = false;
    // The slots come first, since present lays out the head and relist then measures it with the
    // bars in place.
    m_head->makeSlots(current, m_appState);
    const QWidget* top = window();
    // The chips go by the width of the whole window and not of the pane, which is why window
    // resizes are watched as well.
    m_head->present(current, *m_contents, m_state, top && top->width() > kWrapChipsAbove);
    relist();
}

bool ChatListPane::MadeFrom::operator==(const MadeFrom& other) const {
    // Compares the address of the chats' shared buffer and not the chats, which costs nothing for
    // a long list. The kept copy holds its buffer alive, so a newly read list cannot get the same
    // address; an equal list in another buffer merely counts as changed.
    return session == other.session && chats.constData() == other.chats.constData() &&
           chats.size() == other.chats.size() && aliases == other.aliases &&
           prefs.threadsView == other.prefs.threadsView && prefs.threadsPrompt == other.prefs.threadsPrompt &&
           prefs.groupByType == other.prefs.groupByType && prefs.typeFolds == other.prefs.typeFolds &&
           filter == other.filter && query == other.query && searching == other.searching &&
           expandedPeople == other.expandedPeople && selectedChatId == other.selectedChatId;
}

void ChatListPane::relist() {
    if (!m_contents) return;
    // The same contents with the same person and hits are the rows already listed.
    Listed listed{m_state.query, m_personValue, m_hits, m_head->heightFor(qMax(m_view->viewport()->width(), 1))};
    if (m_listed == listed) {
        // The rows are the same, but a chat's look may not be, so the delegate gets a chance to
        // compare them.
        m_view->viewport()->update();
        emit rebuilt();
        return;
    }
    m_listed = std::move(listed);
    QList<ChatListModel::Item> items;
    const auto& rows = m_contents->rows();
    // The empty text is a row too, so people and messages found can still follow below it.
    if (rows.isEmpty()) items.append({Kind::Empty, {}, {}, m_contents->emptyText()});
    for (const ChatRowEntry& entry : rows) items.append({Kind::Entry, entry, {}, {}});
    // The footer belongs to the plain list: neither a search nor an empty list has it.
    if (!rows.isEmpty() && m_state.query.isEmpty()) items.append({Kind::Footer, {}, {}, {}});
    if (m_personValue) {
        items.append({Kind::PeopleTitle, {}, {}, {}});
        items.append({Kind::PersonResult, {}, *m_personValue, {}});
    }
    // The same limit of two characters as in rebuild.
    if (m_state.query.trimmed().size() >= 2 && !m_hits.isEmpty()) {
        items.append({Kind::MessagesTitle, {}, {}, {}});
        for (const Json& hit : m_hits) items.append({Kind::Hit, {}, hit, {}});
    }
    // Always last, so the list has free room at its end.
    items.append({Kind::Tail, {}, {}, {}});
    m_model->setItems(std::move(items));
    // Comes after the model has its rows, as it measures them.
    m_view->relayout();
    m_view->viewport()->update();
    emit rebuilt();
}

// The answer is taken by value and so lives in the coroutine; the guarded pointer is taken before
// the wait, because the pane may be gone after it.
QCoro::Task<void> ChatListPane::waitForPerson(SharedResult<std::optional<Json>> answer, int generation) {
    QPointer<ChatListPane> self(this);
    std::optional<Json> person = co_await answer;
    // A newer lookup has raised the generation, and this answer belongs to an older text.
    if (!self || generation != self->m_personGeneration) co_return;
    self->m_personValue = std::move(person);
    // During a rebuild the caller lists the rows itself once it is done.
    if (!self->m_inRebuild) self->relist();
}

QCoro::Task<void> ChatListPane::waitForHits(SharedResult<QList<Json>> hits, int generation) {
    QPointer<ChatListPane> self(this);
    QList<Json> found = co_await hits;
    // Only the newest search is shown, and the list changes only when its hits did.
    if (!self || generation != self->m_hitsGeneration) co_return;
    if (found == self->m_hits) co_return;
    self->m_hits = std::move(found);
    if (!self->m_inRebuild) self->relist();
}

bool ChatListPane::rowSelected(int row) const {
    // Row 0 is the head and never counts as selected.
    if (row <= 0 || row >= m_model->rowCount() || !m_selected) return false;
    const auto& item = m_model->item(row);
    const std::optional<qint64> selected = m_selected();
    // A person or section row gives no chat, which never equals the selected one.
    return item.entry && selected && chatOf(*item.entry) == selected;
}

bool ChatListPane::nameMatches(const ChatInfo& chat, const QString& query) {
    // The same test as chatMatchesName, with each chat's folded names kept until the chats are read again:
    // typing in the search then only looks through text folded before.
    if (query != m_foldedQueryOf) {
        // The @ is dropped here and in the kept names alike, so "@ann" finds what "ann" finds.
        QString folded = foldName(QString(query).remove(u'@'));
        // Each new text gets a number, starting at 1; a chat remembers the number of the last text
        // that missed it.
        ++m_queries;
        // Typing on: a query that holds the one before finds none of the chats that one missed.
        if (m_foldedQuery.isEmpty() || !folded.contains(m_foldedQuery)) m_narrowSince = m_queries;
        m_foldedQueryOf = query;
        m_foldedQuery = std::move(folded);
    }
    if (m_foldedQuery.isEmpty()) return true;
    FoldedNames& names = foldedNames(chat);
    // Say "a" is query 4, typed into an empty field, so misses count from 4. "an" is query 5 and
    // holds "a", so a chat missed at 4 is passed over unread. "bo" as query 6 moves the start to
    // 6, and all chats are tested again.
    if (names.missedBy >= m_narrowSince) return false;
    if (names.names.contains(m_foldedQuery)) return true;
    names.missedBy = m_queries;
    return false;
}

ChatListPane::FoldedNames& ChatListPane::foldedNames(const ChatInfo& chat) {
    const qint64 id = idOf(chat);
    auto found = m_foldedNames.find(id);
    if (found == m_foldedNames.end()) {
        QString names;
        chatNames(chat, [&names](const QString& name) {
            // The separator stops a query from matching across two names: joined bare, "ann" and
            // "ali" would wrongly answer to "nal".
            if (!name.isEmpty()) names += foldName(QString(name).remove(u'@')) + QChar(0x1F);
            return false;
        });
        // Starts with miss number 0, which lies below every query, so a new entry is always
        // tested.
        found = m_foldedNames.insert(id, FoldedNames{names, 0});
    }
    // Valid until the next chat is added to the table, so callers use it before asking for
    // another.
    return *found;
}

void ChatListPane::foldAllNames() {
    Session* current = session();
    // Outside a search no name is tested, so the work is left until one starts.
    if (!current || !m_state.searching) return;
    for (const ChatInfo& chat : current->chats()) foldedNames(chat);
}

// Makes a new widget at each call; without a parent it belongs to the caller, as with the
// delegate, which deletes its own.
QWidget* ChatListPane::rowWidget(int row, QWidget* parent) const {
    if (row < 0 || row >= m_model->rowCount()) return nullptr;
    const auto& item = m_model->item(row);
    Session* current = session();
    // The delegate paints the other kinds itself, so they have no widget.
    if (item.kind != Kind::Entry || !current) return nullptr;
    const std::optional<qint64> selected = m_selected ? m_selected() : std::nullopt;
    QWidget* widget = nullptr;
    if (const auto* chat = std::get_if<ChatEntry>(&*item.entry)) {
        widget = new ChatRow(*current, *chat->chat, selected && *selected == idOf(*chat->chat), parent);
    } else if (const auto* person = std::get_if<PersonEntry>(&*item.entry)) {
        widget = new PersonRow(*current, person->name, person->chats, person->expanded, parent);
    } else if (const auto* thread = std::get_if<ThreadEntry>(&*item.entry)) {
        widget = new ThreadRow(*thread->chat, selected && *selected == idOf(*thread->chat), parent);
    } else if (const auto* section = std::get_if<SectionHeader>(&*item.entry)) {
        widget = new ChatTypeHeader(*section, parent);
    }
    return widget;
}

void ChatListPane::activate(int row) {
    if (row <= 0 || row >= m_model->rowCount()) return;
    // A copy, because rebuild replaces the model's rows while the item is still in use here.
    const auto item = m_model->item(row);
    Session* current = session();
    switch (item.kind) {
    case Kind::Entry: {
        if (const auto id = chatOf(*item.entry)) {
            emit openChat(*id, QString());
        } else if (const auto* person = std::get_if<PersonEntry>(&*item.entry)) {
            // The set of open people is one of the inputs rebuild compares, so the contents are
            // made anew after either change.
            if (m_state.expandedPeople.contains(person->userId)) m_state.expandedPeople.remove(person->userId);
            else m_state.expandedPeople.insert(person->userId);
            rebuild();
        } else if (const auto* section = std::get_if<SectionHeader>(&*item.entry)) {
            // Kept by the session and not in m_state; the list gets it back through the type folds
            // that rebuild reads.
            if (current) runDetached(current->toggleTypeFold(section->key), "chat list");
        }
        break;
    }
    case Kind::Footer: runDetached(showPrivateSheet(this), "chat list"); break;
    case Kind::PersonResult: {
        const Json* user = json::find(item.data, "user");
        // Without a username in the answer a tap does nothing.
        if (const auto username = user ? json::optString(*user, "username") : std::nullopt) startChatWith(*username);
        break;
    }
    case Kind::Hit: {
        const qint64 chatId = json::optInt(item.data, "chat_id").value_or(0);
        const Json* id = json::find(item.data, "id");
        QString messageId;
        // The id may come as text or as a number and is passed on as text; any other kind leaves
        // it empty, and the chat opens without a message.
        if (id && id->is_string()) messageId = QString::fromStdString(id->get<std::string>());
        else if (id && id->is_number_integer()) messageId = QString::number(id->get<qint64>());
        emit openChat(chatId, messageId);
        break;
    }
    default: break;
    }
}

void ChatListPane::startChatWith(const QString& username) {
    Session* current = session();
    if (!current) return;
    // An existing direct chat is opened instead of starting a second one with the same person.
    if (const std::optional<qint64> chatId = directChatWith(current->chats(), username)) {
        emit openChat(*chatId, QString());
        return;
    }
    emit newChatWanted(username);
}

QList<MenuItem> ChatListPane::menuItems() const {
    // The second word of each pair is the value menuChosen compares, so the two places have to
    // change together. It also ends the item's object name, as in "chats-menu-refresh".
    const std::pair<const char*, const char*> entries[] = {{"New broadcast", "broadcast"},
                                                           {"Starred messages", "starred"},
                                                           {"Hidden chats", "vault"},
                                                           {"Refresh", "refresh"}};
    QList<MenuItem> items;
    for (const auto& [label, value] : entries) {
        // The hidden chats show once their screen exists.
        if (QLatin1String(value) == u"vault" && !VaultEntry::screen) continue;
        items.append({QLatin1String(value), QLatin1String(label), std::nullopt,
                      QStringLiteral("chats-menu-") + QLatin1String(value)});
    }
    return items;
}

void ChatListPane::menuChosen(const QString& value) {
    Session* current = session();
    if (value == u"refresh") {
        // Only the session's pull, whereas drawing the list down runs refreshChats before it.
        if (current) runDetached(current->pull(), "chat list");
    } else if (value == u"vault") {
        runDetached(openVault(this, m_appState, m_gate), "chat list");
    } else if (value == u"broadcast") {
        emit broadcastWanted();
    } else if (value == u"starred") {
        emit starredWanted();
    }
}

void ChatListPane::dragStarted() {
    m_pullDistance = 0;
    // Each press or touchpad scroll can fire the long pull once more.
    m_pullFired = false;
}

void ChatListPane::dragMoved(double dy) {
    // Only travel made at the very top counts: a drag that still scrolls the list starts again
    // from zero.
    if (m_view->verticalScrollBar()->value() > 0) {
        m_pullDistance = 0;
        return;
    }
    // Moving back up takes from the distance but never below zero: steps of 30, -50 and 10 leave
    // 10.
    m_pullDistance = qMax(0.0, m_pullDistance + dy);
    // The refresh indicator follows the pull until it is released.
    if (!m_refreshing) {
        m_pullSpinner->setVisible(m_pullDistance > 0);
        // Full at the distance where letting go starts a refresh.
        m_pullSpinner->setFraction(qMin(1.0, m_pullDistance / kRefreshPull));
        // Centred, and following at half the finger's pace down to 48 below the bar, which it
        // reaches after a pull of 96.
        m_pullSpinner->move(width() / 2 - m_pullSpinner->width() / 2,
                            m_bar->height() + qMin(int(m_pullDistance / 2), 48));
        m_pullSpinner->raise();
    }
    // The second, longer pull is measured against the list's height and acts during the drag,
    // without waiting for the release. The flag keeps further moves of the same drag from firing
    // it again.
    if (!m_pullFired && m_pullDistance >= kPullShare * m_view->viewport()->height() && session()) {
        m_pullFired = true;
        runDetached(pullVault(this, m_appState), "chat list");
    }
}

void ChatListPane::dragEnded() {
    // Read before the distance is reset below. A second refresh does not start while one is
    // running.
    const bool refreshNow = m_pullDistance >= kRefreshPull && !m_refreshing;
    m_pullDistance = 0;
    m_pullFired = false;
    if (refreshNow) {
        runDetached(refresh(), nullptr);
    } else if (!m_refreshing) {
        m_pullSpinner->hide();
    }
}

QCoro::Task<void> ChatListPane::refresh() {
    // Both waits below can outlast the pane and the session, so neither may be reached through a
    // plain pointer afterwards.
    QPointer<ChatListPane> self(this);
    QPointer<Session> current = session();
    if (!current) {
        m_pullSpinner->hide();
        co_return;
    }
    m_refreshing = true;
    m_pullSpinner->setFraction(std::nullopt);
    m_pullSpinner->show();
    // The session reports its own failures (offline, and the spinner in the bar).
    try {
        // A failure here is caught on its own, so that the pull below still runs.
        co_await current->refreshChats();
    } catch (const std::exception&) {
    }
    // The session may have been closed during the first wait.
    if (current && !current->disposed()) {
        try {
            co_await current->pull();
        } catch (const std::exception&) {
        }
    }
    if (!self) co_return;
    // Both failures are caught above, so a pane that still exists always gets here and can refresh
    // again.
    self->m_refreshing = false;
    self->m_pullSpinner->hide();
}

void ChatListPane::resizeEvent(QResizeEvent*) {
    // The button is in no layout, so it is put 20 from the right and bottom edges by hand and
    // raised above the list.
    m_newChat->move(width() - m_newChat->width() - 20, height() - m_newChat->height() - 20);
    m_newChat->raise();
    if (QWidget* top = window(); top && top != this) {
        // The bar's height and the chips' layout depend on the window, which can change its size
        // without the pane changing its own. The filter is taken off before it is put on, so it is
        // there once.
        top->removeEventFilter(this);
        top->installEventFilter(this);
    }
    // The head's height depends on the width, and rebuild measures it again.
    rebuild();
}

bool ChatListPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_search->editor() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && m_state.searching) {
        // The key is used up here, so that Esc does nothing else while it closes the search.
        setSearching(false);
        return true;
    }
    if (watched == m_newChat && event->type() == QEvent::Paint) {
        // The floating button: a filled rounded square in the primary colour under its icon.
        QPainter painter(m_newChat);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawRoundedRect(QRectF(m_newChat->rect()), 18, 18);
        painter.setFont(AppIcons::font(26));
        painter.setPen(AppColors::onPrimary());
        painter.drawText(m_newChat->rect(), Qt::AlignCenter, AppIcons::glyph(Icon::Edit));
        // Stops the button's own painting, which would otherwise draw over this.
        return true;
    }
    // The pane's own resize is handled in resizeEvent, so it is left out here.
    if (watched == window() && watched != this && event->type() == QEvent::Resize) rebuild();
    return QWidget::eventFilter(watched, event);
}
