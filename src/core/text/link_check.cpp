/*
 * Judges a web address by its host and user part and gives at most one warning. lookAlikeWarning
 * goes from the plainest sign to the weakest: a user part, a numeric host, unusual letters, then
 * likeness to a brand. The first sign found decides the text. For the brand step each label of the
 * host is folded by plain and compared with the brand words, while isOrUnder lets the official
 * domains through.
 */
#include "core/text/link_check.h"

#include <QRegularExpression>

namespace link_check {

namespace {

QString userInfoWarning(const QString& host, const QString& userInfo) {
    return QStringLiteral("Careful: this link really goes to ") + host + QStringLiteral(", not ") + userInfo +
           QStringLiteral(".");
}
const QString kNumeric = QStringLiteral("Careful: this link goes to a number, not a site's name.");
const QString kLetters = QStringLiteral(
    "Careful: this address uses letters that look like others. It may not be the site it looks like.");
QString brandWarning(const QString& domain) {
    return QStringLiteral("Careful: this isn't ") + domain + QStringLiteral(". The address only looks like it.");
}

// One character outside ASCII is enough, whatever it resembles; "xn--" anywhere in the host counts
// as the encoded form of such a name.
bool lettersImitated(const QString& host) {
    if (host.contains(QStringLiteral("xn--")) || host.contains(u'%')) return true;
    for (const QChar c : host)
        if (c.unicode() > 127) return true;
    return false;
}

}  // namespace

const QList<Brand>& brands() {
    // Words are compared with labels that plain has folded, so a word holding "rn", "vv" or one of
    // the replaced digits could never equal one. Each entry needs at least one domain, because the
    // warning takes the first. An official domain left out here draws the warning itself when one
    // of its labels matches the word.
    static const QList<Brand> table{
        {QStringLiteral("paypal"), {QStringLiteral("paypal.com"), QStringLiteral("paypal.me")}},
        {QStringLiteral("google"),
         {QStringLiteral("google.com"), QStringLiteral("google.co.uk"), QStringLiteral("gmail.com"),
          QStringLiteral("youtube.com"), QStringLiteral("goo.gl")}},
        {QStringLiteral("apple"), {QStringLiteral("apple.com"), QStringLiteral("apple.co")}},
        {QStringLiteral("icloud"), {QStringLiteral("icloud.com")}},
        {QStringLiteral("microsoft"),
         {QStringLiteral("microsoft.com"), QStringLiteral("live.com"), QStringLiteral("office.com"),
          QStringLiteral("microsoftonline.com")}},
        {QStringLiteral("outlook"), {QStringLiteral("outlook.com"), QStringLiteral("office365.com")}},
        {QStringLiteral("amazon"),
         {QStringLiteral("amazon.com"), QStringLiteral("amazon.co.uk"), QStringLiteral("amazon.de"),
          QStringLiteral("amazonaws.com")}},
        {QStringLiteral("facebook"),
         {QStringLiteral("facebook.com"), QStringLiteral("fb.com"), QStringLiteral("messenger.com")}},
        {QStringLiteral("instagram"), {QStringLiteral("instagram.com")}},
        {QStringLiteral("whatsapp"),
         {QStringLiteral("whatsapp.com"), QStringLiteral("whatsapp.net"), QStringLiteral("wa.me")}},
        {QStringLiteral("netflix"), {QStringLiteral("netflix.com")}},
        {QStringLiteral("ebay"), {QStringLiteral("ebay.com"), QStringLiteral("ebay.co.uk")}},
        {QStringLiteral("hsbc"), {QStringLiteral("hsbc.co.uk"), QStringLiteral("hsbc.com")}},
        {QStringLiteral("barclays"), {QStringLiteral("barclays.co.uk"), QStringLiteral("barclays.com")}},
        {QStringLiteral("lloydsbank"), {QStringLiteral("lloydsbank.com"), QStringLiteral("lloydsbank.co.uk")}},
        {QStringLiteral("natwest"), {QStringLiteral("natwest.com")}},
        {QStringLiteral("santander"), {QStringLiteral("santander.co.uk"), QStringLiteral("santander.com")}},
        {QStringLiteral("monzo"), {QStringLiteral("monzo.com"), QStringLiteral("monzo.me")}},
        {QStringLiteral("revolut"), {QStringLiteral("revolut.com"), QStringLiteral("revolut.me")}},
        {QStringLiteral("hmrc"), {QStringLiteral("hmrc.gov.uk"), QStringLiteral("tax.service.gov.uk")}},
        {QStringLiteral("royalmail"), {QStringLiteral("royalmail.com")}},
        {QStringLiteral("coinbase"), {QStringLiteral("coinbase.com")}},
        {QStringLiteral("binance"), {QStringLiteral("binance.com")}},
        {QStringLiteral("quilvaret"), {QStringLiteral("quilvaret.app")}},
        {QStringLiteral("dhl"), {QStringLiteral("dhl.com"), QStringLiteral("dhl.co.uk")}},
        {QStringLiteral("fedex"), {QStringLiteral("fedex.com")}},
    };
    return table;
}

QString plain(QString label) {
    // "paypa1" becomes "paypal" and "arnazon" becomes "amazon". Ordinary words change too
    // ("modern" becomes "modem"), so the result serves for comparing and is not shown to the
    // reader.
    label.replace(QStringLiteral("rn"), QStringLiteral("m"));
    label.replace(QStringLiteral("vv"), QStringLiteral("w"));
    label.replace(u'0', u'o');
    label.replace(u'1', u'l');
    label.replace(u'3', u'e');
    label.replace(u'5', u's');
    label.replace(u'@', u'a');
    return label;
}

bool isOrUnder(const QString& host, const QString& domain) {
    return host == domain || host.endsWith(u'.' + domain);
}

bool oneOff(const QString& a, const QString& b) {
    // Equal texts are no edits apart, so a caller that also wants equality has to test for it
    // separately.
    if (a == b) return false;
    if (std::abs(a.size() - b.size()) > 1) return false;
    qsizetype i = 0;
    qsizetype j = 0;
    int edits = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++i;
            ++j;
            continue;
        }
        // At a difference only the longer text moves on, which treats its character as the extra
        // one; with equal lengths both move, as for a replaced letter. "gogle" and "google" differ
        // once, but the swapped letters of "googel" count as two edits.
        if (++edits > 1) return false;
        if (a.size() > b.size())
            ++i;
        else if (b.size() > a.size())
            ++j;
        else {
            ++i;
            ++j;
        }
    }
    // What is left of either text counts as edits: "amazo" and "amazon" agree for five letters,
    // and the remaining "n" is the one edit.
    return edits + (a.size() - i) + (b.size() - j) <= 1;
}

