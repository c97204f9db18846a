// The family group's own pieces of the chat details: the "Family group" switch of a group's owner and
// admins, the "Family" badge beside my role, and the family colour that every family view draws in.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "ui/kit/switch_tile.h"

class ChatInfo;
class Session;

// The family colour of the current theme.
QColor familyColour();

namespace family_switch {
// Makes the chat details show the switch.
void install();
}  // namespace family_switch

// "Family": the family icon and the word on a faint rounded tint of the family colour.
class FamilyBadge : public QWidget {
    Q_OBJECT
public:
    explicit FamilyBadge(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The changes under way, by chat: the details page makes its rows again whenever the session changes, also
// while a change runs, and every row of the chat shows the value being set.
class FamilyChanges : public QObject {
    Q_OBJECT
public:
    static FamilyChanges& instance();
    std::optional<bool> pending(qint64 chatId) const { return m_pending.contains(chatId) ? std::optional<bool>(m_pending.value(chatId)) : std::nullopt; }
    void set(qint64 chatId, std::optional<bool> value);

signals:
    void changed(qint64 chatId);

private:
    QHash<qint64, bool> m_pending;
};

// The "Family group" switch row of a group.
class FamilySwitch : public SwitchTile {
    Q_OBJECT
public:
    FamilySwitch(Session& session, const ChatInfo& chat, QWidget* parent = nullptr);
    // Turns the group into a family group or back, as flipping the switch does.
    QCoro::Task<void> change(bool family);

private:
    void refresh();

    QPointer<Session> m_session;
    qint64 m_chatId;
};
