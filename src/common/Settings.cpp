#include "Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <initializer_list>
#include <limits>

namespace qm {

namespace {

const QString kFileName = QStringLiteral("QuelmarkUpload.ini");

QString stripComment(const QString& value) {
    // A value may be followed by " ; comment"; a ';' inside a value (passwords)
    // only starts a comment after white space.
    for (qsizetype i = 1; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char(';') && value.at(i - 1).isSpace())
            return value.left(i).trimmed();
    }
    return value.trimmed();
}

// The longest value a key takes. A longer one cannot be real (a file pasted into the
// line, a 1 MB password) and is refused like any other bad value, before anything
// connects; the message never repeats it. Other keys of the program's sections get
// the generous default; sections the program does not read have no limit.
int maxLength(const QString& section, const QString& key) {
    struct Limit {
        const char* section;
        const char* key;
        int length;
    };
    // clang-format off
    static constexpr Limit kLimits[] = {
        {"ftp", "host", 253},           // the longest DNS name
        {"ftp", "port", 20},
        {"ftp", "user", 256},
        {"ftp", "password", 256},
        {"ftp", "stall_timeout", 20},
        {"ftp", "max_rate", 20},
        {"ftp", "tls", 20},
        {"ftp", "ca_file", 4096},       // a path
        {"smtp", "host", 253},
        {"smtp", "port", 20},
        {"smtp", "user", 256},
        {"smtp", "password", 256},
        {"smtp", "from", 254},          // the longest mailbox a mail server takes
        {"smtp", "to", 254},
        {"smtp", "ca_file", 4096},
        {"support", "phone", 64},
    };
    // clang-format on
    bool known = false;
    for (const Limit& l : kLimits) {
        if (section != QLatin1String(l.section))
            continue;
        known = true;
        if (key == QLatin1String(l.key))
            return l.length;
    }
    return known ? 4096 : std::numeric_limits<int>::max();
}

void readInt(const QString& section, const QString& key, const QString& value, int min, int max, int& target,
             QStringList& problems) {
    bool ok = false;
    const int v = value.toInt(&ok);
    if (!ok || v < min || v > max) {
        problems << QStringLiteral("Der Wert \"%1\" für %2/%3 ist ungültig (erlaubt: %4 bis %5).")
                        .arg(value, section, key)
                        .arg(min)
                        .arg(max);
        return;
    }
    target = v;
}

void readTls(const QString& value, FtpTls& target, QStringList& problems) {
    const QString v = value.toLower();
    if (v == QLatin1String("required"))
        target = FtpTls::Required;
    else if (v == QLatin1String("try"))
        target = FtpTls::Try;
    else if (v == QLatin1String("off"))
        target = FtpTls::Off;
    else
        problems << QStringLiteral("Der Wert \"%1\" für ftp/tls ist ungültig (erlaubt: required, try, off).")
                        .arg(value);
}

// The first problem whose text names one of `places` (" ftp/", " smtp/host", ...).
QString firstProblem(const QStringList& problems, std::initializer_list<const char*> places) {
    for (const QString& p : problems) {
        for (const char* place : places) {
            if (p.contains(QLatin1String(place)))
                return p;
        }
    }
    return {};
}

} // namespace

QString Settings::ftpProblem() const {
    // A host that was refused is named as such, not as missing.
    if (ftp.host.isEmpty()) {
        if (const QString p = firstProblem(problems, {" ftp/host"}); !p.isEmpty())
            return p;
        return QStringLiteral("Es ist kein FTP-Server eingestellt (Schlüssel host im Abschnitt [ftp] der "
                              "Einstellungsdatei \"%1\").")
            .arg(file.isEmpty() ? settingsFilePath() : file);
    }
    return firstProblem(problems, {" ftp/"});
}

