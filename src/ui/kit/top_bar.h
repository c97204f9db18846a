// The bar at the top of a page: an optional back arrow (keyed "back"), the page's title and, at its end,
// the page's own actions. Pages, lists, the chat screen and its selection mode share its height, its back
// arrow and where its title starts.
#pragma once

#include <QWidget>

#include "ui/kit/text.h"

class GlyphButton;
class IconView;
class QHBoxLayout;
class TextLabel;

class TopBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 64;
    static constexpr int kSide = 8;         // left of the back arrow
    static constexpr int kTitleSide = 20;   // left of the title in a bar without a back arrow

    explicit TopBar(const QString& title, bool backButton = true, QWidget* parent = nullptr);
    TextLabel* title() const { return m_title; }
    // The leading button (the back arrow); none in a bar without one.
    GlyphButton* leading() const { return m_leading; }
    // Puts an icon just before the title.
    void setTitleIcon(Icon icon, ColorFn colour);
    // Puts an action at the bar's end, after the ones added before.
    void addAction(QWidget* action);

    // The one back arrow of the program's bars (a round flat button, 40 wide, keyed "back"); a bar of
    // its own makes it here too.
    static GlyphButton* makeBack(QWidget* parent, const QString& label = QStringLiteral("Back"));
    // Paints a bar's ground and bottom line, for bars that lay themselves out.
    static void paintGround(QWidget* bar);

signals:
    void back();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_title;
    GlyphButton* m_leading = nullptr;
    QHBoxLayout* m_actions = nullptr;
    IconView* m_titleIcon = nullptr;
};
