#include "ui/shell/messaging_app.h"

#include <QApplication>
#include <QKeySequence>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <algorithm>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/calls/call_ring.h"
#include "ui/shell/bug_overlay.h"
#include "ui/shell/call_routes.h"
#include "ui/kit/focus_blur.h"
#include "ui/kit/navigator.h"
#include "ui/shell/root_covers.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/desktop_brightness.h"
#include "ui/theme/theme.h"

namespace {

QCoro::Task<void> updateCheck(QPointer<AppState> state) {
    if (state) co_await state->checkForUpdate(false);
}

}  // namespace

MessagingApp::MessagingApp(AppState& state, RootPages pages, QWidget* parent)
    : QWidget(parent), m_state(state), m_pages(pages.withPlaceholders()) {
    setWindowTitle(QStringLiteral("Quilvaret"));
    setObjectName(QStringLiteral("messaging-app"));
    // Read before the theme replaces the application palette.
    m_brightness = new DesktopBrightness(this);
    m_platformDark = m_brightness->dark();
    connect(m_brightness, &DesktopBrightness::changed, this, &MessagingApp::platformBrightnessChanged);

    m_lifecycle = new AppLifecycle(this);
    m_lifecycle->watch(this);
    connect(m_lifecycle, &AppLifecycle::stateChanged, this, &MessagingApp::lifecycleChanged);

    m_bioTrigger = new BioTrigger(this);
    m_navigator = new Navigator;
    m_routes = new CallRoutes(m_navigator, m_pages.isCallPage, this);
    m_navigator->addObserver(m_routes);
    connect(m_routes, &CallRoutes::changesRaised, this, [this] { layOver(); });
    connect(&CallRing::instance(), &CallRing::answeringChanged, this, [this] { layOver(); });
    m_firstHost = new StoreUpdateOverlay;
    m_navigator->push(m_firstHost, QStringLiteral("root"));
    m_content = new FocusBlur(m_navigator, m_lifecycle, this);
    m_bug = new BugOverlay(state, m_navigator, m_routes, m_navigator, this);
    m_backToCall = new BackToCallBar(this);
    m_backToCall->hide();
    connect(m_backToCall, &QAbstractButton::clicked, this, &MessagingApp::backToCall);
    m_connecting = new ConnectingCover([this] { endConnecting(); }, this);
    m_connecting->hide();
    m_privacy = makePrivacyCover(this);
    m_privacy->hide();

    auto* back = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    back->setContext(Qt::WindowShortcut);
    connect(back, &QShortcut::activated, this, [this] { escape(); });

    Session::appLocked = [self = QPointer<AppState>(&state)] { return self && self->appLocked(); };
    connect(&m_state, &AppState::changed, this, &MessagingApp::rebuild);
    rebuild();
}

MessagingApp::~MessagingApp() {
    // Hiding the window while it is taken down is no lifecycle change to act on.
    disconnect(m_lifecycle, nullptr, this, nullptr);
    m_lifecycle->watch(nullptr);
    disconnect(m_brightness, nullptr, this, nullptr);
    disconnect(&m_state, nullptr, this, nullptr);
    disconnect(&CallRing::instance(), nullptr, this, nullptr);
    Session::appLocked = [] { return false; };
    m_navigator->removeObserver(m_routes);
}

QWidget* MessagingApp::firstPageWidget() const { return m_firstHost->page(); }

bool MessagingApp::locked() const {
    return m_state.appLocked() && m_state.session() && !m_state.recoveryKey();
}

qreal MessagingApp::textScale(const QString& textSize, qreal platformScale) {
    const qreal factor = textSize == QLatin1String("small")   ? 0.9
                         : textSize == QLatin1String("large") ? 1.15
                                                              : 1.0;
    if (factor == 1.0) return 1.0;
    return std::clamp(platformScale * factor, 0.8, 3.0);
}

void MessagingApp::rebuild() {
    if (m_state.isDisposed()) return;
    applyLook();

    // A switch of account, and the loss of the session, close every page above the first one.
    std::optional<QString> current;
    if (m_state.session() && m_state.activeAccount()) current = m_state.activeAccount()->id();
    if (current != m_lastAccount && m_lastAccount) {
        QTimer::singleShot(0, m_navigator, [navigator = m_navigator] {
            navigator->popUntil([](Route*) { return false; });
        });
    }
    m_lastAccount = current;

    showFirstPage();
    layOver();
}

