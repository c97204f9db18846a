// A row of text tabs over pages: the chosen tab's label in the primary colour over a short bar, the
// others muted, a hairline under the row. It only chooses; the owner shows the page.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QStringList>
#include <QWidget>

class TabStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    // One key per label names its tab ("tab-<key>").
    TabStrip(const QStringList& labels, const QStringList& keys, QWidget* parent = nullptr);
    int current() const { return m_current; }
    int count() const { return int(m_tabs.size()); }
    QAbstractButton* tab(int index) const { return m_tabs.value(index); }
    // Chooses a tab and tells the listeners when it changed.
    void setCurrent(int index);
    QSize sizeHint() const override;

signals:
    void currentChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QAbstractButton*> m_tabs;
    int m_current = 0;
};
