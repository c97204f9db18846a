// An application state signed in to a scripted server, for the account screens that work on the active
// session: alice (user 1, this device 11), her chats put straight into the store, a navigator to show
// pages on, and the program's clock held by hand.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>

#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"

namespace test {

// The ask-text dialog on show (one that is closing may still exist).
inline QWidget* openAsk(QWidget* root) {
    for (QWidget* card : root->findChildren<QWidget*>(QStringLiteral("ask-text")))
        if (card->isVisible()) return card;
    return nullptr;
}
inline void answerAskIn(QWidget* found, const std::optional<QString>& text) {
    QPointer<QWidget> card(found);
    if (text) {
        if (auto* line = card->findChild<QLineEdit*>()) line->setText(*text);
        if (auto* box = card->findChild<QPlainTextEdit*>()) box->setPlainText(*text);
        card->findChild<QAbstractButton*>("ask-text-ok")->click();
    } else {
        card->findChild<QAbstractButton*>("ask-text-cancel")->click();
    }
    ASSERT_TRUE(waitUntil([&] { return card.isNull() || !card->isVisible(); }));
    screens::settle();
}

class SignedInTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        server.on("POST", "/api/v1/sync", Reply::json(Json{{"items", Json::array()}, {"events", Json::array()}}));
        device = std::make_unique<Device>(server.base());
        await(device->state->addFrom(Json{{"user", {{"id", 1}, {"username", "alice"}, {"display_name", "Alice"}}},
                                          {"device_id", kMyDevice},
                                          {"token", "token-1"}},
                                     server.base()));
        ASSERT_NE(device->state->session(), nullptr);
        session().setUser(Json{{"id", 1}, {"has_password", true}});
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        navigator.reset();
        hideToasts();
        device.reset();
    }

    AppState& state() { return *device->state; }
    Session& session() { return *device->state->session(); }
    // Puts chats into the store as the server would have listed them and reloads the session's list.
    void seedChats(const std::vector<Json>& chats) {
        for (const Json& chat : chats) await(session().store().putChat(chat["id"].get<qint64>(), chat));
        await(session().loadCachedChats());
    }
    template <class T = QWidget>
    T* find(const QString& name) {
        return navigator->findChild<T*>(name);
    }
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // The text of the label keyed name, or "" when there is none.
    QString labelText(const QString& name) {
        auto* label = find<QLabel>(name);
        return label ? label->text() : QString();
    }
    // Answers the open ask-text dialog with a text, or cancels it, and waits until it has gone.
    void answerAsk(const std::optional<QString>& text) {
        ASSERT_TRUE(waitUntil([&] { return openAsk(navigator.get()) != nullptr; }));
        answerAskIn(openAsk(navigator.get()), text);
    }
    QString toastText() {
        PopupBox* box = currentPopup();
        return box ? box->text() : QString();
    }

    static constexpr qint64 kMyDevice = 11;
    ScreenTime time;
    FakeServer server;
    std::unique_ptr<Device> device;
    std::unique_ptr<Navigator> navigator;
};

// Chat rows as the server lists them.
inline Json directChat(qint64 id, const QString& username, const QString& displayName = {}) {
    Json other{{"id", id * 100}, {"user_id", id * 100}, {"username", username}};
    other["display_name"] = displayName.isEmpty() ? Json() : Json(displayName);
    return Json{{"id", id}, {"type", "direct"}, {"member_count", 2}, {"other", other}};
}
inline Json groupChat(qint64 id, const QString& title) {
    return Json{{"id", id}, {"type", "group"}, {"title", title}, {"member_count", 3}};
}

}  // namespace test
