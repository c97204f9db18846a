// The rows and small dialogs of the chat menu: a sheet row with an icon, a title and a line; the sound
// picker and the bubble colour picker.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

#include "ui/kit/text.h"
#include "ui/kit/tiles.h"

// A sheet row; a danger row is drawn in `danger`, and `iconColour` (when given) colours the icon alone.
class MenuRow : public Tile {
    Q_OBJECT
public:
    MenuRow(Icon icon, const QString& title, const QString& line, bool danger, ColorFn iconColour = {},
            QWidget* parent = nullptr);
};

// One square swatch of the bubble colour picker.
class BubbleSwatch : public QAbstractButton {
    Q_OBJECT
public:
    BubbleSwatch(int index, bool current, QWidget* parent = nullptr);
    int index() const { return m_index; }
    bool current() const { return m_current; }
    QSize sizeHint() const override { return {56, 56}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_index;
    bool m_current;
};

// Shows the content as a bottom sheet that is as tall as the content (within the window's limit) and
// scrolls beyond it; answers the value the sheet was closed with (empty when dismissed). `close` closes
// the sheet holding a widget with a value.
QCoro::Task<QVariant> showMenuSheet(QWidget* context, QWidget* content, QString name, int maxWidth = 480);
void closeSheetOf(QWidget* inside, const QVariant& value);
// A sheet's column of rows on the sheet's ground, with the margins of the chat menu's sheets.
QWidget* sheetColumn(const QList<QWidget*>& rows, int top = 16);

// "Sound for this chat": the chosen sound, or none when cancelled. Each tap plays the sound once.
QCoro::Task<std::optional<QString>> pickTone(QWidget* context, QString current);
// "Your bubbles in this chat": the tapped swatch's index (0 the default colour), or none.
QCoro::Task<std::optional<int>> pickBubble(QWidget* context, int current);