QString Settings::smtpProblem() const {
    const QString where = file.isEmpty() ? settingsFilePath() : file;
    if (smtp.host.isEmpty()) {
        if (const QString p = firstProblem(problems, {" smtp/host"}); !p.isEmpty())
            return p;
        return QStringLiteral("Es ist kein SMTP-Server eingestellt (Schlüssel host im Abschnitt [smtp] der "
                              "Einstellungsdatei \"%1\").")
            .arg(where);
    }
    if (smtp.from.isEmpty() || smtp.to.isEmpty()) {
        if (const QString p = firstProblem(problems, {" smtp/from", " smtp/to"}); !p.isEmpty())
            return p;
        return QStringLiteral("Absender oder Empfänger der Benachrichtigung fehlen (Schlüssel from und to im "
                              "Abschnitt [smtp] der Einstellungsdatei \"%1\").")
            .arg(where);
    }
    // The telephone number belongs to the notification: it is named when sending fails.
    return firstProblem(problems, {" smtp/", " support/"});
}

Settings parseSettings(const QByteArray& ini) {
    Settings s;
    QString section;
    const QStringList lines = QString::fromUtf8(ini).split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = stripComment(line.mid(eq + 1));
        if (const int limit = maxLength(section, key); value.size() > limit) {
            s.problems << QStringLiteral(
                              "Der Wert für %1/%2 ist zu lang (erlaubt sind höchstens %3 Zeichen).")
                              .arg(section, key)
                              .arg(limit);
            continue;
        }
        if (section == QLatin1String("ftp")) {
            if (key == QLatin1String("host"))
                s.ftp.host = value;
            else if (key == QLatin1String("port"))
                readInt(section, key, value, 1, 65535, s.ftp.port, s.problems);
            else if (key == QLatin1String("user"))
                s.ftp.user = value;
            else if (key == QLatin1String("password"))
                s.ftp.password = value;
            else if (key == QLatin1String("stall_timeout"))
                readInt(section, key, value, 1, 86400, s.ftp.stallTimeoutSeconds, s.problems);
            else if (key == QLatin1String("max_rate"))
                readInt(section, key, value, 0, 1024 * 1024, s.ftp.maxRateKiB, s.problems); // up to 1 GiB/s
            else if (key == QLatin1String("tls"))
                readTls(value, s.ftp.tls, s.problems);
            else if (key == QLatin1String("ca_file"))
                s.ftp.caFile = QDir::toNativeSeparators(value); // named in messages
        } else if (section == QLatin1String("smtp")) {
            if (key == QLatin1String("host"))
                s.smtp.host = value;
            else if (key == QLatin1String("port"))
                readInt(section, key, value, 1, 65535, s.smtp.port, s.problems);
            else if (key == QLatin1String("user"))
                s.smtp.user = value;
            else if (key == QLatin1String("password"))
                s.smtp.password = value;
            else if (key == QLatin1String("from"))
                s.smtp.from = value;
            else if (key == QLatin1String("to"))
                s.smtp.to = value;
            else if (key == QLatin1String("ca_file"))
                s.smtp.caFile = QDir::toNativeSeparators(value);
        } else if (section == QLatin1String("support")) {
            if (key == QLatin1String("phone"))
                s.supportPhone = value;
        }
    }
    return s;
}

QString settingsFilePath() {
    // Named in messages, so in the system's own spelling ("C:\Users\...", not Qt's "C:/Users/...").
    const QString fromEnv = qEnvironmentVariable("QUELMARK_UPLOAD_CONFIG");
    if (!fromEnv.isEmpty())
        return QDir::toNativeSeparators(fromEnv);
    if (QCoreApplication::instance()) {
        const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(kFileName);
        if (QFileInfo::exists(beside))
            return QDir::toNativeSeparators(beside);
    }
    return QDir::toNativeSeparators(
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath(kFileName));
}

Settings loadSettings() {
    const QString path = settingsFilePath();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        Settings s;
        return s;
    }
    Settings s = parseSettings(f.readAll());
    s.file = path;
    return s;
}

} // namespace qm
