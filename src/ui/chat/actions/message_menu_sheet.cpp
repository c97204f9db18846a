/*
 * Builds the message menu's sheet from a ready MenuSheetContent and reports the choice. A tap on
 * an entry or a reaction ends in pick, which closes the sheet's route with the key as its answer;
 * no action is run here. The rarer rows are created hidden at the start, and toggleMore only shows
 * or hides them and swaps the row that was tapped. Since heights depend on the width and on the
 * open rows, refit must follow each such change so that the holder places the sheet again.
 */
#include "ui/chat/actions/message_menu_sheet.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/chat/actions/action_rows.h"
#include "ui/chat/actions/reaction_row.h"
#include "ui/chat/bubbles/bubble_row.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The message's text, at most 3 lines, on its bubble's tint framed by a thin amber line.
class PreviewBox : public QWidget {
public:
    // The label starts empty, because the text can be cut only once resizeEvent knows the width.
    // The accessible name carries the whole text, not the cut one.
    PreviewBox(const QString& text, std::function<QColor()> tint, QWidget* parent) : QWidget(parent), m_tint(std::move(tint)) {
        setObjectName(QStringLiteral("menu-preview"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 10, 14, 10);
        m_label = new TextLabel(QString(), AppFonts::bubbleText(), &AppColors::ink, this);
        // Message text that looks like markup is shown as typed.
        m_label->setTextFormat(Qt::PlainText);
        m_label->setWordWrap(true);
        // The text's own width is ignored, so a long message cannot widen the sheet.
        m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        m_full = text;
        column->addWidget(m_label);
        setAccessibleName(text);
    }
    int heightForWidth(int width) const override {
        const QFontMetrics metrics(m_label->font());
        // The 28 is the left and right margin of 14 each, the 20 below the top and bottom margin
        // of 10 each; both must change with the margins set in the constructor. At width 360 the
        // text has 332 pixels, so a text 700 pixels long gives 700 / 332 + 1 = 3 lines.
        const int lines = std::min(3, std::max(1, lineCount(width - 28)));
        return lines * metrics.lineSpacing() + 20;
    }
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override { return {360, heightForWidth(360)}; }

protected:
    // Uses the same inner width as heightForWidth, so that the cut text and the height are worked
    // out for the same space.
    void resizeEvent(QResizeEvent*) override { m_label->setText(cut(width() - 28)); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::secondary(), 1));
        // The tint is asked for at each paint rather than stored as a colour, so a repaint picks
        // up changed theme colours.
        painter.setBrush(m_tint ? m_tint() : AppColors::surface());
        // The half-pixel inset puts the one-pixel pen on whole pixels; on the bare edge half of
        // the line would be clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }

private:
    int lineCount(int width) const {
        QTextLayoutHelper helper(m_full, m_label->font(), width);
        return helper.lines;
    }
    // The first 3 lines, the third cut with an ellipsis when more follows.
    QString cut(int width) const {
        const QFontMetrics metrics(m_label->font());
        QString rest = m_full;
        // Line breaks become spaces so that short lines do not use up the three available. The
        // line count treats them the same way.
        rest.replace(u'\n', u' ');
        QStringList lines;
        while (!rest.isEmpty() && lines.size() < 3) {
            // The third line takes all that is left, and elidedText adds the ellipsis only if it
            // does not fit.
            if (lines.size() == 2) {
                lines << metrics.elidedText(rest, Qt::ElideRight, width);
                break;
            }
            int fit = rest.size();
            // Steps back from the whole rest to the last space that makes the line fit: "hello big
            // world" is tried at 15 characters, then 9 ("hello big"), then 5 ("hello"). A word too
            // long for the line is shortened one character at a time. Stopping at 1 means each
            // round takes at least one character, so the outer loop ends.
            while (fit > 1 && metrics.horizontalAdvance(rest.left(fit)) > width) {
                const int space = rest.lastIndexOf(u' ', fit - 1);
                fit = space > 0 ? space : fit - 1;
            }
            lines << rest.left(fit);
            // Trimming removes the space at the break, which would otherwise start the next line.
            rest = rest.mid(fit).trimmed();
        }
        return lines.join(u'\n');
    }
    struct QTextLayoutHelper {
        int lines = 1;
        QTextLayoutHelper(const QString& text, const QFont& font, int width) {
            const QFontMetrics metrics(font);
            const int advance = metrics.horizontalAdvance(QString(text).replace(u'\n', u' '));
            // An estimate from the length of the text on a single line. The added 1 covers the
            // part left over by the division, and a width of zero or less gives one line instead
            // of dividing by it.
            lines = width > 0 ? advance / width + 1 : 1;
        }
    };

