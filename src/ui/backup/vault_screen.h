// "Hidden chats": setting the vault up, opening it with its PIN or biometrics, the hidden chats and the
// user's own panic recordings, biometric opening, and moving chats back to the list. The page leaves,
// with every page opened over it, when the vault closes under it.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class AppState;
class QVBoxLayout;
class Session;

class VaultScreen : public QWidget {
    Q_OBJECT
public:
    enum class Face { SetUp, Pin, Open };

    // The list of the user's own panic recordings under the hidden chats, given by the panic screens.
    static inline std::function<QWidget*(Session& session, AppState& state)> panicSection;

    // The line under the PIN pad after a refused PIN, for the seconds of refusal left.
    static QString refusedLine(qint64 seconds);

    VaultScreen(AppState& state, bool pulled, QWidget* parent = nullptr);

    Face face() const;
    const QString& message() const { return m_message; }
    bool biometricsOffered() const { return m_offerBiometrics; }

    QCoro::Task<void> setUp();
    QCoro::Task<void> unlock(QString pin);
    QCoro::Task<void> unlockWithBiometrics();
    QCoro::Task<void> setBiometrics(bool on);
    QCoro::Task<void> moveBack(qint64 chatId);
    // The sheet of a hidden chat's row.
    QCoro::Task<void> chatSheet(qint64 chatId);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<void> afterFirstFrame();
    QCoro::Task<void> readBiometricFacts();
    void sessionChanged();
    void redraw();
    void leave();
    void openChat(qint64 chatId);

    QPointer<AppState> m_state;
    QPointer<Session> m_session;
    bool m_pulled;
    bool m_wasOpen = false;
    bool m_offerBiometrics = false;
    // The biometric switch's facts, read at each redraw of the open face; none until known.
    std::optional<bool> m_keyStored;
    std::optional<bool> m_deviceBiometrics;
    QString m_message;
    std::optional<Face> m_shown;
    QVBoxLayout* m_layout;
};

// Gives the chat list its way into the hidden chats: this page, and closing the vault when it returns.
void installVaultScreen();
