/*
 * Makes password backups and saves them where the user chooses, and restores both password and
 * keyed files. Creating goes from the password card through the busy dialog, where the session
 * builds the bytes, to a save dialog and a synced write. Restoring reads the picked file and lets
 * its header decide which kind of restore runs. The helpers for asking, restoring and wording the
 * result are free functions, so the restore offer can use them without this screen. Work continues
 * across waits, so the page and the session are held by guarded pointers and looked at again after
 * each one.
 */
#include "ui/backup/backup_screen.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/app_state.h"
#include "core/backup/auto_backup_io.h"
#include "core/backup/backup.h"
#include "core/backup/backup_keys.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/backup/auto_backup_section.h"
#include "ui/backup/backup_restore.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/navigator.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/settings/page_frame.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr const char* kArea = "backup";
constexpr int kDialogWidth = 380;
// Compared with the length of a QString, which counts UTF-16 units, so an emoji outside the basic
// plane counts as two. The field's label and the error text spell the number out, so all three
// change together.
constexpr int kMinimumPassword = 8;

// Made without a parent; the layout it is added to takes it over. The side margin of 20 is the
// same as in padded, which lines the texts up with the buttons.
TextLabel* muted(const QString& text, const QString& key, int size) {
    auto* label = new TextLabel(text, AppFonts::font(size), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(20, 8, 20, 8);
    return label;
}

// Adding the widget to the box's layout makes the box its parent, so both go together.
QWidget* padded(QWidget* widget, int top, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, top, 20, bottom);
    layout->addWidget(widget);
    return box;
}

// The password dialog's card: a title, the explanation when asking for a new password, the fields, an
// error line and the two buttons.
class PasswordCard : public QWidget {
public:
    // With confirm the card asks for a new password, twice and with a warning; without it, one
    // field asks for the password of an existing file. The route closes with the password, or with
    // an invalid value on Cancel.
    explicit PasswordCard(bool confirm) : m_confirm(confirm) {
        setObjectName(QStringLiteral("backup-password"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 24, 24, 18);
        column->setSpacing(14);
        auto* title = new TextLabel(confirm ? QStringLiteral("Backup password") : QStringLiteral("Password of this backup"),
                                    AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
        title->setObjectName(QStringLiteral("dialog-title"));
        column->addWidget(title);
        if (confirm) {
            auto* text = new TextLabel(QStringLiteral("Anyone with the file AND this password can read your chats. Without "
                                                      "the password nobody can - not even us - so don't lose it."),
                                       AppFonts::body(), &AppColors::muted, this);
            text->setObjectName(QStringLiteral("backup-password-text"));
            text->setWordWrap(true);
            text->setFixedWidth(kDialogWidth);
            column->addWidget(text);
        }
        m_first = field(QStringLiteral("Password (8+ characters)"), QStringLiteral("backup-password-1"));
        column->addWidget(m_first);
        if (confirm) {
            m_second = field(QStringLiteral("Password again"), QStringLiteral("backup-password-2"));
            column->addWidget(m_second);
        }
        m_error = new ErrorLine(this);
        m_error->setObjectName(QStringLiteral("backup-password-error"));
        m_error->setFixedWidth(kDialogWidth);
        column->addWidget(m_error);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("backup-password-cancel"));
        auto* ok = new FilledButton(QStringLiteral("OK"), false, this);
        ok->setObjectName(QStringLiteral("backup-password-ok"));
        buttons->addWidget(cancel);
        buttons->addWidget(ok);
        column->addSpacing(4);
        column->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
        connect(ok, &QPushButton::clicked, this, [this] { answer(); });
        // The second field is null when no new password is being asked for. Submitting either
        // field clicks OK, so both ways pass through the same checks.
        for (TextField* each : {m_first, m_second})
            if (each) connect(each, &TextField::submitted, ok, &QPushButton::click);
    }

    void focusFirst() {
        if (QWidget* editor = m_first->editor()) editor->setFocus();
    }

private:
    TextField* field(const QString& label, const QString& key) {
        TextFieldOptions options;
        options.label = label;
        options.obscure = true;
        auto* made = new TextField(options, this);
        made->setObjectName(key);
        made->setFixedWidth(kDialogWidth);
        return made;
    }

    // The length is checked before the two entries are compared, and a failed check leaves the
    // card open with its error. The minimum holds for opening a backup too, so a shorter entry is
    // turned down here without being tried. The text is passed on exactly as typed, spaces
    // included.
    void answer() {
        const QString password = m_first->text();
        if (password.size() < kMinimumPassword) {
            m_error->showText(QStringLiteral("At least 8 characters."));
            return;
        }
        if (m_confirm && m_second->text() != password) {
            m_error->showText(QStringLiteral("The two passwords are different."));
            return;
        }
        Navigator::closeRouteOf(this, password);
    }

    bool m_confirm;
    TextField* m_first;
    // Stays null unless m_confirm is set, which is why answer tests that flag before reading it.
    TextField* m_second = nullptr;
    ErrorLine* m_error;
};

// Throws rather than returning empty bytes when the session is gone, so that the busy dialog ends
// in a failure and nothing is offered for saving.
QCoro::Task<QByteArray> makeBackupOf(QPointer<Session> session, QString password, bool files) {
    if (!session) throw std::runtime_error("Signed out.");
    co_return co_await session->makeBackup(std::move(password), files);
}

QCoro::Task<qint64> restorePasswordBackup(QPointer<Session> session, QByteArray bytes, QString password) {
    if (!session) throw std::runtime_error("Signed out.");
    co_return co_await session->restoreBackup(std::move(bytes), std::move(password));
}

// Tells the user itself when the file can't be opened, so the caller only has to stop.
std::optional<QByteArray> readFile(const QString& path, QWidget* context) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        toast(context, QStringLiteral("Couldn't read that file."));
        return std::nullopt;
    }
    return file.readAll();
}

}  // namespace

