// The channel directory: public channels the server lists, found by words and by category, best first
// (official channels, then the most followed, then by name). Typing searches 400 ms after the last key;
// only the newest search may change the screen.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/channels/channel_records.h"
#include "ui/kit/controls.h"

class ChannelsModel;
class Chip;
class ChipLine;
class ClockTimer;
class QScrollArea;
class QVBoxLayout;
class Spinner;
class TextField;
class TextLabel;

// One result row: the avatar, the name with its marks, the line of "Official", the category and the
// followers, and a check mark when the user follows the channel.
class FindChannelTile : public HoverRow {
    Q_OBJECT
public:
    FindChannelTile(ChannelsModel& model, const ChannelInfo& channel, std::function<void()> tap, QWidget* parent = nullptr);
    // "Official · News · 1.2K followers"
    static QString lineOf(const ChannelInfo& channel);
};

class FindChannelsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTypingDelay{400};

    explicit FindChannelsScreen(ChannelsModel& model, QWidget* parent = nullptr);

    // The directory's categories, key and label, in the order of the chips after "All".
    static const QList<QPair<QString, QString>>& categories();
    // Official first, then more followers, then by the lower-cased name.
    static QList<ChannelInfo> orderChannels(QList<ChannelInfo> channels);

    const std::optional<QList<ChannelInfo>>& results() const { return m_results; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& category() const { return m_category; }
    int requests() const { return m_requests; }

    // One directory search with the field's words and the category.
    QCoro::Task<void> search();
    // A chip: the category (none for "All"), then a search at once.
    void pick(std::optional<QString> category);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void later();
    void showState();

    QPointer<ChannelsModel> m_model;
    TextField* m_field;
    ChipLine* m_chips;
    QVBoxLayout* m_content;
    QWidget* m_shown = nullptr;
    ClockTimer* m_typing;
    std::optional<QString> m_category;
    std::optional<QList<ChannelInfo>> m_results;
    std::optional<QString> m_error;
    int m_requests = 0;
};
