/*
 * Shows the row of status entries, keeps it in step with the session's posts and the mutes, and
 * opens what a tap or long press asks for. StatusStrip::rebuild is the hub: session and mute
 * changes lead to it, and so does the return from a page or sheet. The StatusEntry widgets paint
 * themselves and only report input; the strip answers with the coroutines view, compose and
 * muteMenu. These can outlive the strip, so after a wait they reach it through a QPointer.
 * StatusSection puts a title and a divider around the strip and folds everything away in a low
 * window.
 */
#include "ui/status/status_strip.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/long_press.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/status/status_composer.h"
#include "ui/status/status_viewer.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/status/status_icons.h"
#include "ui/theme/theme.h"

namespace {

// Gap and ring add 5 px on each side of the face, so a 50 px face needs 60 px across.
constexpr double kRingWidth = 2.5;
constexpr double kRingGap = 2.5;
constexpr int kBadge = 16;
constexpr int kLabelGap = 6;
constexpr double kMutedOpacity = 0.45;

// Reads the theme at each call, so a repaint after a theme switch picks the other colour without
// anything to reset.
QColor themed(QRgb light, QRgb dark) { return QColor::fromRgba(AppColors::dark() ? dark : light); }
QColor neutralRing() { return themed(0xFFEFECE6, 0xFF2C2C37); }
QColor pageGround() { return themed(0xFFF6F4EF, 0xFF121217); }
QColor badgeGround() { return themed(0xFF3B3486, 0xFF9C94F0); }

// The name handed to status_face::paint. For the own entry it is the account's display name, or
// "@" and the username when that is unset or empty; the label under the face says "My status"
// either way.
QString faceNameOf(const Session& session, const StatusGroup& entry) {
    if (!entry.mine) return entry.name;
    const auto& display = session.account().displayName();
    if (display && !display->isEmpty()) return *display;
    return QStringLiteral("@") + session.account().username();
}

}  // namespace

// ---- Entries ----

QList<StatusGroup> status_strip::entries(const Session& session, const QSet<QString>& muted, const QDateTime& now) {
    // A post whose "exp" equals this moment is already left out. Comparing text gives time order
    // only while both sides are written in the same ISO form.
    const QString present = payload::isoUtc(now);
    QList<Json> live;
    for (const Json& record : session.statuses())
        if (json::string(record, "exp") > present) live.append(record);
    // Two lists keep the order of groupStatuses within each part: own, A (muted), B comes out as
    // own, B, A. The own entry stays in the first list even if its key is among the muted.
    QList<StatusGroup> shown;
    QList<StatusGroup> quiet;
    for (StatusGroup& group : groupStatuses(session, live)) {
        if (!group.mine && muted.contains(group.key)) quiet.append(std::move(group));
        else shown.append(std::move(group));
    }
    return shown + quiet;
}

// The own entry speaks its number of posts, as in "My status, 3", and ignores the muted flag.
QString status_strip::spokenLabel(const StatusGroup& entry, bool muted) {
    if (entry.mine)
        return entry.posts.isEmpty() ? QStringLiteral("Add a status")
                                     : QStringLiteral("My status, %1").arg(entry.posts.size());
    return QStringLiteral("Status from ") + entry.name + (muted ? QStringLiteral(", muted") : QString());
}

// ---- One entry ----

StatusEntry::StatusEntry(StatusGroup entry, QString faceName, bool muted, QWidget* parent)
    : QAbstractButton(parent), m_entry(std::move(entry)), m_faceName(std::move(faceName)), m_muted(muted) {
    // StatusStrip::entryWidget finds the entry by this name, so the prefix must match the one used
    // there.
    setObjectName(QStringLiteral("status-circle-") + m_entry.key);
    setAccessibleName(status_strip::spokenLabel(m_entry, m_muted));
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clears the pressed state before telling the strip, and leaves a mark in "longPressFired" so
    // that mouseReleaseEvent swallows the release that ends this press. Without the mark, a long
    // press would also count as a click.
    new LongPress(this, [this] {
        m_onBadge = false;
        setDown(false);
        setProperty("longPressFired", true);
        emit longPressed();
    });
}

// 4 px above the ring, the 60 px ring, 6 px to the label, the label's line and 4 px below: 74 px
// plus the line height. faceBox and paintEvent place their parts by the same sums, so they change
// together.
QSize StatusEntry::sizeHint() const {
    const int label = QFontMetrics(AppFonts::font(12)).height();
    return {kWidth, int(kFace + 2 * (kRingGap + kRingWidth)) + 8 + kLabelGap + label};
}

