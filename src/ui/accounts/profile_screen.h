// "Profile & password": the account's picture and who sees it, name, about line and recovery e-mail, the
// username, the password and recovery words, and deleting the account.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class AppState;
class ChangeUsernameTile;
class FilledButton;
class IconTextButton;
class QComboBox;
class QVBoxLayout;
class Session;
class TextButton;
class TextField;
class TextLabel;
class Tile;

// A file the user picked: where it is, its name and its size in bytes (0 when the picker gave none).
struct PickedFile {
    QString path;
    QString name;
    qint64 size = 0;
};

class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kMaxPhotoBytes = 2'097'152;

    // Opens the platform's picker for one image; none when the user picked nothing. Tests replace it.
    static std::function<QCoro::Task<std::optional<PickedFile>>(QWidget* context)> pickImage;

    explicit ProfileScreen(AppState& state, QWidget* parent = nullptr);

    // Lets the user pick a photo of at most kMaxPhotoBytes and makes it the account's photo under a busy
    // dialog over context; false when nothing was picked or the file was refused (with a toast).
    static QCoro::Task<bool> choosePhoto(QWidget* context, QPointer<Session> session);

    bool hasEmail() const { return m_hasEmail; }
    TextField* nameField() const { return m_name; }
    TextField* aboutField() const { return m_about; }
    TextField* emailField() const { return m_email; }

    // What the buttons and rows do.
    QCoro::Task<void> pickPhoto();
    QCoro::Task<void> removePhoto();
    QCoro::Task<void> setVisibility(QString value);
    QCoro::Task<void> save();
    QCoro::Task<void> changePassword();
    QCoro::Task<void> stopPassword();
    QCoro::Task<void> newPhrase();
    QCoro::Task<void> deleteAccount();
    // The opening GET "/me"; a failure is ignored.
    QCoro::Task<void> loadRecord();

private:
    void redraw();
    Session* session() const;

    QPointer<AppState> m_state;
    bool m_hasEmail = false;
    QVBoxLayout* m_avatarSpot;
    QWidget* m_avatar = nullptr;
    IconTextButton* m_pick;
    TextButton* m_remove;
    QComboBox* m_visibility;
    TextField* m_name;
    TextField* m_about;
    TextLabel* m_aboutCount;
    TextField* m_email;
    FilledButton* m_save;
    ChangeUsernameTile* m_username;
    Tile* m_changePassword;
    Tile* m_stopPassword;
    Tile* m_noPassword;
    Tile* m_phrase;
    Tile* m_delete;
};

// The page, made for the root's page stack.
QWidget* makeProfilePage(AppState& state);
