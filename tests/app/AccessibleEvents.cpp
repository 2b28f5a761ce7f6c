// A bridge plugin built into the test program: Qt hands every accessibility event to
// its bridges whether or not a platform's screen reader is listening.
#define QT_STATICPLUGIN
#include "AccessibleEvents.h"

#include <QAccessibleBridge>
#include <QAccessibleBridgePlugin>
#include <QtPlugin>
#include <utility>

namespace qm::test {

namespace {

QList<AccessibleEventRecord>& recorded() {
    static QList<AccessibleEventRecord> events;
    return events;
}

class RecordingBridge : public QAccessibleBridge {
public:
    void setRootObject(QAccessibleInterface*) override {}
    void notifyAccessibilityUpdate(QAccessibleEvent* event) override {
        QVariant value;
        if (event->type() == QAccessible::ValueChanged)
            value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
        recorded().append({event->object(), event->type(), value});
    }
};

} // namespace

QList<AccessibleEventRecord> takeAccessibleEvents() {
    return std::exchange(recorded(), {});
}

} // namespace qm::test

class RecordingBridgePlugin : public QAccessibleBridgePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QAccessibleBridgeFactoryInterface_iid FILE "AccessibleEvents.json")
public:
    // Qt keeps its bridges to the end of the program and never deletes them.
    QAccessibleBridge* create(const QString&) override {
        static QAccessibleBridge* bridge = new qm::test::RecordingBridge;
        return bridge;
    }
};

Q_IMPORT_PLUGIN(RecordingBridgePlugin)

#include "AccessibleEvents.moc"
