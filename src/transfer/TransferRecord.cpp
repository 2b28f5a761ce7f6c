#include "TransferRecord.h"

#include "common/Error.h"
#include "common/FileFacts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace qm {

namespace {

constexpr int kFormat = 1;
const QString kRecordName = QStringLiteral("Übertragung.json");
const QString kLockName = QStringLiteral("Übertragung.lock");
// Records of sizes beyond any real one are not read (a report is a few KB).
constexpr qint64 kMaxRecordBytes = 1024 * 1024;

// The record's fields without its check; the check is the SHA-256 of their compact form, so
// that a record cut short or changed by hand is told apart from one this program wrote.
QJsonObject fields(const TransferRecord& r) {
    QJsonObject o;
    o[QStringLiteral("format")] = kFormat;
    o[QStringLiteral("host")] = r.host;
    o[QStringLiteral("port")] = r.port;
    o[QStringLiteral("user")] = r.user;
    o[QStringLiteral("folder")] = r.folder;
    o[QStringLiteral("base_name")] = r.baseName;
    o[QStringLiteral("report")] = QString::fromLatin1(r.report.toBase64());
    o[QStringLiteral("path")] = r.shownPath;
    o[QStringLiteral("size")] = QString::number(r.size);
    o[QStringLiteral("modified_ms")] = QString::number(r.modifiedMs);
    o[QStringLiteral("md5")] = r.md5;
    o[QStringLiteral("archive")] = r.archive;
    o[QStringLiteral("started")] = r.started.toString(Qt::ISODateWithMs);
    o[QStringLiteral("timestamp")] = r.timestamp;
    o[QStringLiteral("customer_number")] = r.customerNumber;
    o[QStringLiteral("customer_name")] = r.customerName;
    o[QStringLiteral("message")] = r.message;
    return o;
}

QString checkOf(const QJsonObject& o) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(o).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

bool readNumber(const QJsonValue& v, qint64& out) {
    bool ok = false;
    out = v.toString().toLongLong(&ok);
    return ok;
}

} // namespace

TransferStore::TransferStore(const QString& folder) : m_folder(folder) {
    if (m_folder.isEmpty())
        m_folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                       .filePath(QStringLiteral("Übertragung"));
}

TransferStore::~TransferStore() = default;

QString TransferStore::recordPath() const {
    return QDir(m_folder).filePath(kRecordName);
}

bool TransferStore::exists() const {
    return QFileInfo::exists(recordPath());
}

TransferStore::Loaded TransferStore::load(TransferRecord& r, QString* problem) const {
    QFile f(recordPath());
    if (!f.exists())
        return Loaded::None;
    const auto unreadable = [&](const QString& why) {
        if (problem)
            *problem = why;
        return Loaded::Unreadable;
    };
    if (!f.open(QIODevice::ReadOnly))
        return unreadable(QStringLiteral("Die Datei lässt sich nicht öffnen (%1).").arg(f.errorString()));
    if (f.size() > kMaxRecordBytes)
        return unreadable(QStringLiteral("Die Datei ist zu groß."));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.read(kMaxRecordBytes), &error);
    if (!doc.isObject())
        return unreadable(QStringLiteral("Die Datei ist unvollständig oder beschädigt."));
    QJsonObject o = doc.object();
    const QString check = o.take(QStringLiteral("check")).toString();
    if (o.value(QStringLiteral("format")).toInt() != kFormat)
        return unreadable(QStringLiteral("Die Datei hat eine unbekannte Form."));
    if (check != checkOf(o))
        return unreadable(QStringLiteral("Die Datei wurde verändert."));
    TransferRecord out;
    out.host = o.value(QStringLiteral("host")).toString();
    out.port = o.value(QStringLiteral("port")).toInt();
    out.user = o.value(QStringLiteral("user")).toString();
    out.folder = o.value(QStringLiteral("folder")).toString();
    out.baseName = o.value(QStringLiteral("base_name")).toString();
    out.report = QByteArray::fromBase64(o.value(QStringLiteral("report")).toString().toLatin1());
    out.shownPath = o.value(QStringLiteral("path")).toString();
    out.md5 = o.value(QStringLiteral("md5")).toString();
    out.archive = o.value(QStringLiteral("archive")).toBool();
    out.started = QDateTime::fromString(o.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
    out.timestamp = o.value(QStringLiteral("timestamp")).toString();
    out.customerNumber = o.value(QStringLiteral("customer_number")).toString();
    out.customerName = o.value(QStringLiteral("customer_name")).toString();
    out.message = o.value(QStringLiteral("message")).toString();
    if (!readNumber(o.value(QStringLiteral("size")), out.size) ||
        !readNumber(o.value(QStringLiteral("modified_ms")), out.modifiedMs) || out.host.isEmpty() ||
        out.folder.isEmpty() || out.baseName.isEmpty() || out.shownPath.isEmpty() || !out.started.isValid() ||
        out.md5.size() != 32 || out.report.isEmpty() || out.size < 0)
        return unreadable(QStringLiteral("Die Datei ist unvollständig."));
    r = out;
    return Loaded::Ok;
}

