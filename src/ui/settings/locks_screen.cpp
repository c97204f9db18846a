/*
 * Lays out the app lock page and carries out what its rows ask for. redraw() rebuilds the rows
 * from a fresh copy of the app state's LockConfig. A tap starts a detached coroutine that may ask
 * for the present code, show a page or a sheet, save through AppState and then redraw. Saved
 * changes also come back through RedrawOnChange. The page or the state can go away while a
 * coroutine waits, so after a wait the code tests the QPointers before it uses either again.
 */
#include "ui/settings/locks_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/lock/lock_screen.h"
#include "ui/lock/set_code_screen.h"
#include "ui/settings/page_frame.h"
#include "ui/settings/page_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The cast is unchecked, so the tile's layout has to be a QHBoxLayout. The mark lets the mouse
// through; otherwise a click on it would not reach the row beneath.
void addCheckMark(Tile* row, const QString& key) {
    auto* mark = new IconView(Icon::Check, 22, &AppColors::primary, row);
    mark->setObjectName(key);
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    static_cast<QHBoxLayout*>(row->layout())->addWidget(mark, 0, Qt::AlignVCenter);
}

}  // namespace

// An invalid or null result from the page becomes nullopt. So does a context that is null or has
// no navigator, and callers can't tell these cases apart.
QCoro::Task<std::optional<QString>> askNewCode(QWidget* context, QString method, QString title) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator) co_return std::nullopt;
    QCoro::Task<QVariant> asking = navigator->pushForResult(new SetCodeScreen(method, title), QStringLiteral("SetCodeScreen"));
    const QVariant code = co_await std::move(asking);
    if (!code.isValid() || code.isNull()) co_return std::nullopt;
    co_return code.toString();
}

// Built at the first call and kept for the whole run, so the reference stays valid. The first
// string of a pair is the key that redraw() looks up in config.areas and setArea() saves; after
// changing one, settings saved under the old key would no longer match.
const QList<std::pair<QString, QString>>& LocksScreen::areas() {
    static const QList<std::pair<QString, QString>> offered{
        {QStringLiteral("locked_chats"), QStringLiteral("Chats you lock")},
        {QStringLiteral("ai"), QStringLiteral("AI chats")},
        {QStringLiteral("settings"), QStringLiteral("Settings")},
    };
    return offered;
}

LocksScreen::LocksScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(&state) {
    setObjectName(QStringLiteral("locks-screen"));
    m_rows = pageFrame(this, QStringLiteral("App lock")).rows;
    // Every change is saved through the state, which then tells its listeners.
    m_follow = new RedrawOnChange(state, this, [this] { redraw(); });
    // redraw() uses m_rows and m_follow without a test, so both must be set before this call.
    redraw();
    // A QCoro task starts running as soon as it is called, so this comes after the first redraw.
    // Until the answer is in, m_biometrics is false and the biometric switch stays disabled.
    runDetached(checkBiometrics(), "app lock");
}

QCoro::Task<void> LocksScreen::checkBiometrics() {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    QCoro::Task<bool> asking = m_state->biometricAvailable();
    const bool available = co_await std::move(asking);
    if (!self) co_return;
    m_biometrics = available;
    redraw();
}

