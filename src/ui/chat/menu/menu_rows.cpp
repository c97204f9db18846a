/*
 * Supplies the chat menu's rows, colour swatches and sheet column, and its two picker dialogs.
 * Results travel through the navigator: a control closes the route it sits in with a QVariant, and
 * the coroutine waiting on that route resumes with the value. An invalid QVariant means nothing
 * was chosen, which the pickers turn into an empty optional. The sound picker keeps a working
 * choice until "Done" is pressed, while the colour picker answers on the first click.
 */
#include "ui/chat/menu/menu_rows.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <algorithm>
#include <QVBoxLayout>

#include "core/calls/tones.h"
#include "ui/chat/menu/menu_icons.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

QColor faint() {
    return AppColors::dark() ? QColor(0xFF2C2C37) : QColor(0xFFEFECE6);
}

void closeRoute(QWidget* inside, const QVariant& result) {
    // Looks up the route from any widget inside it, so callers needn't hold one; if no navigator
    // or route is found, nothing happens.
    if (Navigator* navigator = Navigator::of(inside))
        if (Route* route = navigator->routeOf(inside)) navigator->close(route, result);
}

// A dialog's card: a title, the caller's middle part and the buttons at the right.
QWidget* card(const QString& title, const QString& name, QWidget* middle, const QList<QPushButton*>& buttons) {
    auto* card = new QWidget;
    card->setObjectName(name);
    card->setMinimumWidth(360);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, card);
    heading->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(heading);
    // Reparenting gives the card ownership of the middle part, and of the buttons below, which
    // callers create without a parent.
    middle->setParent(card);
    column->addWidget(middle);
    // With no buttons the whole row is left out, as in the colour picker, where a swatch itself
    // gives the answer.
    if (!buttons.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->setSpacing(8);
        for (QPushButton* button : buttons) {
            button->setParent(card);
            row->addWidget(button);
        }
        column->addLayout(row);
    }
    return card;
}

// One sound of the sound picker: its icon, its label and a check mark while it is the working choice.
class ToneRow : public HoverRow {
public:
    ToneRow(const QString& tone, QWidget* parent) : HoverRow(parent), m_tone(tone) {
        setObjectName(QStringLiteral("tone-") + tone);
        setCheckable(true);
        setAccessibleName(Tones::label(tone));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(14);
        auto* icon = new IconView(tone == u"none" ? menu_icons::kBellOff : menu_icons::kNote, 22, &AppColors::muted, this);
        row->addWidget(icon);
        auto* label = new TextLabel(Tones::label(tone), AppFonts::body(), &AppColors::ink, this);
        row->addWidget(label, 1);
        m_check = new IconView(Icon::Check, 22, &AppColors::primary, this);
        m_check->setObjectName(QStringLiteral("tone-check"));
        row->addWidget(m_check);
        // The children let mouse events through, so a click on the icon, label or check mark lands
        // on the row itself.
        for (QWidget* child : {static_cast<QWidget*>(icon), static_cast<QWidget*>(label), static_cast<QWidget*>(m_check)})
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const QString& tone() const { return m_tone; }
    // The check keeps its space on the other rows.
    void mark(bool on) {
        // Sets the state outright, because Qt's own toggle on a click would clear the row when the
        // working choice is clicked again.
        setChecked(on);
        QSizePolicy keep = m_check->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_check->setSizePolicy(keep);
        m_check->setVisible(on);
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (isChecked()) {
            // The painter lives only in this block, so it has ended before the base class paints
            // the same widget. The highlight goes first to stay behind what the base draws.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primarySoft());
            painter.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        HoverRow::paintEvent(event);
    }

private:
    QString m_tone;
    IconView* m_check;
};

}  // namespace

QCoro::Task<QVariant> showMenuSheet(QWidget* context, QWidget* content, QString name, int maxWidth) {
    return showContentSheet(context, content, std::move(name), maxWidth);
}

void closeSheetOf(QWidget* inside, const QVariant& value) {
    closeRoute(inside, value);
}

QWidget* sheetColumn(const QList<QWidget*>& rows, int top) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, top, 0, 16);
    layout->setSpacing(0);
    // Adding a row to the layout also makes the column its parent, so the rows are deleted with
    // the sheet.
    for (QWidget* row : rows) layout->addWidget(row);
    return column;
}

