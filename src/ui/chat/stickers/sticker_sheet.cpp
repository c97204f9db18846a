/*
 * Opens the composer's sheet and reports back through the route's result. showStickerSheet() first
 * loads the stickers and settles what the GIFs tab should be, then builds a StickerSheet and waits
 * until it closes. The sheet stacks a DraftLine, a tab strip and the pages; the DraftLine works on
 * the composer's own QPlainTextEdit, so an edit made on either side shows in both. Its send button
 * only closes the sheet with the result "send", and onSend runs after that.
 */
#include "ui/chat/stickers/sticker_sheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/media/klipy.h"
#include "core/session/session.h"
#include "ui/chat/actions/emoji_grid.h"
#include "ui/chat/stickers/gif_search_tile.h"
#include "ui/chat/stickers/gif_tab.h"
#include "ui/chat/stickers/sticker_tab.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/tab_strip.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kHandleArea = 20;     // the drag handle's strip at the top
constexpr int kDraftHeight = 56;
constexpr int kLeastBody = 120;

}  // namespace

namespace sticker_sheet {

// A screen of 800 with nothing below gives min(752, 400) = 400; with 500 below it gives min(252,
// 400) = 252. A screen of 200 gives 100, which is raised to 120.
int bodyHeight(int screenHeight, int below) {
    // Half a very short screen is less than the least height: the least height wins.
    return std::max(kLeastBody, std::min(screenHeight - below - 48, screenHeight / 2));
}

// QString counts UTF-16 units, and an emoji such as 👋 takes two. The pair has to go together, or
// half a character would stay behind: "a👋" has 3 units and becomes "a".
QString withoutLast(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0) return text;
    if (n >= 2 && text[n - 2].isHighSurrogate() && text[n - 1].isLowSurrogate()) return text.left(n - 2);
    return text.left(n - 1);
}

}  // namespace sticker_sheet

// ---- DraftLine ----

DraftLine::DraftLine(QPlainTextEdit* draft, std::function<void()> onSend, QWidget* parent)
    : QWidget(parent), m_draft(draft), m_onSend(std::move(onSend)) {
    setObjectName(QStringLiteral("draft-line"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 10, 6);
    row->setSpacing(6);
    m_text = new TextLabel(QString(), AppFonts::withEmoji(AppFonts::body()), &AppColors::ink, this);
    m_text->setObjectName(QStringLiteral("draft-text"));
    m_text->setWordWrap(true);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_text, 1);
    m_backspace = new RoundIconButton(Icon::Backspace, 40, 22, RoundIconButton::Look::Flat, this);
    m_backspace->setObjectName(QStringLiteral("draft-backspace"));
    m_backspace->setToolTip(QStringLiteral("Delete the last character"));
    m_backspace->setAccessibleName(QStringLiteral("Delete the last character"));
    // Holding the button down repeats clicked(), and so deletes one character after another.
    m_backspace->setAutoRepeat(true);
    row->addWidget(m_backspace);
    m_send = new RoundIconButton(Icon::Send, 40, 22, RoundIconButton::Look::Flat, this);
    m_send->setObjectName(QStringLiteral("draft-send"));
    m_send->setToolTip(QStringLiteral("Send"));
    m_send->setAccessibleName(QStringLiteral("Send"));
    m_send->setInk(&AppColors::primary);
    row->addWidget(m_send);
    setFixedHeight(kDraftHeight);
    connect(m_backspace, &QAbstractButton::clicked, this, &DraftLine::deleteLast);
    connect(m_send, &QAbstractButton::clicked, this, [this] {
        if (m_onSend) m_onSend();
    });
    // The one path by which the line follows the draft: deleteLast() changes the draft and leaves
    // the redrawing to this signal.
    if (m_draft) connect(m_draft, &QPlainTextEdit::textChanged, this, &DraftLine::refresh);
    refresh();
}

QString DraftLine::shown() const {
    return m_text->text();
}

