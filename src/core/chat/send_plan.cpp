/*
 * Decides what one press of Send does by running tests in a fixed order: blank text, then a
 * question, then the offer, with a plain message for whatever is left. The caller acts on the
 * returned kind; nothing is sent here.
 */
#include "core/chat/send_plan.h"

SendPlan planSend(const QString& text, const std::optional<ChatInfo>& chat, const ComposerMoment& moment) {
    SendPlan plan;
    plan.text = text.trimmed();
    if (plan.text.isEmpty()) return plan;

    std::optional<QString> question;
    if (chat && !moment.editing) {
        question = chat->aiQuestion(plan.text);
        // Ask mode counts only when aiQuestion found no question itself; the whole trimmed text is
        // then the question.
        if (!question && chat->aiOn() && moment.askMode) question = plan.text;
    }
    if (question) {
        plan.question = *question;
        plan.kind = moment.asking ? SendPlan::Kind::StillAsking : SendPlan::Kind::Ask;
        return plan;
    }
    if (chat && !moment.editing && !chat->aiOn() && !moment.offered &&
        ChatInfo::addressedToAi(plan.text, chat->aiName())) {
        const std::optional<Json> policy = chat->policy();
        // Without an allowing policy or the right to change it, the text falls through to a plain
        // message.
        if ((policy && json::flag(*policy, "ai_allowed")) || chat->canChangePolicy()) {
            plan.kind = SendPlan::Kind::Offer;
            return plan;
        }
    }
    plan.kind = SendPlan::Kind::Message;
    return plan;
}

QString offerName(const ChatInfo& chat) {
    const QString name = chat.aiName();
    return name == QLatin1String("AI") ? QStringLiteral("Zuli") : name;
}

std::optional<Json> previewFor(const std::optional<Json>& preview, const QString& text) {
    if (!preview) return std::nullopt;
    const std::optional<QString> link = json::optString(*preview, "u");
    if (!link || link->isEmpty() || !text.contains(*link)) return std::nullopt;
    return preview;
}
