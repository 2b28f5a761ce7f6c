#pragma once
// What the modules below the windows need from the user interface: message boxes,
// the status line and letting pending window messages run. The main window
// provides it; tests provide their own.
#include <QString>

namespace qm {

enum class MsgIcon { None, Error, Warning, Question, Information };
enum class MsgButtons { Ok, YesNo, YesNoCancel };
enum class MsgAnswer { Ok, Yes, No, Cancel };

struct MessageRequest {
    QString caption;
    QString text;
    MsgIcon icon = MsgIcon::None;
    MsgButtons buttons = MsgButtons::Ok;
};

class UserHooks {
public:
    virtual ~UserHooks() = default;
    virtual MsgAnswer message(const MessageRequest& request) = 0;
    virtual void status(const QString& text) = 0;
    // A line of a series that passes faster than anyone reads (one per folder scanned, one
    // per file packed), from a caller that pumps every few milliseconds anyway: it may be
    // shown by that pump rather than by one of its own.
    virtual void passingStatus(const QString& text) { status(text); }
    virtual void pump() = 0;
    // True once the customer has asked to end the program while work runs (the main
    // window was closed). Long work checks it after each pump and raises qm::Cancelled.
    virtual bool stopRequested() const { return false; }
};

} // namespace qm
