#include "Application.h"
#include "Fertig_Unit.h"
#include "TForm1.h"
#include "Unit2.h"

#include <QFont>

int main(int argc, char** argv) {
    qm::Application app(argc, argv);
    app.installGermanTranslations();
#ifndef Q_OS_WIN
    // The windows are laid out for Tahoma; where it is missing, a font of similar
    // width keeps the texts inside their fixed places.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans Condensed")});
#endif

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
