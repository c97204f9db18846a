// The content of a live card in the chat (a poll, an event), made anew at each build in a body of its own
// under the card's outer layout.
#pragma once

#include <QVBoxLayout>
#include <QWidget>

// Replaces the card's body with an empty one and gives its column (2 px above and below, the spacing
// between rows). The old body is deleted later: its own button may be what asked for the build.
inline QVBoxLayout* freshCardBody(QWidget* card, QVBoxLayout* outer, QWidget*& body, int spacing) {
    if (body) {
        outer->removeWidget(body);
        body->hide();
        body->deleteLater();
    }
    body = new QWidget(card);
    outer->addWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(spacing);
    return column;
}
