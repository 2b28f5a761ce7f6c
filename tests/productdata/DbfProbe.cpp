/*
 * Runs the table reader over one file and turns each step into lines of text, so runs can be
 * compared. probeDbf opens the table, reads a grid of record and column numbers around the claimed
 * ends, reads two columns by name, and closes, logging each value or error as it goes.
 * prefillOutcome and plainPrefillOutcome both go through outcome, which passes fresh targets and
 * recording hooks to a callable. It then lists the four targets, every message shown and the error
 * that ended the run. Only qm::Error is caught anywhere.
 */
#include "DbfProbe.h"

#include "common/Error.h"
#include "common/Text.h"
#include "productdata/DbfRead.h"
#include "productdata/Prefill.h"

#include <functional>
#include <initializer_list>

namespace {

// An IoError is the expected way for a damaged table to fail; any other qm::Error is labelled
// "unexpected" so it stands out in a log.
QString describe(const qm::Error& e) {
    if (dynamic_cast<const qm::IoError*>(&e))
        return QStringLiteral("error: ") + e.message();
    return QStringLiteral("unexpected: ") + e.message();
}

struct Fields : qm::PrefillTarget {
    QString number, name;
    QString customerNumber() const override { return number; }
    void setCustomerNumber(const QString& value) override { number = value; }
    QString customerName() const override { return name; }
    void setCustomerName(const QString& value) override { name = value; }
};

struct RecordingHooks : qm::UserHooks {
    QStringList texts;
    // Each message text is kept in order and answered Ok, so a run never waits for a user.
    qm::MsgAnswer message(const qm::MessageRequest& request) override {
        texts.append(request.text);
        return qm::MsgAnswer::Ok;
    }
    void status(const QString&) override {}
    void pump() override {}
};

// The four values come first even when an error cut the run short, so a partial fill stays
// visible; the error line is added only when one was thrown.
QStringList outcome(const std::function<void(Fields&, qm::UserHooks&)>& run) {
    Fields fields;
    RecordingHooks hooks;
    QString error;
    try {
        run(fields, hooks);
    } catch (const qm::Error& e) {
        error = describe(e);
    }
    QStringList out{fields.number, fields.name, fields.DataPath, fields.DBMasterPath};
    out += hooks.texts;
    if (!error.isEmpty())
        out.append(error);
    return out;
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
    // For RecordCount 5 this reads records 0, 1, 2, 5 and 6: before the first, the first two, the
    // last and one past it. With a count of 0xFFFFFFFF, last + 1 wraps to 0.
    for (quint32 rec : {0u, 1u, 2u, last, last + 1u}) {
        // Column numbers follow the same pattern as the record numbers: 0, the first two, the last
        // claimed (FieldCount) and one past it.
        for (qint32 col : {0, 1, 2, t.FieldCount, t.FieldCount + 1}) {
            QString value;
            try {
                qm::dbfReadStrByColNo(t, rec, col, value, hooks);
                log.append(QStringLiteral("value: ") + value);
            } catch (const qm::Error& e) {
                log.append(describe(e));
            }
        }
        // Each record number is also read through the two names the pre-fill looks up, so name
        // lookup meets the same edge records.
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
    // A failing close is logged rather than thrown, so the log reaches the caller either way.
    try {
        qm::dbfClose(t);
    } catch (const qm::Error& e) {
        log.append(describe(e));
    }
    return log;
}

QStringList prefillOutcome(const QString& folder, const QString& name) {
    return outcome(
        [&](Fields& fields, qm::UserHooks& hooks) { qm::PrefillFromTable(folder, name, fields, hooks); });
}

QStringList plainPrefillOutcome(const QString& folder, const QString& name) {
    return outcome([&](Fields& fields, qm::UserHooks& hooks) {
        qm::dbf_type t;
        t.DBPath = folder;
        t.DBName = name;
        qm::dbfOpen(t);
        // Only the records present are visited, as in the pre-fill; a count beyond
        // them ends like a read past the end.
        const quint64 present = qm::dbfRecordsPresent(t);
        const auto filled = [&] {
            return !fields.number.isEmpty() && !fields.name.isEmpty() && !fields.DataPath.isEmpty() &&
                   !fields.DBMasterPath.isEmpty();
        };
        struct Check {
            const char* type;
            QString* target;
        };
        const Check checks[] = {{"V_KDNNR", &fields.number},
                                {"V_KDNNAME", &fields.name},
                                {"DATAAKTUELL", &fields.DataPath},
                                {"DBMASTER", &fields.DBMasterPath}};
        // Records are numbered from 1, and the loop stops as soon as all four targets hold a
        // value.
        for (quint64 n = 1; n <= t.RecordCount && !filled(); ++n) {
            for (const Check& check : checks) {
                // A target that is already set is skipped, so the first record of each type wins.
                if (!check.target->isEmpty())
                    continue;
                // A missing column is shown once and ends the pre-fill; the name is
                // looked at before anything is read. With record size 0 the records
                // after the first are its bytes again, and a "Typ" of no bytes reads
                // nothing anywhere: the rest reads as what was read already.
                if (n > present || (t.RecordSize == 0 && n > 1)) {
                    const qint32 typ = qm::dbfColNoByName(t, QStringLiteral("Typ"), hooks);
                    if (typ == 0)
                        return;
                    if ((t.RecordSize == 0 && n > 1) || qm::dbfField(t, typ).FieldLength == 0)
                        return;
                    throw qm::IoError(qm::kDbfReadBeyondEnd);
                }
                QString typ;
                // A false return from the reader ends the callable at once, keeping whatever has
                // been filled so far.
                if (!qm::dbfReadStrByColName(t, quint32(n), QStringLiteral("Typ"), typ, hooks))
                    return;
                // Only the read type is upper-cased before the comparison, so "v_kdnnr" also
                // matches V_KDNNR.
                if (qm::asciiUpper(typ) != QLatin1String(check.type))
                    continue;
                if (!qm::dbfReadStrByColName(t, quint32(n), QStringLiteral("Inhaltname"), *check.target,
                                             hooks))
                    return;
            }
        }
        // The table is closed only when the loop ends normally; every early return and throw above
        // skips this.
        qm::dbfClose(t);
    });
}
