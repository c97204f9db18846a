// Small pieces the channel pages share: a centred spinner and a centred muted line for a page body that
// is loading, empty or failed, swapping a page body, and holding a composer field to a length.
#pragma once

#include <QString>

class ComposerField;
class QVBoxLayout;
class QWidget;
class TextLabel;

namespace channel_views {

QWidget* centredSpinner(const QString& key, int size = 32);
TextLabel* centredText(const QString& text, const QString& key);
// Puts `next` in the holder in place of `shown` (which goes once the current event is over).
void swapBody(QVBoxLayout* holder, QWidget*& shown, QWidget* next);
// Cuts what is typed or pasted beyond `max` characters.
void keepLength(ComposerField* field, int max);

}  // namespace channel_views
