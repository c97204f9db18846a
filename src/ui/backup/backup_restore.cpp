/*
 * Brings chats back from keyed backup files, which open with the app lock code of their time. The
 * one-time offer looks for the newest files in the backup folder, or lets the user pick them, and
 * passes the bytes to the keyed restore. That checks the file's account, asks for the code on its
 * own page and runs the work under the busy dialog. The session and the widgets can go away during
 * any wait, so both are held by guarded pointers and checked again before they are used. The file
 * counts for the closing message travel through the store, not through return values.
 */
#include "ui/backup/backup_restore.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/backup/auto_backup.h"
#include "core/backup/backup.h"
#include "core/backup/backup_keyed.h"
#include "core/backup/backup_keys.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"
#include "ui/backup/backup_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kColumnWidth = 360;

QString pinPrompt() { return QStringLiteral("Enter the app lock PIN you had when this backup was made"); }
QString patternPrompt() { return QStringLiteral("Draw the app lock pattern you had when this backup was made"); }

// False also for bytes without a keyed header and for an account that is not an integer, so the
// number is read only once its type is known.
bool ofAccount(const QByteArray& bytes, qint64 userId) {
    const auto header = BackupKeys::header(bytes);
    return header && header->account.is_number_integer() && header->account.get<qint64>() == userId;
}

// An empty path means the dialog was cancelled and gives nothing, while a file that won't open
// throws. A file of zero length still counts as read and gives an empty array.
std::optional<QByteArray> readPicked(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Couldn't read " + path.toStdString());
    return file.readAll();
}

// The restore itself, under the busy dialog: the files of first (each quietly skipped when another code
// made it), then the main file; the store then counts the files of all of them together.
QCoro::Task<qint64> restoreAll(QPointer<Session> session, QByteArray bytes, QList<QByteArray> first, QString code) {
    if (!session) throw std::runtime_error("Signed out.");
    qint64 messages = 0;
    int files = 0;
    QStringList unwritten;
    // Read once up front, while the session is known to exist; each wait below can end with it
    // gone.
    const qint64 userId = session->account().userId();
    for (const QByteArray& file : first) {
        if (!ofAccount(file, userId)) continue;
        try {
            messages += co_await BackupKeyed::restoreKeyedBackup(*session, file, code);
            if (!session) throw std::runtime_error("Signed out.");
            // Kept aside because the store's counts are taken again after the main file. This
            // relies on each restore starting those counts afresh: with 3 files from the first
            // backup and 5 from the main one, the store says 5 at the end and the 3 are added to
            // make 8.
            files += session->store().restoredFiles;
            unwritten += session->store().unrestoredFiles;
        } catch (const BackupCodeException&) {
            // made with another code: the main file may still open
        }
    }
    // Outside the try on purpose of the result: a wrong code for the main file must reach the busy
    // dialog as a failure, whereas one for an earlier file is passed over.
    messages += co_await BackupKeyed::restoreKeyedBackup(*session, bytes, code);
    if (!session) throw std::runtime_error("Signed out.");
    session->store().restoredFiles += files;
    session->store().unrestoredFiles += unwritten;
    co_return messages;
}

}  // namespace

// The second selector reaches the viewport's child, which is the column itself. Both have to be
// transparent, or the default background would cover the colour the page paints.
QScrollArea* colouredPageColumn(QWidget* column, int maxWidth, const QMargins& padding) {
    QScrollArea* scroll = scrollingColumn(column, maxWidth, padding);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    return scroll;
}

