// Short results and failures at the bottom of the screen. A toast shows inside the top page's ToastSpot
// when it has one, else as a popup above everything; ordinary toasts go after a few seconds, problem
// texts stay until they are closed.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class ClockTimer;
class QPushButton;

using Stay = std::optional<std::chrono::milliseconds>;

// How long a toast stays: the given time, else 6 s with an action and 4 s without; none when important.
std::optional<std::chrono::milliseconds> toastLifetime(bool hasAction, bool important, Stay stay);

// The card of every toast: filled and raised, an error icon when important, the text (at most 4 lines),
// and an optional action button; a problem without an action shows a close mark, as it stays until closed.
// Clicking the card elsewhere closes it.
class PopupBox : public QWidget {
    Q_OBJECT
public:
    PopupBox(const QString& text, const QString& actionLabel, std::function<void()> action,
             std::function<void()> close, bool important, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    bool important() const { return m_important; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int trailing() const;  // the room right of the text: the action, or the close mark of a problem
    QRect textRect() const;
    int textHeight(int width) const;

    QString m_text;
    bool m_important;
    std::function<void()> m_close;
    QPushButton* m_action = nullptr;
    QWidget* m_closeArea;
};

// Wraps one page's content; a toast shown in it sits at the bottom of the page.
class ToastSpot : public QWidget {
    Q_OBJECT
public:
    explicit ToastSpot(QWidget* child, QWidget* parent = nullptr);
    ~ToastSpot() override;

    // The newest spot that is on screen, on a page, and whose page is the top of its stack; or none.
    static ToastSpot* current();

    void show(const QString& text, const QString& actionLabel = {}, std::function<void()> action = {},
              bool important = false, Stay stay = std::nullopt);
    void hide();
    // The toast on show, or none.
    PopupBox* box() const { return m_box; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void place();

    QWidget* m_child;
    QPointer<PopupBox> m_box;
    ClockTimer* m_timer;
};

// Marks one pane of a page of several (a list beside a chat): a toast raised from inside it stays within
// its width, and never goes to a spot in another pane of the page.
void setToastColumn(QWidget* pane);

// Shows a toast from a screen: in the top page's spot, else as a popup.
void toast(QWidget* context, const QString& text, const QString& actionLabel = {},
           std::function<void()> onAction = {});
// A toast for something that went as asked: never drawn or kept as a problem, even when its words tell of
// a part that could not be done, so it goes after the usual time.
void doneToast(QWidget* context, const QString& text, const QString& actionLabel = {},
               std::function<void()> onAction = {});
// A toast with "Undo" that stays 5 seconds and is never important.
void undoToast(QWidget* context, const QString& text, std::function<void()> undo);
// Shows a popup above everything on the window's root page stack; a new popup replaces the old one.
void showPopup(QWidget* context, const QString& text, const QString& actionLabel, bool important,
               std::function<void()> action, Stay stay = std::nullopt);
// Removes the current popup, if any.
void hideToasts();
// The popup on screen, or none.
PopupBox* currentPopup();
