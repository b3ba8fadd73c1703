/*
 * Paints the two icons with QPainter at six pixel sizes, so that Qt can pick one close to the size
 * it needs. Coordinates are fractions of the size, and one flag switches the colours and adds the
 * bar.
 */
#include "panel/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A globe with a status dot at its lower right: green with a gateway, a
// red bar without one.
QPixmap DrawIcon(int size, bool gateway) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF globe(s * 0.06, s * 0.06, s * 0.76, s * 0.76);
  QRadialGradient fill(globe.center() - QPointF(s * 0.12, s * 0.12), s * 0.5);
  fill.setColorAt(0, gateway ? QColor(110, 170, 240) : QColor(170, 170, 170));
  fill.setColorAt(1, gateway ? QColor(20, 70, 160) : QColor(90, 90, 90));
  p.setBrush(fill);
  // The constant keeps the outline visible on small icons: 16 / 32 + 0.5 gives 1 pixel at size 16,
  // and size 64 gets 2.5.
  p.setPen(QPen(QColor(10, 30, 70), s / 32.0 + 0.5));
  p.drawEllipse(globe);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 200), s / 24.0 + 0.3));
  p.drawEllipse(QRectF(globe.center().x() - globe.width() * 0.2, globe.top(), globe.width() * 0.4, globe.height()));
  p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
  p.drawLine(QPointF(globe.center().x(), globe.top()), QPointF(globe.center().x(), globe.bottom()));
  // Spans 0.56 to 0.98 of the size and so overlaps the globe, which ends at 0.82; it has to be
  // painted after it.
  const QRectF dot(s * 0.56, s * 0.56, s * 0.42, s * 0.42);
  p.setPen(QPen(Qt::white, s / 20.0 + 0.5));
  p.setBrush(gateway ? QColor(40, 170, 60) : QColor(200, 40, 40));
  p.drawEllipse(dot);
  if (!gateway) {
    p.setPen(QPen(Qt::white, s / 10.0 + 0.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(dot.left() + dot.width() * 0.25, dot.center().y()),
               QPointF(dot.right() - dot.width() * 0.25, dot.center().y()));
  }
  return pixmap;
}

QIcon MakeIcon(bool gateway) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size, gateway));
  return icon;
}

}  // namespace

QIcon ProgramIcon() {
  // Drawn on the first call and then kept: a QPixmap needs the QGuiApplication, which does not
  // exist yet during static initialization.
  static const QIcon icon = MakeIcon(true);
  return icon;
}

QIcon NoGatewayIcon() {
  static const QIcon icon = MakeIcon(false);
  return icon;
}
