// Signs this computer in to an account that is signed in on the user's phone: shows a sign-in code as a QR
// code, asks the server every 2 s whether the phone approved it, and closes with true once the account
// is added.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <chrono>
#include <optional>

#include "core/app/app_state.h"

class ClockTimer;
class IconTextButton;
class Notice;
class QStackedWidget;
class QVBoxLayout;

class QrSignInScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds every{2000};

    explicit QrSignInScreen(AppState& state, QWidget* parent = nullptr);
    ~QrSignInScreen() override;

    const std::optional<QrSignIn>& code() const { return m_code; }
    const std::optional<QString>& errorText() const { return m_error; }
    bool checking() const { return m_checking; }
    bool polling() const;

    // Fetches a new code, as "Show a new code" does.
    void start();

signals:
    // true when it leaves after a sign-in; false when the user went back.
    void finished(bool signedIn);

private:
    QCoro::Task<void> startNow();
    QCoro::Task<void> poll();
    void leave();
    void back();
    void closeWith(const QVariant& result);
    void display(std::optional<QrSignIn> code, std::optional<QString> error);
    void stopPolling();

    AppState& m_state;
    std::optional<QrSignIn> m_code;
    std::optional<QString> m_error;
    bool m_checking = false;
    bool m_left = false;
    std::optional<QString> m_openedWith;
    ClockTimer* m_timer;
    QStackedWidget* m_pages;
    Notice* m_notice;
    QWidget* m_codePage;
    QVBoxLayout* m_codeLayout;
    QWidget* m_qrBox = nullptr;
};
