/*
 * Shows the newest position among a set of recordings as an age line, a coordinate line and a Map
 * button. The constructor builds the widgets once and then lets rebuild() fill them, which happens
 * again whenever the book signals a change. Each rebuild that finds a fix also stores its link,
 * and the button opens whichever link is stored at the time of the click.
 */
#include "ui/safety/panic_where_card.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

#include "core/base/clock.h"
#include "core/safety/panic_where.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

// The opener is one static shared by all cards, returned by reference: assigning to the result
// replaces it for the whole process until it is assigned again.
std::function<void(const QUrl&)>& PanicWhereCard::openLink() {
    static std::function<void(const QUrl&)> open = [](const QUrl& link) { QDesktopServices::openUrl(link); };
    return open;
}

PanicWhereCard::PanicWhereCard(PanicWhereBook& book, QStringList recordingIds, QWidget* parent)
    : QWidget(parent), m_book(&book), m_ids(std::move(recordingIds)) {
    setObjectName(QStringLiteral("panic-where"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard(12, this);
    outer->addWidget(card);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 8, 12);
    row->setSpacing(16);
    row->addWidget(new IconView(Icon::LocationOn, 24, &AppColors::danger, card), 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    m_title = new TextLabel(QString(), AppFonts::font(15, QFont::DemiBold), &AppColors::ink, card);
    m_where = new TextLabel(QString(), AppFonts::font(13), &AppColors::muted, card);
    for (TextLabel* label : {m_title, m_where}) {
        label->setTextFormat(Qt::PlainText);
        text->addWidget(label);
    }
    row->addLayout(text, 1);
    auto* map = new TextButton(QStringLiteral("Map"), card);
    map->setObjectName(QStringLiteral("panic-where-map"));
    row->addWidget(map, 0, Qt::AlignVCenter);
    connect(map, &QPushButton::clicked, this, [this] {
        // A default QUrl is invalid, so nothing opens until a fix has supplied a link.
        if (m_link.isValid()) openLink()(m_link);
    });
    connect(&book, &PanicWhereBook::changed, this, &PanicWhereCard::rebuild);
    rebuild();
}

void PanicWhereCard::rebuild() {
    // A destroyed book nulls the pointer and counts as having no fix, which hides the card.
    const std::optional<PanicFix> fix = m_book ? m_book->newest(m_ids) : std::nullopt;
    setVisible(fix.has_value());
    if (!fix) return;
    const auto since = std::chrono::milliseconds(fix->at.msecsTo(Clock::now()));
    m_title->setText(QStringLiteral("Last location: ") + PanicWhereBook::ago(since));
    // Five decimals always, the accuracy in whole metres and only if known: 51.5, -0.12 and 12.6
    // give "51.50000, -0.12000 (within 13 m)".
    QString where = QString::number(fix->lat, 'f', 5) + QStringLiteral(", ") + QString::number(fix->lng, 'f', 5);
    if (fix->acc) where += QStringLiteral(" (within ") + QString::number(std::llround(*fix->acc)) + QStringLiteral(" m)");
    m_where->setText(where);
    m_link = fix->mapLink();
}
