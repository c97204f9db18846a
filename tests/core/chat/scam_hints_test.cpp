/*
 * Runs the yes-or-no check looksRisky over a table of short texts with links, money words, gift
 * cards, amounts and harmless look-alikes. Near misses stand beside the hits, so a pattern made
 * looser or tighter fails on a row.
 */
#include "core/chat/scam_hints.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    bool risky;
};

TEST(ScamHints, LinksMoneyWordsAndCodesWarnWhileLookAlikeWordsDoNot) {
    // Where a word ends matters: "pay me" warns but "payday" doesn't, and "aw.comb" is no link
    // because letters follow ".com". Word forms are listed singly, so "investing" warns and
    // "investments" doesn't. Gift cards and bitcoin match inside longer words as well.
    const Case cases[] = {
        // Links.
        {"see HTTPS://example.test/x", true},
        {"http://a", true},
        {"go to www.example", true},
        {"visit shop-now.VIP today", true},
        {"my-site.co", true},
        {"prize.xyzzy", false},
        {"aw.comb", false},
        {"awwww.", true},  // the letters www and a dot, wherever they stand
        // Whole money words, any case.
        {"your BANK called", true},
        {"send the PIN", true},
        {"payment due", true},
        {"use PayPal", true},
        {"pay me", true},
        {"invest now", true},
        {"investing is fun", true},
        {"an investor", true},
        {"my wallet", true},
        {"wire it", true},
        {"a loan", true},
        {"crypto", true},
        {"btc or usdt", true},
        {"the verification code", true},
        {"a one-time code", true},
        {"one time code", true},
        {"your password", true},
        {"sort code", true},
        {"account number", true},
        // Gift cards and bitcoin anywhere.
        {"buy a giftcard", true},
        {"gift cards please", true},
        {"megagiftcards", true},
        {"mybitcoins", true},
        // Amounts.
        {"£5", true},
        {"$ 5", true},
        {"€10", true},
        {"$  5", false},  // at most one white-space character
        {"10 quid", true},
        {"20dollars", true},
        {"5 euros", true},
        // Words that only contain a money word.
        {"pins and needles", false},
        {"spin class", false},
        {"payday", false},
        {"banking hours", false},
        {"wirelessly", false},
        {"investments", false},
        {"", false},
        {"hi, we met at the allotment", false},
    };
    // The pound and euro signs are several bytes in UTF-8, so the text is decoded first.
    for (const Case& c : cases) EXPECT_EQ(scam_hints::looksRisky(QString::fromUtf8(c.text)), c.risky) << c.text;
}

}  // namespace
