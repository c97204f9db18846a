// The info mark of the call screens' lock row and the "Call info" dialog it opens, which says how the
// call's media travel.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace call_info {
// The dialog's lines, top to bottom.
QStringList lines(bool relayOnly, const std::optional<QString>& routeLabel, bool callServer = false);
// Shows the dialog (keyed "call-info") and completes when it closes.
QCoro::Task<void> showCallInfo(QWidget* context, bool relayOnly, std::optional<QString> routeLabel,
                               bool callServer = false);
}  // namespace call_info

// An info-outline mark of 16 in a light grey with 6 of padding, announced as "Call info".
class CallInfoButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CallInfoButton(std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};
