/*
 * Shows a band announcing a newer release and leads the user through installing it. Each change of
 * the update state empties the band's row and builds it afresh, or hides the band when there is
 * nothing to announce. The Update button starts a coroutine that asks for confirmation, tries the
 * built-in installer with a progress card, and falls back to the browser when that is not
 * possible. A forced update takes the red colours and has no close button.
 */
#include "ui/shell/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QLayoutItem>
#include <QPointer>
#include <QToolButton>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/updater.h"
#include "ui/kit/accessible.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

namespace {

struct BannerColours {
    QColor ground, ink;
};

BannerColours coloursFor(bool forced) {
    // White on red in both themes: the dark theme's soft danger colour would make a pale pink band.
    if (forced) return {AppColors::fixedRed(), QColor(Qt::white)};
    return {AppColors::warningBox(), AppColors::warningBoxInk()};
}

}  // namespace

UpdateBanner::UpdateBanner(AppState& state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("update-banner"));
    setAutoFillBackground(true);
    // Constructing the layout with this parent installs it on the banner; rebuildRow relies on
    // that when it casts layout() to a QHBoxLayout, so it must come before the first rebuild.
    new QHBoxLayout(this);
    connect(&state.updates(), &Updates::changed, this, [this] { rebuild(); });
    // This first pass runs before anyone can connect to shownChanged, so an owner has to read the
    // banner's state itself after construction.
    rebuild();
}

void UpdateBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme switch repaints with the other theme's band.
    const bool styleChange = event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange ||
                             event->type() == QEvent::ApplicationPaletteChange;
    // Setting the palette in rebuildRow sends a palette change straight back here, and the flag
    // stops that from rebuilding again in the middle of a rebuild. Comparing with the remembered
    // theme skips style and palette changes that do not switch between light and dark.
    if (styleChange && !m_rebuilding && AppColors::dark() != m_dark) rebuild();
}

void UpdateBanner::rebuild() {
    m_rebuilding = true;
    m_dark = AppColors::dark();
    rebuildRow();
    m_rebuilding = false;
}

void UpdateBanner::rebuildRow() {
    auto* row = static_cast<QHBoxLayout*>(layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        // takeAt hands over the layout item, which is deleted at once, but the widget waits for
        // the event loop: it may be the very button whose click led to this rebuild.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    const Updates& updates = m_state.updates();
    // The release is tested along with the flag because its version is read below for the text.
    const bool show = updates.release() && updates.showBanner();
    const bool wasShown = isVisible();
    setVisible(show);
    if (!show) {
        // Hiding is signalled only if the banner was visible before, whereas each rebuild that
        // leaves it up signals at the end, even if it was up already.
        if (wasShown) emit shownChanged();
        return;
    }
    const bool forced = updates.forced();
    const BannerColours colours = coloursFor(forced);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colours.ground);
    palette.setColor(QPalette::WindowText, colours.ink);
    palette.setColor(QPalette::ButtonText, colours.ink);
    setPalette(palette);
    m_ground = colours.ground;
    update();
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(12);

    auto* icon = new QLabel;
    icon->setPixmap(glyphIcon(forced ? Icon::Error : Icon::SystemUpdate, 22, colours.ink).pixmap(22, 22));
    row->addWidget(icon);
    const QString text =
        forced ? QStringLiteral("This version is too old for the server. Update to keep using Quilvaret.")
               : QStringLiteral("Quilvaret ") + updates.release()->version +
                     QStringLiteral(" is ready. Update when you like: your chats stay.");
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("update-text"));
    label->setWordWrap(true);
    label->setPalette(palette);
    row->addWidget(label, 1);
    auto* update = new QToolButton;
    update->setText(QStringLiteral("Update"));
    update->setObjectName(QStringLiteral("update-now"));
    update->setAutoRaise(true);
    update->setCursor(Qt::PointingHandCursor);
    // The ink goes in as a hex name, so the white of a forced update gives "color: #ffffff".
    update->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-weight: bold; border: none; padding: 6px 10px; }")
                              .arg(colours.ink.name()));
    connect(update, &QToolButton::clicked, this,
            [this] { BugLog::runUncaught(update_banner::showUpdateSteps(this, m_state)); });
    row->addWidget(update);
    if (!forced) {
        auto* close = new QToolButton;
        close->setObjectName(QStringLiteral("update-close"));
        close->setToolTip(QStringLiteral("Not now"));
        close->setAutoRaise(true);
        close->setIcon(glyphIcon(Icon::Close, 20, colours.ink));
        connect(close, &QToolButton::clicked, this, [this] { BugLog::runUncaught(m_state.updates().dismiss()); });
        row->addWidget(close);
    }
    announce(this);
    emit shownChanged();
}

void UpdateBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The ground comes from the last rebuild that showed the banner, so a colour change needs a
    // rebuild and not just a repaint.
    painter.fillRect(rect(), m_ground);
}

namespace update_banner {

// Page and state may change or go away while the coroutine is suspended. The release is therefore
// copied and the page watched through a QPointer before the first wait, and the state is not
// touched after it; keep that so when adding steps.
QCoro::Task<void> showUpdateSteps(QWidget* page, AppState& state) {
    if (!state.updates().release()) co_return;
    const AppRelease release = *state.updates().release();
    QPointer<QWidget> context(page);
    QString steps = QStringLiteral("1. Quilvaret downloads quilvaret-setup.exe");
    // With a size text of "80 MB" the first step ends in "quilvaret-setup.exe (80 MB)."; without
    // one the brackets are left out.
    if (!release.sizeText().isEmpty()) steps += QStringLiteral(" (") + release.sizeText() + u')';
    steps += QStringLiteral(".\n2. It closes, installs the update and opens again by itself.\n\n"
                            "Your chats, keys and settings stay as they are.");
    const QString text = release.notes.isEmpty() ? steps : release.notes + QStringLiteral("\n\n") + steps;
    ConfirmOptions options;
    options.yes = QStringLiteral("Update now");
    options.no = QStringLiteral("Cancel");
    const bool go = co_await confirm(page, QStringLiteral("Update to ") + release.version, text, options);
    if (!go) co_return;
    bool opened = false;
    // The confirmation may have outlasted the page. With the page gone or hidden there is nowhere
    // to show progress, so the download goes to the browser.
    if (context && context->isVisible()) {
        // Stays until the program ends once the installer has started; goes when the update failed.
        const QPointer<ProgressCard> card =
            ProgressCard::show(context, QStringLiteral("Updating to ") + release.version, QStringLiteral("update-progress"));
        // Holds the card weakly, so a report that arrives after the card is gone is ignored. No
        // fraction, or one such as 0.4, reads as downloading; from 1 on it reads as installing.
        std::function<void(std::optional<double>)> progress = [card](std::optional<double> fraction) {
            if (!card) return;
            card->setFraction(fraction);
            card->setLine(fraction && *fraction >= 1 ? QStringLiteral("Installing. Quilvaret opens again by itself.")
                                                     : QStringLiteral("Downloading..."));
        };
        // Gives the card its first line before the installer has reported anything.
        progress(std::nullopt);
        const bool installing = co_await update_download::install(release, progress);
        if (installing) co_return;
        if (card) card->dismiss();
        opened = update_download::openInBrowser(release);
    } else {
        opened = update_download::openInBrowser(release);
    }
    // Reached only after a browser attempt. A failure is told on the page if it is still visible,
    // and otherwise passes without a message.
    if (!opened && context && context->isVisible()) toast(context, update_download::browserFailedText(release));
}

}  // namespace update_banner