namespace backup_screen {

// Says what was added and what could not be written. For 1 message and 3 files it gives "Restored
// 1 message and 3 photos and files." With no messages, no files and 2 not written it gives
// "Nothing restored: 2 photos and files could not be saved on this computer." When all three are
// zero, everything was already here.
QString restoredLine(qint64 messages, qint64 files, qint64 notWritten) {
    const QString unwritten =
        notWritten <= 0 ? QString()
                        : QString::number(notWritten) +
                              (notWritten == 1 ? QStringLiteral(" photo or file could not be saved on this computer.")
                                               : QStringLiteral(" photos and files could not be saved on this computer."));
    if (messages <= 0 && files <= 0) {
        if (!unwritten.isEmpty()) return QStringLiteral("Nothing restored: ") + unwritten;
        return QStringLiteral("Nothing new: everything in the backup is already here.");
    }
    QStringList parts;
    if (messages > 0)
        parts << QString::number(messages) + (messages == 1 ? QStringLiteral(" message") : QStringLiteral(" messages"));
    if (files > 0)
        parts << QString::number(files) +
                     (files == 1 ? QStringLiteral(" photo or file") : QStringLiteral(" photos and files"));
    QString line = QStringLiteral("Restored ") + parts.join(QStringLiteral(" and ")) + QStringLiteral(".");
    // Files that could not be written prove that the backup had some, so the sentence about having
    // none is used only when that count is zero too.
    if (!unwritten.isEmpty())
        line += u' ' + unwritten;
    else if (files <= 0)
        line += QStringLiteral(" This backup has no photos or files in it.");
    return line;
}

// Megabytes are shown to one decimal, so 1572864 bytes is "1.5 MB". Below that, kilobytes are
// rounded up: 1 byte is "1 KB" and 1025 bytes is "2 KB". Zero and negative sizes give "0 KB", and
// one byte short of a megabyte gives "1024 KB".
QString sizeLabelOf(qint64 bytes) {
    constexpr qint64 kMb = 1048576;
    if (bytes >= kMb) return QString::number(double(bytes) / double(kMb), 'f', 1) + QStringLiteral(" MB");
    return QString::number((qMax<qint64>(bytes, 0) + 1023) / 1024) + QStringLiteral(" KB");
}

// The year comes first in the date, so one account's backups sort by age when sorted by name. The
// name holds no time of day: a second backup on the same day is proposed under the same name.
QString fileNameFor(const QString& username, const QDate& date) {
    return QStringLiteral("messaging-") + auto_backup_io::safePart(username) + QStringLiteral("-") +
           date.toString(QStringLiteral("yyyy-MM-dd")) + QString::fromLatin1(auto_backup_io::kExtension);
}

}  // namespace backup_screen

