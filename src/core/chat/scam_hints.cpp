/*
 * Decides by two fixed patterns whether a text deserves a scam hint; one match in either is
 * enough, and links are tried first.
 */
#include "core/chat/scam_hints.h"

#include <QRegularExpression>

namespace scam_hints {

namespace {

// Without Unicode word rules, so `\b` stands only at the edge of ASCII letters, digits and underscores.
const QRegularExpression& linkPattern() {
    // A bare domain needs a word edge after its ending: "my-site.org" matches, "file.community"
    // does not.
    static const QRegularExpression pattern(
        QStringLiteral(R"((https?://|www\.|\b[a-z0-9-]+\.(com|net|org|io|co|uk|xyz|top|link|ly|me|info|biz|app|)"
                       R"(site|online|shop|click|live|vip)\b))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& moneyPattern() {
    // Short words carry word edges so that "pin" is not found in "spinning"; "bitcoin" and "gift
    // card" have none and also match inside longer words. Amounts match with the sign in front ("$
    // 50") or the currency word behind ("50 quid").
    static const QRegularExpression pattern(
        QStringLiteral(R"((\bmoney\b|\bpay(ment|pal)?\b|\bbank\b|\btransfer\b|\bwire\b|gift ?cards?|\bcrypto\b|)"
                       R"(bitcoin|\bbtc\b|\busdt\b|\binvest(ment|ing|or)?\b|\bprofit\b|\bloan\b|\bwallet\b|)"
                       R"([£$€]\s?\d|\b\d+\s?(pounds|dollars|euros|quid)\b|\bverification code\b|)"
                       R"(\bone[- ]time code\b|\bpassword\b|\bpin\b|\bsort code\b|\baccount number\b))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

bool looksRisky(const QString& text) {
    if (text.isEmpty()) return false;
    if (linkPattern().match(text).hasMatch()) return true;
    return moneyPattern().match(text).hasMatch();
}

}  // namespace scam_hints
