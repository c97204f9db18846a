/*
 * Runs the text box: every change to the document lands in contentsChanged, which tells the
 * program's changes from the user's, tidies the latter and emits userEdited. m_program marks
 * changes made from code, so they are neither tidied nor reported; m_last and m_lastCaret hold the
 * state after the latest handled change. Text changes, resizes and a new line limit end in
 * fitHeight, which sizes the box to its laid-out lines. Pastes go through the handler when one is
 * set, drops do not.
 */
#include "ui/chat/composer/composer_field.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <memory>

#include "ui/chat/composer/composer_returns.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

ComposerField::ComposerField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("composer"));
    setAccessibleName(QStringLiteral("Message"));
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    setInputMethodHints(Qt::ImhMultiLine);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(0);
    setViewportMargins(0, kPadding, 0, kPadding);
    setFont(AppFonts::fieldText());
    applyLook();
    // Text set through setProgramText passes through this connection too; only m_program tells it
    // apart from typing.
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerField::contentsChanged);
    fitHeight();
}

void ComposerField::applyLook() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Text, AppColors::ink());
    palette.setColor(QPalette::PlaceholderText, AppColors::muted());
    palette.setColor(QPalette::Highlight, AppColors::primary());
    palette.setColor(QPalette::HighlightedText, AppColors::onPrimary());
    setPalette(palette);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

void ComposerField::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // Re-read the theme once, without looping on our own palette change.
        static thread_local bool applying = false;
        // setPalette delivers another PaletteChange while applyLook is still running; the flag
        // ends that recursion after one round.
        if (!applying) {
            applying = true;
            applyLook();
            applying = false;
        }
    }
}

// The flag must be up before setPlainText, which fires contentsChanged at once. m_last is
// refreshed by hand because contentsChanged returns early, and the next user edit is compared with
// it. A caret beyond the text is clamped: 9 in a text of 5 becomes 5, and a negative one means the
// end.
void ComposerField::setProgramText(const QString& text, int caret) {
    m_program = true;
    setPlainText(text);
    QTextCursor cursor = textCursor();
    const int at = caret < 0 ? int(text.size()) : std::clamp(caret, 0, int(text.size()));
    cursor.setPosition(at);
    setTextCursor(cursor);
    m_last = toPlainText();
    m_lastCaret = at;
    m_program = false;
    fitHeight();
}

void ComposerField::contentsChanged() {
    if (m_program) return;
    const QString now = toPlainText();
    // The document can report a change that leaves the characters alone, such as one of format.
    // That is no edit by the user, so only the height is checked.
    if (now == m_last) {
        fitHeight();
        return;
    }
    const QTextCursor cursor = textCursor();
    const ComposerValue before{m_last, m_lastCaret, m_lastCaret};
    const ComposerValue after{now, cursor.anchor(), cursor.position()};
    const ComposerValue taken = ComposerReturns::formatEditUpdate(before, after);
    // An already tidy text comes back as the same value, selection included, so the document and
    // its undo history are left alone in that case.
    if (!(taken == after)) {
        m_program = true;
        // The edit is replaced as one step so that undo goes back past it in one.
        QTextCursor all(document());
        all.joinPreviousEditBlock();
        all.select(QTextCursor::Document);
        all.insertText(taken.text);
        all.endEditBlock();
        QTextCursor caret = textCursor();
        // Replacing the whole document moves the caret to its end, so it is put back at the place
        // worked out for the tidied text.
        caret.setPosition(taken.extent);
        setTextCursor(caret);
        m_program = false;
    }
    m_last = toPlainText();
    m_lastCaret = textCursor().position();
    fitHeight();
    emit userEdited(m_last);
}

void ComposerField::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers held =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_Return && !(event->modifiers() & Qt::KeypadModifier) && held == Qt::NoModifier) {
        // Used up even when there is nothing to send, so Enter never breaks the line.
        event->accept();
        emit sendRequested();
        return;
    }
    // The keypad's Enter without modifiers gets here, as does Shift with either key. Combinations
    // with Ctrl, Alt or Meta fall through to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (held == Qt::ShiftModifier || held == Qt::NoModifier)) {
        // Shift+Enter and the keypad's Enter: a plain line break (never the editor's soft line separator).
        event->accept();
        textCursor().insertText(QStringLiteral("\n"));
        ensureCursorVisible();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ComposerField::insertFromMimeData(const QMimeData* source) {
    if (!source) return;
    if (!m_paste || m_dropping) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // The handler may run the standard paste after the clipboard changed: it pastes this copy.
    auto copy = std::make_shared<QMimeData>();
    // The source is not ours to keep once this call returns, so each format is copied by value.
    // The shared pointer keeps the copy alive for as long as the handler holds the closure, and
    // self covers a field destroyed before the paste runs.
    for (const QString& format : source->formats()) copy->setData(format, source->data(format));
    QPointer<ComposerField> self(this);
    m_paste([self, copy] {
        if (self) self->QPlainTextEdit::insertFromMimeData(copy.get());
    });
}

void ComposerField::dropEvent(QDropEvent* event) {
    // The base class inserts the drop through insertFromMimeData, which reads this flag; it is
    // restored on leaving the function.
    const QScopedValueRollback dropping(m_dropping, true);
    QPlainTextEdit::dropEvent(event);
}

void ComposerField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

int ComposerField::lineCount() const {
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        // A block that has no layout yet reports no lines; it counts as one, so the box does not
        // shrink below its paragraphs.
        lines += (layout && layout->lineCount() > 0) ? layout->lineCount() : 1;
    }
    return std::max(lines, 1);
}

int ComposerField::visibleLines() const {
    // std::clamp needs the upper bound to be no smaller than the lower, so m_maxLines must be at
    // least 1.
    return std::clamp(lineCount(), kMinLines, m_maxLines);
}

QSize ComposerField::sizeHint() const {
    const int line = QFontMetrics(font()).lineSpacing();
    // With a line spacing of 20, three visible lines give 3 * 20 + 2 * 12 + 2 = 86.
    return {120, visibleLines() * line + 2 * kPadding + 2};
}

void ComposerField::fitHeight() {
    const int height = sizeHint().height();
    // resizeEvent calls back into this method, so the height is set only when it differs;
    // otherwise each resize would ask for another.
    if (this->height() != height || minimumHeight() != height) setFixedHeight(height);
    // When all lines fit, an offset left over from a longer text would hide the first lines.
    if (lineCount() <= m_maxLines) verticalScrollBar()->setValue(0);
}
