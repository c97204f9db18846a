/*
 * Checks how a failure becomes a sentence for the user, and how a page is searched for failures
 * that slipped through raw. API failures get their words from the status, the server's own message
 * or a field's message, while local exceptions keep their words but lose class names and codes.
 * The result is one string, the caller's opening followed by the reason, and the problems module
 * must then know that whole string as important. The last test builds small pages and expects the
 * search to return just the labels a user could see.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/net/api.h"
#include "ui/kit/failure_text.h"
#include "ui/screens.h"

namespace {

struct FailureCase {
    const char* name;
    // The failure as the network layer would hand it over: a status, an optional message and
    // optional errors by field.
    ApiException failure;
    QString shown;
};

// The rows fix the order in which a reason is chosen. A 503 without a message gets the general
// "isn't available" words, but a 503 that carries "Down for a moment." shows that message instead.
// A 422 with an error under "name" shows the text of that error and leaves out the field's key.
TEST(FailureText, SaysWhatFailedAndWhatToDoNeverACode) {
    const QString what = QStringLiteral("Couldn't load the channel.");
    // Starts with a space because failureText puts one between the opening and the reason. Shared
    // by 502 and 503, which must read the same.
    const QString busy = QStringLiteral(" The server isn't available right now. Try again in a moment.");
    const FailureCase cases[] = {
        {"unavailable", ApiException(503, QString()), what + busy},
        {"bad gateway", ApiException(502, QString()), what + busy},
        {"gone", ApiException(404, QString()), what + " It isn't on the server any more."},
        {"refused", ApiException(403, QString()), what + " You aren't allowed to do that."},
        {"too many", ApiException(429, QString()), what + " Too many tries for now. Wait a moment and try again."},
        {"broken", ApiException(500, QString()), what + " The server had a problem. Try again in a moment."},
        {"other", ApiException(418, QString()),
         what + " The server didn't take it. Try again, and send a bug report if it keeps happening."},
        {"the server's reason", ApiException(503, QStringLiteral("Down for a moment.")), what + " Down for a moment."},
        {"a field's reason", ApiException(422, QString(), Json{{"name", Json::array({"Name is taken."})}}),
         what + " Name is taken."},
        {"offline", ApiException::offline(), what + " Can't reach the server. Check your internet connection."},
        {"timeout", ApiException::timeout(),
         what + " The server didn't answer in time. Check your connection and try again."},
    };
    for (const FailureCase& row : cases) {
        // The record is shared between calls, so it is cleared before failureText runs. Otherwise
        // a text noted for an earlier row could satisfy the isImportant check of this one.
        problems::forgetForTests();
        EXPECT_EQ(failureText(what, row.failure), row.shown) << row.name;
        // Asked with the full sentence, opening included, since that is the string a screen goes
        // on to show.
        EXPECT_TRUE(problems::isImportant(row.shown)) << row.name;
    }
}

// The first row loses the bracketed number at its end. The second keeps just what follows the
// comma inside ApiException(...), without the closing bracket. The third has nothing to remove and
// must come through unchanged.
TEST(FailureText, LocalFailuresLoseClassNamesAndBareCodes) {
    const struct {
        const char* thrown;
        QString shown;
    } cases[] = {
        {"the download didn't start (404)", "Couldn't load it: the download didn't start"},
        {"ApiException(503, The server is busy.)", "Couldn't load it: The server is busy."},
        {"the disk is full", "Couldn't load it: the disk is full"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(failureText(QStringLiteral("Couldn't load it:"), std::runtime_error(row.thrown)), row.shown)
            << row.thrown;
    // Without words of its own the failure's words stand alone.
    EXPECT_EQ(failureText(QString(), ApiException(404, QString())), "It isn't on the server any more.");
}

// Numbers alone must not count as a failure: "Media (12)" has a bracketed count and "Call 2:05:04"
// a time, and both are ordinary texts. A finished sentence from failureText must pass as well, or
// the search would report the very texts it is meant to protect.
TEST(FailureText, PicturesFindRawFailures) {
    const struct {
        const char* text;
        bool raw;
    } cases[] = {
        {"ApiException(503, Something went wrong (503).)", true},
        {"Something went wrong (404).", true},
        {"It didn't download: HTTP 503", true},
        {"std::runtime_error", true},
        {"Couldn't load the channel. The server isn't available right now. Try again in a moment.", false},
        {"Media (12)", false},
        {"Call 2:05:04", false},
    };
    for (const auto& row : cases) {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        layout->addWidget(new QLabel(QString::fromUtf8(row.text)));
        // A raw text that must never be reported, in the failing rows and the passing ones alike.
        auto* hidden = new QLabel(QStringLiteral("ApiException(1, hidden)"));
        layout->addWidget(hidden);
        // Nothing here has shown the page yet, so neither label is visible on screen at this
        // point. The explicit hide is what tells the two apart.
        hidden->hide();
        // A raw row expects its own text exactly once and nothing from the hidden label. The other
        // rows expect an empty list.
        const QStringList expected = row.raw ? QStringList{QString::fromUtf8(row.text)} : QStringList();
        EXPECT_EQ(screens::rawFailureTexts(&page), expected) << row.text;
    }
}

}  // namespace
