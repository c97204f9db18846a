// The program's texts are read on a computer: a mouse, a keyboard and a desktop's notifications, no touch
// screen, no phone in a pocket. This reads every string literal of the program's source that a person could
// read (one with a space in it) and lists those that use a word a desktop text never uses.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include "support/desktop_words.h"

namespace {

struct Literal {
    int line;
    QString text;
};

// The string literals of a C++ source, escapes read, comments, character literals and digit separators skipped.
std::vector<Literal> literalsOf(const QString& source) {
    std::vector<Literal> found;
    int line = 1;
    const qsizetype n = source.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = source[i];
        if (c == u'\n') {
            ++line;
        } else if (c == u'/' && i + 1 < n && source[i + 1] == u'/') {
            while (i < n && source[i] != u'\n') ++i;
            --i;
        } else if (c == u'/' && i + 1 < n && source[i + 1] == u'*') {
            for (i += 2; i + 1 < n && !(source[i] == u'*' && source[i + 1] == u'/'); ++i)
                if (source[i] == u'\n') ++line;
            ++i;
        } else if (c == u'R' && i + 1 < n && source[i + 1] == u'"' && (i == 0 || !source[i - 1].isLetterOrNumber())) {
            // a raw literal: R"delimiter( ... )delimiter"
            const qsizetype open = source.indexOf(u'(', i + 2);
            if (open < 0) break;
            const QString close = u')' + source.mid(i + 2, open - i - 2) + u'"';
            const qsizetype end = source.indexOf(close, open + 1);
            if (end < 0) break;
            const QString text = source.mid(open + 1, end - open - 1);
            found.push_back({line, text});
            line += static_cast<int>(text.count(u'\n'));
            i = end + close.size() - 1;
        } else if (c == u'\'' && i > 0 && source[i - 1].isDigit()) {
            // a digit separator: 160'000
        } else if (c == u'\'') {
            for (++i; i < n && source[i] != u'\''; ++i)
                if (source[i] == u'\\') ++i;
        } else if (c == u'"') {
            Literal literal{line, {}};
            for (++i; i < n && source[i] != u'"'; ++i) {
                if (source[i] == u'\\' && i + 1 < n) {
                    ++i;
                    literal.text += source[i] == u'n' ? QChar(u'\n') : source[i];
                } else {
                    literal.text += source[i];
                }
            }
            found.push_back(std::move(literal));
        }
    }
    return found;
}

TEST(DesktopWords, NoTextOfTheProgramSpeaksOfAPhoneOrATouchScreen) {
    QStringList faults;
    int read = 0;
    QDirIterator files(QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/../src"), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++read;
        for (const Literal& literal : literalsOf(QString::fromUtf8(file.readAll()))) {
            if (!literal.text.contains(u' ')) continue;  // keys, names and wire values
            if (const auto fault = desktop_words::find(literal.text))
                faults << QStringLiteral("%1:%2: \"%3\" (say: %4)")
                              .arg(path.section(u'/', -3), QString::number(literal.line), literal.text, fault->say);
        }
    }
    EXPECT_GT(read, 100) << "the program's source is where the test looks for it";
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
}

TEST(DesktopWords, TheReaderFindsLiteralsOutsideCommentsWithTheirEscapesRead) {
    const QString source = QStringLiteral(
        "// \"a comment tap\"\n"
        "auto a = QStringLiteral(\"one\\nTap \\\"here\\\"\"); /* \"also a comment\" */\n"
        "char q = '\"'; int k = 160'000; auto b = \"two words\";\n"
        "auto c = R\"x(raw \"quoted\" (text))x\"; auto d = \"after\";\n");
    const std::vector<Literal> found = literalsOf(source);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].line, 2);
    EXPECT_EQ(found[0].text, QStringLiteral("one\nTap \"here\""));
    EXPECT_EQ(found[1].line, 3);
    EXPECT_EQ(found[1].text, QStringLiteral("two words"));
    EXPECT_EQ(found[2].text, QStringLiteral("raw \"quoted\" (text)"));
    EXPECT_EQ(found[3].text, QStringLiteral("after"));
}

}  // namespace
