// One choice of a list of which exactly one holds: a radio mark, the title (bold while chosen) and a line
// under it. Tapping it emits `clicked`; the screen decides what the choice does.
#pragma once

#include "ui/kit/tiles.h"

class RadioTile : public Tile {
    Q_OBJECT
public:
    RadioTile(const QString& title, const QString& line, bool chosen, QWidget* parent = nullptr);
    bool chosen() const { return m_chosen; }
    void setChosen(bool chosen);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyWeight();
    bool m_chosen = false;
    TextLabel* m_titleLabel = nullptr;
};
