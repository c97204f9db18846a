// A channel's details under the title "Channel info". The owner changes every setting, its admins and
// asks for the verified tick or deletes the channel; an admin changes the name, description, website,
// category, country and picture; a follower reads them. Nothing reaches the server before "Save".
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/channels/channel_records.h"
#include "ui/kit/page_elements.h"

class ChannelsModel;
class DropDown;
class QVBoxLayout;
class RadioTile;
class SwitchTile;
class TextField;
class TextLabel;
class Tile;

class ChannelSettingsScreen : public GroundPage {
    Q_OBJECT
public:
    static constexpr qint64 kMaxPhoto = 2'097'152;

    ChannelSettingsScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent = nullptr);

    const ChannelInfo& channel() const { return m_channel; }
    const std::optional<QStringList>& admins() const { return m_admins; }
    bool owner() const { return m_channel.isOwner(); }
    bool editor() const { return m_channel.canPost(); }
    const QString& interaction() const { return m_interaction; }

    QCoro::Task<void> save();
    // Asks for a picture file and takes it.
    QCoro::Task<void> changePhoto();
    // The picked file: refused past 2 MB, else uploaded.
    QCoro::Task<void> takePhoto(QString path);
    QCoro::Task<void> deleteChannel();
    QCoro::Task<void> addAdmin();
    QCoro::Task<void> removeAdmin(QString username);

private:
    void build();
    void showChannel();
    void showAdmins();
    void setInteraction(const QString& value);
    void setNames(const QString& value);
    // The model's copy of the channel in place of the one shown, while there is one.
    void takeFresh();
    QCoro::Task<void> loadAdmins();

    QPointer<ChannelsModel> m_model;
    ChannelInfo m_channel;
    bool m_under18 = false;
    std::optional<QString> m_category;
    bool m_listed = false;
    QString m_interaction;
    QString m_names;
    bool m_forward = true;
    bool m_adults = false;
    std::optional<QStringList> m_admins;

    QVBoxLayout* m_avatarSlot = nullptr;
    TextLabel* m_kindLine = nullptr;
    TextField* m_name = nullptr;
    TextField* m_description = nullptr;
    TextField* m_website = nullptr;
    TextField* m_country = nullptr;
    DropDown* m_categoryBox = nullptr;
    QVBoxLayout* m_readOnly = nullptr;
    SwitchTile* m_listedTile = nullptr;
    QList<RadioTile*> m_interactionRows;
    QList<RadioTile*> m_nameRows;
    QWidget* m_namesPart = nullptr;
    QVBoxLayout* m_adminRows = nullptr;
    QWidget* m_tickPart = nullptr;
    Tile* m_linkTile = nullptr;
};

namespace channel_settings {

// Pushes the channel's settings screen as the page "ChannelSettingsScreen"; completes when it closes.
QCoro::Task<void> open(QWidget* context, ChannelsModel& model, ChannelInfo channel);

}  // namespace channel_settings
