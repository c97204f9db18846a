/*
 * Shows the automatic backup settings of one session and passes each change on to its AutoBackup
 * object. The rows hold no state of their own: redraw clears them and builds them again from that
 * object, from m_keyRing and from m_folder, after AutoBackup::changed and after the keyring or
 * folder has been read. User actions run as detached coroutines. The section or the backup object
 * can disappear while they wait, so they hold QPointers and check them before going on.
 */
#include "ui/backup/auto_backup_section.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/backup/auto_backup.h"
#include "core/backup/backup_keyed.h"
#include "core/backup/backup_keys.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/backup/backup_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/settings/page_frame.h"
#include "ui/settings/settings_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The name under which this section's errors appear in the console.
constexpr const char* kArea = "automatic backups";

// Made without a parent; the layout it is added to gives it one. The key becomes the object name.
TextLabel* smallMuted(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::font(12), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(20, 4, 20, 8);
    return label;
}

// An unset schedule equals neither string, so it falls through to "Off", as does a value other
// than these two.
QString everyLabel(const std::optional<QString>& every) {
    if (every == QStringLiteral("daily")) return QStringLiteral("Every day");
    if (every == QStringLiteral("weekly")) return QStringLiteral("Every week");
    return QStringLiteral("Off");
}

// "Back up now": while a run is under way it is disabled and a small spinner covers its icon.
class RunButton : public IconTextButton {
public:
    // The running state is fixed when the button is made; a later change shows because redraw
    // makes a new button.
    explicit RunButton(bool running) : IconTextButton(Icon::Backup, QStringLiteral("Back up now")) {
        setEnabled(!running);
        if (!running) return;
        // Exists only during a run, which is why resizeEvent tests the pointer first.
        m_cover = new Cover(this);
        auto* spinner = new Spinner(16, 2, &AppColors::primary, m_cover);
        spinner->setObjectName(QStringLiteral("auto-backup-running"));
        // Centres the 16 pixel spinner in the 22 pixel cover: (22 - 16) / 2 = 3 on each side.
        spinner->move(3, 3);
    }

protected:
    // Keeps the cover over the icon as the height changes: in a button 40 high its top is at (40 -
    // 22) / 2 = 9.
    void resizeEvent(QResizeEvent* event) override {
        IconTextButton::resizeEvent(event);
        // Where the style draws the icon: after the border and the left padding, centred in height.
        if (m_cover) m_cover->setGeometry(19, (height() - 22) / 2, 22, 22);
    }

private:
    // The page's ground under the spinner, hiding the icon in either theme.
    class Cover : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        // The colour is asked for at every paint, so a change of theme needs no further handling
        // here.
        void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::ground()); }
    };
    Cover* m_cover = nullptr;
};

// A free coroutine that takes its arguments by value: they live in its own frame and don't depend
// on the section. If the backup object has gone it throws, so the caller learns that nothing was
// turned on.
QCoro::Task<void> turnOnWith(QPointer<AutoBackup> backup, QString every, QString password) {
    if (!backup) throw std::runtime_error("Signed out.");
    co_await backup->turnOn(std::move(every), std::move(password));
}

}  // namespace

