#include "Application.h"
#include "Fertig_Unit.h"
#include "TForm1.h"
#include "Unit2.h"

#include <QLocale>

int main(int argc, char** argv) {
    qm::Application app(argc, argv);
    // Weekday names follow the user's locale; a system without one gets German,
    // the language of the whole interface.
    if (QLocale::system().language() == QLocale::C)
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    app.installGermanTranslations();

    QStringList arguments = app.arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();

    // Creation order: main window (runs FormCreate), assistant, completion dialog.
    TForm1 form1(arguments);
    TAssistent_FRM assistent(&form1);
    TFertig_FRM fertig(&form1);
    form1.attachDialogs(&assistent, &fertig);

    form1.show();
    return app.exec();
}
