#include "road_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <stdexcept>
#include <unistd.h>
#include <deque>
#include <functional>
#include <optional>

#include "../support/leak_suppressions.h"
#include "platform/audio_capture.h"
#include "platform/rtc/media.h"
#include "ui/calls/video_view.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_view.h"

namespace road_driver {

namespace {

constexpr int kTick = 20;             // ms between looks while a step waits
constexpr int kDefaultTimeout = 15000;

// What a step looks for.
struct Query {
    QString name;
    QString text;
    QString in;

    QString describe() const {
        QStringList parts;
        if (!name.isEmpty()) parts << QStringLiteral("name=") + name;
        if (!text.isEmpty()) parts << QStringLiteral("text=\"") + text + u'"';
        if (!in.isEmpty()) parts << QStringLiteral("in=") + in;
        return parts.join(u' ');
    }
};

// A place to act on: a widget, and the part of it a person would point at (a list row, a bubble).
struct Hit {
    QPointer<QWidget> widget;
    QRect area;
    QPointer<QAction> action;
    // Brings the place into view first (a row scrolled away); may move `area`.
    std::function<void(Hit&)> reveal;
};

bool shown(const QWidget* widget) {
    return widget->isVisible() && widget->window()->isVisible() && widget->width() > 0 && widget->height() > 0;
}

// The texts a person (or a screen reader) meets on the widget itself.
QStringList textsOf(const QWidget* widget) {
    QStringList texts;
    if (!widget->accessibleName().isEmpty()) texts << widget->accessibleName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) texts << label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) texts << button->text();
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) texts << line->text();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) texts << plain->toPlainText();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) texts << rich->toPlainText();
    return texts;
}

bool anyContains(const QStringList& texts, const QString& text) {
    for (const QString& one : texts)
        if (one.contains(text)) return true;
    return false;
}

// The rows of the message list that are laid out now, with the text read out for each and its bubble.
void messageRows(MessageListView* view, const QString& text, QList<Hit>& hits) {
    MessageListModel* model = view->model();
    if (!model) return;
    ChatScreen* screen = nullptr;
    for (QWidget* up = view->parentWidget(); up && !screen; up = up->parentWidget()) screen = qobject_cast<ChatScreen*>(up);
    for (int index = 0; index < view->laidOutCount(); ++index) {
        const int row = view->laidOutRow(index);
        if (row < 0 || !view->delegate().label(*model, row).contains(text)) continue;
        QRect area = view->rowRect(row);
        if (screen) area = BubblePainter::frameRect(screen->bubbleRowAt(row), area).toRect();
        hits.append({view->viewport(), area, nullptr, nullptr});
    }
}

// The rows of an item view whose shown or read-out text has the text.
void itemRows(QAbstractItemView* view, const QString& text, QList<Hit>& hits) {
    QAbstractItemModel* model = view->model();
    if (!model) return;
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        const QStringList texts{index.data(Qt::DisplayRole).toString(), index.data(Qt::AccessibleTextRole).toString()};
        if (!anyContains(texts, text)) continue;
        QPersistentModelIndex kept(index);
        QPointer<QAbstractItemView> guard(view);
        hits.append({view->viewport(), view->visualRect(index), nullptr, [guard, kept](Hit& hit) {
                         if (!guard || !kept.isValid()) return;
                         guard->scrollTo(kept);
                         hit.area = guard->visualRect(kept);
                     }});
    }
}

void visit(QWidget* widget, const Query& query, QList<Hit>& hits) {
    if (!shown(widget)) return;
    const bool named = query.name.isEmpty() || widget->objectName() == query.name;
    if (named) {
        if (query.text.isEmpty() || anyContains(textsOf(widget), query.text)) hits.append({widget, widget->rect(), nullptr, nullptr});
        if (!query.text.isEmpty()) {
            if (auto* messages = qobject_cast<MessageListView*>(widget)) messageRows(messages, query.text, hits);
            if (auto* items = qobject_cast<QAbstractItemView*>(widget)) itemRows(items, query.text, hits);
        }
        if (query.text.isEmpty() && !query.name.isEmpty())
            for (QAction* action : widget->actions())
                if (action->objectName() == query.name && action->isVisible()) hits.append({widget, {}, action, nullptr});
    }
    // Later children (overlays, pages pushed last) first; a parent before its children.
    const QObjectList children = widget->children();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if (auto* child = qobject_cast<QWidget*>(*it); child && !child->isWindow()) visit(child, query, hits);
}

