// The main window's services answered from a script: dialogs, the question
// about unsaved changes and the remembered save options, with every message
// kept for the test to read.
#pragma once

#include <deque>
#include <vector>

#include "app/Form1Services.h"

namespace vlapp {

struct TShownMessage {
  QMessageBox::Icon Icon;
  QString Title, Text;
};

class TScriptedServices : public TForm1Services {
 public:
  // unasked: the answer to "Save changes?" once SaveChangesAnswers runs out.
  explicit TScriptedServices(QString docs, QMessageBox::StandardButton unasked = QMessageBox::Cancel)
      : Docs(std::move(docs)), fUnasked(unasked) {}

  QString Docs;
  std::deque<QString> OpenAnswers, SaveAnswers;
  // The compression chosen in the save dialog; unset: whatever it showed.
  std::deque<TVLSaveOptions> SaveChoices;
  std::deque<QMessageBox::StandardButton> SaveChangesAnswers;
  std::vector<TShownMessage> Messages;
  std::vector<TVLSaveOptions> SaveDialogShowed;  // the options each save dialog opened with
  int OpenCalls = 0, SaveCalls = 0, AskCalls = 0;
  TVLSaveOptions Stored;
  int StoreCalls = 0;

  QString OpenFileName(QWidget*, const std::vector<TVLDialogFilter>&, const QString&) override {
    ++OpenCalls;
    return Pop(OpenAnswers);
  }
  QString SaveFileName(QWidget*, const std::vector<TVLDialogFilter>&, const QString&, TVLSaveOptions& o) override {
    ++SaveCalls;
    SaveDialogShowed.push_back(o);
    if (!SaveChoices.empty()) {
      o = SaveChoices.front();
      SaveChoices.pop_front();
    }
    return Pop(SaveAnswers);
  }
  QMessageBox::StandardButton AskSaveChanges(QWidget*, const QString&) override {
    ++AskCalls;
    if (SaveChangesAnswers.empty()) return fUnasked;
    const auto a = SaveChangesAnswers.front();
    SaveChangesAnswers.pop_front();
    return a;
  }
  void Message(QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) override {
    Messages.push_back({icon, title, text});
  }
  QString DocumentsLocation() override { return Docs; }
  TVLSaveOptions LoadSaveOptions() override { return Stored; }
  void StoreSaveOptions(const TVLSaveOptions& o) override {
    Stored = o;
    ++StoreCalls;
  }

  QString AllMessages() const {
    QString all;
    for (const auto& m : Messages) all += m.Text + "\n";
    return all;
  }

 private:
  QMessageBox::StandardButton fUnasked;
  static QString Pop(std::deque<QString>& q) {
    if (q.empty()) return {};
    QString s = q.front();
    q.pop_front();
    return s;
  }
};

// Answers every dialog with nothing and every "Save changes?" with Discard,
// keeping the texts of the messages shown: for tests that scan into the
// window and close it.
class TQuietServices : public TForm1Services {
 public:
  explicit TQuietServices(QString docs) : fDocs(std::move(docs)) {}
  std::vector<QString> Messages;
  QString OpenFileName(QWidget*, const std::vector<TVLDialogFilter>&, const QString&) override { return {}; }
  QString SaveFileName(QWidget*, const std::vector<TVLDialogFilter>&, const QString&, TVLSaveOptions&) override {
    return {};
  }
  QMessageBox::StandardButton AskSaveChanges(QWidget*, const QString&) override { return QMessageBox::Discard; }
  TVLSaveOptions LoadSaveOptions() override { return {}; }
  void StoreSaveOptions(const TVLSaveOptions&) override {}
  void Message(QWidget*, QMessageBox::Icon, const QString&, const QString& text) override { Messages.push_back(text); }
  QString DocumentsLocation() override { return fDocs; }

 private:
  QString fDocs;
};

}  // namespace vlapp
