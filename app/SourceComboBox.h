// The source combo: each item holds a raw device string and is painted by
// the window's draw handler (glyph and device name), closed and in its list.
#pragma once

#include <QComboBox>
#include <functional>

class TVLSourceComboBox : public QComboBox {
  Q_OBJECT

 public:
  // Paints item Index (-1: none) into Rect; Selected: drawn as the highlighted line.
  using TDrawItem = std::function<void(QPainter& Canvas, int Index, const QRect& Rect, bool Selected)>;
  explicit TVLSourceComboBox(QWidget* parent = nullptr);
  void SetOnDrawItem(TDrawItem handler) { fOnDrawItem = std::move(handler); }
  // Fixed height of the lines of the list.
  void SetItemHeight(int h) { fItemHeight = h; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  class TDelegate;
  TDrawItem fOnDrawItem;
  int fItemHeight = 18;
};
