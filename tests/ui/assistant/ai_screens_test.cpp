// The assistant's screens: answers drawn from their markdown (hostile text stays text), the chat page
// against a scripted server (consent once, the conversation sent whole, the allowance, failures, kept
// and burn chats), the assistant tab's kept chats, and one question put to the devserver's assistant;
// with pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QScrollArea>
#include <QTest>

#include "../chats/chats_fixture.h"
#include "core/chat/ai_chats.h"
#include "support/devserver_people.h"
#include "ui/assistant/ai_chat_screen.h"
#include "ui/assistant/ai_markdown_view.h"
#include "ui/assistant/ai_screen.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/drawn_text.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"

namespace {

using test::Reply;

// The routes the chat screen calls: the tests script a reply under each string and later count or
// read the requests recorded under the same one, so both places must use these constants.
const QString kModels = QStringLiteral("/api/v1/ai/models");
const QString kComplete = QStringLiteral("/api/v1/ai/complete");

// Holds at least one of each block the test looks for. Heading, paragraph, list and quote follow
// one another without a table, code block or rule between them, which is why they end up in a
// single text. The doubled backslash in the last table row is one backslash in the markdown, so
// the pipe after it belongs to the cell and doesn't start a third column.
const QString kRichAnswer = QStringLiteral(
    "## Planting garlic\n"
    "Plant cloves **pointy end up**, about `5 cm` deep. See [the guide](https://garden.example/garlic).\n"
    "- [x] Loosen the soil\n"
    "- [ ] Add compost\n"
    "  - well rotted\n"
    "> Garlic likes sun.\n"
    "\n"
    "| Variety | Weeks |\n"
    "|---|:-:|\n"
    "| Early Purple | 32 |\n"
    "| Solent Wight | 36 \\| 38 |\n"
    "\n"
    "```\n"
    "plant(cloves, depth = 5)\n"
    "```\n"
    "---\n"
    "<script>alert('x')</script> <b>not bold</b> &copy;");

// Gives the object names of the direct child widgets in the order Qt holds them, so a test can
// compare the sequence of blocks. Children that aren't widgets, such as a layout, drop out in the
// cast, and widgets nested deeper, such as the copy button of a code block, aren't listed.
QStringList partsOf(const AiMarkdown* answer) {
    QStringList names;
    for (QObject* child : answer->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) names.append(widget->objectName());
    return names;
}

// Sets the text in one go instead of key by key, so a line break inside a question isn't taken for
// the Return that sends it. The single key press at the end does the sending.
void typeAndEnter(ComposerField* field, const QString& text) {
    field->setFocus();
    field->setProgramText(text);
    QTest::keyClick(field, Qt::Key_Return);
}

}  // namespace

TEST(AiMarkdownView, AnAnswerIsDrawnAsItsBlocksAndHostileMarkupStaysText) {
    buildTheme(false);
    auto* answer = new AiMarkdown(kRichAnswer);
    // Table, code and rule each cut the flow: what stands before the table is one text, and the
    // markup after the rule starts a second one.
    EXPECT_EQ(partsOf(answer), (QStringList{"md-text", "md-table", "md-code", "md-rule", "md-text"}));

    const QList<DrawnText*> texts = answer->findChildren<DrawnText*>(QStringLiteral("md-text"));
    ASSERT_EQ(texts.size(), 2);
    // The drawn form has no markdown signs left. A link's address is written out after its label,
    // so the reader sees where it leads; task boxes become ☑ and ☐, the nested item is indented
    // under its own bullet and the quote gets a bar.
    EXPECT_EQ(texts[0]->text(), QStringLiteral("Planting garlic\nPlant cloves pointy end up, about 5 cm deep. See the "
                                               "guide (https://garden.example/garlic).\n☑  Loosen the soil\n☐  Add "
                                               "compost\n    ◦  well rotted\n▍ Garlic likes sun."));
    // Tags are neither dropped nor applied, and the entity isn't turned into its sign: the
    // characters come out just as they went in.
    EXPECT_EQ(texts[1]->text(), QStringLiteral("<script>alert('x')</script> <b>not bold</b> &copy;"));

    auto* table = answer->findChild<MdTable*>();
    // The header and two body rows; the line of dashes sets alignment and isn't counted as a row.
    ASSERT_EQ(table->cells().size(), 3);
    // Row 2, column 1 is the second cell of "Solent Wight", where the escaped pipe comes out as a
    // plain one.
    EXPECT_EQ(table->cells()[2][1]->text(), QStringLiteral("36 | 38"));
    EXPECT_EQ(answer->findChild<MdCode*>()->code(), QStringLiteral("plant(cloves, depth = 5)"));

    QWidget* page = screens::page({answer}, 560);
    const screens::Pair shots = screens::save(page, QStringLiteral("assistant-markdown-answer"), {600, 760});
    EXPECT_FALSE(shots.dark.isNull());

    // "Copy code" copies the code alone.
    auto* copy = answer->findChild<QAbstractButton*>(QStringLiteral("md-copy-code"));
    ASSERT_NE(copy, nullptr);
    // The clipboard is shared by the whole application, so it is emptied first; otherwise text
    // left by an earlier copy could satisfy the check.
    QApplication::clipboard()->clear();
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("plant(cloves, depth = 5)"));
    delete page;
}

