/*
 * Shows chat rows anchored to the bottom edge, measuring and painting just those near the visible
 * part. Model signals lead to a rebuild or to single heights being marked stale, and then to a
 * layout, which measures rows through the delegate, clamps the offset and syncs the scroll bar.
 * The wheel, the scroll bar and the animation all end in one offset setter, which lays out and
 * then schedules a repaint. Painting, hit testing and the screen reader objects read the range of
 * rows and the heights that the last layout left, so a change to heights or offset must be
 * followed by a layout.
 */
#include "ui/chat/message_list_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base/day_labels.h"
#include "core/base/json.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Shared by every view in the process; while false, scrollTo sets its target at once.
bool animationsOn = true;

constexpr int kRowGap = 3;          // above and below each message row
constexpr int kTextPadX = 12;
constexpr int kTextPadY = 7;
constexpr int kTimeLine = 15;
constexpr int kMaxBubble = 520;
constexpr QRgb kHighlight = 0xFFE8A33D;

QFont dayFont() {
    return AppFonts::font(12, QFont::DemiBold);
}
QFont unreadFont() {
    return AppFonts::font(12.5, QFont::Bold);
}

// The text a row shows until bubbles draw it: the body, else the kind's one-line preview.
QString plainText(const Msg& msg) {
    if (msg.deleted()) return QStringLiteral("This message was deleted");
    const QString body = msg.body();
    if (!body.isEmpty()) return body;
    return Session::previewOf(msg.kind(), msg.row());
}

// Three quarters of the row width up to the cap: a width of 600 gives 450, while 900 would give
// 675 and is held at 520.
int bubbleWidth(int width) {
    return std::min(kMaxBubble, int(width * 0.75));
}

// Measures the wrapped text for both the row height and the painting. Both must pass the same
// width, or the text would wrap differently from the space kept for it. At a row width of 900 the
// text gets 520 - 24 = 496 pixels; very narrow rows still get 40.
QRect textBox(const QString& text, int width) {
    const QFontMetrics metrics(AppFonts::body());
    const int textWidth = std::max(40, bubbleWidth(width) - 2 * kTextPadX);
    // The huge height leaves wrapping as the one limit, so long text is never cut short by the
    // measuring box.
    QRect box = metrics.boundingRect(QRect(0, 0, textWidth, 1'000'000), Qt::TextWordWrap, text);
    const int timeWidth = QFontMetrics(AppFonts::small()).horizontalAdvance(QStringLiteral("00:00")) + 4;
    // A very short text still leaves room for the time drawn below it in the same box.
    box.setWidth(std::max(box.width(), timeWidth));
    return box;
}

// One row of the list as screen readers see it: its text (a day chip's spoken day), where it is, and
// that it is text. It names its row by key, so a change of the list makes it invalid, not wrong.
class RowAccessible : public QAccessibleInterface {
public:
    // The key is taken now and compared with the key at this row number later, so an insertion or
    // removal that shifts the rows shows up as a mismatch.
    RowAccessible(MessageListView* view, int row) : m_view(view), m_row(row), m_key(view->model()->keyOf(row)) {}
    bool isValid() const override {
        return m_view && m_view->model() && m_row < m_view->model()->rowCount() && m_view->model()->keyOf(m_row) == m_key;
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // The parent is looked up at each call instead of being stored, so the row keeps no pointer to
    // an interface it does not own.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name || !isValid()) return {};
        return m_view->delegate().label(*m_view->model(), m_row);
    }
    void setText(QAccessible::Text, const QString&) override {}
    // Screen readers expect global coordinates, so the viewport rectangle is mapped to the screen;
    // it follows the current scroll offset.
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect local = m_view->rowRect(m_row);
        return QRect(m_view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.readOnly = true;
        return state;
    }

private:
    QPointer<MessageListView> m_view;
    int m_row;
    QString m_key;
};

