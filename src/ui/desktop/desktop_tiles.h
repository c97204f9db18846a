// The desktop settings at the end of the notification settings: keep running in the tray when the window
// is closed, and start at sign-in (a plain row leading to the system's settings when the program runs from
// a Store package, which manages that itself).
#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class SwitchTile;
class Tile;

class DesktopTiles : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kKeepTitle = "Keep running when the window is closed";
    static constexpr const char* kKeepLine =
        "Quilvaret stays in the tray by the clock, so messages and calls still reach you. Quit from the tray "
        "icon.";
    // Linux words for the start-at-sign-in switch.
    static constexpr const char* kStartTitle = "Start when you sign in";
    static constexpr const char* kStartLine = "Opens in the background, in the tray, when you sign in to your desktop.";
    static constexpr const char* kStoreLine =
        "Quilvaret opens in the background when you sign in to Windows. To change this, go to Windows "
        "Settings > Apps > Startup.";
    static constexpr const char* kStartupPage = "ms-settings:startupapps";

    // The store flag and the opener of the system's settings page are the desktop shell's and the
    // desktop's unless given.
    explicit DesktopTiles(QWidget* parent = nullptr);
    DesktopTiles(bool storePackage, std::function<bool(const QUrl&)> openUrl, QWidget* parent = nullptr);

    // Shows the current values again.
    void redraw();

private:
    SwitchTile* m_keep;
    SwitchTile* m_start = nullptr;
    Tile* m_storeRow = nullptr;
};
