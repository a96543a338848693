/*
 * Styles a label as a link and turns a left-button release inside it into the clicked signal.
 */
#include "app/LinkLabel.h"

#include <QMouseEvent>

TVLLinkLabel::TVLLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, Qt::blue);
  setPalette(p);
  setCursor(Qt::PointingHandCursor);
}

void TVLLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the label before releasing cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QLabel::mouseReleaseEvent(event);
}
