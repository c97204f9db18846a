// A signed-in account whose backups go to a folder of the test's own, with the file dialogs answered by
// the test, the server's account half for keyed backups, and a few stored messages to back up.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/backup/auto_backup.h"
#include "core/backup/auto_backup_io.h"
#include "core/backup/backup_keyed.h"
#include "core/base/clock_timer.h"
#include "core/store/store.h"
#include "ui/settings/pages_fixture.h"
#include "ui/backup/backup_restore.h"
#include "ui/backup/backup_screen.h"
#include "ui/kit/text_field.h"
#include "ui/lock/pin_pad.h"

namespace test {

// Runs the task without waiting for it; the flag turns true once it has finished, even after the test.
inline void whenDone(QCoro::Task<void> task, std::shared_ptr<bool> finished) {
    [](QCoro::Task<void> running, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
        co_await std::move(running);
        *flag = true;
    }(std::move(task), std::move(finished));
}

inline const QByteArray kAccountHalf =
    QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");

class BackupTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        server.on("GET", "/api/v1/me/backup-key", [this](const Request&) {
            return Reply::json(Json{{"key", serverHasHalf ? Json(kAccountHalf.toBase64().toStdString()) : Json(nullptr)}});
        });
        server.on("POST", "/api/v1/me/backup-key", Reply::json(Json{{"key", kAccountHalf.toBase64().toStdString()}}));
        BackupDialogs::pickFile = [this](QWidget*, QString start) {
            pickedIn << start;
            return picks.isEmpty() ? QString() : picks.takeFirst();
        };
        BackupDialogs::saveAs = [this](QWidget*, QString proposed) {
            proposedNames << proposed;
            return saveTo;
        };
        BackupDialogs::pickFolder = [this](QWidget*, QString) { return folderPick; };
        await(automatic().setDir(folder()));
    }
    void TearDown() override {
        BackupDialogs::pickFile = nullptr;
        BackupDialogs::saveAs = nullptr;
        BackupDialogs::pickFolder = nullptr;
        PagesTest::TearDown();
    }

    AutoBackup& automatic() { return *AutoBackup::autoBackupFor(session()); }
    MemoryKeyValue* secure() { return device->secure.get(); }
    // Moves the test's clock on.
    static void later(qint64 ms) { ClockTimer::advanceForTest(std::chrono::milliseconds(ms)); }
    QString folder() const { return files.filePath(QStringLiteral("Quilvaret")); }
    QString path(const QString& name) const { return files.filePath(name); }
    QStringList inFolder() const { return QDir(folder()).entryList(QDir::Files, QDir::Name); }

    void message(qint64 chatId, const std::string& id, const std::string& body) {
        await(session().store().putMessage(
            Json{{"id", id}, {"chat_id", chatId}, {"body", body}, {"from", 2}, {"at", "2026-12-17T11:10:00Z"}}));
    }
    bool stored(const std::string& id) { return await(session().store().hasMessage(QString::fromStdString(id))); }
    // The account's key ring from an app-lock code, as a correct unlock makes it.
    void keyRing(const QString& code) { await(BackupKeyed::makeBackupKey(session(), code)); }

    // Answers the backup password dialog (first field, second field when shown) or cancels it.
    void answerPassword(const std::optional<QString>& first, const QString& second = {}) {
        QWidget* card = waitShown(QStringLiteral("backup-password"));
        ASSERT_NE(card, nullptr);
        QPointer<QWidget> guard(card);
        if (!first) {
            tap(QStringLiteral("backup-password-cancel"));
        } else {
            card->findChild<TextField*>(QStringLiteral("backup-password-1"))->setText(*first);
            if (auto* again = card->findChild<TextField*>(QStringLiteral("backup-password-2")))
                again->setText(second.isEmpty() ? *first : second);
            tap(QStringLiteral("backup-password-ok"));
        }
    }
    bool passwordShown() { return shown(QStringLiteral("backup-password")) != nullptr; }
    // Enters the code on the backup code page, or goes back from it.
    void answerCode(const std::optional<QString>& code) {
        ASSERT_TRUE(waitTop(QStringLiteral("BackupCodeScreen")));
        if (code) {
            auto* pad = topAs<BackupCodeScreen>()->findChild<PinPad*>(QStringLiteral("backup-code-pin"));
            for (const QChar digit : *code) pad->press(QString(digit));
            pad->press(QStringLiteral("ok"));
        } else {
            navigator->close(top(), QVariant());
        }
        ASSERT_TRUE(waitUntil([&] { return topName() != QLatin1String("BackupCodeScreen"); }));
    }
    bool waitToast(const QString& text) {
        return waitUntil([&] { return toastText() == text; }, 20000);
    }

    QTemporaryDir files;
    bool serverHasHalf = true;
    QStringList picks;
    QStringList pickedIn;  // the folder each file dialog opened in
    QString saveTo;
    QString folderPick;
    QStringList proposedNames;
};

}  // namespace test