void TransferStore::save(const TransferRecord& r) {
    if (!QDir().mkpath(m_folder))
        throw Error(QStringLiteral("Der Ordner \"%1\" lässt sich nicht anlegen.")
                        .arg(QDir::toNativeSeparators(m_folder)));
    QJsonObject o = fields(r);
    o[QStringLiteral("check")] = checkOf(o);
    // QSaveFile writes a file of its own, flushes it to the disk and only then puts it in the
    // record's place.
    QSaveFile f(recordPath());
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson()) < 0 || !f.commit())
        throw Error(QStringLiteral("Die Übertragung lässt sich nicht vormerken (%1).").arg(f.errorString()));
}

QString TransferStore::setAside() {
    const QString aside = recordPath() + QStringLiteral(".unlesbar-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile::remove(aside);
    if (!QFile::rename(recordPath(), aside))
        QFile::remove(recordPath());
    return aside;
}

void TransferStore::drop(const TransferRecord& record, bool archiveToo) {
    // Only an archive inside this folder is ever removed, whatever a record names.
    if (archiveToo && record.archive) {
        const QFileInfo archive(localPath(record.shownPath));
        if (archive.absolutePath() == QFileInfo(m_folder).absoluteFilePath())
            QFile::remove(archive.absoluteFilePath());
    }
    QFile::remove(recordPath());
}

QString TransferStore::keepArchive(const QString& path) {
    if (!QDir().mkpath(m_folder))
        throw Error(QStringLiteral("Der Ordner \"%1\" lässt sich nicht anlegen.")
                        .arg(QDir::toNativeSeparators(m_folder)));
    const QString source = localPath(path);
    const QString target = QDir(m_folder).filePath(QFileInfo(source).fileName());
    if (QFileInfo(source).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
        return QDir::toNativeSeparators(target);
    QFile::remove(target);
    // Rename where the folders share a drive, else a copy (the original goes only once the
    // copy is whole).
    if (!QFile::rename(source, target)) {
        if (!QFile::copy(source, target)) {
            QFile::remove(target);
            throw Error(QStringLiteral("Das Archiv lässt sich nicht nach \"%1\" verschieben.")
                            .arg(QDir::toNativeSeparators(m_folder)));
        }
        QFile::remove(source);
    }
    return QDir::toNativeSeparators(target);
}

bool TransferStore::lock() {
    if (m_lock && m_lock->isLocked())
        return true;
    if (!QDir().mkpath(m_folder))
        return false;
    m_lock = std::make_unique<QLockFile>(QDir(m_folder).filePath(kLockName));
    // Held for hours by a running program: only a lock of a program that is gone is stale.
    m_lock->setStaleLockTime(0);
    return m_lock->tryLock(0);
}

bool TransferStore::locked() const {
    return m_lock && m_lock->isLocked();
}

void TransferStore::unlock() {
    m_lock.reset();
}

QString localFileProblem(const TransferRecord& record) {
    const platform::NativeFacts facts = pathFacts(record.shownPath);
    if (facts.kind != platform::NativeKind::File)
        return QStringLiteral("Die Datei \"%1\" ist nicht mehr vorhanden.").arg(record.shownPath);
    if (qint64(facts.size) != record.size || facts.modified != record.modifiedMs)
        return QStringLiteral("Die Datei \"%1\" wurde seitdem verändert.").arg(record.shownPath);
    return {};
}

} // namespace qm
