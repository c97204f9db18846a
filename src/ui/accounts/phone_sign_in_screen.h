// Signing in by phone number: the page of the steps (number, texted code, password), the view of a
// sign-in that waits some days because the password was forgotten, and the start-up page that shows that
// view while such a wait is kept and no account is signed in.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/accounts/phone_sign_in.h"

class AppState;
class FilledButton;
class IconView;
class Notice;
class QStackedWidget;
class TextButton;
class TextField;
class TextLabel;

// The waiting content: the date the sign-in is ready, "Check now" and "Start again".
class PhoneWaitingView : public QWidget {
    Q_OBJECT
public:
    // onSignedIn (may be empty) runs after a check signed in; onRestart after the wait was forgotten.
    PhoneWaitingView(AppState& state, std::function<void()> onSignedIn, std::function<void()> onRestart,
                     QWidget* parent = nullptr);

    bool cancelled() const { return m_cancelled; }
    bool checking() const { return m_checking; }
    const std::optional<QString>& note() const { return m_note; }
    const std::optional<PhoneWait>& wait() const { return m_wait; }

    // "Check now"
    void check();
    // "Start again"
    void startAgain();

private:
    QCoro::Task<void> checkNow();
    QCoro::Task<void> startAgainNow();
    void refresh();

    AppState& m_state;
    PhoneSignIn m_signIn;
    std::function<void()> m_onSignedIn;
    std::function<void()> m_onRestart;
    std::optional<PhoneWait> m_wait;
    std::optional<QString> m_note;
    bool m_cancelled = false;
    bool m_checking = false;
    IconView* m_icon;
    TextLabel* m_text;
    Notice* m_noteBox;
    FilledButton* m_check;
    TextButton* m_restartQuiet;
    FilledButton* m_restartFilled;
};

// The sign-in page; it closes with true when an account was added.
class PhoneSignInScreen : public QWidget {
    Q_OBJECT
public:
    enum class Step { phone, code, password, waiting };

    explicit PhoneSignInScreen(AppState& state, QWidget* parent = nullptr);
    ~PhoneSignInScreen() override;

    Step step() const { return m_step; }
    bool busy() const { return m_busy; }
    const QString& errorText() const { return m_error; }
    const QString& ticket() const { return m_ticket; }
    int waitDays() const { return m_waitDays; }
    PhoneWaitingView* waitingView() const { return m_waiting; }

signals:
    // true after a sign-in; false when the person went back.
    void finished(bool signedIn);

private:
    enum class Action { send, verify, finish, wait };

    void setStep(Step step);
    void setBusy(bool busy);
    void setError(const QString& text);
    void act(Action action);
    QCoro::Task<void> guarded(Action action);
    QCoro::Task<void> perform(Action action);
    QCoro::Task<void> askWait();
    void closeWith(bool signedIn);

    AppState& m_state;
    PhoneSignIn m_signIn;
    Step m_step = Step::phone;
    bool m_busy = false;
    bool m_closed = false;
    QString m_error;
    QString m_ticket;
    int m_waitDays = 7;

    QStackedWidget* m_body;
    QStackedWidget* m_steps;
    QWidget* m_form;
    QPointer<PhoneWaitingView> m_waiting;
    TextField* m_number;
    TextField* m_code;
    TextField* m_password;
    TextLabel* m_codeText;
    TextLabel* m_errorLabel;
    FilledButton* m_send;
    FilledButton* m_verify;
    FilledButton* m_finish;
    TextButton* m_otherNumber;
    TextButton* m_wait;
};

// The start-up page of a kept wait ("Signing in", no back button). The state's own change moves the root
// application on, to the home shell after a sign-in or to the welcome screen after starting again.
class PhoneWaitingScreen : public QWidget {
    Q_OBJECT
public:
    explicit PhoneWaitingScreen(AppState& state, QWidget* parent = nullptr);
    PhoneWaitingView* view() const { return m_view; }

private:
    PhoneWaitingView* m_view;
};

// The welcome screen's "Sign in with your phone number": saves the server address, opens the sign-in page
// and, when it signed in and the caller was opened to add an account, closes the caller too. True when an
// account was added.
QCoro::Task<bool> openPhoneSignIn(QPointer<QWidget> caller, AppState& state, QString server, bool adding);
