/*
 * Snapshots a chat's members into rows and paints them without child widgets. `set` rebuilds the
 * rows and starts a picture fetch for those that have one; the bytes come back later through
 * `setPicture`, which uses the generation number to drop answers meant for an earlier snapshot.
 * The delegate reads the rows through model roles only. `menuRect` is the one source for where the
 * options button lies: painting, hovering and clicking all ask it, so the three can't drift apart.
 */
#include "ui/chats/details/member_list.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "core/base/json.h"
#include "core/chat/labels.h"
#include "core/media/photo_tools.h"
#include "core/session/session.h"
#include "ui/chats/details/details_rules.h"
#include "ui/kit/avatars.h"
#include "ui/kit/bits.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kLeft = 16;
constexpr int kGap = 12;
constexpr int kMenu = 40;
// The strip at the right edge that holds the options button. It is wider than the button, which
// leaves 48 - 40 = 8 pixels free at the edge, and it is kept clear on rows without a button too,
// so the role markers line up.
constexpr int kMenuSpace = 48;

// An empty display name counts as none, so the result falls back to the username with its at-sign.
QString shownAccountName(const Session& session) {
    const std::optional<QString>& display = session.account().displayName();
    if (display && !display->isEmpty()) return *display;
    return QStringLiteral("@") + session.account().username();
}

// The model may be deleted, or filled anew, while the picture is on its way. The guarded pointer
// covers the first case and the generation, handed back to `setPicture`, the second.
QCoro::Task<void> fetchPicture(QPointer<MemberListModel> model, int generation, qint64 memberId,
                               SharedResult<QByteArray> picture) {
    const QByteArray bytes = co_await picture;
    if (model) model->setPicture(generation, memberId, bytes);
}

// Keeps the view for the button's place and the pointer test. The view is also its parent, so the
// plain pointer needs no guard.
class MemberDelegate : public QStyledItemDelegate {
public:
    explicit MemberDelegate(MemberListView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {200, MemberListView::kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect box = option.rect;
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString avatarName = index.data(MemberListModel::AvatarNameRole).toString();
        const QRectF avatar(box.left() + kLeft, box.top() + (box.height() - MemberListView::kAvatar) / 2.0,
                            MemberListView::kAvatar, MemberListView::kAvatar);
        Avatar::paintShape(*painter, avatar, initialsOf(avatarName), QColor::fromRgba(colourFor(avatarName)), false,
                           index.data(MemberListModel::PictureRole).value<QImage>());

        // The role marker, drawn as the kit's RoleMarker draws itself.
        const QString role = index.data(MemberListModel::RoleRole).toString();
        const QSize markerSize = RoleMarker::sizeFor(role);
        // `QRect::right()` is the last pixel inside the rectangle, hence the + 1 for the true
        // edge. In a row 320 wide at x 0 the marker ends at 320 - 48 - 4 = 268.
        const int right = box.right() + 1 - kMenuSpace - 4;
        const QPoint markerAt(right - markerSize.width(), box.top() + (box.height() - markerSize.height()) / 2);
        RoleMarker::paint(*painter, QRectF(QRect(markerAt, markerSize)), role);

        const int textLeft = int(avatar.right()) + kGap;
        // What is left between avatar and marker, never negative in a narrow row. With a marker 60
        // wide in that row of 320, it starts at 208 and the text at 16 + 40 + 12 = 68, which
        // leaves 208 - 12 - 68 = 128.
        const int textWidth = std::max(0, markerAt.x() - 12 - textLeft);
        const QString line = index.data(MemberListModel::LineRole).toString();
        const QFont nameFont = AppFonts::font(15, QFont::DemiBold);
        const QFont lineFont = AppFonts::fieldNote();
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics lineMetrics(lineFont);
        // The name and the line under it are centred as one block; a member without a line gets
        // the name alone in the middle.
        const int total = nameMetrics.height() + (line.isEmpty() ? 0 : 2 + lineMetrics.height());
        int y = box.top() + (box.height() - total) / 2;
        painter->setFont(nameFont);
        painter->setPen(AppColors::ink());
        painter->drawText(QRect(textLeft, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          nameMetrics.elidedText(name, Qt::ElideRight, textWidth));
        if (!line.isEmpty()) {
            y += nameMetrics.height() + 2;
            painter->setFont(lineFont);
            painter->setPen(AppColors::muted());
            painter->drawText(QRect(textLeft, y, textWidth, lineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              lineMetrics.elidedText(line, Qt::ElideRight, textWidth));
        }
        if (index.data(MemberListModel::MenuRole).toBool()) {
            const QRect menu = m_view->menuRect(index.row());
            // The pointer is looked up at paint time because the hover circle belongs to the
            // button, not the whole row. It relies on `mouseMoveEvent` repainting the viewport on
            // each move.
            if (menu.contains(m_view->viewport()->mapFromGlobal(QCursor::pos()))) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(AppColors::primarySoft());
                painter->drawEllipse(menu);
            }
            painter->setFont(AppIcons::font(22));
            painter->setPen(AppColors::ink());
            painter->drawText(menu, Qt::AlignCenter, AppIcons::glyph(Icon::MoreVert));
        }
        painter->restore();
    }

private:
    MemberListView* m_view;
};

}  // namespace

MemberListModel::MemberListModel(QObject* parent) : QAbstractListModel(parent) {}

// The generation goes up before any fetch starts, so each fetch carries the number of the rows it
// was made for. The fetches are collected in the loop and started only after the reset has ended:
// a picture that is already there may be delivered at once, and `setPicture` must then find the
// finished rows.
void MemberListModel::set(Session& session, const ChatInfo& chat, bool menus) {
    beginResetModel();
    ++m_generation;
    m_rows.clear();
    QList<std::pair<qint64, std::pair<qint64, qint64>>> pictures;  // member id, (user id, version)
    for (const Member& member : chat.members()) {
        // The values follow the field order of `Row`, so a new field has to be added in the same
        // place here.
        Row row{member, member.name(), member.name(), details::memberLine(member), member.role(), false, 0, {}};
        row.memberId = json::optInt(member.map(), "member_id").value_or(0);
        row.menu = menus && details::hasMemberMenu(chat, member);
        std::optional<qint64> userId = member.userId();
        std::optional<qint64> version = json::optInt(member.map(), "avatar");
        if (member.you()) {
            // My own row: the account's name and picture.
            row.name = QStringLiteral("You");
            row.avatarName = shownAccountName(session);
            userId = session.account().userId();
            const std::optional<Json>& user = session.user();
            version = user ? json::optInt(*user, "avatar") : std::nullopt;
        }
        // Both the user id and the avatar version are needed to ask for a picture; a row lacking
        // either keeps its null image.
        if (userId && version) pictures.append({row.memberId, {*userId, *version}});
        m_rows.append(std::move(row));
    }
    endResetModel();
    for (const auto& [memberId, key] : pictures)
        fetchPicture(QPointer<MemberListModel>(this), m_generation, memberId, session.avatar(key.first, key.second));
}

// A flat list: rows have no children, so a valid parent has to answer 0.
int MemberListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MemberListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const Row& row = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole: return row.name;
    case Qt::AccessibleTextRole: {
        QStringList parts{row.name, row.line, RoleMarker::textFor(row.role)};
        // Empty parts go first, so no stray comma is read out: "Ann" with no line and the role
        // text "Admin" gives "Ann, Admin".
        parts.removeAll(QString());
        return parts.join(QStringLiteral(", "));
    }
    case AvatarNameRole: return row.avatarName;
    case LineRole: return row.line;
    case RoleRole: return row.role;
    case MenuRole: return row.menu;
    case MemberIdRole: return row.memberId;
    case PictureRole: return row.picture;
    default: return {};
    }
}

