#pragma once
// A Wine-style drive prefix of the test's own: fixed Windows paths such as
// "C:\ORVAN2000\PARA.DBF" resolve below drive_c while it exists. On Windows the fixed paths
// are the real drive C:, which a test may fill only in a Wine prefix made for the run
// (scripts/wine-run.sh says so with QM_TEST_SCRATCH_DRIVE_C); the product folder it made is
// removed again. The user's application data (where a transfer is kept for the next start) is
// the prefix's own as well: emptied on Windows, a folder of the prefix's elsewhere.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace qm::test {

class WinePrefix {
public:
#ifdef _WIN32
    static bool usable() {
        return qEnvironmentVariable("QM_TEST_SCRATCH_DRIVE_C") == QLatin1String("1");
    }
    WinePrefix() {
        removeProductFolder();
    }
    ~WinePrefix() {
        removeProductFolder();
    }
    QString driveC(const QString& relative = {}) const {
        return QStringLiteral("C:/") + relative;
    }
#else
    static bool usable() {
        return true;
    }
    WinePrefix() : m_old(qgetenv("WINEPREFIX")), m_hadOld(qEnvironmentVariableIsSet("WINEPREFIX")) {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("drive_c"));
        root.mkpath(QStringLiteral("dosdevices"));
        QFile::link(QStringLiteral("../drive_c"), root.filePath(QStringLiteral("dosdevices/c:")));
        qputenv("WINEPREFIX", m_dir.path().toLocal8Bit());
        m_oldData = qgetenv("XDG_DATA_HOME");
        m_hadOldData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("local-share"))));
    }
    ~WinePrefix() {
        if (m_hadOld)
            qputenv("WINEPREFIX", m_old);
        else
            qunsetenv("WINEPREFIX");
        if (m_hadOldData)
            qputenv("XDG_DATA_HOME", m_oldData);
        else
            qunsetenv("XDG_DATA_HOME");
    }

    // Native path of a place below drive_c, given with "/" separators.
    QString driveC(const QString& relative = {}) const {
        return QDir(m_dir.path()).filePath(QStringLiteral("drive_c/") + relative);
    }
#endif
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;
    void makeFolder(const QString& relative) const {
        QDir().mkpath(driveC(relative));
    }
    void makeFile(const QString& relative, const QByteArray& content) const {
        const QString path = driveC(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }

    // A file of tests/fixtures copied to a place below drive_c.
    void copyFixture(const QString& fixture, const QString& relative) const {
        QFile f(QStringLiteral(QM_TEST_SOURCE_DIR "/fixtures/") + fixture);
        if (f.open(QIODevice::ReadOnly))
            makeFile(relative, f.readAll());
    }

private:
#ifdef _WIN32
    void removeProductFolder() const {
        if (!usable())
            return;
        QDir(driveC(QStringLiteral("ORVAN2000"))).removeRecursively();
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).removeRecursively();
    }
#else
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_hadOld;
    QByteArray m_oldData;
    bool m_hadOldData;
#endif
};

} // namespace qm::test
