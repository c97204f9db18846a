// Scheduling a text message and looking after what waits: the send-later dialog with its quick times and
// the date-and-time picker, the strip of a chat's scheduled messages above the composer, and the menu of
// one scheduled message (send now, change, delete). Times shown and picked are local; the queue keeps UTC.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <utility>

#include "core/base/json.h"

class Chip;
class FilledButton;
class IconView;
class QScrollArea;
class QVBoxLayout;
class Session;
class TextField;
class TextLabel;

namespace send_later {

inline const QString remindClosedNote = QStringLiteral("On this device, while Quilvaret is running");
inline const QString laterClosedNote =
    QStringLiteral("Sent from this device at that time. If Quilvaret is closed then, it goes as soon as it opens.");
inline const QString scheduledListClosedNote = QStringLiteral(
    "Kept on this device and sent from it at their time. If Quilvaret is closed then, they go as soon as it opens.");

struct QuickTime {
    QString key;  // "1h", "morning", "tonight" or "tomorrow"
    QString label;
    QDateTime time;
};

// The quick send times offered at a local moment, in order.
QList<QuickTime> sendLaterQuick(const QDateTime& now);

// The send-later dialog: the trimmed text and the chosen local time, or none when cancelled.
QCoro::Task<std::optional<std::pair<QString, QDateTime>>> pickSendLater(QWidget* context, QString text,
                                                                        std::optional<QDateTime> at = std::nullopt);
// A date, then a time: a local time later than the moment of the answer, or none.
QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial = std::nullopt);
// The menu of one queued item: send now, change or delete.
QCoro::Task<void> scheduledMenu(QWidget* context, Session& session, Json item);

// The time a scheduled item shows: "Not sent" once ticks gave up on it, `whenLabel` of its time, or the
// given word when the time does not parse.
QString itemTimeLabel(const Json& item, const QString& waiting);

}  // namespace send_later

// The dialog's content, titled "Send later"; it closes its overlay with the answer (a list of the text and
// the time) or with nothing.
class SendLaterDialog : public QWidget {
    Q_OBJECT
public:
    SendLaterDialog(const QString& text, std::optional<QDateTime> at, const QDateTime& now, QWidget* parent = nullptr);

    TextField* field() const { return m_field; }
    const QList<Chip*>& chips() const;
    QAbstractButton* pickButton() const { return m_pick; }
    FilledButton* scheduleButton() const { return m_schedule; }
    QString whenText() const;
    const std::optional<QDateTime>& chosen() const { return m_chosen; }
    void choose(const QDateTime& at);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    void refresh();
    QCoro::Task<void> pickTime();
    void answer(const QVariant& value);

    QList<send_later::QuickTime> m_quick;
    std::optional<QDateTime> m_chosen;
    QScrollArea* m_scroll;
    QWidget* m_content;
    TextField* m_field;
    QList<Chip*> m_chips;
    QAbstractButton* m_pick;
    TextLabel* m_when;
    FilledButton* m_schedule;
};

// A chat's scheduled messages above its composer, in due order; no room at all while the chat has none.
class ScheduledStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 160;

    ScheduledStrip(Session& session, qint64 chatId, QWidget* parent = nullptr);
    // The bubbles shown, in order.
    QList<QAbstractButton*> bubbles() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();

    QPointer<Session> m_session;
    qint64 m_chatId;
    int m_builtFor = 0;  // the width the bubbles were fitted to
    bool m_refitQueued = false;
    QScrollArea* m_scroll;
    QWidget* m_list;
    QVBoxLayout* m_rows;
};
