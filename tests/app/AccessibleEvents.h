#pragma once
// The accessibility events that reach an assistive technology's bridge, as a screen
// reader would get them, recorded in the test program.
#include <QAccessible>
#include <QList>
#include <QVariant>

class QObject;

namespace qm::test {

struct AccessibleEventRecord {
    QObject* object;
    QAccessible::Event type;
    QVariant value; // the new value of a value change
};

// The events since the last call, oldest first.
QList<AccessibleEventRecord> takeAccessibleEvents();

} // namespace qm::test