QList<QWidget*> windows() {
    QList<QWidget*> list;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (shown(top)) list.prepend(top);
    return list;
}

QList<Hit> find(const Query& query) {
    QList<Hit> hits;
    QList<QWidget*> scopes;
    for (QWidget* top : windows()) {
        if (query.in.isEmpty()) {
            scopes << top;
            continue;
        }
        if (top->objectName() == query.in) scopes << top;
        const QList<QWidget*> inner = top->findChildren<QWidget*>(query.in);
        for (auto it = inner.crbegin(); it != inner.crend(); ++it)
            if (shown(*it)) scopes << *it;
    }
    for (QWidget* scope : scopes) visit(scope, query, hits);
    return hits;
}

// The shown widgets with names, for a step that failed.
QString namesShown() {
    QStringList names;
    for (QWidget* top : windows()) {
        if (!top->objectName().isEmpty()) names << top->objectName();
        for (QWidget* widget : top->findChildren<QWidget*>())
            if (shown(widget) && !widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_")))
                names << widget->objectName();
    }
    names.removeDuplicates();
    if (names.size() > 150) names = names.mid(0, 150);
    return names.join(u' ');
}

QWidget* editorIn(QWidget* widget) {
    auto editable = [](QWidget* candidate) {
        return qobject_cast<QLineEdit*>(candidate) || qobject_cast<QPlainTextEdit*>(candidate) ||
               qobject_cast<QTextEdit*>(candidate);
    };
    if (editable(widget)) return widget;
    for (QWidget* child : widget->findChildren<QWidget*>())
        if (editable(child) && shown(child)) return child;
    return nullptr;
}

// Scroll areas around the widget scroll it into view, as a person scrolls to a button below the fold.
void bringIntoView(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(up); scroll && scroll->widget() && scroll->widget()->isAncestorOf(widget)) {
            scroll->ensureWidgetVisible(widget, 8, 8);
            break;
        }
}

// Pending layouts and paints now, so places and pictures are current. Nothing else runs here: a queued
// call could open a modal dialog in the middle of a step.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

QImage grabScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

// The program's window has the keyboard, as a person's has while they use it (a virtual X server has no
// window manager to give it): screens that hide their content from screenshots while the program is in
// the background show it then.
void keepInFront() {
    if (QApplication::activeWindow() || QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->windowType() == Qt::Window) {
            top->activateWindow();
            return;
        }
}

// How long ago this process started, in ms (-1 when the system does not say).
qint64 uptimeMs() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly)) return -1;
    // The start time is the 22nd field, counted after the command name's closing parenthesis.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const long ticks = sysconf(_SC_CLK_TCK);
    if (fields.size() < 20 || ticks <= 0) return -1;
    const double started = fields[19].toDouble() / double(ticks);
    const double now = uptime.readAll().split(' ').value(0).toDouble();
    return qint64((now - started) * 1000);
}

// A "VmRSS:"-like line of /proc/self/status in KiB, or -1.
qint64 statusKiB(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The file names of the shared libraries mapped into the program, each once, in the order first mapped.
QJsonArray mappedLibraries() {
    QJsonArray names;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return names;
    QStringList seen;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0) continue;
        const QString name = QFileInfo(QString::fromLocal8Bit(line.mid(slash).trimmed())).fileName();
        if (!name.contains(QLatin1String(".so")) || seen.contains(name)) continue;
        seen << name;
        names.append(name);
    }
    return names;
}

// The outcome of one look: not yet (nothing), done (an answer), and what to do once answered.
struct Outcome {
    QJsonObject answer;
    std::function<void()> then;
};

