#include "main_window/frmPikora.h"
#include "main_window/pictures.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pikora"));
    QApplication::setWindowIcon(pictures::applicationIcon());
    frmPikora form;
    form.show();
    return app.exec();
}
