// The bar at the top of a page: an optional back arrow (keyed "back") and the page's title.
#pragma once

#include <QWidget>

class TextLabel;

class TopBar : public QWidget {
    Q_OBJECT
public:
    explicit TopBar(const QString& title, bool backButton = true, QWidget* parent = nullptr);
    TextLabel* title() const { return m_title; }

signals:
    void back();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_title;
};
