/*
 * Builds the main window and runs its commands for opening, saving, editing and scanning pages.
 * The thumbnail strip VelloroMView1 holds the frames and VelloroView1 shows one of them, so a
 * command changes the strip first, then copies the selected frame across and refreshes buttons and
 * status panels. Commands run inside RunCommand, which uses fBusy to refuse a second one and turns
 * exceptions into messages. Scanning uses fAcquiring instead, so that other commands work while
 * pages arrive. Window activations that come during either are remembered and handled afterwards.
 */
#include "app/Form1.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>
#include <exception>
#include <string>

#include "app/AcquireRegistry.h"
#include "app/AppIcon.h"
#include "app/SourceComboBox.h"
#include "app/LinkLabel.h"
#include "app/WaitCursor.h"
#include "views/BitmapImage.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "io/FileFormats.h"
#include "views/AcquireForm.h"

namespace {

// The fixed coordinates in BuildLayout are drawn up for this client size. The width also gives the
// Exit button its distance from the right edge: 1376 - 1297 = 79 pixels.
constexpr int kClientWidth = 1376;
constexpr int kClientHeight = 815;

// Texts of the parameter combos, in the ordinal order of their enumerations.
const char* const kColorTexts[] = {"Monochrome", "8 bit GrayScale", "16 bit GrayScale",
                                   "Full Color", "16 bit Full Color", "Other"};
// Row numbers of these combos are cast directly to enumeration values in ApplyDeviceParameters and
// back in ShowDeviceParameters. Moving a text here would therefore change which setting reaches
// the device.
const char* const kOrientationTexts[] = {"Portrait", "Landscape", "Rotate 90", "Rotate 180"};
const char* const kRotationTexts[] = {"None", "90 deg. clockwise", "180 deg. clockwise", "270 deg. clockwise"};

// Names and positions a widget and returns it, so creation and placement fit in one expression. A
// negative width means the widget takes its preferred size, which labels and check boxes use so
// that their text is not cut off.
template <class W>
W* Place(W* w, const char* name, int x, int y, int width = -1, int height = -1) {
  w->setObjectName(name);
  if (width < 0) {
    w->adjustSize();
    w->move(x, y);
  } else {
    w->setGeometry(x, y, width, height);
  }
  return w;
}

QPushButton* Button(QWidget* parent, const char* name, int x, int y, const char* caption, const char* hint,
                    int width = 75, int height = 25) {
  auto* b = new QPushButton(caption, parent);
  b->setToolTip(hint);
  b->setStatusTip(hint);
  return Place(b, name, x, y, width, height);
}

QLabel* Label(QWidget* parent, const char* name, int x, int y, const char* text) {
  return Place(new QLabel(text, parent), name, x, y);
}

QCheckBox* Check(QWidget* parent, const char* name, int x, int y, const char* text, bool checked) {
  auto* c = new QCheckBox(text, parent);
  c->setChecked(checked);
  return Place(c, name, x, y);
}

QLineEdit* Edit(QWidget* parent, const char* name, int x, int y, int w, int h) {
  return Place(new QLineEdit(parent), name, x, y, w, h);
}

QComboBox* DropDown(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* c = new QComboBox(parent);
  c->setEditable(false);
  return Place(c, name, x, y, w, h);
}

// The folder part of a path without its trailing delimiter, and the name part.
QString FolderPart(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  if (slash < 0) return {};
  // A file directly under the root keeps "/" as its folder, where left(0) would give an empty
  // text: "/a.tif" gives "/", and "/home/u/a.tif" gives "/home/u".
  return slash == 0 ? QStringLiteral("/") : path.left(slash);
}
// Without a slash lastIndexOf returns -1, so mid starts at 0 and the whole text is the name.
QString NamePart(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

}  // namespace

// A null services pointer is replaced by a default TForm1Services, so the handlers can use
// fServices without a check. The three steps must keep their order: ConnectHandlers uses the
// widgets made by BuildLayout, and FormCreate may already report an error and sets up the strip.
TForm1::TForm1(std::unique_ptr<TForm1Services> services, QWidget* parent)
    : QMainWindow(parent), fServices(services ? std::move(services) : std::make_unique<TForm1Services>()) {
  setObjectName("Form1");
  BuildLayout();
  ConnectHandlers();
  FormCreate();
}

TForm1::~TForm1() = default;

// --- layout ------------------------------------------------------------------

void TForm1::BuildLayout() {
  setWindowTitle("Plentiscan");
  setWindowIcon(VLApplicationIcon());
  QFont f("Tahoma");
  f.setPixelSize(11);
  setFont(f);
  imlDevices = VLDeviceGlyphs();

  auto* central = new QWidget(this);
  central->setObjectName("ClientArea");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Command tabs.
  PageControl1 = new QTabWidget(central);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setFixedHeight(59);
  // The tab pages are created without a parent; addTab hands them to the tab widget, which then
  // owns them.
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName("TabSheet3");
  PageControl1->addTab(TabSheet1, "File");
  PageControl1->addTab(TabSheet2, "Aquire");
  PageControl1->addTab(TabSheet3, "Edit");
  PageControl1->setCurrentWidget(TabSheet1);

  Open1 = Button(TabSheet1, "Open1", 3, 3, "Open", "Open tiff image");
  SaveAs1 = Button(TabSheet1, "SaveAs1", 84, 3, "SaveAs", "Save to tiff file");

  SelectSource1 = Button(TabSheet2, "SelectSource1", 3, 3, "Select Acquisition Source", "Select acquisition source", 142);
  Acquire1 = Button(TabSheet2, "Acquire1", 151, 3, "Acquire", "Acquire frame from scanner");
  Abort1 = Button(TabSheet2, "Abort1", 232, 3, "Abort", "Abort scan");
  // Abort is hidden until Acquire1Click shows it, and it is hidden again when the scan returns.
  Abort1->setVisible(false);
  Label11 = Label(TabSheet2, "Label11", 320, 8, "Scanner:");
  Sources1 = Place(new TVLSourceComboBox(TabSheet2), "Sources1", 372, 4, 201, 24);
  Sources1->setIconSize(QSize(16, 16));
  Label8 = Label(TabSheet2, "Label8", 579, 7, "API Types:");
  DCIM1 = Check(TabSheet2, "DCIM1", 638, 7, "WPD", true);
  WIA1 = Check(TabSheet2, "WIA1", 689, 7, "WIA1", true);
  Twain1 = Check(TabSheet2, "Twain1", 739, 7, "Twain", true);

  Clear1 = Button(TabSheet3, "Clear1", 3, 3, "Clear", "Clear frames");
  Rotate1 = Button(TabSheet3, "Rotate1", 84, 3, "Rotate", "Rotate selected frame");
  Sharpen1 = Button(TabSheet3, "Sharpen1", 165, 3, "Sharpen", "Sharpen selected frame");
  Undo1 = Button(TabSheet3, "Undo1", 246, 3, "Undo", "Undo last edit");
  Delete1 = Button(TabSheet3, "Delete1", 327, 3, "Delete", "Delete selected frame");
  column->addWidget(PageControl1);

  // Image view and device panel side by side.
  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  VelloroView1 = new TVelloroView(central);
  VelloroView1->setObjectName("VelloroView1");
  VelloroView1->setMinimumSize(200, 150);
  // The stretch factor gives this view all the width that the fixed device panel leaves.
  middle->addWidget(VelloroView1, 1);

  Panel2 = new QWidget(central);
  Panel2->setObjectName("Panel2");
  Panel2->setFixedWidth(392);
  GroupBox1 = Place(new QGroupBox("Device Parameters", Panel2), "GroupBox1", 11, 12, 366, 536);
  DeviceParameters1 = Place(new QPlainTextEdit(GroupBox1), "DeviceParameters1", 21, 17, 329, 110);
  DeviceParameters1->setReadOnly(true);

  grpFrame = Place(new QGroupBox("Acquisition Frame (Inches)", GroupBox1), "grpFrame", 21, 133, 329, 101);
  Label4 = Label(grpFrame, "Label4", 12, 24, "Left:");
  Label5 = Label(grpFrame, "Label5", 12, 52, "Top:");
  Label6 = Label(grpFrame, "Label6", 168, 24, "Right:");
  Label7 = Label(grpFrame, "Label7", 168, 52, "Bottom:");
  Left1 = Edit(grpFrame, "Left1", 52, 20, 96, 21);
  Top1 = Edit(grpFrame, "Top1", 52, 48, 96, 21);
  Right1 = Edit(grpFrame, "Right1", 216, 20, 96, 21);
  Bottom1 = Edit(grpFrame, "Bottom1", 216, 48, 96, 21);
  // The edge fields start disabled. ShowDeviceParameters enables them together with their group
  // once a Twain or WIA source is selected.
  for (QLineEdit* e : {Left1, Top1, Right1, Bottom1}) e->setEnabled(false);
  FrameEnabled1 = Check(grpFrame, "FrameEnabled1", 12, 76, "Enabled", false);

  grpGeneral = Place(new QGroupBox("General", GroupBox1), "grpGeneral", 21, 240, 209, 282);
  Label3 = Label(grpGeneral, "Label3", 15, 24, "Colors:");
  Label9 = Label(grpGeneral, "Label9", 15, 51, "Orientation:");
  Label10 = Label(grpGeneral, "Label10", 15, 79, "Rotation:");
  Label2 = Label(grpGeneral, "Label2", 16, 108, "X Res (DPI):");
  Label1 = Label(grpGeneral, "Label1", 16, 136, "Y Res (DPI):");
  Colors1 = DropDown(grpGeneral, "Colors1", 80, 19, 110, 21);
  Orientation1 = DropDown(grpGeneral, "Orientation1", 80, 47, 110, 21);
  Rotation1 = DropDown(grpGeneral, "Rotation1", 80, 75, 110, 21);
  ResX1 = Edit(grpGeneral, "ResX1", 80, 104, 53, 21);
  ResY1 = Edit(grpGeneral, "ResY1", 80, 132, 53, 21);
  FeederEnabled1 = Check(grpGeneral, "FeederEnabled1", 13, 165, "Feeder Enabled", true);
  AutoFeed1 = Check(grpGeneral, "AutoFeed1", 13, 189, "Auto-Feed", true);
  DuplexEnabled1 = Check(grpGeneral, "DuplexEnabled1", 13, 213, "Duplex Enabled", true);
  EnableLogging1 = Check(grpGeneral, "EnableLogging1", 12, 236, "Enable Logging", false);
  EnableLogging1->setToolTip("Save a Log file to the Windows temp folder as vltwainlog.txt");
  VisibleDialog1 = Check(grpGeneral, "VisibleDialog1", 13, 259, "Show Acquisition Dialog", true);

  lblSaveToReg = Place(new TVLLinkLabel("Save to Registry", GroupBox1), "lblSaveToReg", 248, 248);
  lblLoadFromReg = Place(new TVLLinkLabel("Load from Registry", GroupBox1), "lblLoadFromReg", 248, 267);
  CheckParameters1 = Button(GroupBox1, "CheckParameters1", 248, 286, "Save Parameters", "Save scanner parameters", 97);
  middle->addWidget(Panel2);
  column->addLayout(middle, 1);

  // Thumbnail strip, then the bottom bar.
  VelloroMView1 = new TVelloroMView(central);
  VelloroMView1->setObjectName("VelloroMView1");
  VelloroMView1->setFixedHeight(132);
  VelloroMView1->SetStorageType(vltNormal);
  VelloroMView1->SetTextMargin(0);
  VelloroMView1->SetThumbnailsBackground(kVLBtnFace);
  VelloroMView1->SetThumbnailsBackgroundSelected(kVLBtnFace);
  VelloroMView1->SetThumbnailsBorderWidth(0);
  VelloroMView1->SetThumbnailsBorderColor(clBlack);
  VelloroMView1->SetTexts(vldtNone, vldtNone, vldtNone);
  VelloroMView1->SetBackground(kVLBtnFace);
  column->addWidget(VelloroMView1);

  Panel3 = new QWidget(central);
  Panel3->setObjectName("Panel3");
  Panel3->setFixedHeight(32);
  ProgressBar1 = Place(new QProgressBar(Panel3), "ProgressBar1", 8, 6, 177, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  Exit1 = Button(Panel3, "Exit1", 1297, 4, "Exit", "Exit to windows");
  // Exit stays at the right edge when the window is resized.
  Panel3->installEventFilter(this);
  column->addWidget(Panel3);
  setCentralWidget(central);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setFixedHeight(19);
  StatusBar1->setSizeGripEnabled(false);
  // The first five panels take a fixed 900 pixels together. The sixth has only a minimum of 50 and
  // stretches over the rest of the bar.
  const int widths[6] = {350, 250, 100, 100, 100, 50};
  for (int i = 0; i < 6; ++i) {
    auto* panel = new QLabel(StatusBar1);
    panel->setObjectName(QString("StatusBar1Panel%1").arg(i));
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Sunken);
    if (i < 5) {
      panel->setFixedWidth(widths[i]);
      StatusBar1->addWidget(panel);
    } else {
      panel->setMinimumWidth(widths[i]);
      StatusBar1->addWidget(panel, 1);
    }
    fPanels[static_cast<size_t>(i)] = panel;
  }
  setStatusBar(StatusBar1);

  resize(kClientWidth, kClientHeight);
  setMinimumSize(800, 520);
}

void TForm1::AddShortcut(const QKeySequence& keys, QPushButton* button) {
  // Window-wide, so the command works whichever tab is showing; a disabled
  // button refuses it as it refuses a click.
  auto* action = new QAction(this);
  action->setObjectName(button->objectName() + "Shortcut");
  action->setShortcut(keys);
  action->setShortcutContext(Qt::WindowShortcut);
  // The button is the context object of this connection, so Qt drops the connection when the
  // button is destroyed and the captured pointer is not used after that.
  connect(action, &QAction::triggered, button, [button] {
    if (button->isEnabled()) button->click();
  });
  addAction(action);
}

void TForm1::ConnectHandlers() {
  AddShortcut(QKeySequence::Open, Open1);
  AddShortcut(QKeySequence::Save, SaveAs1);
  AddShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), Rotate1);
  AddShortcut(QKeySequence::Undo, Undo1);
  AddShortcut(QKeySequence::Delete, Delete1);
  connect(Open1, &QPushButton::clicked, this, &TForm1::Open1Click);
  connect(SaveAs1, &QPushButton::clicked, this, &TForm1::SaveAs1Click);
  connect(Clear1, &QPushButton::clicked, this, &TForm1::Clear1Click);
  connect(Rotate1, &QPushButton::clicked, this, &TForm1::Rotate1Click);
  connect(Sharpen1, &QPushButton::clicked, this, &TForm1::Sharpen1Click);
  connect(Undo1, &QPushButton::clicked, this, &TForm1::Undo1Click);
  connect(Delete1, &QPushButton::clicked, this, &TForm1::Delete1Click);
  connect(Exit1, &QPushButton::clicked, this, &TForm1::Exit1Click);
  connect(Abort1, &QPushButton::clicked, this, &TForm1::Abort1Click);
  VelloroMView1->SetOnImageSelect([this](void* s, int idx) { VelloroMView1ImageSelect(s, idx); });
  VelloroMView1->SetOnProgress([this](void* s, int per) { VelloroIO1Progress(s, per); });
  VelloroMView1->SetOnFinishWork([this](void* s) { VelloroMView1FinishWork(s); });
  connect(SelectSource1, &QPushButton::clicked, this, &TForm1::SelectSource1Click);
  connect(Acquire1, &QPushButton::clicked, this, &TForm1::Acquire1Click);
  // The activated signal comes from a choice by the user and not from setCurrentIndex, so filling
  // or moving the list in code does not select a source through this path.
  connect(Sources1, &QComboBox::activated, this, [this] { Sources1Change(); });
  connect(CheckParameters1, &QPushButton::clicked, this, &TForm1::CheckParameters1Click);
  connect(lblSaveToReg, &TVLLinkLabel::clicked, this, &TForm1::lblSaveToRegClick);
  connect(lblLoadFromReg, &TVLLinkLabel::clicked, this, &TForm1::lblLoadFromRegClick);
  // Keeps the order of imlDevices, so a position in fDeviceGlyphs means the same device kind as in
  // VLDeviceGlyphs. The pixmaps are made once here and reused each time an item is drawn.
  for (const QIcon& icon : imlDevices) fDeviceGlyphs.push_back(icon.pixmap(16, 16));
  // The cast relies on BuildLayout having created Sources1 as a TVLSourceComboBox; creating
  // another class there would make it invalid.
  static_cast<TVLSourceComboBox*>(Sources1)->SetOnDrawItem(
      [this](QPainter& p, int index, const QRect& r, bool selected) { Sources1DrawItem(p, index, r, selected); });
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  // Keeps Exit 79 pixels from the right edge: a panel 1000 pixels wide puts it at x = 921. The
  // event is passed on afterwards, so the panel still handles its own resize.
  if (watched == Panel3 && e->type() == QEvent::Resize)
    Exit1->move(Panel3->width() - (kClientWidth - 1297), 4);
  return QMainWindow::eventFilter(watched, e);
}

