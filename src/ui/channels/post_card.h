// One post of a channel's feed as a card: the scheduled mark, the photo or file, the poll with its live
// counts, the text with the message markup (or an automatic feed post's headline and source), the
// reaction chips, the comments button, the view count and the time. The card changes nothing by itself:
// every tap goes to an action the channel screen gives it; a control whose action is missing is left out.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/channels/channel_records.h"

class ChannelsModel;
class QVBoxLayout;

// "1 view", "999 views", "1.0K views", "12K views", "2.5M views".
QString viewsLabel(qint64 count);

struct PostActions {
    std::function<void()> menu;
    std::function<void(const QString& emoji)> react;
    std::function<void()> pickReaction;
    std::function<void(int option)> vote;
    std::function<void()> openFile;
    std::function<void()> comments;
    std::function<void()> seen;
};

class PostCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWindow = 1200;
    static constexpr int kWideMax = 960;
    static constexpr int kNarrowMax = 560;
    static constexpr int kPhotoHeight = 240;
    static constexpr int kPhotoWaiting = 180;

    PostCard(ChannelsModel& model, const ChannelInfo& channel, const ChannelPost& post, PostActions actions,
             QWidget* parent = nullptr);

    const ChannelPost& post() const { return m_post; }
    // Whether the seen action has run (it runs the first time the card is painted).
    bool reportedSeen() const { return m_seen; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QWidget* fileBlock();
    QWidget* pollBlock();
    QWidget* bottomRow();
    void openFeedLink();

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    ChannelPost m_post;
    PostActions m_actions;
    QVBoxLayout* m_column;
    bool m_seen = false;
    bool m_pressed = false;
};
