/*
 * Shows how many bytes downloaded files take in each chat and lets the user delete one chat's
 * files. A reading of the store fills the map of bytes per chat; that map is joined with the
 * session's chat list into sorted rows, which the model holds and the delegate paints. The
 * delegate also turns a click on a painted button into the confirm, delete and read-again
 * sequence. A change of the session repeats only the join over the sizes already kept. The
 * coroutines hold guarded pointers, because page and session can both go away while they wait.
 */
#include "ui/chats/storage_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/safety/panic_reserve.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kSide = 16;
constexpr int kAvatar = 40;
constexpr int kGap = 14;
constexpr int kRowHeight = 68;
constexpr int kButtonHeight = 34;

QString freeLabel() { return QStringLiteral("Free"); }

// Painting, the click test and freeRect() all take the button's place from here, so they can't
// drift apart. QRect::right() is the last pixel inside, hence the + 1: in a row 400 wide starting
// at 0, a button 80 wide begins at 399 - 16 - 80 + 1 = 304 and ends at 383, leaving 16 pixels.
// Vertically, a row 68 high has its centre at 33, so the button starts at 17 and leaves 17 pixels
// above and below.
QRect buttonRect(const QRect& row) {
    const int width = QFontMetrics(AppFonts::button()).horizontalAdvance(freeLabel()) + 36;
    return {row.right() - kSide - width + 1, row.center().y() - kButtonHeight / 2 + 1, width, kButtonHeight};
}

// Draws each row and its button directly, so a row has no child widgets; the button exists only as
// the rectangle from buttonRect(), and editorEvent() has to test clicks against it.
class StorageDelegate : public QStyledItemDelegate {
public:
    StorageDelegate(StorageScreen* screen, QListView* view) : QStyledItemDelegate(view), m_screen(screen), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {m_view->viewport()->width(), kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect;
        painter->fillRect(rect, AppColors::surface());
        const QString name = index.data(StorageModel::kNameRole).toString();
        // With a row of 68 the centre is 33, so the avatar's top is 33 - 20 + 1 = 14, which leaves
        // 14 pixels above and below.
        const QRectF avatar(rect.left() + kSide, rect.center().y() - kAvatar / 2.0 + 1, kAvatar, kAvatar);
        Avatar::paintShape(*painter, avatar, initialsOf(name), QColor::fromRgba(colourFor(name)),
                           index.data(StorageModel::kGroupRole).toBool());

        const QRect button = buttonRect(rect);
        const int left = rect.left() + kSide + kAvatar + kGap;
        // The text ends 12 pixels before the button. The lower bound of 1 keeps the width positive
        // for eliding when the view is very narrow.
        const int width = qMax(1, button.left() - 12 - left);
        const QFont nameFont = AppFonts::font(15, QFont::Medium);
        const QFont sizeFont = AppFonts::small();
        const int nameHeight = QFontMetrics(nameFont).lineSpacing();
        const int sizeHeight = QFontMetrics(sizeFont).lineSpacing();
        // Name, a gap of 2 and size are centred as one block, so the start follows the line
        // heights of the fonts in use.
        int y = rect.center().y() - (nameHeight + 2 + sizeHeight) / 2 + 1;
        painter->setFont(nameFont);
        painter->setPen(AppColors::ink());
        painter->drawText(QRect(left, y, width, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, width));
        y += nameHeight + 2;
        painter->setFont(sizeFont);
        painter->setPen(AppColors::muted());
        painter->drawText(QRect(left, y, width, sizeHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(StorageModel::kSizeRole).toString());

        // State_MouseOver holds for the whole row, so the pointer itself is tested against the
        // button; it has to be in viewport coordinates, as option.rect is.
        const QPoint pointer = m_view->viewport()->mapFromGlobal(QCursor::pos());
        const bool hover = (option.state & QStyle::State_MouseOver) && button.contains(pointer);
        painter->setPen(QPen(AppColors::line(), 1));
        painter->setBrush(hover ? AppColors::primarySoft() : QColor(Qt::transparent));
        // The inset of half a pixel puts the one-pixel outline on pixel centres, so it stays sharp
        // under antialiasing and inside the button's rectangle.
        painter->drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), kButtonHeight / 2.0,
                                 kButtonHeight / 2.0);
        painter->setFont(AppFonts::button());
        painter->setPen(AppColors::primary());
        painter->drawText(button, Qt::AlignCenter, freeLabel());
        // The line separates two rows, so the last row gets none; it starts under the text, not
        // under the avatar.
        if (index.row() + 1 < index.model()->rowCount())
            painter->fillRect(QRect(left, rect.bottom(), rect.right() - left + 1, 1), AppColors::line());
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() != QEvent::MouseButtonRelease) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Releases outside the button are left to the view, so the rest of the row does nothing
        // here.
        if (mouse->button() != Qt::LeftButton || !buttonRect(option.rect).contains(mouse->position().toPoint()))
            return false;
        runDetached(m_screen->free(index.row()), "storage");
        return true;
    }