void LocksScreen::redraw() {
    // Cancels a redraw that is already scheduled, since this one does its work. It must run on
    // every redraw: while a redraw counts as pending, RedrawOnChange ignores further changes.
    m_follow->done();
    clearRows(m_rows);
    if (!m_state) return;
    const LockConfig config = m_state->lockConfig();

    auto* main = new SwitchTile(Icon::Lock, QStringLiteral("Lock Quilvaret"), LockConfig::afterLine(config.after),
                                config.enabled);
    main->setObjectName(QStringLiteral("lock-enabled"));
    connect(main, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(setEnabled(on), "app lock"); });
    m_rows->addWidget(main);
    if (!config.enabled) {
        m_rows->addStretch(1);
        return;
    }

    auto* after = new Tile(Icon::Timer, QStringLiteral("Lock after"), LockConfig::afterLabel(config.after));
    after->setObjectName(QStringLiteral("lock-after"));
    connect(after, &QAbstractButton::clicked, this, [this] { runDetached(pickAfter(), "app lock"); });
    m_rows->addWidget(after);

    m_rows->addWidget(new SectionTitle(QStringLiteral("Unlock with")));
    const struct {
        const char* method;
        Icon icon;
        const char* title;
    } methods[] = {{"pin", Icon::Dialpad, "PIN"}, {"pattern", page_icons::kPattern, "Pattern"}};
    for (const auto& method : methods) {
        const QString value = QString::fromLatin1(method.method);
        Tile* row = keyedTile(method.icon, QString::fromUtf8(method.title), QString(), QStringLiteral("lock-method-") + value);
        if (config.method == value) addCheckMark(row, QStringLiteral("lock-method-current"));
        // Tapping the method already in use goes through setCode() as well, which is how a code is
        // replaced by another of the same kind.
        connect(row, &QAbstractButton::clicked, this, [this, value] { runDetached(setCode(value), "app lock"); });
        m_rows->addWidget(row);
    }

    // Someone can be forced to show a finger or a face, never a code: no biometrics beside a wipe code.
    const QString bioLine =
        config.hasWipe ? QStringLiteral("Off while you have a wipe code: someone could force your finger or face, but not a code.")
        : m_biometrics ? QStringLiteral("Your PIN or pattern still works as a backup")
                       : QStringLiteral("Not available on this device");
    // Beside a wipe code the switch shows off even if config.biometric is still true. The saved
    // flag isn't touched here.
    auto* bio = new SwitchTile(Icon::Fingerprint, QStringLiteral("Fingerprint or face"), bioLine,
                               config.biometric && !config.hasWipe);
    bio->setObjectName(QStringLiteral("lock-biometric"));
    bio->setEnabled(m_biometrics && !config.hasWipe);
    connect(bio, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(setBiometric(on), "app lock"); });
    m_rows->addWidget(bio);

    m_rows->addWidget(new SectionTitle(QStringLiteral("Also ask again for")));
    // The boxes line up with the tiles' icons above them.
    auto* boxes = new QWidget;
    auto* column = new QVBoxLayout(boxes);
    column->setContentsMargins(20, 4, 20, 8);
    column->setSpacing(8);
    m_rows->addWidget(boxes);
    for (const auto& [key, label] : areas()) {
        auto* box = new CheckRow(label);
        box->setObjectName(QStringLiteral("lock-area-") + key);
        box->setChecked(config.areas.contains(key));
        const QString area = key;
        // clicked comes from a click, and setChecked() above doesn't emit it, so laying the boxes
        // saves nothing.
        connect(box, &QAbstractButton::clicked, this,
                [this, area](bool checked) { runDetached(setArea(area, checked), "app lock"); });
        column->addWidget(box);
    }
    m_rows->addStretch(1);
}

// Sets or replaces the code in a fixed order: confirmLockCode() must answer true, then the
// set-code page runs, then the state gets method and code together. If the confirmation fails, the
// set-code page isn't opened; if that page gives no code, nothing is saved.
QCoro::Task<void> LocksScreen::setCode(QString method) {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    QCoro::Task<bool> confirming = confirmLockCode(this, *m_state);
    const bool confirmed = co_await std::move(confirming);
    if (!self || !confirmed || !m_state) co_return;
    const QString title = method == QLatin1String("pattern") ? QStringLiteral("Set a pattern") : QStringLiteral("Set a PIN");
    QCoro::Task<std::optional<QString>> asking = askNewCode(this, method, title);
    const std::optional<QString> code = co_await std::move(asking);
    if (!self || !m_state) co_return;
    if (code) {
        QCoro::Task<void> saving = m_state->setLockCode(method, *code);
        co_await std::move(saving);
        if (!self) co_return;
    }
    redraw();
}

