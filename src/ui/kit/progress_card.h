// A thin bar that fills with a fraction, or sweeps while the fraction is not known; and the dialog that
// shows one under a title with a line of text below, which the person cannot close.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

class TextLabel;

class LinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit LinearProgress(QWidget* parent = nullptr);
    // None sweeps; a value is kept between 0 and 1.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }
    QSize sizeHint() const override { return {320, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> m_fraction;
    QTimer m_sweep;
    int m_phase = 0;  // 0..99 along the sweep
};

class ProgressCard : public QWidget {
    Q_OBJECT
public:
    ProgressCard(const QString& title, QWidget* parent = nullptr);
    void setFraction(std::optional<double> fraction);
    void setLine(const QString& line);
    LinearProgress* bar() const { return m_bar; }
    QString line() const;

    // Shows a card over the context's window, keyed name; null when the context has no window. The caller
    // closes it with `dismiss`.
    static QPointer<ProgressCard> show(QWidget* context, const QString& title, const QString& name);
    void dismiss();

private:
    LinearProgress* m_bar;
    TextLabel* m_line;
};
