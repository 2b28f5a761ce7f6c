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
// False when the folder is missing or the customer declined. The compression runs on
// threads of its own; this thread shows the status line of each entry as it is
// written, moves the bar and lets window messages run every few milliseconds. From
// the customer's yes to the end of packing the system is kept awake (StayAwake.h).
// What the scan left out or had to rename is named in the message lines.
// A file that cannot be read closes the archive with the entries before it, adds a
// line naming the file to the message lines and passes the error on. When the
// archive cannot be written (disk full, write or close error) it is deleted, the file
// to send is cleared, the status line says so and the error is passed on. When the
// customer ends the program meanwhile, the archive is deleted and qm::Cancelled
// raised.
bool MakeDir2Zip(const QString& DirName, int& SubfolderChoice, ArchiveTarget& target, UserHooks& hooks);

// Packs the product's report folder, its parameter list and, where the parameter
// list names them, the central parameter list and three data-folder tables. Errors
// as for MakeDir2Zip.
bool MakeParaReports(const QString& DataPath, const QString& DBMasterPath, int& SubfolderChoice,
                     ArchiveTarget& target, UserHooks& hooks);

} // namespace qm
