// Wraps the page stack and, while a screen guard hold is taken and the window is not in front, covers it
// with a strong blur of itself and a short explanation. The content comes back when the window is in front
// again.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "ui/kit/app_lifecycle.h"

class FocusBlur : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kSigma = 24;

    FocusBlur(QWidget* child, AppLifecycle* lifecycle, QWidget* parent = nullptr);
    ~FocusBlur() override;

    QWidget* child() const { return m_child; }
    // The window is not in front.
    bool blurred() const { return m_blurred; }
    // The cover (keyed "focus-blur") is over the child.
    bool covered() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void lifecycleChanged(LifecycleState state);
    void rebuild();

    QWidget* m_child;
    QWidget* m_cover;
    QPointer<AppLifecycle> m_lifecycle;
    bool m_blurred = false;
};

// A Gaussian blur of the given sigma (three box blurs, on a smaller copy for large sigmas).
QImage gaussianBlur(const QImage& image, qreal sigma);
