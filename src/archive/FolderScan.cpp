#include "FolderScan.h"

#include "common/Text.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

namespace qm {

namespace {

bool isExcluded(const QString& fileName) {
    static const QStringList excluded = {QStringLiteral("KAVLIN-VISTA-ADS.EXE"),
                                         QStringLiteral("KAVLIN-XP-ADS.EXE"),
                                         QStringLiteral("KAVLIN-W8-ADS.EXE"),
                                         QStringLiteral("KAVLIN-W8.EXE"),
                                         QStringLiteral("KAVLIN-VISTA.EXE"),
                                         QStringLiteral("KAVLIN-XP.EXE"),
                                         QStringLiteral("THUMBS.DB")};
    return excluded.contains(QLocale().toUpper(fileName));
}

bool askForSubfolders(const QString& DirName, UserHooks& hooks) {
    MessageRequest q;
    q.caption = QStringLiteral("Unterordner gefunden ...");
    q.text = QStringLiteral("Der zu übertragende Ordner") + kBreak + QStringLiteral("\"") + DirName +
             QStringLiteral("\"") + kBreak + QStringLiteral("enthält einen oder mehrere Unterordner.") +
             kBreak + kBreak + QStringLiteral("Sollen alle vorhandenen Unterordner mit übertragen werden?");
    q.icon = MsgIcon::Question;
    q.buttons = MsgButtons::YesNo;
    return hooks.message(q) == MsgAnswer::Yes;
}

} // namespace

void AddFilesToList(ZipList_Type& ZipList, const QString& DirName, int& SubfolderChoice, UserHooks& hooks) {
    hooks.status(QStringLiteral("Analysiere Verzeichnis: ") + DirName);
    const QString separator = QString(QDir::separator());
    int files = 0;
    // A folder that cannot be read yields no entries here; only its folder entry below.
    QDirIterator it(DirName, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        const QString name = fi.fileName();
        if (fi.isDir()) {
            // Following a link to a folder could lead back into the tree and never end.
            if (!fi.isSymLink() && !fi.isJunction()) {
                if (SubfolderChoice == 0)
                    SubfolderChoice = askForSubfolders(DirName, hooks) ? 1 : -1;
                if (SubfolderChoice == 1)
                    AddFilesToList(ZipList, DirName + separator + name, SubfolderChoice, hooks);
            }
        } else if (fi.isFile() && !isExcluded(name)) {
            // Only regular files (links resolved): a dangling link has nothing to read,
            // and reading a pipe or device could block the program for good.
            ZIPListEntry_Type entry;
            entry.FileName = name;
            entry.OrigPath = DirName;
            entry.OrigSize = fi.size();
            ZipList.append(entry);
            ++files;
        }
        pumpOrStop(hooks);
    }
    if (files == 0 && SubfolderChoice == 1) {
        ZIPListEntry_Type entry;
        entry.FileName = fileNameOf(DirName);
        entry.OrigPath = DirName;
        entry.Dir = true;
        ZipList.append(entry);
    }
}

} // namespace qm