TEST(AiMarkdownView, LongLinesWrapAndEmptyAnswersShowNothing) {
    buildTheme(false);
    // A null string must give no blocks at all, not one text block with nothing in it.
    AiMarkdown empty{QString()};
    EXPECT_TRUE(partsOf(&empty).isEmpty());

    // 2000 characters of short words followed by 3000 without a space, so the line has parts that
    // can break between words and one that has no such place.
    AiMarkdown wide(QStringLiteral("word ").repeated(400) + QStringLiteral("x").repeated(3000));
    auto* text = wide.findChild<DrawnText*>();
    ASSERT_NE(text, nullptr);
    // The width is chosen to hold all 5000 characters on one line as long as they average under 20
    // pixels. At 7 pixels each, for example, the text is 35,000 wide, which at 320 makes about 110
    // lines, far above the ten asked for.
    const int oneLine = text->heightForWidth(100'000);
    EXPECT_GT(text->heightForWidth(320), 10 * oneLine);

    // Selecting all and copying gives the text as it is drawn.
    AiMarkdown answer(QStringLiteral("**Bold** and _it_"));
    auto* drawn = answer.findChild<DrawnText*>();
    // The selection runs over the drawn text, so the asterisks and underscores of the source can't
    // turn up in it.
    drawn->selectAll();
    EXPECT_EQ(drawn->selectedText(), QStringLiteral("Bold and it"));
}

namespace {

// Each test starts with a server that lists two models and with no consent stored. A test that
// isn't about the consent dialog calls consentGiven() before it sends, and one that needs another
// model list scripts the route again before opening a screen.
class AiChatTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        // The first model has a name and a provider, the second just an id. The counts matter
        // later: 3 of 20 used is where the allowance starts before a question is sent.
        server.on("GET", kModels,
                  Reply::json(Json{{"models", Json::array({Json{{"id", "mini"}, {"name", "Mini"}, {"provider_label", "Groq"}},
                                                          Json{{"id", "large"}}})},
                                   {"notice", "Free for now."},
                                   {"used_today", 3},
                                   {"daily_limit", 20}}));
    }

    // Without a record the chat is new; with one it is reopened. Use the returned pointer while
    // the navigator stands: the tests reset the navigator to end a screen and then open another
    // instead of keeping the old pointer.
    AiChatScreen* openChat(bool burn, std::optional<Json> record = std::nullopt, QSize size = {480, 800}) {
        auto* screen = new AiChatScreen(session(), std::move(record), burn);
        showOnNavigator(screen, size);
        return screen;
    }
    // Searches the whole navigator, so it finds dialogs lying over the page as well as the page's
    // own parts. It gives null when nothing has the name, and also after the navigator was reset.
    template <class T = QWidget>
    T* find(const QString& name) const {
        return navigator ? navigator->findChild<T*>(name) : nullptr;
    }
    // Waits up to five seconds and then lets the screen settle, whether or not the condition was
    // met. The result is the one from before settling.
    bool until(const std::function<bool()>& condition) {
        const bool met = test::waitUntil(condition, 5000);
        screens::settle();
        return met;
    }
    // Clicks through the consent or delete dialog, then waits for it to go, so the next step
    // doesn't meet a dialog that is still closing. Both buttons leave together, which is why
    // "confirm-yes" is watched for a "no" too. An ASSERT failing in here ends this helper but not
    // the test that called it.
    void answer(bool yes) {
        ASSERT_TRUE(until([&] { return find("confirm-yes") && find("confirm-yes")->isVisible(); }));
        auto* button = find(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        ASSERT_TRUE(until([&] { return find("confirm-yes") == nullptr; }));
    }
    // Empty when nothing is stored under the name; the tests use that to tell "not written" from a
    // written value.
    std::optional<Json> meta(const char* name) { return test::await(session().store().meta(QString::fromLatin1(name))); }
    // Writes the same value that a "yes" in the dialog leaves behind, so a question goes out
    // without the dialog.
    void consentGiven() { test::await(session().store().setMeta(QString::fromLatin1(ai_chats::kConsentMeta), Json(true))); }
};

}  // namespace

