// Opening links: the confirmation sheet with where the link goes and the look-alike warning, mail links
// with only their safe fields, the launch and its failure, and pictures of the sheet.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "support/fake_server.h"
#include "ui/chat/link_sheet.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

// The fixture swaps the shared link launcher for one that records each URL and answers with
// launchWorks, so no browser or mail app starts. A test calls openLink, lets the sheet appear with
// settle(), presses a button by its object name and then reads launched.
class LinkSheetTest : public ::testing::Test {
protected:
    std::unique_ptr<Navigator> navigator;
    QWidget* page = nullptr;
    QList<QUrl> launched;
    // Read at the moment of launch, not in SetUp, because the launcher captures this; a test can
    // change it any time before it presses the go button.
    bool launchWorks = true;

    void SetUp() override {
        buildTheme(false);
        navigator = std::make_unique<Navigator>();
        navigator->resize(900, 600);
        page = new QWidget;
        navigator->push(page, QStringLiteral("chat"));
        navigator->show();
        open_link::launcher() = [this](const QUrl& url) {
            launched << url;
            return launchWorks;
        };
    }
    void TearDown() override {
        hideToasts();
        navigator.reset();
        // The launcher holds a pointer to this fixture and outlives it, so it has to be cleared
        // here; a later call would otherwise write into a destroyed object.
        open_link::launcher() = nullptr;
    }

    // Looked up anew on each call and null when no sheet is open.
    LinkSheet* sheet() const { return navigator->findChild<LinkSheet*>(); }
    // A missing sheet, a missing label and an empty label all give an empty string, so an
    // isEmpty() check means something only next to a check that the sheet is there.
    QString textOf(const char* key) const {
        auto* label = sheet() ? sheet()->findChild<QLabel*>(QLatin1String(key)) : nullptr;
        return label ? label->text() : QString();
    }
    // Needs an open sheet, since sheet() is used without a null check. The ASSERT leaves only this
    // helper, not the calling test.
    void press(const char* key) {
        auto* button = sheet()->findChild<QPushButton*>(QLatin1String(key));
        ASSERT_TRUE(button);
        button->click();
        screens::settle();
    }
};

}  // namespace

TEST_F(LinkSheetTest, WebLinksShowWhereTheyGoAndOpenOnlyOnYes) {
    QCoro::Task<void> opening = open_link::openLink(page, nullptr, "https://paypa1.com/login");
    screens::settle();
    ASSERT_TRUE(sheet());
    EXPECT_EQ(textOf("open-link-title"), "Open paypa1.com?");
    EXPECT_EQ(textOf("open-link-note"), "It opens in your browser.");
    EXPECT_EQ(textOf("look-alike-warning"), "Careful: this isn't paypal.com. The address only looks like it.");
    press("open-link-cancel");
    EXPECT_TRUE(launched.isEmpty());

    QCoro::Task<void> again = open_link::openLink(page, nullptr, "www.abcde");
    screens::settle();
    EXPECT_EQ(textOf("open-link-title"), "Open www.abcde?");
    EXPECT_TRUE(textOf("look-alike-warning").isEmpty());
    press("open-link-go");
    // One launch in total, because the cancelled sheet before added none; launched[0] therefore
    // belongs to this second link.
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched[0].toString(), "https://www.abcde");
}

TEST_F(LinkSheetTest, MailLinksKeepOnlyTheirSafeFields) {
    // The upper-case scheme is still taken as mail and comes out in lower case. Of the two fields,
    // subject stays and attach is dropped, so the link can't name a local file for the email.
    QCoro::Task<void> opening =
        open_link::openLink(page, nullptr, "MAILTO:ann@paypa1.com?subject=Hi&attach=/home/ann/.ssh/id_ed25519");
    screens::settle();
    ASSERT_TRUE(sheet());
    EXPECT_EQ(textOf("open-link-title"), "Email ann@paypa1.com?");
    EXPECT_EQ(textOf("open-link-note"), "It opens in your email app.");
    EXPECT_TRUE(textOf("look-alike-warning").isEmpty());  // mail links are not checked
    press("open-link-go");
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched[0].toString(), "mailto:ann@paypa1.com?subject=Hi");
}

TEST_F(LinkSheetTest, NoAddressNoSheetAndAFailedLaunchIsToasted) {
    // None of these gives an address to open: a mail link without a domain, two schemes that are
    // neither web nor mail, a web link with no host, and empty text.
    for (const QString text : {"mailto:nobody", "ftp://files.example/x", "https:///path", "", "javascript:alert(1)"}) {
        QCoro::Task<void> opening = open_link::openLink(page, nullptr, text);
        screens::settle();
        EXPECT_FALSE(sheet()) << text.toStdString();
    }
    launchWorks = false;
    QCoro::Task<void> opening = open_link::openLink(page, nullptr, "https://example.org/");
    screens::settle();
    press("open-link-go");
    // The message may show in a popup or in a toast spot, and either will do. This check also
    // guards the next line, which uses the spot when there is no popup.
    ASSERT_TRUE(currentPopup() || ToastSpot::current());
    const QString shown = currentPopup() ? currentPopup()->text() : ToastSpot::current()->box()->text();
    EXPECT_EQ(shown, "Couldn't open the browser.");
}

TEST_F(LinkSheetTest, ReadersUnder18AreToldTheSiteKnows) {
    // contentFor builds the texts from a URL alone, so no sheet is opened here; the second
    // argument says whether the reader is under 18.
    EXPECT_EQ(LinkSheet::contentFor(QUrl("https://example.org"), true).note,
              "It opens in your browser. The site will know you visited.");
    // An international name is named in its encoded form.
    EXPECT_EQ(LinkSheet::contentFor(QUrl("https://pаypal.com/"), false).title, "Open xn--pypal-4ve.com?");
}

TEST_F(LinkSheetTest, Pictures) {
    QCoro::Task<void> warned = open_link::openLink(
        page, nullptr, "https://secure-login.paypa1.com/account/verify?session=8f2a9c41&return=%2Fsummary");
    screens::settle();
    ASSERT_TRUE(sheet());
    screens::save(navigator.get(), "chat-links-sheet-warning", QSize(1280, 800));
    press("open-link-cancel");

    QCoro::Task<void> mail = open_link::openLink(page, nullptr, "mailto:club@climbing.example?subject=Saturday");
    screens::settle();
    screens::save(navigator.get(), "chat-links-sheet-mail", QSize(1280, 800));
    press("open-link-cancel");
}