// The list as screen readers see it: the rows laid out now, newest first.
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(MessageListView* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~ListAccessible() override { forget(); }
    int childCount() const override { return list()->laidOutCount(); }
    // Gives the same interface for the same row across calls, so a screen reader can keep its
    // identity. Rows have no QObject for Qt to key a cache by, so each one is registered by hand
    // and its id remembered under the row's key.
    QAccessibleInterface* child(int index) const override {
        const int row = list()->laidOutRow(index);
        if (row < 0) return nullptr;
        // Rows made before are given again while they still name the same row.
        const QString key = list()->model()->keyOf(row);
        const auto known = m_rows.constFind(key);
        if (known != m_rows.cend()) {
            QAccessibleInterface* made = QAccessible::accessibleInterface(*known);
            // Validity proves that the stored row number still has this key; the rectangle check
            // also tells apart two rows that would share one key.
            if (made && made->isValid() && made->rect() == rowRect(row)) return made;
            QAccessible::deleteAccessibleInterface(*known);
            m_rows.remove(key);
        }
        // Keeps the cache bounded while scrolling brings in new keys; rows asked for later are
        // simply made again.
        if (m_rows.size() > 400) forget();
        auto* made = new RowAccessible(list(), row);
        m_rows.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    // Finds just those rows that child() has already made, since an interface is recognised by its
    // registered id and not by its content.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i) {
            const auto known = m_rows.constFind(list()->model()->keyOf(list()->laidOutRow(i)));
            if (known != m_rows.cend() && QAccessible::accessibleInterface(*known) == child) return i;
        }
        return -1;
    }

private:
    MessageListView* list() const { return static_cast<MessageListView*>(widget()); }
    QRect rowRect(int row) const {
        const QRect local = list()->rowRect(row);
        return QRect(list()->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    // The registered interfaces belong to Qt's accessibility cache, so they are deleted through
    // their ids and not with a plain delete.
    void forget() const {
        for (QAccessible::Id id : std::as_const(m_rows)) QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    mutable QHash<QString, QAccessible::Id> m_rows;
};

// Returning null for other class names lets Qt go on to its other factories.
QAccessibleInterface* listAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("MessageListView") && object && object->isWidgetType())
        return new ListAccessible(static_cast<MessageListView*>(object));
    return nullptr;
}

}  // namespace

// ---- MessageRowDelegate ----

namespace {

// The list's own marks: day chips, the unread line, and the chips of system lines and call logs.
bool isMark(const MessageListModel& model, int row) {
    if (model.row(row).kind != MessageListModel::RowKind::Message) return true;
    const MessageRowState state = model.stateOf(row);
    return state.msg && (state.msg->kind() == u"system" || state.msg->kind() == u"callog");
}

}  // namespace

MessageRowDelegate::MessageRowDelegate()
    : m_painter(&MessageRowDelegate::paintPlainMessage), m_sizer(&MessageRowDelegate::plainMessageHeight) {}

// Painter and sizer are replaced together because the painter gets a rectangle whose height came
// from the sizer. The view is not told of the change, and heights it has already measured stay
// until the width or the row's data changes, so set this before the rows are first laid out.
void MessageRowDelegate::setMessagePainter(Painter painter, Sizer sizer) {
    m_painter = std::move(painter);
    m_sizer = std::move(sizer);
}

int MessageRowDelegate::height(const MessageListModel& model, int row, int width) const {
    switch (model.row(row).kind) {
    case MessageListModel::RowKind::Day:
        return kDayChipHeight;
    case MessageListModel::RowKind::Unread:
        return kUnreadLineHeight;
    case MessageListModel::RowKind::Message:
        break;
    }
    // Never below 1: the position search walks prefix sums and needs them to grow, and a row
    // without height could not be hit by the mouse.
    return std::max(1, m_sizer(model.stateOf(row), width));
}

// Day chips and the unread line take the model's accessible text even when a labeller is set.
QString MessageRowDelegate::label(const MessageListModel& model, int row) const {
    if (m_labeller && model.row(row).kind == MessageListModel::RowKind::Message) return m_labeller(model.stateOf(row));
    return model.data(model.index(row), Qt::AccessibleTextRole).toString();
}

