// One entry of a chat's "More" menu: its text, the key the menu acts on and the entry's control key.
#pragma once

#include <QList>
#include <QString>

struct ChatMenuEntry {
    QString text;
    QString key;
    QString name;
    bool operator==(const ChatMenuEntry&) const = default;
};
