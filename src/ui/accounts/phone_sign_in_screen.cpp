/*
 * Signs a user in by phone number. A stack of pages asks for the number, the texted code and the
 * account's password; in place of the password the user can start a waiting sign-in, which a
 * separate view then checks on request. Button presses and submitted fields go through one guarded
 * coroutine that allows one action at a time, turns exceptions into the error line and moves to
 * the next step on success. The ticket from checking the code is shared by the password and
 * waiting paths. Coroutines hold a QPointer to their widget, because it can be deleted while they
 * are suspended.
 */
#include "ui/accounts/phone_sign_in_screen.h"

#include <QAccessible>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/problem_texts.h"
#include "core/net/api.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kMainButtonHeight = 52;

// With no parent given, the label belongs to whatever widget's layout it is added to.
TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent = nullptr) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    // Plain text keeps markup from being interpreted, which matters for labels that include typed
    // input, such as the number on the code page.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The key becomes the object name, and the button has no parent until a layout takes it.
FilledButton* mainButton(const QString& text, const char* key) {
    auto* button = new FilledButton(text);
    button->setObjectName(QString::fromLatin1(key));
    // After the button's own theme style, whose minimum height would otherwise win.
    Theme::follow(button, [button] { button->setFixedHeight(kMainButtonHeight); });
    return button;
}

// Tells screen readers that the label's text changed.
void announce(QWidget* label, const QString& text) {
    // The new name is set before the event goes out, since a screen reader that reacts to the
    // event reads the name from the widget.
    label->setAccessibleName(text);
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

// Returns a page without a parent, which the caller must put in a stack, and points the caller's
// layout variable at the page's new layout. The constructor reuses one variable this way for its
// three pages.
QWidget* stepPage(QVBoxLayout*& layout) {
    auto* page = new QWidget;
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    return page;
}

}  // namespace

// ---- PhoneWaitingView ----

PhoneWaitingView::PhoneWaitingView(AppState& state, std::function<void()> onSignedIn, std::function<void()> onRestart,
                                   QWidget* parent)
    : QWidget(parent),
      m_state(state),
      m_signIn(state),
      m_onSignedIn(std::move(onSignedIn)),
      m_onRestart(std::move(onRestart)),
      m_wait(state.phoneWait()) {
    setObjectName(QStringLiteral("phone-waiting"));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 24, 0, 0);
    layout->setSpacing(20);
    m_icon = new IconView(Icon::HourglassEmpty, 56, &AppColors::primary, column);
    m_icon->setObjectName(QStringLiteral("phone-wait-icon"));
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);
    const QString text =
        m_wait ? QStringLiteral("Your sign-in is waiting until ") + phoneWaitDate(m_wait->readyAt) +
                     QStringLiteral(". Your other devices have been told; if one of them cancels it, it stops.")
               : QStringLiteral("Your sign-in is waiting.");
    m_text = wrapped(text, AppFonts::lead(), &AppColors::ink, column);
    m_text->setObjectName(QStringLiteral("phone-wait-text"));
    m_text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_text);
    m_noteBox = new Notice(QString(), Icon::InfoOutline, column);
    m_noteBox->setObjectName(QStringLiteral("phone-wait-note"));
    layout->addWidget(m_noteBox);
    m_check = mainButton(QStringLiteral("Check now"), "phone-wait-check");
    connect(m_check, &QPushButton::clicked, this, [this] { check(); });
    layout->addWidget(m_check);
    m_restartQuiet = new TextButton(QStringLiteral("Start again"), column);
    connect(m_restartQuiet, &QPushButton::clicked, this, [this] { startAgain(); });
    layout->addWidget(m_restartQuiet, 0, Qt::AlignHCenter);
    m_restartFilled = mainButton(QStringLiteral("Start again"), "phone-wait-restart");
    connect(m_restartFilled, &QPushButton::clicked, this, [this] { startAgain(); });
    layout->addWidget(m_restartFilled);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scrollingColumn(column, Narrow::kForm, QMargins(24, 24, 24, 24)));
    // Settles which of the controls built above are visible, so the note box and the filled
    // restart button don't show in the initial state.
    refresh();
    // A wait that is ready already is checked once, right after the first frame.
    if (m_wait && m_wait->ready()) QTimer::singleShot(0, this, [this] { check(); });
}