void MessagingApp::applyLook() {
    const QString& appearance = m_state.appearance();
    const bool dark = appearance == QLatin1String("dark")    ? true
                      : appearance == QLatin1String("light") ? false
                                                             : m_platformDark;
    // The desktop gives fonts in logical pixels already scaled for the screen, so its own text scale is 1.
    const qreal scale = textScale(m_state.textSize(), 1.0);
    const qreal builtWith = m_textScale;
    const bool rescaled = scale != m_textScale;
    if (rescaled) {
        m_textScale = scale;
        m_everScaled = true;
        AppFonts::setScale(scale);
    }
    bool rethemed = false;
    if (!m_themeDark || *m_themeDark != dark || rescaled) {
        m_themeDark = dark;
        buildTheme(dark);
        rethemed = true;
    }
    if (rescaled) QApplication::setFont(AppFonts::body());
    // A new theme gives every element back the font it was built with, so the scale goes on again.
    if (rethemed && m_everScaled) applyTextScale(builtWith);
    AppColors::setDark(dark);
}

void MessagingApp::applyTextScale(qreal builtWith) {
    // Texts painted from the theme's styles take the scale when they are next drawn. Fonts that elements
    // were given when they were built are scaled from the size they were built at, kept on the element the
    // first time it is scaled, so nothing has to be built again.
    static const char* const kBase = "textBasePoints";
    for (QWidget* widget : findChildren<QWidget*>()) {
        if (!widget->testAttribute(Qt::WA_SetFont)) continue;
        QVariant base = widget->property(kBase);
        if (!base.isValid()) {
            base = widget->font().pointSizeF() / builtWith;
            widget->setProperty(kBase, base);
        }
        QFont font = widget->font();
        const qreal points = base.toReal() * m_textScale;
        if (qFuzzyCompare(font.pointSizeF(), points)) continue;
        font.setPointSizeF(points);
        widget->setFont(font);
    }
}

void MessagingApp::showFirstPage() {
    const FirstPageChoice choice = firstPageFor(m_state);
    if (choice.key == m_first.key && m_firstHost->page()) return;
    m_first = choice;
    QWidget* page = nullptr;
    switch (choice.page) {
    case FirstPage::Loading: page = makeLoadingPage(); break;
    case FirstPage::StoreProblem:
        page = makeStoreProblemPage(*m_state.storeProblem(), m_pages.updateSteps);
        break;
    case FirstPage::RecoveryPhrase: page = m_pages.recoveryPhrase(m_state); break;
    case FirstPage::PhoneWait: page = m_pages.phoneWait(m_state); break;
    case FirstPage::Welcome: page = m_pages.welcome(m_state); break;
    case FirstPage::Setup: page = m_pages.setup(m_state); break;
    case FirstPage::Home: page = m_pages.home(m_state); break;
    }
    m_firstHost->setPage(page);
}

void MessagingApp::layOver() {
    m_bug->refresh();
    const bool lockedNow = locked();
    const bool callOnTop = m_routes->callOnTop();
    const bool callInFront = lockedNow && callOnTop;
    const bool hideContent = lockedNow && !callInFront;
    CallRing& ring = CallRing::instance();
    const bool connecting = hideContent && ring.connecting();
    // The call page has arrived: the answer from the ringer has done its work.
    if (ring.answering() && callOnTop)
        afterFrame([this] {
            if (m_routes->callOnTop()) CallRing::instance().setAnswering(std::nullopt);
        });
    m_callOverLock = callInFront || connecting;

    // Once the call that stood in front of the lock is over, the lock screen offers biometrics again.
    if (!lockedNow) m_callSeenWhileLocked = false;
    if (callInFront) m_callSeenWhileLocked = true;
    if (m_callSeenWhileLocked && !m_routes->callUnder()) {
        m_callSeenWhileLocked = false;
        afterFrame([this] {
            if (locked()) m_bioTrigger->raise();
        });
    }

    // The pages stay alive under the lock, out of sight and out of the keyboard's reach.
    m_content->setVisible(!hideContent);
    if (lockedNow && !m_lock) {
        m_lock = new QWidget(this);
        m_lock->setObjectName(QStringLiteral("lock"));
        const LockScreenArgs args{QString::fromUtf8(kLockTitle), m_bioTrigger, [this] { return m_callOverLock; }};
        QWidget* screen = m_pages.lockScreen(m_state, args);
        screen->setParent(m_lock);
        m_lock->setGeometry(rect());
        screen->setGeometry(m_lock->rect());
        screen->show();
    } else if (!lockedNow && m_lock) {
        // The lock screen unlocks from its own handlers; it goes once they have returned.
        m_lock->hide();
        m_lock->deleteLater();
        m_lock = nullptr;
    }
    if (m_lock) {
        m_lock->setVisible(!callInFront && !connecting);
        m_lock->raise();
    }
    m_backToCall->setVisible(hideContent && !connecting && m_routes->callUnder());
    m_backToCall->raise();
    if (connecting) m_connecting->setAnswerTime(*ring.answering());
    m_connecting->setVisible(connecting);
    m_connecting->raise();
    m_privacy->setVisible(m_covered && !lockedNow);
    m_privacy->raise();
    placeBackToCall();
}

