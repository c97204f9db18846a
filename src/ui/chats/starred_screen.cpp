/*
 * Shows the signed-in session's starred messages as a scrolling list, where a tap opens the
 * message's chat and the star button takes the star off. Rows come from the store through an
 * asynchronous read into the model, and chat names come from the session and can be refreshed
 * without reading the rows again. The delegate measures, paints and hit-tests each row with the
 * same geometry helpers, then hands clicks back to the screen. Removing a star does not edit the
 * list directly but reads it afresh, and reads that overlap are told apart by a generation
 * counter.
 */
#include "ui/chats/starred_screen.h"

#include <QEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kSide = 16;
constexpr int kStar = 20;
constexpr int kGap = 14;
constexpr int kButton = 40;
constexpr int kPadY = 12;
constexpr int kBodyLines = 3;

QFont bodyFont() { return AppFonts::font(15); }
QFont subtitleFont() { return AppFonts::small(); }

// The text in at most maxLines lines of the width; the last line is elided when more would follow.
QStringList wrapLines(const QString& text, const QFont& font, int width, int maxLines) {
    QString laid = text;
    // QTextLayout lays out a single paragraph and does not break at a plain newline, so newlines
    // become line separators, which it does break at.
    laid.replace(u'\n', QChar::LineSeparator);
    QStringList lines;
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetrics metrics(font);
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Keeps the layout width at one pixel or more, even if a caller passes zero or less.
        line.setLineWidth(qMax(1, width));
        // On the last permitted line the whole remaining text is taken, not just what fits, so the
        // elision can show that more follows. With maxLines 3, two wrapped lines are already
        // stored when this runs, and the third holds everything from its start onward.
        if (lines.size() == maxLines - 1) {
            QString rest = laid.mid(line.textStart());
            // Later line breaks turn into spaces here, because the remainder is drawn as one line.
            rest.replace(QChar::LineSeparator, u' ');
            lines << metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
            break;
        }
        QString piece = laid.mid(line.textStart(), line.textLength());
        piece.remove(QChar::LineSeparator);
        lines << piece;
    }
    layout.endLayout();
    // Callers get at least one line, so a row without text still has the height of one body line.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

// The left side takes 16 + 20 + 14 = 50 pixels for the margin, star and gap, the right side 16 +
// 40 + 8 = 64 for the margin, button and spacing. A row 400 wide thus leaves 286 for text, and a
// very narrow row still gets 1.
int textWidthOf(int rowWidth) {
    return qMax(1, rowWidth - (kSide + kStar + kGap) - (kSide + kButton + 8));
}

// Wraps with the same font, width rule and line limit as the delegate's paint, so the measured
// height matches what is drawn. Three body lines give 12 + three line spacings + 4 + one subtitle
// line + 12.
int rowHeight(const QString& text, int rowWidth) {
    const int lines = int(wrapLines(text, bodyFont(), textWidthOf(rowWidth), kBodyLines).size());
    return kPadY + lines * QFontMetrics(bodyFont()).lineSpacing() + 4 + QFontMetrics(subtitleFont()).lineSpacing() +
           kPadY;
}

// The + 1 terms make up for QRect::right() and center() working with the last pixel inside the
// rectangle. For a row at 0, 0 that is 400 wide and 80 high, right() is 399, so the button starts
// at x 344 and ends at 383, leaving 16 pixels; vertically it covers 20 to 59.
QRect buttonRect(const QRect& row) {
    return {row.right() - kSide - kButton + 1, row.center().y() - kButton / 2 + 1, kButton, kButton};
}

// Draws one row and routes its clicks. It keeps no state about rows: text comes from the model's
// roles, and the button's place is worked out again from the row rectangle for both painting and
// hit testing.
class StarredDelegate : public QStyledItemDelegate {
public:
    StarredDelegate(StarredScreen* screen, QListView* view) : QStyledItemDelegate(view), m_screen(screen), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        // The height depends on how the text wraps, so it is measured against the viewport's
        // current width, which is also the width returned.
        const int width = m_view->viewport()->width();
        return {width, rowHeight(index.data(StarredModel::kTextRole).toString(), width)};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect rect = option.rect;
        painter->fillRect(rect, AppColors::surface());
        const QRect button = buttonRect(rect);
        const bool hover = option.state & QStyle::State_MouseOver;
        // The pointer is mapped into viewport coordinates, the same ones option.rect uses, so it
        // can be compared with the button directly.
        const QPoint pointer = m_view->viewport()->mapFromGlobal(QCursor::pos());
        // The row tint and the button's circle further down exclude each other: over the button
        // only the circle shows, elsewhere on the row only the tint.
        if (hover && !button.contains(pointer)) painter->fillRect(rect, AppColors::line());

        painter->setFont(AppIcons::font(kStar));
        painter->setPen(AppColors::secondary());
        const QRect star(rect.left() + kSide, rect.top() + kPadY, kStar, kStar);
        painter->drawText(star, Qt::AlignCenter, AppIcons::glyph(Icon::Star));

