// A label that acts as a link: blue, underlined, hand cursor, clickable.
#pragma once

#include <QLabel>

class TVLLinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TVLLinkLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
