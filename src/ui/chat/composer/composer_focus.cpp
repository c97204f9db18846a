/*
 * Turns the input method's signals into one up or down state and drops the field's focus on the
 * change from up to down. The node is a child of the field and goes with it.
 */
#include "ui/chat/composer/composer_focus.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QWidget>

ComposerFocusNode::ComposerFocusNode(QWidget* field) : QObject(field), m_field(field) {
    field->setFocusPolicy(Qt::StrongFocus);
    QInputMethod* input = QGuiApplication::inputMethod();
    if (!input) return;
    connect(input, &QInputMethod::keyboardRectangleChanged, this, [this, input] {
        didChangeMetrics(input->isVisible() && input->keyboardRectangle().height() > 0);
    });
    connect(input, &QInputMethod::visibleChanged, this, [this, input] {
        didChangeMetrics(input->isVisible() && input->keyboardRectangle().height() > 0);
    });
}

void ComposerFocusNode::didChangeMetrics(bool up) {
    // Only the step from up to down counts, so repeated reports of a hidden keyboard do nothing.
    const bool closed = m_keyboardUp && !up;
    m_keyboardUp = up;
    if (!closed || !m_field || !m_field->hasFocus()) return;
    // Only while the program is in front: its window is the active one.
    if (m_field->window()->isActiveWindow()) m_field->clearFocus();
}