int MessageRowDelegate::estimate(const MessageListModel& model, int row) const {
    switch (model.row(row).kind) {
    case MessageListModel::RowKind::Day:
        return kDayChipHeight;
    case MessageListModel::RowKind::Unread:
        return kUnreadLineHeight;
    case MessageListModel::RowKind::Message:
        break;
    }
    // The height of a plain bubble with about 20 pixels of text: 6 + 14 + 20 + 15 = 55. A wrong
    // guess is corrected when layout measures the row.
    return 2 * kRowGap + 2 * kTextPadY + 20 + kTimeLine;
}

void MessageRowDelegate::paint(QPainter& painter, const QRect& rect, const MessageListModel& model, int row) const {
    const MessageListModel::Row& entry = model.row(row);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    std::optional<AppColors::Shade> shade;
    // Made before any colour below is read and kept until the function returns, so the whole mark
    // is drawn under it; ordinary message rows leave it empty.
    if (m_marksDark && isMark(model, row)) shade.emplace(m_marksDark());
    if (entry.kind == MessageListModel::RowKind::Day) {
        const QString text = dayLabel(entry.day.startOfDay());
        const QFontMetrics metrics(dayFont());
        const int width = metrics.horizontalAdvance(text) + 24;
        // The 8 pixels above and the 24 of the chip match the parts of kDayChipHeight, so changing
        // one means changing the other. The unread bar below pairs with kUnreadLineHeight in the
        // same way.
        const QRectF chip(rect.center().x() - width / 2.0, rect.top() + 8, width, 24);
        QColor fill = AppColors::surface();
        fill.setAlphaF(0.85);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(chip, 8, 8);
        painter.setFont(dayFont());
        painter.setPen(AppColors::muted());
        painter.drawText(chip, Qt::AlignCenter, text);
    } else if (entry.kind == MessageListModel::RowKind::Unread) {
        const QRectF bar(rect.left(), rect.top() + 8, rect.width(), 28);
        QColor fill = AppColors::surface();
        fill.setAlphaF(0.9);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(bar, 8, 8);
        painter.setFont(unreadFont());
        painter.setPen(AppColors::primary());
        painter.drawText(bar, Qt::AlignCenter, MessageListModel::unreadText(model.unreadCount()));
    } else {
        const MessageRowState state = model.stateOf(row);
        // The tint is filled across the full row before the message painter runs, so it lies under
        // the bubble.
        if (state.selected) {
            QColor tint = AppColors::primary();
            tint.setAlphaF(0.14);
            painter.fillRect(rect, tint);
        }
        m_painter(painter, rect, state);
    }
    painter.restore();
}

void MessageRowDelegate::paintPlainMessage(QPainter& painter, const QRect& rect, const MessageRowState& state) {
    if (!state.msg) return;
    const Msg& msg = *state.msg;
    const QString text = plainText(msg);
    // Wraps at the row's own width, which is the width the sizer was given, so the text fits the
    // height already reserved.
    const QRect box = textBox(text, rect.width());
    const int width = box.width() + 2 * kTextPadX;
    const int height = rect.height() - 2 * kRowGap;
    const bool mine = msg.mine();
    // QRect::right() is left + width - 1, hence the + 1. A row from x 10 with width 480 has
    // right() 489, so a bubble 200 wide starts at 290 and ends flush with the row.
    const int left = mine ? rect.right() + 1 - width : rect.left();
    const QRectF bubble(left, rect.top() + kRowGap, width, height);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mine ? AppColors::primarySoft() : AppColors::surface());
    painter.drawRoundedRect(bubble, 12, 12);
    if (state.highlighted) {
        painter.setPen(QPen(QColor::fromRgba(kHighlight), 2));
        painter.setBrush(Qt::NoBrush);
        // A 2 pixel pen paints 1 pixel to each side of its path, so insetting by 1 keeps the ring
        // inside the bubble, with the corner radius reduced to match.
        painter.drawRoundedRect(bubble.adjusted(1, 1, -1, -1), 11, 11);
    }
    painter.setFont(AppFonts::body());
    painter.setPen(msg.deleted() ? AppColors::muted() : AppColors::ink());
    const QRect textRect(int(bubble.left()) + kTextPadX, int(bubble.top()) + kTextPadY, box.width(), box.height());
    painter.drawText(textRect, Qt::TextWordWrap, text);
    painter.setFont(AppFonts::small());
    painter.setPen(json::flag(msg.row(), "failed") ? AppColors::danger() : AppColors::muted());
    const QRect timeRect(textRect.left(), textRect.bottom() + 1, box.width(), kTimeLine);
    painter.drawText(timeRect, Qt::AlignRight | Qt::AlignVCenter, clockLabel(msg.at()));
    painter.restore();
}

