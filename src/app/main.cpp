#include "Application.h"
#include "Fertig_Unit.h"
#include "TForm1.h"
#include "Unit2.h"
#include "platform/ProductWindow.h"

#include <QIcon>
#include <QLocale>

int main(int argc, char** argv) {
    // Any argument suppresses the warning about a running product, Qt's own options
    // (-style fusion) too: they are taken before QApplication removes those it knows.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    qm::Application app(argc, argv);
    qm::platform::SetX11Session(QGuiApplication::platformName() == QLatin1String("xcb"));
    // Weekday names follow the user's locale; a system without one gets German,
    // the language of the whole interface.
    if (QLocale::system().language() == QLocale::C)
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    app.installGermanTranslations();
    // Every window's title bar and taskbar button; the same drawing as the file's icon on Windows.
    app.setWindowIcon(QIcon(QStringLiteral(":/QuelmarkUpload.ico")));

    // Creation order: main window (runs FormCreate), assistant, completion dialog.
    TForm1 form1(arguments);
    TAssistent_FRM assistent(&form1);
    TFertig_FRM fertig(&form1);
    form1.attachDialogs(&assistent, &fertig);

    form1.show();
    return app.exec();
}
