/*
 * Keeps a list of short messages under shortcuts and offers them for picking. In
 * QuickRepliesScreen, load() fills m_replies; edit() and removeAt() change a copy, which store()
 * saves before it becomes m_replies and rebuild() draws the page again. edit() gets its entry
 * through showQuickReplyEditor(), which shows QuickReplyEditor as a dialog and turns its closing
 * value into an optional. QuickReplyBar stands apart from the page: it is handed its replies and a
 * query, shows those that match and reports a click through its signals. The page's rows know
 * their entry only by its index, so a changed list needs a rebuild.
 */
#include "ui/chats/quick_replies_ui.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "core/store/store.h"
#include "ui/chats/lines_text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kEditorWidth = 400;
constexpr Icon kReplyIcon = Icon::ChatBubbleOutline;

// "/shortcut" in semi-bold.
QString slashed(const QString& shortcut) {
    return QStringLiteral("/") + shortcut;
}

// A row of the bar: the icon, "/shortcut" and the text on one line; or a manage row with its own icon.
class BarRow : public HoverRow {
public:
    BarRow(Icon icon, const QString& lead, const QString& text, QWidget* parent) : HoverRow(parent) {
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 6, 12, 6);
        row->setSpacing(10);
        row->addWidget(new IconView(icon, 18, &AppColors::muted, this));
        auto* leadText = new TextLabel(lead, AppFonts::font(14, QFont::DemiBold), &AppColors::ink, this);
        leadText->setObjectName(QStringLiteral("quick-row-lead"));
        leadText->setTextFormat(Qt::PlainText);
        row->addWidget(leadText, 0, Qt::AlignVCenter);
        // An empty text marks a manage row. The stretch then takes the free width, so the lead
        // stays at the left.
        if (!text.isEmpty()) {
            auto* rest = new LinesText(text, AppFonts::body(), &AppColors::muted, 1, this);
            rest->setObjectName(QStringLiteral("quick-row-text"));
            // Clicks pass through the text to the row, which is the button.
            rest->setAttribute(Qt::WA_TransparentForMouseEvents);
            rest->setFixedHeight(QFontMetrics(rest->font()).lineSpacing());
            row->addWidget(rest, 1, Qt::AlignVCenter);
        } else {
            row->addStretch(1);
        }
        setAccessibleName(lead);
    }
    // QuickReplyBar::rebuild() adds up these heights to size its scroll area, so the 36 has to fit
    // the icon, the margins and one line of text.
    QSize sizeHint() const override { return {300, 36}; }
};

// A page row: the icon, "/shortcut" over the text (two lines), and a delete button.
class PageRow : public HoverRow {
public:
    PageRow(const QuickReply& reply, QWidget* parent) : HoverRow(parent) {
        setObjectName(QStringLiteral("quick-reply-row"));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 8, 10);
        row->setSpacing(14);
        row->addWidget(new IconView(kReplyIcon, 22, &AppColors::muted, this), 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* title = new TextLabel(slashed(reply.shortcut), AppFonts::font(14, QFont::DemiBold), &AppColors::ink, this);
        title->setTextFormat(Qt::PlainText);
        column->addWidget(title);
        auto* text = new LinesText(reply.text, AppFonts::small(), &AppColors::muted, 2, this);
        // A click on the text goes through to the row and opens the editor. The delete button has
        // no such setting and takes its own clicks.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(text);
        row->addLayout(column, 1);
        m_delete = new RoundIconButton(Icon::DeleteOutline, 40, 20, RoundIconButton::Look::Flat, this);
        m_delete->setObjectName(QStringLiteral("quick-reply-delete"));
        m_delete->setToolTip(QStringLiteral("Delete"));
        m_delete->setAccessibleName(QStringLiteral("Delete"));
        row->addWidget(m_delete, 0, Qt::AlignVCenter);
        setAccessibleName(slashed(reply.shortcut));
    }
    RoundIconButton* deleteButton() const { return m_delete; }
    // The text takes one line or two depending on the width, so the height comes from the layout.
    // sizeHint() assumes a width of 400; through the two overrides below, the list can ask again
    // with the real one.
    QSize sizeHint() const override { return {400, layout()->heightForWidth(400)}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->heightForWidth(width); }

private:
    RoundIconButton* m_delete;
};

