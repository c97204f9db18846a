// The shape of a list that is still loading: a few rows of soft bars where the rows will be (a round
// picture and two lines each), so a page that waits keeps its layout instead of one spinner on a blank.
#pragma once

#include <QWidget>

class LoadingRows : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 72;

    explicit LoadingRows(int rows = 4, bool pictures = true, QWidget* parent = nullptr);
    int rows() const { return m_rows; }
    QSize sizeHint() const override { return {480, m_rows * kRowHeight}; }
    QSize minimumSizeHint() const override { return {160, m_rows * kRowHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_rows;
    bool m_pictures;
};