class Driver : public QObject {
public:
    explicit Driver(QLocalSocket* socket) : m_socket(socket) {
        m_socket->setParent(this);
        connect(m_socket, &QLocalSocket::readyRead, this, &Driver::read);
        connect(m_socket, &QLocalSocket::disconnected, this, [] {
            std::fprintf(stderr, "road driver: the test went away\n");
            QCoreApplication::exit(3);
        });
        m_tick.setInterval(kTick);
        connect(&m_tick, &QTimer::timeout, this, &Driver::step);
        m_tick.start();
    }
    ~Driver() override { m_socket->disconnect(this); }

private:
    struct Step {
        QJsonObject command;
        QDeadlineTimer deadline;
        // The "shot" step's last picture and when it was taken; the "video" step's last frame and how
        // often a new one differed from it.
        QImage last;
        QElapsedTimer still;
        int changes = 0;
    };

    void read() {
        while (m_socket->canReadLine()) {
            const QByteArray line = m_socket->readLine().trimmed();
            if (line.isEmpty()) continue;
            m_queue.push_back(QJsonDocument::fromJson(line).object());
        }
        QTimer::singleShot(0, this, &Driver::step);
    }

    void answer(QJsonObject object) {
        object.insert(QStringLiteral("uptime_ms"), uptimeMs());
        m_socket->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
        m_socket->flush();
    }

    // Takes the next look at the current step. Re-entered from nested event loops (a modal file dialog
    // opened by a click), where the next steps go on.
    void step() {
        if (m_stepping) return;
        m_stepping = true;
        if (!m_current && !m_queue.empty()) {
            Step next;
            next.command = m_queue.front();
            m_queue.pop_front();
            const int timeout = next.command.value(QStringLiteral("timeout")).toInt(kDefaultTimeout);
            next.deadline = QDeadlineTimer(timeout);
            m_current = next;
        }
        std::optional<Outcome> outcome;
        if (m_current) {
            keepInFront();
            settle();
            outcome = attempt(*m_current);
            if (!outcome && m_current->deadline.hasExpired()) {
                const Query query = queryOf(m_current->command);
                outcome = Outcome{{{"ok", false},
                                   {"error", QStringLiteral("timed out: ") + m_current->command.value("do").toString() +
                                                 u' ' + query.describe() + QStringLiteral("; shown: ") + namesShown()}},
                                  nullptr};
            }
        }
        if (outcome) m_current.reset();
        m_stepping = false;
        if (!outcome) return;
        // Answered before acting: an action that opens a modal dialog runs a nested event loop in which
        // the next steps are taken.
        answer(outcome->answer);
        if (outcome->then) outcome->then();
        if (!m_queue.empty()) QTimer::singleShot(0, this, &Driver::step);
    }

    // What the step looks for; the text of "type" is what it types.
    static Query queryOf(const QJsonObject& command) {
        const bool typing = command.value("do").toString() == u"type";
        return {command.value("name").toString(), typing ? QString() : command.value("text").toString(),
                command.value("in").toString()};
    }

    static Outcome ok(std::function<void()> then = nullptr) { return {{{"ok", true}}, std::move(then)}; }
    static Outcome failed(const QString& why) { return {{{"ok", false}, {"error", why}}, nullptr}; }

