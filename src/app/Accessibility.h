#pragma once
// What screen readers and keyboard users get beyond what Qt derives from the forms:
// fields are named by their labels' buddies and the value labels described by their
// captions in the .ui files; the rest needs code.
class QLabel;
class QMenuBar;
class QString;

namespace qm::ui {

// Shows `text` in the status line's panel and has screen readers read it out where
// the focus stays. The panel keeps its text as its accessible name.
void setStatusText(QLabel* panel, const QString& text);

// F10 enters the menu bar as a lone Alt does.
void addMenuBarKey(QMenuBar* bar);

} // namespace qm::ui