// Adds up the same parts that paintPlainMessage lays out: gaps, padding, text and time line. A
// state without a message takes 1 pixel, and nothing is painted for it.
int MessageRowDelegate::plainMessageHeight(const MessageRowState& state, int width) {
    if (!state.msg) return 1;
    return 2 * kRowGap + 2 * kTextPadY + textBox(plainText(*state.msg), width).height() + kTimeLine;
}

// ---- MessageListView ----

MessageListView::MessageListView(MessageListModel* model, QWidget* parent)
    : QAbstractScrollArea(parent), m_model(model) {
    setObjectName(QStringLiteral("message-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea { background: transparent; }"));

    // Used where rows may have changed wholesale. The offset is left alone here, and layOut clamps
    // it if the content became shorter.
    auto relaid = [this] {
        rebuild();
        layOut();
        viewport()->update();
    };
    connect(model, &QAbstractItemModel::modelReset, this, relaid);
    connect(model, &QAbstractItemModel::rowsRemoved, this, relaid);
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        // Rows added at the newest end while the list is scrolled away push the offset up by their
        // height, so that what the user reads stays where it is.
        const qreal before = m_offset;
        // The offset counts from the newest end, so rows added among the older ones need no
        // correction. At offset 0 none is made either, and the new rows come into view at the
        // bottom.
        const bool newest = last == m_model->rowCount() - 1;
        // Must come before positionOf, which counts from the size of m_heights.
        rebuild();
        if (newest && before > 0) {
            qint64 added = 0;
            for (int row = first; row <= last; ++row) {
                const int position = positionOf(row);
                // Real heights are needed here, as an estimate would shift the rows being read by
                // its error. With an offset of 300 and two new rows of 60, the offset becomes 420.
                if (!m_measured[size_t(position)]) setHeight(position, measure(position));
                m_measured[size_t(position)] = 1;
                added += m_heights[size_t(position)];
            }
            m_offset = before + qreal(added);
        }
        layOut();
        viewport()->update();
    });
    connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        for (int row = from.row(); row <= to.row() && row < int(m_heights.size()); ++row) {
            // Dropping the key keeps a later rebuild from bringing back the old height. The old
            // height stays in m_heights as the guess until the row is measured again, so the tree
            // still agrees with it.
            m_known.remove(m_model->keyOf(row));
            m_measured[size_t(positionOf(row))] = 0;
        }
        layOut();
        viewport()->update();
    });
    verticalScrollBar()->setSingleStep(40);
    // A function-local static runs its initialiser once per process, so further views do not
    // install the factory again.
    static const bool accessible = [] {
        QAccessible::installFactory(&listAccessible);
        return true;
    }();
    (void)accessible;
    // Fills in estimates; real measuring waits for a layout, when the viewport's width is known.
    rebuild();
}

// Index 0 is the newest row laid out, not the newest in the model: with positions 4 to 9 laid out,
// index 0 means position 4 and index 6 gives -1.
int MessageListView::laidOutRow(int index) const {
    if (m_firstLaid < 0 || index < 0 || m_firstLaid + index > m_lastLaid) return -1;
    return modelRow(m_firstLaid + index);
}

MessageListView::~MessageListView() = default;

void MessageListView::setAnimationsForTest(bool on) {
    animationsOn = on;
}

