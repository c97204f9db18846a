#include "ui/kit/top_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

#include "ui/kit/buttons.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

TopBar::TopBar(const QString& title, bool backButton, QWidget* parent) : QWidget(parent) {
    setFixedHeight(56);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(backButton ? 8 : 20, 0, 20, 1);
    row->setSpacing(8);
    if (backButton) {
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("back"));
        button->setAccessibleName(QStringLiteral("Back"));
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(24, 24));
        button->setFixedSize(40, 40);
        button->setAutoRaise(true);
        Theme::follow(button, [button] {
            button->setIcon(glyphIcon(Icon::ArrowBack, 24, AppColors::ink()));
            button->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 20px; }"
                                                 "QToolButton:hover { background: %1; }")
                                      .arg(AppColors::line().name()));
        });
        connect(button, &QToolButton::clicked, this, &TopBar::back);
        row->addWidget(button);
    }
    m_title = new TextLabel(title, AppFonts::barTitle(), &AppColors::ink, this);
    row->addWidget(m_title, 1);
}

void TopBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::surface());
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppColors::line());
}
