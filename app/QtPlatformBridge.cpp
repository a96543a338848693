#include "app/QtPlatformBridge.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>

#include "acquire/TwainSession.h"
#include "platform/win/MessageBox.h"
#include "platform/win/UserChoice.h"
#include "platform/win/Window.h"

namespace {

QEvent::Type PumpEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

struct TVLQtPlatformBridge::TWakeTarget {
  std::mutex Lock;
  QObject* Receiver = nullptr;  // null once the bridge is going away
  // One pump event at a time in Qt's queue: a burst of posts wakes it once.
  std::atomic<bool> Posted{false};

  void Wake() {
    if (Posted.exchange(true)) return;
    std::lock_guard<std::mutex> g(Lock);
    if (Receiver != nullptr) QCoreApplication::postEvent(Receiver, new QEvent(PumpEventType()));
  }
};

TVLQtPlatformBridge::TVLQtPlatformBridge(QObject* parent) : QObject(parent), fWake(std::make_shared<TWakeTarget>()) {
  fWake->Receiver = this;
  std::shared_ptr<TWakeTarget> wake = fWake;
  VLWinSetEventLoopHooks({[this] { WaitForEvents(); }, [wake] { wake->Wake(); }});

  // A pump held back while our loop owned the queue catches up as soon as
  // Qt's own loop turns again.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, &TVLQtPlatformBridge::ResumeDeferredPump);
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TVLQtPlatformBridge::ResumeDeferredPump);
  }

  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    VLWinSetChooseItemHook(&TVLQtChooseItemDialog::Choose);
    VLWinSetMessageBoxHook([](const std::string& text, TVLMessageKind kind) {
      const QString title = QApplication::applicationDisplayName();
      const QString body = QString::fromStdString(text);
      QWidget* parent = QApplication::activeWindow();
      if (kind == vlmkError) QMessageBox::critical(parent, title, body);
      else if (kind == vlmkWarning) QMessageBox::warning(parent, title, body);
      else QMessageBox::information(parent, title, body);
    });
    fChooser = true;
  }

  // Messages queued before we were here were never announced.
  if (VLWinQueuedMessageCount() > 0) fWake->Wake();
}

TVLQtPlatformBridge::~TVLQtPlatformBridge() {
  if (fChooser) {
    VLWinSetChooseItemHook({});
    VLWinSetMessageBoxHook({});
  }
  VLWinSetEventLoopHooks({});
  // Another thread may still hold a copy of the wake-up hook.
  std::lock_guard<std::mutex> g(fWake->Lock);
  fWake->Receiver = nullptr;
}

bool TVLQtPlatformBridge::event(QEvent* e) {
  if (e->type() != PumpEventType()) return QObject::event(e);
  fWake->Posted = false;  // before pumping: a post from inside asks again
  Pump();
  return true;
}

void TVLQtPlatformBridge::WaitForEvents() {
  ++fWaitDepth;
  struct TLeave {
    int& Depth;
    ~TLeave() { --Depth; }
  } leave{fWaitDepth};
  // Blocks until a Qt event arrives; a message queued for us posts one.
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool TVLQtPlatformBridge::CanPump() const { return fWaitDepth == 0 && !TVLInsideTwain::IsInsideTwain(); }

void TVLQtPlatformBridge::Pump() {
  if (!CanPump()) {
    fPumpDeferred = true;
    return;
  }
  VLWinPumpMessages();
  // A quit message stops our pump for good unless someone takes it: it ends
  // the application's loop, as it would end any loop of ours.
  TVLMessage head;
  if (VLWinPeekMessage(head, nullptr, 0, 0, VLPM_NOREMOVE) && head.message == VLWM_QUIT) {
    VLWinPeekMessage(head, nullptr, 0, 0, VLPM_REMOVE);
    QCoreApplication::exit(static_cast<int>(static_cast<intptr_t>(head.wParam)));
    if (VLWinQueuedMessageCount() > 0) fWake->Wake();
  }
}

void TVLQtPlatformBridge::ResumeDeferredPump() {
  if (!fPumpDeferred || !CanPump()) return;
  fPumpDeferred = false;
  fWake->Wake();
}

// --- TVLQtChooseItemDialog ----------------------------------------------------

TVLQtChooseItemDialog::TVLQtChooseItemDialog(const QString& title, const std::vector<std::string>& items,
                                             int defaultIndex, QWidget* parent)
    : QDialog(parent), fList(new QListWidget(this)) {
  setObjectName("SelectSourceDialog");
  setWindowTitle(title);
  setMinimumWidth(320);
  for (const std::string& item : items) fList->addItem(QString::fromStdString(item));
  if (defaultIndex >= 0 && static_cast<size_t>(defaultIndex) < items.size()) fList->setCurrentRow(defaultIndex);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  fOk = buttons->button(QDialogButtonBox::Ok);
  fOk->setEnabled(fList->currentRow() >= 0);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(fList, &QListWidget::currentRowChanged, this, [this](int row) { fOk->setEnabled(row >= 0); });
  connect(fList, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fList);
  layout->addWidget(buttons);
}

int TVLQtChooseItemDialog::ChosenIndex() const { return fList->currentRow(); }

int TVLQtChooseItemDialog::Choose(const std::string& title, const std::vector<std::string>& items,
                                  int defaultIndex) {
  // Widgets live on the GUI thread only; elsewhere the default stands.
  QCoreApplication* app = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(app) == nullptr || QThread::currentThread() != app->thread())
    return defaultIndex;
  // On the heap: the parent window may close while the dialog runs and take it along.
  QPointer<TVLQtChooseItemDialog> dialog =
      new TVLQtChooseItemDialog(QString::fromStdString(title), items, defaultIndex, QApplication::activeWindow());
  const int result = dialog->exec();
  if (dialog.isNull()) return -1;
  const int chosen = result == QDialog::Accepted ? dialog->ChosenIndex() : -1;
  delete dialog.data();
  return chosen;
}
