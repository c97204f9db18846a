// The bar strip of a voice note: one bar per waveform digit, played bars in the accent colour, a round
// thumb at the playing place; with a seek callback, a press or a drag across it seeks.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

class VoiceWave : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 24;
    static constexpr int kUnboundedWidth = 170;

    explicit VoiceWave(QWidget* parent = nullptr);

    void setBars(std::vector<double> bars);
    void setProgress(double progress);
    // A fraction 0 … 1 for each press and drag; none makes the strip passive.
    void setSeek(std::function<void(double)> seek);
    // A fixed width (0: what the layout offers).
    void setStripWidth(int width);

    const std::vector<double>& bars() const { return m_bars; }
    double progress() const { return m_progress; }
    bool seeks() const { return bool(m_seek); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {40, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void seekAt(qreal x);

    std::vector<double> m_bars;
    double m_progress = 0;
    std::function<void(double)> m_seek;
    int m_width = 0;
};
