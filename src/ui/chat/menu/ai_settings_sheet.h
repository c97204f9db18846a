// The assistant's settings of one chat: whether it is on, its name there, its model and how far back it
// reads. They stay on this device; turning it on or off also tells the chat.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

class ChatScreen;

// What the sheet was opened with and what the user chose.
struct AiSheetValues {
    bool on = true;
    qint64 days = 7;
    std::optional<QString> model;
    QString name;
};

// The working values a sheet starts with, from the chat and the offered models ({"id", "name"}).
AiSheetValues aiSheetStart(const ChatInfo& chat, const Json& models);
// The label of the save button.
QString aiSaveLabel(const ChatInfo& chat, bool on);

// Loads the offered models, shows the sheet and saves what the user chose; completes when the sheet has
// closed (and a change of the on/off state has been sent).
QCoro::Task<void> aiSettings(QPointer<ChatScreen> screen, ChatInfo chat);
