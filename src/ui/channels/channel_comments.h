// The comments of one channel post, in a sheet 70 % of the window high: the title with how names show,
// the comments (a spinner until they first load, "No comments yet." when there are none) and, for a
// follower, the field to write one. The sheet loads the comments when it opens and again after a comment
// is sent or deleted.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/channels/channel_records.h"

class ChannelsModel;
class ComposerField;
class QVBoxLayout;

class CommentsSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 2000;
    static constexpr double kHeight = 0.7;

    CommentsSheet(ChannelsModel& model, ChannelInfo channel, ChannelPost post, QWidget* parent = nullptr);

    const std::optional<QList<ChannelComment>>& comments() const { return m_comments; }
    ComposerField* field() const { return m_field; }

    QCoro::Task<void> load();
    QCoro::Task<void> send();
    // Deletes the comment (no question asked) and loads the comments again, whether it went or not.
    QCoro::Task<void> remove(ChannelComment comment);

    QSize sizeHint() const override;

private:
    void showComments();

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    ChannelPost m_post;
    std::optional<QList<ChannelComment>> m_comments;
    QVBoxLayout* m_bodyLayout;
    QWidget* m_body = nullptr;
    ComposerField* m_field = nullptr;
};

// Shows the post's comments sheet; completes when it closes.
QCoro::Task<void> showComments(QWidget* context, QPointer<ChannelsModel> model, ChannelInfo channel, ChannelPost post);
