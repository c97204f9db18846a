// Test doubles of the desktop: a runner channel with scripted answers that records every call, and a tray
// that records what it is given and can be made to fail or to hang on removal.
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QVariant>
#include <stdexcept>

#include "core/base/completer.h"
#include "platform/desktop_channel.h"
#include "platform/tray_host.h"

namespace test {

class FakeDesktopChannel : public DesktopChannel {
public:
    QMap<QString, QVariant> answers;  // by method; a missing method answers none
    QStringList failing;              // methods that fail
    QList<QPair<QString, QVariant>> calls;

    QCoro::Task<QVariant> invoke(QString method, QVariant arguments) override {
        calls.append({method, arguments});
        if (failing.contains(method)) throw std::runtime_error("no such method");
        QVariant answer = answers.value(method);
        co_return answer;
    }
    // A call of the runner into the program.
    void send(const QString& method, const QVariant& argument) { deliver(method, argument); }
    int count(const QString& method) const {
        int n = 0;
        for (const auto& call : calls) n += call.first == method;
        return n;
    }
};

class FakeTray : public TrayHost {
public:
    QStringList icons;
    QStringList tips;
    QList<TrayMenuItem> menu;
    bool failIcon = false;
    bool failMenu = false;
    bool hangRemoval = false;
    int removals = 0;
    int popUps = 0;
    Completer<void> removal;

    QCoro::Task<void> setIcon(QString icoPath) override {
        if (failIcon) throw std::runtime_error("icon refused");
        icons.append(icoPath);
        co_return;
    }
    QCoro::Task<void> setToolTip(QString text) override {
        tips.append(text);
        co_return;
    }
    QCoro::Task<void> setMenu(QList<TrayMenuItem> items) override {
        if (failMenu) throw std::runtime_error("menu refused");
        menu = items;
        co_return;
    }
    void popUpMenu() override { ++popUps; }
    QCoro::Task<void> remove() override {
        ++removals;
        if (hangRemoval) co_await removal;
    }
    void event(TrayEvent event, const QString& key = {}) { deliver(event, key); }
};

}  // namespace test