bool DraftLine::placeholderShown() const {
    return !m_draft || m_draft->toPlainText().isEmpty();
}

// The line breaks are worked out from the label's width, so a new width needs a new text.
void DraftLine::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

void DraftLine::refresh() {
    const QString draft = m_draft ? m_draft->toPlainText() : QString();
    if (draft.isEmpty()) {
        m_text->setText(QStringLiteral("Your message shows here"));
        m_text->setColour(&AppColors::muted);
        return;
    }
    m_text->setColour(&AppColors::ink);
    // At most two lines, cut with an ellipsis.
    const QFontMetrics metrics(m_text->font());
    const int width = std::max(80, m_text->contentsRect().width());
    QStringList lines;
    QString rest = draft;
    rest.replace(u'\n', u' ');
    // Each turn starts with all that is left and steps back to the space before, or by one unit
    // where there is none, until it fits. If "good morning" just fits, "good morning all" is cut
    // from 16 to 12 units and "all" goes to the second line. A line takes at least one unit, so
    // the loop ends.
    while (!rest.isEmpty() && lines.size() < 2) {
        int fit = int(rest.size());
        while (fit > 1 && metrics.horizontalAdvance(rest.left(fit)) > width) {
            const int space = int(rest.left(fit - 1).lastIndexOf(u' '));
            fit = space > 0 ? space : fit - 1;
        }
        // On the second line the whole remainder is elided instead of being broken at a word, so
        // the ellipsis shows that more follows.
        if (lines.size() == 1 && fit < rest.size()) {
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            rest.clear();
            break;
        }
        lines << rest.left(fit);
        rest = rest.mid(fit).trimmed();
    }
    m_text->setText(lines.join(u'\n'));
}

void DraftLine::deleteLast() {
    if (!m_draft) return;
    const QString draft = m_draft->toPlainText();
    if (draft.isEmpty()) return;
    m_draft->setPlainText(sticker_sheet::withoutLast(draft));
    // setPlainText() puts the cursor back at the start; it is moved to the end so that whatever is
    // inserted next follows the text.
    QTextCursor cursor = m_draft->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_draft->setTextCursor(cursor);
}

// ---- StickerSheet ----

StickerSheet::StickerSheet(Session* session, qint64 chatId, QPlainTextEdit* draft, bool gifsWanted,
                           std::function<void(const QString&)> onEmoji, std::function<void()> send,
                           std::function<void()> close, std::optional<QString> gifsNote, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("sticker-sheet"));
    setAutoFillBackground(false);
    auto* column = new QVBoxLayout(this);
    // The top margin keeps the children off the strip where paintEvent() draws the handle.
    column->setContentsMargins(0, kHandleArea, 0, 0);
    column->setSpacing(0);
    m_draftLine = new DraftLine(draft, std::move(send), this);
    column->addWidget(m_draftLine);
    QStringList labels{QStringLiteral("Emoji"), QStringLiteral("Stickers")};
    QStringList keys{QStringLiteral("emoji"), QStringLiteral("stickers")};
    // The strip's index is used directly as the page index, so labels and pages must be added in
    // the same order and under the same conditions. This test therefore covers both branches that
    // add a third page below.
    if (gifsWanted || gifsNote) {
        labels << QStringLiteral("GIFs");
        keys << QStringLiteral("gifs");
    }
    m_tabs = new TabStrip(labels, keys, this);
    column->addWidget(m_tabs);
    m_pages = new QStackedWidget(this);
    column->addWidget(m_pages, 1);
    auto* emoji = new EmojiGrid(std::move(onEmoji));
    emoji->setObjectName(QStringLiteral("sheet-emoji"));
    m_pages->addWidget(emoji);
    // `close` is copied, not moved, because the GIFs tab may need it as well.
    m_stickers = new StickerTab(session, chatId, gifsWanted, close);
    m_pages->addWidget(m_stickers);
    if (gifsWanted) {
        m_gifs = new GifTab(session, chatId, close, false);
        m_gifs->onNotNow = [this] { m_tabs->setCurrent(0); };
        m_pages->addWidget(m_gifs);
    } else if (gifsNote) {
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("sheet-gifs-note"));
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(24, 32, 24, 24);
        auto* note = new TextLabel(*gifsNote, AppFonts::body(), &AppColors::muted, page);
        note->setObjectName(QStringLiteral("sheet-gifs-note-text"));
        note->setWordWrap(true);
        note->setAlignment(Qt::AlignHCenter);
        layout->addWidget(note);
        layout->addStretch(1);
        m_pages->addWidget(page);
    }
    connect(m_tabs, &TabStrip::currentChanged, m_pages, &QStackedWidget::setCurrentIndex);
}

