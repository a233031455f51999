#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("QT_OPENGL"))
        qputenv("QT_OPENGL", "software");
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Qelvora · Tessaline V1.2.4"));
    window.show();
    return app.exec();
}
