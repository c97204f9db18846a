/*
 * Adds a switch to a tile's row and lets the switch alone hold the on/off state. A click on the
 * row is passed on to the switch, whose own click is what goes out as toggledByUser.
 */
#include "ui/kit/switch_tile.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"

SwitchTile::SwitchTile(Icon icon, const QString& title, const QString& line, bool on, QWidget* parent)
    : Tile(icon, title, line, parent) {
    m_switch = new Switch(this);
    m_switch->setChecked(on);
    m_switch->setAccessibleName(title);
    static_cast<QHBoxLayout*>(layout())->addWidget(m_switch, 0, Qt::AlignVCenter);
    // click() rather than setChecked(), so that the switch emits clicked and both ways of tapping
    // end in one signal.
    connect(this, &QAbstractButton::clicked, m_switch, [this] { m_switch->click(); });
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool checked) { emit toggledByUser(checked); });
}

bool SwitchTile::isOn() const { return m_switch->isChecked(); }

void SwitchTile::setOn(bool on) {
    const QSignalBlocker quiet(m_switch);
    m_switch->setChecked(on);
}

void addTrailingIcon(Tile* tile, Icon icon) {
    auto* view = new IconView(icon, 20, &AppColors::muted, tile);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    static_cast<QHBoxLayout*>(tile->layout())->addWidget(view, 0, Qt::AlignVCenter);
}
