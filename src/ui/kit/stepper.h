// A vertical stepper: numbered steps one under the other, each with a header (a round number, the title
// and an optional line under it) and content that shows only while the step is the current one. A step is
// marked active once the current step has reached it. Tapping a header emits headerTapped; the screen
// decides whether to go there.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QWidget>

class QVBoxLayout;
class TextLabel;

class Stepper : public QWidget {
    Q_OBJECT
public:
    explicit Stepper(QWidget* parent = nullptr);

    // Adds a step at the end and answers its index; the stepper takes the content.
    int addStep(const QString& title, QWidget* content);
    void setSubtitle(int index, const QString& text);
    void setCurrent(int index);
    int current() const { return m_current; }
    int count() const { return int(m_steps.size()); }
    bool isActive(int index) const { return index <= m_current; }
    // The header of a step (keyed "step-<index>"), its subtitle's label and its content.
    QAbstractButton* header(int index) const;
    TextLabel* subtitle(int index) const;
    QWidget* content(int index) const;

signals:
    void headerTapped(int index);

private:
    struct Step {
        QAbstractButton* header = nullptr;
        TextLabel* subtitle = nullptr;
        QWidget* body = nullptr;
        QWidget* content = nullptr;
        QWidget* dot = nullptr;
    };
    void arrange();
    QVBoxLayout* m_column;
    QList<Step> m_steps;
    int m_current = 0;
};