// Recreates heights, measured flags and tree from the model after its rows changed. Rows whose key
// is in m_known get their measured height back, and the others start from the delegate's estimate.
void MessageListView::rebuild() {
    const int count = m_model ? m_model->rowCount() : 0;
    // Resized first, because modelRow derives the row number from this vector's size.
    m_heights.assign(size_t(count), 0);
    m_measured.assign(size_t(count), 0);
    const bool anyKnown = !m_known.isEmpty();
    for (int position = 0; position < count; ++position) {
        const int row = modelRow(position);
        const auto known = anyKnown ? m_known.constFind(m_model->keyOf(row)) : m_known.cend();
        if (known != m_known.cend()) {
            m_heights[size_t(position)] = *known;
            m_measured[size_t(position)] = 1;
        } else {
            m_heights[size_t(position)] = m_delegate.estimate(*m_model, row);
        }
    }
    // The Fenwick tree, built in linear time.
    m_tree.assign(size_t(count) + 1, 0);
    // Each node hands its finished sum to the next node that covers it. Heights 50, 40, 30 give
    // the nodes 50, 90, 30, with index 0 unused.
    for (int i = 1; i <= count; ++i) {
        m_tree[size_t(i)] += m_heights[size_t(i - 1)];
        const int parent = i + (i & -i);
        if (parent <= count) m_tree[size_t(parent)] += m_tree[size_t(i)];
    }
}

// The one way to change a single height after a rebuild: it adds the difference to each tree node
// covering the position, so prefix() stays in step with m_heights.
void MessageListView::setHeight(int position, int height) {
    const int delta = height - m_heights[size_t(position)];
    m_heights[size_t(position)] = height;
    if (delta == 0) return;
    for (int i = position + 1; i < int(m_tree.size()); i += i & -i) m_tree[size_t(i)] += delta;
}

// Sums by dropping the lowest set bit of the index each time, so the cost grows with the logarithm
// of the row count. Counts beyond the list are cut to its size.
qint64 MessageListView::prefix(int positions) const {
    qint64 sum = 0;
    for (int i = std::min(positions, int(m_heights.size())); i > 0; i -= i & -i) sum += m_tree[size_t(i)];
    return sum;
}

// Descends the tree from the largest power of two within the count, stepping over blocks that fit
// in the remaining distance. With heights 50, 40, 30 and a distance of 60, the block of 90 is too
// large and the block of 50 fits, so position 1 is returned, which spans 50 to 90. A distance past
// the oldest row gives the last position, and an empty list gives 0, so callers check the count
// themselves.
int MessageListView::positionAt(qint64 fromBottom) const {
    // The first position whose bottom edge plus height passes the height.
    const int count = int(m_heights.size());
    int position = 0;
    qint64 left = fromBottom;
    int step = 1;
    while (step * 2 <= count) step *= 2;
    for (; step > 0; step /= 2) {
        const int next = position + step;
        if (next <= count && m_tree[size_t(next)] <= left) {
            position = next;
            left -= m_tree[size_t(next)];
        }
    }
    return std::min(position, std::max(0, count - 1));
}

qint64 MessageListView::contentHeight() const {
    return kPadTop + kPadBottom + prefix(int(m_heights.size()));
}

// Zero when the content fits in the viewport, and the rows then rest at the bottom. It moves as
// estimates give way to measured heights.
qreal MessageListView::maxOffset() const {
    return std::max<qreal>(0, qreal(contentHeight() - viewport()->height()));
}

int MessageListView::measure(int position) const {
    return m_delegate.height(*m_model, modelRow(position), m_width);
}

