// Channel links inside the program: opening one (from a chat message, a pasted link or the directory),
// and the card under a chat message that carries one of our channel links, with the channel's picture,
// name, kind and followers and a button to follow or open it.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/channels/channel_link.h"
#include "core/channels/channel_records.h"

class ChannelsModel;
class QHBoxLayout;
class QPushButton;

namespace channel_screens {

// "This link has no key (the part after #), so the channel can't be read. Ask for the whole link."
extern const char* const kNoKeyToast;

// The channel screen for a channel, as a page route named "ChannelScreen"; completes when it closes.
// The channel screen installs it; while it is unset, the channel shows as its card in a dialog, from
// which it can be followed.
using ScreenOpener = std::function<QCoro::Task<void>(QWidget* context, ChannelsModel& model, ChannelInfo channel)>;
ScreenOpener& channelScreen();

// The model's preview of a link's channel; fails when the model has gone.
QCoro::Task<ChannelInfo> previewOf(QPointer<ChannelsModel> model, ChannelLink link);

// Opens the channel: the model's own record of it when the list holds one, else the one given.
QCoro::Task<void> openChannel(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel);
// Looks the link's channel up behind the busy dialog, warns when the channel stays locked, then opens it;
// a failed lookup shows its text as a toast and nothing more.
QCoro::Task<void> openChannelLink(QWidget* context, QPointer<ChannelsModel> model, ChannelLink link);

// Lets taps on our own channel links in messages open them inside the program.
void install();

}  // namespace channel_screens

// The card of one channel link (control key "chlink-card"). Made for a link it looks the channel up;
// while the lookup runs it shows nothing, and when the lookup fails it shows the message's ordinary
// link preview when one was given (else nothing). It prefers the model's own record of the channel, so
// following and the follower count track the model.
class ChannelLinkCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 340;
    static constexpr int kAvatar = 42;

    // Without `lookUp` the card waits for settle().
    ChannelLinkCard(ChannelsModel& model, ChannelLink link, std::optional<Json> preview, bool lookUp = true,
                    QWidget* parent = nullptr);
    // A card for a channel already looked up; `opened` when it stands for the opened channel itself (no
    // "Open", and a tap does nothing more).
    ChannelLinkCard(ChannelsModel& model, ChannelInfo channel, bool opened = true, QWidget* parent = nullptr);

    const std::optional<ChannelInfo>& info() const { return m_info; }
    bool failed() const { return m_failed; }
    bool busy() const { return m_busy; }
    // The record shown: the model's when it holds the channel, else the looked-up one.
    std::optional<ChannelInfo> shown() const;
    // Ends the card's wait with a lookup's outcome (the chat's list looks links up for the row heights).
    void settle(const std::optional<ChannelInfo>& found);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    QCoro::Task<void> follow();

signals:
    // The card's look changed (its height may have).
    void reshaped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QCoro::Task<void> lookUp(ChannelLink link);
    void rebuild();

    QPointer<ChannelsModel> m_model;
    std::optional<Json> m_preview;
    std::optional<ChannelInfo> m_info;
    bool m_failed = false;
    bool m_busy = false;
    bool m_settled = false;
    QWidget* m_body = nullptr;
};
