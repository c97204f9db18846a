// Bringing chats back from keyed backups: the one-time offer after an account is signed in on this
// device, the page that asks for the app-lock code a backup was made with, and the keyed restore that
// both the offer and the backup screen use.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

class Session;
class TextLabel;
class QStackedLayout;
class QAbstractButton;

// "Open your backup": the PIN pad, or the pattern pad, for the code the backup was made with. Closes its
// route with the code, or with nothing when the user goes back.
class BackupCodeScreen : public QWidget {
    Q_OBJECT
public:
    explicit BackupCodeScreen(QWidget* parent = nullptr);

    bool patternShown() const { return m_pattern; }
    void showPattern(bool pattern);

signals:
    void entered(const QString& code);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_pattern = false;
    TextLabel* m_prompt;
    QStackedLayout* m_pads;
    QAbstractButton* m_switch;
};

// A page's scrolling column over a page of its own colour (the code page, the vault's PIN), which shows
// through.
class QScrollArea;
class QMargins;
QScrollArea* colouredPageColumn(QWidget* column, int maxWidth, const QMargins& padding);

// Asks for the code on BackupCodeScreen as a full-screen dialog; nothing when the user went back.
QCoro::Task<std::optional<QString>> askBackupCode(QWidget* context);

// Restores a keyed backup file, after the files of `first` (each of this account, skipped quietly when
// it does not open with the code). The number of messages added, or nothing when nothing was restored
// (not a keyed file, another account's file, no code, or a failure that the busy dialog showed).
QCoro::Task<std::optional<qint64>> restoreKeyed(QWidget* context, Session& session, QByteArray bytes,
                                                QList<QByteArray> first = {});

// Once per sign-in on this device: when the account has keyed backups, offers to bring its chats back
// from the newest one in the backup folder, or from one the user picks. Never fails.
QCoro::Task<void> offerRestoreOnce(QWidget* context, Session& session);