TEST_F(AiChatTest, ConsentIsAskedOnceAndAKeptChatIsSavedWithItsAnswer) {
    server.on("POST", kComplete, Reply::json(Json{{"text", "**Four.**\n\n- two plus two\n- is four"}, {"label", "Mini · Groq"}}));
    AiChatScreen* screen = openChat(false);
    ASSERT_TRUE(until([&] { return screen->model().has_value(); }));
    // A new chat takes the first model of the server's list.
    EXPECT_EQ(screen->model(), QStringLiteral("mini"));
    // The label is built from the two fields of the list entry, "Mini" and "Groq", joined by a
    // dot.
    EXPECT_EQ(screen->field()->placeholderText(), QStringLiteral("Ask Mini · Groq"));
    auto* send = screen->findChild<RoundIconButton*>(QStringLiteral("ai-send"));
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->glyph(), Icon::Send) << "the send mark of a chat's composer";
    ASSERT_NE(find("ai-notice"), nullptr);
    screens::save(navigator.get(), QStringLiteral("assistant-chat-new"), {480, 800});

    // Declined: nothing is added or sent and the question stays in the field.
    typeAndEnter(screen->field(), QStringLiteral("What is 2+2?\nShow your working."));
    answer(false);
    // The dialog closes before the screen has finished with the refused question, so the checks
    // wait for busy() to end.
    ASSERT_TRUE(until([&] { return !screen->busy(); }));
    EXPECT_TRUE(screen->rows().isEmpty());
    EXPECT_EQ(server.count("POST", kComplete), 0);
    EXPECT_EQ(screen->field()->text(), QStringLiteral("What is 2+2?\nShow your working."));
    // A refusal isn't remembered, so the next try has to ask again.
    EXPECT_FALSE(meta(ai_chats::kConsentMeta).has_value());

    // Sends what the field still holds, which is the refused question.
    typeAndEnter(screen->field(), screen->field()->text());
    // Waits for the dialog here, ahead of answer(), so that it can be pictured while it is open.
    ASSERT_TRUE(until([&] { return find("confirm-yes") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("assistant-chat-consent"), {480, 800});
    answer(true);
    // Two rows: the question and its answer.
    ASSERT_TRUE(until([&] { return screen->rows().size() == 2 && !screen->busy(); }));
    EXPECT_EQ(meta(ai_chats::kConsentMeta), Json(true));
    const QList<test::Request> asked = server.requests("POST", kComplete);
    ASSERT_EQ(asked.size(), 1);
    // The body is compared as a whole, so any extra field would fail the test. The line break
    // inside the question must arrive too.
    EXPECT_EQ(asked[0].json(), (Json{{"model", "mini"},
                                     {"messages", Json::array({Json{{"role", "user"}, {"content", "What is 2+2?\nShow your working."}}})}}));
    EXPECT_TRUE(screen->field()->text().isEmpty());
    // No count in the answer: one more used.
    auto* allowance = find("ai-allowance");
    ASSERT_NE(allowance, nullptr);
    // The list said 3 used, and this answer makes it 4: 4 of 20 is 20%.
    EXPECT_EQ(allowance->toolTip(), QStringLiteral("20% of today's free messages used. Resets at midnight UTC."));
    // The notice belongs to the empty chat and gives way once there are rows.
    EXPECT_EQ(find("ai-notice"), nullptr);
    ASSERT_NE(find("ai-label"), nullptr);
    auto* answerText = find<AiMarkdown>("ai-markdown");
    ASSERT_NE(answerText, nullptr);
    // What a screen reader gets is the plain form too: no asterisks, and bullets in place of the
    // dashes.
    EXPECT_EQ(answerText->accessibleName(), QStringLiteral("Answer: Four.\n\n• two plus two\n• is four"));

    // Copy gives the plain form, not the markdown.
    QApplication::clipboard()->clear();
    // The number in the name is the row's place in rows(): 0 is the question, 1 the answer.
    find<QAbstractButton>("ai-copy-1")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Four.\n\n• two plus two\n• is four"));
    screens::save(navigator.get(), QStringLiteral("assistant-chat-answered"), {480, 800});

    // The record is waited for by itself, since rows on the screen don't yet prove that the store
    // has been written.
    ASSERT_TRUE(until([&] { return meta(ai_chats::kChatsMeta).has_value(); }));
    const QList<Json> kept = ai_chats::listFrom(meta(ai_chats::kChatsMeta));
    ASSERT_EQ(kept.size(), 1);
    // The title is the question's first line, without "Show your working.". The messages are the
    // screen's rows as they stand, so whatever a row carries besides its text is kept with it.
    EXPECT_EQ(kept[0].dump(), Json({{"id", screen->chatId().toStdString()},
                                    {"title", "What is 2+2?"},
                                    {"model", "mini"},
                                    {"model_label", "Mini · Groq"},
                                    {"messages", Json::array({screen->rows()[0], screen->rows()[1]})}})
                                  .dump());

    // A second question sends the whole conversation and replaces the record, keeping its id.
    server.on("POST", kComplete, Reply::json(Json{{"text", "Five."}, {"used", 25}, {"limit", 20}}));
    typeAndEnter(screen->field(), QStringLiteral("And 2+3?"));
    ASSERT_TRUE(until([&] { return screen->rows().size() == 4 && !screen->busy(); }));
    // The first question, its answer and the new question.
    EXPECT_EQ(server.requests("POST", kComplete).last().json().at("messages").size(), 3u);
    // This reply brings its own count, which replaces the one kept by adding. 25 of 20 would be
    // 125%, but the display stops at 100%.
    EXPECT_EQ(find("ai-allowance")->toolTip(), QStringLiteral("100% of today's free messages used. Resets at midnight UTC."));
    const QList<Json> again = ai_chats::listFrom(meta(ai_chats::kChatsMeta));
    // Still one entry: the longer conversation took the place of the shorter one and now has four
    // messages.
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0].at("messages").size(), 4u);
    screens::save(navigator.get(), QStringLiteral("assistant-chat-limit"), {480, 800});
}

