#pragma once
// Pre-fills the customer number and name and learns the product's data folder and
// central parameter list from the product's parameter list "C:\ORVAN2000\PARA.DBF".
#include "common/UserHooks.h"

#include <QString>

namespace qm {

// What the pre-fill fills: the two customer fields of the main window and the two
// product paths the settings archive packs.
class PrefillTarget {
public:
    virtual ~PrefillTarget() = default;
    virtual QString customerNumber() const = 0; // KNr_EDT
    virtual void setCustomerNumber(const QString& value) = 0;
    virtual QString customerName() const = 0; // KName_EDT
    virtual void setCustomerName(const QString& value) = 0;

    QString DataPath;     // current data folder, ends with a backslash
    QString DBMasterPath; // full path of the central parameter list
};

// Reads the parameter list once; each target takes the first non-empty value of its
// type and only while it is empty. Without the table (or when the name is no regular
// file) nothing happens. An IoError stops the pre-fill and propagates; what was
// filled before stays. A missing column "Typ" or "Inhaltname" shows the reader's
// message once, at the first record that needs it, and ends the pre-fill.
void PrefillFromParameterList(PrefillTarget& target, UserHooks& hooks);

// The same for the table DBPath + DBName, which must exist.
void PrefillFromTable(const QString& DBPath, const QString& DBName, PrefillTarget& target, UserHooks& hooks);

} // namespace qm
