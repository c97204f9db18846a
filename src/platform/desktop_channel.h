// The two-way method channel between the program and the window that hosts it: the program calls the
// runner's methods by name with standard values (texts, booleans, lists, maps with text keys and bytes),
// and the runner calls back with "visible". The program's side is `DesktopWindow`.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>

class DesktopChannel {
public:
    virtual ~DesktopChannel() = default;

    // Calls a method of the runner and gives its answer (an invalid value for none). A runner without the
    // method, an error answer or a closed channel fail with an exception.
    virtual QCoro::Task<QVariant> invoke(QString method, QVariant arguments) = 0;

    // Calls of the runner into the program (method name and argument); every one is answered with none.
    using Handler = std::function<void(const QString& method, const QVariant& argument)>;
    void setHandler(Handler handler) { handler_ = std::move(handler); }

protected:
    void deliver(const QString& method, const QVariant& argument) const {
        if (handler_) handler_(method, argument);
    }

private:
    Handler handler_;
};
