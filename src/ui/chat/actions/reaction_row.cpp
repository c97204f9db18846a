/*
 * Draws a row of round emoji buttons and runs the sheet that offers every emoji. The row adds its
 * buttons once, in its constructor, and records their emoji in m_shown, which its size hint is
 * worked out from. A click only calls the callbacks handed in; the row never changes its own
 * highlight, so a new reaction needs a new row. The sheet is a coroutine: it suspends while the
 * grid is open, and the grid ends it by closing the sheet's route with the emoji as result.
 */
#include "ui/chat/actions/reaction_row.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/chat/actions/action_rows.h"
#include "ui/chat/actions/emoji_grid.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Emoji alone: the colour emoji font first, so symbols such as the heart are never taken from the text font.
QFont emojiFont(qreal px) {
    QFont font = AppFonts::font(px);
    // The font's own family stays second, as the fallback for glyphs the emoji font lacks.
    font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
    return font;
}

QColor litColour() {
    return QColor::fromRgba(AppColors::dark() ? 0xFF2E2A5C : 0xFFE4E1F7);
}

// A round button of the row: an emoji at size 26, or the plus of "More reactions" in a 32 box.
class ReactionButton : public QAbstractButton {
public:
    ReactionButton(const QString& emoji, bool lit, bool more, QWidget* parent)
        : QAbstractButton(parent), m_lit(lit), m_more(more) {
        setText(emoji);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        setFocusPolicy(Qt::TabFocus);
        // The checked state starts out equal to lit, but painting reads m_lit alone, so the toggle
        // that a click causes does not alter the highlight.
        if (!more) {
            setCheckable(true);
            setChecked(lit);
        }
        // The width may shrink to 28 in a narrow window while the height stays 48.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setMinimumWidth(28);
        setFixedHeight(48);
    }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The smaller side sets the diameter: a button squeezed to 36 by 48 gets a circle of 36,
        // starting 6 below the top.
        const qreal side = std::min(width(), height());
        const QRectF circle((width() - side) / 2.0, (height() - side) / 2.0, side, side);
        painter.setPen(Qt::NoPen);
        if (m_lit) {
            painter.setBrush(litColour());
            painter.drawEllipse(circle);
        } else if (underMouse() || isDown()) {
            painter.setBrush(AppColors::primarySoft());
            painter.drawEllipse(circle);
        }
        // A padding of 6 around the content; it shrinks with a narrow row.
        const QRectF inner = circle.adjusted(6, 6, -6, -6);
        if (m_more) {
            // At 48 wide the inner box is 36, so the plus keeps its 32; at 28 wide only 16 is left
            // and the glyph drops to 11.2.
            const qreal box = std::min<qreal>(32, inner.width());
            const QRectF ground(circle.center().x() - box / 2, circle.center().y() - box / 2, box, box);
            painter.setBrush(AppColors::ground());
            painter.drawEllipse(ground);
            painter.setPen(AppColors::muted());
            painter.setFont(AppIcons::font(box * 0.7));
            painter.drawText(ground, Qt::AlignCenter, AppIcons::glyph(Icon::Add));
            return;
        }
        // At full size 36 * 0.8 = 28.8 is capped at 26; at 28 wide the emoji is drawn at 12.8.
        const qreal size = std::min<qreal>(26, inner.height() * 0.8);
        painter.setPen(AppColors::ink());
        painter.setFont(emojiFont(size));
        painter.drawText(circle, Qt::AlignCenter, text());
    }

private:
    bool m_lit;
    bool m_more;
};

}  // namespace

ReactionRow::ReactionRow(QStringList choices, std::optional<QString> current, QString keyPrefix,
                         std::function<void(const QString&)> onPick, std::function<void()> onMore, QWidget* parent)
    : QWidget(parent) {
    setObjectName(keyPrefix + QStringLiteral("row"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(4);
    // This helper may capture by reference because it runs only inside the constructor. The click
    // handler within it outlives the constructor and so copies onPick and the emoji.
    auto add = [&](const QString& emoji, const QString& name, bool lit) {
        auto* button = new ReactionButton(emoji, lit, false, this);
        button->setObjectName(keyPrefix + name);
        button->setAccessibleName(emoji);
        connect(button, &QAbstractButton::clicked, this, [onPick, emoji] {
            if (onPick) onPick(emoji);
        });
        row->addWidget(button, 1);
        m_shown << emoji;
    };
    // An empty current reaction counts as none, so it neither lights a button nor adds one.
    const bool hasCurrent = current && !current->isEmpty();
    for (const QString& emoji : choices) add(emoji, emoji, hasCurrent && *current == emoji);
    // A reaction outside the choices gets a button of its own, always lit. Its object name ends in
    // "mine" rather than the emoji, so it can be found whatever the emoji is.
    if (hasCurrent && !choices.contains(*current)) add(*current, QStringLiteral("mine"), true);
    auto* more = new ReactionButton(QString(), false, true, this);
    more->setObjectName(keyPrefix + QStringLiteral("more"));
    more->setToolTip(QStringLiteral("More reactions"));
    more->setAccessibleName(QStringLiteral("More reactions"));
    connect(more, &QAbstractButton::clicked, this, [onMore] {
        if (onMore) onMore();
    });
    row->addWidget(more, 1);
}

QSize ReactionRow::sizeHint() const {
    // Each button counts 48 plus a spacing of 4, with one more for "More reactions", and 24 is the
    // side margins: six emoji give 7 * 52 + 24 = 388. The height is 48 plus 4 above and below.
    return {int(m_shown.size() + 1) * 52 + 24, 56};
}

int anyReactionSheetHeight(int windowHeight) {
    // A window 600 high gives 330; one of 400 would give 220 and is raised to 280; one of 1000
    // would give 550 and is cut to 460.
    return std::clamp(int(std::lround(windowHeight * 0.55)), 280, 460);
}

QCoro::Task<std::optional<QString>> pickAnyReaction(QWidget* context) {
    Navigator* root = Navigator::root(context);
    // Without a navigator there is nowhere to show the sheet, and the caller gets the same answer
    // as for a dismissal.
    if (!root) co_return std::nullopt;
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("react-any"));
    const int windowHeight = root->window() ? root->window()->height() : root->height();
    const int height = anyReactionSheetHeight(windowHeight);
    sheet->setFixedHeight(height);
    sheet->setProperty("sheetMaxWidth", 480);
    sheet->setProperty("sheetMaxHeight", 1.0);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 16, 0, 8);
    column->setSpacing(4);
    auto* title = new TextLabel(QStringLiteral("React with…"), AppFonts::font(16, QFont::Bold), &AppColors::ink, sheet);
    title->setContentsMargins(16, 0, 16, 4);
    column->addWidget(title);
    // The grid is a child of the sheet, so the plain sheet pointer held by its callback does not
    // outlast the sheet.
    auto* grid = new EmojiGrid([sheet](const QString& emoji) { Navigator::closeRouteOf(sheet, emoji); }, sheet);
    column->addWidget(grid, 1);
    const QVariant chosen = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("pickAnyReaction"));
    // Both an invalid result and an empty string are reported as no choice.
    if (!chosen.isValid() || chosen.toString().isEmpty()) co_return std::nullopt;
    co_return chosen.toString();
}
