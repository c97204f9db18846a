// The frame of the settings' own screens: the bar with the title and, under it, one scrolling column at
// most 640 wide with the page padding, whose rows the screen lays again at every redraw.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "ui/kit/page_elements.h"
#include "ui/theme/app_icons.h"

class AppState;
class GroundPage;
class Tile;
class QVBoxLayout;
class QWidget;

struct PageFrame {
    GroundPage* ground = nullptr;
    QVBoxLayout* rows = nullptr;
};
PageFrame pageFrame(QWidget* page, const QString& title);


// A tile keyed key whose line shows only when it is not empty.
Tile* keyedTile(Icon icon, const QString& title, const QString& line, const QString& key);
// A muted note with an icon before it, keyed key (no tap).
QWidget* mutedNote(Icon icon, const QString& text, const QString& key);

// Redraws a page once per turn of the event loop after the app state told its listeners, however often
// it told them in that turn; the page calls done() whenever it redraws of its own accord.
class RedrawOnChange : public QObject {
public:
    RedrawOnChange(AppState& state, QObject* page, std::function<void()> redraw);
    void done() { m_pending = false; }

private:
    std::function<void()> m_redraw;
    bool m_pending = false;
};