TEST_F(AiChatTest, AFailedQuestionStaysWithItsErrorAndLeavesNoRecord) {
    consentGiven();
    server.on("POST", kComplete, Reply::json(Json{{"error", "The AI is busy. Try again in a minute."}}, 503));
    AiChatScreen* screen = openChat(false);
    ASSERT_TRUE(until([&] { return screen->model().has_value(); }));
    typeAndEnter(screen->field(), QStringLiteral("Hello?"));
    ASSERT_TRUE(until([&] { return screen->rows().size() == 2 && !screen->busy(); }));
    // The failure takes the row where the answer would stand, marked by its role. The next check
    // asks for some text there, not for the server's wording.
    EXPECT_EQ(json::string(screen->rows()[1], "role"), QStringLiteral("error"));
    EXPECT_FALSE(json::string(screen->rows()[1], "content").isEmpty());
    // Without an answer the chat isn't kept, although its question stays on the screen.
    EXPECT_FALSE(meta(ai_chats::kChatsMeta).has_value());
    screens::save(navigator.get(), QStringLiteral("assistant-chat-failed"), {480, 800});
}

TEST_F(AiChatTest, WithoutModelsTheNoticeSaysWhyAndSendDoesNothing) {
    consentGiven();
    // Replaces the list scripted in SetUp(), and must do so before the screen opens and asks for
    // it.
    server.on("GET", kModels, Reply::json(Json{{"error", "The assistant is off on this server."}}, 404));
    AiChatScreen* screen = openChat(false);
    ASSERT_TRUE(until([&] { return find("ai-notice") != nullptr; }));
    EXPECT_EQ(find("ai-model"), nullptr);
    typeAndEnter(screen->field(), QStringLiteral("Anyone there?"));
    // Nothing is expected to happen, so there is no condition to wait for; settling gives a
    // wrongly sent question time to show itself.
    screens::settle();
    EXPECT_TRUE(screen->rows().isEmpty());
    EXPECT_EQ(server.count("POST", kComplete), 0);
    screens::save(navigator.get(), QStringLiteral("assistant-chat-unavailable"), {480, 800});
}

