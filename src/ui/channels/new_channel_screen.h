// The page on which the user creates a channel: its kind (encrypted and reachable only by link, or
// public), name, description and website; for public channels a category, a country and whether the
// directory lists it; what followers can do, how commenters are named, forwarding and adults only. It
// closes with the created channel, or with nothing when the user goes back.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/channels/channel_records.h"

Q_DECLARE_METATYPE(ChannelInfo)

class ChannelsModel;
class ChoiceCard;
class DropDown;
class RadioTile;
class Session;
class SwitchTile;
class TextField;
class QVBoxLayout;

namespace channel_choices {

// The categories a channel may have, key and label, in the order the drop-down offers them.
const QList<QPair<QString, QString>>& categories();
// What followers can do ("reactions", "replies", "comments"): value, title and subtitle.
struct Choice {
    QString value;
    QString title;
    QString line;
};
const QList<Choice>& interactions();
// How commenters show ("nicknames", "usernames").
const QList<Choice>& commentNames();
// One radio group of the choices in the column; choosing a row calls `changed` with its value.
QList<RadioTile*> radioGroup(const QList<Choice>& choices, const QString& current,
                             std::function<void(const QString&)> changed, const QString& keyPrefix);

}  // namespace channel_choices

class NewChannelScreen : public QWidget {
    Q_OBJECT
public:
    explicit NewChannelScreen(Session& session, QWidget* parent = nullptr);

    bool encrypted() const { return m_encrypted; }
    const QString& interaction() const { return m_interaction; }
    const QString& commentNames() const { return m_names; }
    std::optional<QString> category() const { return m_category; }
    bool under18() const { return m_under18; }

    // Checks the form and creates the channel; the page closes with it.
    QCoro::Task<void> create();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setKind(bool encrypted);
    void setInteraction(const QString& value);
    void setNames(const QString& value);

    QPointer<ChannelsModel> m_model;
    bool m_under18 = false;
    bool m_encrypted = true;
    QString m_interaction = QStringLiteral("reactions");
    QString m_names = QStringLiteral("nicknames");
    std::optional<QString> m_category;
    ChoiceCard* m_encryptedCard;
    ChoiceCard* m_publicCard;
    TextField* m_name;
    TextField* m_description;
    TextField* m_website;
    TextField* m_country;
    DropDown* m_categoryBox;
    SwitchTile* m_listed;
    SwitchTile* m_forward;
    SwitchTile* m_adults = nullptr;
    QWidget* m_publicPart;
    QWidget* m_namesPart;
    QList<RadioTile*> m_interactionRows;
    QList<RadioTile*> m_nameRows;
};
