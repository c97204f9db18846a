// The summary the server's administrators see: alerts to acknowledge, the disk, the services, counts of
// people, chats and channels, and the moderation queue. Everybody else is refused. The local server
// measures no network traffic, so it says so.
#include <QDir>
#include <QStorageInfo>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Sends the 403 itself, so a caller has to return at once when this is true, or the request would
// be answered twice. It reads call.user without a null check, which is why it belongs only in
// handlers whose route is registered as Access::Authenticated.
bool refused(Call& call) {
    if (call.user->admin) return false;
    call.fail(403, QStringLiteral("Only the server's administrators see this."));
    return true;
}

// Measures the volume that holds the process's working directory. When that volume can't be read
// or reports no size, the answer is an empty object, and the same test keeps the division below
// from dividing by zero.
Json diskJson() {
    const QStorageInfo disk(QDir::currentPath());
    if (!disk.isValid() || disk.bytesTotal() <= 0) return Json::object();
    // The space available to the current user is what counts as free, so blocks the file system
    // reserves count as used. With 200 GB in total and 24 GB available this gives 88, which is
    // "warning"; 95 exactly is already "critical".
    const double used = 100.0 * double(disk.bytesTotal() - disk.bytesAvailable()) / double(disk.bytesTotal());
    return Json{{"used_percent", used},
                {"state", used >= 95 ? "critical" : used >= 85 ? "warning" : "ok"},
                {"free", disk.bytesAvailable()},
                {"total", disk.bytesTotal()}};
}

// GET /admin/summary
void summary(Call& call) {
    if (refused(call)) return;
    DevState& state = call.state;
    Json alerts = Json::array();
    // Acknowledged alerts stay in the list with their flag set, in stored order, so the client
    // decides how to show them.
    for (const DevState::AdminAlert& alert : state.adminAlerts)
        alerts.push_back(Json{{"id", alert.id},
                              {"level", alert.level.toStdString()},
                              {"title", alert.title.toStdString()},
                              {"message", alert.message.toStdString()},
                              {"acknowledged", alert.acknowledged}});
    qint64 groups = 0;
    for (const Chat* chat : state.allChats())
        if (chat->type == QLatin1String("group")) ++groups;
    qint64 publicChannels = 0;
    qint64 encryptedChannels = 0;
    // The conditional picks one of the two counters and the increment applies to that one.
    // Whatever kind isn't "encrypted" is counted as public, so a new channel kind would land there
    // too.
    for (const Channel* channel : state.allChannels())
        ++(channel->kind == QLatin1String("encrypted") ? encryptedChannels : publicChannels);
    // Only bug reports still marked "new" count here, while "open_reports" below is the size of
    // the whole reports list.
    qint64 newBugReports = 0;
    for (const DevState::BugReport& report : state.bugReports)
        if (report.status == QLatin1String("new")) ++newBugReports;
    const Json services{
        {"api", {{"ok", true}, {"text", "The API answers"}}},
        {"realtime", {{"ok", state.realtime().enabled},
                      {"text", state.realtime().enabled ? "Real-time connections are open" : "Real-time connections are off"}}}};
    call.reply(200, Json{{"alerts", alerts},
                         {"traffic", {{"measured", false}}},
                         {"disk", diskJson()},
                         {"services", services},
                         {"counts", {{"users", state.userCount()},
                                     {"devices", state.signedInDeviceCount()},
                                     {"groups", groups},
                                     {"channels_public", publicChannels},
                                     {"channels_encrypted", encryptedChannels}}},
                         {"moderation", {{"open_reports", qint64(state.reports.size())},
                                         {"new_bug_reports", newBugReports}}}});
}

// POST /admin/alerts/{id}/ack
void acknowledge(Call& call) {
    if (refused(call)) return;
    bool ok = false;
    // Text that is no number, or one too large for 64 bits, leaves ok false and the id 0.
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    for (DevState::AdminAlert& alert : call.state.adminAlerts) {
        // Testing ok inside the loop skips every alert for a malformed id, so it ends in the same
        // 404 as an unknown one, and its 0 can't match an alert by accident.
        if (!ok || alert.id != id) continue;
        // The loop variable is a reference into the state, so the next summary shows the change.
        // Acknowledging an alert twice succeeds both times.
        alert.acknowledged = true;
        return call.reply(200, Json::object());
    }
    call.fail(404, QStringLiteral("No such alert."));
}

// POST /dev/admin {"username", "on"}: the developer's switch for who administers this server.
void devSwitch(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    User* user = username ? call.state.userByName(*username) : nullptr;
    if (!user) return call.fail(404, QStringLiteral("No such user."));
    // Leaving "on" out switches the right on. When it is present only a JSON true does so: false,
    // 1 and "true" as text all switch it off.
    user->admin = !call.body.contains("on") || (call.body.at("on").is_boolean() && call.body.at("on").get<bool>());
    call.reply(200, Json{{"admin", user->admin}});
}

constexpr Route kAdminRoutes[] = {
    {"GET", "/admin/summary", Access::Authenticated, summary},
    {"POST", "/admin/alerts/{id}/ack", Access::Authenticated, acknowledge},
    {"POST", "/dev/admin", Access::Public, devSwitch},
};

}  // namespace

void addAdminRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAdminRoutes);
}

}  // namespace dev