void StickerSheet::setScreenHeight(int height) {
    // With nothing counted below, the result is half the height for screens of 240 and more.
    // sizeHint() returns it, and updateGeometry() tells the parent layout that the hint has
    // changed.
    m_body = sticker_sheet::bodyHeight(height, 0);
    updateGeometry();
}

QSize StickerSheet::sizeHint() const {
    return {640, m_body};
}

void StickerSheet::paintEvent(QPaintEvent*) {
    // The drag handle.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::line());
    painter.drawRoundedRect(QRectF(width() / 2.0 - 18, 8, 36, 4), 2, 2);
}

QCoro::Task<void> showStickerSheet(QWidget* context, Session* session, qint64 chatId, QPlainTextEdit* draft,
                                   std::function<void(const QString&)> onEmoji, std::function<void()> onSend) {
    // The caller's widget and the session can both go away during the waits below, so they are
    // held weakly and checked again before use.
    QPointer<QWidget> caller(context);
    QPointer<Session> own(session);
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    if (!own) co_return;
    co_await own->stickers().load();
    if (!own) co_return;
    const bool gifsWanted = co_await KlipyGifs::of(*own).tabWanted();
    if (!caller || !own) co_return;
    // Switched on, but the server offers none: the tab says so rather than missing without a word.
    std::optional<QString> gifsNote;
    // Three outcomes: GIFs wanted gives the search tab, switched on but not wanted gives a tab
    // with the note, and switched off gives no third tab. If the switch cannot be read it counts
    // as off here.
    if (!gifsWanted) {
        bool on = false;
        try {
            on = co_await KlipyGifs::of(*own).switchedOn();
        } catch (const std::exception&) {
        }
        if (!caller || !own) co_return;
        if (on) gifsNote = QString::fromUtf8(GifSearchTile::kNotOfferedText);
    }
    Navigator* root = Navigator::root(caller);
    if (!root) co_return;
    QPointer<Navigator> navigator(root);
    // The sheet's constructor needs the closing callbacks before the sheet exists, so they share
    // this holder, which is filled right after construction. Until then, and once the sheet is
    // deleted, it is null and closing does nothing.
    auto holder = std::make_shared<QPointer<QWidget>>();
    auto closeWith = [navigator, holder](const QVariant& result) {
        if (!navigator || !*holder) return;
        if (Route* route = navigator->routeOf(*holder)) navigator->close(route, result);
    };
    auto* sheet = new StickerSheet(
        own, chatId, draft, gifsWanted, std::move(onEmoji), [closeWith] { closeWith(QStringLiteral("send")); },
        [closeWith] { closeWith(QVariant()); }, gifsNote);
    *holder = sheet;
    sheet->setProperty("sheetMaxHeight", 0.95);
    sheet->setScreenHeight(root->height());
    const QVariant result = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("showStickerSheet"));
    // The tabs close the sheet with an empty QVariant, so only the send button's string gets
    // through. The type is checked first, so that a value of another type is not converted to text
    // and compared.
    if (result.typeId() == QMetaType::QString && result.toString() == QLatin1String("send") && onSend) onSend();
}
