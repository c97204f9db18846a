// Asking for a public channel's verified tick: the server's status first (already verified, a request
// waiting for its e-mail code, or one with us), else the request form, then the six-digit code the server
// e-mails to the company's address.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/base/json.h"
#include "core/channels/channel_records.h"

class ChannelsModel;
class TextField;
class TextLabel;

namespace channel_verify {

// The whole flow for the channel, run from the screen; ends quietly when the screen goes.
QCoro::Task<void> askForTick(QWidget* screen, QPointer<ChannelsModel> model, ChannelInfo channel);
// The request form over the screen, its website field filled in; the request's body, or none.
QCoro::Task<std::optional<Json>> tickForm(QWidget* context, QString website);
// Asks for the code e-mailed to the address (possibly empty) and sends it.
QCoro::Task<void> enterCode(QWidget* screen, QPointer<ChannelsModel> model, ChannelInfo channel, QString email);

}  // namespace channel_verify

// The form's card (key "tick-form"): the company's name, number and country, its website and an e-mail
// address there. "Send" closes it with the body when nothing is wrong, else shows the first problem.
class TickForm : public QWidget {
    Q_OBJECT
public:
    explicit TickForm(const QString& website, QWidget* parent = nullptr);
    // The first problem of the fields as they stand, or none.
    std::optional<QString> problem() const;
    Json answer() const;
    // What "Send" does.
    void send();

private:
    TextField* m_company;
    TextField* m_number;
    TextField* m_country;
    TextField* m_website;
    TextField* m_email;
    TextLabel* m_problem;
};
