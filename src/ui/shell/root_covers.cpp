#include "ui/shell/root_covers.h"

#include <QResizeEvent>
#include <QVBoxLayout>

#include "core/store/store_crypt.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/zuli_logo.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

StoreUpdateOverlay::StoreUpdateOverlay(QWidget* parent) : QWidget(parent) {
    auto* title = new TextLabel(QStringLiteral("Updating your chats…"), AppFonts::headingTitle(),
                                [] { return AppColors::ink(); });
    auto* line = new TextLabel(QStringLiteral("Just this once. It only takes a moment."), AppFonts::body(),
                               [] { return AppColors::muted(); });
    line->setAlignment(Qt::AlignHCenter);
    line->setWordWrap(true);
    m_cover = centredPage({new Spinner(40, 4, [] { return AppColors::primary(); }), title, line}, {20, 8});
    m_cover->setParent(this);
    m_cover->setObjectName(QStringLiteral("store-update-cover"));
    StoreCrypt& crypt = StoreCrypt::instance();
    connect(&crypt, &StoreCrypt::convertingChanged, this, &StoreUpdateOverlay::follow);
    follow(crypt.converting());
}

void StoreUpdateOverlay::setPage(QWidget* page) {
    QWidget* old = m_page;
    m_page = page;
    page->setParent(this);
    page->setGeometry(rect());
    page->show();
    m_cover->raise();
    delete old;
}

bool StoreUpdateOverlay::covering() const { return !m_cover->isHidden(); }

void StoreUpdateOverlay::follow(bool converting) {
    m_cover->setVisible(converting);
    if (converting) m_cover->raise();
}

void StoreUpdateOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_page) m_page->setGeometry(rect());
    m_cover->setGeometry(rect());
}

QWidget* makePrivacyCover(QWidget* parent) {
    QWidget* cover = centredPage({new ZuliLogo(72)});
    cover->setParent(parent);
    cover->setObjectName(QStringLiteral("privacy-cover"));
    cover->setAccessibleName(QStringLiteral("Quilvaret"));
    return cover;
}
