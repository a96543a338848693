// TForm1: the main window. Command tabs on top, the device parameter panel
// on the right, the thumbnail strip, the bottom bar and the status bar
// stacked along the bottom, the image view in the rest.
//
// Controls keep the names of the window's design, as members and as
// objectName; Qt's parent-child ownership frees them with the window.
// Commands run inside their click handlers on the one GUI thread; a long
// load, save or edit keeps the window alive through the progress handler,
// and a command clicked meanwhile is ignored instead of running inside the
// first one.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "acquire/AcquireParams.h"
#include "app/Form1Services.h"
#include "views/VelloroMView.h"
#include "views/VelloroView.h"

class TVLLinkLabel;

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Services: the dialogs and folders; null means the desktop's own.
  explicit TForm1(std::unique_ptr<TForm1Services> services = nullptr, QWidget* parent = nullptr);
  ~TForm1() override;

  // --- controls -----------------------------------------------------------
  QTabWidget* PageControl1;
  QWidget *TabSheet1, *TabSheet2, *TabSheet3;
  QPushButton *Open1, *SaveAs1;
  QPushButton *SelectSource1, *Acquire1, *Abort1;
  QLabel *Label11, *Label8;
  QComboBox* Sources1;
  QCheckBox *DCIM1, *WIA1, *Twain1;
  QPushButton *Clear1, *Rotate1, *Sharpen1, *Undo1, *Delete1;

  QWidget* Panel2;
  QGroupBox* GroupBox1;
  QPlainTextEdit* DeviceParameters1;
  QGroupBox* grpFrame;
  QLabel *Label4, *Label5, *Label6, *Label7;
  QLineEdit *Left1, *Top1, *Right1, *Bottom1;
  QCheckBox* FrameEnabled1;
  QGroupBox* grpGeneral;
  QLabel *Label3, *Label9, *Label10, *Label2, *Label1;
  QComboBox *Colors1, *Orientation1, *Rotation1;
  QLineEdit *ResX1, *ResY1;
  QCheckBox *FeederEnabled1, *AutoFeed1, *DuplexEnabled1, *EnableLogging1, *VisibleDialog1;
  TVLLinkLabel *lblSaveToReg, *lblLoadFromReg;
  QPushButton* CheckParameters1;

  TVelloroView* VelloroView1;
  TVelloroMView* VelloroMView1;
  QWidget* Panel3;
  QProgressBar* ProgressBar1;
  QPushButton* Exit1;
  QStatusBar* StatusBar1;
  // Glyphs of the device list: 0 scanner, 1 camera, 2 drive, 3 other device.
  std::array<QIcon, 4> imlDevices;

  // --- handlers -----------------------------------------------------------
  void FormCreate();
  void FormActivate();
  void Open1Click();
  void SaveAs1Click();
  void Clear1Click();
  void Rotate1Click();
  void Sharpen1Click();
  void Undo1Click();
  void Delete1Click();
  void Exit1Click();
  void Abort1Click();
  void VelloroIO1Progress(void* Sender, int per);
  void VelloroMView1FinishWork(void* Sender);
  void VelloroMView1ImageSelect(void* Sender, int idx);
  // Acquisition commands and the device panel.
  void SelectSource1Click();
  void Acquire1Click();
  void Sources1Change();
  void Sources1DrawItem(QPainter& Canvas, int Index, const QRect& Rect, bool Selected);
  void CheckParameters1Click();
  void lblSaveToRegClick();
  void lblLoadFromRegClick();

  // --- state and helpers ----------------------------------------------------
  const QString& FileName() const { return AFileName; }
  bool Aborted() const { return AAborted; }
  // The text of status bar panel i (0..5).
  QString PanelText(int i) const;
  // True while a command runs.
  bool Busy() const { return fBusy; }

  // The Documents folder with a trailing delimiter; throws
  // "Could not find Documents folder location." when it is unknown.
  QString GetDocumentsFolder();
  void UpdateCommandStates();
  void UpdateStatus();
  // Decimal text with the user's thousands separator every third digit.
  static QString GroupSeparatedIntToStr(long long value);
  // The name's extension is one of the TIFF format's.
  static bool IsTIFFName(const QString& name);
  // The thumbnail strip's acquisition parameters.
  TVLAcquireParams& AcquireParams();
  // Moves the device parameters between the acquisition parameters and the panel.
  void ShowDeviceParameters(bool UpdateSourceCombo);
  void ApplyDeviceParameters();
  static void EnableGroup(QGroupBox* Box, bool Enabled);
  void AddDeviceInfoLine(const QString& Caption, const QString& Value);
  // How often FormActivate has prepared the window.
  int ActivationCount() const { return fActivationCount; }
  // True while Acquire runs (the other commands stay usable meanwhile).
  bool Acquiring() const { return fAcquiring; }
  // Where the TWAIN log goes when logging is on.
  static QString TwainLogFileName();

 protected:
  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void BuildLayout();
  void ConnectHandlers();
  void AddShortcut(const QKeySequence& keys, QPushButton* button);
  void SetPanelText(int i, const QString& text);
  // Runs a command unless one is running; errors become the error report.
  void RunCommand(const std::function<void()>& body);
  void ReportError(const QString& text);
  void Message(QMessageBox::Icon icon, const QString& title, const QString& text);
  void CopySelectedToView();
  void FitView();
  void EditSelected(const char* caption, const std::function<void(TVelloroProc&)>& edit);
  void RunPendingActivate();
  void PrepareAcquisition();

  // Whether the next activation of the window comes back from one of our own dialogs.
  bool fActivationArmed = true;
  bool fActivatePending = false;
  bool fBusy = false;
  int fLastProgress = -1, fLastProgressFrames = -1;
  bool AInternalChange = false;
  bool AAborted = false;
  QString AFileName;
  std::array<QLabel*, 6> fPanels{};
  std::unique_ptr<TForm1Services> fServices;
  bool fAcquiring = false;
  int fActivationCount = 0;
  std::vector<QPixmap> fDeviceGlyphs;  // imlDevices as the list painter takes them
};
