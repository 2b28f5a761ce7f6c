#pragma once
// The program's general error type: raised by file access, the network clients and
// the readers; carries the message text that the user is shown.
#include <QString>
#include <stdexcept>

namespace qm {

class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// Work stopped because the customer ended the program meanwhile; nothing is shown for it.
class Cancelled : public Error {
public:
    Cancelled() : Error(QStringLiteral("Der Vorgang wurde beendet.")) {}
};

// Why work that needs a thread or memory of its own could not be done: the system started no
// more threads, or had no memory to give.
inline QString outOfResourcesText() {
    return QStringLiteral("Der PC hat gerade zu wenig Arbeitsspeicher oder Systemressourcen frei. Bitte "
                          "schließen Sie andere Programme und versuchen Sie es erneut.");
}

// An operating-system file error: "E/A-Fehler <number>".
class IoError : public Error {
public:
    explicit IoError(int code) : Error(QStringLiteral("E/A-Fehler %1").arg(code)), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace qm
