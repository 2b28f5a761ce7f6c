#pragma once
// Runs a program of this machine (a server command of deploy/, setpriv, openssl) as a child
// process, with extra environment variables, bytes on its standard input and a working folder,
// and returns its exit code and output.
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace qm::test {

struct CommandRun {
    int exitCode = -1; // -1: could not be started, crashed or did not finish in time
    QByteArray out;    // standard output, with standard error when merged
    QByteArray err;    // standard error when not merged; why it failed to run
};

// `program` with `args`, the variables `env` ("NAME=VALUE") added, `input` on standard input.
inline CommandRun runCommand(const QString& program, const QStringList& args, const QByteArray& input = {},
                             const QStringList& env = {}, const QString& folder = {}, bool merged = false,
                             int timeoutMs = 120000) {
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : env)
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    p.setProcessEnvironment(environment);
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    if (merged)
        p.setProcessChannelMode(QProcess::MergedChannels);
    CommandRun r;
    p.start(program, args);
    if (!p.waitForStarted()) {
        r.err = "could not start " + program.toUtf8();
        return r;
    }
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out: " + program.toUtf8();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace qm::test
