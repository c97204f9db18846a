// The automatic backups on the backup screen: whether hourly keyed backups run, the schedule of the
// password backups (off, daily, weekly) with their photos switch, folder, last result, "Back up now" and a
// copy of the newest password backup saved elsewhere.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class AutoBackup;
class QVBoxLayout;
class Session;

class AutoBackupSection : public QWidget {
    Q_OBJECT
public:
    // Asks for a new backup password; nothing when cancelled.
    using AskPassword = std::function<QCoro::Task<std::optional<QString>>()>;

    AutoBackupSection(Session& session, AskPassword askPassword, QWidget* parent = nullptr);

    bool hasKeyRing() const { return m_keyRing; }
    const std::optional<QString>& folderText() const { return m_folder; }

    QCoro::Task<void> pickEvery();
    QCoro::Task<void> changeFolder();
    QCoro::Task<void> saveCopy();
    // Reads the key ring and the folder again.
    QCoro::Task<void> where();

private:
    QCoro::Task<void> start();
    // Reads whether the account has a key ring; false when the section or its session went meanwhile.
    QCoro::Task<bool> readRing();
    QCoro::Task<void> followRing();
    void redraw();

    QPointer<Session> m_session;
    QPointer<AutoBackup> m_backup;
    AskPassword m_askPassword;
    bool m_keyRing = false;
    std::optional<QString> m_folder;
    QVBoxLayout* m_rows;
};
