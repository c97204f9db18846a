/*
 * Builds a form field around one of two editors, a QLineEdit for one line or a QPlainTextEdit for
 * several; just one of m_line and m_area is set, and the accessors choose by that. The editor is
 * stripped of its own frame, and the field paints the box and border behind it from m_note and
 * m_focused, so a change to either needs update(). Edits pass from the editor's signal, through
 * the character filter of a one-line field, to textChanged. Helpers at the end add limits or
 * capitals to a finished field, or give its look to other widgets.
 */
#include "ui/kit/text_field.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// The rounded box the editor sits in; the field paints its border.
class FieldBox : public QWidget {
public:
    using QWidget::QWidget;
};

}  // namespace

namespace {
constexpr int kFieldRadius = 12;
// The note row and ErrorLine share these measures, so in both the text starts 4 + 16 + 6 = 26 from
// the left.
constexpr int kNoteSide = 4;
constexpr int kNoteIcon = 16;
constexpr int kNoteGap = 6;
}  // namespace

TextField::TextField(TextFieldOptions options, QWidget* parent) : QWidget(parent), m_options(std::move(options)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_label = new TextLabel(m_options.label, AppFonts::fieldLabel(), &AppColors::ink, this);
    column->addWidget(m_label);
    // A hidden widget takes no room in the layout, so a field without a label has no gap above its
    // box.
    m_label->setVisible(!m_options.label.isEmpty());

    m_box = new FieldBox(this);
    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    if (m_options.icon) {
        auto* icon = new IconView(*m_options.icon, 18, &AppColors::muted, m_box);
        row->addWidget(icon, 0, m_options.lines > 1 ? Qt::AlignTop : Qt::AlignVCenter);
    }
    const QFont font = AppFonts::fieldText();
    if (m_options.lines > 1) {
        m_area = new QPlainTextEdit(m_box);
        m_area->setFont(font);
        // Tab moves on to the next field here, as it does in a one-line editor, instead of being
        // typed.
        m_area->setTabChangesFocus(true);
        m_area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        m_area->setPlaceholderText(m_options.hint);
        m_area->setInputMethodHints(m_options.inputHints);
        m_area->setFrameShape(QFrame::NoFrame);
        m_area->document()->setDocumentMargin(0);
        const int lineHeight = QFontMetrics(font).lineSpacing();
        // The height is fixed, so longer text scrolls inside the box: 3 lines with a spacing of 20
        // make 64.
        m_area->setFixedHeight(lineHeight * m_options.lines + 4);
        row->setContentsMargins(14, 12, 14, 12);
        row->addWidget(m_area, 1);
        // Focus goes to the editor, not to this widget; the event filter is how the field learns
        // of it and repaints its border.
        m_area->installEventFilter(this);
        connect(m_area, &QPlainTextEdit::textChanged, this, [this] { emit textChanged(m_area->toPlainText()); });
    } else {
        m_line = new QLineEdit(m_box);
        m_line->setFont(font);
        m_line->setFrame(false);
        m_line->setPlaceholderText(m_options.hint);
        m_line->setInputMethodHints(m_options.inputHints);
        if (m_options.obscure) m_line->setEchoMode(QLineEdit::Password);
        m_line->setMinimumHeight(44);
        row->addWidget(m_line, 1);
        m_line->installEventFilter(this);
        connect(m_line, &QLineEdit::textChanged, this, [this](const QString& text) {
            // A default QRegularExpression is valid too, so the empty pattern has to be checked to
            // tell that no filter was given.
            if (m_options.allowed.isValid() && !m_options.allowed.pattern().isEmpty()) {
                // With digits allowed, "1a2" makes filterLine() set "12". That change comes back
                // through this handler and is emitted, and the outer call returns without emitting
                // "1a2".
                for (QChar c : text)
                    if (!m_options.allowed.match(QString(c)).hasMatch()) {
                        filterLine();  // emits again with the kept characters
                        return;
                    }
            }
            emit textChanged(text);
        });
        connect(m_line, &QLineEdit::returnPressed, this, &TextField::submitted);
    }
    m_box->setAccessibleName(m_options.label);
    editor()->setAccessibleName(m_options.label);
    column->addWidget(m_box);

    m_noteRow = new QWidget(this);
    auto* noteLayout = new QHBoxLayout(m_noteRow);
    noteLayout->setContentsMargins(kNoteSide, 0, kNoteSide, 0);
    noteLayout->setSpacing(kNoteGap);
    m_noteIcon = new IconView(Icon::CheckCircle, kNoteIcon, &AppColors::good, m_noteRow);
    noteLayout->addWidget(m_noteIcon, 0, Qt::AlignTop);
    m_noteText = new TextLabel(QString(), AppFonts::fieldNote(), &AppColors::good, m_noteRow);
    m_noteText->setWordWrap(true);
    noteLayout->addWidget(m_noteText, 1);
    m_noteRow->hide();
    if (m_options.noteRoom) {
        QSizePolicy keep = m_noteRow->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_noteRow->setSizePolicy(keep);
        // The room kept is the taller of the icon and one line of text; a note that wraps to more
        // lines still makes the row grow.
        m_noteRow->setMinimumHeight(std::max(kNoteIcon, QFontMetrics(AppFonts::fieldNote()).height()));
    }
    column->addWidget(m_noteRow);

    Theme::follow(this, [this] { applyLook(); });
}

