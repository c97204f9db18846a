#include "ui/calls/call_pill.h"

#include <QPainter>
#include <QPainterPath>

#include "core/calls/call_engines.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {
constexpr int kIcon = 15;
constexpr int kPad = 8;
constexpr int kGap = 4;
constexpr int kHeight = 24;
// The room to the left of the pill, away from what precedes it in the row.
constexpr int kLead = 6;

QFont pillFont() {
    return AppFonts::font(12.5, QFont::Bold);
}
}  // namespace

LiveCallPill::LiveCallPill(GroupCallManager& engine, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_engine(&engine), m_chatId(chatId) {
    setObjectName(QStringLiteral("live-call-pill"));
    connect(&engine, &GroupCallManager::changed, this, &LiveCallPill::follow);
    // Taps fall through to the chat row around it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    follow();
}

LiveCallPill::LiveCallPill(Session& session, qint64 chatId, QWidget* parent)
    : LiveCallPill(groupCallsFor(session), chatId, parent) {}

void LiveCallPill::follow() {
    const std::optional<GroupCall> call = m_engine ? m_engine->knownCall(m_chatId) : std::nullopt;
    const QString text = call && !call->devices.isEmpty()
                             ? QStringLiteral("Join · %1").arg(call->devices.size())
                             : QString();
    const bool video = call && call->video;
    if (text == m_text && video == m_video) return;
    m_text = text;
    m_video = video;
    setAccessibleName(m_text);
    // Without a call it stays in place but takes no space and paints nothing, so the row around it never has
    // to show it again.
    updateGeometry();
    update();
}

QSize LiveCallPill::sizeHint() const {
    if (m_text.isEmpty()) return {0, 0};
    const int words = QFontMetrics(pillFont()).horizontalAdvance(m_text);
    return {kLead + kPad + kIcon + kGap + words + kPad, kHeight};
}

void LiveCallPill::paintEvent(QPaintEvent*) {
    if (m_text.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill(kLead, (height() - kHeight) / 2.0, width() - kLead, kHeight);
    // The green of taking a call, as on the call screens; readable as small text in both themes.
    QColor soft = AppColors::callAccent();
    soft.setAlphaF(0.15);
    QPainterPath path;
    path.addRoundedRect(pill, 12, 12);
    painter.fillPath(path, soft);
    // Moved toward the text colour as far as small words need on the tinted ground.
    painter.setPen(AppColors::readableOn(AppColors::callAccent(), AppColors::over(soft, AppColors::ground())));
    painter.setFont(AppIcons::font(kIcon));
    const QRectF icon(pill.left() + kPad, pill.top(), kIcon, pill.height());
    painter.drawText(icon, Qt::AlignCenter, AppIcons::glyph(m_video ? Icon::Videocam : Icon::Phone));
    painter.setFont(pillFont());
    painter.drawText(pill.adjusted(kPad + kIcon + kGap, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, m_text);
}

FullScreenCallsTile::FullScreenCallsTile(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("full-screen-calls"));
    hide();
}
