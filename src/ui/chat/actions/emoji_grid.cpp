/*
 * Shows emoji by group as a grid of buttons placed by hand under a strip of group buttons.
 * Choosing a group stores its index and calls fill, which makes the cells anew and ends in
 * relayOut; a resize calls relayOut alone, so cells are moved without being made again. Both work
 * on m_cellWidgets, whose order decides each cell's place. A click on a cell goes to the callback
 * given at construction.
 */
#include "ui/chat/actions/emoji_grid.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/round_button.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Emoji alone: the colour emoji font first, so symbols such as the heart are never taken from the text font.
QFont emojiFont(qreal px) {
    QFont font = AppFonts::font(px);
    // The text font stays second, as the fallback for a glyph the emoji font lacks or for a system
    // without that font.
    font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
    return font;
}

QStringList split(const QString& text) {
    // Cutting only at spaces keeps an emoji made of several code points whole, and a doubled space
    // yields no empty cell.
    return text.split(u' ', Qt::SkipEmptyParts);
}

// One emoji at size 26, centred, with a rounded highlight under the pointer.
class EmojiCell : public QAbstractButton {
public:
    explicit EmojiCell(const QString& emoji, QWidget* parent) : QAbstractButton(parent) {
        setText(emoji);
        setObjectName(QStringLiteral("emoji-") + emoji);
        setAccessibleName(emoji);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        // A click on an emoji leaves the keyboard focus where it was, for example in a text field.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primarySoft());
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
        }
        painter.setFont(emojiFont(26));
        painter.setPen(AppColors::ink());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

const QList<EmojiGroup>& emojiGroups() {
    // Built once, on the first call, so the returned reference stays valid while the program runs.
    // A group's position is its number in setGroup and in the button names, so reordering the list
    // changes those.
    static const QList<EmojiGroup> groups = {
        {QStringLiteral("Smileys"), Icon::SentimentSatisfied,
         split(QStringLiteral("😀 😃 😄 😁 😆 😅 😂 🤣 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😗 😚 😋 😛 😜 🤪 😝 🤗 🤭 🤫 🤔 🤐 🤨 😐 😑 😶 😏 😒 🙄 😬 😌 😔 😪 😴 😷 🤒 🤕 🤢 🥵 🥶 😵 🤯 🥳 😎 🤓 😕 😟 🙁 😮 😯 😲 😳 🥺 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓 😩 😫 🥱 😤 😡 😠 🤬 😈 💀 💩 🤡 👻 👽 🤖"))},
        {QStringLiteral("People"), Icon::WavingHand,
         split(QStringLiteral("👋 🤚 🖐️ ✋ 🖖 👌 🤌 🤏 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ 👍 👎 ✊ 👊 🤛 🤜 👏 🙌 👐 🤲 🤝 🙏 💪 🦾 👀 👁️ 👅 👄 🧠 👶 🧒 👦 👧 🧑 👨 👩 🧓 👴 👵 🙋 🙆 🙅 🤷 🤦 🙇 💃 🕺 👯 🧘 🏃 🚶 👪"))},
        {QStringLiteral("Hearts"), Icon::FavoriteBorder,
         split(QStringLiteral("❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ♥️ 💋 💌 💐 🌹 🥀 🌷 🌸 💮 🌺 🌻 🌼"))},
        {QStringLiteral("Animals"), Icon::Pets,
         split(QStringLiteral("🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🐤 🦆 🦅 🦉 🐺 🐴 🦄 🐝 🐛 🦋 🐌 🐞 🐢 🐍 🐙 🦑 🦀 🐠 🐟 🐬 🐳 🦈 🐘 🦒 🦓 🐪 🐄 🐑 🐐 🐕 🐈 🐇 🌳 🌲 🌴 🌵 🍀 🍁 🍂 🌈 ☀️ 🌤️ ⛅ 🌧️ ⛈️ ❄️ ☃️ 🔥 💧 🌊"))},
        {QStringLiteral("Food"), Icon::Restaurant,
         split(QStringLiteral("🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🫐 🍈 🍒 🍑 🥭 🍍 🥥 🥝 🍅 🥑 🥦 🥕 🌽 🌶️ 🥔 🥐 🍞 🥖 🧀 🥚 🍳 🥞 🥓 🍗 🍖 🌭 🍔 🍟 🍕 🥪 🌮 🌯 🥗 🍝 🍜 🍲 🍛 🍣 🍱 🥟 🍤 🍚 🍰 🎂 🧁 🍩 🍪 🍫 🍬 🍭 🍦 🍿 ☕ 🍵 🧃 🥤 🍺 🍻 🥂 🍷 🍸"))},
        {QStringLiteral("Things"), Icon::LightbulbOutline,
         split(QStringLiteral("⚽ 🏀 🏈 ⚾ 🎾 🏐 🏓 🏸 🥊 🎯 🎳 🎮 🎲 🧩 🎨 🎬 🎤 🎧 🎹 🥁 🎸 🎻 🚗 🚕 🚌 🚲 🛵 🚂 ✈️ 🚀 ⛵ 🏠 🏡 🏢 🏥 🏫 ⛪ 🕌 🏖️ ⛰️ 🗺️ 📱 💻 ⌚ 📷 🎥 📞 🔋 💡 🔦 📚 📖 ✏️ 📝 📅 📌 📎 ✂️ 🔒 🔑 🔨 🧰 💊 🩹 🎁 🎈 🎉 🎊 🕯️ 💰 💳 ✉️ 📦"))},
        {QStringLiteral("Symbols"), Icon::EmojiSymbols,
         split(QStringLiteral("✅ ☑️ ✔️ ❌ ❎ ➕ ➖ ❗ ❓ ‼️ ⁉️ 💯 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪ 🟥 🟧 🟨 🟩 🟦 🟪 ⭐ 🌟 ✨ ⚡ 💥 💤 💬 💭 🗯️ ♻️ ⚠️ 🚫 🔞 🆗 🆕 🆒 🆘 ⬆️ ⬇️ ⬅️ ➡️ 🔁 🔄 ⏰ ⏳ 🎵 🎶 ➡ 🔔 🔕"))},
    };
    return groups;
}

int EmojiGrid::columnsFor(int width) {
    if (width <= 0) return 1;
    // Rounding up keeps cells within the limit: 360 / 48 is 7.5, so 8 columns of 45. The result is
    // at least 1, which relayOut relies on when it divides by it.
    return std::max(1, int(std::ceil(width / double(kMaxCell))));
}

EmojiGrid::EmojiGrid(std::function<void(const QString&)> onPick, QWidget* parent)
    : QWidget(parent), m_onPick(std::move(onPick)) {
    setObjectName(QStringLiteral("emoji-grid"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Inside a scroll area the row of buttons does not dictate the least width of the whole
    // picker.
    auto* strip = new QScrollArea(this);
    strip->setObjectName(QStringLiteral("emoji-groups"));
    strip->setFixedHeight(kStripHeight);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    strip->viewport()->setAutoFillBackground(false);
    auto* buttons = new QWidget;
    buttons->setAutoFillBackground(false);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(2);
    const QList<EmojiGroup>& groups = emojiGroups();
    for (int i = 0; i < groups.size(); ++i) {
        auto* button = new RoundIconButton(groups[i].icon, 40, 22, RoundIconButton::Look::Flat, buttons);
        button->setObjectName(QStringLiteral("emoji-group-") + QString::number(i));
        button->setToolTip(groups[i].name);
        button->setAccessibleName(groups[i].name);
        // A checkable button toggles itself on a click, so a click on the current group would
        // switch it off; fill() sets each button's state from m_group again.
        button->setCheckable(true);
        button->setInk(&AppColors::muted, &AppColors::primary);
        connect(button, &QAbstractButton::clicked, this, [this, i] { setGroup(i); });
        row->addWidget(button);
        m_groupButtons << button;
    }
    row->addStretch(1);
    strip->setWidget(buttons);
    column->addWidget(strip);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("emoji-cells"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_cells = new QWidget;
    m_cells->setAutoFillBackground(false);
    // The cells' widget is not made resizable here, so it keeps the size relayOut gives it, and
    // that size sets the scroll range.
    m_scroll->setWidget(m_cells);
    column->addWidget(m_scroll, 1);
    // Has to come last, because it uses the group buttons, m_scroll and m_cells.
    fill();
}

void EmojiGrid::setGroup(int index) {
    // An index outside the list is ignored, so m_group stays valid for the lookup in fill().
    if (index < 0 || index >= emojiGroups().size()) return;
    m_group = index;
    fill();
}

void EmojiGrid::fill() {
    for (int i = 0; i < m_groupButtons.size(); ++i) m_groupButtons[i]->setChecked(i == m_group);
    // The old cells are deleted at once and the list emptied before it is refilled, because
    // relayOut follows the pointers in it.
    qDeleteAll(m_cellWidgets);
    m_cellWidgets.clear();
    for (const QString& emoji : emojiGroups()[m_group].emoji) {
        auto* cell = new EmojiCell(emoji, m_cells);
        connect(cell, &QAbstractButton::clicked, this, [this, emoji] {
            // An empty callback is allowed; a tap then does nothing.
            if (m_onPick) m_onPick(emoji);
        });
        // A child added to a parent that is already visible stays hidden until it is shown.
        cell->show();
        m_cellWidgets << cell;
    }
    // A new group starts at its first row, however far the last one was scrolled.
    m_scroll->verticalScrollBar()->setValue(0);
    relayOut();
}

void EmojiGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayOut();
}

void EmojiGrid::relayOut() {
    // 8 of padding around the cells; the scroll bar's room is kept so the columns do not jump.
    const int bar = m_scroll->verticalScrollBar()->sizeHint().width();
    // With a scroll area 390 wide and a bar of 14, 360 is left, giving 8 columns of 45. The floor
    // of 1 covers a widget that has no real width yet.
    const int available = std::max(1, m_scroll->width() - 16 - bar);
    m_columns = columnsFor(available);
    const int cell = available / m_columns;
    // Rounds up so a part-filled last row counts: 70 emoji in 8 columns give 77 / 8, which is 9
    // rows. Cell 10 then lands in column 2 of row 1, at x 98 and y 53 when cells are 45 wide.
    const int rows = int((m_cellWidgets.size() + m_columns - 1) / m_columns);
    for (int i = 0; i < m_cellWidgets.size(); ++i)
        m_cellWidgets[i]->setGeometry(8 + (i % m_columns) * cell, 8 + (i / m_columns) * cell, cell, cell);
    // Leaving out the bar's width keeps the content from running under it. Nine rows of 45 plus
    // the padding make a height of 421.
    m_cells->resize(std::max(1, m_scroll->width() - bar), rows * cell + 16);
}
