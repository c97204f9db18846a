// A settings tile with a switch at its end: an icon, a title, a line under it and the switch; tapping
// anywhere on the row flips the switch.
#pragma once

#include "ui/kit/controls.h"
#include "ui/kit/tiles.h"

class SwitchTile : public Tile {
    Q_OBJECT
public:
    SwitchTile(Icon icon, const QString& title, const QString& line, bool on, QWidget* parent = nullptr);
    Switch* toggle() const { return m_switch; }
    bool isOn() const;
    // Shows the value without telling anyone.
    void setOn(bool on);

signals:
    // The user flipped the switch.
    void toggledByUser(bool on);

private:
    Switch* m_switch;
};

// Adds a trailing icon (such as "opens outside") to a plain tile.
void addTrailingIcon(Tile* tile, Icon icon);