        const int left = rect.left() + kSide + kStar + kGap;
        const int width = textWidthOf(rect.width());
        int y = rect.top() + kPadY;
        painter->setFont(bodyFont());
        painter->setPen(AppColors::ink());
        const int bodyLine = QFontMetrics(bodyFont()).lineSpacing();
        for (const QString& line :
             wrapLines(index.data(StarredModel::kTextRole).toString(), bodyFont(), width, kBodyLines)) {
            painter->drawText(QRect(left, y, width, bodyLine), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += bodyLine;
        }
        // This is the same 4 pixels that rowHeight adds between body and subtitle; changing one
        // without the other would shift the subtitle against the row's bottom padding.
        y += 4;
        painter->setFont(subtitleFont());
        painter->setPen(AppColors::muted());
        const QString subtitle = index.data(StarredModel::kSubtitleRole).toString();
        painter->drawText(QRect(left, y, width, QFontMetrics(subtitleFont()).lineSpacing()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(subtitleFont()).elidedText(subtitle, Qt::ElideRight, width));

        if (hover && button.contains(pointer)) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(AppColors::primarySoft());
            painter->drawEllipse(button);
        }
        painter->setFont(AppIcons::font(22));
        painter->setPen(AppColors::muted());
        painter->drawText(button, Qt::AlignCenter, AppIcons::glyph(Icon::StarBorder));

        // The thin divider under every row but the last.
        if (index.row() + 1 < index.model()->rowCount())
            painter->fillRect(QRect(left, rect.bottom(), rect.right() - left + 1, 1), AppColors::line());
        painter->restore();
    }

    // Acts on the release of the left button only and leaves other events to the view by returning
    // false. Returning true marks the click as handled, whether it hit the button or the rest of
    // the row.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() != QEvent::MouseButtonRelease) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        if (buttonRect(option.rect).contains(mouse->position().toPoint()))
            runDetached(m_screen->unstar(index.row()), "starred");
        else
            m_screen->activate(index.row());
        return true;
    }

private:
    StarredScreen* m_screen;
    QListView* m_view;
};

}  // namespace

// ---- Model ----

int StarredModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant StarredModel::data(const QModelIndex& index, int role) const {
    // An index past the end, such as one kept from before a shorter list was set, yields an empty
    // value instead of reading outside the rows.
    if (!index.isValid() || size_t(index.row()) >= m_rows.size()) return {};
    const Msg message(m_rows.at(size_t(index.row())));
    switch (role) {
    case Qt::DisplayRole:
    case kTextRole: return StarredScreen::textOf(message);
    case Qt::AccessibleTextRole: return StarredScreen::textOf(message) + u' ' + StarredScreen::subtitleOf(message, m_names);
    case kSubtitleRole: return StarredScreen::subtitleOf(message, m_names);
    case kChatIdRole: return message.chatId();
    default: return {};
    }
}

// Rows and names are swapped inside one model reset, so the view does not see new rows with old
// names.
void StarredModel::setRows(std::vector<Json> rows, QHash<qint64, QString> names) {
    beginResetModel();
    m_rows = std::move(rows);
    m_names = std::move(names);
    endResetModel();
}

// Updates only the roles that contain a chat name, which keeps the scroll position and avoids a
// reset. Equal names cause no repaint, and an empty model emits nothing because it has no first or
// last index to report.
void StarredModel::setNames(QHash<qint64, QString> names) {
    if (names == m_names) return;
    m_names = std::move(names);
    if (!m_rows.empty()) emit dataChanged(index(0), index(rowCount() - 1), {kSubtitleRole, Qt::AccessibleTextRole});
}

// ---- Screen ----

QString StarredScreen::kindLabel(const QString& kind) {
    static const QHash<QString, QString> labels = {
        {QStringLiteral("image"), QStringLiteral("Photo")},
        {QStringLiteral("sticker"), QStringLiteral("Sticker")},
        {QStringLiteral("video"), QStringLiteral("Video")},
        {QStringLiteral("voice"), QStringLiteral("Voice message")},
        {QStringLiteral("file"), QStringLiteral("File")},
        {QStringLiteral("poll"), QStringLiteral("Poll")},
        {QStringLiteral("loc"), QStringLiteral("Location")},
        {QStringLiteral("contact"), QStringLiteral("Contact")},
    };
    // A kind that is not in the table is shown as its own raw string.
    return labels.value(kind, kind);
}

QString StarredScreen::textOf(const Msg& message) {
    const QString body = message.body();
    return body.isEmpty() ? kindLabel(message.kind()) : body;
}

// An own message in a chat named "Book club" reads "You in Book club · " followed by the time; one
// from somebody else drops "You in ". A chat without a known name appears as "Chat".
QString StarredScreen::subtitleOf(const Msg& message, const QHash<qint64, QString>& names) {
    const QString chat = names.value(message.chatId(), QStringLiteral("Chat"));
    return (message.mine() ? QStringLiteral("You in ") : QString()) + chat + QStringLiteral(" · ") +
           timeLabel(message.at());
}