// At the usual width of 72 px the face starts at x 11 and y 9, which leaves 5 px around it for gap
// and ring.
QRectF StatusEntry::faceBox() const {
    const double ring = kRingGap + kRingWidth;
    return QRectF((width() - kFace) / 2.0, 4 + ring, kFace, kFace);
}

// Reaches 2 px past the face at the lower right: with the face at 11 to 61 across, the badge spans
// 47 to 63.
QRectF StatusEntry::badgeBox() const {
    const QRectF face = faceBox();
    return QRectF(face.right() + 2 - kBadge, face.bottom() + 2 - kBadge, kBadge, kBadge);
}

// The accent colour is left for an unmuted contact with something unseen; own, muted and fully
// seen entries share the neutral ring.
QColor StatusEntry::ringColour() const {
    if (m_entry.posts.isEmpty()) return Qt::transparent;
    if (m_entry.mine || m_muted || m_entry.allSeen()) return neutralRing();
    return AppColors::secondary();
}

void StatusEntry::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so wash, ring, face and name all fade together.
    if (m_muted) painter.setOpacity(kMutedOpacity);
    if (m_hover || isDown()) {
        QPainterPath ink;
        ink.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
        QColor wash = AppColors::ink();
        wash.setAlphaF(isDown() ? 0.10 : 0.05);
        painter.fillPath(ink, wash);
    }
    const QRectF face = faceBox();
    const QColor ring = ringColour();
    if (ring.alpha() > 0) {
        // The pen is centred on the ellipse, so growing by 3.75 px puts the stroke between 2.5 and
        // 5 px outside the face.
        const double grow = kRingGap + kRingWidth / 2;
        painter.setPen(QPen(ring, kRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(face.adjusted(-grow, -grow, grow, grow));
    }
    // Passes the last post of the group, or null when there is none; the pointer leads into
    // m_entry and holds only for this call.
    status_face::paint(painter, face, m_entry.posts.isEmpty() ? nullptr : &m_entry.posts.last(), m_entry.mine,
                       m_faceName);
    if (m_entry.mine) {
        const QRectF badge = badgeBox();
        // The ellipse is 1 px larger than the badge and the pen 2 px wide, so the page's colour
        // forms a rim from 0 to 2 px outside the badge and parts it from the face and ring.
        painter.setPen(QPen(pageGround(), 2));
        painter.setBrush(badgeGround());
        painter.drawEllipse(badge.adjusted(-1, -1, 1, 1));
        painter.setFont(AppIcons::font(13));
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, AppIcons::glyph(Icon::Add));
    }
    const QFont font = AppFonts::font(12);
    painter.setFont(font);
    painter.setPen(AppColors::ink());
    const QString label = m_entry.mine ? QStringLiteral("My status") : m_entry.name;
    // Keeps 2 px free on both sides, so at 72 px a name is cut with an ellipsis beyond 68 px.
    const QRectF text(2, face.bottom() + kRingGap + kRingWidth + kLabelGap, width() - 4,
                      QFontMetrics(font).height());
    painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                     QFontMetrics(font).elidedText(label, Qt::ElideRight, int(text.width())));
}

// Starts each press afresh: a mark left by an earlier long press would otherwise swallow this
// one's release. The badge answers 4 px beyond its edge, a 24 px square for a 16 px badge.
void StatusEntry::mousePressEvent(QMouseEvent* event) {
    setProperty("longPressFired", false);
    m_onBadge = m_entry.mine && badgeBox().adjusted(-4, -4, 4, 4).contains(event->position());
    QAbstractButton::mousePressEvent(event);
}

