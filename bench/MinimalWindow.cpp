// minimal-window: the yardstick of tolvane-bench's start-up on X, the least
// a Qt Widgets program does to show a window: a QWidget with a label.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    QVBoxLayout layout(&window);
    QLabel label(QStringLiteral("Tolvane"));
    layout.addWidget(&label);
    window.resize(200, 100);
    window.show();
    return QApplication::exec();
}
