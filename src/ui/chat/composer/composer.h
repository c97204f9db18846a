// The bottom of a chat's screen where the user writes: the bars above the writing row (a private quote,
// the assistant's offer, a reply or edit), the writing row (attach, emoji and stickers, the ask-mode
// toggle, the text field) and the send or microphone button. A read-only chat (a copy, a chat left behind
// by a username change, a direct chat whose other person is gone) shows a notice in its place.
//
// The composer keeps what it sends next (the reply, the quote, the edit, the link preview, ask mode) and
// sends through the session. The chat screen hands it the messages to reply to or edit, the private quote
// it was opened with, the draft it stored, and listens to its signals for what lies outside the composer
// (the attachment and sticker sheets, scheduling, the assistant's settings, scrolling to the newest).
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"
#include "core/chat/quick_replies.h"
#include "ui/chat/composer/composer_field.h"

class AiOfferBar;
class ClockTimer;
class ComposerFocusNode;
class LinkPreviewBar;
class LongPress;
class QuoteCard;
class QuickReplyBar;
class QVariantAnimation;
class RoundIconButton;
class Session;
class Spinner;
class VoiceRecording;
class WritingBox;

class Composer : public QWidget {
    Q_OBJECT
public:
    // How long a send waits for a paste still being handled.
    static constexpr std::chrono::milliseconds kPasteWait{1500};

    Composer(Session* session, qint64 chatId, QWidget* parent = nullptr);
    ~Composer() override;

    qint64 chatId() const { return m_chatId; }
    ComposerField* field() const { return m_field; }
    QString text() const { return m_field->text(); }
    // Puts text into the field as the program does (no tidying, no typing signal); caret at the end.
    void setText(const QString& text);
    // What the screen keeps as the chat's draft when it closes: the trimmed text, none while an edit is
    // open or when it is empty.
    std::optional<QString> draftToKeep() const;

    // ---- What goes with the next text ----
    const std::optional<Msg>& replyTo() const { return m_replyTo; }
    const std::optional<Msg>& editing() const { return m_editing; }
    const std::optional<Json>& quote() const { return m_quote; }
    const std::optional<QString>& draftBeforeEdit() const { return m_draftBeforeEdit; }
    const std::optional<Json>& linkPreview() const { return m_linkPreview; }
    bool askMode() const { return m_askMode; }
    bool asking() const { return m_asking; }
    bool aiOffer() const { return m_aiOffer; }
    bool aiOffered() const { return m_aiOffered; }

    // Makes the message the reply target (putting the draft back first when an edit was open) and
    // focuses the field.
    void startReply(const Msg& message);
    // Opens an edit of my message: the text as it was is kept (unless an edit is open already), the
    // field takes the message's text and the focus.
    void startEdit(const Msg& message);
    // A private quote {"id", "b", "in"} from another chat, or none.
    void setQuote(std::optional<Json> quote);
    // The close button of the reply or edit bar.
    void cancelReplyOrEdit();
    // Puts the text kept before an edit back, caret at its end, and forgets it.
    void restoreDraft();
    // Inserts at the selection (appends without one); the caret goes after it.
    void insertEmoji(const QString& text);
    // The link preview ready to go with the text and the link it was asked for (none to drop it).
    void setLinkPreview(std::optional<Json> preview, std::optional<QString> url = std::nullopt);
    const std::optional<QString>& previewUrl() const { return m_previewUrl; }
    void setAskMode(bool on);

    // A paste is being handled; a send waits for it (at most kPasteWait).
    void beginPaste();
    void endPaste();
    bool pasting() const { return m_pastes > 0; }
    void setPasteHandler(ComposerField::PasteHandler handler) { m_field->setPasteHandler(std::move(handler)); }

    // Sends the text: a message (with its reply, quote and preview), the saved edit, or a question to
    // the chat's assistant; or shows the assistant's offer.
    QCoro::Task<void> send();
    // Reads the chat again from the session and shows what follows from it.
    void refresh();

