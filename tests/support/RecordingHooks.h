#pragma once
// UserHooks for tests of the modules below the windows: records every message
// box and status line, answers questions from a queue.
#include "common/UserHooks.h"

#include <QList>
#include <QQueue>
#include <QStringList>
#include <functional>

namespace qm::test {

class RecordingHooks : public UserHooks {
public:
    QList<MessageRequest> messages;
    QStringList statuses;
    QQueue<MsgAnswer> answers; // taken in order; "No"/"OK" (with a warning) when empty
    int pumps = 0;
    std::function<void()> onPump;

    MsgAnswer message(const MessageRequest& request) override {
        messages.append(request);
        if (!answers.isEmpty())
            return answers.dequeue();
        if (request.buttons == MsgButtons::YesNo)
            qWarning("unanswered question: %s", qPrintable(request.caption));
        return request.buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }
    void status(const QString& text) override { statuses.append(text); }
    void pump() override {
        ++pumps;
        if (onPump)
            onPump();
    }

    QStringList texts() const {
        QStringList out;
        for (const MessageRequest& m : messages)
            out.append(m.text);
        return out;
    }
};

} // namespace qm::test
