#pragma once
// Shared by the archive tests: a UserHooks that records what the user would see and
// answers questions from a queue, and the independent readers that judge archives.
#include "support/HostTool.h"
#include "support/RecordingHooks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQueue>
#include <QStringList>
#include <QTest>

using qm::test::RecordingHooks;

using qm::test::hostPath;
using qm::test::runHostTool;
using qm::test::ToolResult;

// Python's zipfile view of the archive (see zipcheck.py); empty object on failure.
// `mode` is empty, "--quick" or "--count".
inline QJsonObject zipCheck(const QString& archive, const QString& mode = {}) {
    QStringList args{QStringLiteral(QM_TEST_SOURCE_DIR "/archive/zipcheck.py"), hostPath(archive)};
    if (!mode.isEmpty())
        args << mode;
    const ToolResult r = runHostTool(QStringLiteral(QM_PYTHON3), args);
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
    const ToolResult r = runHostTool(QStringLiteral(QM_UNZIP), {QStringLiteral("-t"), hostPath(archive)});
    if (output)
        *output = r.out;
    if (r.exitCode == 0)
        return true;
    return r.exitCode == 1 && (r.out.contains("No errors detected") || r.out.contains("zipfile is empty"));
}