// Derives the whole view from m_cancelled, m_checking and m_note, so code that changes one of
// these calls this afterwards. A cancelled wait hides the text and the check button and swaps the
// quiet restart button for the filled one.
void PhoneWaitingView::refresh() {
    m_icon->setIcon(m_cancelled ? Icon::Block : Icon::HourglassEmpty,
                    m_cancelled ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::primary));
    m_text->setVisible(!m_cancelled);
    m_noteBox->setVisible(m_note.has_value());
    // The text is compared first so that a refresh for another reason, such as the busy state
    // changing, doesn't make a screen reader repeat the same note.
    if (m_note && m_noteBox->label()->text() != *m_note) {
        m_noteBox->label()->setText(*m_note);
        announce(m_noteBox->label(), *m_note);
    }
    m_check->setVisible(!m_cancelled);
    m_check->setBusy(m_checking);
    m_restartQuiet->setVisible(!m_cancelled);
    m_restartFilled->setVisible(m_cancelled);
    // Restarting is held back during a check; startAgainNow() also returns early then, so the two
    // can't change the stored wait at the same time.
    m_restartQuiet->setEnabled(!m_checking);
    m_restartFilled->setEnabled(!m_checking);
    // The key names the way of starting again that is shown.
    m_restartQuiet->setObjectName(m_cancelled ? QString() : QStringLiteral("phone-wait-restart"));
    m_restartFilled->setObjectName(m_cancelled ? QStringLiteral("phone-wait-restart") : QString());
}

// Drops the returned task on purpose: a QCoro task starts at once and runs on without its Task
// object, so a plain slot can launch it.
void PhoneWaitingView::check() { checkNow(); }

