// Bug reports: POST takes a note, the report context (as JSON text) and the client's id for the report,
// either as a JSON body or as multipart/form-data with the picture as the file part "shot"; a retry with
// the same client id from the same caller gets the first report's number. Callers without a token may
// report too. GET lists the caller's own reports, oldest first.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The user behind the request's bearer token, 0 without a (known) token.
qint64 callerOf(Call& call) {
    const QByteArray value = call.request.header("authorization");
    constexpr QByteArrayView scheme = "bearer ";
    if (value.size() <= scheme.size() ||
        QByteArrayView(value).first(scheme.size()).compare(scheme, Qt::CaseInsensitive) != 0)
        return 0;
    const Device* device = call.state.deviceByToken(value.mid(scheme.size()));
    return device ? device->userId : 0;
}

// POST /bug-reports
void postBugReport(Call& call) {
    DevState::BugReport report;
    report.userId = callerOf(call);
    Validation errors;
    if (const std::optional<std::vector<FormPart>> parts = formParts(call.request)) {
        for (const FormPart& part : *parts) {
            if (part.name == "shot" && part.isFile) {
                report.shot = part.data;
                report.shotName = QString::fromUtf8(part.filename);
            } else if (part.name == "note") {
                report.note = QString::fromUtf8(part.data);
            } else if (part.name == "context") {
                report.context = QString::fromUtf8(part.data);
            } else if (part.name == "client_id") {
                report.clientId = QString::fromUtf8(part.data);
            }
        }
        if (report.shot.isEmpty()) errors.add("shot", QStringLiteral("The shot failed to upload."));
        else if (report.shot.size() > call.state.bugShotMaxBytes)
            errors.add("shot", QStringLiteral("The shot may not be greater than %1 kilobytes.")
                                   .arg(call.state.bugShotMaxBytes / 1024));
    } else {
        const TextField note = textField(call.body, "note");
        const TextField context = textField(call.body, "context");
        const TextField clientId = textField(call.body, "client_id");
        if (note.wrongType) errors.add("note", QStringLiteral("The note must be a string."));
        if (context.wrongType) errors.add("context", QStringLiteral("The context must be a string."));
        if (clientId.wrongType) errors.add("client_id", QStringLiteral("The client id must be a string."));
        report.note = note.value.value_or(QString());
        report.context = context.value.value_or(QString());
        report.clientId = clientId.value.value_or(QString());
    }
    if (report.note.size() > 5000) errors.add("note", QStringLiteral("The note may not be greater than 5000 characters."));
    if (report.note.trimmed().isEmpty() && report.shot.isEmpty() && !errors.hasErrors())
        errors.add("note", QStringLiteral("Write a note or add a picture."));
    if (errors.hasErrors()) return errors.fail(call);
    if (!report.clientId.isEmpty())
        for (const DevState::BugReport& earlier : call.state.bugReports)
            if (earlier.clientId == report.clientId && earlier.userId == report.userId)
                return call.reply(201, Json{{"id", earlier.id}});
    report.id = qint64(call.state.bugReports.size()) + 1;
    call.state.bugReports.push_back(report);
    call.reply(201, Json{{"id", report.id}});
}

// GET /bug-reports
void listBugReports(Call& call) {
    Json reports = Json::array();
    for (const DevState::BugReport& report : call.state.bugReports) {
        if (report.userId != call.user->id) continue;
        reports.push_back(Json{{"id", report.id},
                               {"status", report.status.toStdString()},
                               {"note", report.note.toStdString()},
                               {"has_screenshot", !report.shot.isEmpty()},
                               {"reply", report.reply.isEmpty() ? Json(nullptr) : Json(report.reply.toStdString())}});
    }
    call.reply(200, Json{{"reports", reports}});
}

constexpr Route kRoutes[] = {
    {"POST", "/bug-reports", Access::Public, postBugReport},
    {"GET", "/bug-reports", Access::Authenticated, listBugReports},
};

}  // namespace

void addBugReportRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