private:
    StorageScreen* m_screen;
    QListView* m_view;
};

// Throws when the session has ended, so that a deletion that never ran does not finish like a
// completed one. The arguments are taken by value and so live in the coroutine's own frame while
// it waits.
QCoro::Task<void> deleteFiles(QPointer<Session> session, qint64 chatId) {
    if (!session || session->disposed()) throw std::runtime_error("The session has ended.");
    co_await session->store().deleteFilesOf(chatId);
}

}  // namespace

// ---- Model ----

int StorageModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant StorageModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const StorageRow& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case kNameRole: return row.name;
    case kSizeRole: return sizeLabel(row.bytes);
    // Joins the two texts painted in the row, so a screen reader gets the size along with the
    // name.
    case Qt::AccessibleTextRole: return row.name + u' ' + sizeLabel(row.bytes);
    case kChatIdRole: return row.chatId;
    case kGroupRole: return row.group;
    default: return {};
    }
}

void StorageModel::setRows(QList<StorageRow> rows) {
    // A session change often leaves every row as it was. Comparing first spares the view a reset,
    // which would drop its state and lay all rows out again.
    if (rows == m_rows) return;
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

// ---- Screen ----

QString StorageScreen::shownName(const std::optional<ChatInfo>& chat) {
    if (!chat) return QStringLiteral("Deleted chat");
    // Tested before the name is read, so the name of a chat in the vault does not get into the
    // rows.
    if (chat->inVault()) return QStringLiteral("Hidden chat");
    return chat->name();
}

// The title counts both parts, while the line names the recordings alone: with 200 bytes held and
// 50 recorded, the title gives the size of 250 and the line that of 50. With neither, both strings
// are empty, which show() takes as the sign to hide the entry.
std::pair<QString, QString> StorageScreen::reserveText(qint64 held, qint64 recordings) {
    if (held <= 0 && recordings <= 0) return {};
    QString line = QStringLiteral("Held so a panic recording never stops on a full disk: a recording gets this space "
                                  "back the moment it starts.");
    if (recordings > 0)
        line += QStringLiteral(" Recordings kept on this device use ") + sizeLabel(recordings) + QLatin1Char('.');
    line += QStringLiteral(" Change the size in Settings > Safety & panic > Panic recording & trusted contacts.");
    return {sizeLabel(held + recordings) + QStringLiteral(" for panic recordings"), line};
}

QList<StorageRow> StorageScreen::rowsOf(const QMap<qint64, qint64>& bytes, const QList<ChatInfo>& chats) {
    // The pointers lead into `chats`, which outlives this map and is not changed here. Chats
    // without an id can't be matched to files and are left out.
    QHash<qint64, const ChatInfo*> byId;
    for (const ChatInfo& chat : chats)
        if (const auto id = chat.id()) byId.insert(*id, &chat);
    QList<StorageRow> rows;
    // QMap walks its keys in rising order, and the stable sort below relies on that for ties: {3:
    // 100, 5: 400, 9: 100} becomes 5, 3, 9.
    for (auto it = bytes.cbegin(); it != bytes.cend(); ++it) {
        if (it.value() <= 0) continue;
        // Null for an id missing from the list. Such a chat still gets a row, so its files can be
        // freed too.
        const ChatInfo* chat = byId.value(it.key());
        const std::optional<ChatInfo> known = chat ? std::optional<ChatInfo>(*chat) : std::nullopt;
        // The group flag stays false for deleted and hidden chats, so the avatar's shape tells
        // nothing more about them than the substitute name does.
        rows.append({it.key(), it.value(), shownName(known), known && !known->inVault() && !known->isDirect()});
    }
    // Largest first; equal sizes keep the order of their chat ids.
    std::stable_sort(rows.begin(), rows.end(), [](const StorageRow& a, const StorageRow& b) { return a.bytes > b.bytes; });
    return rows;
}

StorageScreen::StorageScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("chats-storage"));
    const auto [ground, column] = barredPage(this, QStringLiteral("Manage storage"));

    // The order of the pages matters: show() selects the spinner as index 0 and the content as
    // index 1.
    m_stack = new QStackedWidget(ground);
    auto* spinner = new Spinner(32, 3, &AppColors::primary);
    spinner->setObjectName(QStringLiteral("storage-loading"));
    m_stack->addWidget(centredPage({spinner}));

    auto* content = new QWidget;
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto* summary = new QWidget;
    summary->setObjectName(QStringLiteral("storage-summary"));
    auto* summaryRow = new QHBoxLayout(summary);
    summaryRow->setContentsMargins(kSide, 16, kSide, 16);
    summaryRow->setSpacing(kGap + 8);
    summaryRow->addWidget(new IconView(Icon::Storage, 28, &AppColors::primary), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_summary = new TextLabel({}, AppFonts::font(16, QFont::DemiBold), &AppColors::ink);
    m_summary->setObjectName(QStringLiteral("storage-total"));
    texts->addWidget(m_summary);
    auto* note = new TextLabel(QStringLiteral("Messages stay when you free space. Files can be downloaded again while "
                                              "the server still keeps them."),
                               AppFonts::small(), &AppColors::muted);
    note->setWordWrap(true);
    texts->addWidget(note);
    summaryRow->addLayout(texts, 1);
    body->addWidget(summary);
    // The disk space the panic alarm keeps is this account's too, though it is no file of a chat.
    m_reserve = new FactRow(Icon::Shield, QString(), QString());
    m_reserve->setObjectName(QStringLiteral("storage-panic-reserve"));
    body->addWidget(m_reserve);
    body->addSpacing(8);
    body->addWidget(new Divider);

    auto* none = new TextLabel(QStringLiteral("No downloaded files."), AppFonts::body(), &AppColors::muted);
    none->setObjectName(QStringLiteral("storage-none"));
    none->setContentsMargins(kSide, 18, kSide, 18);
    m_none = none;
    body->addWidget(m_none);

    m_model = new StorageModel(this);
    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("storage-list"));
    m_list->setModel(m_model);
    // A view does not take ownership of its delegate; the delegate's constructor makes the view
    // its parent, which ties their lifetimes.
    m_list->setItemDelegate(new StorageDelegate(this, m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Holds because sizeHint() gives each row the same size; rows of differing height would need
    // this turned off.
    m_list->setUniformItemSizes(true);
    // The row width comes from the viewport, so the rows must be laid out again when the view is
    // resized.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    body->addWidget(m_list, 1);
    // With the list hidden, this spacer takes the spare height and keeps the rest at the top; with
    // the list shown, its stretch of 1 takes that height instead.
    body->addStretch(0);
    m_stack->addWidget(new Narrow(content, Narrow::kPage));
    column->addWidget(m_stack, 1);

    // Names are taken afresh whenever the session's list changes; the sizes only after a reading.
    connect(&session, &Session::changed, this, &StorageScreen::rename);
    // The reserve's figures are read anew in show() and are no part of the stored sizes, so no new
    // reading is needed.
    connect(&session.panicReserve(), &SessionService::changed, this, [this] { show(); });
    show();
    // Comes last because the task runs at once up to its first wait and afterwards uses the model
    // and widgets made above.
    runDetached(reload(), "storage");
}

QCoro::Task<void> StorageScreen::open(QWidget* context, Session& session) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator) co_return;
    co_await navigator->pushForResult(new StorageScreen(session), QStringLiteral("storage"));
}