// Asks once whether the wait is over and turns the answer into a callback or a note. A cancelled
// wait is final for this view: m_cancelled is not reset here, and later calls return at the first
// line.
QCoro::Task<void> PhoneWaitingView::checkNow() {
    if (m_checking || m_cancelled) co_return;
    QPointer<PhoneWaitingView> self(this);
    m_checking = true;
    // Clearing the old note before the refresh hides it while the new check runs.
    m_note.reset();
    refresh();
    // Stays empty if the check throws, which is how the code below tells a failure from an answer.
    std::optional<std::pair<PhoneWaitResult, std::optional<QString>>> result;
    QString failure;
    try {
        result = co_await m_signIn.check();
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    // The view may have been deleted during the await, so members can't be touched before this
    // test.
    if (!self) co_return;
    if (!result) {
        m_note = failure;
    } else if (result->first == PhoneWaitResult::signedIn) {
        // The state is settled before the callback, because the callback may close the page that
        // holds this view; nothing of the view is used after it.
        m_checking = false;
        refresh();
        if (m_onSignedIn) m_onSignedIn();
        co_return;
    } else if (result->first == PhoneWaitResult::notYet) {
        m_note = m_wait ? QStringLiteral("Not yet. It's ready on ") + phoneWaitDate(m_wait->readyAt) + QLatin1Char('.')
                        : QStringLiteral("Not yet.");
    } else {
        m_cancelled = true;
        // The text that came with the result wins, and the fixed sentence stands in when there is
        // none.
        m_note = result->second.value_or(QStringLiteral("This sign-in was cancelled. Start again to sign in."));
    }
    m_checking = false;
    refresh();
}

void PhoneWaitingView::startAgain() { startAgainNow(); }

// Forgets the stored wait and then tells the owner to begin again. The question is asked for a
// wait that is still running; a cancelled one has nothing left to lose, so it goes straight on.
QCoro::Task<void> PhoneWaitingView::startAgainNow() {
    if (m_checking) co_return;
    QPointer<PhoneWaitingView> self(this);
    if (!m_cancelled) {
        ConfirmOptions options;
        options.yes = QStringLiteral("Start again");
        const bool yes = co_await confirm(this, QStringLiteral("Start again?"),
                                          QStringLiteral("This device forgets the sign-in that's waiting. Without your "
                                                         "password, a new one waits the whole time again."),
                                          options);
        // The view can disappear while the dialog is open, so a yes alone isn't enough to go on
        // using m_onRestart and m_state.
        if (!yes || !self) co_return;
    }
    // The restart action runs even if the state change below takes this view away.
    const std::function<void()> onRestart = m_onRestart;
    // From here on the coroutine uses just its local copy of the callback, not the view's members.
    co_await m_state.setPhoneWait(std::nullopt);
    if (onRestart) onRestart();
}

// ---- PhoneSignInScreen ----

PhoneSignInScreen::PhoneSignInScreen(AppState& state, QWidget* parent)
    : QWidget(parent), m_state(state), m_signIn(state) {
    setObjectName(QStringLiteral("phone-sign-in"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Sign in with your number"), true, this);
    connect(bar, &TopBar::back, this, [this] { closeWith(false); });
    outer->addWidget(bar);
    m_body = new QStackedWidget;
    outer->addWidget(m_body, 1);

    m_form = new QWidget;
    auto* formLayout = new QVBoxLayout(m_form);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(16);
    // Holds the number, code and password pages. They must be added in that order, because
    // setStep() uses the step's value as the page index.
    m_steps = new QStackedWidget(m_form);
    formLayout->addWidget(m_steps);
    // One error line sits below the stack and serves all three pages, so a message stays visible
    // when the step changes.
    m_errorLabel = new ErrorLine(m_form);
    m_errorLabel->setObjectName(QStringLiteral("phone-signin-error"));
    m_errorLabel->hide();
    formLayout->addWidget(m_errorLabel);
    // This makes the form index 0 of m_body, which setStep() relies on to return from the waiting
    // view.
    m_body->addWidget(scrollingColumn(m_form, Narrow::kForm, QMargins(24, 24, 24, 24)));

    // The number.
    QVBoxLayout* layout = nullptr;
    QWidget* page = stepPage(layout);
    layout->addWidget(wrapped(QStringLiteral("Sign in with the phone number on your account. We'll text it a code."),
                              AppFonts::body(), &AppColors::ink));
    TextFieldOptions number;
    number.label = QStringLiteral("Phone number");
    number.hint = QStringLiteral("+44 7700 900123");
    number.icon = Icon::Phone;
    number.inputHints = Qt::ImhDialableCharactersOnly;
    m_number = new TextField(number);
    m_number->setObjectName(QStringLiteral("phone-signin-number"));
    auto* numberColumn = new QVBoxLayout;
    numberColumn->setSpacing(4);
    numberColumn->addWidget(m_number);
    numberColumn->addWidget(wrapped(QStringLiteral("With the country code"), AppFonts::fieldNote(), &AppColors::muted));
    layout->addLayout(numberColumn);
    m_send = mainButton(QStringLiteral("Text me a code"), "phone-signin-send");
    layout->addWidget(m_send);
    connect(m_send, &QPushButton::clicked, this, [this] { act(Action::send); });
    connect(m_number, &TextField::submitted, this, [this] { act(Action::send); });
    m_steps->addWidget(page);

    // The code.
    page = stepPage(layout);
    m_codeText = wrapped(QString(), AppFonts::body(), &AppColors::ink);
    m_codeText->setObjectName(QStringLiteral("phone-signin-code-text"));
    layout->addWidget(m_codeText);
    TextFieldOptions code;
    code.label = QStringLiteral("Code");
    code.icon = Icon::Pin;
    // Letters, spaces and dashes are not accepted, and the length limit below caps the code at 10
    // digits.
    code.allowed = QRegularExpression(QStringLiteral("[0-9]"));
    code.inputHints = Qt::ImhDigitsOnly;
    m_code = new TextField(code);
    m_code->setObjectName(QStringLiteral("phone-signin-code"));
    if (m_code->line()) m_code->line()->setMaxLength(10);
    layout->addWidget(m_code);
    m_verify = mainButton(QStringLiteral("Next"), "phone-signin-verify");
    layout->addWidget(m_verify);
    connect(m_verify, &QPushButton::clicked, this, [this] { act(Action::verify); });
    connect(m_code, &TextField::submitted, this, [this] { act(Action::verify); });
    m_otherNumber = new TextButton(QStringLiteral("Use a different number"));
    m_otherNumber->setObjectName(QStringLiteral("phone-signin-other-number"));
    // Going back keeps the typed number for correcting; the old code is cleared once a new one has
    // been sent.
    connect(m_otherNumber, &QPushButton::clicked, this, [this] {
        setError({});
        setStep(Step::phone);
    });
    layout->addWidget(m_otherNumber, 0, Qt::AlignHCenter);
    m_steps->addWidget(page);

    // The password.
    page = stepPage(layout);
    auto* title = wrapped(QStringLiteral("Enter your password to sign in now"), AppFonts::mediumTitle(), &AppColors::ink);
    title->setObjectName(QStringLiteral("phone-signin-password-title"));
    layout->addWidget(title);
    TextFieldOptions password;
    password.label = QStringLiteral("Password");
    password.icon = Icon::Password;
    password.obscure = true;
    m_password = new TextField(password);
    m_password->setObjectName(QStringLiteral("phone-signin-password"));
    layout->addWidget(m_password);
    m_finish = mainButton(QStringLiteral("Sign in"), "phone-signin-finish");
    layout->addWidget(m_finish);
    connect(m_finish, &QPushButton::clicked, this, [this] { act(Action::finish); });
    connect(m_password, &TextField::submitted, this, [this] { act(Action::finish); });
    // The label is empty because setStep() fills it in with the current number of days.
    m_wait = new TextButton(QString());
    m_wait->setObjectName(QStringLiteral("phone-signin-wait"));
    connect(m_wait, &QPushButton::clicked, this, [this] { askWait(); });
    layout->addWidget(m_wait, 0, Qt::AlignHCenter);
    m_steps->addWidget(page);

    // Comes last because setStep() uses the fields, labels and stacks created above. A wait
    // already stored in the state skips the form and opens the waiting view.
    setStep(state.phoneWait() ? Step::waiting : Step::phone);
}

// The fields can still be used here, since QWidget deletes its children after this body has run.
PhoneSignInScreen::~PhoneSignInScreen() {
    // The typed secrets go with the page.
    m_password->setText(QString());
    m_code->setText(QString());
}

// Shows a step and puts the focus in its field. The waiting step is a view of its own in m_body,
// created on demand, while the other three are pages inside the form.
void PhoneSignInScreen::setStep(Step step) {
    m_step = step;
    if (step == Step::waiting) {
        if (!m_waiting) {
            QPointer<PhoneSignInScreen> self(this);
            m_waiting = new PhoneWaitingView(
                m_state, [self] { if (self) self->closeWith(true); },
                [self] {
                    // The waiting view calls this from its own coroutine after an await, by which
                    // time the screen may be gone.
                    if (!self) return;
                    self->setError({});
                    self->setStep(Step::phone);
                });
            m_body->addWidget(m_waiting);
        }
        m_body->setCurrentWidget(m_waiting);
        return;
    }
    if (m_waiting) {
        m_waiting->hide();
        // Deletion is deferred because this can run inside the waiting view's own restart
        // callback; deleting it directly would destroy the object whose code is still on the
        // stack.
        m_waiting->deleteLater();
        // With the pointer cleared, a later waiting step builds a fresh view, which reads the
        // stored wait anew.
        m_waiting = nullptr;
    }
    m_body->setCurrentIndex(0);
    // Needs the values of phone, code and password to be 0, 1 and 2, matching the order in which
    // the pages were added. The waiting step has returned above and never reaches this cast.
    m_steps->setCurrentIndex(static_cast<int>(step));
    if (step == Step::code)
        m_codeText->setText(QStringLiteral("If ") + m_number->text().trimmed() +
                            QStringLiteral(" is on a Quilvaret account, we've texted it a code."));
    // Worked out on each form step, so the button shows the days that came with the ticket: verify
    // stores m_waitDays before it moves to the password page.
    const QString days = phoneWaitDays(m_waitDays);
    m_wait->setText(QStringLiteral("Forgot your password? Wait ") + days + QStringLiteral(" instead"));
    TextField* focused = step == Step::phone ? m_number : step == Step::code ? m_code : m_password;
    focused->editor()->setFocus();
}

// m_busy is what keeps a second action out; the disabled buttons show it. Pressing Enter in a
// field doesn't go through a button, so guarded() tests the flag itself.
void PhoneSignInScreen::setBusy(bool busy) {
    m_busy = busy;
    for (FilledButton* button : {m_send, m_verify, m_finish}) button->setBusy(busy);
    m_otherNumber->setEnabled(!busy);
    m_wait->setEnabled(!busy);
}

// An empty text clears and hides the line, and also clears its accessible name.
void PhoneSignInScreen::setError(const QString& text) {
    m_error = text;
    m_errorLabel->setText(text);
    m_errorLabel->setVisible(!text.isEmpty());
    announce(m_errorLabel, text);
}

void PhoneSignInScreen::act(Action action) { guarded(action); }

// Runs one action from start to end: sets busy, clears the old error, performs it, then shows what
// went wrong. A call made while another action runs is dropped, not queued.
QCoro::Task<void> PhoneSignInScreen::guarded(Action action) {
    if (m_busy) co_return;
    QPointer<PhoneSignInScreen> self(this);
    // Set before the first await, so a second click that arrives during the request finds the flag
    // already up.
    setBusy(true);
    setError({});
    std::optional<QString> failure;
    bool ticketRefused = false;
    try {
        co_await perform(action);
    } catch (const ApiException& error) {
        failure = problems::errorText(error);
        // A refused ticket is recognised by a "ticket" entry in the error's field list. Other
        // failures, such as a missing password, leave the user on the same step to try again.
        ticketRefused = error.errors().is_object() && error.errors().contains("ticket");
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    // perform() returns normally when the screen has gone, so this has to be tested even without a
    // failure.
    if (!self) co_return;
    if (failure) {
        setError(*failure);
        if (ticketRefused) {
            // The server no longer takes the ticket: back to the number, which stays.
            m_ticket.clear();
            m_code->setText(QString());
            m_password->setText(QString());
            setStep(Step::phone);
        }
    }
    setBusy(false);
}

// Does the work of one action and moves to the next step. It reports trouble by throwing, which
// guarded() turns into the error line, so the step stays unchanged when a call fails.
QCoro::Task<void> PhoneSignInScreen::perform(Action action) {
    QPointer<PhoneSignInScreen> self(this);
    switch (action) {
    case Action::send: {
        const QString number = m_number->text().trimmed();
        // Thrown before any request is made, so an empty field takes the same path to the error
        // line as a refusal by the server.
        if (number.isEmpty()) throw ApiException(422, QStringLiteral("Enter your phone number, with its country code."));
        co_await m_signIn.start(number);
        if (!self) co_return;
        // A code typed for an earlier message is removed before the page is shown again.
        m_code->setText(QString());
        setStep(Step::code);
        break;
    }
    case Action::verify: {
        // The number is read from its field again, trimmed as it was for sending; the field sits
        // on a hidden page at this step, so it still holds the number the code was sent for.
        const PhoneTicket ticket = co_await m_signIn.verify(m_number->text().trimmed(), m_code->text().trimmed());
        if (!self) co_return;
        // Both values are stored before setStep(), which builds the waiting button's label from
        // m_waitDays. The ticket is what the password and waiting actions send next.
        m_ticket = ticket.ticket;
        m_waitDays = ticket.waitDays;
        m_password->setText(QString());
        setStep(Step::password);
        break;
    }
    case Action::finish: {
        // Not trimmed, unlike the number and the code, because spaces can be part of a password.
        const QString password = m_password->text();
        if (password.isEmpty()) throw ApiException(422, QStringLiteral("Enter your password."));
        co_await m_signIn.withPassword(m_ticket, password);
        if (!self) co_return;
        closeWith(true);
        break;
    }
    case Action::wait: {
        co_await m_signIn.wait(m_ticket);
        if (!self) co_return;
        // The ticket has been used for the wait and isn't needed by the waiting view, which works
        // from the state's stored wait.
        m_ticket.clear();
        setStep(Step::waiting);
        break;
    }
    }
}

// Asks before starting the wait. The screen isn't marked busy while the question is open, so
// guarded() tests m_busy again once the answer is yes.
QCoro::Task<void> PhoneSignInScreen::askWait() {
    if (m_busy) co_return;
    QPointer<PhoneSignInScreen> self(this);
    const QString days = phoneWaitDays(m_waitDays);
    const QString title = QStringLiteral("Wait ") + days + QLatin1Char('?');
    const QString text = QStringLiteral("Without your password, this sign-in waits ") + days +
                         QStringLiteral(", so someone who has taken your number can't get in. Your other devices are "
                                        "told now, and any of them can cancel it. After ") +
                         days + QStringLiteral(", come back here to finish signing in.");
    ConfirmOptions options;
    options.yes = QStringLiteral("Wait ") + days;
    const bool yes = co_await confirm(this, title, text, options);
    if (!yes || !self) co_return;
    co_await guarded(Action::wait);
}

// Reports the outcome once: the back button and a finished sign-in both lead here, and m_closed
// makes a second call do nothing. The signal goes out before the route is closed, and the route's
// result is the value openPhoneSignIn() awaits.
void PhoneSignInScreen::closeWith(bool signedIn) {
    if (m_closed) return;
    m_closed = true;
    emit finished(signedIn);
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, signedIn);
}

// ---- PhoneWaitingScreen ----

PhoneWaitingScreen::PhoneWaitingScreen(AppState& state, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("phone-wait"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new TopBar(QStringLiteral("Signing in"), false, this));
    // The view skips the empty signed-in callback, and the restart callback does nothing further
    // once the view has cleared the stored wait.
    m_view = new PhoneWaitingView(state, {}, [] {}, this);
    outer->addWidget(m_view, 1);
}

// ---- The entry from the welcome screen ----

QCoro::Task<bool> openPhoneSignIn(QPointer<QWidget> caller, AppState& state, QString server, bool adding) {
    // The state is passed by reference, which can't show that its object is gone, so this pointer
    // is tested after the await.
    QPointer<AppState> alive(&state);
    QString failure;
    try {
        const QString typed = server.trimmed();
        // The server is set before the page is opened, and a failure here means no page at all. A
        // blank entry falls back to the server already in use: "  " trims to an empty string, so
        // state.server() is set again.
        co_await state.setServer(typed.isEmpty() ? state.server() : typed);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (!failure.isEmpty()) {
        // The message needs a caller that is still on screen; otherwise the failure is reported by
        // the false result alone.
        if (caller && caller->isVisible()) toast(caller, failure);
        co_return false;
    }
    if (!caller || !alive) co_return false;
    Navigator* navigator = Navigator::of(caller);
    if (!navigator) co_return false;
    const QVariant result =
        co_await navigator->pushForResult(new PhoneSignInScreen(state), QStringLiteral("phone-sign-in"));
    // A page closed without a result gives an invalid QVariant, which counts as not signed in.
    const bool signedIn = result.isValid() && result.toBool();
    // When adding an account, the page that opened this one is closed too and passes on true. Its
    // navigator is looked up again because the caller may have changed or gone while the sign-in
    // page was open.
    if (signedIn && adding && caller)
        if (Navigator* holder = Navigator::of(caller))
            if (Route* route = holder->routeOf(caller)) holder->close(route, true);
    co_return signedIn;
}
