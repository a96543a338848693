// TVLQtPlatformBridge: joins our window and message layer to Qt's event loop
// on the GUI thread, for as long as it lives.
//
// - Qt's loop serves our windows: whenever a message is queued for the GUI
//   thread, a posted Qt event pumps our queue. Nothing runs while both queues
//   are idle, so the CPU sleeps.
// - Our waits keep Qt alive: while VLWinGetMessage (the TWAIN modal loop)
//   finds nothing, Qt's events run, so the window repaints and Abort stays
//   clickable.
// - The manager's source selection shows TVLQtChooseItemDialog when a
//   QApplication (widgets) runs; otherwise the default source is taken.
//
// While a loop of ours owns the queue (inside a wait of VLWinGetMessage, or
// while a TWAIN operation runs and drains it itself) the pump stands back:
// taking the source's messages from under that loop would lose them. It
// catches up when Qt's loop next turns with the queue free.
//
// One bridge per application, created on the GUI thread after the
// QApplication and destroyed before it.
#pragma once

#include <QDialog>
#include <QObject>
#include <memory>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

class TVLQtPlatformBridge : public QObject {
  Q_OBJECT

 public:
  explicit TVLQtPlatformBridge(QObject* parent = nullptr);
  ~TVLQtPlatformBridge() override;
  TVLQtPlatformBridge(const TVLQtPlatformBridge&) = delete;
  TVLQtPlatformBridge& operator=(const TVLQtPlatformBridge&) = delete;

  // Whether the source selection goes through the Qt dialog.
  bool ChoosesWithDialog() const { return fChooser; }

  // Shared with the wake-up hook, which other threads may call at any time,
  // even while the bridge is going away.
  struct TWakeTarget;

 protected:
  bool event(QEvent* e) override;

 private:
  void WaitForEvents();
  void Pump();
  bool CanPump() const;
  void ResumeDeferredPump();

  std::shared_ptr<TWakeTarget> fWake;
  int fWaitDepth = 0;
  bool fPumpDeferred = false;
  bool fChooser = false;
};

// The list dialog behind the source selection: the items, the default one
// selected, OK and Cancel; a double click chooses too.
class TVLQtChooseItemDialog : public QDialog {
  Q_OBJECT

 public:
  TVLQtChooseItemDialog(const QString& title, const std::vector<std::string>& items, int defaultIndex,
                        QWidget* parent = nullptr);

  QListWidget* List() const { return fList; }
  QPushButton* OkButton() const { return fOk; }
  // The chosen index, or -1 for no choice.
  int ChosenIndex() const;

  // Runs the dialog modally: the chosen index, or -1 when cancelled.
  static int Choose(const std::string& title, const std::vector<std::string>& items, int defaultIndex);

 private:
  QListWidget* fList;
  QPushButton* fOk;
};
