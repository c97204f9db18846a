/*
 * Builds a one-field dialog and keeps it open until an injected check takes the answer. askChecked
 * lays out the card, shows it as an overlay route and waits for that route's result; the OK button
 * and the field's submit signal both start runCheck. That runs the check, then either puts the
 * error under the field and leaves the route open, or closes the route with the trimmed text,
 * which wakes askChecked. Cancel closes the same route with an invalid QVariant, so the kind of
 * result tells the two endings apart.
 */
#include "ui/accounts/field_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The card grows or shrinks with the line under its field, staying centred where the dialog put it.
void refit(QWidget* card) {
    // Without a parent to centre in, or a layout to measure, the card keeps its geometry.
    QWidget* frame = card->parentWidget();
    if (!frame || !card->layout()) return;
    // The layout must take in the changed error line first, or the height measured next would be
    // the old one.
    card->layout()->activate();
    const int wanted = card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height();
    // The minimum hint wins over a smaller wanted height, and the parent's height caps both. In a
    // parent 800 high, a card wanting 300 sits at y 250; when an error line makes it 320, it moves
    // to y 240.
    const int height = std::min(std::max(wanted, card->minimumSizeHint().height()), frame->height());
    card->setGeometry(card->x(), (frame->height() - height) / 2, card->width(), height);
    frame->update();
}

// The arguments are held by value in the coroutine, so the check and whatever it captured live
// until it has finished. The widgets are QPointers because the dialog can be closed while the
// check runs.
QCoro::Task<void> runCheck(QPointer<QWidget> card, QPointer<TextField> input, QPointer<FilledButton> ok,
                           FieldCheck check) {
    // A second submit during a running check ends here, so one dialog doesn't run two checks at
    // once.
    if (!card || !input || !ok || ok->busy()) co_return;
    const QString text = input->text().trimmed();
    ok->setBusy(true);
    QCoro::Task<std::optional<QString>> checking = check(text);
    const std::optional<QString> problem = co_await std::move(checking);
    // Cancel stays usable during the check. If the card went meanwhile, the check's outcome is
    // dropped, though whatever the check itself did stands.
    if (!card || !input || !ok) co_return;
    ok->setBusy(false);
    if (problem) {
        input->setNote(TextField::Note::Error, *problem);
        refit(card);
        if (QWidget* editor = input->editor()) editor->setFocus();
        co_return;
    }
    // The route closes with the text that was checked, not with what the field holds now, which
    // may have been edited during the wait.
    Navigator::closeRouteOf(card, text);
}

}  // namespace

QCoro::Task<std::optional<QString>> askChecked(QWidget* context, CheckedAsk ask, FieldCheck check) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    // With no context or no root navigator there is nowhere to show the dialog, and the caller
    // gets the same empty answer as for a cancel.
    if (!root) co_return std::nullopt;
    auto* card = new QWidget;
    card->setObjectName(ask.route + QStringLiteral("-dialog"));
    card->setMinimumWidth(400);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* heading = new TextLabel(ask.title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, card);
    heading->setObjectName(QStringLiteral("dialog-title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* input = new TextField(ask.field, card);
    input->setObjectName(ask.fieldName);
    if (ask.width > 0) input->setFixedWidth(ask.width);
    column->addWidget(input);
    if (!ask.note.isEmpty()) {
        auto* note = new TextLabel(ask.note, AppFonts::fieldNote(), &AppColors::muted, card);
        note->setWordWrap(true);
        if (ask.width > 0) note->setMaximumWidth(ask.width);
        // Room for three lines plus 2 pixels: with a line spacing of 16, the note gets at most 50.
        note->setMaximumHeight(QFontMetrics(AppFonts::fieldNote()).lineSpacing() * 3 + 2);
        column->addWidget(note);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(ask.cancelName);
    auto* ok = new FilledButton(ask.ok);
    ok->setObjectName(ask.okName);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addSpacing(4);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QVariant()); });
    // The lambda holds raw pointers, but the card is the context of its connections, so it can't
    // be called once the card is gone. runCheck turns them into QPointers for its own wait.
    const auto submit = [card, input, ok, check] {
        runDetached(runCheck(card, input, ok, check), "dialog");
    };
    QObject::connect(ok, &QPushButton::clicked, card, submit);
    QObject::connect(input, &TextField::submitted, card, submit);
    // A changed answer is no longer the wrong one.
    QObject::connect(input, &TextField::textChanged, card, [card, input] {
        // Typing without an error showing returns at once, so an ordinary keystroke doesn't lay
        // out the card again.
        if (input->note() != TextField::Note::Error) return;
        input->setNote(TextField::Note::None);
        refit(card);
    });
    Route* route = root->showOverlay(card, RouteKind::Dialog, ask.route);
    if (QWidget* editor = input->editor()) editor->setFocus();
    const QVariant answer = co_await route->result();
    // An invalid QVariant means no answer. A text the check took is valid even when empty, so an
    // accepted empty field comes back as an empty string, not as none.
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}
