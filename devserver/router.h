// Routes requests by method and path pattern. A pattern is a path whose segments are literal text or a
// "{name}" placeholder; a placeholder matches one non-empty segment and hands it over percent-decoded,
// so an encoded "/" ("%2F") stays inside its segment.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

#include "devserver/http_server.h"

namespace httpd {

using PathParams = QHash<QString, QString>;

// The percent-decoded segments of a raw path: "/a/b%20c/" gives ["a", "b c", ""].
QStringList decodePathSegments(QByteArrayView rawPath);

class Router {
public:
    using Handler = std::function<void(const HttpRequest&, const PathParams&, HttpResponder)>;
    enum class Outcome { Handled, NoSuchPath, WrongMethod };

    // Routes are tried in the order they were added; the first match wins. A HEAD request is served by
    // a GET route when no HEAD route matches.
    void add(QByteArray method, const QString& pattern, Handler handler);
    // Calls the matching handler. Without one, nothing is answered and the outcome says why.
    Outcome dispatch(const HttpRequest& request, const HttpResponder& responder) const;

private:
    struct Route {
        QByteArray method;
        QStringList segments;  // a placeholder is kept with its braces
        Handler handler;
    };
    static bool matches(const Route& route, const QStringList& segments, PathParams& params);
    const Route* find(QByteArrayView method, const QStringList& segments, PathParams& params) const;

    QList<Route> m_routes;
};

}  // namespace httpd
