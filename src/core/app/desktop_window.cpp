#include "core/app/desktop_window.h"

#include <QVariantMap>
#include <exception>

#include "core/base/console.h"
#include "core/notify/notifier.h"

namespace {

// Only a real boolean counts; none and other types do not.
std::optional<bool> boolOf(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    return std::nullopt;
}

// The arguments of a method that takes none.
const QVariant kNone;

}  // namespace

void DesktopWindow::setChannel(std::shared_ptr<DesktopChannel> channel) { channel_ = std::move(channel); }

DesktopWindowSignals& DesktopWindow::notifier() {
    static DesktopWindowSignals instance;
    return instance;
}

QCoro::Task<QVariant> DesktopWindow::ask(QString method, QVariant arguments) {
    const std::shared_ptr<DesktopChannel> channel = channel_;
    QString failure;
    try {
        if (!channel) throw std::runtime_error("no desktop runner");
        QVariant answer = co_await channel->invoke(method, arguments);
        co_return answer;
    } catch (const std::exception& error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    consoleLine("desktop window", failure);
    co_return QVariant();
}

void DesktopWindow::setHidden(bool hidden) {
    if (hidden == hiddenNow_) return;
    hiddenNow_ = hidden;
    if (hidden) Notifier::setInFront(false);
    emit notifier().hiddenChanged(hidden);
}

QCoro::Task<void> DesktopWindow::init() {
    if (channel_) {
        channel_->setHandler([](const QString& method, const QVariant& argument) {
            if (method == QLatin1String("visible")) setHidden(boolOf(argument) != true);
        });
    }
    const QString method = QStringLiteral("state");
    const QVariant answer = co_await ask(method, kNone);
    if (answer.typeId() != QMetaType::QVariantMap) co_return;
    const QVariantMap state = answer.toMap();
    keepRunning_ = boolOf(state.value(QStringLiteral("keepRunning"))) != false;
    startWithWindows_ = boolOf(state.value(QStringLiteral("startWithWindows"))) == true;
    setHidden(boolOf(state.value(QStringLiteral("visible"))) == false);
}

QCoro::Task<void> DesktopWindow::show() {
    const QString method = QStringLiteral("show");
    co_await ask(method, kNone);
    setHidden(false);
}

QCoro::Task<void> DesktopWindow::attention() {
    const QVariantMap arguments{{QStringLiteral("attention"), true}};
    const QString method = QStringLiteral("show");
    co_await ask(method, arguments);
    setHidden(false);
}

QCoro::Task<void> DesktopWindow::quit() {
    const QString method = QStringLiteral("quit");
    co_await ask(method, kNone);
}

QCoro::Task<void> DesktopWindow::overlay(std::optional<QString> path, QString label, int count) {
    const QVariantMap arguments{{QStringLiteral("path"), path ? QVariant(*path) : QVariant()},
                                {QStringLiteral("label"), label},
                                {QStringLiteral("count"), count}};
    const QString method = QStringLiteral("overlay");
    co_await ask(method, arguments);
}

QCoro::Task<void> DesktopWindow::setKeepRunning(bool on) {
    keepRunning_ = on;
    const QVariantMap arguments{{QStringLiteral("on"), on}};
    const QString method = QStringLiteral("setKeepRunning");
    co_await ask(method, arguments);
}

QCoro::Task<void> DesktopWindow::setStartWithWindows(bool on) {
    startWithWindows_ = on;
    const QVariantMap arguments{{QStringLiteral("on"), on}};
    const QString method = QStringLiteral("setStartWithWindows");
    co_await ask(method, arguments);
}

QCoro::Task<QStringList> DesktopWindow::clipboardFiles() {
    const QString method = QStringLiteral("clipboardFiles");
    const QVariant answer = co_await ask(method, kNone);
    QStringList files;
    if (answer.typeId() != QMetaType::QVariantList && answer.typeId() != QMetaType::QStringList) co_return files;
    for (const QVariant& item : answer.toList())
        if (item.typeId() == QMetaType::QString && !item.toString().isEmpty()) files.append(item.toString());
    co_return files;
}

QCoro::Task<std::optional<QByteArray>> DesktopWindow::clipboardImage() {
    const QString method = QStringLiteral("clipboardImage");
    const QVariant answer = co_await ask(method, kNone);
    std::optional<QByteArray> picture;
    if (answer.typeId() == QMetaType::QByteArray && !answer.toByteArray().isEmpty()) picture = answer.toByteArray();
    co_return picture;
}

void DesktopWindow::lifecycle(const QString& state) {
    if (state == QLatin1String("resumed")) setHidden(false);
}

void DesktopWindow::resetForTests() {
    if (channel_) channel_->setHandler(nullptr);
    channel_.reset();
    keepRunning_ = true;
    startWithWindows_ = false;
    hiddenNow_ = false;
}
