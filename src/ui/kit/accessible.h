// Accessibility helpers shared by the elements.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

// Screen readers read the widget as one image with this label and do not look inside it.
void markAsImage(QWidget* widget, const QString& label);

// Screen readers read the widget's accessible name out now, as an alert: for something that appears or
// changes without taking the focus (a toast, a banner, a status mark).
void announce(QWidget* widget);

// Every announcement as it is made, whether or not a screen reader is listening (Qt passes the alert on
// only while one is).
class Announcements : public QObject {
    Q_OBJECT
public:
    static Announcements& instance();

signals:
    void said(QWidget* widget, const QString& name);
};