// An index outside 0 to 5 gives an empty text here, whereas SetPanelText does no such check.
QString TForm1::PanelText(int i) const {
  return i >= 0 && i < 6 ? fPanels[static_cast<size_t>(i)]->text() : QString();
}

// The caller must pass an index from 0 to 5.
void TForm1::SetPanelText(int i, const QString& text) { fPanels[static_cast<size_t>(i)]->setText(text); }

// --- running commands ----------------------------------------------------------

void TForm1::RunCommand(const std::function<void()>& body) {
  // The progress handler processes pending events, so a click can arrive
  // while a command runs; it must not start a second one inside the first.
  if (fBusy) return;
  // Stays set until the body has ended and its error has been reported. The body runs before
  // RunCommand returns, so callers may capture their local variables by reference.
  fBusy = true;
  QString error;
  // Exceptions are stopped here because RunCommand is called from Qt event handling, through which
  // they must not travel.
  try {
    body();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = "Unknown error";
  }
  // Reported while fBusy is still set, so a click delivered while the message is up cannot start
  // another command. If closing the message activates the form again, event() only marks that as
  // pending.
  if (!error.isEmpty()) ReportError(error);
  fBusy = false;
  // Must follow the reset of fBusy: FormActivate itself goes through RunCommand, which would
  // otherwise return at once and lose the activation.
  RunPendingActivate();
}

