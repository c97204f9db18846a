// The program's one emoji picker: a strip of seven group buttons above a grid of the chosen group's emoji.
// A tap on an emoji hands it to whoever placed the grid; the grid knows nothing of chats or messages.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "ui/theme/app_icons.h"

class QGridLayout;
class QScrollArea;
class RoundIconButton;

struct EmojiGroup {
    QString name;
    Icon icon;
    QStringList emoji;
};

// The seven groups in order; each emoji may be several characters and is kept whole.
const QList<EmojiGroup>& emojiGroups();

class EmojiGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kStripHeight = 44;
    static constexpr int kMaxCell = 48;

    explicit EmojiGrid(std::function<void(const QString&)> onPick, QWidget* parent = nullptr);

    int group() const { return m_group; }
    void setGroup(int index);
    // The smallest number of columns that keeps each cell at most 48 wide.
    static int columnsFor(int width);
    int columns() const { return m_columns; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fill();
    void relayOut();

    std::function<void(const QString&)> m_onPick;
    int m_group = 0;
    int m_columns = 0;
    QList<RoundIconButton*> m_groupButtons;
    QScrollArea* m_scroll;
    QWidget* m_cells;
    QList<QWidget*> m_cellWidgets;
};