// Builds both pads at once and shows one at a time. Either pad ends the page the same way, by
// closing its route with the code, and the back arrow closes it with an invalid value, which
// askBackupCode reads as no answer.
BackupCodeScreen::BackupCodeScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("backup-code-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The bar on the accent ground: the back arrow and the title in white.
    auto* bar = new QWidget(this);
    bar->setFixedHeight(TopBar::kHeight);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(TopBar::kSide, 0, TopBar::kSide, 0);
    barRow->setSpacing(8);
    GlyphButton* back = TopBar::makeBack(bar);
    back->setColour(&AppColors::onBrand);
    connect(back, &QAbstractButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    barRow->addWidget(back);
    auto* title = new TextLabel(QStringLiteral("Open your backup"), AppFonts::mediumTitle(), &AppColors::onBrand, bar);
    title->setObjectName(QStringLiteral("backup-code-title"));
    barRow->addWidget(title, 1);
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    m_prompt = new TextLabel(pinPrompt(), AppFonts::font(17, QFont::DemiBold), &AppColors::onBrand, column);
    m_prompt->setObjectName(QStringLiteral("backup-code-prompt"));
    m_prompt->setAlignment(Qt::AlignHCenter);
    m_prompt->setWordWrap(true);
    layout->addWidget(m_prompt);
    auto* pads = new QWidget(column);
    m_pads = new QStackedLayout(pads);
    auto* pin = new PinPad(true, 4, pads);
    pin->setObjectName(QStringLiteral("backup-code-pin"));
    auto* pattern = new PatternPad(true, 4, pads);
    pattern->setObjectName(QStringLiteral("backup-code-pattern"));
    // The order matters: showPattern picks the pads by index, 0 for the PIN and 1 for the pattern.
    m_pads->addWidget(pin);
    m_pads->addWidget(pattern);
    connect(pin, &PinPad::done, this, [this](const QString& code) {
        // Sent before the route closes, while the page is certain to be there still.
        emit entered(code);
        Navigator::closeRouteOf(this, code);
    });
    connect(pattern, &PatternPad::done, this, [this](const QString& code) {
        emit entered(code);
        Navigator::closeRouteOf(this, code);
    });
    layout->addWidget(pads, 0, Qt::AlignHCenter);
    auto* flip = new LightTextButton(QStringLiteral("I had a pattern"), std::nullopt, column);
    flip->setObjectName(QStringLiteral("backup-code-switch"));
    m_switch = flip;
    connect(flip, &QAbstractButton::clicked, this, [this] { showPattern(!m_pattern); });
    layout->addWidget(flip, 0, Qt::AlignHCenter);
    QScrollArea* scroll = colouredPageColumn(column, kColumnWidth, QMargins(24, 32, 24, 32));
    outer->addWidget(scroll, 1);
}

// Keeps the pad, the prompt and the switch's label in step; the label names the pad that is not
// showing. Only the PIN pad is given the keyboard focus.
void BackupCodeScreen::showPattern(bool pattern) {
    m_pattern = pattern;
    m_pads->setCurrentIndex(pattern ? 1 : 0);
    m_prompt->setText(pattern ? patternPrompt() : pinPrompt());
    m_switch->setText(pattern ? QStringLiteral("I had a PIN") : QStringLiteral("I had a pattern"));
    if (!pattern) m_pads->currentWidget()->setFocus();
}

// Paints the ground that the transparent scrolling column lets through.
void BackupCodeScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::brandGround());
}

QCoro::Task<std::optional<QString>> askBackupCode(QWidget* context) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    const QVariant answer =
        co_await root->pushForResult(new BackupCodeScreen, QStringLiteral("BackupCodeScreen"), RouteKind::FullscreenDialog);
    // An empty code is treated like going back, so callers never get an empty string to try.
    if (!answer.isValid() || answer.toString().isEmpty()) co_return std::nullopt;
    co_return answer.toString();
}

// The header and the account are checked before the code is asked for, so nobody types a code for
// a file that can't be restored here. The session reference is used only up to the first wait;
// after that the guarded owner stands in for it.
QCoro::Task<std::optional<qint64>> restoreKeyed(QWidget* context, Session& session, QByteArray bytes,
                                                QList<QByteArray> first) {
    QPointer<QWidget> guard(context);
    QPointer<Session> owner(&session);
    const auto header = BackupKeys::header(bytes);
    if (!header) co_return std::nullopt;
    if (!ofAccount(bytes, session.account().userId())) {
        const QString username =
            header->username.is_string() ? QString::fromStdString(header->username.get<std::string>()) : QString();
        toast(context, QStringLiteral("This backup is @") + username + QStringLiteral("'s. It opens only when signed in as @") +
                           username + QStringLiteral("."));
        co_return std::nullopt;
    }
    const std::optional<QString> code = co_await askBackupCode(context);
    if (!code || !guard || !owner) co_return std::nullopt;
    const QString entered = *code;
    // The lambda is no coroutine itself: it passes its copies by value to restoreAll, whose frame
    // then holds the bytes and the code for as long as the restore runs.
    std::function<QCoro::Task<qint64>()> action = [owner, bytes, first, entered] {
        return restoreAll(owner, bytes, first, entered);
    };
    co_return co_await busy<qint64>(guard, action);
}

