/*
 * Lays a page's bar out in one row: the back arrow when asked for, the title, which takes the
 * spare width, and the actions. A title icon and the actions' own layout are made only on first
 * use. A click on the arrow is just passed on as the back signal, so leaving the page is up to
 * whoever listens.
 */
#include "ui/kit/top_bar.h"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/kit/glyph_button.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

TopBar::TopBar(const QString& title, bool backButton, QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the row's contents off the line paintGround draws there.
    row->setContentsMargins(backButton ? kSide : kTitleSide, 0, 20, 1);
    row->setSpacing(8);
    if (backButton) {
        m_leading = makeBack(this);
        connect(m_leading, &QAbstractButton::clicked, this, &TopBar::back);
        row->addWidget(m_leading);
    }
    m_title = new TextLabel(title, AppFonts::barTitle(), &AppColors::ink, this);
    row->addWidget(m_title, 1);
}

void TopBar::setTitleIcon(Icon icon, ColorFn colour) {
    if (m_titleIcon) {
        m_titleIcon->setIcon(icon, std::move(colour));
        return;
    }
    m_titleIcon = new IconView(icon, 22, std::move(colour), this);
    auto* row = static_cast<QHBoxLayout*>(layout());
    // Inserting at the title's own index moves the title one place on, so the icon lands between
    // the back arrow and the title.
    row->insertWidget(row->indexOf(m_title), m_titleIcon);
}

void TopBar::addAction(QWidget* action) {
    auto* row = static_cast<QHBoxLayout*>(layout());
    // Round icon buttons carry their own padding: the bar's end keeps the chat bar's margin for them.
    QMargins margins = row->contentsMargins();
    margins.setRight(12);
    row->setContentsMargins(margins);
    // The actions share a nested layout so they sit 2 apart, not the row's 8.
    if (!m_actions) {
        m_actions = new QHBoxLayout;
        m_actions->setSpacing(2);
        row->addLayout(m_actions);
    }
    m_actions->addWidget(action);
}

GlyphButton* TopBar::makeBack(QWidget* parent, const QString& label) {
    auto* button = new GlyphButton(Icon::ArrowBack, label, 40, parent);
    button->setObjectName(QStringLiteral("back"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

void TopBar::paintGround(QWidget* bar) {
    QPainter painter(bar);
    painter.fillRect(bar->rect(), AppColors::surface());
    // The bar's last pixel row: y = 63 at a height of 64.
    painter.fillRect(QRect(0, bar->height() - 1, bar->width(), 1), AppColors::line());
}

void TopBar::paintEvent(QPaintEvent*) { paintGround(this); }