TEST_F(AiChatTest, ABurnChatIsNeverStoredAndAReopenedChatKeepsItsIdAndModel) {
    consentGiven();
    // The list never arrives, which holds the screen in its loading state for the picture and
    // leaves model() empty.
    server.on("GET", kModels, Reply::hang());
    server.on("POST", kComplete, Reply::json(Json{{"text", "Noted."}}));
    AiChatScreen* burn = openChat(true);
    ASSERT_NE(find("ai-loading"), nullptr);
    screens::save(navigator.get(), QStringLiteral("assistant-chat-loading"), {480, 800});
    EXPECT_EQ(burn->model(), std::nullopt);
    navigator.reset();

    // A reopened chat whose model the server no longer lists can still ask.
    const Json record{{"id", "1700000000000000"}, {"title", "Old"}, {"model", "retired"}, {"model_label", "Retired"},
                      {"messages", Json::array({Json{{"role", "user"}, {"content", "Old"}},
                                                Json{{"role", "assistant"}, {"content", "Answer"}, {"label", nullptr}}})}};
    // The model list still hangs here, so the model can come from nowhere but the record.
    AiChatScreen* reopened = openChat(false, record);
    EXPECT_EQ(reopened->chatId(), QStringLiteral("1700000000000000"));
    // The record's answer has a null label, and a null label draws no label widget.
    EXPECT_EQ(find("ai-label"), nullptr);
    typeAndEnter(reopened->field(), QStringLiteral("New"));
    // Two rows from the record plus the new question and its answer.
    ASSERT_TRUE(until([&] { return reopened->rows().size() == 4; }));
    EXPECT_EQ(server.requests("POST", kComplete).last().json().at("model"), "retired");
    ASSERT_TRUE(until([&] { return meta(ai_chats::kChatsMeta).has_value(); }));
    EXPECT_EQ(ai_chats::listFrom(meta(ai_chats::kChatsMeta))[0].at("id"), "1700000000000000");
    navigator.reset();

    // Clears the record the reopened chat has just saved; otherwise the last check would find that
    // one and say nothing about the burn chat.
    test::await(session().store().setMeta(QString::fromLatin1(ai_chats::kChatsMeta), Json(nullptr)));
    server.on("GET", kModels, Reply::json(Json{{"models", Json::array({Json{{"id", "mini"}}})}}));
    burn = openChat(true);
    ASSERT_TRUE(until([&] { return burn->model().has_value(); }));
    typeAndEnter(burn->field(), QStringLiteral("Forget this"));
    ASSERT_TRUE(until([&] { return burn->rows().size() == 2 && !burn->busy(); }));
    // Neither the list nor the answer gives a limit, so there is no share to show and the
    // allowance is left out.
    EXPECT_EQ(find("ai-allowance"), nullptr);
    screens::save(navigator.get(), QStringLiteral("assistant-chat-burn"), {480, 800});
    EXPECT_FALSE(meta(ai_chats::kChatsMeta).has_value());
}

