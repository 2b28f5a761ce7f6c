#pragma once
// Shared by the archive tests: a UserHooks that records what the user would see and
// answers questions from a queue, and the independent readers that judge archives.
#include "support/RecordingHooks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQueue>
#include <QStringList>
#include <QTest>

using qm::test::RecordingHooks;

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
};

inline ProcessResult runProcess(const QString& program, const QStringList& args, int timeoutMs = 600000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted() || !p.waitForFinished(timeoutMs)) {
        r.out = "could not run " + program.toUtf8();
        return r;
    }
    r.out = p.readAll();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// Python's zipfile view of the archive (see zipcheck.py); empty object on failure.
// `mode` is empty, "--quick" or "--count".
inline QJsonObject zipCheck(const QString& archive, const QString& mode = {}) {
    QStringList args{QStringLiteral(QM_TEST_SOURCE_DIR "/archive/zipcheck.py"), archive};
    if (!mode.isEmpty())
        args << mode;
    const ProcessResult r = runProcess(QStringLiteral(QM_PYTHON3), args);
    if (r.exitCode != 0) {
        qWarning("zipcheck.py failed: %s", r.out.constData());
        return {};
    }
    return QJsonDocument::fromJson(r.out).object();
}

// The entry names in archive order.
inline QStringList entryNames(const QJsonObject& zip) {
    QStringList names;
    for (const QJsonValue& v : zip.value(QStringLiteral("entries")).toArray())
        names << v[QStringLiteral("name")].toString();
    return names;
}

// Info-ZIP's verdict. Exit code 1 is a warning: unzip notes the "\" separators that
// archives made on MS-DOS hosts use, and an archive without entries.
inline bool unzipTestPasses(const QString& archive, QByteArray* output = nullptr) {
    const ProcessResult r = runProcess(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    if (output)
        *output = r.out;
    if (r.exitCode == 0)
        return true;
    return r.exitCode == 1 && (r.out.contains("No errors detected") || r.out.contains("zipfile is empty"));
}
