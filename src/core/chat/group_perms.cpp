/*
 * Decides whether the user may pin messages or edit the title and description, weighing the chat's
 * kind, the user's role, the policy and the server's own verdict.
 */
#include "core/chat/group_perms.h"

#include "core/chat/models.h"

bool detail::admin(const QString& role) {
    return role == u"owner" || role == u"admin";
}

bool openToEveryone(const ChatInfo& chat, std::string_view policyKey) {
    const auto policy = chat.policy();
    return policy && json::optString(*policy, policyKey) == u"everyone";
}

bool canPinHere(const ChatInfo& chat) {
    return chat.isDirect() || detail::admin(chat.myRole()) || openToEveryone(chat, "pin_by");
}

bool canEditGroupInfo(const ChatInfo& chat) {
    if (chat.isDirect()) return false;
    // A value that is not a boolean, such as null, is passed over and the rules below decide.
    const Json* serverSays = json::find(chat.row(), "can_edit_info");
    if (serverSays && serverSays->is_boolean()) return serverSays->get<bool>();
    const QString role = chat.myRole();
    if (role == u"owner") return true;
    // Placed between the owner and admin tests, so the lock stops admins but not the owner.
    if (chat.policyLocked()) return false;
    if (role == u"admin") return true;
    if (chat.isRequest()) return false;
    return openToEveryone(chat, "info_by");
}
