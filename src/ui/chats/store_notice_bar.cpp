/*
 * Shows the notice of StoreCrypt in a card and folds the bar away while there is none. follow()
 * does all the updating: it runs once at construction, which catches a notice set earlier, and
 * again on each noticeChanged.
 */
#include "ui/chats/store_notice_bar.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/store/store_crypt.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

StoreNoticeBar::StoreNoticeBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("store-notice-bar"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 4);
    m_box = new NoticeCard(this);
    m_box->setObjectName(QStringLiteral("store-notice"));
    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(new IconView(Icon::LockOpen, 18, &AppColors::noticeInk, m_box), 0, Qt::AlignTop);
    m_text = new TextLabel(QString(), AppFonts::notice(), &AppColors::noticeInk, m_box);
    m_text->setObjectName(QStringLiteral("store-notice-text"));
    m_text->setWordWrap(true);
    // Keeps markup characters in a notice as they are instead of letting Qt detect rich text.
    m_text->setTextFormat(Qt::PlainText);
    row->addWidget(m_text, 1);
    outer->addWidget(m_box);
    connect(&StoreCrypt::instance(), &StoreCrypt::noticeChanged, this, &StoreNoticeBar::follow);
    follow();
}

// Asks only whether the card is hidden within the bar, so the answer is right even while the
// window itself is not shown.
QString StoreNoticeBar::text() const { return m_box->isVisibleTo(this) ? m_text->text() : QString(); }

void StoreNoticeBar::follow() {
    const std::optional<QString>& notice = StoreCrypt::instance().notice();
    // An empty notice counts as none.
    const bool shown = notice && !notice->isEmpty();
    m_text->setText(shown ? *notice : QString());
    m_box->setVisible(shown);
    foldBar(this, layout(), shown);
}