    std::function<QColor()> m_tint;
    QString m_full;
    TextLabel* m_label;
};

// A button of the action row: an icon above a one-line label.
class ActionButton : public QAbstractButton {
public:
    ActionButton(const MenuEntry& entry, QWidget* parent) : QAbstractButton(parent), m_entry(entry) {
        setObjectName(entry.name);
        setText(entry.label);
        setAccessibleName(entry.label);
        // The painted label may be cut on a narrow button, so the tooltip gives it in full.
        setToolTip(entry.label);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        // With the width hint ignored and the equal stretch given by the menu, the buttons share
        // the row evenly whatever their labels.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(40);
        setFixedHeight(62);
    }
    QSize sizeHint() const override { return {64, 62}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primarySoft());
            painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
        }
        // A dangerous entry has both icon and label in the danger colour; otherwise the icon is
        // paler than the label.
        const QColor ink = m_entry.danger ? AppColors::danger() : AppColors::ink();
        painter.setPen(m_entry.danger ? AppColors::danger() : AppColors::muted());
        painter.setFont(AppIcons::font(24));
        painter.drawText(QRect(0, 8, width(), 26), Qt::AlignCenter, AppIcons::glyph(m_entry.icon));
        painter.setPen(ink);
        painter.setFont(AppFonts::font(12.5));
        // The 6 pixels match the 3 left free on each side of the label's rectangle below.
        const QString label = painter.fontMetrics().elidedText(m_entry.label, Qt::ElideRight, width() - 6);
        painter.drawText(QRect(3, 36, width() - 6, 20), Qt::AlignCenter, label);
    }

private:
    MenuEntry m_entry;
};

}  // namespace

std::function<QColor()> menuPreviewTint(const Msg& msg, const ChatInfo& chat) {
    if (!msg.mine()) return [] { return AppColors::surface(); };
    // The bubble choice is read once, here, but its colour is looked up at each call. The function
    // holds no reference to the chat, so it may outlive it.
    const int choice = ownBubbleChoice(chat);
    return [choice] { return AppColors::ownBubble(choice); };
}

