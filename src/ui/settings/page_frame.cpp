/*
 * Supplies the shared parts of the settings pages: a titled page with one scrolling column, tiles
 * and notes that carry an object name, and a helper that folds bursts of state changes into one
 * redraw. A page calls pageFrame() and then lays its rows in the returned layout.
 */
#include "ui/settings/page_frame.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

PageFrame pageFrame(QWidget* page, const QString& title) {
    const BarredPage barred = barredPage(page, title);
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    QScrollArea* scroll = scrollingColumn(column, Narrow::kPage, pagePadding(page, {.bottom = 40, .sides = 0, .top = 8}));
    barred.column->addWidget(scroll, 1);
    return {barred.ground, rows};
}

Tile* keyedTile(Icon icon, const QString& title, const QString& line, const QString& key) {
    auto* tile = new Tile(icon, title, line);
    tile->set(icon, title, line);
    tile->setObjectName(key);
    return tile;
}

QWidget* mutedNote(Icon icon, const QString& text, const QString& key) {
    auto* note = new QWidget;
    note->setObjectName(key);
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(12);
    row->addWidget(new IconView(icon, 20, &AppColors::muted, note), 0, Qt::AlignTop);
    auto* label = new TextLabel(text, AppFonts::font(13), &AppColors::muted, note);
    label->setObjectName(key + QStringLiteral("-text"));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    note->setAccessibleName(text);
    return note;
}

RedrawOnChange::RedrawOnChange(AppState& state, QObject* page, std::function<void()> redraw)
    : QObject(page), m_redraw(std::move(redraw)) {
    connect(&state, &AppState::changed, this, [this] {
        // After a change m_pending goes back to false only through done(), so the redraw callback
        // must call it, or later changes would all stop here. Three changes in one turn start one
        // timer. If the page redraws by itself before the timer fires, the timer finds m_pending
        // false and does nothing.
        if (m_pending) return;
        m_pending = true;
        QTimer::singleShot(0, this, [this] {
            if (m_pending) m_redraw();
        });
    });
}