int MemberListModel::rowOf(qint64 memberId) const {
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].memberId == memberId) return i;
    return -1;
}

// Bytes for an older generation are dropped, since the rows have been replaced while they were
// fetched and the same member may have another picture by now.
void MemberListModel::setPicture(int generation, qint64 memberId, const QByteArray& bytes) {
    if (generation != m_generation || bytes.isEmpty()) return;
    const int row = rowOf(memberId);
    if (row < 0) return;
    // Cropped and scaled to cover the avatar, and never read larger than twice that.
    const int side = MemberListView::kAvatar * 2;
    QImage image = photo_tools::decodeCapped(bytes, 2 * side, photo_tools::kOutsideBytes, photo_tools::kSmallWholePixels);
    if (image.isNull()) return;
    // Expanding makes the shorter edge fit and the longer one stick out, and the copy then cuts
    // the middle. An image of 160 by 100 becomes 128 by 80, and the square is taken from x = (128
    // - 80) / 2 = 24.
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    // The 80 pixels count as 40 logical ones, the avatar's size, and stay sharp on dense screens.
    image.setDevicePixelRatio(2);
    m_rows[row].picture = image;
    emit dataChanged(index(row), index(row), {PictureRole});
}

// The view asks for the height of all its rows and so never scrolls by itself. That is why the
// bars are off, and why a model reset has to call `updateGeometry`, or the layout would keep the
// height of the old rows. Mouse tracking is needed for hover, as move events otherwise come only
// with a button held down.
MemberListView::MemberListView(QWidget* parent) : QListView(parent), m_model(new MemberListModel(this)) {
    setModel(m_model);
    setItemDelegate(new MemberDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setUniformItemSizes(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("Members"));
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
}

// Relative to the viewport. For a first row 320 wide it gives x = 320 - 48 = 272 and y = (56 - 40)
// / 2 = 8. The empty rectangle for an unknown row or one without a menu contains no point, so
// callers can test it without asking first.
QRect MemberListView::menuRect(int row) const {
    const QModelIndex index = m_model->index(row);
    if (!index.isValid() || !index.data(MemberListModel::MenuRole).toBool()) return {};
    const QRect box = visualRect(index);
    return {box.right() + 1 - kMenuSpace, box.top() + (box.height() - kMenu) / 2, kMenu, kMenu};
}

QSize MemberListView::sizeHint() const {
    return {320, int(m_model->rowCount()) * kRowHeight};
}

void MemberListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() &&
        menuRect(index.row()).contains(event->position().toPoint())) {
        const QRect button = menuRect(index.row());
        // The member is a reference into the model's rows, which `set` clears; a receiver that
        // waits for anything has to take a copy. The rectangle is turned into screen coordinates
        // for placing a menu.
        emit optionsRequested(m_model->memberAt(index.row()),
                              QRect(viewport()->mapToGlobal(button.topLeft()), button.size()));
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void MemberListView::mouseMoveEvent(QMouseEvent* event) {
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool overMenu = index.isValid() && menuRect(index.row()).contains(event->position().toPoint());
    viewport()->setCursor(overMenu ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->setToolTip(overMenu ? QStringLiteral("Options for ") + m_model->memberAt(index.row()).name() : QString());
    // The whole viewport is repainted, because the button the pointer has just left must lose its
    // circle as well.
    viewport()->update();
}
