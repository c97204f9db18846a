/*
 * Builds and swaps the small shared widgets of the channel pages and caps a field's text as it
 * changes.
 */
#include "ui/channels/channel_views.h"

#include <QVBoxLayout>

#include "ui/chat/composer/composer_field.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace channel_views {

QWidget* centredSpinner(const QString& key, int size) {
    auto* holder = new QWidget;
    holder->setObjectName(key);
    auto* centre = new QVBoxLayout(holder);
    centre->addWidget(new Spinner(size, 3, &AppColors::primary), 0, Qt::AlignCenter);
    return holder;
}

TextLabel* centredText(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(24, 0, 24, 0);
    return label;
}

void swapBody(QVBoxLayout* holder, QWidget*& shown, QWidget* next) {
    // A first call may pass a null `shown`. The caller's pointer is passed by reference, so it
    // moves on to `next`.
    if (shown) {
        holder->removeWidget(shown);
        shown->deleteLater();
    }
    holder->addWidget(next);
    shown = next;
}

void keepLength(ComposerField* field, int max) {
    QObject::connect(field, &QPlainTextEdit::textChanged, field, [field, max] {
        const QString text = field->text();
        // Should the replacement emit textChanged again, the text is by then no longer than `max`,
        // so the second pass changes nothing and the loop ends.
        if (text.size() > max) field->setProgramText(text.left(max));
    });
}

}  // namespace channel_views