// Before the first reading there are no sizes to join, so it returns. show() is not needed
// afterwards: the number of rows depends on the sizes alone, so a change of names can't make the
// list empty or fill it.
void StorageScreen::rename() {
    if (m_loading || !m_session || m_session->disposed()) return;
    m_model->setRows(rowsOf(m_bytes, m_session->chats()));
}

// Hides QWidget::show(): calls inside this class bring the page's contents up to date and do not
// make the widget itself visible.
void StorageScreen::show() {
    m_stack->setCurrentIndex(m_loading ? 0 : 1);
    if (m_loading) return;
    m_summary->setText(sizeLabel(m_total) + QStringLiteral(" of files on this device"));
    // Without a live session the texts stay empty and the reserve's entry is hidden.
    const PanicReserve* reserve = m_session && !m_session->disposed() ? &m_session->panicReserve() : nullptr;
    const auto [title, line] = reserve ? reserveText(reserve->held(), reserve->used()) : std::pair<QString, QString>();
    m_reserve->set(title, line);
    m_reserve->setVisible(!title.isEmpty());
    const bool empty = m_model->rowCount() == 0;
    m_none->setVisible(empty);
    m_list->setVisible(!empty);
}

QCoro::Task<void> StorageScreen::reload() {
    QPointer<StorageScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session || session->disposed() || session->store().isClosed()) co_return;
    // Numbers the readings so that only the latest counts. If reading 1 answers after reading 2
    // has begun, it finds 2 in m_generation and drops its result.
    const int generation = ++m_generation;
    QMap<qint64, qint64> bytes = co_await session->store().fileBytesByChat();
    if (!self || generation != m_generation || !session) co_return;
    m_bytes = std::move(bytes);
    m_total = 0;
    // std::as_const keeps the loop from detaching the implicitly shared map, which would copy it.
    for (const qint64 size : std::as_const(m_bytes)) m_total += size;
    // The flag and the rows must be set before show(), which picks the page by the one and the
    // empty note by the other; listeners of loaded() then find both up to date.
    m_loading = false;
    m_model->setRows(rowsOf(m_bytes, session->chats()));
    show();
    emit loaded();
}

