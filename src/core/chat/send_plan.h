// What one press of Send does with the composer's text: nothing, a question to the chat's assistant, the
// offer to add the assistant, or a message (or the saved edit of one).
#pragma once

#include <QString>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

struct ComposerMoment {
    bool editing = false;  // an edit of my message is open
    bool askMode = false;  // the composer's ask mode is on
    bool asking = false;   // a question to the assistant is running
    bool offered = false;  // the offer to add the assistant was made on this screen
};

struct SendPlan {
    enum class Kind {
        Nothing,      // blank text: nothing changes
        StillAsking,  // a question, refused while the last one runs; the text stays
        Ask,          // `question` goes to the assistant
        Offer,        // the assistant offer bar shows; the text stays
        Message,      // `text` goes out as a message, or as the edit
    };
    Kind kind = Kind::Nothing;
    QString text;      // the text trimmed at both ends
    QString question;  // for Ask and StillAsking
};

// The chat may be unknown (gone from the session's list): then the text can only be a message.
SendPlan planSend(const QString& text, const std::optional<ChatInfo>& chat, const ComposerMoment& moment);

// The assistant's name on the offer: "Zuli" for the default name "AI", else the chat's own name for it.
QString offerName(const ChatInfo& chat);

// The link preview that may go with the text: none when the text no longer holds the link ("u") it was
// made for.
std::optional<Json> previewFor(const std::optional<Json>& preview, const QString& text);
