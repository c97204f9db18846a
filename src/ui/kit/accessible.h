// Accessibility helpers shared by the elements.
#pragma once

#include <QString>

class QWidget;

// Screen readers read the widget as one image with this label and do not look inside it.
void markAsImage(QWidget* widget, const QString& label);
