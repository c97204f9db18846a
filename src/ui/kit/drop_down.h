// A drop-down in the theme's colours with the theme's arrow: framed (a field of a form) or bare (at the
// end of a settings row, with no frame under or around it). It takes its colours again whenever the theme
// changes.
#pragma once

#include <QComboBox>

class DropDown : public QComboBox {
    Q_OBJECT
public:
    explicit DropDown(bool framed = true, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    bool m_framed;
    bool m_styling = false;
};
