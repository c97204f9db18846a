// The "Admins" section of a channel's info page, for its owner: a thin progress bar until the admins
// load, then one row per admin ("@" and the username) with "Remove admin", and "Add an admin" under
// them. Adding or removing replaces the rows with the list the server answers. For anyone but the owner
// the section stays empty and asks the server nothing.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <optional>

#include "core/channels/channel_records.h"

class ChannelsModel;
class QVBoxLayout;

class ChannelAdminsSection : public QWidget {
    Q_OBJECT
public:
    ChannelAdminsSection(ChannelsModel& model, ChannelInfo channel, QWidget* parent = nullptr);

    const std::optional<QStringList>& admins() const { return m_admins; }

    QCoro::Task<void> loadAdmins();
    QCoro::Task<void> add();
    QCoro::Task<void> remove(QString username);

private:
    void showRows();
    QCoro::Task<void> change(std::function<QCoro::Task<QStringList>()> call);

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    std::optional<QStringList> m_admins;
    QVBoxLayout* m_rows = nullptr;
};
