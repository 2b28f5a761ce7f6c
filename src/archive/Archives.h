#pragma once
// The two archives the customer can send instead of a single file: a whole folder,
// and the product's print reports with its settings tables. Each is packed into a
// new ZIP file in the temporary folder, which then becomes the file to send.
#include "common/UserHooks.h"

#include <QString>
#include <QStringList>

namespace qm {

// The parts of the main window an archive builder fills in.
class ArchiveTarget {
public:
    virtual ~ArchiveTarget() = default;
    virtual void setFileToSend(const QString& path) = 0;                  // FileName_EDT
    virtual void setMessageLines(const QStringList& lines) = 0;           // Message_MMO, cleared first
    virtual void setArchiveProgress(qint64 position, qint64 maximum) = 0; // ProgressBar1
    virtual void showFileInfo() = 0;                                      // size and date labels
};

// Packs `DirName` (as the user named it) with its subfolders by `SubfolderChoice`.
// False when the folder is missing or the customer declined. An error while
// packing (a file that cannot be read) closes the archive with the entries so far
// and is passed on.
bool MakeDir2Zip(const QString& DirName, int& SubfolderChoice, ArchiveTarget& target, UserHooks& hooks);

// Packs the product's report folder, its parameter list and, where the parameter
// list names them, the central parameter list and three data-folder tables.
bool MakeParaReports(const QString& DataPath, const QString& DBMasterPath, int& SubfolderChoice,
                     ArchiveTarget& target, UserHooks& hooks);

} // namespace qm
