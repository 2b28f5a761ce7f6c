#pragma once
// The one place where the program asks the user: message boxes, the file dialog,
// the folder browser and modal dialogs. Production shows the real dialogs; a test
// switches to answers given in advance and reads what was asked.
#include "common/UserHooks.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class QDialog;
class QWidget;

namespace qm::ui {

struct FileRequest {
    QString caption;
    QStringList filters; // Qt name filters, the first preselected
    QString startFolder; // empty: the system default
};

MsgAnswer message(QWidget* owner, const MessageRequest& request);
// Chosen file, or empty when cancelled.
QString chooseFile(QWidget* owner, const FileRequest& request);
// Chosen folder, or empty when cancelled.
QString chooseFolder(QWidget* owner, const QString& prompt);
// Runs a dialog modally and returns its result.
int execModal(QDialog& dialog);

// The application's standard error box for an error nobody else handled.
void showError(QWidget* owner, const QString& text);

// What the user sees of a message text: the "\n\r" breaks as line breaks.
QString displayText(const QString& text);

namespace testing {
// From now on nothing is shown; questions take the answers queued below, or,
// with none queued, the "no"/"cancel" answer (and count as unanswered).
void enable();
void reset();
void answerMessage(MsgAnswer answer);
void answerFile(const QString& path);   // empty: cancel
void answerFolder(const QString& path); // empty: cancel
void answerModal(std::function<int(QDialog&)> handler);
// Runs after each message box is recorded, before its answer is returned
// (for example to click something while the box is "open").
void onMessage(std::function<void(const MessageRequest&)> hook);
const QList<MessageRequest>& messages();
const QList<FileRequest>& fileRequests();
const QStringList& folderPrompts();
int modalCount();
int unanswered();
} // namespace testing

} // namespace qm::ui