// Sorts the release into three cases: the end of a long press does nothing more, a press and
// release both on the badge emits badgeClicked, and the rest goes to the base class, which may
// emit clicked. The first two skip the base class so that no click follows, and therefore have to
// lift the button themselves.
void StatusEntry::mouseReleaseEvent(QMouseEvent* event) {
    if (property("longPressFired").toBool()) {
        setProperty("longPressFired", false);
        setDown(false);
        event->accept();
        return;
    }
    if (m_onBadge && badgeBox().adjusted(-4, -4, 4, 4).contains(event->position())) {
        m_onBadge = false;
        setDown(false);
        event->accept();
        emit badgeClicked();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void StatusEntry::contextMenuEvent(QContextMenuEvent* event) {
    // The desktop's way of asking for more: the same as a long press.
    event->accept();
    emit longPressed();
}

void StatusEntry::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void StatusEntry::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- The row ----

StatusStrip::StatusStrip(Session& session, QWidget* parent)
    : QWidget(parent), m_session(&session), m_scroll(new QScrollArea(this)), m_row(new QWidget) {
    setObjectName(QStringLiteral("status-strip"));
    // Shared by all strips and filled only while empty, so a function put there before the first
    // strip is built stays in use.
    if (!viewer) viewer = [](Session& shown, const StatusGroup& entry) -> QWidget* { return new StatusViewer(shown, entry); };
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_row->setAutoFillBackground(false);
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(8, 0, 8, 0);
    m_rowLayout->setSpacing(4);
    // The stretch must remain the last item: it pushes the entries to the left, and rebuild
    // inserts in front of it.
    m_rowLayout->addStretch(1);
    // The scroll area takes ownership of m_row, which was made without a parent. The layout has to
    // be set on it before this call.
    m_scroll->setWidget(m_row);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_scroll);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(StatusMutes::of(session), &StatusMutes::changed, this, &StatusStrip::rebuild);
    connect(&session, &Session::changed, this, &StatusStrip::rebuild);
    Theme::follow(this, [this] { update(); });
    rebuild();
}

// At font scale 1 the floor is 76 + 20 = 96 px, at 1.5 it is 106 px; a taller row wins, with 4 px
// to spare.
QSize StatusStrip::sizeHint() const {
    const int height = std::max(96, 76 + int(20 * AppFonts::scale()));
    return {StatusEntry::kWidth * 4, std::max(height, m_row->sizeHint().height() + 4)};
}

// Children come in the order they were created, which is the order of m_groups; rebuild relies on
// this when it compares the two by index.
QList<StatusEntry*> StatusStrip::entryWidgets() const {
    return m_row->findChildren<StatusEntry*>(Qt::FindDirectChildrenOnly);
}

StatusEntry* StatusStrip::entryWidget(const QString& key) const {
    return m_row->findChild<StatusEntry*>(QStringLiteral("status-circle-") + key, Qt::FindDirectChildrenOnly);
}

// Recomputes the groups and replaces all the widgets if a key, the posts, the order or a muted
// state differs. When nothing does, it returns early, so frequent session changes don't disturb a
// hover or a press in progress.
void StatusStrip::rebuild() {
    if (!m_session) return;
    Session& session = *m_session;
    const QSet<QString>& muted = StatusMutes::of(session)->keys();
    QList<StatusGroup> groups = status_strip::entries(session, muted, Clock::now());
    // The same entries in the same states keep their widgets.
    bool same = groups.size() == m_groups.size();
    for (int i = 0; same && i < groups.size(); ++i)
        same = groups[i].key == m_groups[i].key && groups[i].posts == m_groups[i].posts &&
               entryWidgets().value(i) && entryWidgets()[i]->muted() == muted.contains(groups[i].key);
    if (same) return;
    m_groups = std::move(groups);
    // Taking the parent away removes the old entries from entryWidgets at once, while the deletion
    // waits for the event loop in case a call from one of them is still on the stack.
    for (StatusEntry* old : entryWidgets()) old->deleteLater(), old->setParent(nullptr);
    QPointer<StatusStrip> self(this);
    for (const StatusGroup& group : m_groups) {
        auto* entry = new StatusEntry(group, faceNameOf(session, group), !group.mine && muted.contains(group.key),
                                      m_row);
        // The last position belongs to the stretch, so the first entry goes in at 0, the second at
        // 1.
        m_rowLayout->insertWidget(m_rowLayout->count() - 1, entry);
        entry->show();
        // The handlers keep their own copy of the group, and the coroutines take it by value. A
        // rebuild during the wait may delete the entry and replace m_groups without touching what
        // the coroutine works on.
        connect(entry, &QAbstractButton::clicked, this,
                [self, group] { if (self) runDetached(self->view(group), "status"); });
        connect(entry, &StatusEntry::badgeClicked, this,
                [self] { if (self) runDetached(self->compose(), "status"); });
        connect(entry, &StatusEntry::longPressed, this, [self, group] {
            if (!self) return;
            if (group.mine) runDetached(self->compose(), "status");
            else runDetached(self->muteMenu(group), "status");
        });
    }
    m_row->updateGeometry();
    updateGeometry();
}

// Opens the viewer for an entry with posts, or the composer for the own entry without any. It
// rebuilds on return, since posts may have expired meanwhile.
QCoro::Task<void> StatusStrip::view(StatusGroup entry) {
    if (entry.mine && entry.posts.isEmpty()) {
        co_await compose();
        co_return;
    }
    Navigator* navigator = Navigator::root(this);
    if (!navigator || !m_session || !viewer) co_return;
    QWidget* page = viewer(*m_session, entry);
    if (!page) co_return;
    // Taken before the wait, because afterwards "this" may be gone and only self can tell.
    QPointer<StatusStrip> self(this);
    const QString route = QStringLiteral("status-viewer");
    co_await navigator->pushForResult(page, route, RouteKind::FullscreenDialog);
    if (self) self->rebuild();
}

QCoro::Task<void> StatusStrip::compose() {
    Navigator* navigator = Navigator::root(this);
    if (!navigator || !m_session) co_return;
    QPointer<StatusStrip> self(this);
    auto* composer = new StatusComposer(*m_session);
    composer->setOpener(this);
    const QString route = QStringLiteral("status-composer");
    co_await navigator->pushForResult(composer, route, RouteKind::FullscreenDialog);
    if (self) self->rebuild();
}

QCoro::Task<void> StatusStrip::muteMenu(StatusGroup entry) {
    if (!m_session) co_return;
    QPointer<Session> session = m_session;
    // Read once, before the sheet opens, so that the wording of the row and the value stored
    // afterwards agree even if the mutes change in between.
    const bool wasMuted = StatusMutes::of(*session)->keys().contains(entry.key);
    QPointer<StatusStrip> self(this);
    const QString name = entry.name;
    RowBuilder rows = [name, wasMuted](std::function<void(QVariant)> close) {
        auto* tile = wasMuted
                         ? new Tile(status_icons::kBell, QStringLiteral("Unmute ") + name +
                                                                   QStringLiteral("'s status"),
                                    QStringLiteral("Their updates show in the row as normal again."))
                         : new Tile(Icon::NotificationsOff,
                                    QStringLiteral("Mute ") + name + QStringLiteral("'s status"),
                                    QStringLiteral("Their updates move to the end of the row, greyed out. "
                                                   "They aren't told."));
        tile->setObjectName(QStringLiteral("status-mute"));
        QObject::connect(tile, &QAbstractButton::clicked, tile, [close] { close(true); });
        return QList<QWidget*>{tile};
    };
    const QVariant answer = co_await showRowSheet(this, std::move(rows));
    const QString key = entry.key;
    // Needs a true answer and a living session, but not the strip: the choice is still stored when
    // the row has gone meanwhile, which is why the session has its own QPointer here.
    if (answer.toBool() && session) co_await StatusMutes::set(*session, key, !wasMuted);
    if (self) self->rebuild();
}

// ---- The section ----

StatusSection::StatusSection(Session& session, QWidget* parent)
    : QWidget(parent), m_strip(new StatusStrip(session, this)) {
    setObjectName(QStringLiteral("status-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(4);
    auto* title = new TextLabel(QStringLiteral("Status"), AppFonts::font(15, QFont::Bold), &AppColors::ink, this);
    title->setContentsMargins(16, 0, 16, 0);
    column->addWidget(title);
    column->addWidget(m_strip);
    auto* divider = new Divider(this);
    column->addWidget(divider);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Looks up the window at each show, as the section may have been placed in another one since. The
// filter moves along, so that resizes of the former window no longer count.
void StatusSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWidget* window = this->window();
    if (window != m_window) {
        if (m_window) m_window->removeEventFilter(this);
        m_window = window;
        if (window && window != this) window->installEventFilter(this);
    }
    fitWindow();
}

bool StatusSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Resize) fitWindow();
    return QWidget::eventFilter(watched, event);
}

// Hides the children and caps the height at 0 rather than hiding the section itself. A window of
// 500 px still shows the row, one of 499 px doesn't; with no window known yet there counts as
// being room.
void StatusSection::fitWindow() {
    const bool room = !m_window || m_window->height() >= kMinWindowHeight;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setVisible(room);
    setMaximumHeight(room ? QWIDGETSIZE_MAX : 0);
}
