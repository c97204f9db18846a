// The attach sheet behind the composer's attach control: a grid of tiles, three to a row, with the
// main entries and, after "More", the extra ones. Tapping a tile closes the sheet with the entry's key.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/theme/app_icons.h"

class QGridLayout;
class TextButton;

struct AttachEntry {
    QString key;
    Icon icon;
    QString label;
};

// The main entries and the extra entries, in order; the notes-to-self chat (`solo`) leaves out those
// that need other people.
QList<AttachEntry> attachTiles(bool solo);
QList<AttachEntry> attachMore(bool solo);

// One tile: a round badge with the icon and the label under it; keyed "attach-<key>".
class AttachTile : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kBadgeRadius = 26;

    explicit AttachTile(const AttachEntry& entry, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    AttachEntry m_entry;
    bool m_hover = false;
};

class AttachSheet : public QWidget {
    Q_OBJECT
public:
    AttachSheet(QList<AttachEntry> tiles, QList<AttachEntry> more, std::function<void(QString)> choose,
                QWidget* parent = nullptr);
    bool more() const { return m_more; }
    void setMore(bool more);

signals:
    // The tiles shown changed, and with them the height the sheet asks for.
    void grew();

private:
    void layTiles();

    QList<AttachEntry> m_tiles;
    QList<AttachEntry> m_extra;
    std::function<void(QString)> m_choose;
    bool m_more = false;
    QWidget* m_grid;
    QGridLayout* m_gridLayout;
    TextButton* m_moreButton = nullptr;
};

// Shows the sheet over the window (at most 420 wide and 85 % of its height) and answers the chosen key,
// or nothing when it is dismissed.
QCoro::Task<std::optional<QString>> showAttachSheet(QWidget* context, bool solo);
