// The runner of the desktop channel on Linux, over the program's own main window (there is no native
// runner here): showing and drawing attention, quitting, keeping running in the tray when the window is
// closed (kept in a small settings file), starting at sign-in through the XDG autostart entry, the
// launcher's count for the taskbar overlay, and the clipboard's files and picture. It tells the program
// "visible" whenever the window is shown or hidden.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "platform/desktop_channel.h"

class QtDesktopChannel : public QObject, public DesktopChannel {
    Q_OBJECT
public:
    struct Options {
        // The settings file; by default "desktop.ini" in the program's configuration folder.
        QString settingsPath;
        // The program the autostart entry starts; by default this executable.
        QString program;
        // Whether a tray shows the icon; without one, closing the window ends the program.
        std::function<bool()> trayAvailable;
        // Ends the program; by default the application's quit.
        std::function<void()> quitProgram;
    };

    QtDesktopChannel(QWidget* window, Options options = {}, QObject* parent = nullptr);
    ~QtDesktopChannel() override;

    QCoro::Task<QVariant> invoke(QString method, QVariant arguments) override;

    bool keepRunning() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showWindow(bool attention);

    QPointer<QWidget> m_window;
    Options m_options;
};