    std::optional<Outcome> attempt(Step& step) {
        const QJsonObject& command = step.command;
        const QString what = command.value("do").toString();
        const Query query = queryOf(command);
        if (what == u"wait") {
            const QList<Hit> hits = find(query);
            if (hits.isEmpty()) return std::nullopt;
            // "painted": the match's window is painted before the answer, so that its time includes a paint.
            if (command.value("painted").toBool() && hits.front().widget) hits.front().widget->window()->repaint();
            return ok();
        }
        if (what == u"memory") {
            const struct mallinfo2 heap = mallinfo2();
            QJsonObject answer{{"ok", true},
                               {"rss_kib", statusKiB("VmRSS:")},
                               {"anon_kib", statusKiB("RssAnon:")},
                               {"file_kib", statusKiB("RssFile:")},
                               {"heap_used_kib", qint64(heap.uordblks / 1024)},
                               {"heap_free_kib", qint64(heap.fordblks / 1024)}};
            return Outcome{answer, nullptr};
        }
        if (what == u"libraries") return Outcome{QJsonObject{{"ok", true}, {"libraries", mappedLibraries()}}, nullptr};
        if (what == u"front") {
            if (!QApplication::activeWindow()) return std::nullopt;
            return ok();
        }
        if (what == u"gone") {
            if (!find(query).isEmpty()) return std::nullopt;
            return ok();
        }
        if (what == u"click") {
            const QList<Hit> hits = find(query);
            for (Hit hit : hits) {
                if (hit.action) {
                    if (!hit.action->isEnabled()) continue;
                    QPointer<QAction> action = hit.action;
                    return ok([action] {
                        if (action) action->trigger();
                    });
                }
                if (!hit.widget || !hit.widget->isEnabled()) continue;
                const Qt::MouseButton button =
                    command.value("button").toString() == u"right" ? Qt::RightButton : Qt::LeftButton;
                return ok([hit, button]() mutable {
                    if (!hit.widget) return;
                    bringIntoView(hit.widget);
                    if (hit.reveal) hit.reveal(hit);
                    QTest::mouseClick(hit.widget, button, Qt::NoModifier, hit.area.center());
                });
            }
            return std::nullopt;
        }
        if (what == u"press" || what == u"release") {
            // A press held until the test lets go: a long press lasts until what it brings shows.
            for (const Hit& hit : find(query)) {
                if (!hit.widget || !hit.widget->isEnabled()) continue;
                QPointer<QWidget> target = hit.widget;
                const QPoint at = hit.area.center();
                const bool press = what == u"press";
                return ok([target, at, press] {
                    if (!target) return;
                    if (press)
                        QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, at);
                    else
                        QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, at);
                });
            }
            return std::nullopt;
        }
        if (what == u"type") {
            const QList<Hit> hits = find(query);
            QWidget* editor = nullptr;
            for (const Hit& hit : hits)
                if (hit.widget && (editor = editorIn(hit.widget)) && editor->isEnabled()) break;
            if (!editor || !editor->isEnabled()) return std::nullopt;
            QPointer<QWidget> target(editor);
            const QString text = command.value("text").toString();
            const bool clear = command.value("clear").toBool();
            return ok([target, text, clear] {
                if (!target) return;
                bringIntoView(target);
                target->setFocus(Qt::MouseFocusReason);
                if (clear) {
                    QMetaObject::invokeMethod(target, "selectAll");
                    QTest::keyClick(target, Qt::Key_Backspace);
                }
                QTest::keyClicks(target, text);
            });
        }
        if (what == u"key") {
            // A key or a chord ("Return", "Ctrl+V") pressed in the match, as in the widget that has the keyboard.
            QWidget* target = nullptr;
            for (const Hit& hit : find(query)) {
                if (!hit.widget || !hit.widget->isEnabled()) continue;
                QWidget* editor = editorIn(hit.widget);
                target = editor ? editor : hit.widget.data();
                break;
            }
            if (!target) return std::nullopt;
            const QKeySequence keys = QKeySequence::fromString(command.value("key").toString());
            if (keys.isEmpty()) return failed(QStringLiteral("no such key: ") + command.value("key").toString());
            QPointer<QWidget> guard(target);
            return ok([guard, keys] {
                if (!guard) return;
                guard->setFocus(Qt::MouseFocusReason);
                QTest::keySequence(guard, keys);
            });
        }
        if (what == u"pick" || what == u"save") {
            QFileDialog* dialog = nullptr;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* candidate = qobject_cast<QFileDialog*>(top); candidate && candidate->isVisible()) dialog = candidate;
            if (!dialog) return std::nullopt;
            const QFileInfo file(command.value("path").toString());
            // A file to open must be there; one to save under need not be yet.
            if (what == u"pick" && !file.exists()) return failed(QStringLiteral("no such file: ") + file.filePath());
            QPointer<QFileDialog> guard(dialog);
            return ok([guard, file] {
                if (!guard) return;
                guard->setDirectory(file.absolutePath());
                guard->selectFile(file.fileName());
                // selectFile leaves the name field as it is while that field has the keyboard focus, which
                // it takes once the dialog's window is active: the name is typed there all the same.
                if (auto* name = guard->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file.fileName());
                static_cast<QDialog*>(guard.data())->accept();
            });
        }
        if (what == u"shot") {
            // The screen as it is once it has held still for 150 ms; after 2 s as it is then.
            const QImage now = grabScreen();
            if (now.isNull()) return failed(QStringLiteral("no screen to photograph"));
            const bool still = !step.last.isNull() && now == step.last;
            if (!still) {
                step.last = now;
                step.still.start();
            }
            const bool settled = still && step.still.elapsed() >= 150;
            const int waited = command.value("timeout").toInt(kDefaultTimeout) - int(step.deadline.remainingTime());
            if (!settled && waited < 2000) return std::nullopt;
            const QString file = command.value("file").toString();
            QDir().mkpath(QFileInfo(file).absolutePath());
            if (!now.save(file)) return failed(QStringLiteral("could not save ") + file);
            return ok();
        }
        if (what == u"video") {
            // The named video view shows moving pictures: the frames its renderer hands it keep changing.
            for (const Hit& hit : find(query)) {
                auto* view = qobject_cast<VideoView*>(hit.widget.data());
                if (!view || !view->renderer()) continue;
                const QImage frame = view->renderer()->frame();
                if (frame.isNull()) continue;
                if (frame != step.last) {
                    if (!step.last.isNull()) ++step.changes;
                    step.last = frame;
                }
                if (step.changes >= command.value("changes").toInt(3)) return ok();
                break;
            }
            return std::nullopt;
        }
        if (what == u"quit") return ok([] { QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); }); });
        return failed(QStringLiteral("unknown step: ") + what);
    }

    QLocalSocket* m_socket;
    QTimer m_tick;
    std::deque<QJsonObject> m_queue;
    std::optional<Step> m_current;
    bool m_stepping = false;
};

}  // namespace

