#include "ui/calls/ring_who.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/json.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace ring_who {

qint64 memberIdOf(const Member& member) {
    return json::optInt(member.map(), "member_id").value_or(0);
}

QString ringingWords(int rung, int offered) {
    if (rung >= offered) return QStringLiteral("Ringing everyone not in the call");
    return QStringLiteral("Ringing %1 %2").arg(rung).arg(rung == 1 ? QStringLiteral("person") : QStringLiteral("people"));
}

QCoro::Task<std::optional<QList<qint64>>> pickWhoToRing(QWidget* context, QList<Member> members) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* sheet = new RingWhoSheet(std::move(members));
    sheet->setProperty("sheetMaxHeight", 0.75);
    QPointer<RingWhoSheet> guard(sheet);
    QObject::connect(sheet, &RingWhoSheet::cancelled, sheet, [guard] {
        if (guard) Navigator::closeRouteOf(guard, QVariant());
    });
    QObject::connect(sheet, &RingWhoSheet::picked, sheet, [guard](const QList<qint64>& ids) {
        if (guard) Navigator::closeRouteOf(guard, QVariant::fromValue(ids));
    });
    QCoro::Task<QVariant> showing = root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("ring-who"));
    const QVariant result = co_await showing;
    if (!result.isValid()) co_return std::nullopt;
    co_return result.value<QList<qint64>>();
}

}  // namespace ring_who

RingWhoSheet::RingWhoSheet(QList<Member> members, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ring-who"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 12);
    column->setSpacing(8);
    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(20, 4, 20, 4);
    headerColumn->setSpacing(2);
    headerColumn->addWidget(new TextLabel(QStringLiteral("Ring again"), AppFonts::mediumTitle(), &AppColors::ink));
    headerColumn->addWidget(
        new TextLabel(QStringLiteral("Only the people you tick are rung."), AppFonts::small(), &AppColors::muted));
    column->addWidget(header);

    auto* list = new QWidget;
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(8, 0, 8, 0);
    listColumn->setSpacing(0);
    for (const Member& member : members) {
        const qint64 id = ring_who::memberIdOf(member);
        m_ids.append(id);
        m_ticked.insert(id);
        auto* row = new CheckRow(member.name());
        row->setObjectName(QStringLiteral("ring-who-%1").arg(id));
        row->setChecked(true);
        connect(row, &QAbstractButton::toggled, this, [this, id](bool on) {
            if (on)
                m_ticked.insert(id);
            else
                m_ticked.remove(id);
            follow();
        });
        m_rows.append(row);
        listColumn->addWidget(row);
    }
    listColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("ring-who-list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(16, 0, 16, 0);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("ring-who-cancel"));
    connect(cancel, &QPushButton::clicked, this, &RingWhoSheet::cancelled);
    m_ring = new FilledButton(QStringLiteral("Ring everyone"));
    m_ring->setObjectName(QStringLiteral("ring-who-ring"));
    connect(m_ring, &QPushButton::clicked, this, [this] { emit picked(ticked()); });
    bottom->addWidget(cancel);
    bottom->addStretch(1);
    bottom->addWidget(m_ring);
    column->addLayout(bottom);
    follow();
}

QList<qint64> RingWhoSheet::ticked() const {
    QList<qint64> ids;
    for (qint64 id : m_ids)
        if (m_ticked.contains(id)) ids.append(id);
    return ids;
}

void RingWhoSheet::follow() {
    const qsizetype count = ticked().size();
    m_ring->setText(count == m_ids.size() ? QStringLiteral("Ring everyone") : QStringLiteral("Ring %1").arg(count));
    m_ring->setEnabled(count > 0);
}
