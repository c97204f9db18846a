/*
 * Finds links in message text, works out what they open and gives them runs of their own.
 * Candidates come from linkPattern, lose their closing punctuation in trimLink and count only if
 * linkUri accepts them. linkedSpans applies the markup first, with the links reported as pieces to
 * keep whole, and then lets withLinks split each run. Both steps must accept the same links, or
 * markup could cut one that the second step would show.
 */
#include "core/text/open_link.h"

#include <QUrlQuery>

namespace open_link {

const QRegularExpression& linkPattern() {
    static const QRegularExpression pattern(QStringLiteral("(https?://|www\\.|mailto:)[^\\s<>\"]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString trimLink(QString text) {
    static const QString trailing = QStringLiteral(").,;:!?'\"]}");
    while (!text.isEmpty() && trailing.contains(text.back())) text.chop(1);
    return text;
}

QStringList linksIn(const QString& text) {
    QStringList links;
    QRegularExpressionMatchIterator matches = linkPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QString link = trimLink(matches.next().captured());
        if (link.size() >= kShortestLink) links << link;
    }
    return links;
}

std::optional<QUrl> linkUri(const QString& text) {
    QString link = text.trimmed();
    // Without a scheme the address would be relative and be refused below.
    if (link.toLower().startsWith(QStringLiteral("www."))) link.prepend(QStringLiteral("https://"));
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"mailto") {
        if (!url.path().contains(u'@')) return std::nullopt;
        return url;
    }
    if (scheme == u"http" || scheme == u"https") {
        if (url.host().isEmpty()) return std::nullopt;
        return url;
    }
    return std::nullopt;
}

QUrl mailtoForLaunch(const QUrl& address) {
    QUrl safe = address;
    if (!address.hasQuery()) return safe;
    const QUrlQuery query(address);
    QUrlQuery kept;
    for (const auto& [name, value] : query.queryItems(QUrl::FullyEncoded)) {
        // Names are compared decoded and in lower case, so "Subject" and "%63c" are recognised,
        // while the pair itself is kept in its encoded form. "?subject=Hi&attach=x" becomes
        // "?subject=Hi".
        const QString key = QUrl::fromPercentEncoding(name.toUtf8()).toLower();
        if (key == u"to" || key == u"cc" || key == u"subject" || key == u"body") kept.addQueryItem(name, value);
    }
    if (kept.isEmpty())
        safe.setQuery(QString());
    else
        safe.setQuery(kept.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return safe;
}

QList<TextRun> withLinks(const QString& text, const TextStyle& style) {
    QList<TextRun> runs;
    qsizetype at = 0;
    QRegularExpressionMatchIterator matches = linkPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString link = trimLink(match.captured());
        // A refused candidate leaves "at" where it was, so its text joins the next plain run.
        if (link.size() < kShortestLink || !linkUri(link)) continue;
        if (match.capturedStart() > at) runs.append({text.mid(at, match.capturedStart() - at), style});
        TextStyle linked = style;
        linked.ink = TextInk::Primary;
        linked.underline = true;
        linked.link = link;
        runs.append({link, linked});
        at = match.capturedStart() + link.size();
    }
    if (at < text.size()) runs.append({text.mid(at), style});
    return runs;
}

QList<TextRun> linkedSpans(const QString& text, const TextStyle& base) {
    // A link is one piece: markers inside it ("_" pairs in a path, say) are part of the address.
    auto links = [](const QString& line) {
        QList<std::pair<qsizetype, qsizetype>> pieces;
        QRegularExpressionMatchIterator matches = linkPattern().globalMatch(line);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QString link = trimLink(match.captured());
            if (link.size() >= kShortestLink && linkUri(link))
                pieces.append({match.capturedStart(), match.capturedStart() + link.size()});
        }
        return pieces;
    };
    QList<TextRun> runs;
    for (const TextRun& run : formatted_text::formattedSpans(text, base, links)) {
        if (linkPattern().match(run.text).hasMatch())
            runs += withLinks(run.text, run.style);
        else
            runs.append(run);
    }
    return runs;
}

}  // namespace open_link
