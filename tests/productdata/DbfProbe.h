#pragma once
// The reads a damaged table has to survive, shared by the fuzz target and the test
// that replays its corpus: open, read by number and by name around the edges of
// the claimed columns and records, close; and the pre-fill against a plain one.
#include "common/UserHooks.h"

#include <QString>
#include <QStringList>

// One line per step: "opened", "value: " and the value read, "error: " and the text
// of an IoError, or "unexpected: " and the text of any other qm::Error. Message
// boxes go to `hooks`. Only qm::Error is caught; anything else escapes.
QStringList probeDbf(const QString& folder, const QString& name, qm::UserHooks& hooks);

// What a pre-fill of empty targets left: the four values (customer number, name,
// data folder, central parameter list), then every message text shown, then
// "error: " and the text of an error, if one ended it.
QStringList prefillOutcome(const QString& folder, const QString& name);

// The same, read the plain way: each check of each record reads "Typ" again by name,
// and the value by name, through the reader's string functions. Where the pre-fill
// takes a shorter road, the two must still agree.
QStringList plainPrefillOutcome(const QString& folder, const QString& name);
