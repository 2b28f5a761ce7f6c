#pragma once
// The reads a damaged table has to survive, shared by the fuzz target and the test
// that replays its corpus: open, read by number and by name around the edges of
// the claimed columns and records, close.
#include "common/UserHooks.h"

#include <QString>
#include <QStringList>

// One line per step: "opened", "value: " and the value read, "error: " and the text
// of an IoError, or "unexpected: " and the text of any other qm::Error. Message
// boxes go to `hooks`. Only qm::Error is caught; anything else escapes.
QStringList probeDbf(const QString& folder, const QString& name, qm::UserHooks& hooks);
