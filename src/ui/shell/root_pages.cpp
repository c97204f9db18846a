/*
 * Maps the application state to one first page plus a key naming its identity, and builds the
 * plain pages that need no screen of their own. The choice only reads the state and creates no
 * widget; the makers in RootPages do that separately. An owner passes its makers through
 * withPlaceholders first, after which each of them can be called without a check for empty.
 */
#include "ui/shell/root_pages.h"

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/zuli_logo.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

// The order of the tests is the priority, and the first match returns. With an account present but
// no session, for example, the set-up and home rules are not reached: the result is the phone wait
// if one is pending, else the welcome page.
FirstPageChoice firstPageFor(const AppState& state) {
    if (state.loading()) return {FirstPage::Loading, QStringLiteral("loading")};
    // Without an account a store problem is passed over, and the later rules decide.
    if (state.storeProblem() && !state.accounts().isEmpty())
        return {FirstPage::StoreProblem, QStringLiteral("store-problem")};
    if (state.recoveryKey()) return {FirstPage::RecoveryPhrase, QStringLiteral("recovery-phrase")};
    // Everything below the two signed-out returns relies on this having checked the active
    // account, which the home key dereferences.
    const bool signedIn = !state.accounts().isEmpty() && state.session() && state.activeAccount();
    if (!signedIn && state.phoneWait()) return {FirstPage::PhoneWait, QStringLiteral("phone-wait")};
    if (!signedIn) return {FirstPage::Welcome, QStringLiteral("welcome")};
    if (state.setupToShow()) return {FirstPage::Setup, QStringLiteral("setup")};
    // Switching from account a1 to b2 turns "home-a1" into "home-b2", so the key changes although
    // the page kind stays Home.
    return {FirstPage::Home, QStringLiteral("home-") + state.activeAccount()->id()};
}

QWidget* makeLoadingPage() {
    QWidget* page = centredPage({new Spinner(40, 4, [] { return AppColors::primary(); })});
    page->setObjectName(QStringLiteral("root-loading"));
    page->setAccessibleName(QStringLiteral("Loading"));
    return page;
}

QWidget* makeStoreProblemPage(const QString& problem, std::function<void(QWidget*)> updateSteps) {
    auto* icon = new IconView(Icon::Lock, 48, [] { return AppColors::primary(); });
    auto* title = new TextLabel(QStringLiteral("Can't open your chats"), AppFonts::font(20, QFont::ExtraBold),
                                [] { return AppColors::ink(); });
    auto* text = new TextLabel(problem, AppFonts::body(), [] { return AppColors::muted(); });
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    auto* update = new FilledButton(QStringLiteral("Update"));
    update->setObjectName(QStringLiteral("store-problem-update"));
    QWidget* page = centredPage({icon, title, text, update}, {16, 12, 24});
    page->setObjectName(QStringLiteral("root-store-problem"));
    // The page is the connection's context and also the widget handed to the steps, so they can
    // find their surroundings from it. With no steps given, the button does nothing.
    QObject::connect(update, &QPushButton::clicked, page, [page, updateSteps] {
        if (updateSteps) updateSteps(page);
    });
    return page;
}

QWidget* makePlaceholderPage(const QString& title, const QString& objectName) {
    auto* label = new TextLabel(title, AppFonts::pageTitle(), [] { return AppColors::ink(); });
    label->setAlignment(Qt::AlignHCenter);
    QWidget* page = centredPage({new ZuliLogo(96), label}, {20});
    page->setObjectName(objectName);
    return page;
}

// Has to set each member of RootPages, because withPlaceholders takes its fallbacks from here; a
// maker added to the struct needs an entry in both functions.
RootPages RootPages::placeholders() {
    RootPages pages;
    pages.recoveryPhrase = [](AppState&) {
        return makePlaceholderPage(QStringLiteral("Your recovery words"), QStringLiteral("root-recovery-phrase"));
    };
    pages.phoneWait = [](AppState&) {
        return makePlaceholderPage(QStringLiteral("Waiting for your phone"), QStringLiteral("root-phone-wait"));
    };
    pages.welcome = [](AppState&) {
        return makePlaceholderPage(QStringLiteral("Welcome to Quilvaret"), QStringLiteral("root-welcome"));
    };
    // The stand-in keeps the set-up walk-through's way out, so a new account still reaches its chats.
    pages.setup = [](AppState& state) {
        auto* label = new TextLabel(QStringLiteral("Set up Quilvaret"), AppFonts::pageTitle(), [] { return AppColors::ink(); });
        label->setAlignment(Qt::AlignHCenter);
        auto* skip = new TextButton(QStringLiteral("Skip set-up"));
        skip->setObjectName(QStringLiteral("setup-skip-all"));
        QWidget* page = centredPage({new ZuliLogo(96), label, skip}, {20, 16});
        page->setObjectName(QStringLiteral("root-setup"));
        // The lambda keeps a reference to the state, which therefore must outlive the page. The
        // task is started detached, so the click returns without waiting for the set-up to finish.
        QObject::connect(skip, &QPushButton::clicked, page, [&state] { runDetached(state.finishSetup(), "set-up"); });
        return page;
    };
    pages.home = [](AppState& state) {
        // firstPageFor picks the home page only with an active account, but the maker can be
        // called on its own, so it falls back to the program's name.
        const QString name = state.activeAccount() ? QStringLiteral("@") + state.activeAccount()->username()
                                                   : QStringLiteral("Quilvaret");
        return makePlaceholderPage(name, QStringLiteral("root-home"));
    };
    // Only the title is used; this page has no unlock control, and the trigger and the call check
    // go unused.
    pages.lockScreen = [](AppState&, const LockScreenArgs& args) {
        return makePlaceholderPage(args.title, QStringLiteral("root-lock-screen"));
    };
    pages.isCallPage = [](const QWidget*) { return false; };
    pages.updateSteps = [](QWidget* context) {
        // Looked up at click time from the page that asked; when no navigator is found, nothing
        // opens.
        if (Navigator* navigator = Navigator::root(context))
            navigator->push(makePlaceholderPage(QStringLiteral("Update Quilvaret"), QStringLiteral("root-update")),
                            QStringLiteral("update"));
    };
    return pages;
}

// Works on a copy, so makers already given win and this object stays unchanged.
RootPages RootPages::withPlaceholders() const {
    const RootPages fallback = placeholders();
    RootPages pages = *this;
    if (!pages.recoveryPhrase) pages.recoveryPhrase = fallback.recoveryPhrase;
    if (!pages.phoneWait) pages.phoneWait = fallback.phoneWait;
    if (!pages.welcome) pages.welcome = fallback.welcome;
    if (!pages.setup) pages.setup = fallback.setup;
    if (!pages.home) pages.home = fallback.home;
    if (!pages.lockScreen) pages.lockScreen = fallback.lockScreen;
    if (!pages.updateSteps) pages.updateSteps = fallback.updateSteps;
    if (!pages.isCallPage) pages.isCallPage = fallback.isCallPage;
    return pages;
}
