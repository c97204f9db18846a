// The pages the root window can show first, and which of them the application state asks for. The
// screens of sign-in, set-up, the home shell and the lock screen live elsewhere and reach the root through
// the page makers of RootPages; until a maker is given, a plain page with the screen's title stands in.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

class AppState;

// A counter the root raises to make the lock screen offer a biometric unlock again (after a call that
// stood in front of the lock has ended, or the user chose to unlock instead of waiting for a call).
class BioTrigger : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    int value() const { return m_value; }
    void raise() { emit raised(++m_value); }

signals:
    void raised(int value);

private:
    int m_value = 0;
};

// What the lock screen is made with.
struct LockScreenArgs {
    QString title;
    BioTrigger* bioTrigger = nullptr;
    // True while a call page or the connecting cover is in front of the lock: no biometric prompt then.
    std::function<bool()> callOverLock;
};

// Each maker builds a new page for the state as it is now; the root owns what it gets.
struct RootPages {
    using Page = std::function<QWidget*(AppState& state)>;

    // The recovery words to note: `recoveryKey`, `recoveryIsNew`, the active account's username, and
    // `AppState::clearRecovery` when the user is done.
    Page recoveryPhrase;
    // A phone sign-in waiting for the other device (`phoneWait`).
    Page phoneWait;
    // No account or no session: the welcome screen, not in add-an-account mode.
    Page welcome;
    // First-run set-up of a new account; runs `AppState::finishSetup` when done.
    Page setup;
    // The active account's home shell inside the permission gate. Made once per account.
    Page home;
    // The app-lock screen over everything while the program is locked, in app-lock mode.
    std::function<QWidget*(AppState& state, const LockScreenArgs& args)> lockScreen;
    // Whether a page is one of the call screens (1:1 call, group call, group ring); none until calls exist.
    std::function<bool(const QWidget* page)> isCallPage;
    // Opens the steps to update the program (from the store-problem page).
    std::function<void(QWidget* context)> updateSteps;

    // Every maker filled, each with a placeholder page of its screen's title.
    static RootPages placeholders();
    // These pages with every empty maker taken from the placeholders.
    RootPages withPlaceholders() const;
};

enum class FirstPage { Loading, StoreProblem, RecoveryPhrase, PhoneWait, Welcome, Setup, Home };

struct FirstPageChoice {
    FirstPage page;
    // Names the page's identity: the page is built again only when this changes ("home-<account id>" for
    // the home shell, so each account gets a home shell of its own).
    QString key;
};

// The first rule that matches: loading; a store problem with at least one account; recovery words to
// note; a waiting phone sign-in without an account or session; welcome without an account or session;
// set-up to show; else the active account's home shell.
FirstPageChoice firstPageFor(const AppState& state);

// A page with a spinner in the middle (keyed "root-loading").
QWidget* makeLoadingPage();
// "Can't open your chats" with the problem text and an "Update" button (keyed "root-store-problem").
QWidget* makeStoreProblemPage(const QString& problem, std::function<void(QWidget*)> updateSteps);
// A stand-in for a screen that is not built yet: the logo and the screen's title (keyed objectName).
QWidget* makePlaceholderPage(const QString& title, const QString& objectName);
