// The first screen of a device without a usable account, and the screen that adds another account: one
// form to create an account, sign in with a password, or recover an account with its 12 recovery words,
// with the way to the QR sign-in and the phone sign-in.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class AppState;
class Chip;
class ChipRow;
class ClockTimer;
class FilledButton;
class IconTextButton;
class Notice;
class QScrollArea;
class SegmentedSwitch;
class TextButton;
class TextField;
class TextLabel;
class CheckRow;

class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    enum class Mode { New = 0, SignIn = 1, Recover = 2 };
    static constexpr std::chrono::milliseconds kCheckDelay{450};
    static constexpr int kWideFrom = 960;
    static constexpr int kFormWidth = 440;

    // add: opened to add another account to a device that has one.
    explicit WelcomeScreen(AppState& state, bool add = false, QWidget* parent = nullptr);
    ~WelcomeScreen() override;

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    bool busy() const { return m_busy; }
    bool wide() const { return m_wide; }
    bool serverShown() const { return m_serverShown; }
    QString errorLine() const { return m_error; }
    // The username check's verdict: none while undecided.
    std::optional<bool> usernameFree() const { return m_free; }
    QStringList suggestions() const { return m_suggestions; }

    // Opens a page in the external browser; the desktop's handler unless a test replaces it.
    std::function<void(const QUrl&)> openUrl;

signals:
    // An account was added and made active from this screen (by any way in, the QR code included).
    void signedIn();
    // "Sign in with your phone number": the phone sign-in takes over with the typed server address.
    void phoneSignInWanted(const QString& server, bool add);
    // The back arrow of the add mode's top bar; on a navigator the screen also closes itself.
    void backWanted();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildBrandPanel();
    QWidget* buildForm();
    void refresh();
    void setWide(bool wide);
    void setBusy(bool busy);
    void setError(const QString& text);
    void showErrorLine();
    void showServer(bool shown);
    void runUsernameCheck();
    void showVerdict();
    void chooseAge(const QString& band);
    void openPage(const QString& page);
    // The server field's text when a typed server is refused, after showing why.
    bool refusedServer();
    QString typedServer() const;
    void leaveAfterSignIn();

    QCoro::Task<void> submit();
    QCoro::Task<void> checkUsername(quint64 serial, QString name, std::optional<QString> server);
    QCoro::Task<void> openQrSignIn();
    QCoro::Task<void> openPhoneSignInHere();

    AppState& m_state;
    bool m_add;
    Mode m_mode = Mode::New;
    bool m_wide = false;
    bool m_busy = false;
    bool m_serverShown = false;
    QString m_error;
    std::optional<bool> m_free;
    std::optional<QString> m_message;
    QStringList m_suggestions;
    quint64 m_checks = 0;
    quint64 m_pendingCheck = 0;
    QString m_pendingName;
    std::optional<QString> m_ageBand;

    ClockTimer* m_checkTimer;
    QWidget* m_brand = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_wideHeading = nullptr;
    TextLabel* m_wideTitle = nullptr;
    QWidget* m_narrowHeading = nullptr;
    SegmentedSwitch* m_modes = nullptr;
    TextField* m_username = nullptr;
    ChipRow* m_chips = nullptr;
    QWidget* m_recoverBlock = nullptr;
    TextField* m_words = nullptr;
    TextField* m_password = nullptr;
    QWidget* m_newBlock = nullptr;
    TextField* m_passwordAgain = nullptr;
    Chip* m_teen = nullptr;
    Chip* m_adult = nullptr;
    TextLabel* m_ageNote = nullptr;
    TextField* m_displayName = nullptr;
    TextField* m_email = nullptr;
    TextField* m_invite = nullptr;
    CheckRow* m_terms = nullptr;
    Notice* m_signOutNote = nullptr;
    TextLabel* m_errorLabel = nullptr;
    FilledButton* m_main = nullptr;
    QWidget* m_signInBlock = nullptr;
    IconTextButton* m_qr = nullptr;
    IconTextButton* m_phone = nullptr;
    IconTextButton* m_useWords = nullptr;
    IconTextButton* m_serverButton = nullptr;
    TextField* m_server = nullptr;
};
