// Finding and tapping what is on show under a page stack: a page that is closing, or one under the top
// page, may still hold a widget of the same key, hidden.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "ui/screens.h"

namespace test {

template <class T = QWidget>
T* shownIn(const QWidget* root, const QString& name) {
    for (T* found : root->findChildren<T*>(name))
        if (found->isVisible()) return found;
    return nullptr;
}

// Waits for the button keyed name to show, taps it and lets the screen settle.
inline void tapShown(const QWidget* root, const QString& name, int timeoutMs = 5000) {
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (button = shownIn<QAbstractButton>(root, name)) != nullptr; }, timeoutMs))
        << name.toStdString();
    screens::settle();
    button->click();
    screens::settle();
}

}  // namespace test
