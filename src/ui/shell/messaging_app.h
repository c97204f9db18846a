// The program's window and the root of its screen tree. It shows the first page the application state
// asks for (rebuilt after every change of the state), keeps the page stack above it, applies the
// brightness and the text size, lays the lock screen over everything while the program is locked, hides
// the content behind a privacy cover while the window is away, and turns the window's lifecycle into the
// state's presence, relock and check duties. Escape closes the page in front.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/kit/app_lifecycle.h"
#include "ui/shell/root_pages.h"

class AppState;
class BackToCallBar;
class BugOverlay;
class CallRoutes;
class ConnectingCover;
class DesktopBrightness;
class FocusBlur;
class Navigator;
class StoreUpdateOverlay;

class MessagingApp : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kLockTitle = "Quilvaret is locked";

    // Empty makers of pages get their placeholders.
    MessagingApp(AppState& state, RootPages pages, QWidget* parent = nullptr);
    ~MessagingApp() override;

    Navigator* navigator() const { return m_navigator; }
    CallRoutes* callRoutes() const { return m_routes; }
    BugOverlay* bugButton() const { return m_bug; }
    BioTrigger* bioTrigger() const { return m_bioTrigger; }
    AppLifecycle* lifecycle() const { return m_lifecycle; }

    FirstPage firstPage() const { return m_first.page; }
    // The page shown at the bottom of the stack now.
    QWidget* firstPageWidget() const;
    // The lock screen covers the program: it is locked, an account is active and no recovery words wait.
    bool locked() const;
    // The privacy cover is up.
    bool covered() const { return m_covered; }
    // A call page or the connecting cover is in front of the lock screen.
    bool callOverLock() const { return m_callOverLock; }
    bool callSeenWhileLocked() const { return m_callSeenWhileLocked; }
    const std::optional<QDateTime>& awaySince() const { return m_awaySince; }

    // "small" 0.9, "large" 1.15, anything else 1; unless 1, times the platform's text scale and kept
    // within 0.8 … 3.0.
    static qreal textScale(const QString& textSize, qreal platformScale);

    // The window's lifecycle moved on (also called by the lifecycle watcher).
    void lifecycleChanged(LifecycleState state);
    // The desktop's brightness changed; followed while the appearance is "system".
    void platformBrightnessChanged(bool dark);
    // Pops the page in front when the program is unlocked (or a popup is in front) and it is not the
    // first page; true when something was popped.
    bool escape();

private:
    void rebuild();
    void applyLook();
    void applyTextScale(qreal builtWith);
    void showFirstPage();
    void layOver();
    void placeBackToCall();
    // Pops down to the call page under the lock.
    void backToCall();
    void endConnecting();
    // Runs after the current work, when this window still exists.
    void afterFrame(std::function<void()> work);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    AppState& m_state;
    RootPages m_pages;
    AppLifecycle* m_lifecycle;
    DesktopBrightness* m_brightness;
    CallRoutes* m_routes;
    BioTrigger* m_bioTrigger;
    Navigator* m_navigator;
    StoreUpdateOverlay* m_firstHost;
    FocusBlur* m_content;
    BugOverlay* m_bug;
    QPointer<QWidget> m_lock;
    QWidget* m_privacy;
    BackToCallBar* m_backToCall;
    ConnectingCover* m_connecting;

    FirstPageChoice m_first{FirstPage::Loading, {}};
    std::optional<bool> m_themeDark;
    bool m_platformDark = false;
    qreal m_textScale = 1.0;
    bool m_everScaled = false;
    bool m_covered = false;
    bool m_callOverLock = false;
    bool m_callSeenWhileLocked = false;
    std::optional<QString> m_lastAccount;
    std::optional<QDateTime> m_awaySince;
};
