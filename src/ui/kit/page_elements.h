// Building blocks that give every page the same frame: a width limit, section headings, notice boxes, a
// framed QR code and the standard page padding.
#pragma once

#include <QList>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <vector>

#include "ui/theme/app_icons.h"

class QLayout;
class QScrollArea;
class QVBoxLayout;
class TextLabel;

// Centres its child and lets it be at most maxWidth wide; narrower windows give it their full width.
class Narrow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPage = 640;
    static constexpr int kForm = 520;

    Narrow(QWidget* child, int maxWidth = kPage, QWidget* parent = nullptr);
    QWidget* child() const { return m_child; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_child;
    int m_maxWidth;
};

// A section heading: the text in capitals, 12 px bold, spaced, in `muted`.
class SectionTitle : public QWidget {
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
    TextLabel* label() const { return m_label; }

private:
    TextLabel* m_label;
};

// A rounded box in the notice colours with an icon and a wrapping text beside it.
class Notice : public QWidget {
    Q_OBJECT
public:
    Notice(const QString& text, Icon icon, QWidget* parent = nullptr);
    TextLabel* label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_label;
};

// The QR code of a text at the given size on a white rounded square 20 px larger, white in both themes.
// Screen readers see one image with the label.
class QrBox : public QWidget {
    Q_OBJECT
public:
    QrBox(const QString& text, int size = 180, const QString& label = QStringLiteral("QR code"),
          QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size + 20, m_size + 20}; }
    // Modules of the code, row by row (true is dark); empty when the text could not be encoded.
    const std::vector<std::vector<bool>>& modules() const { return m_modules; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
    std::vector<std::vector<bool>> m_modules;
};

// A rounded card on the surface colour with a thin border in the line colour.
class SurfaceCard : public QWidget {
    Q_OBJECT
public:
    explicit SurfaceCard(qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

// A rounded box in the warm notice colours, with no frame; what it holds is laid on it.
class NoticeCard : public QWidget {
    Q_OBJECT
public:
    explicit NoticeCard(QWidget* parent = nullptr, qreal radius = 12);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

// An icon on a soft disc of the primary tint: an empty state's mark, the assistant's chats.
class SoftIconDisc : public QWidget {
public:
    SoftIconDisc(Icon icon, int size, int glyphSize, QColor (*ink)(), QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Icon m_icon;
    int m_glyphSize;
    QColor (*m_ink)();
};

// What an empty list or page shows in place of its rows: a soft disc with the list's icon, the words
// (keyed `key`) and, when given, a quieter line under them, centred a little below the top of the space.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(Icon icon, const QString& text, const QString& key, const QString& note = {}, QWidget* parent = nullptr);
    TextLabel* label() const { return m_label; }

private:
    TextLabel* m_label;
};

// A full page on the ground colour; screens put their layout on it.
class GroundPage : public QWidget {
    Q_OBJECT
public:
    explicit GroundPage(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A ground page with its widgets in one column in the middle, each centred, with the given spaces
// between them (spaces[i] follows widgets[i]; missing ones are 0).
GroundPage* centredPage(const QList<QWidget*>& widgets, const QList<int>& spaces = {}, int maxWidth = Narrow::kForm);

// A page with a top bar: a ground page filling `page`, its column (no margins or spacing) and the bar
// titled `title` first in it, whose back arrow closes the page's route.
struct BarredPage {
    GroundPage* ground = nullptr;
    QVBoxLayout* column = nullptr;
};
BarredPage barredPage(QWidget* page, const QString& title);

struct PagePadding {
    int bottom = 40;
    int sides = 0;
    int top = 0;
};

// A bar at the head of a list while it has something to say: the layout's margins and the room it needs;
// otherwise no margins and no room at all, so that the bars without news leave no gap.
void foldBar(QWidget* bar, QLayout* layout, bool shown);

// The padding of a scrolling page: sides left and right, top at the top, bottom plus the window's bottom
// safe-area inset at the bottom.
QMargins pagePadding(const QWidget* context, PagePadding padding = {});
// The window's bottom safe-area inset; desktop windows have none.
int bottomSafeInset(const QWidget* context);

// Takes every row out of the column; the widgets go once the event being handled is over (a row may be
// the one whose tap caused the redraw).
void clearRows(QVBoxLayout* rows);

// A frameless scroll area, up and down only, through which its parent's ground shows.
QScrollArea* clearScrollArea(QWidget* parent = nullptr);

// A page's scrolling body under its bar: the column, at most maxWidth wide and centred at the top, inside
// the padding; it scrolls up and down only.
QScrollArea* scrollingColumn(QWidget* column, int maxWidth, const QMargins& padding);