QString BackupDialogs::pick(QWidget* context, const QString& start) {
    // When this hook is set, it answers in place of the system dialog; save and folder have hooks
    // of their own. Callers of pick and save take an empty path as cancelled.
    if (pickFile) return pickFile(context, start);
    return pickFileToOpen(context, {QStringLiteral("Pick a backup"), {}, StartFolder::Home, start});
}

QString BackupDialogs::save(QWidget* context, const QString& proposedName) {
    if (saveAs) return saveAs(context, proposedName);
    return pickFileToSave(context, {QStringLiteral("Save the backup"), {}, StartFolder::Home}, proposedName);
}

QString BackupDialogs::folder(QWidget* context, const QString& start) {
    if (pickFolder) return pickFolder(context, start);
    // The leading colons are needed: inside this class the plain name means the hook, which is
    // empty at this point.
    return ::pickFolder(context, QStringLiteral("Keep backups in"), start);
}

// Pass true to set a new password and false to open an existing backup. Without a root navigator
// there is nowhere to show the card, and the answer is the same as a cancel.
QCoro::Task<std::optional<QString>> askBackupPassword(QWidget* context, bool confirm) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* card = new PasswordCard(confirm);
    Route* route = root->showOverlay(card, RouteKind::Dialog, QStringLiteral("backupPassword"));
    // Done once the card is on show, so that typing goes straight into the first field.
    card->focusFirst();
    const QVariant answer = co_await route->result();
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}

// The header can be read without the password, so the account is compared before the password is
// asked for. Nothing comes back both for a file without this header and for a user who backs out.
QCoro::Task<std::optional<qint64>> restorePasswordFile(QWidget* context, Session& session, QByteArray bytes) {
    QPointer<QWidget> guard(context);
    QPointer<Session> owner(&session);
    const std::optional<Json> header = Backup::header(bytes);
    if (!header) co_return std::nullopt;
    const Json* stored = json::find(*header, "username");
    const QString username =
        stored && stored->is_string() ? QString::fromStdString(stored->get<std::string>()) : QString();
    // Another account's password backup is only warned about, where restoreKeyed refuses a keyed
    // one. A header without a usable name compares as empty, so it leads to the warning as well.
    if (username != session.account().username()) {
        ConfirmOptions options;
        options.yes = QStringLiteral("Restore");
        const bool yes = co_await confirm(guard, QStringLiteral("Backup of @") + username,
                                          QStringLiteral("This backup was made by another account. Its chats only "
                                                         "show up if this account is in them. Restore anyway?"),
                                          options);
        if (!yes || !guard || !owner) co_return std::nullopt;
    }
    const std::optional<QString> password = co_await askBackupPassword(guard, false);
    if (!password || !guard || !owner) co_return std::nullopt;
    const QString given = *password;
    // Holds its own copies of the bytes and the password, and the guarded session is checked again
    // when the work starts.
    std::function<QCoro::Task<qint64>()> run = [owner, bytes, given] {
        return restorePasswordBackup(owner, bytes, given);
    };
    co_return co_await busy<qint64>(guard, run);
}

// True only when the file was written. Every other way out tells the user, unless the page has
// gone by then.
QCoro::Task<bool> saveBackupAs(QWidget* context, QByteArray bytes, QString proposedName) {
    QPointer<QWidget> guard(context);
    const QString path = BackupDialogs::save(context, proposedName);
    // The dialog runs its own event loop, so the page may be gone when it returns.
    if (!guard) co_return false;
    if (path.isEmpty()) {
        toast(guard, QStringLiteral("Backup not saved."));
        co_return false;
    }
    // The writer takes the folder and the name separately, so the chosen path is split here.
    const QFileInfo target(path);
    try {
        // Written beside its final name and synced first, so a failure never leaves half a backup there.
        QCoro::Task<QString> saving = auto_backup_io::save(target.absolutePath(), target.fileName(), bytes);
        co_await std::move(saving);
    } catch (const std::exception& error) {
        // Logged even when the page is gone; only the toast needs a widget to show on.
        consoleLine(kArea, QStringLiteral("not saved: ") + errorText(error));
        if (guard) toast(guard, failureText(QStringLiteral("The backup wasn't saved."), error));
        co_return false;
    }
    // The page matters only for the message: once the write is done the answer is true either way.
    if (guard)
        toast(guard, QStringLiteral("Backup ready (") + backup_screen::sizeLabelOf(bytes.size()) + QStringLiteral(")"));
    co_return true;
}