TEST_F(AiChatTest, TheTabListsKeptChatsNewestFirstAndDeletesThem) {
    auto* tab = new AiScreen(*state);
    showOnNavigator(tab, {480, 800});
    ASSERT_TRUE(until([&] { return find("ai-tab-none") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("assistant-tab-empty"), {480, 800});

    // Oldest first, the order in which they are stored. The second has no title and no model
    // label, the third no model at all, to show what the tab puts in their place.
    QList<Json> records{
        Json{{"id", "1"}, {"title", "Garlic planting"}, {"model", "mini"}, {"model_label", "Mini · Groq"}, {"messages", Json::array()}},
        Json{{"id", "2"}, {"model", "large"}, {"messages", Json::array()}},
        Json{{"id", "3"}, {"title", "A very long question about the allotment rota and who waters the beans"},
             {"messages", Json::array()}},
    };
    // Written straight to the store while the tab is already open, so load() is awaited next to
    // bring them in.
    test::await(ai_chats::store(session().store(), records));
    test::await(tab->load());
    screens::settle();
    QStringList titles;
    for (auto* title : navigator->findChildren<ElidedLabel*>(QStringLiteral("ai-kept-title"))) titles << title->full();
    // The stored order reversed, with "AI chat" standing in for the missing title. full() gives
    // the whole title even where the row cuts it short.
    EXPECT_EQ(titles, (QStringList{"A very long question about the allotment rota and who waters the beans", "AI chat",
                                   "Garlic planting"}));
    QStringList models;
    for (auto* model : navigator->findChildren<ElidedLabel*>(QStringLiteral("ai-kept-model"))) models << model->full();
    // Two labels for three chats: chat 2 falls back to its model id, and chat 3 has no model, so
    // it gets no label.
    EXPECT_EQ(models, (QStringList{"large", "Mini · Groq"}));
    screens::save(navigator.get(), QStringLiteral("assistant-tab-chats"), {480, 800});

    // Reopening one and getting an answer moves it to the top.
    consentGiven();
    server.on("POST", kComplete, Reply::json(Json{{"text", "Mid October."}}));
    QTest::mouseClick(find<QAbstractButton>("ai-kept-1"), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return find<AiChatScreen>("ai-chat") != nullptr; }));
    auto* chat = find<AiChatScreen>("ai-chat");
    ASSERT_TRUE(until([&] { return chat->model().has_value(); }));
    typeAndEnter(chat->field(), QStringLiteral("When?"));
    // This record had no messages, so the new question and answer are the only rows.
    ASSERT_TRUE(until([&] { return chat->rows().size() == 2 && !chat->busy(); }));
    navigator->pop();
    // The list is held oldest first, so its last entry is the tab's top row. Chat 1 began as the
    // first entry and has to end up last.
    ASSERT_TRUE(until([&] { return tab->chats().size() == 3 && json::string(tab->chats().last(), "id") == u"1"; }));

    for (const QString& id : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}) {
        auto* row = find(QStringLiteral("ai-kept-") + id);
        ASSERT_NE(row, nullptr);
        // The delete buttons all have the same name, so the search starts from the row of the chat
        // meant.
        row->findChild<QAbstractButton*>(QStringLiteral("ai-kept-delete"))->click();
        answer(true);
        ASSERT_TRUE(until([&] { return find(QStringLiteral("ai-kept-") + id) == nullptr; }));
    }
    EXPECT_NE(find("ai-tab-none"), nullptr);
    // The list is stored as text: this is a JSON string holding two brackets, not an empty array.
    // Deleting the last chat leaves it there instead of removing the entry.
    EXPECT_EQ(meta(ai_chats::kChatsMeta), Json("[]"));
}

namespace {

// Adds nothing to its base; it gives the test below a suite name of its own.
class AiDevServerTest : public test::DevServerPeopleTest {};

}  // namespace

TEST_F(AiDevServerTest, AQuestionGoesToTheServersAssistantAndItsAnswerShows) {
    buildTheme(false);
    test::Side ann;
    addPerson(ann, "ann");
    openSession(ann);
    // Consent is stored up front, as no one answers a dialog in this test.
    test::await(ann.session->store().setMeta(QString::fromLatin1(ai_chats::kConsentMeta), Json(true)));
    Navigator navigator;
    auto* screen = new AiChatScreen(*ann.session, std::nullopt, false);
    navigator.push(screen, QStringLiteral("ai"));
    navigator.resize(480, 800);
    navigator.show();
    ASSERT_TRUE(test::waitUntil([&] { return screen->model().has_value(); }));
    typeAndEnter(screen->field(), QStringLiteral("Which beans grow fastest?"));
    ASSERT_TRUE(test::waitUntil([&] { return screen->rows().size() == 2 && !screen->busy(); }));
    // The devserver's reply repeats the question, so this shows that the text reached it and that
    // its answer came back.
    EXPECT_EQ(json::string(screen->rows()[1], "content"), QStringLiteral("You asked: Which beans grow fastest?"));
    EXPECT_EQ(json::string(screen->rows()[1], "label"), QStringLiteral("Dev mini"));
    closeSide(ann);
}
