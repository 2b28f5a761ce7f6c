#include "Prefill.h"

#include "DbfRead.h"
#include "common/Error.h"
#include "common/FileFacts.h"
#include "common/Text.h"

namespace qm {

void PrefillFromParameterList(PrefillTarget& target, UserHooks& hooks) {
    if (!fileExists(QStringLiteral("c:\\orvan2000\\para.dbf")))
        return;
    dbf_type t;
    t.DBPath = QStringLiteral("C:\\ORVAN2000\\");
    t.DBName = QStringLiteral("PARA.DBF");
    target.DataPath.clear();
    target.DBMasterPath.clear();
    if (!dbfOpen(t))
        return;

    const QString typColumn = QStringLiteral("Typ");
    const QString valueColumn = QStringLiteral("Inhaltname");
    // "Typ" is read for each check on its own, so a table without the column shows
    // the unknown-column message once per check.
    const auto typeIs = [&](quint32 n, const QString& type) {
        QString typ;
        dbfReadStrByColName(t, n, typColumn, typ, hooks);
        return asciiUpper(typ) == type;
    };
    const auto value = [&](quint32 n) {
        QString v;
        dbfReadStrByColName(t, n, valueColumn, v, hooks);
        return v;
    };

    // A damaged header can claim up to 2^32 - 1 records. Reads that never touch the
    // file (a table without the two columns) or that hit the same bytes again (record
    // size 0) would then go on for billions of rounds, so only the records whose
    // fields start inside the file are visited; a count beyond them ends like a read
    // past the end.
    const qint64 room = t.f.size() - qint64(t.HeaderSize) - 1;
    quint64 present = 0;
    if (room > 0)
        present = t.RecordSize == 0 ? 1 : (quint64(room) + t.RecordSize - 1) / t.RecordSize;
    const quint64 visited = qMin<quint64>(t.RecordCount, present);

    for (quint64 n = 1; n <= visited; ++n) {
        const auto r = static_cast<quint32>(n);
        if (target.customerNumber().isEmpty() && typeIs(r, QStringLiteral("V_KDNNR")))
            target.setCustomerNumber(value(r));
        if (target.customerName().isEmpty() && typeIs(r, QStringLiteral("V_KDNNAME")))
            target.setCustomerName(value(r));
        if (target.DataPath.isEmpty() && typeIs(r, QStringLiteral("DATAAKTUELL")))
            target.DataPath = value(r);
        if (target.DBMasterPath.isEmpty() && typeIs(r, QStringLiteral("DBMASTER")))
            target.DBMasterPath = value(r);
    }
    if (visited < t.RecordCount)
        throw IoError(kDbfReadBeyondEnd);
    dbfClose(t);
}

} // namespace qm
