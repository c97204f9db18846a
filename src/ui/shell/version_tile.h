// The settings tile naming the running version: it offers the release on offer, or checks on demand.
#pragma once

#include "ui/kit/tiles.h"

class AppState;

class VersionTile : public Tile {
    Q_OBJECT
public:
    explicit VersionTile(AppState& state, QWidget* parent = nullptr);

    // "Version 1.0.42 (build 306)"
    static QString titleText();

private:
    void rebuild();
    void tapped();

    AppState& m_state;
};
