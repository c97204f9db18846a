// The home shell's channels tab: the status row, then the channels the user follows or runs (newest post
// first, as the channels model keeps them), with ways to find channels in the directory, follow a pasted
// link and create a channel. It refreshes the model when made and every 60 seconds while it exists. Also
// the list row of one channel, the dialog of a channel's link and the dialog that follows a pasted link.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/channels/channel_records.h"
#include "ui/kit/controls.h"

class AppState;
class ChannelsModel;
class ClockTimer;
class QVBoxLayout;
class Session;

// One channel of the list: its avatar, name and marks, the line under it, the last post's time and the
// bell and unread dot.
class ChannelTile : public HoverRow {
    Q_OBJECT
public:
    ChannelTile(ChannelsModel& model, const ChannelInfo& channel, std::function<void()> tap, QWidget* parent = nullptr);
    // The followed channel has a newer post than the one seen and is not muted.
    static bool unreadFor(const ChannelsModel& model, const ChannelInfo& channel);
    // The muted line under the name.
    static QString subtitleOf(const ChannelInfo& channel);
};

class ChannelsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRefreshEvery{60'000};

    explicit ChannelsTab(AppState& state, QWidget* parent = nullptr);

    QList<ChannelTile*> tiles() const;

    QCoro::Task<void> create();
    void find();
    QCoro::Task<void> followLink();
    QCoro::Task<void> open(ChannelInfo channel);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void rebuild();
    ChannelsModel* model() const;

    AppState& m_state;
    QPointer<Session> m_session;
    QMetaObject::Connection m_watch;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    QWidget* m_add = nullptr;
    ClockTimer* m_timer;
    QString m_key;
};

// The link dialog: the channel's link (with its key for an encrypted channel), its QR code, and "Copy",
// "Share" and "Done". Titled "Channel created" right after creation.
QCoro::Task<void> showChannelLink(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel,
                                  bool created = false);
// Asks for a channel link and looks its channel up; the channel, or none.
QCoro::Task<std::optional<ChannelInfo>> followLinkDialog(QWidget* context, QPointer<ChannelsModel> model);
// The text "Share" hands on: Follow "<name>" on Quilvaret: <link>
QString channelShareText(const QString& name, const QString& link);
