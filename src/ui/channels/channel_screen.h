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

class ChannelScreen;
class ChannelsModel;
class ClockTimer;
class ComposerField;
class PostCard;
class QScrollArea;
class QVBoxLayout;
struct NewPost;

// What the poll dialog gives: the question, the options and whether several answers are allowed.
struct PollDraft {
    QString question;
    QStringList options;
    bool multi = false;
};

// The screen's actions that live elsewhere (the post menu, the reaction picker,
// opening a post's file, the poll dialog, and the menu entries other than "Share link", "Channel info" and
// "Replies from followers"). A control whose action is not installed is left out of the screen.
struct ChannelScreenActions {
    std::function<QCoro::Task<void>(QPointer<ChannelScreen> screen, QString value)> menu;
    std::function<QCoro::Task<void>(QPointer<ChannelScreen> screen, ChannelPost post)> postMenu;
    std::function<QCoro::Task<void>(QPointer<ChannelScreen> screen, ChannelPost post)> pickReaction;
    std::function<QCoro::Task<void>(QPointer<ChannelScreen> screen, ChannelPost post)> openFile;
    std::function<QCoro::Task<std::optional<PollDraft>>(QWidget* context)> pollDialog;
};
ChannelScreenActions& channelScreenActions();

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