    // Schedules the text for later through the send-later dialog (a long press on Send, or the attach
    // sheet's "Send later"); refused in hidden chats.
    QCoro::Task<void> sendLater();
    // The word after a leading "/" before the caret (the whole text while a range is selected), or none;
    // none while an edit is open.
    std::optional<QString> quickQuery() const;
    // Reads the account's quick replies again.
    QCoro::Task<void> loadQuick();
    const QList<QuickReply>& quickReplies() const { return m_quick; }
    QuickReplyBar* quickBar() const { return m_quickBar; }

    // Shown parts, for the screen and its tests.
    QWidget* notice() const { return m_notice; }
    RoundIconButton* sendButton() const { return m_send; }
    RoundIconButton* micButton() const { return m_mic; }
    QuoteCard* replyBar() const { return m_replyCard; }
    QuoteCard* quoteBar() const { return m_quoteCard; }
    AiOfferBar* offerBar() const { return m_offer; }
    LinkPreviewBar* linkBar() const { return m_linkBar; }
    // Voice notes from the microphone button, with their bars in place of the writing row.
    VoiceRecording* voice() const { return m_voice; }
    // The hint the empty field shows.
    QString hint() const;

signals:
    // A message or an edit went to the session without failing (it may wait in the send queue).
    void sent();
    // A send, edit or question failed; the text was toasted.
    void failed(QString text);
    // The screen's message list goes to the newest message (when scrolled away from it).
    void scrollToNewest();
    // The user changed the text (not the program): for link previews.
    void textEdited(QString text);
    void attachRequested();
    void stickersRequested();
    void sendLaterRequested();
    void micPressed();
    void aiSettingsRequested();
    // Anything shown changed.
    void stateChanged();
    // A paste ended or the wait for it ran out (for the send waiting on it).
    void pasteSettled();

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> askAi(ChatInfo chat, QString question);
    QCoro::Task<void> waitForPaste();
    void startSend();
    void userEdited(const QString& text);
    void rebuild();
    void showReplyBar(bool shown);
    QString replyTitle(const Msg& message) const;
    void popButton(int key);
    void flipAskMode();
    void updateQuickBar();
    void pickQuick(const QuickReply& reply);
    QCoro::Task<void> manageQuick();

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::optional<ChatInfo> m_chat;

    std::optional<Msg> m_replyTo;
    std::optional<Msg> m_editing;
    std::optional<Json> m_quote;
    std::optional<QString> m_draftBeforeEdit;
    std::optional<Json> m_linkPreview;
    std::optional<QString> m_previewUrl;
    bool m_askMode = false;
    bool m_asking = false;
    bool m_aiOffer = false;
    bool m_aiOffered = false;
    int m_pastes = 0;
    bool m_askStarting = false;
    bool m_held = false;  // the send button's press became a long press
    ClockTimer* m_pasteTimer;

    QWidget* m_notice = nullptr;
    QString m_noticeKey;
    QWidget* m_column;
    QuoteCard* m_quoteCard;
    AiOfferBar* m_offer;
    LinkPreviewBar* m_linkBar;
    QuickReplyBar* m_quickBar;
    QList<QuickReply> m_quick;
    QWidget* m_replyHolder;
    QuoteCard* m_replyCard;
    QVariantAnimation* m_replyGrow;
    WritingBox* m_box;
    RoundIconButton* m_attach;
    RoundIconButton* m_sticker;
    QWidget* m_aiSlot;
    RoundIconButton* m_aiToggle;
    Spinner* m_aiAsking;
    ComposerField* m_field;
    RoundIconButton* m_send;
    RoundIconButton* m_mic;
    LongPress* m_hold;
    VoiceRecording* m_voice = nullptr;
    ComposerFocusNode* m_focusNode;
    int m_buttonKey = -1;
};
