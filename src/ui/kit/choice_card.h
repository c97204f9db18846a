// One of a few choices shown as a card: a radio mark, a bold title and a line of text under it. The chosen
// card is filled with the soft accent and outlined in the accent; tapping anywhere on a card emits
// `clicked` (the screen decides what is chosen).
#pragma once

#include <QAbstractButton>

class IconView;

class ChoiceCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        qreal radius = 12;
        bool accentMark = false;  // the empty mark in the accent too, not only the chosen one
        bool filled = false;      // a card not chosen stands on the card colour, not on the page's
    };
    ChoiceCard(const QString& title, const QString& line, QWidget* parent = nullptr);
    ChoiceCard(const QString& title, const QString& line, Look look, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void showMark(bool chosen);
    IconView* m_mark;
    Look m_look;
};
