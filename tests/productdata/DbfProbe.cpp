#include "DbfProbe.h"

#include "common/Error.h"
#include "productdata/DbfRead.h"

#include <initializer_list>

namespace {

QString describe(const qm::Error& e) {
    if (dynamic_cast<const qm::IoError*>(&e))
        return QStringLiteral("error: ") + e.message();
    return QStringLiteral("unexpected: ") + e.message();
}

} // namespace

QStringList probeDbf(const QString& folder, const QString& name, qm::UserHooks& hooks) {
    QStringList log;
    qm::dbf_type t;
    t.DBPath = folder;
    t.DBName = name;
    try {
        qm::dbfOpen(t);
        log.append(QStringLiteral("opened"));
    } catch (const qm::Error& e) {
        log.append(describe(e));
        return log;
    }
    const quint32 last = t.RecordCount;
    for (quint32 rec : {0u, 1u, 2u, last, last + 1u}) {
        for (qint32 col : {0, 1, 2, t.FieldCount, t.FieldCount + 1}) {
            QString value;
            try {
                qm::dbfReadStrByColNo(t, rec, col, value, hooks);
                log.append(QStringLiteral("value: ") + value);
            } catch (const qm::Error& e) {
                log.append(describe(e));
            }
        }
        for (const QString& column : {QStringLiteral("typ"), QStringLiteral("Inhaltname")}) {
            QString value;
            try {
                qm::dbfReadStrByColName(t, rec, column, value, hooks);
                log.append(QStringLiteral("value: ") + value);
            } catch (const qm::Error& e) {
                log.append(describe(e));
            }
        }
    }
    try {
        qm::dbfClose(t);
    } catch (const qm::Error& e) {
        log.append(describe(e));
    }
    return log;
}
