// The sheet that tells, in one short animation, what end-to-end encryption covers. It changes nothing;
// "Learn more" opens the security page of the product's website in the browser.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <array>
#include <functional>

class QVariantAnimation;
class QGraphicsOpacityEffect;

class PrivateSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 1400;
    static constexpr int kMaxWidth = 520;
    static inline const QString kWebsite = QStringLiteral("https://quilvaret.app");

    // Whether the desktop asks for reduced motion; the sheet then shows its end state at once.
    static inline std::function<bool()> reducedMotion = [] { return false; };
    // Opens a link in the browser; failures are ignored.
    static inline std::function<void(const QUrl&)> openUrl;

    // The progress of a part whose interval of t is [start, end] (ends past 1 count as 1), before its curve.
    static double partProgress(double t, double start, double end);
    // The interval of row i (0 to 4).
    static std::pair<double, double> rowInterval(int row);

    explicit PrivateSheet(QWidget* parent = nullptr);
    ~PrivateSheet() override;

    // The animation's value from 0 to 1.
    double t() const { return m_t; }
    void setT(double t);
    bool padlockShut() const { return m_t >= 0.7; }
    bool animating() const;

signals:
    void closeWanted();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void start();

    double m_t = 0;
    bool m_started = false;
    QPointer<QVariantAnimation> m_animation;
    QWidget* m_picture;
    QGraphicsOpacityEffect* m_textFade;
    QWidget* m_texts;
    std::array<QWidget*, 5> m_rows{};
    std::array<QGraphicsOpacityEffect*, 5> m_rowFades{};
    QWidget* m_rowBox;
    QGraphicsOpacityEffect* m_noteFade;
};

// Shows the sheet over the screen and completes when it has closed.
QCoro::Task<void> showPrivateSheet(QWidget* context);
