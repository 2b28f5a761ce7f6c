#include "Prefill.h"

#include "DbfRead.h"
#include "common/Error.h"

#include <QByteArrayView>

#include <optional>
#include <span>
#include <string_view>

namespace qm {

namespace {

// The parameters in the order the checks of a record run, as their "Typ" reads in
// upper case.
constexpr std::string_view kTypes[] = {"V_KDNNR", "V_KDNNAME", "DATAAKTUELL", "DBMASTER"};
constexpr int kTypeCount = 4;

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

    // A count beyond the records present ends like a read past the end, where "Typ"
    // has bytes to read there.
    const quint64 visited = dbfRecordsPresent(t);
    // With record size 0 every record is the first one's bytes again: reading them
    // again could give no other answer.
    const quint64 records = t.RecordSize == 0 ? qMin<quint64>(t.RecordCount, 1) : t.RecordCount;

    // A column that does not exist would give its message for every record: it is
    // shown once, where the first read needs the column, and the pre-fill ends.
    std::optional<DbfColumnReader> typ;
    std::optional<DbfColumnReader> value;
    const auto column = [&](std::optional<DbfColumnReader>& reader, const QString& name) {
        if (const qint32 no = dbfColNoByName(t, name, hooks))
            reader.emplace(t, no);
        return reader.has_value();
    };
    // The first record's first check reads "Typ" (the data folder is always empty).
    if (t.RecordCount > 0 && !column(typ, QStringLiteral("Typ"))) {
        dbfClose(t);
        return;
    }

    // A record's "Typ" is read once for its four checks (reading the same bytes again
    // could give no other answer), and the records between two matches are passed in
    // one search. Once every target is filled nothing more is read, whatever the count
    // claims.
    const auto last = static_cast<quint32>(qMin(visited, records));
    for (quint64 n = 1; n <= records && !allFilled();) {
        if (n > visited) {
            if (typ->length() == 0) // nothing to read, nothing that could match
                break;
            throw IoError(kDbfReadBeyondEnd);
        }
        std::string_view wanted[kTypeCount];
        int wantedType[kTypeCount];
        std::size_t count = 0;
        for (int k = 0; k < kTypeCount; ++k) {
            if (!filled[k]) {
                wanted[count] = kTypes[k];
                wantedType[count++] = k;
            }
        }
        int which = -1;
        const quint32 r = typ->find(static_cast<quint32>(n), last, std::span(wanted, count), which);
        if (r == 0) {
            n = quint64(last) + 1;
            continue;
        }
        n = quint64(r) + 1;
        if (!value && !column(value, QStringLiteral("Inhaltname")))
            break;
        // Values arrive trimmed; an empty one leaves the target for a later record.
        const QByteArrayView bytes = value->trimmed(r);
        if (bytes.isEmpty())
            continue;
        const QString text = QString::fromLatin1(bytes);
        const int k = wantedType[which];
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