// Runs from the sign-in mark to the closing message as one chain, where each missing piece ends it
// without a word: no secure store, no mark, no server half. Only after these checks does the user
// see a question.
QCoro::Task<void> offerRestoreOnce(QWidget* context, Session& session) {
    QPointer<QWidget> guard(context);
    QPointer<Session> owner(&session);
    try {
        const std::shared_ptr<SecureKeyValue> secure = session.secureStore();
        if (!secure) co_return;
        // Deleted before anything is asked: declining or quitting leaves no second offer.
        const bool marked = co_await BackupKeyed::takeOffer(secure, session.account());
        if (!marked || !owner) co_return;
        // Only its presence counts here: without a server half there is no offer, and the value
        // itself is not used.
        const std::optional<QByteArray> half = co_await BackupKeyed::backupServerHalf(*owner);
        if (!half || !owner) co_return;
        AutoBackup* automatic = AutoBackup::autoBackupFor(*owner);
        // The backup object can go away separately from the session, so it has its own guard
        // between the two lookups.
        QPointer<AutoBackup> autoGuard(automatic);
        const auto mediaFile = co_await automatic->newestKeyed(true);
        if (!autoGuard) co_return;
        const auto messageFile = co_await automatic->newestKeyed(false);
        if (!autoGuard || !owner) co_return;

        // The newest messages, with the newest photos restored first when they are older; photos alone
        // when they are the newer file.
        std::optional<std::pair<QByteArray, QDateTime>> picked;
        QList<QByteArray> first;
        // If the messages are from Tuesday and the photos from Monday, the messages are picked and
        // the photos go first. If the photos are from Tuesday and the messages from Monday, the
        // photos file is used alone. Equal times count as messages being newest. With neither
        // file, picked stays empty and the user is asked to find one.
        if (!messageFile || (mediaFile && mediaFile->second > messageFile->second)) {
            picked = mediaFile;
        } else {
            picked = messageFile;
            if (mediaFile) first << mediaFile->first;
        }
        if (!guard) co_return;
        const QString needCode = QStringLiteral("You'll need the app lock pattern or PIN you had then.");
        const QString text = picked ? QStringLiteral("There's a backup from ") + timeLabel(picked->second.toLocalTime()) +
                                          QStringLiteral(" on this computer. ") + needCode
                                    : QStringLiteral("You have backups. Pick the newest one to bring your chats back. ") +
                                          needCode;
        ConfirmOptions options;
        options.yes = picked ? QStringLiteral("Restore") : QStringLiteral("Find my backup");
        options.no = QStringLiteral("Not now");
        const bool yes = co_await confirm(guard, QStringLiteral("Bring your chats back?"), text, options);
        if (!yes || !guard || !owner) co_return;

        QByteArray chosen;
        if (picked) {
            chosen = picked->first;
        } else {
            // The dialog opens where the automatic backups are kept.
            const QString where = co_await automatic->folder();
            if (!guard || !owner) co_return;
            const std::optional<QByteArray> read = readPicked(BackupDialogs::pick(guard, where));
            if (!read || !guard || !owner) co_return;
            chosen = *read;
            // A password backup picked here opens with its own password.
            if (!BackupKeys::header(chosen) && Backup::header(chosen)) {
                // This route does its own asking and reporting, so it returns before the keyed
                // steps below.
                const std::optional<qint64> count = co_await restorePasswordFile(guard, *owner, chosen);
                if (count && guard && owner)
                    toast(guard, backup_screen::restoredLine(*count, owner->store().restoredFiles,
                                                             owner->store().unrestoredFiles.size()));
                co_return;
            }
            const auto header = BackupKeys::header(chosen);
            // Asks only when the header says outright that there are no photos. A header that
            // leaves media unset is not equal to false, so no second file is asked for.
            if (header && header->media == std::optional<bool>(false)) {
                ConfirmOptions media;
                media.yes = QStringLiteral("Pick it");
                media.no = QStringLiteral("Skip");
                const bool more = co_await confirm(
                    guard, QStringLiteral("Photos and videos too?"),
                    QStringLiteral("They're in the newest backup whose name starts with quilvaret-media. Pick it next, "
                                   "or skip to bring back your messages only."),
                    media);
                if (!guard) co_return;
                if (more) {
                    const std::optional<QByteArray> second = readPicked(BackupDialogs::pick(guard, where));
                    if (!guard) co_return;
                    if (second) {
                        const auto secondHeader = BackupKeys::header(*second);
                        // The second file is used only if its header says it holds media. Anything
                        // else is left out quietly and the messages are restored without it.
                        if (secondHeader && secondHeader->media == std::optional<bool>(true)) first << *second;
                    }
                }
            }
        }
        if (!guard || !owner) co_return;
        // A file picked by hand can be anything, so it is checked here; restoreKeyed would return
        // nothing for it without telling the user why.
        if (!BackupKeys::header(chosen)) {
            toast(guard, QStringLiteral("That isn't one of these backups. Older ones: Settings > Chat backup > Restore."));
            co_return;
        }
        const std::optional<qint64> count = co_await restoreKeyed(guard, *owner, chosen, first);
        if (count && guard && owner)
            toast(guard, backup_screen::restoredLine(*count, owner->store().restoredFiles,
                                                     owner->store().unrestoredFiles.size()));
    } catch (const std::exception& error) {
        // Errors end here as a console line, since nobody waits for the offer's outcome.
        consoleLine("Backup offer", errorText(error));
    }
}
