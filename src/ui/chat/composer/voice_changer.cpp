/*
 * Shows a sheet with one radio row per voice effect and resumes the caller with the pick. A row's
 * click passes its effect as an integer to the sheet's close function, and the awaited result is
 * turned back into a VoiceEffect here. It only reports the choice; applying it is left to the
 * caller.
 */
#include "ui/chat/composer/voice_changer.h"

#include <QPointer>
#include <QVariant>

#include "ui/chat/composer/voice_recording.h"
#include "ui/kit/common.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

QCoro::Task<std::optional<VoiceEffect>> pickVoiceEffect(QWidget* context, VoiceEffect current) {
    QPointer<QWidget> guard = context;
    // Captures the current effect by value, so the builder does not depend on this function's
    // parameter when the sheet calls it.
    RowBuilder rows = [current](std::function<void(QVariant)> close) {
        auto* title = new TextLabel(QStringLiteral("Voice changer"), AppFonts::headingTitle(), &AppColors::ink);
        title->setObjectName(QStringLiteral("fx-title"));
        title->setContentsMargins(20, 0, 20, 4);
        auto* text = new TextLabel(QStringLiteral("Your voice notes in this chat sound like this. The voice is "
                                                  "changed on this device, before it goes."),
                                   AppFonts::headingText(), &AppColors::muted);
        text->setObjectName(QStringLiteral("fx-text"));
        text->setWordWrap(true);
        text->setContentsMargins(20, 0, 20, 8);
        QList<QWidget*> out{title, text};
        // This list sets the order of the rows, and an effect missing from it cannot be picked.
        for (VoiceEffect effect : {VoiceEffect::none, VoiceEffect::deep, VoiceEffect::high, VoiceEffect::robot,
                                   VoiceEffect::mask, VoiceEffect::whisper, VoiceEffect::monotone}) {
            auto* row = new RadioTile(VoiceRecording::effectLabel(effect), QString(), effect == current);
            if (auto* line = row->findChild<QWidget*>(QStringLiteral("tile-line"))) line->hide();
            row->setObjectName(QStringLiteral("fx-") + VoiceRecording::effectKey(effect));
            const int value = int(effect);
            QObject::connect(row, &QAbstractButton::clicked, row, [close, value] { close(value); });
            out << row;
        }
        return out;
    };
    if (!guard) co_return std::nullopt;
    QCoro::Task<QVariant> showing = showRowSheet(guard.data(), std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    // An invalid value means that no row was clicked. That differs from picking VoiceEffect::none,
    // which arrives as a valid integer and switches the effect off.
    if (!chosen.isValid()) co_return std::nullopt;
    co_return static_cast<VoiceEffect>(chosen.toInt());
}
