// Draws the client's own images with QPainter and writes them as PNG files
// into the folder given: imagedraw <folder>. Only shapes and gradients, no
// text, so no display or font is needed.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>

namespace {

using Draw = std::function<void(QPainter&, const QSize&)>;

bool Write(const QString& folder, const char* name, QSize size, const Draw& draw)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, size);
    p.end();
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "imagedraw: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The login window: a blue gradient with a lighter band under the title.
void LoginBackground(QPainter& p, const QSize& s)
{
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, QColor(16, 48, 96));
    g.setColorAt(1, QColor(36, 104, 172));
    p.fillRect(QRect(QPoint(0, 0), s), g);
    p.fillRect(QRect(0, 40, s.width(), 2), QColor(25, 191, 253));
    // Corner marks keep the corners exact colours after any scaling test.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(0, 0, 4, 4), QColor(10, 30, 60));
    p.fillRect(QRect(s.width() - 4, s.height() - 4, 4, 4), QColor(60, 140, 210));
}

// The panel behind the login controls; transparent elsewhere.
void LoginControls(QPainter& p, const QSize& s)
{
    QPainterPath panel;
    panel.addRoundedRect(QRectF(40, 70, s.width() - 80, s.height() - 84), 10, 10);
    p.fillPath(panel, QColor(255, 255, 255, 36));
    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    p.drawPath(panel);
}

void Button(QPainter& p, const QSize& s, QColor top, QColor bottom)
{
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1), 5, 5);
    p.fillPath(shape, g);
    p.setPen(QPen(QColor(255, 255, 255, 120), 1));
    p.drawPath(shape);
}

void CheckBox(QPainter& p, const QSize& s, bool checked)
{
    const QRectF box(1.5, 1.5, s.width() - 3, s.height() - 3);
    p.setPen(QPen(QColor(66, 112, 176), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, 2, 2);
    if (!checked)
        return;
    QPainterPath tick;
    tick.moveTo(4, s.height() / 2.0);
    tick.lineTo(s.width() * 0.42, s.height() - 4.5);
    tick.lineTo(s.width() - 3.5, 4);
    p.setPen(QPen(QColor(25, 140, 230), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: imagedraw <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;
    ok &= Write(folder, "login_bk_img.png", {440, 300}, LoginBackground);
    ok &= Write(folder, "login_kb_ctrl.png", {440, 300}, LoginControls);
    ok &= Write(folder, "bt_loginout.png", {104, 32},
                [](QPainter& p, const QSize& s) { Button(p, s, QColor(25, 191, 253), QColor(16, 140, 220)); });
    ok &= Write(folder, "bt_loginin.png", {104, 32},
                [](QPainter& p, const QSize& s) { Button(p, s, QColor(110, 220, 255), QColor(25, 191, 253)); });
    ok &= Write(folder, "check.png", {16, 16}, [](QPainter& p, const QSize& s) { CheckBox(p, s, true); });
    ok &= Write(folder, "uncheck.png", {16, 16}, [](QPainter& p, const QSize& s) { CheckBox(p, s, false); });
    return ok ? 0 : 1;
}
