// What every routes table of the devserver shares: the JSON body of a call, the caller's device on
// authenticated routes, and the error answers {"message": text, "errors": {field: [texts]}}.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devserver/http_server.h"
#include "devserver/router.h"
#include "devserver/state.h"

namespace dev {

using Json = nlohmann::ordered_json;

inline constexpr const char* kApiPrefix = "/api/v1";

// One request to a route, with what the route's handler needs to answer it.
struct Call {
    DevState& state;
    const httpd::HttpRequest& request;
    const httpd::PathParams& params;
    httpd::HttpResponder responder;
    Json body = Json::object();  // the JSON object sent, {} when the body was empty
    Device* device = nullptr;    // the caller's device (authenticated routes only)
    User* user = nullptr;        // the caller (authenticated routes only)

    void reply(int status, const Json& answer) const;
    void fail(int status, const QString& message) const;
    void fail(int status, const QString& message, const Json& errors) const;
    // Refuses (403) a sign-in that would give the user more signed-in devices than an account may have;
    // answers whether it did.
    bool refusedNewDevice(qint64 userId) const;
};

// Collects per-field errors in the order they were found.
class Validation {
public:
    void add(const std::string& field, const QString& text);
    bool hasErrors() const { return !m_errors.empty(); }
    bool has(const std::string& field) const { return m_errors.contains(field); }
    QString first() const { return m_first; }
    // Answers 422 with the first error as the message and all of them under "errors".
    void fail(const Call& call) const;

private:
    Json m_errors = Json::object();
    QString m_first;
};

// A text field of a JSON body: absent when the key is missing, null or "".
struct TextField {
    std::optional<QString> value;
    bool wrongType = false;  // present but not a string
};
TextField textField(const Json& body, const char* key);

enum class Access { Public, Authenticated };

struct Route {
    const char* method;
    const char* path;  // below kApiPrefix, with {name} placeholders
    Access access;
    void (*handle)(Call& call);
};

// Adds a routes table. Authenticated routes answer 401 {"message": "Unauthenticated."} unless the
// request carries "Authorization: Bearer <token>" with a token of a known device.
void addRoutes(httpd::Router& router, DevState& state, std::span<const Route> routes);

QByteArray dumpJson(const Json& value);

// The chat named by the path's {id}, when the caller is a member; otherwise answers 404 or 403 and
// gives null.
Chat* memberChat(Call& call);
// Non-empty, well-formed base64.
bool isBase64(const QString& text);

// One part of a multipart/form-data body.
struct FormPart {
    QByteArray name, filename, data;
    bool isFile = false;
};
// The parts of a multipart/form-data body; nothing when the body is not one.
std::optional<std::vector<FormPart>> formParts(const httpd::HttpRequest& request);

}  // namespace dev
