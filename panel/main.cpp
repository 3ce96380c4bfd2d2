// WzLinkPanel: drives the WzLink library's five functions by hand.
#include "panel/PanelWindow.h"
#include "panel/WzApi.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("WzLinkPanel"));
    Panel::CPanelWindow window(Panel::LibraryApi());
    if (!window.Start()) return 1;
    window.exec();
    // A call may still wait inside the library when the window has closed: the library's stop at exit
    // ends it, and the worker it runs on then ends without touching the window again; the binding it
    // calls through is never destroyed.
    return 0;
}