QWidget* TextField::editor() const { return m_line ? static_cast<QWidget*>(m_line) : m_area; }

QString TextField::text() const { return m_line ? m_line->text() : m_area->toPlainText(); }

// The editor's change signal fires for this as well, so text set by the program is filtered and
// announced just like typed text.
void TextField::setText(const QString& text) {
    if (m_line) m_line->setText(text);
    else m_area->setPlainText(text);
}

void TextField::setHint(const QString& hint) {
    m_options.hint = hint;
    if (m_line) m_line->setPlaceholderText(hint);
    else m_area->setPlaceholderText(hint);
}

void TextField::moveCursorToEnd() {
    if (m_line) m_line->end(false);
    else m_area->moveCursor(QTextCursor::End);
}

void TextField::setNote(Note kind, const QString& text) {
    m_note = kind;
    m_noteText->setText(text);
    m_noteRow->setVisible(kind != Note::None);
    const bool good = kind == Note::Good;
    m_noteText->setColour(good ? &AppColors::good : &AppColors::danger);
    m_noteIcon->setIcon(good ? Icon::CheckCircle : Icon::Error, good ? &AppColors::good : &AppColors::danger);
    // The border is painted by the field itself and depends on m_note, so changing the note's
    // widgets is not enough.
    update();
}

QString TextField::noteText() const { return m_note == Note::None ? QString() : m_noteText->text(); }

// Rebuilds the line from the allowed characters and counts those that stood before the cursor.
// With digits allowed, "1a2" and the cursor at 2 become "12" with the cursor at 1, still just
// after the "1".
void TextField::filterLine() {
    const QString typed = m_line->text();
    const int cursor = m_line->cursorPosition();
    QString kept;
    int keptBeforeCursor = 0;
    for (int i = 0; i < typed.size(); ++i) {
        if (!m_options.allowed.match(QString(typed[i])).hasMatch()) continue;
        kept += typed[i];
        if (i < cursor) ++keptBeforeCursor;
    }
    m_line->setText(kept);
    // Has to come after setText(), which moves the cursor to the end.
    m_line->setCursorPosition(keptBeforeCursor);
}

bool TextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        m_focused = event->type() == QEvent::FocusIn;
        update();
    }
    // The event is only watched, not consumed, so the editor still handles its focus as usual.
    return QWidget::eventFilter(watched, event);
}

QRect TextField::boxRect() const { return m_box->geometry(); }

void TextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An error wins over focus, so the border stays in the danger colour while the user corrects
    // the text.
    const QColor border = m_note == Note::Error ? AppColors::danger()
                          : m_focused          ? AppColors::primary()
                                               : AppColors::line();
    painter.setPen(QPen(border, m_focused || m_note == Note::Error ? 2 : 1));
    painter.setBrush(AppColors::surface());
    // The pen is centred on the outline; moving it in by one keeps the 2 wide border within the
    // box's rectangle.
    painter.drawRoundedRect(QRectF(boxRect()).adjusted(1, 1, -1, -1), kFieldRadius, kFieldRadius);
}

