/*
 * Finds the loaded messages that hold a text and offers the bar that drives the search. The hit
 * list runs from newest to oldest, so index 0 is the newest match and a higher index is an older
 * one; clamp, countText and the step signal all follow that direction. The bar keeps no hits or
 * index itself: it reports edits and steps by signals and shows what setContent gives it.
 */
#include "ui/chat/search/chat_search.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <algorithm>

#include "core/base/json.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace chat_search {

QStringList hits(const QList<Msg>& messages, const std::optional<QString>& search) {
    // A missing search and one of blanks both become an empty query, which must return early
    // because every text contains the empty string.
    const QString query = search.value_or(QString()).trimmed().toLower();
    QStringList ids;
    if (query.isEmpty()) return ids;
    // Walking from the back of the list is what puts the newest hits first.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->kind() == u"deleted") continue;
        if (json::string(it->row(), "body").toLower().contains(query)) ids.append(json::string(it->row(), "id"));
    }
    return ids;
}

int clamp(int hit, qsizetype count) {
    // Without this check an empty list would give std::clamp an upper bound of -1 below its lower
    // bound of 0, which is undefined behaviour. With 3 hits, an index of 7 becomes 2.
    if (count <= 0) return 0;
    return std::clamp(hit, 0, int(count) - 1);
}

QString countText(int hit, qsizetype count) {
    if (count <= 0) return QStringLiteral("No matches");
    // The index counts from 0 and the text from 1: index 0 of 5 reads "1 of 5", and a stale index
    // of 9 reads "5 of 5".
    return QString::number(clamp(hit, count) + 1) + QStringLiteral(" of ") + QString::number(count);
}

}  // namespace chat_search

SearchBar::SearchBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chat-search-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    m_field = new TextField(TextFieldOptions{.hint = QStringLiteral("Search this chat"), .icon = Icon::Search}, this);
    m_field->setObjectName(QStringLiteral("chat-search"));
    m_field->setAccessibleName(QStringLiteral("Search this chat"));
    m_field->setFixedHeight(42);
    row->addWidget(m_field, 1, Qt::AlignVCenter);
    m_count = new TextLabel(QString(), AppFonts::small(), &AppColors::muted, this);
    m_count->setObjectName(QStringLiteral("search-count"));
    m_count->hide();
    row->addSpacing(6);
    row->addWidget(m_count);
    row->addSpacing(2);
    m_older = new GlyphButton(Icon::ArrowUp, QStringLiteral("Older match"), 40, this);
    m_older->setObjectName(QStringLiteral("search-older"));
    m_newer = new GlyphButton(Icon::ArrowDown, QStringLiteral("Newer match"), 40, this);
    m_newer->setObjectName(QStringLiteral("search-newer"));
    m_close = new GlyphButton(Icon::Close, QStringLiteral("Close search"), 40, this);
    m_close->setObjectName(QStringLiteral("search-close"));
    row->addWidget(m_older);
    row->addWidget(m_newer);
    row->addWidget(m_close);
    connect(m_field, &TextField::textChanged, this, [this](const QString& text) {
        // Text set by clear must not look like typing, so the signal is held back while m_quiet is
        // set.
        if (!m_quiet) emit edited(text);
    });
    connect(m_field, &TextField::submitted, this, &SearchBar::submitted);
    // Older means further along the newest-first hit list, hence +1 for the up arrow.
    connect(m_older, &QAbstractButton::clicked, this, [this] { emit step(+1); });
    connect(m_newer, &QAbstractButton::clicked, this, [this] { emit step(-1); });
    connect(m_close, &QAbstractButton::clicked, this, &SearchBar::closed);
}

void SearchBar::setContent(const SearchBarContent& content) {
    if (m_count->text() != content.count) m_count->setText(content.count);
    // An empty text hides the label, as when the bar has just been built.
    m_count->setVisible(!content.count.isEmpty());
    m_older->setEnabled(content.older);
    m_newer->setEnabled(content.newer);
}

void SearchBar::clear() {
    // The flag must enclose setText, so that a textChanged emitted during it is not passed on as
    // edited.
    m_quiet = true;
    m_field->setText(QString());
    m_quiet = false;
}
