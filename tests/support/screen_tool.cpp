// A helper the program tests run beside the program on a virtual X server: it photographs the whole
// screen the way a person would see it.
//   quilvaret-screen-tool shown OUT.png          waits until a window covers most of the screen, saves it
//   quilvaret-screen-tool changed OLD.png OUT.png  waits until the screen differs from OLD outside its
//                                                   middle 100 px (where a spinner turns) and holds still, saves it
// Both give up after 60 s with exit code 1.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>

namespace {

QImage grabScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

// The share of pixels that are not black (the bare screen of the virtual server is black).
double coveredShare(const QImage& image) {
    if (image.isNull()) return 0;
    qint64 lit = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0) ++lit;
    return double(lit) / double((image.height() / 4 + 1) * (image.width() / 4 + 1));
}

// Whether the two pictures differ anywhere but in the 100 px square in the middle.
bool differsAround(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return true;
    const QRect middle(a.width() / 2 - 50, a.height() / 2 - 50, 100, 100);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!middle.contains(x, y) && a.pixel(x, y) != b.pixel(x, y)) return true;
    return false;
}

template <class Done>
int waitFor(const char* out, Done done) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        const QImage shot = grabScreen();
        if (done(shot)) return shot.save(QString::fromLocal8Bit(out)) ? 0 : 1;
        QThread::msleep(20);
    }
    std::fprintf(stderr, "screen tool: gave up waiting\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("shown"))
        return waitFor(argv[2], [](const QImage& shot) { return coveredShare(shot) > 0.9; });
    if (args.size() == 3 && args[0] == QLatin1String("changed")) {
        const QImage old = QImage(args[1]).convertToFormat(QImage::Format_RGB32);
        QImage previous;
        return waitFor(argv[3], [&](const QImage& shot) {
            // Changed, and the same as the shot before: the new page has settled.
            const bool settled = differsAround(shot, old) && shot == previous;
            previous = shot;
            return settled;
        });
    }
    std::fprintf(stderr, "usage: quilvaret-screen-tool shown OUT.png | changed OLD.png OUT.png\n");
    return 2;
}
