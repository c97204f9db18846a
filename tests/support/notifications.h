// Test doubles of the desktop's notification service: a recorder that keeps what the program shows and
// lets a test click, and a notification server on a session bus (see notification_server.h).
#pragma once

#include <QList>
#include <QMap>
#include <stdexcept>

#include "platform/notification_backend.h"

namespace test {

class RecordingNotifications : public NotificationBackend {
public:
    // With a reason the service is missing and start fails with it.
    std::optional<QString> missing;
    int starts = 0;
    int removeAlls = 0;
    QList<Notification> shown;    // in the order shown
    QList<qint64> removed;        // ids, in order
    QMap<qint64, Notification> showing;

    void setClickHandler(ClickHandler onClick) override { clicks = std::move(onClick); }
    QCoro::Task<void> start() override {
        ++starts;
        if (missing) throw std::runtime_error(missing->toStdString());
        co_return;
    }
    QCoro::Task<void> show(Notification notification) override {
        shown.append(notification);
        showing.insert(notification.id, notification);
        co_return;
    }
    QCoro::Task<void> remove(qint64 id) override {
        removed.append(id);
        showing.remove(id);
        co_return;
    }
    QCoro::Task<void> removeAll() override {
        ++removeAlls;
        showing.clear();
        co_return;
    }
    // A click the way the desktop reports it.
    void click(const QString& argument, std::optional<QString> input = std::nullopt) {
        if (clicks) clicks(argument, std::move(input));
    }

    NotificationBackend::ClickHandler clicks;
};

}  // namespace test