void TextField::applyLook() {
    // The editor lies over the painted box, so its background must be transparent and its own
    // border gone for the box to show.
    const QString sheet = QStringLiteral("background: transparent; border: none; color: %1;"
                                         " selection-background-color: %2; selection-color: %3;")
                              .arg(AppColors::ink().name(), AppColors::primary().name(), AppColors::onPrimary().name());
    editor()->setStyleSheet(sheet);
    QPalette p = editor()->palette();
    p.setColor(QPalette::PlaceholderText, AppColors::muted());
    p.setColor(QPalette::Text, AppColors::ink());
    editor()->setPalette(p);
    update();
}

void TextField::setLabel(const QString& label) {
    m_options.label = label;
    m_label->setText(label);
}

QString TextField::label() const { return m_label->text(); }

// The colours are written in as they are at the call, so the sheet has to be asked for again after
// a theme change.
QString fieldSheet(const QString& selectors) {
    QStringList focused;
    // Each selector needs its own suffix: "QLineEdit, QComboBox" becomes "QLineEdit:focus,
    // QComboBox:focus". Added once to the whole string, it would touch only the last.
    for (const QString& selector : selectors.split(u',')) focused << selector.trimmed() + QStringLiteral(":focus");
    // The focused border is one pixel wider and its padding one smaller, 1 + 10 = 2 + 9 and 1 + 14
    // = 2 + 13, so the text does not move when focus comes.
    return QStringLiteral("%1 { background: %2; color: %3; border: 1px solid %4; border-radius: %5px;"
                          " padding: 10px 14px; selection-background-color: %6; selection-color: %7;"
                          " lineedit-password-character: 8226; }"
                          "%8 { border: 2px solid %6; padding: 9px 13px; }")
        .arg(selectors, AppColors::surface().name(), AppColors::ink().name(), AppColors::line().name())
        .arg(kFieldRadius)
        .arg(AppColors::primary().name(), AppColors::onPrimary().name(), focused.join(QStringLiteral(", ")));
}

ErrorLine::ErrorLine(QWidget* parent) : TextLabel(QString(), AppFonts::fieldNote(), &AppColors::danger, parent) {
    setWordWrap(true);
    // The left margin keeps wrapped lines clear of the icon that paintEvent() draws there.
    setContentsMargins(kNoteSide + kNoteIcon + kNoteGap, 0, kNoteSide, 0);
    hide();
}

void ErrorLine::showText(const QString& text) {
    setText(text);
    setVisible(!text.isEmpty());
}

void ErrorLine::paintEvent(QPaintEvent* event) {
    TextLabel::paintEvent(event);
    QPainter painter(this);
    painter.setFont(AppIcons::font(kNoteIcon));
    painter.setPen(AppColors::danger());
    // Centres the icon on one line of text at the top: a font 20 high puts it at 2, and one lower
    // than the icon puts it at 0.
    const int top = qMax(0, (QFontMetrics(font()).height() - kNoteIcon) / 2);
    painter.drawText(QRect(kNoteSide, top, kNoteIcon, kNoteIcon), Qt::AlignCenter, AppIcons::glyph(Icon::Error));
}

void typeCapitals(TextField* field) {
    QLineEdit* line = field->line();
    if (!line) return;
    // textEdited fires for the user's edits but not for setText(), so the call below does not come
    // back here.
    QObject::connect(line, &QLineEdit::textEdited, line, [line](const QString& typed) {
        const QString upper = typed.toUpper();
        if (upper == typed) return;
        const int at = line->cursorPosition();
        line->setText(upper);
        // setText() has put the cursor at the end; without this, typing in the middle of the text
        // would jump.
        line->setCursorPosition(at);
    });
}

void limitLength(TextField* field, int max, TextLabel* counter) {
    // The line editor stops at the limit by itself. QPlainTextEdit has no such setting, so its
    // text is cut after the change.
    if (field->line()) field->line()->setMaxLength(max);
    const auto count = [field, max, counter] {
        QString text = field->text();
        if (text.size() > max) {
            // This sets off textChanged and runs the lambda once more inside this call. With a max
            // of 5, "abcdefg" becomes "abcde", the inner run finds nothing to cut, and both write
            // "5/5".
            field->setText(text.left(max));
            field->moveCursorToEnd();
            text = field->text();
        }
        if (counter) counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(max));
    };
    QObject::connect(field, &TextField::textChanged, field, count);
    // Run once at the start, so text already in the field is cut and the counter is right before
    // the first edit.
    count();
}