MessageMenu::MessageMenu(const MenuSheetContent& content, std::function<QColor()> tint, QWidget* parent)
    : QWidget(parent), m_content(content) {
    setObjectName(QStringLiteral("message-menu"));
    setProperty("sheetMaxWidth", 520);
    // toggleMore casts the layout back to QVBoxLayout, so the outer layout has to stay one.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 18, 0, 10);
    column->setSpacing(6);

    auto* preview = new PreviewBox(content.preview, std::move(tint), this);
    auto* previewRow = new QHBoxLayout;
    previewRow->setContentsMargins(16, 0, 16, 4);
    previewRow->addWidget(preview);
    column->addLayout(previewRow);

    if (content.reactions) {
        // A quick reaction answers with its emoji inside the key, as in "react:👍"; the button for
        // other emoji answers "react-more".
        auto* reactions = new ReactionRow(
            quickReactions(), content.mine, QStringLiteral("msg-react-"),
            [this](const QString& emoji) { pick(QStringLiteral("react:") + emoji); },
            [this] { pick(QStringLiteral("react-more")); }, this);
        column->addWidget(reactions);
    }
    if (content.retry) {
        auto* retry = new ActionRow(Icon::Refresh, QStringLiteral("Try again"), {}, false, this);
        retry->setObjectName(QStringLiteral("msg-retry"));
        connect(retry, &QAbstractButton::clicked, this, [this] { pick(QStringLiteral("retry")); });
        column->addWidget(retry);
    }
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(10, 0, 10, 0);
    actions->setSpacing(2);
    for (const MenuEntry& entry : content.actions) {
        auto* button = new ActionButton(entry, this);
        // The key is copied because the click comes long after the loop's reference to the entry
        // is gone.
        const QString key = entry.pick;
        connect(button, &QAbstractButton::clicked, this, [this, key] { pick(key); });
        actions->addWidget(button, 1);
    }
    column->addLayout(actions);
    column->addWidget(new Divider(this));
    for (const MenuEntry& entry : content.rows) {
        auto* row = new ActionRow(entry.icon, entry.label, entry.line, entry.danger, this);
        row->setObjectName(entry.name);
        const QString key = entry.pick;
        connect(row, &QAbstractButton::clicked, this, [this, key] { pick(key); });
        column->addWidget(row);
    }
    m_moreRow = new ActionRow(Icon::MoreHoriz, QStringLiteral("More"), {}, false, this);
    m_moreRow->setObjectName(QStringLiteral("msg-more"));
    connect(m_moreRow, &QAbstractButton::clicked, this, &MessageMenu::toggleMore);
    column->addWidget(m_moreRow);
    for (const MenuEntry& entry : content.more) {
        auto* row = new ActionRow(entry.icon, entry.label, entry.line, entry.danger, this);
        row->setObjectName(entry.name);
        const QString key = entry.pick;
        connect(row, &QAbstractButton::clicked, this, [this, key] { pick(key); });
        // Hidden explicitly, since a child that was never hidden would appear together with the
        // sheet.
        row->hide();
        column->addWidget(row);
        m_extra << row;
    }
}

void MessageMenu::toggleMore() {
    m_more = !m_more;
    // The "More" row becomes "Less" while the extra rows are open.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // The place is read while the old row is still in the layout. The new row goes in at that
    // index and pushes the old one down, so the toggle keeps its position above the extra rows.
    const int at = layout->indexOf(m_moreRow);
    auto* row = new ActionRow(m_more ? Icon::UnfoldLess : Icon::MoreHoriz,
                              m_more ? QStringLiteral("Less") : QStringLiteral("More"), {}, false, this);
    row->setObjectName(QStringLiteral("msg-more"));
    connect(row, &QAbstractButton::clicked, this, &MessageMenu::toggleMore);
    layout->insertWidget(at, row);
    m_moreRow->hide();
    // This runs inside the old row's own click signal, so the row must outlive the call; deleting
    // it directly would destroy the sender in the middle of its signal.
    m_moreRow->deleteLater();
    // The old row lingers until the event loop deletes it. Without its name, a search for
    // "msg-more" finds only the new row.
    m_moreRow->setObjectName(QString());
    m_moreRow = row;
    for (QWidget* extra : std::as_const(m_extra)) extra->setVisible(m_more);
    refit();
}

void MessageMenu::refit() {
    // The overlay holding the sheet places it again at the height of what it now holds.
    layout()->invalidate();
    // Dropping the cached sizes and laying out at once makes the new height available before the
    // holder asks for it.
    layout()->activate();
    if (QWidget* holder = parentWidget()) {
        // The old and new sizes are equal: the event only makes the holder run its resize handling
        // again. sendEvent delivers it before returning, so an event on the stack is enough.
        QResizeEvent again(holder->size(), holder->size());
        QCoreApplication::sendEvent(holder, &again);
    }
}

void MessageMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once shown with its own fonts, the rows know their real heights.
    QPointer<MessageMenu> self(this);
    // The zero delay lets the current show handling finish first. If the menu is destroyed before
    // then, the call is dropped.
    QTimer::singleShot(0, this, [self] {
        if (self) self->refit();
    });
}

// Asks the layout rather than adding up rows, so margins, spacing and the preview's
// width-dependent height are counted, while hidden extra rows are not.
int MessageMenu::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

QSize MessageMenu::sizeHint() const {
    return {520, heightForWidth(520)};
}

// The key travels as the route's result to whoever opened the sheet, so it must be one that the
// dispatcher knows.
void MessageMenu::pick(const QString& key) {
    Navigator::closeRouteOf(this, key);
}
