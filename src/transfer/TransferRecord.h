#pragma once
// A transfer that did not finish, kept in the user's application data so that the next start
// can continue it into the same server folder: the only state that outlives a run. The server's
// copy stays the truth about what arrived; the record says where it goes and what is sent.
#include <QByteArray>
#include <QDateTime>
#include <QLockFile>
#include <QString>
#include <memory>

namespace qm {

struct TransferRecord {
    // Where it goes: the settings at the time, which must still name this server and login.
    QString host;
    int port = 0;
    QString user;
    QString folder;    // the transfer's folder on the server
    QString baseName;  // the data file's name; the report's names derive from it
    QByteArray report; // the report's bytes, as stored once
    // What is sent: the path as the window shows it, and the file's facts when it was fixed.
    QString shownPath;
    qint64 size = 0;
    qint64 modifiedMs = 0; // ms since 1970 UTC
    QString md5;           // upper-case hex
    bool archive = false;  // an archive the program made, kept beside the record
    QDateTime started;     // local time the transfer began
    QString timestamp;     // "hh-nn-ss" of the start, part of the names
    // The customer fields, filled in again when the transfer goes on.
    QString customerNumber;
    QString customerName;
    QString message;
};

// The one record, its kept archive and the lock of the program that works on it, in one
// folder. Records are written whole or not at all: a crash leaves the old or the new one.
class TransferStore {
public:
    // A record is dropped when it is older than this.
    static constexpr int kKeepDays = 14;

    // `folder` empty: the user's application data (Windows: below %LOCALAPPDATA%; elsewhere
    // the XDG data folder).
    explicit TransferStore(const QString& folder = {});
    ~TransferStore();
    TransferStore(const TransferStore&) = delete;
    TransferStore& operator=(const TransferStore&) = delete;

    QString folder() const { return m_folder; }
    bool exists() const;

    enum class Loaded { None, Ok, Unreadable };
    // Reads the record. Unreadable: `problem` says why (cut short, changed by hand, of a
    // form this program does not know).
    Loaded load(TransferRecord& record, QString* problem = nullptr) const;
    // Writes the record (replacing the one there); raises qm::Error when it cannot.
    void save(const TransferRecord& record);
    // Moves an unreadable record out of the way under a name of its own; returns that name.
    QString setAside();
    // Removes the record, `record` as it was loaded or saved, and with `archiveToo` the archive
    // it keeps (a file of the customer's is never touched).
    void drop(const TransferRecord& record, bool archiveToo = true);

    // Moves the archive at `path` beside the record, where the system's clean-up of temporary
    // files does not reach it; returns its new path. Raises qm::Error when it cannot.
    QString keepArchive(const QString& path);

    // The lock of the running program that works on the record; another copy of the program
    // cannot take it while this one lives (a lock of a program that died is taken over).
    bool lock();
    bool locked() const;
    void unlock();

private:
    QString recordPath() const;
    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
};

// The file at `shownPath` is still the one recorded (size and modification time); otherwise a
// German sentence that says what changed.
QString localFileProblem(const TransferRecord& record);

} // namespace qm