BackupScreen::BackupScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("backup-screen"));
    QVBoxLayout* rows = pageFrame(this, QStringLiteral("Chat backup")).rows;
    rows->addWidget(muted(QStringLiteral("A backup is one file, encrypted with a password you choose, that you keep "
                                         "yourself - on a USB stick or your own cloud drive. Quilvaret never sees it. "
                                         "Hidden chats are not included."),
                          QStringLiteral("backup-intro"), 14));
    auto* files = new SwitchTile(Icon::Image, QStringLiteral("Include photos and files"),
                                 QStringLiteral("Those downloaded to this device"), m_files);
    files->setObjectName(QStringLiteral("backup-include-files"));
    // Only the member is kept up to date here; create reads it when a backup starts.
    connect(files, &SwitchTile::toggledByUser, this, [this](bool on) { m_files = on; });
    rows->addWidget(files);
    auto* create = new FilledButton(QStringLiteral("Create backup"));
    create->setObjectName(QStringLiteral("backup-create"));
    create->setIcon(glyphIcon(Icon::Backup, 20, AppColors::onPrimary()));
    // The explicit this is needed because the local button has the same name as the method. The
    // same goes for restore below.
    connect(create, &QPushButton::clicked, this, [this] { runDetached(this->create(), kArea); });
    rows->addWidget(padded(create, 8, 4));
    auto* restore = new IconTextButton(Icon::Restore, QStringLiteral("Restore from a backup"));
    restore->setObjectName(QStringLiteral("backup-restore"));
    connect(restore, &QPushButton::clicked, this, [this] { runDetached(this->restore(), kArea); });
    rows->addWidget(padded(restore, 4, 4));
    rows->addWidget(muted(QStringLiteral("Restoring adds what is missing and never removes anything. New devices also "
                                         "get your history from your other devices automatically."),
                          QStringLiteral("backup-restore-note"), 12));
    // The section keeps this function and calls it later, so it carries a guarded pointer, and a
    // page that has gone counts as a cancelled password.
    QPointer<BackupScreen> self(this);
    rows->addWidget(new AutoBackupSection(session, [self]() -> QCoro::Task<std::optional<QString>> {
        if (!self) co_return std::nullopt;
        co_return co_await askBackupPassword(self, true);
    }));
}

// Each stage ends the whole run quietly when it gives nothing, as the password card and the busy
// dialog have already dealt with the user.
QCoro::Task<void> BackupScreen::create() {
    QPointer<BackupScreen> self(this);
    const std::optional<QString> password = co_await askBackupPassword(this, true);
    if (!password || !self || !m_session) co_return;
    QPointer<Session> owner = m_session;
    const QString chosen = *password;
    // Read after the password is given and then fixed, so moving the switch while the backup is
    // being made changes nothing in it.
    const bool files = m_files;
    std::function<QCoro::Task<QByteArray>()> make = [owner, chosen, files] { return makeBackupOf(owner, chosen, files); };
    const std::optional<QByteArray> bytes = co_await busy<QByteArray>(this, make);
    if (!bytes || !self || !m_session) co_return;
    // Named after the work is done, so a backup that runs past midnight carries the day it was
    // finished.
    const QString name = backup_screen::fileNameFor(m_session->account().username(), Clock::now().date());
    co_await saveBackupAs(this, *bytes, name);
}

// The user only picks a file; its contents, not its name, decide how it is opened. A keyed header
// is looked for first, then a password one, and a file with neither is turned down.
QCoro::Task<void> BackupScreen::restore() {
    QPointer<BackupScreen> self(this);
    const QString path = BackupDialogs::pick(this);
    if (path.isEmpty() || !self || !m_session) co_return;
    const std::optional<QByteArray> bytes = readFile(path, this);
    if (!bytes) co_return;
    std::optional<qint64> result;
    if (BackupKeys::header(*bytes)) {
        result = co_await restoreKeyed(this, *m_session, *bytes);
    } else if (Backup::header(*bytes)) {
        result = co_await restorePasswordFile(this, *m_session, *bytes);
    } else {
        toast(this, QStringLiteral("That is not a Quilvaret backup file."));
        co_return;
    }
    // The return value counts messages only, so the file counts are fetched from the store, where
    // the restore has just left them. No result means the user backed out or has already been told
    // why.
    if (result && self && m_session)
        toast(this, backup_screen::restoredLine(*result, m_session->store().restoredFiles,
                                                m_session->store().unrestoredFiles.size()));
}
