// The all-black screen that stands in for the lock screen while a discreet panic recording runs. A tap
// shows a faint code pad (and the recording's note, when it has one) for a while; a code the check answers as unlocked runs the stop action, any other
// code hides the pad again without a word.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "core/app/app_state.h"

class ClockTimer;
class TextLabel;

class PanicBlack : public QWidget {
    Q_OBJECT
public:
    using CodeCheck = std::function<QCoro::Task<UnlockResult>(QString code)>;
    using Stop = std::function<QCoro::Task<void>()>;
    static constexpr std::chrono::milliseconds kPadShown{12'000};
    // How much of the pad shows through the black.
    static constexpr qreal kPadOpacity = 0.35;

    // method "pattern" gives a pattern pad, anything else a PIN pad.
    PanicBlack(const QString& method, CodeCheck check, Stop stop, std::chrono::milliseconds padShown = kPadShown,
               QWidget* parent = nullptr);

    bool padShown() const;
    QWidget* pad() const { return m_pad; }
    // A line about the recording (why it has no sound), shown faintly above the pad whenever the pad
    // shows and for a while each time it changes. Nothing hides it.
    void setNote(const std::optional<QString>& note);
    std::optional<QString> note() const { return m_note; }
    bool noteShown() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class BlackVeil : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent* event) override;
    };

    QCoro::Task<void> submit(QString code);
    void showPad();
    void hidePad();

    CodeCheck m_check;
    Stop m_stop;
    std::chrono::milliseconds m_padShown;
    QWidget* m_pad;
    TextLabel* m_noteLine;
    std::optional<QString> m_note;
    QWidget* m_veil;
    ClockTimer* m_hide;
    bool m_trying = false;
};
