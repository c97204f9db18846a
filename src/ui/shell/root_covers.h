// The covers the root window lays over its pages: the one shown while an account's local store is
// converted to its sealed form, and the privacy cover while the window is away.
#pragma once

#include <QAbstractButton>
#include <QDateTime>
#include <QWidget>
#include <functional>
#include <optional>

class ClockTimer;

// Holds the first page and, while the store conversion runs, a full cover over it (keyed
// "store-update-cover") with a spinner, "Updating your chats…" and "Just this once. It only takes a
// moment.". The page underneath stays built.
class StoreUpdateOverlay : public QWidget {
    Q_OBJECT
public:
    explicit StoreUpdateOverlay(QWidget* parent = nullptr);

    // Puts a new page in place of the old one, which is deleted.
    void setPage(QWidget* page);
    QWidget* page() const { return m_page; }
    bool covering() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow(bool converting);

    QWidget* m_page = nullptr;
    QWidget* m_cover;
};

// The ground colour with the logo mark (72 px) in the middle (keyed "privacy-cover").
QWidget* makePrivacyCover(QWidget* parent = nullptr);

// A green pill at the top of the locked window, keyed "lock-back-to-call": a call icon and "Back to the
// call". Clicking it is the caller's to handle.
class BackToCallBar : public QAbstractButton {
    Q_OBJECT
public:
    explicit BackToCallBar(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// While a call answered from the ringer connects behind the lock: the ground colour with a spinner,
// "Connecting the call…" and "Unlock instead" (keyed "call-connecting" and "call-connecting-unlock"). The
// end action runs when the button is clicked or when 15 s have passed since the answer time.
class ConnectingCover : public QWidget {
    Q_OBJECT
public:
    ConnectingCover(std::function<void()> end, QWidget* parent = nullptr);

    // (Re)arms the timer for the rest of the 15 s after this answer time (at once when they have passed).
    void setAnswerTime(const QDateTime& answered);

private:
    std::function<void()> m_end;
    ClockTimer* m_timer;
    std::optional<QDateTime> m_answered;
};
