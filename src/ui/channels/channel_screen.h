// The page of one channel: its header (picture, name, marks, kind and followers, the bell and the "More"
// menu), a notice about what kind of channel it is, the feed of posts as cards (newest at the bottom,
// older pages fetched as the reader nears the top) and at the bottom the composer for the owner and
// admins, a Follow button for a channel the user does not follow, or nothing for a follower.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/channels/channel_records.h"

class ChannelsModel;
class ChatInfo;
class ClockTimer;
class ComposerField;
class PostCard;
class QScrollArea;
class QVBoxLayout;
struct NewPost;


class ChannelScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageSize = 30;
    static constexpr int kNearTop = 300;
    static constexpr qint64 kFileLimit = 209'715'200;
    static constexpr std::chrono::milliseconds kViewsBatch{2'000};
    static constexpr int kComposerMax = 4096;

    // The system's file picker for "photo", "video" or "file": the picked paths, none when cancelled.
    // Tests replace it.
    static std::function<QStringList(QWidget* context, const QString& kind)>& pickFiles();
    // Where pages of posts come from in place of the channels model, when set (the benchmark draws the
    // screen over posts of its own).
    using PostSource = std::function<QCoro::Task<QList<ChannelPost>>(ChannelInfo channel, std::optional<qint64> before)>;
    static PostSource& postSource();
    // Makes every entry point (the channels tab, links, the directory) open channels on this screen.
    static void install();

    ChannelScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent = nullptr);
    ~ChannelScreen() override;

    const ChannelInfo& channel() const { return m_channel; }
    ChannelsModel* model() const { return m_model; }
    const std::optional<QList<ChannelPost>>& posts() const { return m_posts; }
    const std::optional<QString>& error() const { return m_error; }
    bool more() const { return m_more; }
    bool loadingOlder() const { return m_loadingOlder; }
    const std::optional<QDateTime>& schedule() const { return m_schedule; }
    const QList<qint64>& pendingViews() const { return m_pending; }
    QList<PostCard*> cards() const;
    QScrollArea* feed() const { return m_scroll; }
    ComposerField* composer() const { return m_composer; }
    // The entries of the "More" menu as the channel stands.
    QStringList menuValues() const;

    QCoro::Task<void> load();
    QCoro::Task<void> loadMore();
    QCoro::Task<void> send();
    QCoro::Task<void> pickSchedule();
    void setSchedule(std::optional<QDateTime> at);
    QCoro::Task<void> attach(QString kind);
    QCoro::Task<void> follow();
    QCoro::Task<void> toggleBell();
    QCoro::Task<void> menu(QString value);
    QCoro::Task<void> vote(ChannelPost post, int option);
    QCoro::Task<void> react(ChannelPost post, QString emoji);
    QCoro::Task<void> openComments(ChannelPost post);
    // The post menu (or an automatic feed post's own menu for a reader) and the entry chosen in it.
    QCoro::Task<void> postMenu(ChannelPost post);
    // The six quick reactions and "+" for every emoji; the pick goes to react.
    QCoro::Task<void> pickReaction(ChannelPost post);
    // A photo in the viewer with "Save"; any other file straight to the save dialog.
    QCoro::Task<void> openFile(ChannelPost post);
    QCoro::Task<void> editPost(ChannelPost post);
    QCoro::Task<void> deletePost(ChannelPost post);
    // Runs a change to a post behind the busy dialog, then reloads the feed whether it went or not, so the
    // feed shows the server's state.
    QCoro::Task<void> changeThenReload(std::function<QCoro::Task<void>()> run);
    QCoro::Task<void> forward(ChannelPost post);
    // A private reply to the admins about the post, or about the channel as a whole.
    QCoro::Task<void> replyPrivately(std::optional<ChannelPost> post);
    QCoro::Task<void> report();
    QCoro::Task<void> unfollow();
    // The post menu's entries ("copy", "forward", "reply", "edit", "delete") for the post as the channel
    // stands.
    QStringList postMenuValues(const ChannelPost& post) const;
    // The chats a post can be forwarded to: the list's order, no vault chats, no message requests, at
    // most 50.
    static QList<ChatInfo> forwardChats(const QList<ChatInfo>& chats);
    static constexpr int kForwardMax = 50;
    // What a forwarded post says: its text (or its kind in brackets), then where it came from.
    static QString forwardText(const ChannelPost& post, const QString& channelName, const QString& link);
    void saw(const ChannelPost& post);
    void sendViews();
    // Takes the channel as the info page or following left it.
    void takeChannel(const ChannelInfo& channel);
    // Replaces the post with the same id in the feed.
    void replacePost(const ChannelPost& post);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void modelChanged();
    void buildHeader();
    void buildBanner();
    void buildBottom();
    void showFeed();
    void fillCards(bool reset);
    PostCard* cardFor(const ChannelPost& post);
    void placeCards();
    QWidget* composerArea();
    // Posts under the busy dialog; on success (the page still here) empties the composer and the schedule
    // and loads the feed again.
    QCoro::Task<void> postNow(QString text, NewPost extra, QString done);

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    std::optional<QList<ChannelPost>> m_posts;
    std::optional<QString> m_error;
    bool m_more = true;
    bool m_loadingOlder = false;
    QSet<qint64> m_seenIds;
    QList<qint64> m_pending;
    ClockTimer* m_viewsTimer = nullptr;
    std::optional<QDateTime> m_schedule;

    QVBoxLayout* m_page;
    QWidget* m_header = nullptr;
    QWidget* m_banner = nullptr;
    QWidget* m_feedHolder;
    QVBoxLayout* m_feedLayout;
    QWidget* m_feedState = nullptr;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_cards = nullptr;
    QWidget* m_bottom = nullptr;
    QString m_bottomMode;
    ComposerField* m_composer = nullptr;
    QWidget* m_scheduleLine = nullptr;
    int m_fromBottom = 0;
};
