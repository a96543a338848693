// The image acquisition service's dialogs as Qt forms: device selection, a
// scanner's scan settings and a camera's picture choice. TVLQtWiaDialogs
// installs them for as long as it lives (one per application, after the
// QApplication); each form can also be built and answered on its own.
#pragma once

#include <QDialog>

#include "platform/wia/WiaDialogs.h"

class QCheckBox;
class QComboBox;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;

class TVLQtWiaDialogs {
 public:
  TVLQtWiaDialogs();
  ~TVLQtWiaDialogs();
  TVLQtWiaDialogs(const TVLQtWiaDialogs&) = delete;
  TVLQtWiaDialogs& operator=(const TVLQtWiaDialogs&) = delete;
};

class TVLWiaSelectDeviceDialog : public QDialog {
  Q_OBJECT

 public:
  TVLWiaSelectDeviceDialog(const std::vector<TVLWiaDeviceChoice>& devices, QWidget* parent = nullptr);
  int Chosen() const;

  QListWidget* Devices1;
  QPushButton* OK1;
};

class TVLWiaScanDialog : public QDialog {
  Q_OBJECT

 public:
  TVLWiaScanDialog(const TVLWiaScanChoice& choice, QWidget* parent = nullptr);
  // The user's settings into choice.
  void Store(TVLWiaScanChoice& choice) const;

  QComboBox* Source1;
  QCheckBox* Duplex1;
  QRadioButton *Color1, *Grayscale1, *Text1;
  QSpinBox* Resolution1;
  QPushButton* Scan1;
};

class TVLWiaPictureDialog : public QDialog {
  Q_OBJECT

 public:
  TVLWiaPictureDialog(const TVLWiaPictureChoice& choice, QWidget* parent = nullptr);
  void Store(TVLWiaPictureChoice& choice) const;

  QListWidget* Pictures1;
  QPushButton* Get1;
};