// Finds the rows around the visible part, measures those not yet measured, and settles offset and
// scroll bar on the result. It emits rowsPlaced on every path, also for an empty list, so
// listeners can clear or move what they lay over the rows.
void MessageListView::layOut() {
    const int width = std::min(viewport()->width() - 2 * kPadSides, kReadingWidth);
    // Measured heights hold for one width only, so all are marked stale; the old numbers remain in
    // m_heights as guesses.
    if (width != m_width) {
        m_width = width;
        m_known.clear();
        std::fill(m_measured.begin(), m_measured.end(), 0);
    }
    const int count = int(m_heights.size());
    m_firstLaid = m_lastLaid = -1;
    if (count == 0 || m_width <= 0) {
        m_offset = 0;
        syncScrollBar();
        emit rowsPlaced();
        return;
    }
    const int visible = viewport()->height();
    // A real height that differs from its guess moves the older rows and the largest offset, so
    // the range is worked out again. Rows already measured are skipped, and the pass limit bounds
    // the work.
    for (int pass = 0; pass < 4; ++pass) {
        m_offset = std::clamp<qreal>(m_offset, 0, maxOffset());
        // Both bounds are distances above the newest row's bottom edge, so the bottom padding is
        // taken off. At offset 1000 in a viewport 600 high they are 744 and 1844.
        const qint64 low = qint64(m_offset) - kCacheExtent - kPadBottom;
        const qint64 high = qint64(m_offset) + visible + kCacheExtent - kPadBottom;
        bool changed = false;
        int position = positionAt(std::max<qint64>(0, low));
        m_firstLaid = position;
        // The prefix is read afresh at each step, so heights corrected earlier in this loop
        // already count towards where it stops.
        for (; position < count && prefix(position) < high; ++position) {
            m_lastLaid = position;
            if (m_measured[size_t(position)]) continue;
            const int height = measure(position);
            m_measured[size_t(position)] = 1;
            m_known.insert(m_model->keyOf(modelRow(position)), height);
            if (height != m_heights[size_t(position)]) {
                setHeight(position, height);
                changed = true;
            }
        }
        if (!changed) break;
    }
    // The last pass may have changed heights after its own clamp.
    m_offset = std::clamp<qreal>(m_offset, 0, maxOffset());
    syncScrollBar();
    emit rowsPlaced();
}

// Corrects heights without moving the offset or laying out, so call it before offsetFor when
// jumping to a far row. The work grows with the number of unmeasured rows on the way.
void MessageListView::measureThrough(int row) {
    const int last = positionOf(row);
    for (int position = 0; position <= last && position < int(m_heights.size()); ++position) {
        if (m_measured[size_t(position)]) continue;
        const int height = measure(position);
        m_measured[size_t(position)] = 1;
        m_known.insert(m_model->keyOf(modelRow(position)), height);
        setHeight(position, height);
    }
}

bool MessageListView::laidOut(int row) const {
    const int position = positionOf(row);
    // The bounds are checked before m_measured is read, so a row outside the list gives false.
    return row >= 0 && row < int(m_heights.size()) && m_firstLaid >= 0 && position >= m_firstLaid &&
           position <= m_lastLaid && m_measured[size_t(position)];
}

// For a viewport of 600 and a row of 100 with 1000 pixels of newer rows below it, the bottom is
// 1006; alignment 0 gives 1006, 0.5 gives 756 and 1 gives 506, before clamping. Newer rows that
// are still estimated make the result approximate.
qreal MessageListView::offsetFor(int row, qreal align) const {
    const int position = positionOf(row);
    const qreal bottom = qreal(kPadBottom + prefix(position));
    const qreal height = m_heights[size_t(position)];
    const qreal target = bottom - align * (viewport()->height() - height);
    return std::clamp<qreal>(target, 0, maxOffset());
}

QRect MessageListView::rowRect(int row) const {
    const int position = positionOf(row);
    // Turns a distance from the content's bottom into a y coordinate. In a viewport of 600 at
    // offset 0, the newest row ends at 594, above the bottom padding.
    const qint64 bottom = qint64(viewport()->height()) - (kPadBottom + prefix(position)) + qint64(std::lround(m_offset));
    const int height = m_heights[size_t(position)];
    // Centres the column on wide windows: a viewport of 1000 has rows 920 wide starting at 40, and
    // one of 500 has rows 480 wide starting at 10.
    const int left = std::max(kPadSides, (viewport()->width() - m_width) / 2);
    return QRect(left, int(bottom - height), m_width, height);
}

// Wheel, scroll bar, jumps and animation steps all pass through here. The signal comes after the
// layout and carries the offset as the layout left it, which may differ from the one asked for.
// Layouts from a resize or a model change do not emit it.
void MessageListView::setOffset(qreal offset) {
    const qreal clamped = std::clamp<qreal>(offset, 0, maxOffset());
    if (std::abs(clamped - m_offset) < 0.01) {
        m_offset = clamped;
        return;
    }
    m_offset = clamped;
    layOut();
    viewport()->update();
    emit offsetChanged(m_offset);
}