void MessagingApp::placeBackToCall() {
    const QSize bar = m_backToCall->sizeHint();
    m_backToCall->setGeometry((width() - bar.width()) / 2, 8, bar.width(), bar.height());
}

void MessagingApp::afterFrame(std::function<void()> work) {
    QTimer::singleShot(0, this, std::move(work));
}

void MessagingApp::backToCall() {
    // Popups always go; pages go until a call page or the first page is in front.
    m_navigator->popUntil([this](Route* route) { return !route->isPopup() && m_routes->isCall(route); });
    layOver();
}

void MessagingApp::endConnecting() {
    CallRing::instance().setAnswering(std::nullopt);
    afterFrame([this] {
        if (locked()) m_bioTrigger->raise();
    });
}

void MessagingApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_content->setGeometry(rect());
    m_privacy->setGeometry(rect());
    m_connecting->setGeometry(rect());
    placeBackToCall();
    if (m_lock) {
        m_lock->setGeometry(rect());
        for (QWidget* screen : m_lock->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            screen->setGeometry(m_lock->rect());
    }
}

void MessagingApp::platformBrightnessChanged(bool dark) {
    m_platformDark = dark;
    if (m_state.appearance() != QLatin1String("dark") && m_state.appearance() != QLatin1String("light"))
        rebuild();
}

void MessagingApp::lifecycleChanged(LifecycleState lifecycle) {
    const bool resumed = lifecycle == LifecycleState::Resumed;
    const bool away = lifecycle == LifecycleState::Hidden || lifecycle == LifecycleState::Paused;
    Notifier::setInFront(resumed);

    // No call runs and no biometric confirmation shows on this desktop yet, so neither holds the cover back.
    const bool cover = away && m_state.lockConfig().enabled && m_state.session();
    if ((resumed || cover) && m_covered != cover) m_covered = cover;

    Api::setInBackground(!(resumed || lifecycle == LifecycleState::Inactive));
    Session* session = m_state.session();
    if (away) {
        if (!m_awaySince) m_awaySince = Clock::now();
        if (session) session->setForeground(false);
    }
    if (resumed) {
        if (session) session->setForeground(true);
        runDetached(updateCheck(&m_state), "update");
        runDetached(m_state.checkOthers(), "other accounts");
        if (m_awaySince) {
            const qint64 awayMs = m_awaySince->msecsTo(Clock::now());
            m_awaySince.reset();
            if (awayMs >= qint64(m_state.lockConfig().after) * 1000) m_state.relock();
        }
        session = m_state.session();
        if (!m_state.appLocked() && session) session->chatShownAgain();
    }
    layOver();
}

bool MessagingApp::escape() {
    const QList<Route*> routes = m_navigator->routes();
    Route* top = m_navigator->top();
    if (!top || top == routes.first() || !m_navigator->canPop()) return false;
    if (locked() && !top->isPopup()) return false;
    const bool fullPage = !top->isPopup();
    if (!fullPage && !top->dismissible()) return false;
    if (fullPage && !Navigator::backAllowed(top->widget())) {
        // A page that refuses the back action may answer it itself (a question before leaving).
        QWidget* page = top->widget();
        if (!page || page->metaObject()->indexOfMethod("requestBack()") < 0) return false;
        QMetaObject::invokeMethod(page, "requestBack");
        return true;
    }
    return m_navigator->pop();
}
