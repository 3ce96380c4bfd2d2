// WzLinkPanel: drives the WzLink library's five functions by hand.
#include "panel/PanelWindow.h"
#include "panel/WzApi.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("WzLinkPanel"));
    std::unique_ptr<Panel::CWzApi> api = Panel::CreateLibraryApi();
    Panel::CPanelWindow window(*api);
    if (!window.Start()) return 1;
    window.exec();
    return 0;
}
