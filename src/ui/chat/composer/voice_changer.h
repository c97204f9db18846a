// The voice changer: a sheet that says what it does and offers every voice effect with a radio mark on
// the one in use. Rows are keyed "fx-" + the effect's name.
#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "core/media/voice_fx.h"

class QWidget;

// The effect chosen, or none when the sheet was closed otherwise.
QCoro::Task<std::optional<VoiceEffect>> pickVoiceEffect(QWidget* context, VoiceEffect current);