QCoro::Task<void> StorageScreen::free(int row) {
    QPointer<StorageScreen> self(this);
    QPointer<Session> session = m_session;
    if (row < 0 || row >= m_model->rowCount() || !session) co_return;
    // A copy, because the rows can be replaced while the question is open; the row number might
    // then mean another chat, but the id, name and size asked about stay the same.
    const StorageRow chosen = m_model->rows().at(row);
    const QString size = sizeLabel(chosen.bytes);
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete files");
    options.danger = true;
    const QString title = QStringLiteral("Free ") + size + u'?';
    const QString text = QStringLiteral("Downloaded photos, voice messages and files of \"") + chosen.name +
                         QStringLiteral("\" are deleted from this device. The messages stay.");
    QCoro::Task<bool> asking = confirm(this, title, text, options);
    const bool sure = co_await std::move(asking);
    if (!self || !sure) co_return;
    const qint64 chatId = chosen.chatId;
    // The lambda is not a coroutine itself: it hands copies to deleteFiles(), whose frame keeps
    // them even if the lambda is gone before the deletion ends.
    std::function<QCoro::Task<void>()> action = [session, chatId] { return deleteFiles(session, chatId); };
    QCoro::Task<bool> running = busy(this, std::move(action));
    const bool done = co_await std::move(running);
    if (!self) co_return;
    // Reads again whether or not the deletion succeeded, so the page shows what the store now
    // reports.
    co_await reload();
    // The page may have closed during the reading, so it is checked once more; the message comes
    // after the list already shows the new sizes.
    if (self && done) toast(this, QStringLiteral("Space freed"));
}

QRect StorageScreen::freeRect(int row) const {
    // visualRect() gives viewport coordinates, the same as the delegate gets in option.rect.
    return buttonRect(m_list->visualRect(m_model->index(row)));
}
