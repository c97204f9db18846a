/*
 * Signs this computer in by way of an account already on a phone. start() clears the page and asks
 * AppState for a code; display() then picks one of three stacked pages, waiting, code or failure,
 * from the code and error it is given. While a code is up, a timer runs poll() every tick until
 * the server approves, refuses or retires it. Approval, or a change of the active account, ends in
 * leave(), and the top bar's arrow ends in back(). m_left lets just one of these two endings
 * happen and makes replies that arrive later do nothing.
 */
#include "ui/accounts/qr_sign_in_screen.h"

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The values are indexes into m_pages, so they must match the order in which the constructor adds
// the three pages.
enum Page { Waiting = 0, Showing = 1, Failed = 2 };

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QrSignInScreen::QrSignInScreen(AppState& state, QWidget* parent)
    : QWidget(parent), m_state(state), m_timer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("qr-sign-in"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Sign in with a QR code"), true, this);
    connect(bar, &TopBar::back, this, [this] { back(); });
    outer->addWidget(bar);

    m_pages = new QStackedWidget;
    outer->addWidget(scrollingColumn(m_pages, Narrow::kForm, QMargins(24, 32, 24, 40)), 1);

    // Waiting for a code.
    auto* waiting = new QWidget;
    auto* waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->setContentsMargins(0, 80, 0, 0);
    auto* big = new Spinner(48, 4, &AppColors::primary, waiting);
    big->setObjectName(QStringLiteral("qr-loading"));
    waitingLayout->addWidget(big, 0, Qt::AlignHCenter | Qt::AlignTop);
    waitingLayout->addStretch(1);
    m_pages->addWidget(waiting);

    // Showing a code: the QR box goes first when a code arrives.
    m_codePage = new QWidget;
    m_codeLayout = new QVBoxLayout(m_codePage);
    m_codeLayout->setContentsMargins(0, 0, 0, 0);
    m_codeLayout->setSpacing(8);
    m_codeLayout->addSpacing(16);
    m_codeLayout->addWidget(new TextLabel(QStringLiteral("On your phone:"), AppFonts::strong(), &AppColors::ink, m_codePage));
    for (const char* step : {"1. Open Quilvaret.", "2. Go to Settings > Account > Linked devices > Link a device.",
                             "3. Take a photo of this code and say yes."})
        m_codeLayout->addWidget(wrapped(QString::fromUtf8(step), AppFonts::body(), &AppColors::ink, m_codePage));
    m_codeLayout->addSpacing(8);
    m_codeLayout->addWidget(wrapped(QStringLiteral("This computer then gets your chats. The code works for 3 minutes, "
                                                   "and only for this computer."),
                                    AppFonts::small(), &AppColors::muted, m_codePage));
    m_codeLayout->addSpacing(12);
    auto* small = new Spinner(22, 2.5, &AppColors::primary, m_codePage);
    small->setObjectName(QStringLiteral("qr-waiting"));
    small->setAccessibleName(QStringLiteral("Waiting for your phone"));
    m_codeLayout->addWidget(small, 0, Qt::AlignHCenter);
    m_codeLayout->addStretch(1);
    m_pages->addWidget(m_codePage);

    // A failure or a refusal in place of the code.
    auto* failed = new QWidget;
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->setContentsMargins(0, 16, 0, 0);
    failedLayout->setSpacing(16);
    // The notice starts empty; display() puts the text in each time it turns to this page.
    m_notice = new Notice(QString(), Icon::InfoOutline, failed);
    m_notice->setObjectName(QStringLiteral("qr-error"));
    failedLayout->addWidget(m_notice);
    auto* again = new IconTextButton(Icon::Refresh, QStringLiteral("Show a new code"), IconTextButton::Look::Outlined,
                                     failed);
    again->setObjectName(QStringLiteral("qr-new-code"));
    connect(again, &QPushButton::clicked, this, [this] { start(); });
    failedLayout->addWidget(again, 0, Qt::AlignHCenter);
    failedLayout->addStretch(1);
    m_pages->addWidget(failed);

    // The timer is started again before poll() runs. If poll() finishes at once and stops polling,
    // that stop comes last and holds; the other way round the timer would run on after the end.
    connect(m_timer, &ClockTimer::timeout, this, [this] {
        m_timer->start(every);  // every 2 s for as long as it runs
        poll();
    });
    // With no active account at opening this stays empty, and an empty optional differs from every
    // id, so the first account that becomes active counts as signed in.
    if (const auto& active = m_state.activeAccount()) m_openedWith = active->id();
    connect(&m_state, &AppState::changed, this, [this] {
        const auto& active = m_state.activeAccount();
        if (active && active->id() != m_openedWith) leave();
    });
    // Comes last because display() uses the pages, the notice and the code layout built above.
    start();
}