StarredScreen::StarredScreen(Session& session, std::function<void(qint64)> openChat, QWidget* parent)
    : QWidget(parent), m_session(&session), m_openChat(std::move(openChat)) {
    setObjectName(QStringLiteral("chats-starred"));
    const auto [ground, column] = barredPage(this, QStringLiteral("Starred messages"));

    // The order in which pages are added matters, since show() picks them by number: 0 is the
    // spinner, 1 the empty note, 2 the list.
    m_stack = new QStackedWidget(ground);
    m_spinner = new Spinner(32, 3, &AppColors::primary);
    m_spinner->setObjectName(QStringLiteral("starred-loading"));
    auto* spinnerPage = centredPage({m_spinner});
    m_stack->addWidget(spinnerPage);
    m_empty = new TextLabel(QStringLiteral("Nothing starred yet. Hold a message and pick Star to keep it here."),
                            AppFonts::body(), &AppColors::muted);
    m_empty->setObjectName(QStringLiteral("starred-none"));
    m_empty->setWordWrap(true);
    m_empty->setAlignment(Qt::AlignCenter);
    m_stack->addWidget(centredPage({m_empty}));

    m_model = new StarredModel(this);
    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("starred-list"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new StarredDelegate(this, m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Lays the items out again when the view is resized, which row heights need because they
    // depend on the width.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setCursor(Qt::PointingHandCursor);
    // Enter on the current row does what a tap does.
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) { activate(index.row()); });
    m_stack->addWidget(new Narrow(m_list, Narrow::kPage));
    column->addWidget(m_stack, 1);

    // The chats' names are taken afresh whenever the session's list changes.
    connect(&session, &Session::changed, this, [this] { m_model->setNames(chatNames()); });
    // This is the class's own show(), which hides QWidget::show(): it selects a page of the stack
    // and does not make the widget visible.
    show();
    runDetached(reload(), "starred");
}

QCoro::Task<void> StarredScreen::open(QWidget* context, Session& session, std::function<void(qint64)> openChat) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    // The navigator is checked before the screen is created, so nothing is allocated when there is
    // nowhere to push it.
    if (!navigator) co_return;
    auto* screen = new StarredScreen(session, std::move(openChat));
    co_await navigator->pushForResult(screen, QStringLiteral("starred"));
}

// Gives an empty map once the session is gone or disposed, and leaves out chats without an id;
// subtitles then fall back to "Chat".
QHash<qint64, QString> StarredScreen::chatNames() const {
    QHash<qint64, QString> names;
    if (!m_session || m_session->disposed()) return names;
    for (const ChatInfo& chat : m_session->chats())
        if (const auto id = chat.id()) names.insert(*id, chat.name());
    return names;
}

void StarredScreen::show() {
    if (m_loading)
        m_stack->setCurrentIndex(0);
    else
        m_stack->setCurrentIndex(m_model->rowCount() == 0 ? 1 : 2);
}

QCoro::Task<void> StarredScreen::reload() {
    QPointer<StarredScreen> self(this);
    QPointer<Session> session = m_session;
    if (!session || session->disposed() || session->store().isClosed()) co_return;
    // If a second reload starts while the first is waiting, the counter goes from 1 to 2, and the
    // first finds its 1 outdated and drops its rows. After the wait, self must be tested before
    // m_generation, which is a member of a screen that may be gone.
    const int generation = ++m_generation;
    std::vector<Json> rows = co_await session->store().starred();
    // Only the newest reading counts.
    if (!self || generation != m_generation) co_return;
    // The rows go in before show(), which decides between the note and the list by the model's row
    // count.
    m_model->setRows(std::move(rows), chatNames());
    m_loading = false;
    show();
    emit loaded();
}

QCoro::Task<void> StarredScreen::unstar(int row) {
    QPointer<StarredScreen> self(this);
    QPointer<Session> session = m_session;
    if (row < 0 || row >= m_model->rowCount() || !session || session->disposed()) co_return;
    // The message is fetched before the wait because the row number may stand for another message
    // once a reload has replaced the rows.
    const Msg message = m_model->message(row);
    co_await session->setStar(message, false);
    if (!self) co_return;
    co_await reload();
}

void StarredScreen::activate(int row) {
    // Once: a double click or a key after the tap finds the page already leaving.
    if (m_leaving || row < 0 || row >= m_model->rowCount()) return;
    m_leaving = true;
    const qint64 chatId = m_model->message(row).chatId();
    // The page goes first; the chat then opens as any chat does.
    auto openChat = m_openChat;
    // The chat id and callback are already in locals, so no member is read from here on, even if
    // closing the route destroys this screen.
    Navigator::closeRouteOf(this);
    if (openChat) openChat(chatId);
}

// The result is in the coordinates of the list's viewport, not of the screen, and matches the area
// the delegate paints and tests for clicks.
QRect StarredScreen::unstarRect(int row) const {
    return buttonRect(m_list->visualRect(m_model->index(row)));
}