// "/" before the shortcut field's text.
QIcon slashIcon() {
    // The pixmap has 36 by 36 pixels at a ratio of 2, so the painter sees 18 by 18 units, and the
    // slash stays sharp on dense screens.
    QPixmap pixmap(QSize(18, 18) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(AppFonts::fieldText());
    painter.setPen(AppColors::muted());
    painter.drawText(QRect(0, 0, 18, 18), Qt::AlignCenter, QStringLiteral("/"));
    return QIcon(pixmap);
}

}  // namespace

// ---- The editor ----

QuickReplyEditor::QuickReplyEditor(const std::optional<QuickReply>& entry, QSet<QString> taken, QWidget* parent)
    : QWidget(parent), m_taken(std::move(taken)) {
    // taken has to hold lower-case shortcuts, because save() looks up the lower-cased input. When
    // an entry is being changed, its own shortcut must not be in the set, or saving it under the
    // same name would be refused.
    setObjectName(QStringLiteral("quick-reply-editor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* title = new TextLabel(entry ? QStringLiteral("Change quick reply") : QStringLiteral("New quick reply"),
                                AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
    title->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(title);

    TextFieldOptions shortcut;
    shortcut.label = QStringLiteral("Shortcut");
    shortcut.hint = QStringLiteral("thanks");
    // The pattern fits exactly one character, so it doesn't check a whole shortcut; save() does
    // that with validShortcut().
    shortcut.allowed = QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]$"));
    m_shortcut = new TextField(shortcut, this);
    m_shortcut->setObjectName(QStringLiteral("quick-reply-shortcut"));
    m_shortcut->line()->setMaxLength(QuickReplies::kMaxShortcut);
    m_shortcut->line()->addAction(slashIcon(), QLineEdit::LeadingPosition);
    m_shortcut->setFixedWidth(kEditorWidth);
    column->addWidget(m_shortcut);

    TextFieldOptions message;
    message.label = QStringLiteral("Message");
    message.hint = QStringLiteral("Thanks! We'll get back to you soon.");
    message.lines = 4;
    message.inputHints = Qt::ImhNone;
    m_message = new TextField(message, this);
    m_message->setObjectName(QStringLiteral("quick-reply-message"));
    m_message->setFixedWidth(kEditorWidth);
    column->addWidget(m_message);
    auto* counter = new TextLabel(QString(), AppFonts::fieldNote(), &AppColors::muted, this);
    counter->setObjectName(QStringLiteral("quick-reply-counter"));
    counter->setAlignment(Qt::AlignRight);
    column->addWidget(counter);
    // The shortcut is capped by its line edit above; the message gets its limit here, together
    // with the label for the count.
    limitLength(m_message, QuickReplies::kMaxText, counter);

    m_problem = new ErrorLine(this);
    m_problem->setObjectName(QStringLiteral("quick-reply-problem"));
    m_problem->setWordWrap(true);
    m_problem->hide();
    column->addWidget(m_problem);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("quick-reply-cancel"));
    auto* save = new FilledButton(QStringLiteral("Save"), false, this);
    save->setObjectName(QStringLiteral("quick-reply-save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addSpacing(4);
    column->addLayout(buttons);
    // An invalid QVariant stands for no entry; showQuickReplyEditor() returns nullopt for it.
    connect(cancel, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    connect(save, &QPushButton::clicked, this, &QuickReplyEditor::save);

    if (entry) {
        m_shortcut->setText(entry->shortcut);
        m_message->setText(entry->text);
    }
    // A new entry starts with the cursor in the shortcut field. The call is queued because the
    // editor isn't on the screen yet while its constructor runs; qOverload picks the setFocus()
    // without arguments.
    if (!entry) QMetaObject::invokeMethod(m_shortcut->editor(), qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
}

// Uses isHidden() and not isVisible(), since a label in a dialog that isn't shown yet is never
// visible. The hidden state decides, because save() sets the text and shows the label together.
QString QuickReplyEditor::problem() const {
    return m_problem->isHidden() ? QString() : m_problem->text();
}

// Only the first problem found is shown: with a bad shortcut and an empty message, the note is
// about the shortcut. Both texts are trimmed first, so a message of nothing but spaces counts as
// empty. The dialog stays open until all three checks pass.
void QuickReplyEditor::save() {
    const QString shortcut = m_shortcut->text().trimmed();
    const QString text = m_message->text().trimmed();
    QString problem;
    if (!QuickReplies::validShortcut(shortcut))
        problem = QStringLiteral("Pick a short word: letters and numbers, no spaces.");
    else if (m_taken.contains(shortcut.toLower()))
        problem = QStringLiteral("You already have /") + shortcut + QStringLiteral(".");
    else if (text.isEmpty())
        problem = QStringLiteral("Type the message.");
    if (!problem.isEmpty()) {
        m_problem->setText(problem);
        m_problem->show();
        return;
    }
    // showQuickReplyEditor() unpacks exactly this: two strings, the shortcut first.
    Navigator::closeRouteOf(this, QVariantList{shortcut, text});
}

QCoro::Task<std::optional<QuickReply>> showQuickReplyEditor(QWidget* context, std::optional<QuickReply> entry,
                                                            QSet<QString> taken) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* editor = new QuickReplyEditor(entry, std::move(taken));
    const QVariant answer = co_await root->showForResult(editor, RouteKind::Dialog, QStringLiteral("quickReplyEditor"));
    // toList() of a cancelled dialog's invalid QVariant is an empty list, so a size of 2 means
    // that Save was pressed.
    const QVariantList parts = answer.toList();
    if (parts.size() != 2) co_return std::nullopt;
    co_return QuickReply{parts[0].toString(), parts[1].toString()};
}

// ---- The page ----

QuickRepliesScreen::QuickRepliesScreen(LocalStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    setObjectName(QStringLiteral("quick-replies"));
    const BarredPage page = barredPage(this, QStringLiteral("Quick replies"));
    GroundPage* ground = page.ground;
    m_column = page.column;
    m_spinner = new Spinner(28, 3, &AppColors::primary, ground);
    m_spinner->setObjectName(QStringLiteral("quick-replies-loading"));
    m_column->addStretch(1);
    m_column->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_column->addStretch(1);
    // The button is in no layout: it floats over the page, and placeAdd() sets its position. It
    // stays hidden until rebuild() knows whether there is room for another entry.
    m_add = new FilledButton(QStringLiteral("Add"), false, this);
    m_add->setObjectName(QStringLiteral("quick-replies-add"));
    Theme::follow(m_add, [this] { m_add->setIcon(glyphIcon(Icon::Add, 20, AppColors::onPrimary())); });
    m_add->hide();
    connect(m_add, &QPushButton::clicked, this, [this] { runDetached(edit(std::nullopt), "quick replies"); });
    runDetached(load(), "quick replies");
}

QAbstractButton* QuickRepliesScreen::addButton() const {
    return m_add;
}

QCoro::Task<void> QuickRepliesScreen::load() {
    QPointer<QuickRepliesScreen> self(this);
    QList<QuickReply> replies = co_await QuickReplies::load(m_store);
    if (!self) co_return;
    m_replies = std::move(replies);
    // Set before rebuild(), which shows the Add button only once the list is loaded.
    m_loaded = true;
    rebuild();
}

QCoro::Task<void> QuickRepliesScreen::store(QList<QuickReply> replies) {
    QPointer<QuickRepliesScreen> self(this);
    // The save comes before the list is taken over. If it throws, m_replies and the page keep the
    // old list, and no unsaved entry is shown.
    co_await QuickReplies::save(m_store, replies);
    if (!self) co_return;
    m_replies = std::move(replies);
    rebuild();
}

QCoro::Task<void> QuickRepliesScreen::edit(std::optional<qsizetype> index) {
    QPointer<QuickRepliesScreen> self(this);
    // The work is done on a copy made before the dialog opens, so the index still fits the list
    // after the wait. Without an index a new entry is added.
    QList<QuickReply> list = m_replies;
    if (index && (*index < 0 || *index >= list.size())) co_return;
    // The shortcuts the editor has to refuse, without that of the entry being changed. With "Hi"
    // and "bye" in the list and index 0 the set is {"bye"}, so the first entry can be saved as
    // "hi".
    QSet<QString> taken;
    for (qsizetype k = 0; k < list.size(); ++k)
        if (!index || k != *index) taken.insert(list[k].shortcut.toLower());
    std::optional<QuickReply> entry;
    if (index) entry = list[*index];
    const std::optional<QuickReply> answer = co_await showQuickReplyEditor(this, entry, taken);
    // self is tested first, since the page may have closed under the dialog; without an answer
    // nothing is stored.
    if (!self || !answer) co_return;
    if (index) list[*index] = *answer;
    else list.append(*answer);
    // Sorted without regard to case: "apple" comes before "Zoo", which a plain comparison would
    // put first. The entry may move here, so the index is of no use afterwards; store() ends in a
    // rebuild that gives the rows new ones.
    std::stable_sort(list.begin(), list.end(), [](const QuickReply& a, const QuickReply& b) {
        return a.shortcut.toLower() < b.shortcut.toLower();
    });
    co_await store(std::move(list));
}

QCoro::Task<void> QuickRepliesScreen::removeAt(qsizetype index) {
    // An index out of range is ignored. Removing one entry keeps the order of the others, so no
    // new sort is needed.
    if (index < 0 || index >= m_replies.size()) co_return;
    QList<QuickReply> list = m_replies;
    list.removeAt(index);
    co_await store(std::move(list));
}

void QuickRepliesScreen::rebuild() {
    if (m_spinner) {
        // The spinner and the stretches around it go once the list is here.
        while (m_column->count() > 1) delete m_column->takeAt(1);
        // Deleting a layout item doesn't delete its widget, so the spinner has to go by itself.
        // The null pointer keeps later rebuilds out of this branch.
        m_spinner->deleteLater();
        m_spinner = nullptr;
    }
    if (m_body) {
        m_column->removeWidget(m_body);
        // deleteLater() and not delete, because the rebuild may go back to a click on a row inside
        // this body, whose signal may still be under way.
        m_body->deleteLater();
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("quick-replies-list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 8, 0, 88);  // room for the floating button at the end
    rows->setSpacing(0);
    const bool full = m_replies.size() >= QuickReplies::kMaxEntries;
    QString intro = QStringLiteral("Save messages you send often. In any chat, type / and pick one.");
    // The number is written out in the text and doesn't follow kMaxEntries, so the two have to be
    // changed together.
    if (full) intro += QStringLiteral(" You have the most you can keep (50).");
    auto* introText = new TextLabel(intro, AppFonts::small(), &AppColors::muted);
    introText->setObjectName(QStringLiteral("quick-replies-intro"));
    introText->setWordWrap(true);
    introText->setContentsMargins(16, 4, 16, 10);
    rows->addWidget(introText);
    if (m_replies.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("No quick replies yet."), AppFonts::small(), &AppColors::muted);
        none->setObjectName(QStringLiteral("quick-replies-none"));
        none->setContentsMargins(16, 4, 16, 10);
        rows->addWidget(none);
    }
    for (qsizetype k = 0; k < m_replies.size(); ++k) {
        auto* row = new PageRow(m_replies[k], list);
        // k is the position at the time of this build. It stays right because load() and store()
        // call rebuild() straight after they replace m_replies.
        connect(row, &QAbstractButton::clicked, this, [this, k] { runDetached(edit(k), "quick replies"); });
        connect(row->deleteButton(), &QAbstractButton::clicked, this,
                [this, k] { runDetached(removeAt(k), "quick replies"); });
        rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    m_body = new Narrow(scroll, Narrow::kPage);
    m_column->addWidget(m_body, 1);
    // With a full list the button goes away, and the intro above says why.
    m_add->setVisible(m_loaded && !full);
    m_add->raise();
    placeAdd();
    emit listChanged();
}

// No layout moves the Add button, so it has to be placed again whenever the page changes size.
void QuickRepliesScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeAdd();
}

void QuickRepliesScreen::placeAdd() {
    // The button is at least 96 by 48 and sits 24 from the right and bottom edges. With a hint of
    // 90 by 40 on a page of 400 by 600, the size becomes 96 by 48, and the position is 400 - 96 -
    // 24 = 280 and 600 - 48 - 24 = 528.
    const QSize size = m_add->sizeHint().expandedTo(QSize(96, 48));
    m_add->setGeometry(width() - size.width() - 24, height() - size.height() - 24, size.width(), size.height());
}

// ---- The bar ----

QuickReplyBar::QuickReplyBar(QList<QuickReply> replies, QString query, QWidget* parent)
    : QWidget(parent), m_replies(std::move(replies)), m_query(std::move(query)) {
    setObjectName(QStringLiteral("quick-reply-bar"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new SurfaceCard(14, this);
    auto* inner = new QVBoxLayout(panel);
    // The 4 above and the 4 below are the 8 that rebuild() takes off kMaxHeight.
    inner->setContentsMargins(1, 4, 1, 4);
    m_scroll = new QScrollArea(panel);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_list = new QWidget;
    m_list->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    m_scroll->setWidget(m_list);
    // QScrollArea::setWidget() switches the filling on, so it must be switched off after that
    // call.
    m_list->setAutoFillBackground(false);  // the panel shows through
    inner->addWidget(m_scroll);
    outer->addWidget(panel);
    rebuild();
}

void QuickReplyBar::setReplies(QList<QuickReply> replies) {
    m_replies = std::move(replies);
    rebuild();
}

void QuickReplyBar::setQuery(QString query) {
    // The same query again keeps the rows as they are, so they aren't replaced for nothing.
    if (query == m_query) return;
    m_query = std::move(query);
    rebuild();
}

// Gives the buttons in the order shown, with the manage row last; a hidden bar has none.
QList<QAbstractButton*> QuickReplyBar::rows() const {
    QList<QAbstractButton*> out;
    if (!m_shows) return out;
    for (int k = 0; k < m_rows->count(); ++k)
        if (auto* button = qobject_cast<QAbstractButton*>(m_rows->itemAt(k)->widget())) out << button;
    return out;
}

void QuickReplyBar::rebuild() {
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // A row may be the sender of the click that led here, so it is deleted later, while its
        // layout item can go at once.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const QList<QuickReply> found = QuickReplies::matching(m_replies, m_query);
    // The bar shows when something matches, or when there are no replies at all and nothing is
    // typed yet; then it holds only the offer to add one. With replies but no match, or with an
    // empty list and the query "a", it hides.
    m_shows = !found.isEmpty() || (m_replies.isEmpty() && m_query.isEmpty());
    // A widget without a parent yet is shown by the layout that takes it; showing it here would make a window.
    if (parentWidget() || !m_shows) setVisible(m_shows);
    if (!m_shows) return;
    int high = 0;
    for (const QuickReply& reply : found) {
        auto* row = new BarRow(kReplyIcon, slashed(reply.shortcut), reply.text, m_list);
        row->setObjectName(QStringLiteral("quick-reply-") + reply.shortcut);
        // reply is captured by value, because the row outlives the local list found.
        connect(row, &QAbstractButton::clicked, this, [this, reply] { emit picked(reply); });
        m_rows->addWidget(row);
        high += row->sizeHint().height();
    }
    const bool none = m_replies.isEmpty();
    // This row is always the last one of a bar that shows. It invites to a first entry while the
    // list is empty and leads to the list otherwise.
    auto* manageRow = new BarRow(none ? Icon::Add : Icon::Edit,
                                 none ? QStringLiteral("Add a quick reply") : QStringLiteral("Quick replies"), QString(),
                                 m_list);
    manageRow->setObjectName(QStringLiteral("quick-reply-manage"));
    connect(manageRow, &QAbstractButton::clicked, this, &QuickReplyBar::manage);
    m_rows->addWidget(manageRow);
    high += manageRow->sizeHint().height();
    // The area is as high as its rows until the limit and scrolls beyond that. Two replies and the
    // manage row ask for 3 * 36 = 108.
    m_scroll->setFixedHeight(qMin(kMaxHeight - 8, high));
    // The bar's size hint has changed with the number of rows, and the layout around it has to ask
    // again.
    updateGeometry();
}