std::optional<QString> lookAlikeWarning(const QUrl& address) {
    const QString scheme = address.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") return std::nullopt;
    // Both forms of an international name: the encoded one shows "xn--", the decoded one its letters.
    const QString host = address.host(QUrl::FullyEncoded).toLower();
    const QString shown = address.host(QUrl::PrettyDecoded).toLower();
    if (host.isEmpty()) return std::nullopt;
    if (!address.userInfo().isEmpty()) return userInfoWarning(shown, address.userInfo(QUrl::PrettyDecoded));
    static const QRegularExpression numeric(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    // The pattern takes four groups of one to three digits without checking their range. An IPv6
    // host is recognised by its bracket or its colons, since a site's name has neither.
    if (numeric.match(host).hasMatch() || host.startsWith(u'[') || address.host().contains(u':')) return kNumeric;
    if (lettersImitated(host) || lettersImitated(shown)) return kLetters;
    const QStringList labels = host.split(u'.');
    static const QRegularExpression pieceBreak(QStringLiteral("[-_]"));
    for (const Brand& brand : brands()) {
        // An official domain ends the whole walk, so the order of the table matters:
        // "outlook.live.com" returns here at "microsoft", before the word "outlook" is tried.
        for (const QString& domain : brand.domains)
            if (isOrUnder(host, domain)) return std::nullopt;
        // Shorter words must fill a whole piece between hyphens or underscores, otherwise
        // "pineapple" would count as "apple". Longer ones also match inside a label or one edit
        // away: "mypaypal" and "paypol" both imitate "paypal".
        const bool longWord = brand.word.size() >= 6;
        for (const QString& label : labels) {
            const QString p = plain(label);
            const bool imitates = p.split(pieceBreak).contains(brand.word) ||
                                  (longWord && (p.contains(brand.word) || oneOff(p, brand.word)));
            if (imitates) return brandWarning(brand.domains.first());
        }
    }
    return std::nullopt;
}

}  // namespace link_check
