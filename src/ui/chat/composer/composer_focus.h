// Keeps the composer's keyboard focus in step with an on-screen keyboard: when one was up and goes away
// while the program is in front, the field gives up the focus. With a physical keyboard only nothing
// ever happens.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

class ComposerFocusNode : public QObject {
    Q_OBJECT
public:
    explicit ComposerFocusNode(QWidget* field);
    bool keyboardUp() const { return m_keyboardUp; }
    // The window's metrics changed: `up` is whether an on-screen keyboard takes room now.
    void didChangeMetrics(bool up);

private:
    QPointer<QWidget> m_field;
    bool m_keyboardUp = false;
};
