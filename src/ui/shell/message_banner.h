// A new message line shown as a card that slides in at the top of the window, above every page, while the
// program is in front. One banner at a time for the whole program: a newer one replaces the older one and
// each goes 4 seconds after it was shown, on a tap, or when its chat's notification is withdrawn.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QVariantAnimation;

// The card: an avatar of the title, the title in bold and the line in muted text below it.
class BannerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 560;
    static constexpr int kSide = 10;
    static constexpr int kTop = 6;
    static constexpr int kAvatar = 38;

    BannerView(const QString& title, const QString& line, std::function<void()> onTap,
               std::function<void()> onDismiss, QWidget* parent = nullptr);

    QString title() const { return m_title; }
    QString line() const { return m_line; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_title;
    QString m_line;
    std::function<void()> m_onTap;
    std::function<void()> m_onDismiss;
    std::optional<QPoint> m_pressAt;
};

class MessageBanner {
public:
    static constexpr std::chrono::milliseconds kShown{4000};
    static constexpr std::chrono::milliseconds kSlide{220};

    // Shows a banner on the window of the context, replacing the one shown; nothing without a window page
    // stack. A tap hides the banner and then runs onTap.
    static void show(QWidget* context, qint64 chatId, const QString& title, std::function<void()> onTap,
                     const QString& line);
    // Removes the banner shown, if any. Safe at any time.
    static void hide();
    // The chat of the banner shown, or none.
    static std::optional<qint64> chat();
    // The card shown, or none.
    static BannerView* current();
};
