#include "core/calls/calls.h"

namespace calls {

QStringList urlsOf(const Json& entry) {
    QStringList urls;
    const Json* value = json::find(entry, "urls");
    if (!value || value->is_null()) return urls;
    if (value->is_array()) {
        for (const Json& url : *value) urls << json::text(url);
    } else {
        urls << json::text(*value);
    }
    return urls;
}

Json iceServersFrom(const Json& answer) {
    Json servers = Json::array();
    const Json* list = json::find(answer, "ice_servers");
    if (!list || !list->is_array()) return servers;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const QStringList urls = urlsOf(entry);
        if (urls.isEmpty()) continue;
        Json server{{"urls", Json::array()}};
        for (const QString& url : urls) server["urls"].push_back(url);
        for (const char* key : {"username", "credential"}) {
            const Json* value = json::find(entry, key);
            if (value && !value->is_null()) server[key] = json::text(*value);
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace calls
