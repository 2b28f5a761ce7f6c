#pragma once
// Runs one of the independent judges the tests rely on (python3, unzip) and returns its exit
// code and output. On Linux that is a plain child process. The Windows test programs run under
// Wine, where the judges are still the Linux ones: Wine starts a Linux program detached (its
// Windows handle ends at once and carries no exit code), so there the command goes into a
// shell script that writes the output and the exit code to files, and the test waits for them.
// Paths handed to a judge are given as Windows paths and turned into the Linux ones.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::test {

struct ToolResult {
    int exitCode = -1; // -1: could not be run, or did not finish in time
    QByteArray out;    // standard output and error, merged
};

#ifdef _WIN32
namespace detail {
// Wine's own conversions between Windows and Linux paths; absent on a real Windows.
inline QString wineConvert(const char* function, const QString& path) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return {};
    if (QByteArrayView(function) == "wine_get_unix_file_name") {
        using Fn = char*(CDECL*)(const wchar_t*);
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, function)));
        char* unix = fn ? fn(reinterpret_cast<const wchar_t*>(path.utf16())) : nullptr;
        const QString result = unix ? QString::fromUtf8(unix) : QString();
        if (unix)
            HeapFree(GetProcessHeap(), 0, unix);
        return result;
    }
    using Fn = wchar_t*(CDECL*)(const char*);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, function)));
    const QByteArray unix = path.toUtf8();
    wchar_t* dos = fn ? fn(unix.constData()) : nullptr;
    const QString result = dos ? QString::fromWCharArray(dos) : QString();
    if (dos)
        HeapFree(GetProcessHeap(), 0, dos);
    return result;
}

inline QString shellQuoted(const QString& s) {
    QString q = s;
    q.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + q + u'\'';
}
} // namespace detail
#endif

// The path a judge on the host sees for `path` (the path itself on Linux).
inline QString hostPath(const QString& path) {
#ifdef _WIN32
    const QString unix = detail::wineConvert("wine_get_unix_file_name", path);
    return unix.isEmpty() ? path : unix;
#else
    return path;
#endif
}

// Runs `program` (a Linux path such as /usr/bin/python3) with `args`. Arguments that name
// files must already be host paths (hostPath).
inline ToolResult runHostTool(const QString& program, const QStringList& args, int timeoutMs = 600000) {
    ToolResult r;
#ifdef _WIN32
    QTemporaryDir dir;
    if (!dir.isValid())
        return r;
    QString command = detail::shellQuoted(program);
    for (const QString& a : args)
        command += u' ' + detail::shellQuoted(a);
    const QString hostDir = hostPath(dir.path());
    const QString script =
        QStringLiteral("%1 >%2/out 2>&1 </dev/null\necho $? >%2/rc.part\nmv %2/rc.part %2/rc\n")
            .arg(command, detail::shellQuoted(hostDir));
    QFile scriptFile(dir.filePath(QStringLiteral("run.sh")));
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0)
        return r;
    scriptFile.close();
    const QString shell = detail::wineConvert("wine_get_dos_file_name", QStringLiteral("/bin/sh"));
    if (shell.isEmpty() || !QProcess::startDetached(shell, {hostDir + QStringLiteral("/run.sh")}, dir.path()))
        return r;
    QFile rc(dir.filePath(QStringLiteral("rc")));
    for (QDeadlineTimer deadline(timeoutMs); !rc.exists(); QThread::msleep(20)) {
        if (deadline.hasExpired()) {
            r.out = "timed out: " + program.toUtf8();
            return r;
        }
    }
    QFile out(dir.filePath(QStringLiteral("out")));
    if (rc.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadOnly)) {
        r.out = out.readAll();
        bool ok = false;
        const int code = rc.readAll().trimmed().toInt(&ok);
        r.exitCode = ok ? code : -1;
    }
#else
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted() || !p.waitForFinished(timeoutMs)) {
        r.out = "could not run " + program.toUtf8();
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.out = p.readAll();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
#endif
    return r;
}

} // namespace qm::test
