// The ring-again picker of the group call screen: a sheet in which the user ticks which members to ring
// again, and the words of the toast that confirms it.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"

class CheckRow;
class FilledButton;

namespace ring_who {
// The ticked members' ids in the order offered, or none when the user cancels.
QCoro::Task<std::optional<QList<qint64>>> pickWhoToRing(QWidget* context, QList<Member> members);
QString ringingWords(int rung, int offered);
// A member's integer "member_id"; 0 when it has none.
qint64 memberIdOf(const Member& member);
}  // namespace ring_who

// The sheet's content: "Ring again" over the tick rows (every member ticked at first), then "Cancel" and
// the ring button. Keyed "ring-who".
class RingWhoSheet : public QWidget {
    Q_OBJECT
public:
    explicit RingWhoSheet(QList<Member> members, QWidget* parent = nullptr);

    QList<qint64> ticked() const;
    FilledButton* ringButton() const { return m_ring; }
    QList<CheckRow*> rows() const { return m_rows; }

signals:
    void cancelled();
    void picked(const QList<qint64>& ids);

private:
    void follow();

    QList<qint64> m_ids;
    QSet<qint64> m_ticked;
    QList<CheckRow*> m_rows;
    FilledButton* m_ring;
};
