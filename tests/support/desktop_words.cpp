/*
 * Looks through a text for wording that suits a touch phone and pairs each hit with what a desktop
 * would say. The patterns are compiled once, on the first call, and find() tries them in table
 * order until one matches.
 */
#include "support/desktop_words.h"

#include <QRegularExpression>
#include <utility>
#include <vector>

namespace desktop_words {

namespace {

struct Word {
    QRegularExpression pattern;
    QString say;
};

const std::vector<Word>& words() {
    // Each with the desktop's word for it.
    static const std::vector<Word> list = [] {
        // Table order decides which fault is reported when several match: "swipe, then tap" gives
        // "tap". The word boundaries let "tape" through, and the lookahead after "phones?" lets
        // "this phone number" through.
        const std::vector<std::pair<const char*, const char*>> never = {
            {R"(\btap(s|ped|ping)?\b)", "click"},
            {R"(\blong[- ]press(es|ed|ing)?\b)", "right-click, or press and hold"},
            {R"(\bswip(e|es|ed|ing)\b)", "drag"},
            {R"(\b(this|the|my|their|both|every|recorder's) phones?\b(?! number))", "this computer, the device"},
            {R"(\bphone's\b)", "this computer's, the system's"},
            {R"(\bphone is (on|ringing)\b)", "Quilvaret, your computer"},
            {R"(\b(your|or) fingerprint\b)", "a PIN or a pattern"},
            {R"(\bWindows Hello\b)", "(not on this desktop)"},
            {R"(\bpocket\b)", "by accident"},
            {R"(\byour gallery\b)", "your pictures"},
            {R"(\bon your lock screen\b)", "in a notification"},
        };
        std::vector<Word> built;
        for (const auto& [pattern, say] : never)
            built.push_back({QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption),
                             QString::fromLatin1(say)});
        return built;
    }();
    return list;
}

}  // namespace

std::optional<Fault> find(const QString& text) {
    // The fault carries the words as the text spells them, so "Tapped" is reported with its
    // capital.
    for (const Word& word : words())
        if (const QRegularExpressionMatch match = word.pattern.match(text); match.hasMatch())
            return Fault{match.captured(0), word.say};
    return std::nullopt;
}

}  // namespace desktop_words
