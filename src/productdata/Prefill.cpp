#include "Prefill.h"

#include "DbfRead.h"
#include "common/Error.h"

#include <QByteArrayView>

#include <optional>

namespace qm {

namespace {

// The parameters in the order the checks of a record run, as their "Typ" reads in
// upper case.
constexpr const char* kTypes[] = {"V_KDNNR", "V_KDNNAME", "DATAAKTUELL", "DBMASTER"};
constexpr int kTypeCount = 4;

// The parameter whose type `typ` is (ASCII letters without regard to case), or -1.
// A record's "Typ" is read once for its four checks: reading the same bytes again
// could give no other answer.
int parameterOf(QByteArrayView typ) {
    for (int k = 0; k < kTypeCount; ++k) {
        const QByteArrayView type(kTypes[k]);
        if (typ.size() != type.size())
            continue;
        bool same = true;
        for (qsizetype i = 0; same && i < typ.size(); ++i) {
            const char c = typ.at(i);
            same = (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) == type.at(i);
        }
        if (same)
            return k;
    }
    return -1;
}

} // namespace

void PrefillFromParameterList(PrefillTarget& target, UserHooks& hooks) {
    if (!dbfTableExists(QStringLiteral("c:\\orvan2000\\para.dbf")))
        return;
    PrefillFromTable(QStringLiteral("C:\\ORVAN2000\\"), QStringLiteral("PARA.DBF"), target, hooks);
}

void PrefillFromTable(const QString& DBPath, const QString& DBName, PrefillTarget& target, UserHooks& hooks) {
    dbf_type t;
    t.DBPath = DBPath;
    t.DBName = DBName;
    target.DataPath.clear();
    target.DBMasterPath.clear();
    if (!dbfOpen(t))
        return;

    // The targets are only changed here, so their state is kept rather than asked
    // for again in every record.
    bool filled[kTypeCount] = {!target.customerNumber().isEmpty(), !target.customerName().isEmpty(), false,
                               false};
    const auto allFilled = [&] { return filled[0] && filled[1] && filled[2] && filled[3]; };

    // A count beyond the records present ends like a read past the end.
    const quint64 visited = dbfRecordsPresent(t);

    // A column that does not exist would give its message for every record: it is
    // shown once, where the first read needs the column, and the pre-fill ends.
    std::optional<DbfColumnReader> typ;
    std::optional<DbfColumnReader> value;
    const auto column = [&](std::optional<DbfColumnReader>& reader, const QString& name) {
        if (!reader) {
            const qint32 no = dbfColNoByName(t, name, hooks);
            if (no == 0)
                return false;
            reader.emplace(t, no);
        }
        return true;
    };

    // Once every target is filled nothing more is read, whatever the count claims.
    for (quint64 n = 1; n <= t.RecordCount && !allFilled(); ++n) {
        if (!column(typ, QStringLiteral("Typ")))
            break;
        if (n > visited)
            throw IoError(kDbfReadBeyondEnd);
        const auto r = static_cast<quint32>(n);
        const int k = parameterOf(typ->trimmed(r));
        if (k < 0 || filled[k])
            continue;
        if (!column(value, QStringLiteral("Inhaltname")))
            break;
        // Values arrive trimmed; an empty one leaves the target for a later record.
        const QByteArrayView bytes = value->trimmed(r);
        if (bytes.isEmpty())
            continue;
        const QString text = QString::fromLatin1(bytes);
        filled[k] = true;
        switch (k) {
        case 0:
            target.setCustomerNumber(text);
            break;
        case 1:
            target.setCustomerName(text);
            break;
        case 2:
            target.DataPath = text;
            break;
        default:
            target.DBMasterPath = text;
            break;
        }
    }
    dbfClose(t);
}

} // namespace qm