void MessageListView::jumpTo(qreal offset) {
    // A running animation would otherwise overwrite the new offset at its next step.
    if (m_animation) m_animation->stop();
    setOffset(offset);
}

void MessageListView::scrollTo(qreal offset, int ms, QEasingCurve curve) {
    if (m_animation) m_animation->stop();
    const qreal target = std::clamp<qreal>(offset, 0, maxOffset());
    // An invisible view goes straight to the target.
    if (!animationsOn || ms <= 0 || !isVisible()) {
        setOffset(target);
        return;
    }
    // Created on first use and then reused, so the signal is connected once; the view owns it as
    // its parent.
    if (!m_animation) {
        m_animation = new QVariantAnimation(this);
        connect(m_animation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { setOffset(value.toReal()); });
    }
    m_animation->setStartValue(m_offset);
    // The end is fixed at the start, but each step goes through setOffset and is clamped to the
    // largest offset known at that moment.
    m_animation->setEndValue(target);
    m_animation->setDuration(ms);
    m_animation->setEasingCurve(curve);
    m_animation->start();
}

bool MessageListView::scrolling() const {
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

void MessageListView::syncScrollBar() {
    // Changing the bar calls back into scrollContentsBy. Without this flag, each animation step
    // would stop its own animation and round the offset to a whole pixel.
    m_syncing = true;
    QScrollBar* bar = verticalScrollBar();
    const int maximum = int(std::ceil(maxOffset()));
    bar->setRange(0, maximum);
    bar->setPageStep(viewport()->height());
    // The bar counts from the oldest end and the offset from the newest: with a maximum of 1400,
    // an offset of 200 is bar value 1200.
    bar->setValue(maximum - int(std::lround(m_offset)));
    m_syncing = false;
}

void MessageListView::scrollContentsBy(int, int) {
    if (m_syncing) return;
    if (m_animation) m_animation->stop();
    // The position is read from the bar and the passed deltas are ignored, so no rounding error
    // builds up.
    setOffset(qreal(verticalScrollBar()->maximum() - verticalScrollBar()->value()));
}

void MessageListView::wheelEvent(QWheelEvent* event) {
    qreal delta = 0;
    // Pixel deltas from touchpads are used as they are. Otherwise a wheel notch is 120 units, so
    // one notch at 3 scroll lines moves 1 * 3 * 20 = 60 pixels.
    if (!event->pixelDelta().isNull()) {
        delta = event->pixelDelta().y();
    } else {
        delta = event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * 20;
    }
    if (m_animation) m_animation->stop();
    // Turning the wheel away from oneself (up) shows older messages.
    setOffset(m_offset + delta);
    event->accept();
}

// Points in the side margins or the padding hit no row and give -1.
int MessageListView::rowAt(const QPoint& point) const {
    if (!m_model || m_firstLaid < 0) return -1;
    for (int position = m_firstLaid; position <= m_lastLaid; ++position) {
        const int row = modelRow(position);
        if (rowRect(row).contains(point)) return row;
    }
    return -1;
}

void MessageListView::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const int row = rowAt(point);
    if (row < 0) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    emit rowPressed(row, rowRect(row), point, event->button(), event->modifiers());
    event->accept();
}

void MessageListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The offset is measured from the bottom, so a change of height alone keeps the newest visible
    // row at the bottom edge and reuses the measured heights.
    layOut();
}

void MessageListView::paintEvent(QPaintEvent* event) {
    if (!m_model || m_firstLaid < 0) return;
    QPainter painter(viewport());
    // Only the rows the paint reaches are drawn.
    const QRect area = event->rect() & viewport()->rect();
    for (int position = m_firstLaid; position <= m_lastLaid; ++position) {
        const int row = modelRow(position);
        const QRect rect = rowRect(row);
        // Positions run from newest to oldest, that is upwards, so once a row lies above the area
        // the rest do too. Rows below the area are merely skipped, as later ones may still reach
        // it.
        if (rect.bottom() < area.top()) break;
        if (rect.top() > area.bottom()) continue;
        m_delegate.paint(painter, rect, *m_model, row);
    }
    emit painted();
}