void TForm1::ReportError(const QString& text) { Message(QMessageBox::Critical, "Plentiscan", text); }

void TForm1::Message(QMessageBox::Icon icon, const QString& title, const QString& text) {
  fServices->Message(this, icon, title, text);
}

void TForm1::RunPendingActivate() {
  // During a scan the request stays pending, and Acquire1Click calls this again when it has
  // finished.
  if (!fActivatePending || fAcquiring) return;
  // Cleared before the call because FormActivate ends in RunCommand, which comes back here; a flag
  // still set would repeat the activation without end.
  fActivatePending = false;
  FormActivate();
}

bool TForm1::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate) {
    // Only a return from one of our own windows counts as an activation
    // of the form; switching back from another program does not.
    QWidget* now = QApplication::activeWindow();
    // activeWindow is null when the focus went to another program, so only a different window of
    // this one arms the flag.
    fActivationArmed = now != nullptr && now != this;
  } else if (e->type() == QEvent::WindowActivate && fActivationArmed) {
    fActivationArmed = false;
    if (fBusy || fAcquiring)
      fActivatePending = true;
    else
      FormActivate();
  }
  // The base class sees the event in every case; the code above only observes it.
  return QMainWindow::event(e);
}

void TForm1::showEvent(QShowEvent* e) {
  // The window is shown first, so the preparation below, which may report an error, already has a
  // visible parent.
  QMainWindow::showEvent(e);
  // The first display prepares the window whether or not a window manager
  // activates it; the activation that follows is then the same display.
  if (!e->spontaneous() && fActivationArmed) {
    fActivationArmed = false;
    if (fBusy || fAcquiring)
      fActivatePending = true;
    else
      FormActivate();
  }
}