QrSignInScreen::~QrSignInScreen() { m_timer->stop(); }

bool QrSignInScreen::polling() const { return m_timer->isActive(); }

// Stops the old ticks first and drops the old code, so nothing polls it while the new one is
// fetched. It also turns to the waiting page, which hides the "Show a new code" button during the
// fetch.
void QrSignInScreen::start() {
    stopPolling();
    display(std::nullopt, std::nullopt);
    startNow();
}

// The screen can be destroyed or left while the request is out, so both are checked before any
// member is used again. Polling starts only once a code is on show; a failed request ends on the
// failure page with the timer stopped.
QCoro::Task<void> QrSignInScreen::startNow() {
    QPointer<QrSignInScreen> self(this);
    std::optional<QrSignIn> code;
    QString failure;
    try {
        code = co_await m_state.startQrSignIn();
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!self || m_left) co_return;
    if (!code) {
        display(std::nullopt, failure);
        co_return;
    }
    display(code, std::nullopt);
    m_timer->start(every);
}

QCoro::Task<void> QrSignInScreen::poll() {
    // m_checking keeps a slow request from overlapping with the next tick: if a reply takes 5 s,
    // the ticks in between return here.
    if (!m_code || m_checking || m_left) co_return;
    QPointer<QrSignInScreen> self(this);
    m_checking = true;
    // A copy, because display() can replace or clear m_code while the request is waiting.
    const QrSignIn code = *m_code;
    QString status;
    std::optional<QString> failure;
    try {
        status = co_await m_state.pollQrSignIn(code.id, code.secret);
    } catch (const ApiException& error) {
        // Offline or timed out: the next tick asks again.
        if (error.status() != 0) failure = error.friendly();
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!self) co_return;
    // Cleared before the other exits so that a later tick can ask again. After a status 0 error
    // both failure and status are empty, no branch below matches, and the code stays on show; a
    // status not named below does the same.
    m_checking = false;
    if (m_left) co_return;
    if (failure) {
        stopPolling();
        display(std::nullopt, failure);
    } else if (status == QLatin1String("approved")) {
        leave();
    } else if (status == QLatin1String("declined")) {
        stopPolling();
        display(std::nullopt, QStringLiteral("Your phone said no, so this computer isn't signed in."));
    } else if (status == QLatin1String("expired") || status == QLatin1String("used")) {
        stopPolling();
        display(std::nullopt, QStringLiteral("This code has run out."));
    }
}

void QrSignInScreen::stopPolling() { m_timer->stop(); }

// An error wins over a code, and neither means waiting. The old QR box is deleted on each call, so
// at most one exists and it always belongs to the code now held.
void QrSignInScreen::display(std::optional<QrSignIn> code, std::optional<QString> error) {
    m_code = std::move(code);
    m_error = std::move(error);
    delete m_qrBox;
    m_qrBox = nullptr;
    if (m_error) {
        m_notice->label()->setText(*m_error);
        m_notice->label()->setAccessibleName(*m_error);
        // Tells assistive tools that the label's name changed, as the text is replaced in a label
        // that already exists.
        QAccessibleEvent changed(m_notice->label(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
        m_pages->setCurrentIndex(Failed);
    } else if (m_code) {
        m_qrBox = new QrBox(m_code->url, 240, QStringLiteral("Sign-in code for your phone to scan"), m_codePage);
        m_qrBox->setObjectName(QStringLiteral("qr-code"));
        m_codeLayout->insertWidget(0, m_qrBox, 0, Qt::AlignHCenter);
        m_pages->setCurrentIndex(Showing);
    } else {
        m_pages->setCurrentIndex(Waiting);
    }
}

// Reached from an approved poll and from the account change, which can both occur for one sign-in.
// The flag is set before the signal and the close, so a second call made from either returns at
// once.
void QrSignInScreen::leave() {
    if (m_left) return;
    m_left = true;
    stopPolling();
    emit finished(true);
    closeWith(true);
}

void QrSignInScreen::back() {
    if (m_left) return;
    m_left = true;
    stopPolling();
    emit finished(false);
    // An empty QVariant, where leave() gives true, lets whoever opened the route tell going back
    // from a sign-in.
    closeWith(QVariant());
}

// Does nothing when the widget is not inside a navigator's route; finished() is then the one sign
// that the screen is done.
void QrSignInScreen::closeWith(const QVariant& result) {
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, result);
}
