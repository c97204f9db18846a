// The program's side of the desktop channel "quilvaret/desktop": the window's settings (keep running in
// the tray, start at sign-in) and hidden flag, showing the window, drawing attention, quitting, the
// taskbar overlay and the clipboard's files and picture. Every method is static: there is one window.
// No failure of the channel reaches a caller: it is printed as "desktop window: <error>" and counts as
// no answer.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "platform/desktop_channel.h"

// Tells its listeners when the window's hidden flag changed.
class DesktopWindowSignals : public QObject {
    Q_OBJECT
signals:
    void hiddenChanged(bool hidden);
};

class DesktopWindow {
public:
    // The runner; none means every call fails (and is printed).
    static void setChannel(std::shared_ptr<DesktopChannel> channel);

    // Registers the handler of the runner's calls, then takes over the runner's "state".
    static QCoro::Task<void> init();
    static QCoro::Task<void> show();
    static QCoro::Task<void> attention();
    static QCoro::Task<void> quit();
    // The taskbar overlay: an ICO file (none removes it), its accessible label and the count it shows,
    // for launchers that draw a number of their own.
    static QCoro::Task<void> overlay(std::optional<QString> path, QString label, int count);
    static QCoro::Task<void> setKeepRunning(bool on);
    static QCoro::Task<void> setStartWithWindows(bool on);
    static QCoro::Task<QStringList> clipboardFiles();
    static QCoro::Task<std::optional<QByteArray>> clipboardImage();

    static bool keepRunning() { return keepRunning_; }
    static bool startWithWindows() { return startWithWindows_; }
    static bool hidden() { return hiddenNow_; }
    static DesktopWindowSignals& notifier();
    // Every change of the program's lifecycle, by name ("resumed", "inactive", "hidden", ...); "resumed"
    // shows the window is not hidden.
    static void lifecycle(const QString& state);

    // Back to a fresh process's values, without a channel; for tests.
    static void resetForTests();

private:
    static QCoro::Task<QVariant> ask(QString method, QVariant arguments);
    static void setHidden(bool hidden);

    static inline std::shared_ptr<DesktopChannel> channel_;
    // Until the runner says otherwise: keep running, no start at sign-in.
    static inline bool keepRunning_ = true;
    static inline bool startWithWindows_ = false;
    static inline bool hiddenNow_ = false;
};
