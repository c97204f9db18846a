// Entry point of the desktop program.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quilvaret"));
    QApplication::setApplicationVersion(QStringLiteral(QUILVARET_VERSION));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quilvaret"));
    window.resize(1000, 700);
    window.show();
    return QApplication::exec();
}
