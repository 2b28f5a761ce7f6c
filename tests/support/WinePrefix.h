#pragma once
// A Wine-style drive prefix of the test's own: fixed Windows paths such as
// "C:\ORVAN2000\PARA.DBF" resolve below drive_c while it exists.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace qm::test {

class WinePrefix {
public:
    WinePrefix() : m_old(qgetenv("WINEPREFIX")), m_hadOld(qEnvironmentVariableIsSet("WINEPREFIX")) {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("drive_c"));
        root.mkpath(QStringLiteral("dosdevices"));
        QFile::link(QStringLiteral("../drive_c"), root.filePath(QStringLiteral("dosdevices/c:")));
        qputenv("WINEPREFIX", m_dir.path().toLocal8Bit());
    }
    ~WinePrefix() {
        if (m_hadOld)
            qputenv("WINEPREFIX", m_old);
        else
            qunsetenv("WINEPREFIX");
    }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // Native path of a place below drive_c, given with "/" separators.
    QString driveC(const QString& relative = {}) const {
        return QDir(m_dir.path()).filePath(QStringLiteral("drive_c/") + relative);
    }
    void makeFolder(const QString& relative) const { QDir().mkpath(driveC(relative)); }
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
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_hadOld;
};

} // namespace qm::test
