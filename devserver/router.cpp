/*
 * Splits patterns and request paths into segments and compares them one by one to pick a handler.
 * Patterns are split once, in add; dispatch splits and decodes each request's path and tries the
 * routes by method and segments. If none fits, a second pass ignores the method, which tells a
 * wrong method from an unknown path.
 */
#include "devserver/router.h"

#include <QUrl>

namespace httpd {

namespace {

bool isPlaceholder(const QString& segment) {
    // Braces with nothing between them have no name to store a value under, so "{}" is compared as
    // literal text.
    return segment.size() > 2 && segment.startsWith('{') && segment.endsWith('}');
}

}  // namespace

QStringList decodePathSegments(QByteArrayView rawPath) {
    QStringList segments;
    if (rawPath.startsWith('/')) rawPath = rawPath.sliced(1);
    // Splitting has to come before decoding: "a%2Fb" decoded first would fall apart into two
    // segments.
    for (const QByteArray& part : rawPath.toByteArray().split('/'))
        segments.append(QUrl::fromPercentEncoding(part));
    return segments;
}

void Router::add(QByteArray method, const QString& pattern, Handler handler) {
    QString path = pattern;
    if (path.startsWith('/')) path.remove(0, 1);
    m_routes.append(Route{std::move(method), path.split('/'), std::move(handler)});
}

bool Router::matches(const Route& route, const QStringList& segments, PathParams& params) {
    if (route.segments.size() != segments.size()) return false;
    // Values are gathered aside and handed over only on a full match. Trying /chats/{id}/leave on
    // /chats/7/accept stores id 7 before the last segment fails, and params must not keep it.
    PathParams found;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString& want = route.segments[i];
        if (isPlaceholder(want)) {
            if (segments[i].isEmpty()) return false;
            found.insert(want.mid(1, want.size() - 2), segments[i]);
        } else if (want != segments[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

// The result points into m_routes, so it must not be kept across a later add.
const Router::Route* Router::find(QByteArrayView method, const QStringList& segments,
                                  PathParams& params) const {
    for (const Route& route : m_routes)
        if (route.method == method && matches(route, segments, params)) return &route;
    return nullptr;
}

Router::Outcome Router::dispatch(const HttpRequest& request, const HttpResponder& responder) const {
    const QStringList segments = decodePathSegments(request.path);
    PathParams params;
    const Route* route = find(request.method, segments, params);
    if (!route && request.method == "HEAD") route = find("GET", segments, params);
    if (route) {
        route->handler(request, params, responder);
        return Outcome::Handled;
    }
    // params is only scratch space here, since no handler will be called.
    for (const Route& other : m_routes)
        if (matches(other, segments, params)) return Outcome::WrongMethod;
    return Outcome::NoSuchPath;
}

}  // namespace httpd