namespace {

// A microphone that hears a 440 Hz tone: 16 kHz mono PCM in chunks of a tenth of a second.
class ToneCapture final : public AudioCapture {
public:
    bool permitted() override { return true; }
    bool supportsAac() override { return false; }
    void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) override {
        if (format != AudioStreamFormat::Pcm16) throw std::runtime_error("only PCM");
        stop();
        m_timer = new QTimer;
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, onChunk = std::move(onChunk)] {
            QByteArray chunk(1600 * 2, Qt::Uninitialized);
            auto* samples = reinterpret_cast<qint16*>(chunk.data());
            for (int i = 0; i < 1600; ++i, ++m_sample)
                samples[i] = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * m_sample / 16000.0));
            onChunk(chunk);
        });
        m_timer->start(100);
    }
    void stop() override {
        delete m_timer;
        m_timer = nullptr;
    }
    ~ToneCapture() override { stop(); }

private:
    QTimer* m_timer = nullptr;
    qint64 m_sample = 0;
};

}  // namespace

}  // namespace road_driver

// A call's media libraries keep buffers for the life of the process, as under the test executables.
extern "C" const char* __lsan_default_suppressions() { return test::leakSuppressions(); }
// As the test programs, the program driven here does not follow __tls_get_addr: GCC 12's sanitizer runtime
// can take a stale dynamic TLS block there once libraries with TLS were loaded and unloaded (a call's media
// does that), and the leak check at exit then crashes ("Tracer caught signal 11") after a whole road passed.
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace road_driver {

void startIfAsked() {
    const QString path = qEnvironmentVariable("QUILVARET_ROAD_DRIVER");
    if (path.isEmpty()) return;
    // The virtual desktop has no sound and no camera: the panic recorder hears a steady tone, calls film a
    // moving test picture, hear a test tone and play what they hear into nothing.
    AudioCapture::make = [] { return std::make_unique<ToneCapture>(); };
    std::vector<rtc::FakeDevice> devices{{QStringLiteral("audioinput"), QStringLiteral("Test microphone"), {}}};
    if (!qEnvironmentVariableIsSet("QUILVARET_ROAD_NO_CAMERA"))
        devices.insert(devices.begin(), {QStringLiteral("videoinput"), QStringLiteral("Test camera"),
                                         QStringLiteral("videotestsrc is-live=true pattern=smpte horizontal-speed=4")});
    rtc::MediaDevices::setFakeDevices(std::move(devices));
    rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink"));
    auto* socket = new QLocalSocket;
    socket->connectToServer(path);
    if (!socket->waitForConnected(10000)) {
        std::fprintf(stderr, "road driver: could not reach %s\n", qPrintable(path));
        delete socket;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(3); });
        return;
    }
    (new Driver(socket))->setParent(qApp);
}

}  // namespace road_driver