// Turning the lock on means choosing a code, so that path is setCode() with a PIN. Turning it off
// takes two answers, first the code and then a yes to the question, before disableLock() runs.
QCoro::Task<void> LocksScreen::setEnabled(bool on) {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    if (on) {
        QCoro::Task<void> setting = setCode(QStringLiteral("pin"));
        co_await std::move(setting);
        co_return;
    }
    QCoro::Task<bool> confirming = confirmLockCode(this, *m_state);
    const bool confirmed = co_await std::move(confirming);
    if (!self || !m_state) co_return;
    if (!confirmed) {
        // Lays the switch again from the saved config, so that a refused attempt doesn't leave it
        // showing off.
        redraw();
        co_return;
    }
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Turn off the lock?"),
                                       QStringLiteral("This also removes the wipe code on this device."));
    const bool yes = co_await std::move(asking);
    if (!self || !m_state) co_return;
    if (yes) {
        QCoro::Task<void> disabling = m_state->disableLock();
        co_await std::move(disabling);
        if (!self) co_return;
    }
    redraw();
}

QCoro::Task<void> LocksScreen::pickAfter() {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    const int current = m_state->lockConfig().after;
    // Seven rows are taller than a plain scrolling sheet offers: this sheet is as tall as its rows.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("lock-after-sheet"));
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 12);
    list->setSpacing(0);
    auto* heading = new TextLabel(QStringLiteral("Lock after"), AppFonts::font(16, QFont::Bold), &AppColors::ink);
    heading->setObjectName(QStringLiteral("lock-after-title"));
    heading->setContentsMargins(20, 16, 20, 8);
    list->addWidget(heading);
    for (const int seconds : LockConfig::kAfterChoices) {
        Tile* row = keyedTile(Icon::Timer, LockConfig::afterLabel(seconds), QString(), QStringLiteral("lock-after-%1").arg(seconds));
        if (seconds == current) addCheckMark(row, QStringLiteral("lock-after-current"));
        // The picked seconds travel as the sheet's result and come back from showSheet() below. A
        // pick of 0 would still be a valid QVariant, so it isn't mistaken for a sheet closed
        // without a result.
        QObject::connect(row, &QAbstractButton::clicked, content, [content, seconds] { closeSheetOf(content, seconds); });
        list->addWidget(row);
    }
    QCoro::Task<QVariant> showing = group_flows::showSheet(this, content, QStringLiteral("lock-after-sheet"));
    const QVariant picked = co_await std::move(showing);
    if (!self || !m_state || !picked.isValid() || picked.isNull()) co_return;
    const int seconds = picked.toInt();
    if (seconds == m_state->lockConfig().after) co_return;
    // A longer wait weakens the lock: only the owner of the code may choose it.
    if (seconds > m_state->lockConfig().after) {
        // Going from 60 to 300 seconds comes through here and needs the code; going from 300 to 60
        // skips it and saves at once.
        QCoro::Task<bool> confirming = confirmLockCode(this, *m_state);
        const bool confirmed = co_await std::move(confirming);
        if (!self || !m_state || !confirmed) co_return;
    }
    // The config is read again after the waits, so copyWith() changes this one field of the
    // present config and doesn't bring back older values of the others.
    QCoro::Task<void> saving = m_state->updateLock(m_state->lockConfig().copyWith({.after = seconds}));
    co_await std::move(saving);
    if (self) redraw();
}

QCoro::Task<void> LocksScreen::setBiometric(bool on) {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    QCoro::Task<void> saving = m_state->updateLock(m_state->lockConfig().copyWith({.biometric = on}));
    co_await std::move(saving);
    if (self) redraw();
}

QCoro::Task<void> LocksScreen::setArea(QString key, bool on) {
    QPointer<LocksScreen> self(this);
    if (!m_state) co_return;
    QStringList areas = m_state->lockConfig().areas;
    // Removing before appending keeps the key in the list at most once. With ai and settings
    // saved, turning ai on again gives settings, ai; the page still shows the boxes in the order
    // of areas().
    areas.removeAll(key);
    if (on) areas.append(key);
    QCoro::Task<void> saving = m_state->updateLock(m_state->lockConfig().copyWith({.areas = areas}));
    co_await std::move(saving);
    if (self) redraw();
}
