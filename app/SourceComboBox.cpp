/*
 * Hands the painting of a combo box to the fOnDrawItem callback: TDelegate does it for the rows of
 * the open list, paintEvent for the closed field. Both set brush and pen before the call, and both
 * fall back to Qt's own painting when no callback is set.
 */
#include "app/SourceComboBox.h"

#include <QAbstractItemView>
#include <QStyledItemDelegate>
#include <QStylePainter>

class TVLSourceComboBox::TDelegate : public QStyledItemDelegate {
 public:
  explicit TDelegate(TVLSourceComboBox* combo) : QStyledItemDelegate(combo), fCombo(combo) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!fCombo->fOnDrawItem) return QStyledItemDelegate::paint(painter, option, index);
    // A row under the mouse counts as selected too, so it gets the highlight colours.
    const bool selected = (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) != 0;
    painter->save();
    painter->setBrush(selected ? option.palette.highlight() : option.palette.base());
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    fCombo->fOnDrawItem(*painter, index.row(), option.rect, selected);
    painter->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // The width stays Qt's; only the height is replaced.
    s.setHeight(fCombo->fItemHeight);
    return s;
  }

 private:
  TVLSourceComboBox* fCombo;
};

TVLSourceComboBox::TVLSourceComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  setItemDelegate(new TDelegate(this));
}

void TVLSourceComboBox::paintEvent(QPaintEvent* e) {
  if (!fOnDrawItem) return QComboBox::paintEvent(e);
  QStylePainter p(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  opt.currentText.clear();
  opt.currentIcon = QIcon();
  p.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  p.setBrush(Qt::NoBrush);
  p.setPen(palette().color(QPalette::ButtonText));
  // The index is -1 when nothing is selected, so the callback must cope with that.
  fOnDrawItem(p, currentIndex(), field, false);
}
