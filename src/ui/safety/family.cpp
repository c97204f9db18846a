/*
 * Draws the family badge and runs the switch that makes a chat a family group or an ordinary one.
 * A flip by the user starts change(), which records the wanted value in FamilyChanges, sends the
 * request and then drops the record. Each step emits changed, and the switches for that chat
 * refresh from the record or, without one, from the session. As the record lives outside the
 * widgets, a switch built anew during a request still shows the pending value.
 */
#include "ui/safety/family.h"

#include <QPainter>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/models.h"
#include "core/safety/family_group.h"
#include "core/session/session.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

QColor familyColour() {
    return AppColors::pick(0xFF3B3486, 0xFF9C94F0);
}

namespace family_switch {

void install() {
    // The switch is made without a parent, so the hook's caller has to place it in a widget or
    // delete it.
    ChatInfoHooks::familySwitch = [](Session& session, const ChatInfo& chat) -> QWidget* {
        return new FamilySwitch(session, chat);
    };
}

}  // namespace family_switch

// ---- The badge ----

namespace {

constexpr int kBadgeIcon = 14;
const QString kFamilyWord = QStringLiteral("Family");

QFont badgeFont() {
    return AppFonts::font(12, QFont::Bold);
}

}  // namespace

FamilyBadge::FamilyBadge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("family-badge"));
    setAccessibleName(kFamilyWord);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize FamilyBadge::sizeHint() const {
    const QFontMetrics metrics(badgeFont());
    // Left margin 8, icon 14, gap 4, the word, right margin 10: a word 40 wide gives 76.
    // paintEvent repeats the 8 and the 4, so they must change together.
    return {8 + kBadgeIcon + 4 + metrics.horizontalAdvance(kFamilyWord) + 10, 22};
}

void FamilyBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = familyColour();
    QColor tint = ink;
    tint.setAlphaF(0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    painter.setPen(ink);
    painter.setFont(AppIcons::font(kBadgeIcon));
    const QRectF icon(8, (height() - kBadgeIcon) / 2.0, kBadgeIcon, kBadgeIcon);
    painter.drawText(icon, Qt::AlignCenter, AppIcons::glyph(Icon::FamilyRestroom));
    painter.setFont(badgeFont());
    painter.drawText(QRectF(icon.right() + 4, 0, width() - icon.right() - 4, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     kFamilyWord);
}

// ---- The switch ----

FamilyChanges& FamilyChanges::instance() {
    static FamilyChanges changes;
    return changes;
}

// Stores the wanted value, or removes the entry for nullopt. The signal comes after the map is
// updated because the slots read pending() again.
void FamilyChanges::set(qint64 chatId, std::optional<bool> value) {
    if (value) {
        m_pending.insert(chatId, *value);
    } else {
        m_pending.remove(chatId);
    }
    emit changed(chatId);
}

FamilySwitch::FamilySwitch(Session& session, const ChatInfo& chat, QWidget* parent)
    : SwitchTile(Icon::FamilyRestroom, QStringLiteral("Family group"),
                 QStringLiteral("Up to 20 people. Live location here runs until each person pauses it."), chat.family(),
                 parent),
      m_session(&session), m_chatId(chat.id().value_or(0)) {
    setObjectName(QStringLiteral("family-switch"));
    connect(this, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(change(on), "family"); });
    connect(&session, &Session::changed, this, &FamilySwitch::refresh);
    connect(&FamilyChanges::instance(), &FamilyChanges::changed, this, [this](qint64 chatId) {
        if (chatId == m_chatId) refresh();
    });
    refresh();
}

// A pending value wins over the session's, which may still be the old one, and locks the switch
// until the request ends. With no session or no such chat it shows off.
void FamilySwitch::refresh() {
    const std::optional<bool> under = FamilyChanges::instance().pending(m_chatId);
    bool value = false;
    if (under) {
        value = *under;
    } else if (m_session) {
        const std::optional<ChatInfo> chat = m_session->chatById(m_chatId);
        value = chat && chat->family();
    }
    setOn(value);
    setEnabled(!under);
    toggle()->setEnabled(!under);
}

QCoro::Task<void> FamilySwitch::change(bool family) {
    QPointer<FamilySwitch> self(this);
    const qint64 chatId = m_chatId;
    // The toast shows over the page that holds the switch now, which the page may have made again.
    QPointer<QWidget> page = window();
    // One request per chat at a time: a second one would overwrite the pending value, and
    // whichever ended first would remove it for both.
    if (FamilyChanges::instance().pending(chatId) || !m_session) co_return;
    if (family) {
        const std::optional<ChatInfo> chat = m_session->chatById(chatId);
        const qint64 count = chat ? json::optInt(chat->row(), "member_count").value_or(0) : 0;
        // Checked only when turning on. Exactly kMostPeople is allowed, and an unknown count is
        // taken as 0 and passes.
        if (count > FamilyGroup::kMostPeople) {
            toast(this, QStringLiteral("A family group can have up to ") + QString::number(FamilyGroup::kMostPeople) +
                            QStringLiteral(" people. This one has ") + QString::number(count) +
                            QStringLiteral(": remove some first."));
            // The user's flip has already moved the switch; with nothing pending, this puts it
            // back to the session's value.
            refresh();
            co_return;
        }
    }
    FamilyChanges::instance().set(chatId, family);
    try {
        QCoro::Task<void> setting = FamilyGroup::setFamily(*m_session, chatId, family);
        co_await std::move(setting);
    } catch (const std::exception& error) {
        // The switch may be gone after the wait, so the toast falls back to the window taken at
        // the start, and is dropped if that is gone too.
        QWidget* context = self ? static_cast<QWidget*>(self.data()) : page.data();
        if (context) toast(context, problems::errorText(error));
    }
    // Reached after success and after a caught error alike, or the switch would stay locked. It
    // uses the local chatId, as this object may no longer exist; after a failure the refresh
    // returns to the session's value.
    FamilyChanges::instance().set(chatId, std::nullopt);
}
