#include "ui/calls/group_ring_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/bug_report.h"
#include "core/base/console.h"
#include "core/calls/group_call_manager.h"
#include "core/session/session.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/group_call_screen.h"
#include "ui/kit/avatars.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

QColor white() {
    return QColor(Qt::white);
}
QColor softWhite() {
    return QColor::fromRgba(0xCCFFFFFF);
}

}  // namespace

GroupRingScreen::GroupRingScreen(Session& session, GroupCallManager& calls, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_calls(&calls), m_chatId(chatId) {
    setObjectName(QStringLiteral("group-ring-screen"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("group-ring-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    BugButtonHidden::add();
    connect(&calls, &GroupCallManager::changed, this, &GroupRingScreen::changed);
    rebuild();
}

GroupRingScreen::~GroupRingScreen() {
    if (m_calls) disconnect(m_calls, nullptr, this, nullptr);
    BugButtonHidden::remove();
}

void GroupRingScreen::changed() {
    if (m_closed || !m_calls) return;
    const std::optional<GroupCall>& ringing = m_calls->ringing();
    if (!ringing || ringing->chatId != m_chatId) {
        m_closed = true;
        pop();
        return;
    }
    m_builtFor = -1;
    rebuild();
}

void GroupRingScreen::pop() {
    Navigator* navigator = Navigator::of(this);
    Route* route = navigator ? navigator->routeOf(this) : nullptr;
    if (route && route->isActive()) navigator->close(route, {});
}

void GroupRingScreen::join() {
    if (!m_calls) return;
    m_closed = true;
    const std::optional<GroupCall> ringing = m_calls->ringing();
    m_calls->stopRinging();
    Navigator* navigator = Navigator::of(this);
    Route* route = navigator ? navigator->routeOf(this) : nullptr;
    if (!ringing || !m_session || !navigator || !route || !route->isActive()) {
        pop();
        return;
    }
    runDetached(m_calls->join(*ringing), "group call");
    navigator->replace(route, new GroupCallScreen(*m_session, *m_calls, ringing->chatId),
                       QStringLiteral("group-call"), RouteKind::FullscreenDialog);
}

void GroupRingScreen::decline() {
    if (!m_calls) return;
    m_closed = true;
    m_calls->decline();
    pop();
}

void GroupRingScreen::resizeEvent(QResizeEvent*) {
    m_scroll->setGeometry(rect());
    if (m_content) m_content->setMinimumHeight(m_scroll->viewport()->height());
    const int wanted = height() >= kTallFrom ? 1 : 0;
    if (wanted != m_builtFor) rebuild();
}

void GroupRingScreen::rebuild() {
    if (!m_calls) return;
    const bool tall = height() >= kTallFrom;
    m_builtFor = tall ? 1 : 0;
    const std::optional<GroupCall>& ringing = m_calls->ringing();
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(m_chatId) : std::nullopt;
    const QString name = chat ? chat->name() : QStringLiteral("Group");
    const bool video = ringing && ringing->video;

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 40);
    column->setSpacing(0);
    column->addStretch(1);
    auto* avatar = new Avatar(name, tall ? 96 : 64, true);
    avatar->setObjectName(QStringLiteral("group-ring-avatar"));
    column->addWidget(avatar, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    auto* title = new TextLabel(name, AppFonts::withEmoji(AppFonts::font(26, QFont::Bold)), &white);
    title->setObjectName(QStringLiteral("group-ring-name"));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    // At most two lines: longer names end in an ellipsis.
    const QFontMetrics metrics(title->font());
    const int across = std::max(120, width() - 48);
    QString shown = name;
    if (metrics.boundingRect(QRect(0, 0, across, 10000), Qt::TextWordWrap, name).height() > 2 * metrics.lineSpacing()) {
        const QString first = metrics.elidedText(name, Qt::ElideRight, across * 2 - metrics.averageCharWidth() * 4);
        shown = first;
    }
    title->setText(shown);
    title->setToolTip(name);
    column->addWidget(title);
    column->addSpacing(8);
    auto* kind = new TextLabel(QStringLiteral("Incoming group %1 call").arg(video ? QStringLiteral("video") : QStringLiteral("voice")),
                               AppFonts::font(16), &softWhite);
    kind->setObjectName(QStringLiteral("group-ring-kind"));
    kind->setAlignment(Qt::AlignHCenter);
    column->addWidget(kind);
    if (ringing && !ringing->devices.isEmpty()) {
        column->addSpacing(6);
        auto* count = new TextLabel(QStringLiteral("%1 in the call").arg(ringing->devices.size()), AppFonts::font(14), &softWhite);
        count->setObjectName(QStringLiteral("group-ring-count"));
        count->setAlignment(Qt::AlignHCenter);
        column->addWidget(count);
    }
    column->addStretch(1);
    column->addSpacing(32);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    QPointer<GroupRingScreen> self(this);
    auto* no = new CallRound(Icon::CallEnd, QStringLiteral("Decline"), CallRound::Disc::red, [self] {
        if (self) self->decline();
    });
    no->setObjectName(QStringLiteral("group-ring-decline"));
    no->setDiscSize(72, 34);
    auto* yes = new CallRound(video ? Icon::Videocam : Icon::Phone, QStringLiteral("Join"), CallRound::Disc::accent, [self] {
        if (self) self->join();
    });
    yes->setObjectName(QStringLiteral("group-ring-join"));
    yes->setDiscSize(72, 34);
    buttons->addStretch(1);
    buttons->addWidget(no);
    buttons->addStretch(1);
    buttons->addWidget(yes);
    buttons->addStretch(1);
    column->addLayout(buttons);

    delete m_scroll->takeWidget();
    m_content = content;
    m_scroll->setWidget(content);
    content->setAutoFillBackground(false);  // the page's ground shows through
    content->setMinimumHeight(m_scroll->viewport()->height());
}

void GroupRingScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::callGround());
}