// The rows are drawn at once from what is in memory; start then loads the stored settings and
// fills in the rest.
AutoBackupSection::AutoBackupSection(Session& session, AskPassword askPassword, QWidget* parent)
    : QWidget(parent), m_session(&session), m_askPassword(std::move(askPassword)) {
    setObjectName(QStringLiteral("auto-backup-section"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(0, 8, 0, 0);
    m_rows->setSpacing(0);
    m_backup = AutoBackup::autoBackupFor(session);
    connect(m_backup, &AutoBackup::changed, this, &AutoBackupSection::redraw);
    // The ring is made a while after the app-lock code is set (its key takes seconds to derive): follow it.
    connect(&BackupKeyring::watch(), &BackupRingWatch::changed, this, [this](const QString& name) {
        // The signal carries the name of the ring that changed, and rings of other sessions are
        // ignored. The session pointer is tested first because the comparison dereferences it.
        if (m_session && name == BackupKeyed::backupRing(*m_session).name()) runDetached(followRing(), kArea);
    });
    redraw();
    runDetached(start(), kArea);
}

// Waits for the settings to load before where looks up the folder and draws the rows again.
QCoro::Task<void> AutoBackupSection::start() {
    QPointer<AutoBackupSection> self(this);
    if (!m_backup) co_return;
    co_await m_backup->load();
    if (!self) co_return;
    co_await where();
}

// Returns false when the session or the section has gone, and the caller must then leave the
// members alone. Only whether a record exists matters here, not what is in it.
QCoro::Task<bool> AutoBackupSection::readRing() {
    QPointer<AutoBackupSection> self(this);
    if (!m_session) co_return false;
    const BackupKeyring ring = BackupKeyed::backupRing(*m_session);
    const std::optional<BackupKeyring::Record> record = co_await ring.read();
    if (!self) co_return false;
    // Redraws only when the answer flips, so repeated signals about a ring that is already known
    // don't rebuild the rows.
    if (m_keyRing != record.has_value()) {
        m_keyRing = record.has_value();
        redraw();
    }
    co_return true;
}

// Drops the result of readRing, which has already redrawn if needed, to give runDetached a task
// without a value.
QCoro::Task<void> AutoBackupSection::followRing() {
    QCoro::Task<bool> reading = readRing();
    co_await std::move(reading);
}

// Handles its own errors: if the ring or the folder can't be read, the console gets a line, the
// rows stay as they were last drawn and the callers carry on.
QCoro::Task<void> AutoBackupSection::where() {
    QPointer<AutoBackupSection> self(this);
    try {
        QCoro::Task<bool> reading = readRing();
        if (!co_await std::move(reading) || !self) co_return;
        // Draws even when the ring didn't change, so the loaded settings show before the folder is
        // known.
        redraw();
        if (!m_backup) co_return;
        const QString folder = co_await m_backup->folder();
        if (!self) co_return;
        m_folder = folder;
        redraw();
    } catch (const std::exception& error) {
        consoleLine(kArea, errorText(error));
    }
}

void AutoBackupSection::redraw() {
    // Clearing comes before the test below, so the section ends up empty and not with stale rows
    // once the backup object has gone.
    clearRows(m_rows);
    if (!m_backup) return;
    AutoBackup& backup = *m_backup;
    m_rows->addWidget(new SectionTitle(QStringLiteral("Automatic backups")));
    m_rows->addWidget(smallMuted(
        m_keyRing ? QStringLiteral("Messages every hour while Quilvaret is open, photos and videos once a day, kept "
                                   "where uninstalling Quilvaret doesn't delete them. They open with your app lock "
                                   "pattern or PIN and your sign-in. Chats in the Vault are in them too and still need "
                                   "the Vault PIN.")
                  : QStringLiteral("Turn on the app lock (Settings > Safety & panic > App lock) and Quilvaret backs up "
                                   "your messages every hour while it's open, photos and videos once a day. The backups "
                                   "open with that pattern or PIN and your sign-in."),
        QStringLiteral("auto-backup-keyed")));

    Tile* schedule = keyedTile(Icon::Schedule, QStringLiteral("Back up by itself"), everyLabel(backup.every()),
                               QStringLiteral("auto-backup-every"));
    connect(schedule, &QAbstractButton::clicked, this, [this] { runDetached(pickEvery(), kArea); });
    m_rows->addWidget(schedule);
    // Without a schedule the section ends after this note: folder, last result and buttons belong
    // to a schedule that is on.
    if (!backup.every()) {
        m_rows->addWidget(smallMuted(QStringLiteral("The same encrypted file as above, made while Quilvaret is open, "
                                                    "kept on this device. The newest 3 are kept."),
                                     QStringLiteral("auto-backup-off")));
        return;
    }

    auto* files = new SwitchTile(Icon::Image, QStringLiteral("Include photos and files"),
                                 QStringLiteral("Makes each backup bigger"), backup.files());
    files->setObjectName(QStringLiteral("auto-backup-files"));
    // The lambdas below capture this guarded pointer and not the reference, which would dangle if
    // the object went before the rows did.
    QPointer<AutoBackup> guard(m_backup);
    connect(files, &SwitchTile::toggledByUser, this, [guard](bool on) {
        if (guard) runDetached(guard->setFiles(on), kArea);
    });
    m_rows->addWidget(files);

    // Shows an ellipsis until where has found the folder; later redraws reuse the value in
    // m_folder.
    Tile* kept = keyedTile(Icon::Folder, QStringLiteral("Kept in"), m_folder.value_or(QStringLiteral("…")),
                           QStringLiteral("auto-backup-folder"));
    auto* change = new TextButton(QStringLiteral("Change"));
    change->setObjectName(QStringLiteral("auto-backup-change"));
    connect(change, &QPushButton::clicked, this, [this] { runDetached(changeFolder(), kArea); });
    kept->setTrailing(change);
    // Only the "Change" button acts here, so the tile itself takes no focus and doesn't show a
    // pointing hand.
    kept->setFocusPolicy(Qt::NoFocus);
    kept->setCursor(Qt::ArrowCursor);
    m_rows->addWidget(kept);

    // The password backups' own last file: keyed backups keep theirs apart and open with other keys.
    const std::optional<QDateTime>& last = backup.passwordLast();
    const QString title = last ? QStringLiteral("Last one: ") + timeLabel(last->toLocalTime()) + QStringLiteral(" · ") +
                                     backup_screen::sizeLabelOf(backup.passwordBytes().value_or(0))
                               : QStringLiteral("No automatic backup yet");
    // An error takes the place of this line only; the title above still gives the time and size of
    // the last backup.
    const QString line = backup.error() ? *backup.error()
                                        : QStringLiteral("The newest 3 are kept. They open with your backup password.");
    Tile* result = keyedTile(backup.error() ? Icon::ErrorOutline : Icon::CheckCircle, title, line,
                             QStringLiteral("auto-backup-result"));
    // The tile was built with the icon's usual colour, so its icon is looked up and set again in
    // the danger colour.
    if (backup.error())
        if (auto* icon = result->findChild<IconView*>()) icon->setIcon(Icon::ErrorOutline, &AppColors::danger);
    result->setFocusPolicy(Qt::NoFocus);
    result->setCursor(Qt::ArrowCursor);
    m_rows->addWidget(result);

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(12);
    auto* now = new RunButton(backup.running());
    now->setObjectName(QStringLiteral("auto-backup-now"));
    connect(now, &QPushButton::clicked, this, [guard] {
        // The pointer goes in as a parameter and not as a capture: parameters are copied into the
        // coroutine's frame, while captures would die with the temporary lambda at the first
        // suspension.
        if (guard) runDetached([](QPointer<AutoBackup> backup) -> QCoro::Task<void> {
            if (backup) co_await backup->run();
        }(guard), kArea);
    });
    row->addWidget(now);
    // Offered only when a password backup has a path on record, since saveCopy needs it.
    if (backup.passwordPath()) {
        auto* copy = new IconTextButton(Icon::Save, QStringLiteral("Save a copy…"), IconTextButton::Look::Quiet);
        copy->setObjectName(QStringLiteral("auto-backup-copy"));
        connect(copy, &QPushButton::clicked, this, [this] { runDetached(saveCopy(), kArea); });
        row->addWidget(copy);
    }
    row->addStretch(1);
    m_rows->addWidget(buttons);
}

// Has three outcomes. "Off" turns backups off; changing from weekly to daily with a password
// stored only sets the new interval; turning on from off, or having no stored password, asks for
// one first.
QCoro::Task<void> AutoBackupSection::pickEvery() {
    QPointer<AutoBackupSection> self(this);
    if (!m_backup) co_return;
    // The picker needs an id for each choice, so an unset schedule is represented by "off" here
    // and is never passed on as an interval.
    const QString current = m_backup->every().value_or(QStringLiteral("off"));
    QList<SettingsChoice> choices;
    choices.append({QStringLiteral("off"), QStringLiteral("Off"), Icon::Close});
    choices.append({QStringLiteral("daily"), QStringLiteral("Every day"), Icon::Schedule});
    choices.append({QStringLiteral("weekly"), QStringLiteral("Every week"), Icon::CalendarToday});
    QCoro::Task<std::optional<QString>> picking =
        SettingsScreen::pick(this, QStringLiteral("Back up by itself"), current, std::move(choices));
    const std::optional<QString> choice = co_await std::move(picking);
    if (!choice || !self || !m_backup) co_return;
    if (*choice == QLatin1String("off")) {
        co_await m_backup->turnOff();
        co_return;
    }
    if (m_backup->every()) {
        // A schedule can be set while no password is stored; in that case the code goes on to ask
        // for one.
        const bool stored = co_await m_backup->hasPassword();
        if (!self || !m_backup) co_return;
        if (stored) {
            co_await m_backup->setEvery(*choice);
            co_return;
        }
    }
    // Calling an empty std::function would throw, so without a way to ask the schedule stays as it
    // was.
    if (!m_askPassword) co_return;
    QCoro::Task<std::optional<QString>> asking = m_askPassword();
    const std::optional<QString> password = co_await std::move(asking);
    if (!password || !self || !m_backup) co_return;
    QPointer<AutoBackup> backup = m_backup;
    const QString every = *choice;
    const QString given = *password;
    // Captures copies and no pointer to the section, so the action can finish even if the page is
    // closed meanwhile.
    std::function<QCoro::Task<void>()> action = [backup, every, given] { return turnOnWith(backup, every, given); };
    co_await busy(this, action);
    if (!self) co_return;
    co_await where();
}

// An empty path leaves everything as it is. The section is checked although nothing was awaited,
// because it can be deleted while the dialog is open.
QCoro::Task<void> AutoBackupSection::changeFolder() {
    QPointer<AutoBackupSection> self(this);
    const QString chosen = BackupDialogs::folder(this, m_folder.value_or(QString()));
    if (chosen.isEmpty() || !self || !m_backup) co_return;
    co_await m_backup->setDir(chosen);
    if (!self) co_return;
    // Reads the folder back from the backup object instead of showing the chosen path directly.
    co_await where();
}

QCoro::Task<void> AutoBackupSection::saveCopy() {
    QPointer<AutoBackupSection> self(this);
    if (!m_backup) co_return;
    // Taken before the wait and used only for the suggested file name; the contents come from
    // latest.
    const std::optional<QString> path = m_backup->passwordPath();
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await m_backup->latest(true);
    } catch (const std::exception& error) {
        // A failed read leaves the bytes unset, so the user gets the same message as for a missing
        // backup and the cause goes to the console.
        consoleLine(kArea, errorText(error));
    }
    if (!self) co_return;
    if (!bytes || !path) {
        toast(this, QStringLiteral("The last backup isn't there any more. Click Back up now."));
        co_return;
    }
    // Passes on only the last part of the path, so "/a/b/c.bin" suggests "c.bin".
    co_await saveBackupAs(this, *bytes, QFileInfo(*path).fileName());
}