MenuRow::MenuRow(Icon icon, const QString& title, const QString& line, bool danger, ColorFn iconColour, QWidget* parent)
    : Tile(icon, title, line, parent) {
    set(icon, title, line);
    // An empty function means "leave the tile's own colour", so an ordinary row isn't recoloured.
    ColorFn ink = danger ? ColorFn(&AppColors::danger) : ColorFn();
    if (ink)
        if (auto* label = findChild<TextLabel*>(QStringLiteral("tile-title"))) label->setColour(ink);
    // A given icon colour wins over the danger colour: such a row keeps a danger title with its
    // own glyph colour.
    ColorFn glyph = iconColour ? iconColour : ink;
    if (glyph)
        if (auto* view = findChild<IconView*>()) view->setIcon(icon, glyph);
}

BubbleSwatch::BubbleSwatch(int index, bool current, QWidget* parent)
    : QAbstractButton(parent), m_index(index), m_current(current) {
    setObjectName(QStringLiteral("bubble-") + QString::number(index));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(index == 0 ? QStringLiteral("Default colour") : QStringLiteral("Colour ") + QString::number(index));
    setFixedSize(sizeHint());
}

void BubbleSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal border = m_current ? 3.0 : 1.5;
    painter.setPen(QPen(m_current ? AppColors::primary() : faint(), border));
    painter.setBrush(AppColors::ownBubble(m_index));
    // Qt centres the pen on the outline, so half the border lies outside it. The inset is 2.5 for
    // the current swatch (3 / 2 + 1) and 1.75 for the others (1.5 / 2 + 1), which leaves one pixel
    // free around both borders.
    const qreal inset = border / 2 + 1;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 12, 12);
}

QCoro::Task<std::optional<QString>> pickTone(QWidget* context, QString current) {
    Navigator* root = Navigator::root(context);
    // Returns before any widget is made, so nothing is left without an owner; callers see the same
    // result as a cancelled dialog.
    if (!root) co_return std::nullopt;
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    // Shared by the row handlers, the marking and "Done", so all of them see the latest click.
    auto working = std::make_shared<QString>(current);
    QList<ToneRow*> toneRows;
    for (const QString& tone : Tones::names()) {
        auto* row = new ToneRow(tone, list);
        rows->addWidget(row);
        toneRows.append(row);
    }
    // Copies the list of rows, so it has to be created after the loop that fills it.
    auto mark = [toneRows, working] {
        for (ToneRow* row : toneRows) row->mark(row->tone() == *working);
    };
    mark();
    for (ToneRow* row : toneRows)
        QObject::connect(row, &QAbstractButton::clicked, row, [row, working, mark] {
            *working = row->tone();
            mark();
            // A click plays the sound as a preview; the choice reaches the caller only through
            // "Done".
            Tones::play(row->tone());
        });
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("tone-cancel"));
    auto* done = new FilledButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("tone-done"));
    QWidget* dialog = card(QStringLiteral("Sound for this chat"), QStringLiteral("tone-picker"), list, {cancel, done});
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { closeRoute(dialog, QVariant()); });
    // Reads the working choice at the moment of the click, not when the handler is connected.
    QObject::connect(done, &QPushButton::clicked, dialog, [dialog, working] { closeRoute(dialog, *working); });
    const QVariant answer = co_await root->showForResult(dialog, RouteKind::Dialog, QStringLiteral("tonePicker"));
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}

QCoro::Task<std::optional<int>> pickBubble(QWidget* context, int current) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QList<BubbleSwatch*> swatches;
    // Index 0 is the default colour and 1 to 6 are the others, the same range that
    // ChatMenu::bubbles accepts from the chat's stored value.
    for (int i = 0; i < 7; ++i) {
        auto* swatch = new BubbleSwatch(i, i == current, grid);
        // Four to a row: index 5 lands in row 1, column 1.
        layout->addWidget(swatch, i / 4, i % 4, Qt::AlignLeft);
        swatches.append(swatch);
    }
    // Column 4 holds no swatch; it takes the spare width so that the others stay together at the
    // left.
    layout->setColumnStretch(4, 1);
    QWidget* dialog = card(QStringLiteral("Your bubbles in this chat"), QStringLiteral("bubble-picker"), grid, {});
    // One click answers and closes. Index 0 makes a valid QVariant, so choosing the default
    // differs from dismissing the dialog.
    for (BubbleSwatch* swatch : swatches)
        QObject::connect(swatch, &QAbstractButton::clicked, dialog,
                         [dialog, index = swatch->index()] { closeRoute(dialog, index); });
    const QVariant answer = co_await root->showForResult(dialog, RouteKind::Dialog, QStringLiteral("bubblePicker"));
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toInt();
}