void TForm1::closeEvent(QCloseEvent* e) {
  // Closing during a long operation asks it to stop; it returns to the main
  // loop, which then ends the program.
  if (fBusy || fAcquiring) {
    // A running scan passes this flag on at its next progress report; the call below also asks the
    // library directly, without waiting for that report.
    AAborted = true;
    if (VelloroMView1->HasMIO()) VelloroMView1->MIO()->SetAborting(true);
  }
  // The window closes although the operation may still be on the call stack. Its remaining code
  // goes on using this form, so the form must not be deleted by closing.
  e->accept();
}

// --- helpers -------------------------------------------------------------------

QString TForm1::GetDocumentsFolder() {
  // The result ends in a slash, so callers can append a file name directly. A missing location
  // throws: FormCreate catches that itself, and Clear1Click leaves it to RunCommand.
  QString folder = fServices->DocumentsLocation();
  if (folder.isEmpty()) throw EVLException("Could not find Documents folder location.");
  if (!folder.endsWith('/')) folder += '/';
  return folder;
}

QString TForm1::GroupSeparatedIntToStr(long long value) {
  // The sign is removed in unsigned arithmetic, because negating the lowest long long value as a
  // signed number would overflow.
  const QString digits = QString::number(value < 0 ? -static_cast<unsigned long long>(value)
                                                   : static_cast<unsigned long long>(value));
  const QString sep = QLocale().groupSeparator();
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A separator goes before a digit when the number of digits left is a multiple of three. For
    // 1234567 that is at i = 1 with six left and at i = 4 with three left, giving 1,234,567 where
    // the locale uses a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

bool TForm1::IsTIFFName(const QString& name) {
  // Decides by the extension alone and does not look into the file. An extension missing from the
  // format table gives null and counts as not TIFF.
  const TVLFileFormatInfo* f = VLFindFileFormatByExtension(VLExtractFileExt(name.toStdString()));
  return f != nullptr && f->FileType == ioTIFF;
}

// Called at the end of commands that change frames, selection or undo steps, since the buttons do
// not follow those changes by themselves. The keyboard shortcuts check the same enabled state.
void TForm1::UpdateCommandStates() {
  const bool any = VelloroMView1->ImageCount() > 0;
  Clear1->setEnabled(any);
  Rotate1->setEnabled(any);
  Sharpen1->setEnabled(any);
  // Undo depends on the saved steps and not on the number of frames.
  Undo1->setEnabled(VelloroMView1->Proc()->CanUndo());
  Delete1->setEnabled(any && VelloroMView1->SelectedImage() != -1);
}

void TForm1::UpdateStatus() {
  setWindowTitle("Plentiscan- " + AFileName);
  SetPanelText(0, FolderPart(AFileName));
  SetPanelText(1, NamePart(AFileName));
  SetPanelText(2, "Frames: " + QString::number(VelloroMView1->ImageCount()));
  const int sel = VelloroMView1->SelectedImage();
  // The index counts from 0 and the display from 1, so no selection, which is -1, shows as "Frame:
  // 0".
  SetPanelText(3, "Frame: " + QString::number(sel + 1));
  // The size comes from the store; checking the frame out only to read it
  // would write it back and mark the document changed.
  if (sel >= 0 && VelloroMView1->VLMBitmap().HasPixels(sel)) {
    SetPanelText(4, "Width: " + GroupSeparatedIntToStr(VelloroMView1->ImageWidth(sel)));
    SetPanelText(5, "Height: " + GroupSeparatedIntToStr(VelloroMView1->ImageHeight(sel)));
  }
}

// The view draws its own bitmap, so after a change in the strip this copy and a following Update
// are needed before the user sees it.
void TForm1::CopySelectedToView() {
  VelloroMView1->CopyToVLBitmap(VelloroMView1->SelectedImage(), *VelloroView1->Bitmap());
}

void TForm1::FitView() {
  TVLBitmap* b = VelloroView1->Bitmap();
  // Fits the longer side: a page of 1700 x 2200 is fitted to the height and one of 2200 x 1700 to
  // the width. A square image goes by its height.
  if (b->Width() > b->Height())
    VelloroView1->FitToWidth();
  else
    VelloroView1->FitToHeight();
}

// --- handlers --------------------------------------------------------------------

void TForm1::FormCreate() {
  // Runs inside the constructor, so an error is reported here and does not keep the window from
  // being built.
  try {
    AFileName = GetDocumentsFolder() + "Untitled1.tif";
    VelloroMView1->SetModernStyling(true, 120, 100, true, false);
    TVelloroProc* proc = VelloroMView1->Proc();
    proc->SetAutoUndo(false);  // the commands save their own steps
    proc->SetUndoLimit(25);
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
  }
}

// Runs at the first display and after a return from another window of the program. It rebuilds the
// source list and reloads the parameters of the selected source, so values typed but not yet
// applied are replaced by those the library holds.
void TForm1::FormActivate() {
  RunCommand([this] {
    TVLWaitCursor wait;
    ++fActivationCount;
    PrepareAcquisition();
    UpdateCommandStates();
    UpdateStatus();
  });
}

void TForm1::Open1Click() {
  RunCommand([this] {
    const QString name = fServices->OpenFileName(this, VLOpenDialogFilters(), FolderPart(AFileName));
    // An empty name means that no file was chosen. Leaving before Clear keeps the current
    // document.
    if (name.isEmpty()) return;
    // Created after the dialog has closed, so the user does not choose a file under the wait
    // cursor.
    TVLWaitCursor wait;
    VelloroMView1->Clear();
    AFileName = name;
    if (!IsTIFFName(name)) {
      // Nothing is loaded; the commands must not stay enabled for frames that are gone.
      UpdateCommandStates();
      UpdateStatus();
      return;
    }
    TVelloroMIO* mio = VelloroMView1->MIO();
    mio->LoadFromFile(name.toStdString(), false);
    if (mio->Aborting()) {
      // Brings back the normal cursor before the message, which would otherwise appear while the
      // wait cursor is still on.
      wait.Restore();
      UpdateCommandStates();
      UpdateStatus();
      Message(QMessageBox::Critical, "Error", "There was an error loading the image.");
      return;
    }
    // The first frame must be selected before the copy, which takes the selected one. A select
    // callback arriving now would be refused because fBusy is set, so the view is filled
    // explicitly.
    VelloroMView1->SetSelectedImage(0);
    CopySelectedToView();
    VelloroView1->Update();
    // Must come after the copy, since it reads the width and height of the new picture.
    FitView();
    UpdateCommandStates();
    UpdateStatus();
  });
}

void TForm1::SaveAs1Click() {
  RunCommand([this] {
    const QString name = fServices->SaveFileName(this, VLSaveDialogFilters(), FolderPart(AFileName));
    if (name.isEmpty()) return;
    TVLWaitCursor wait;
    AFileName = name;
    if (!IsTIFFName(name)) return;  // only TIFF is ever written
    if (VelloroMView1->ImageCount() == 0) {
      // An empty document would replace the file with one that holds no page.
      wait.Restore();
      Message(QMessageBox::Information, "Information", "There are no frames to save.");
      return;
    }
    TVelloroMIO* mio = VelloroMView1->MIO();
    mio->SaveToFileTIFF(name.toStdString(), false);
    // A stopped save is recognised by this flag, while a failure thrown as an exception goes to
    // RunCommand.
    if (mio->Aborting()) {
      wait.Restore();
      Message(QMessageBox::Critical, "Error", "There was an error saving the image.");
      return;
    }
    UpdateCommandStates();
    UpdateStatus();
  });
}

void TForm1::Clear1Click() {
  RunCommand([this] {
    // The folder is looked up first, so if that throws, the frames are still in place.
    AFileName = GetDocumentsFolder() + "Untitled1.tif";
    VelloroMView1->Clear();
    VelloroView1->Clear();
    UpdateCommandStates();
    UpdateStatus();
  });
}

// Shared course of the editing commands: save an undo step, edit, redraw the strip, then copy the
// result into the large view. The step must be saved before the edit, because SetAutoUndo(false)
// in FormCreate leaves saving it to this method.
void TForm1::EditSelected(const char* caption, const std::function<void(TVelloroProc&)>& edit) {
  RunCommand([&] {
    TVLWaitCursor wait;
    TVelloroProc* proc = VelloroMView1->Proc();
    // The number of steps already saved makes captions distinct: with two steps on the list the
    // next rotation is called "Rotate 2".
    proc->SaveUndo(caption + std::to_string(proc->UndoCount()), vluImage, false, 0, nullptr);
    edit(*proc);
    VelloroMView1->Update();
    CopySelectedToView();
    VelloroView1->Update();
    UpdateCommandStates();
    UpdateStatus();
  });
}

void TForm1::Rotate1Click() {
  EditSelected("Rotate ", [](TVelloroProc& p) { p.Rotate(90, vlrFast, -1); });
}

void TForm1::Sharpen1Click() {
  EditSelected("Sharpen ", [](TVelloroProc& p) { p.Sharpen(10, 4); });
}

void TForm1::Undo1Click() {
  RunCommand([this] {
    TVelloroProc* proc = VelloroMView1->Proc();
    proc->Undo(true);
    VelloroMView1->Update();
    CopySelectedToView();
    VelloroView1->Update();
    // Both the shown bitmap and the stored frames count as modified only while a step is left to
    // undo. This comes after the copy, so that the copy cannot change the flag afterwards.
    VelloroView1->Bitmap()->SetModified(proc->CanUndo());
    VelloroMView1->VLMBitmap().SetModified(proc->CanUndo());
    UpdateCommandStates();
    UpdateStatus();
  });
}

void TForm1::Delete1Click() {
  RunCommand([this] {
    VelloroMView1->DeleteImage(VelloroMView1->SelectedImage());
    UpdateCommandStates();
    UpdateStatus();
  });
}

// Goes through closeEvent, so Exit also asks a running operation to stop, just as closing the
// window does.
void TForm1::Exit1Click() { close(); }

// Only records the request; VelloroIO1Progress passes it to the library after handling the click.
// The disabled button shows that the request was taken, and the next scan enables it again.
void TForm1::Abort1Click() {
  AAborted = true;
  Abort1->setEnabled(false);
}

void TForm1::VelloroIO1Progress(void*, int per) {
  ProgressBar1->setValue(per);
  // Editing reports every row; the strip is redrawn only when something it
  // shows may have changed.
  const int frames = VelloroMView1->ImageCount();
  // Many reports with an unchanged percentage and frame count cause a single redraw. A new frame
  // triggers one even when the percentage stays the same.
  if (per != fLastProgress || frames != fLastProgressFrames) VelloroMView1->Update();
  fLastProgress = per;
  fLastProgressFrames = frames;
  // Keeps the window painting and lets Abort be clicked; other commands are
  // refused while this one runs.
  QApplication::processEvents();
  // Checked after the events were processed, so an Abort clicked during them takes effect within
  // this same report.
  if (AAborted && VelloroMView1->HasMIO()) VelloroMView1->MIO()->SetAborting(true);
}

void TForm1::VelloroMView1FinishWork(void*) {
  ProgressBar1->setValue(0);
  // No percentage equals -1, so the first report of the next operation redraws the strip.
  fLastProgress = -1;
}

// Shows the frame the user picked in the strip. While a command runs RunCommand refuses this, but
// during a scan it works, so pages already received can be viewed.
void TForm1::VelloroMView1ImageSelect(void*, int idx) {
  RunCommand([this, idx] {
    VelloroMView1->CopyToVLBitmap(idx, *VelloroView1->Bitmap());
    FitView();
    VelloroView1->Update();
    UpdateCommandStates();
    UpdateStatus();
  });
}

// --- acquisition ---------------------------------------------------------------------

namespace {

// Texts of the device information, by the ordinals of their enumerations.
const char* const kApiTexts[] = {"Twain", "WIA", "DCIM", "None"};
const char* const kDeviceTypeTexts[] = {"Unknown", "Scanner", "Camera", "Drive", "Device"};

QString YesNo(bool v) { return v ? "True" : "False"; }

QString Fixed2(double v) {
  // Uses the decimal sign of the locale but no group separators, so 8.5 becomes "8.50" or "8,50".
  QLocale l;
  l.setNumberOptions(QLocale::OmitGroupSeparator);
  return l.toString(v, 'f', 2);
}

// The bound comes from the size of the table itself, so an ordinal beyond its end gives an empty
// text and not a read outside the array.
template <size_t N>
QString Pick(const char* const (&texts)[N], int ordinal) {
  return ordinal >= 0 && ordinal < static_cast<int>(N) ? texts[ordinal] : "";
}

void FillCombo(QComboBox* c, std::initializer_list<const char*> texts) {
  // The combos are filled again at each activation; without clearing, their texts would pile up
  // and the row numbers would no longer match the ordinals.
  c->clear();
  for (const char* t : texts) c->addItem(t);
}

}  // namespace

// Returns a reference to the library's own parameters, so a setter called on it changes what the
// next scan uses.
TVLAcquireParams& TForm1::AcquireParams() { return *VelloroMView1->MIO()->AcquireParams(); }

QString TForm1::TwainLogFileName() {
  // The user's own temporary folder: the runtime directory, which only the
  // user can enter, unless the library is told otherwise.
  std::string dir = VLGlobalSettings().TempPath;
  // A relative value of the variable is ignored, since it would depend on the current directory.
  if (dir.empty())
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') dir = run;
  if (dir.empty()) dir = VLGlobalSettings().TempDirectory();
  // Cut before the slash and the 14 characters of the file name are added, so the full path has at
  // most 265 bytes.
  if (dir.size() > 250) dir.resize(250);
  // Adds a slash only where one is missing: "/run/user/1000" gives
  // "/run/user/1000/vltwainlog.txt".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return QString::fromStdString(dir) + "vltwainlog.txt";
}

// Fills the parameter combos and the source list, then shows the current values.
// ShowDeviceParameters has to come last, because it selects rows by number or text and finds
// nothing in an empty combo.
void TForm1::PrepareAcquisition() {
  FillCombo(Colors1, {kColorTexts[0], kColorTexts[1], kColorTexts[2], kColorTexts[3], kColorTexts[4], kColorTexts[5]});
  FillCombo(Orientation1, {kOrientationTexts[0], kOrientationTexts[1], kOrientationTexts[2], kOrientationTexts[3]});
  FillCombo(Rotation1, {kRotationTexts[0], kRotationTexts[1], kRotationTexts[2], kRotationTexts[3]});
  std::vector<std::string> sources;
  AcquireParams().FillListWithSources(sources, TVLAcquireApis::All(), false, true);
  // While this is set Sources1Change returns at once, so rebuilding the list is not taken for a
  // choice by the user.
  AInternalChange = true;
  Sources1->clear();
  for (const std::string& s : sources) Sources1->addItem(QString::fromStdString(s));
  AInternalChange = false;
  ShowDeviceParameters(true);
}

void TForm1::EnableGroup(QGroupBox* Box, bool Enabled) {
  Box->setEnabled(Enabled);
  // Enabling the box alone is not enough: a child that was disabled explicitly, such as the edge
  // fields in BuildLayout, stays disabled until it is enabled itself.
  for (QWidget* w : Box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->setEnabled(Enabled);
}

void TForm1::AddDeviceInfoLine(const QString& Caption, const QString& Value) {
  DeviceParameters1->appendPlainText(Caption + ": " + Value);
}

// Copies the library's state into the panel, the reverse of ApplyDeviceParameters. Pass false when
// the source list is not to be touched, for example when the change came from that list.
void TForm1::ShowDeviceParameters(bool UpdateSourceCombo) {
  TVLAcquireParams& p = AcquireParams();
  const TVLAcquireSource src = p.SelectedSource();
  if (UpdateSourceCombo) {
    AInternalChange = true;
    // findText returns -1 for a source that is not in the list, which leaves the combo without a
    // selection.
    Sources1->setCurrentIndex(Sources1->findText(QString::fromStdString(MakeRawDeviceStr(src)), Qt::MatchExactly));
    AInternalChange = false;
  }
  DeviceParameters1->clear();
  const bool editable = src.Api == vlaTwain || src.Api == vlaWIA;
  // Switches whole groups, so the exceptions for single fields at the end of this method must come
  // after it.
  EnableGroup(grpFrame, editable);
  EnableGroup(grpGeneral, editable);
  CheckParameters1->setEnabled(editable);
  // Without a source the text box stays empty and the disabled fields keep what they last showed.
  if (src.Api == vlaNone) return;

  AddDeviceInfoLine("Device Name", QString::fromStdString(src.Name));
  AddDeviceInfoLine("API", Pick(kApiTexts, static_cast<int>(src.Api)));
  AddDeviceInfoLine("Device Type", Pick(kDeviceTypeTexts, static_cast<int>(src.DeviceType)));
  AddDeviceInfoLine("Bit Depth", QString::number(p.BitDepth()));
  AddDeviceInfoLine("Physical Size", Fixed2(p.PhysicalWidth()) + "\" x " + Fixed2(p.PhysicalHeight()) + "\" (" +
                                         QString::number(p.PhysicalWidthPixels()) + " x " +
                                         QString::number(p.PhysicalHeightPixels()) + " px)");
  AddDeviceInfoLine("Feeder Loaded", YesNo(p.FeederLoaded()));
  AddDeviceInfoLine("Paper Detectable", YesNo(p.PaperDetectable()));
  AddDeviceInfoLine("Duplex Supported", YesNo(p.DuplexSupported()));
  AddDeviceInfoLine("Contrast", VLFloatToStr(p.Contrast()));
  AddDeviceInfoLine("Brightness", VLFloatToStr(p.Brightness()));
  AddDeviceInfoLine("Threshold", VLFloatToStr(p.Threshold()));
  // Appending leaves the caret near the end; moving it to the start brings the device name back
  // into view.
  QTextCursor caret = DeviceParameters1->textCursor();
  caret.movePosition(QTextCursor::Start);
  DeviceParameters1->setTextCursor(caret);

  ResX1->setText(VLFloatToStr(p.XResolution()));
  ResY1->setText(VLFloatToStr(p.YResolution()));
  // The ordinal serves as the row number, which works because PrepareAcquisition adds the texts in
  // enumeration order.
  Colors1->setCurrentIndex(static_cast<int>(p.PixelType()));
  Orientation1->setCurrentIndex(static_cast<int>(p.Orientation()));
  Rotation1->setCurrentIndex(static_cast<int>(p.Rotation()));
  FeederEnabled1->setChecked(p.FeederEnabled());
  AutoFeed1->setChecked(p.AutoFeed());
  DuplexEnabled1->setChecked(p.DuplexEnabled());
  // Position in this array is the edge number given to the library: 0 left, 1 top, 2 right, 3
  // bottom. ApplyDeviceParameters must use the same order.
  QLineEdit* edges[4] = {Left1, Top1, Right1, Bottom1};
  for (int i = 0; i < 4; ++i) edges[i]->setText(VLFloatToStr(p.AcquireFrame(i)));
  FrameEnabled1->setChecked(p.AcquireFrameEnabled());
  VisibleDialog1->setChecked(p.VisibleDialog());

  // These lines narrow what EnableGroup switched on: duplex only where the device supports it, and
  // no frame switch for WIA.
  DuplexEnabled1->setEnabled(p.DuplexSupported());
  VisibleDialog1->setEnabled(src.Api != vlaDCIM);
  if (src.Api == vlaWIA) FrameEnabled1->setEnabled(false);
}

// Writes the panel into the library's parameters one by one. If a step throws, the settings before
// it are already changed and the later ones are not.
void TForm1::ApplyDeviceParameters() {
  TVLAcquireParams& p = AcquireParams();
  p.SetXResolution(VLStrToFloat(ResX1->text()));
  p.SetYResolution(VLStrToFloat(ResY1->text()));
  // A combo without a selection has index -1, which is no valid enumeration value, so the library
  // keeps its present setting.
  if (Colors1->currentIndex() >= 0) p.SetPixelType(static_cast<TVLAcquirePixelType>(Colors1->currentIndex()));
  if (Orientation1->currentIndex() >= 0)
    p.SetOrientation(static_cast<TVLAcquireOrientation>(Orientation1->currentIndex()));
  if (Rotation1->currentIndex() >= 0) p.SetRotation(static_cast<TVLAcquireRotation>(Rotation1->currentIndex()));
  p.SetFeederEnabled(FeederEnabled1->isChecked());
  p.SetAutoFeed(AutoFeed1->isChecked());
  p.SetDuplexEnabled(DuplexEnabled1->isChecked());
  QLineEdit* edges[4] = {Left1, Top1, Right1, Bottom1};
  for (int i = 0; i < 4; ++i) p.SetAcquireFrame(i, VLStrToFloat(edges[i]->text()));
  p.SetAcquireFrameEnabled(FrameEnabled1->isChecked());
  p.SetVisibleDialog(VisibleDialog1->isChecked());
}

void TForm1::SelectSource1Click() {
  RunCommand([this] {
    TVLAcquireApis apis;
    if (Twain1->isChecked()) apis.Include(vlaTwain);
    if (WIA1->isChecked()) apis.Include(vlaWIA);
    if (DCIM1->isChecked()) apis.Include(vlaDCIM);
    if (apis.Empty()) {
      Message(QMessageBox::Information, "Information", "You have not specified any acquisition Apis");
      return;
    }
    // The message above returns first when no API is ticked, so the selection gets at least one to
    // choose from.
    VelloroMView1->MIO()->SelectAcquireSource(apis, -999);
    // The source may have changed outside the combo, so the combo has to be moved to it as well.
    ShowDeviceParameters(true);
  });
}

void TForm1::Sources1Change() {
  if (AInternalChange) return;
  RunCommand([this] {
    // The item text is the source's raw device string, the same form that ShowDeviceParameters
    // searches for, so it identifies the source without a separate table.
    if (Sources1->currentIndex() >= 0) AcquireParams().SetSourceByStr(Sources1->currentText().toStdString());
    ShowDeviceParameters(false);
  });
}

void TForm1::Sources1DrawItem(QPainter& Canvas, int Index, const QRect& Rect, bool) {
  // An index outside the list, such as -1 for no selection, is drawn with an empty text.
  const std::string text = Index >= 0 && Index < Sources1->count() ? Sources1->itemText(Index).toStdString() : "";
  DrawSourceListItem(Sources1, Canvas, Rect, text, &fDeviceGlyphs, 0, 1, 2, 3, 0);
}

void TForm1::CheckParameters1Click() {
  RunCommand([this] {
    ApplyDeviceParameters();
    // Twain sources need this extra call after the parameters are set; the other APIs skip it.
    if (AcquireParams().SelectedSource().Api == vlaTwain) VelloroMView1->MIO()->TwainParams()->Update();
    // Reads the values back, so the panel shows what the library holds now and not merely what was
    // typed.
    ShowDeviceParameters(false);
  });
}

void TForm1::lblSaveToRegClick() {
  RunCommand([this] {
    ApplyDeviceParameters();
    if (AcquireParams().SelectedSource().Api == vlaTwain) VelloroMView1->MIO()->TwainParams()->Update();
    ShowDeviceParameters(false);
    // Comes after the fields were applied and updated, so the stored values are the current ones
    // and not those from before the last typing.
    SaveAcquireParamsToRegistry(AcquireParams(), kVLAcquireRegistryKey, "VLV", HKEY_CURRENT_USER);
  });
}

void TForm1::lblLoadFromRegClick() {
  RunCommand([this] {
    LoadAcquireParamsFromRegistry(AcquireParams(), kVLAcquireRegistryKey, "VLV", HKEY_CURRENT_USER);
    // The loaded settings can name another source, so the combo is updated along with the fields.
    ShowDeviceParameters(true);
  });
}

void TForm1::Acquire1Click() {
  // Not a command of RunCommand: while pages arrive the other commands stay
  // usable; only Acquire itself is refused.
  if (fBusy || fAcquiring) return;
  TVelloroMIO* mio = VelloroMView1->MIO();
  // Texts are collected here and shown after the buttons and fAcquiring have been reset, so the
  // user does not face a message while the window is still in its scanning state.
  QString error, stopped;
  try {
    if (AcquireParams().SelectedSource().Api == vlaNone) {
      Message(QMessageBox::Information, "Information", "You have not specified an acquisition source");
      return;
    }
    // The colour check applies only while the combo is enabled. For a source whose parameter
    // groups are disabled the shown row is not a choice of the user.
    if (Colors1->isEnabled() && Colors1->currentIndex() >= 0 &&
        !AcquireParams().IsPixelTypeSupported(static_cast<TVLAcquirePixelType>(Colors1->currentIndex()))) {
      Message(QMessageBox::Critical, "Error", "The selected color is not supported by your device.");
      return;
    }
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
    return;
  }
  // Clears a request left from an earlier scan, which would otherwise stop this one at its first
  // progress report.
  AAborted = false;
  Abort1->setEnabled(true);
  Abort1->setVisible(true);
  Acquire1->setEnabled(false);
  // From here on activations are postponed and closing the window requests a stop. Nothing may
  // return before the reset below, or Acquire would be refused from then on.
  fAcquiring = true;
  {
    // The enclosing block ends before the messages, so the wait cursor is gone by the time they
    // appear.
    TVLWaitCursor wait;
    try {
      // Fields changed since the last Save Parameters are used for this scan too.
      ApplyDeviceParameters();
      // An empty name is passed when logging is not ticked, replacing a file name set for an
      // earlier scan.
      mio->TwainParams()->SetLogFile(EnableLogging1->isChecked() ? TwainLogFileName().toStdString() : std::string());
      // Cleared so that the warning below cannot quote the error of an earlier scan.
      mio->TwainParams()->LastError = 0;
      mio->TwainParams()->LastErrorStr.clear();
      mio->Acquire(false);
      // A scan the device broke off must not look like a finished one.
      if (mio->Aborting() && !AAborted) {
        // With a reason "paper jam" the warning begins "The scan stopped before the last page:
        // paper jam."; without one the colon is left out.
        const std::string why = mio->TwainParams()->LastErrorStr;
        stopped = "The scan stopped before the last page" + QString::fromStdString(why.empty() ? "" : ": " + why) +
                  ". The pages received before it were kept.";
      }
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = "Unknown error";
    }
    // Reached after a failed scan as well, because both handlers above swallow the exception.
    Abort1->setVisible(false);
    Acquire1->setEnabled(true);
    // With nothing received into an empty document there is no frame to show.
    try {
      // Done after an error too, so pages that arrived before it are shown.
      if (VelloroMView1->ImageCount() > 0) {
        VelloroMView1->SetSelectedImage(0);
        CopySelectedToView();
        VelloroView1->Update();
        FitView();
      }
    } catch (const std::exception& e) {
      // An error from the scan itself is kept, since it explains more than a later one from
      // displaying the frame.
      if (error.isEmpty()) error = QString::fromUtf8(e.what());
    }
  }
  // Must be reset before RunPendingActivate at the end, which does nothing while it is set.
  fAcquiring = false;
  UpdateCommandStates();
  UpdateStatus();
  ProgressBar1->setValue(0);
  // Both messages can appear: a scan may stop early and showing its first page may then fail.
  if (!error.isEmpty()) ReportError(error);
  if (!stopped.isEmpty()) Message(QMessageBox::Warning, "Warning", stopped);
  RunPendingActivate();
}
