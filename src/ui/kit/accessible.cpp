/*
 * Presents marked widgets to screen readers as single images and sends announcements.
 * markAsImage() sets a property that imageFactory() looks for when Qt asks for a widget's
 * accessible interface. announce() sends the alert and emits the widget's name through the shared
 * Announcements object.
 */
#include "ui/kit/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

const char* const kImageProperty = "quilvaretImage";

class ImageAccessible : public QAccessibleWidget {
public:
    explicit ImageAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* imageFactory(const QString&, QObject* object) {
    if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->property(kImageProperty).toBool())
        return new ImageAccessible(widget);
    return nullptr;
}

}  // namespace

void markAsImage(QWidget* widget, const QString& label) {
    // The static runs its initialiser once, so the factory is installed a single time however many
    // widgets are marked.
    static const bool installed = [] {
        QAccessible::installFactory(imageFactory);
        return true;
    }();
    (void)installed;
    // Set before the name, because changing the name sends an accessibility event that can make Qt
    // build and cache the interface.
    widget->setProperty(kImageProperty, true);
    widget->setAccessibleName(label);
}

void announce(QWidget* widget) {
    if (!widget) return;
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    emit Announcements::instance().said(widget, widget->accessibleName());
}

Announcements& Announcements::instance() {
    static Announcements announcements;
    return announcements;
}
