// The owner's and admins' page of a channel's private replies, titled "Replies from followers": each
// reply's sender, text and time. It loads when it opens and again from the refresh button over a list of
// replies; a failed load shows its text in the middle of the page until the page is opened again.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/base/json.h"
#include "core/channels/channel_records.h"

class ChannelsModel;
class GlyphButton;
class QVBoxLayout;

class ChannelRepliesScreen : public QWidget {
    Q_OBJECT
public:
    ChannelRepliesScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent = nullptr);

    const std::optional<QList<Json>>& replies() const { return m_replies; }
    const std::optional<QString>& error() const { return m_error; }

    QCoro::Task<void> load();

private:
    void showBody();

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    std::optional<QList<Json>> m_replies;
    std::optional<QString> m_error;
    QVBoxLayout* m_bodyLayout;
    QWidget* m_body = nullptr;
    GlyphButton* m_refresh;
};
