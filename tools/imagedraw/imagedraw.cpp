// Draws the client's own images with QPainter and writes them as PNG files
// (the busy animation as a GIF) into the folder given: imagedraw <folder>.
// Only shapes and gradients, no text, so no display or font is needed.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Draw = std::function<void(QPainter&, const QSize&)>;

// Runs draw once on a new canvas of the given size and saves the result as a PNG. The drawing
// functions get a painter with antialiasing on, and may leave its pen, brush or transform changed,
// since the painter serves this one picture.
bool Write(const QString& folder, const char* name, QSize size, const Draw& draw)
{
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the fill must come before the painting; whatever draw
    // leaves untouched stays transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, size);
    // The painter has to let go of the image before the image is saved.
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
    // The line covers rows 40 and 41, above the panel of LoginControls, which starts at row 70 in
    // an image of the same size.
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
    // In the 440 x 300 image this is a 360 x 216 panel: 40 pixels free at each side, 70 above and
    // 14 below.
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
    // The half-pixel inset puts the middle of the 1-pixel outline on pixel centres, so the stroke
    // fills the outermost row and column exactly and stays sharp on the straight sides. At 104 x
    // 32 the path runs from 0.5 to 103.5 and from 0.5 to 31.5.
    shape.addRoundedRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1), 5, 5);
    p.fillPath(shape, g);
    p.setPen(QPen(QColor(255, 255, 255, 120), 1));
    p.drawPath(shape);
}

// Draws the box in both states and adds the tick on top only when checked, so the two pictures
// match apart from the tick.
void CheckBox(QPainter& p, const QSize& s, bool checked)
{
    const QRectF box(1.5, 1.5, s.width() - 3, s.height() - 3);
    p.setPen(QPen(QColor(66, 112, 176), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, 2, 2);
    if (!checked)
        return;
    QPainterPath tick;
    // In the 16 x 16 image the tick goes from (4, 8) down to (6.72, 11.5) and up to (12.5, 4).
    tick.moveTo(4, s.height() / 2.0);
    tick.lineTo(s.width() * 0.42, s.height() - 4.5);
    tick.lineTo(s.width() - 3.5, 4);
    p.setPen(QPen(QColor(25, 140, 230), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // drawPath also fills open paths with the current brush, and the white of the box is still
    // set.
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

// ---- The main window ----

const QColor kAccent(25, 191, 253);  // the frame colour 0x19BFFD

// The logo band under the caption, stretched over the window's width.
void Gradient(QPainter& p, const QSize& s)
{
    // The colour changes with the height only, so a narrow image can be stretched sideways without
    // any visible change.
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, QColor(58, 66, 82));
    g.setColorAt(1, QColor(34, 40, 52));
    p.fillRect(QRect(QPoint(0, 0), s), g);
}

// The program's mark: a lens in rings beside three bars.
void MainIcon(QPainter& p, const QSize& s)
{
    // The lens is placed from the height alone: in the 270 x 80 image its centre is (56, 40).
    const QPointF c(s.height() / 2.0 + 16, s.height() / 2.0);
    // The discs go from large to small, with radii 30, 22 and 14, so each leaves a ring of the one
    // before it visible. The order matters, since a larger disc drawn later would cover the
    // smaller ones.
    for (int i = 0; i < 3; ++i) {
        const double r = 30 - i * 8;
        p.setPen(Qt::NoPen);
        p.setBrush(i % 2 ? QColor(255, 255, 255) : kAccent);
        p.drawEllipse(c, r, r);
    }
    p.setBrush(QColor(34, 40, 52));
    p.drawEllipse(c, 8, 8);
    // The bars start at x = 100 in this image, 14 pixels clear of the outer ring, and the longest
    // ends at 250. They sit at rows 20, 35 and 50, which puts the group about level with the lens.
    const double x = c.x() + 44;
    const double widths[] = {150, 118, 86};
    for (int i = 0; i < 3; ++i) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(x, 20 + i * 15, widths[i], 9), 4, 4);
        p.fillPath(bar, i == 0 ? QColor(255, 255, 255) : kAccent);
    }
}

// Glyphs of the eight tabs, drawn in the 116 x 80 face above the caption
// text (which the window draws at the bottom).
using Glyph = std::function<void(QPainter&, const QColor&)>;

void LiveGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(36, 16, 32, 24), 4, 4);
    QPolygonF lens;
    // The lens starts at x = 70, two pixels right of the body, and its middle at y = 28 is the
    // middle of the body too.
    lens << QPointF(70, 28) << QPointF(82, 19) << QPointF(82, 37);
    p.drawPolygon(lens);
}

void PlaybackGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(58, 28), 15, 15);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF play;
    // A triangle looks centred when its centre of area is. Here that is at about x = 57.3, near
    // the ring's centre at 58, although the tip lies farther from the centre than the back edge.
    play << QPointF(53, 20) << QPointF(66, 28) << QPointF(53, 36);
    p.drawPolygon(play);
}

void AlbumGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 3));
    // Without a brush the inside of the frame stays clear, so the tab's background shows behind
    // the hills and the sun.
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(40, 15, 36, 27));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF hills;
    hills << QPointF(42, 40) << QPointF(53, 26) << QPointF(61, 34) << QPointF(66, 29) << QPointF(74, 40);
    p.drawPolygon(hills);
    p.drawEllipse(QPointF(68, 21), 3, 3);
}

void DeviceGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(40, 14 + i * 10, 36, 8), 2, 2);
    // The lights are translucent dark dots over the bars. Their rows 18, 28 and 38 are the middles
    // of the 8-pixel bars that start at 14, 24 and 34, so both loops must keep the same step of
    // 10.
    p.setBrush(QColor(34, 40, 52, 160));
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(70, 18 + i * 10), 1.8, 1.8);
}

void LogGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(44, 13, 28, 32), 3, 3);
    p.setPen(QPen(c, 2));
    // The four lines lie at rows 21, 27, 33 and 39, inside the page that spans 13 to 45.
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(50, 21 + i * 6), QPointF(66, 21 + i * 6));
}

void AlarmGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath bell;
    // The two curves mirror each other about x = 58: control points 48 and 46 on the left answer
    // to 68 and 70 on the right. A change on one side needs its mirror image on the other.
    bell.moveTo(44, 38);
    bell.cubicTo(48, 34, 46, 15, 58, 14);
    bell.cubicTo(70, 15, 68, 34, 72, 38);
    bell.closeSubpath();
    p.drawPath(bell);
    p.drawEllipse(QPointF(58, 42), 3.5, 3.5);
}

void SettingsGlyph(QPainter& p, const QColor& c)
{
    const QPointF centre(58, 28);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 8; ++i) {
        // Each tooth starts from the untouched transform. Without save and restore the shifts and
        // turns would add up from tooth to tooth.
        p.save();
        p.translate(centre);
        p.rotate(i * 45);
        // A tooth reaches from radius 8 to 16. The disc of radius 11 drawn after the loop covers
        // the inner ends and joins the eight teeth into one wheel.
        p.drawRect(QRectF(-3.5, -16, 7, 8));
        p.restore();
    }
    p.drawEllipse(centre, 11, 11);
    // The hole is painted in the dark tone that ends the band's gradient, not cut out, so it stays
    // dark on the selected tab too.
    p.setBrush(QColor(34, 40, 52));
    p.drawEllipse(centre, 4.5, 4.5);
}

void PlanGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(40, 16, 36, 27));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The filled strip over the top 7 rows makes the page's header; the eight day cells below
    // start at row 27 and end at 38, inside the frame.
    p.drawRect(QRectF(40, 16, 36, 7));
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col)
            p.drawRect(QRectF(44 + col * 8, 27 + row * 7, 5, 4));
}

enum class TabFace { Normal, Hover, Selected };

// A tab face: transparent when normal, a light veil when pointed at, the
// accent colour (opaque, so the selected tab reads the same on any band)
// when selected; the glyph in white on top.
void Tab(QPainter& p, const QSize& s, TabFace face, const Glyph& glyph)
{
    if (face == TabFace::Hover)
        p.fillRect(QRect(QPoint(0, 0), s), QColor(255, 255, 255, 40));
    if (face == TabFace::Selected) {
        QLinearGradient g(0, 0, 0, s.height());
        g.setColorAt(0, QColor(64, 206, 255));
        g.setColorAt(1, kAccent);
        p.fillRect(QRect(QPoint(0, 0), s), g);
    }
    // The glyph goes on last, or the background would cover it. The normal face uses a slightly
    // dimmer ink, so a tab brightens when it is pointed at as well as gaining the veil.
    glyph(p, face == TabFace::Normal ? QColor(220, 226, 236) : QColor(255, 255, 255));
}

// The caption buttons: 13 x 13 white strokes.
void CaptionClose(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    // The strokes cross at (6.5, 6.5), the centre of the 13 x 13 image. The ends stay 2.5 pixels
    // from the edge, which leaves room for the round caps.
    p.drawLine(QPointF(2.5, 2.5), QPointF(10.5, 10.5));
    p.drawLine(QPointF(10.5, 2.5), QPointF(2.5, 10.5));
}

// A QR-code glyph for the live cell's title strip: three finder squares
// and a few modules.
void QrIcon(QPainter& p, const QSize&)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (const QPointF at : {QPointF(1, 1), QPointF(8, 1), QPointF(1, 8)}) {
        p.drawRect(QRectF(at, QSizeF(4, 4)));
        // The dark inner square turns the white one into a ring. The brush must go back to white
        // afterwards, both for the next finder square and for the modules drawn after the loop.
        p.setBrush(QColor(0x2A, 0x30, 0x3E));
        p.drawRect(QRectF(at + QPointF(1, 1), QSizeF(2, 2)));
        p.setBrush(Qt::white);
    }
    for (const QPointF at : {QPointF(8, 8), QPointF(10, 10), QPointF(11, 8), QPointF(8, 11), QPointF(6, 6)})
        p.drawRect(QRectF(at, QSizeF(1.5, 1.5)));
}

void CaptionMax(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.5));
    p.drawRect(QRectF(2, 2, 9, 9));
    // A second line one pixel below the top edge thickens it into a title bar.
    p.drawLine(QPointF(2, 3), QPointF(11, 3));
}

void CaptionRestore(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.3));
    p.drawRect(QRectF(4.5, 1.5, 7, 7));
    // The order makes the overlap: the back window is outlined first, this opaque patch hides the
    // part behind the front window, and the front outline goes on top. The patch has a fixed
    // colour, so this area is not transparent.
    p.fillRect(QRectF(1, 4, 8, 8), QColor(72, 78, 92));
    p.drawRect(QRectF(1.5, 4.5, 7, 7));
}

void CaptionMin(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(2.5, 10), QPointF(10.5, 10));
}

void CaptionLogOut(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at 120 degrees and running 300 ends at 60, which leaves a 60-degree gap at the top for the
    // upright bar.
    p.drawArc(QRectF(1.5, 2.5, 10, 10), 120 * 16, 300 * 16);
    p.drawLine(QPointF(6.5, 1), QPointF(6.5, 6.5));
}

void CaptionHelp(QPainter& p, const QSize&)
{
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    QPainterPath q;
    q.moveTo(3.5, 4.5);
    q.cubicTo(3.5, 0.5, 10, 0.5, 9.5, 4.5);
    q.cubicTo(9.2, 6.5, 6.5, 6.5, 6.5, 8.5);
    // The painter still has its default empty brush, so the hook is only stroked. The dot below it
    // needs the opposite, a brush and no pen.
    p.drawPath(q);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(6.5, 11.2), 1.1, 1.1);
}

// The settings panel's information mark: a white "i" on the accent disc.
void InfoIcon(QPainter& p, const QSize& s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1));
    p.setBrush(Qt::white);
    // The disc follows the image size, but the dot and the stem have fixed places around x = 8 and
    // fit the 16 x 16 image only.
    p.drawEllipse(QPointF(8, 4.5), 1.4, 1.4);
    p.drawRoundedRect(QRectF(6.8, 6.8, 2.4, 6.2), 1, 1);
}

// ---- Device tree pictures (24 x 24) ----

// An area: a folder in the accent colour.
void AreaIcon(QPainter& p, const QSize&)
{
    p.setPen(Qt::NoPen);
    // The darker tab is drawn first so that the folder's body, which starts at row 7, covers its
    // lower part and leaves only a strip showing. darker(130) divides the brightness by 1.3.
    p.setBrush(kAccent.darker(130));
    p.drawRoundedRect(QRectF(2, 5, 9, 5), 1.5, 1.5);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(2, 7, 20, 13), 2, 2);
}

// A camera: body and lens; grey when the device is offline.
void CameraIcon(QPainter& p, const QSize&, bool online)
{
    const QColor body = online ? QColor(52, 132, 60) : QColor(140, 140, 140);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRoundedRect(QRectF(2, 7, 15, 11), 2, 2);
    QPolygonF lens;
    // The funnel begins at x = 17, where the body ends, so both join into one outline in the same
    // colour.
    lens << QPointF(17, 10) << QPointF(22, 7) << QPointF(22, 18) << QPointF(17, 15);
    p.drawPolygon(lens);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(9.5, 12.5), 3, 3);
}

// A recorder: a flat box with three lights; grey lights when offline.
void RecorderIcon(QPainter& p, const QSize&, bool online)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 70, 86));
    p.drawRoundedRect(QRectF(1, 7, 22, 11), 2, 2);
    // Only the lights depend on the state; the box and the small panel at the right look the same
    // in both pictures. The lights sit at x = 5, 9 and 13.
    p.setBrush(online ? QColor(90, 220, 90) : QColor(150, 150, 150));
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(5 + i * 4, 12.5), 1.4, 1.4);
    p.setBrush(QColor(200, 206, 214));
    p.drawRect(QRectF(16, 11, 5, 3));
}

// A cloud account's area: a cloud in the accent colour.
void CloudIcon(QPainter& p, const QSize&)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    QPainterPath cloud;
    cloud.addEllipse(QPointF(8, 13), 5, 5);
    cloud.addEllipse(QPointF(13, 10), 6, 6);
    cloud.addEllipse(QPointF(17.5, 14), 4.5, 4.5);
    cloud.addRoundedRect(QRectF(3, 13, 19, 6), 3, 3);
    // The shapes of the cloud overlap. The default odd-even rule would leave holes where two of
    // them cross; the winding rule fills the whole union.
    cloud.setFillRule(Qt::WindingFill);
    p.drawPath(cloud);
}

bool WriteDeviceTreeImages(const QString& folder)
{
    // Each Write is called before its result is joined with &=, so one file that fails does not
    // stop the others, and ok still ends up false. Writing ok && Write(...) would skip the rest.
    // The other image groups and main do the same.
    bool ok = true;
    ok &= Write(folder, "area.png", {24, 24}, AreaIcon);
    ok &= Write(folder, "cloud.png", {24, 24}, CloudIcon);
    ok &= Write(folder, "ipc.png", {24, 24}, [](QPainter& p, const QSize& s) { CameraIcon(p, s, true); });
    ok &= Write(folder, "ipc_offline.png", {24, 24}, [](QPainter& p, const QSize& s) { CameraIcon(p, s, false); });
    ok &= Write(folder, "nvr.png", {24, 24}, [](QPainter& p, const QSize& s) { RecorderIcon(p, s, true); });
    ok &= Write(folder, "nvr_offline.png", {24, 24}, [](QPainter& p, const QSize& s) { RecorderIcon(p, s, false); });
    return ok;
}

// ---- The busy animation: a GIF of our own ----

// One frame of the spinner: twelve spokes, the leading one darkest.
QImage SpinnerFrame(int size, int frame, int frames)
{
    QImage image(size, size, QImage::Format_ARGB32);
    // The background is opaque white because EncodeGif has no transparent colour: its palette
    // holds only blends of white and the accent colour.
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(size / 2.0, size / 2.0);
    // There are as many spokes as frames, so each frame moves the lead on by exactly one spoke and
    // the last frame runs into the first without a jump.
    for (int i = 0; i < frames; ++i) {
        // Adding frames keeps the left side of % from going negative. With 12 frames, frame 2
        // gives spoke 2 age 0, spoke 1 age 1 and spoke 3 age 11.
        const int age = (frame - i + frames) % frames;  // 0: the leading spoke
        QColor c = kAccent;
        // Opacity falls evenly from 1.0 for the leading spoke to about 0.27 at age 11 of 12, so
        // the oldest spoke stays visible.
        c.setAlphaF(1.0 - age * 0.8 / frames);
        p.save();
        p.rotate(i * 360.0 / frames);
        QPainterPath spoke;
        // The origin is the image centre and negative y points up. At size 70 a spoke reaches from
        // 29.4 to 15.4 pixels from the centre.
        spoke.addRoundedRect(QRectF(-3, -size * 0.42, 6, size * 0.2), 3, 3);
        p.fillPath(spoke, c);
        p.restore();
    }
    return image;
}

// GIF89a with one 256-colour palette running from white to the accent
// colour (every pixel of the frames lies on that line), looping for ever.
// The LZW stream uses 9-bit literal codes only and a clear code every 250
// pixels, so the table never grows and no compression is needed to be
// valid (a plain, larger file).
QByteArray EncodeGif(const std::vector<QImage>& frames, int delay_cs)
{
    // frames must not be empty, since front() is read for the size. The other frames need that
    // same size too, because the pixel loops below use the width and height of the first one.
    QByteArray out("GIF89a");
    const int w = frames.front().width(), h = frames.front().height();
    // GIF stores 16-bit numbers with the low byte first: 70 is written as 46 00 in hex.
    auto u16 = [&](int v) {
        out.append(char(v & 0xFF));
        out.append(char((v >> 8) & 0xFF));
    };
    u16(w);
    u16(h);
    out.append(char(0xF7));  // global table of 2^(7+1) colours, 8-bit resolution
    out.append(char(0));
    out.append(char(0));
    // Gives palette entry i: 0 is white and 255 is the accent colour itself. Adding 0.5 before the
    // cut to int rounds to the nearest value, as no channel is negative.
    auto shade = [&](int i) {
        const double t = i / 255.0;
        return QColor(int(255 + (kAccent.red() - 255) * t + 0.5), int(255 + (kAccent.green() - 255) * t + 0.5),
                      int(255 + (kAccent.blue() - 255) * t + 0.5));
    };
    for (int i = 0; i < 256; ++i) {
        const QColor c = shade(i);
        out.append(char(c.red()));
        out.append(char(c.green()));
        out.append(char(c.blue()));
    }
    // The length is given because the block holds zero bytes, at which a plain C string would end.
    // It is 3 bytes of introducer, 11 of name and 5 of data; the loop count of 0 in the data means
    // without end.
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (const QImage& frame : frames) {
        out.append("\x21\xF9\x04\x04", 4);  // graphic control: keep the frame
        // The delay is in hundredths of a second. WriteBusyGif passes 8, so its 12 frames make one
        // turn in 0.96 seconds.
        u16(delay_cs);
        out.append(char(0));
        out.append(char(0));
        // Image descriptor: each frame starts at (0, 0) and covers the full canvas. The zero after
        // the size means no local palette, so the global one above applies.
        out.append(char(0x2C));
        u16(0);
        u16(0);
        u16(w);
        u16(h);
        out.append(char(0));
        out.append(char(8));  // LZW minimum code size
        QByteArray data;
        uint32_t bits = 0;
        int nbits = 0;
        // Packs 9-bit codes with the lowest bit first. Fewer than 8 bits wait between calls, so
        // bits holds at most 16. After code 256 the byte 00 goes out and a single 1 bit waits;
        // code 5 then makes 1011 in binary and byte 0B goes out.
        auto code = [&](int c) {
            bits |= uint32_t(c) << nbits;
            nbits += 9;
            while (nbits >= 8) {
                data.append(char(bits & 0xFF));
                bits >>= 8;
                nbits -= 8;
            }
        };
        int run = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Code 256 clears the decoder's table, and the first one comes before any pixel
                // because run starts at 0. A decoder adds an entry for each later code in a run,
                // so 250 pixels fill codes 258 to 506. That stays under 512, where it would begin
                // to read 10-bit codes.
                if (run % 250 == 0)
                    code(256);
                ++run;
                // The red channel runs from 255 (white) to the accent's red.
                const int red = qRed(frame.pixel(x, y));
                // Reverses shade by the red channel, which has the widest range of the three and
                // so separates the blends best. Red 255 gives 0, red 25 gives 255, and red 140
                // gives 127.5, rounded to 128.
                const int index = std::clamp(int(std::lround((255 - red) * 255.0 / (255 - kAccent.red()))), 0, 255);
                code(index);
            }
        // Code 257 ends the stream. The bits still waiting then go out as a last byte padded with
        // zeros, and if none wait no byte is added.
        code(257);
        if (nbits > 0)
            data.append(char(bits & 0xFF));
        // GIF cuts the data into blocks of at most 255 bytes with the length in front, and a zero
        // length ends the list. A 70 x 70 frame has 4900 pixels, 20 clear codes and one end code,
        // which makes 5537 bytes: 21 full blocks and one of 182.
        for (int i = 0; i < data.size(); i += 255) {
            const int n = std::min<int>(255, int(data.size()) - i);
            out.append(char(n));
            out.append(data.mid(i, n));
        }
        out.append(char(0));
    }
    // The trailer byte closes the file after the last frame.
    out.append(char(0x3B));
    return out;
}

bool WriteBusyGif(const QString& folder)
{
    // Serves as both the frame count and the spoke count of SpinnerFrame; 12 puts the spokes 30
    // degrees apart.
    constexpr int kFrames = 12;
    std::vector<QImage> frames;
    for (int i = 0; i < kFrames; ++i)
        frames.push_back(SpinnerFrame(70, i, kFrames));
    QFile f(QDir(folder).filePath(QStringLiteral("busy.gif")));
    // The open is tested first, so nothing is encoded when the file cannot be created. A failed
    // write gives -1, which leads to the same message.
    if (!f.open(QIODevice::WriteOnly) || f.write(EncodeGif(frames, 8)) < 0) {
        std::fprintf(stderr, "imagedraw: cannot write %s\n", qPrintable(f.fileName()));
        return false;
    }
    return true;
}

bool WriteMainWindowImages(const QString& folder)
{
    bool ok = true;
    ok &= Write(folder, "gradient.png", {16, 80}, Gradient);
    ok &= Write(folder, "MainIcon.png", {270, 80}, MainIcon);
    struct TabImages {
        const char* hover;
        const char* normal;
        const char* selected;
        Glyph glyph;
    };
    // In these names "in" marks the pointed-at face and "out" the normal one. That makes login.png
    // and logout.png the two faces of the log tab; they have nothing to do with logging in, and
    // the caption button's picture is log_out.png.
    const TabImages tabs[] = {
        {"realtimein.png", "realtimeout.png", "realtime_sel.png", LiveGlyph},
        {"remotein.png", "remoteout.png", "remote_sel.png", PlaybackGlyph},
        {"albumin.png", "albumout.png", "album_sel.png", AlbumGlyph},
        {"devmgrin.png", "devmgrout.png", "devmgr_sel.png", DeviceGlyph},
        {"login.png", "logout.png", "log_sel.png", LogGlyph},
        {"alarmin.png", "alarmout.png", "alarm_sel.png", AlarmGlyph},
        {"settingsin.png", "settingsout.png", "settings_sel.png", SettingsGlyph},
        {"SchedoraIn.png", "SchedoraOut.png", "Schedora_sel.png", PlanGlyph},
    };
    for (const TabImages& t : tabs) {
        // The lambda may hold t by reference because Write runs it before it returns.
        ok &= Write(folder, t.hover, {116, 80}, [&](QPainter& p, const QSize& s) { Tab(p, s, TabFace::Hover, t.glyph); });
        ok &= Write(folder, t.normal, {116, 80}, [&](QPainter& p, const QSize& s) { Tab(p, s, TabFace::Normal, t.glyph); });
        ok &= Write(folder, t.selected, {116, 80},
                    [&](QPainter& p, const QSize& s) { Tab(p, s, TabFace::Selected, t.glyph); });
    }
    // The caption functions ignore the size they are given and draw at fixed places, so 13 x 13
    // here has to match the coordinates inside them.
    ok &= Write(folder, "close.png", {13, 13}, CaptionClose);
    ok &= Write(folder, "qrcode.png", {13, 13}, QrIcon);
    ok &= Write(folder, "max.png", {13, 13}, CaptionMax);
    ok &= Write(folder, "restore.png", {13, 13}, CaptionRestore);
    ok &= Write(folder, "min.png", {13, 13}, CaptionMin);
    ok &= Write(folder, "log_out.png", {13, 13}, CaptionLogOut);
    ok &= Write(folder, "help.png", {13, 13}, CaptionHelp);
    ok &= Write(folder, "info.png", {16, 16}, InfoIcon);
    ok &= WriteBusyGif(folder);
    return ok;
}


// The PTZ panel's strips: frames of equal width side by side, four per
// button (normal, pressed, hover, disabled).
enum class Face { Normal, Pressed, Hover, Disabled };
using FrameGlyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

QColor FaceFill(Face f)
{
    switch (f) {
    case Face::Pressed: return QColor(16, 140, 220);
    case Face::Hover: return QColor(64, 206, 255);
    case Face::Disabled: return QColor(200, 204, 212);
    // Covers the normal face and also gives a colour for any value outside the enum.
    default: return kAccent;
    }
}

QColor FaceInk(Face f) { return f == Face::Disabled ? QColor(150, 154, 162) : QColor(255, 255, 255); }

// Paints the button's background inside r. The inset of 1 pixel on each side leaves a gap of 2
// between neighbours in a strip, and the corner radius grows with the frame: about 6.7 at 40
// pixels and 3.3 at 20.
void RoundFrame(QPainter& p, const QRectF& r, Face f)
{
    p.setPen(Qt::NoPen);
    p.setBrush(FaceFill(f));
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), r.width() / 6, r.height() / 6);
}

// An arrow from the centre towards (dx, dy) (unit steps, diagonals too).
FrameGlyph Arrow(int dx, int dy)
{
    // The steps are captured by value, since the returned function runs long after Arrow has
    // ended.
    return [dx, dy](QPainter& p, const QRectF& r, const QColor& ink) {
        const QPointF c = r.center();
        const double len = r.width() * 0.28;
        // Dividing by the length gives diagonals the same size as straight arrows: (1, 1) becomes
        // about (0.71, 0.71). dx and dy must not both be 0, as the length would be 0 too.
        const double n = std::sqrt(double(dx * dx + dy * dy));
        const QPointF d(dx / n, dy / n), side(-d.y(), d.x());
        QPolygonF tri;
        // side is d turned by a quarter, so one formula serves all directions. For the right arrow
        // in a 40-pixel frame the tip lies 11.2 right of the centre, and the base 4.48 left of it,
        // reaching 7.84 up and down.
        tri << c + d * len << c - d * len * 0.4 + side * len * 0.7 << c - d * len * 0.4 - side * len * 0.7;
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPolygon(tri);
    };
}

void CentreGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    p.setPen(QPen(ink, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.center(), r.width() * 0.2, r.width() * 0.2);
}

void PlusGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    // The same arm length and pen width as in MinusGlyph, so the pair of buttons matches: 10
    // pixels each way and a pen of 4 in a 40-pixel frame.
    const double a = r.width() * 0.25;
    p.setPen(QPen(ink, r.width() / 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(r.center() - QPointF(a, 0), r.center() + QPointF(a, 0));
    p.drawLine(r.center() - QPointF(0, a), r.center() + QPointF(0, a));
}

void MinusGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    const double a = r.width() * 0.25;
    p.setPen(QPen(ink, r.width() / 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(r.center() - QPointF(a, 0), r.center() + QPointF(a, 0));
}

// The lens labels between the pairs: a magnifier (zoom), a target (focus),
// an aperture (iris), drawn dark on the panel's white.
void ZoomLabel(QPainter& p, const QRectF& r, const QColor& ink)
{
    p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The glass sits 3 pixels up and left of the centre. Its rim on the diagonal is then about 2.7
    // pixels past the centre, right where the handle starts.
    p.drawEllipse(QPointF(r.center().x() - 3, r.center().y() - 3), 8, 8);
    p.drawLine(r.center() + QPointF(3, 3), r.center() + QPointF(11, 11));
}

void FocusLabel(QPainter& p, const QRectF& r, const QColor& ink)
{
    p.setPen(QPen(ink, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.center(), 10, 10);
    p.drawEllipse(r.center(), 3, 3);
}

void IrisLabel(QPainter& p, const QRectF& r, const QColor& ink)
{
    p.setPen(QPen(ink, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.center(), 11, 11);
    for (int i = 0; i < 6; ++i) {
        const double a = i * M_PI / 3;
        // Each blade runs from radius 4 at angle a to radius 11 at an angle 1.2 radians further
        // on. That twist makes the six lines slant like shutter blades; without it they would be
        // plain spokes.
        p.drawLine(r.center() + QPointF(std::cos(a), std::sin(a)) * 4,
                   r.center() + QPointF(std::cos(a + 1.2), std::sin(a + 1.2)) * 11);
    }
}

void StopGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    // This glyph and the two after it use fixed pixel sizes that suit the 20-pixel frames of the
    // small strip, unlike the arrows, plus and minus, which scale with the frame.
    p.fillRect(QRectF(r.center() - QPointF(4, 4), QSizeF(8, 8)), ink);
}

void PlayGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    QPolygonF tri;
    tri << r.center() + QPointF(-3.5, -5) << r.center() + QPointF(5, 0) << r.center() + QPointF(-3.5, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPolygon(tri);
}

void DotGlyph(QPainter& p, const QRectF& r, const QColor& ink)
{
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(r.center(), 4.5, 4.5);
}

// Draws all frames into one image, frame i at x = i * frame. The painter is not clipped to a
// frame, so each function must stay inside the rectangle it gets or it would paint over its
// neighbour.
bool WriteStrip(const QString& folder, const char* name, int frame, const std::vector<std::function<void(QPainter&, const QRectF&)>>& frames)
{
    return Write(folder, name, {frame * int(frames.size()), frame}, [&](QPainter& p, const QSize&) {
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i](p, QRectF(double(i) * frame, 0, frame, frame));
    });
}

// Four frames of a button face with a glyph.
void AddButton(std::vector<std::function<void(QPainter&, const QRectF&)>>& frames, const FrameGlyph& glyph)
{
    // This order fixes each face's place in a strip: normal 0, pressed 1, hover 2, disabled 3. The
    // hovered right arrow, button 3 of the pad, is therefore frame 3 * 4 + 2 = 14 and starts at x
    // = 560.
    for (Face f : {Face::Normal, Face::Pressed, Face::Hover, Face::Disabled})
        frames.push_back([f, glyph](QPainter& p, const QRectF& r) {
            // The face and the glyph are held by value because WriteStrip calls these functions
            // after AddButton has returned.
            RoundFrame(p, r, f);
            glyph(p, r, FaceInk(f));
        });
}

bool WritePtzImages(const QString& folder)
{
    std::vector<std::function<void(QPainter&, const QRectF&)>> pad, lens, small;
    // Up, down, left, right, up-left, up-right, down-right, down-left, centre.
    for (const auto& g : {Arrow(0, -1), Arrow(0, 1), Arrow(-1, 0), Arrow(1, 0), Arrow(-1, -1), Arrow(1, -1),
                          Arrow(1, 1), Arrow(-1, 1)})
        AddButton(pad, g);
    // The centre button takes frames 32 to 35, which makes the pad strip 36 frames or 1440 pixels
    // wide.
    AddButton(pad, CentreGlyph);
    // Plus 0-3, minus 4-7, then the zoom, focus and iris labels at 8, 12
    // and 16 (each repeated to fill its four frames).
    AddButton(lens, PlusGlyph);
    AddButton(lens, MinusGlyph);
    // The labels have no button face and look alike in all four frames. Repeating them keeps the
    // step of four per entry, so the same index rule works for the whole strip, 20 frames in all.
    for (const FrameGlyph& g : {FrameGlyph(ZoomLabel), FrameGlyph(FocusLabel), FrameGlyph(IrisLabel)})
        for (int i = 0; i < 4; ++i)
            lens.push_back([g](QPainter& p, const QRectF& r) { g(p, r, QColor(72, 78, 92)); });
    // Stop / off 0-3, run / on 4-7, set / record 8-11 (10, the pressed
    // frame, is the red recording dot).
    AddButton(small, StopGlyph);
    AddButton(small, PlayGlyph);
    AddButton(small, DotGlyph);
    // Replaces a frame that AddButton has already made, so it must come after the three calls;
    // before them the vector would be too short for index 10.
    small[10] = [](QPainter& p, const QRectF& r) {
        RoundFrame(p, r, Face::Pressed);
        DotGlyph(p, r, QColor(230, 40, 40));
    };
    // The frame size is also the image height: the pad and lens strips use 40 pixels, the small
    // one 20, which gives 240 x 20 for its 12 frames.
    bool ok = WriteStrip(folder, "ptz_pad.png", 40, pad);
    ok &= WriteStrip(folder, "ptz_lens.png", 40, lens);
    ok &= WriteStrip(folder, "ptz_small.png", 20, small);
    return ok;
}

// ---- The live page: toolbar buttons (32 x 32), the tree's stream marks
// (24 x 24) and the narrow button that hides the device tree (12 x 40) ----

enum class ToolFace { Out, In };

// A toolbar face: a dark rounded square when normal, the accent colour
// when pointed at or pressed; the glyph drawn on top in the face's ink.
void ToolButton(QPainter& p, const QSize& s, ToolFace face, const Glyph& glyph)
{
    QPainterPath shape;
    shape.addRoundedRect(QRectF(1, 1, s.width() - 2, s.height() - 2), 5, 5);
    if (face == ToolFace::In) {
        QLinearGradient g(0, 0, 0, s.height());
        g.setColorAt(0, QColor(64, 206, 255));
        g.setColorAt(1, kAccent);
        p.fillPath(shape, g);
    } else {
        // The normal face is a faint white veil and not a solid colour, so how dark it looks
        // depends on what lies behind it.
        p.fillPath(shape, QColor(255, 255, 255, 24));
    }
    // The ink is only an offer to the glyph: RecordGlyph ignores it and stays red on both faces.
    glyph(p, face == ToolFace::In ? QColor(255, 255, 255) : QColor(220, 226, 236));
}

void CloseAllGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(10, 10, 12, 12), 2, 2);
}

void SnapshotGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath body;
    body.addRoundedRect(QRectF(6, 11, 20, 14), 2.5, 2.5);
    body.addRect(QRectF(12, 8, 8, 4));
    body.addEllipse(QPointF(16, 18), 4.5, 4.5);
    // With the odd-even rule the circle, which lies wholly inside the body, becomes a see-through
    // lens. The hump on top overlaps the body between rows 11 and 12, and that strip turns into a
    // clear line in the same way.
    body.setFillRule(Qt::OddEvenFill);
    p.drawPath(body);
}

void RecordGlyph(QPainter& p, const QColor&)
{
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
    p.setBrush(QColor(230, 40, 40));
    p.drawEllipse(QPointF(16, 16), 7, 7);
}

void StopRecordGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(QColor(230, 40, 40), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(16, 16), 8.5, 8.5);
    p.setPen(Qt::NoPen);
    // Only the square in the middle takes the face's ink; the ring stays red on both faces, which
    // ties the picture to the record button.
    p.setBrush(c);
    p.drawRect(QRectF(12.5, 12.5, 7, 7));
}

void Speaker(QPainter& p, const QColor& c, double dx = 0)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF cone;
    cone << QPointF(6 + dx, 13) << QPointF(10 + dx, 13) << QPointF(16 + dx, 8) << QPointF(16 + dx, 24)
         << QPointF(10 + dx, 19) << QPointF(6 + dx, 19);
    p.drawPolygon(cone);
}

void SoundOnGlyph(QPainter& p, const QColor& c)
{
    // Speaker leaves the painter with no pen and a filled brush, so the waves below have to set a
    // pen of their own.
    Speaker(p, c);
    p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Starting at -60 degrees and running 120 puts each wave evenly around three o'clock, open
    // towards the cone. Both arcs are centred on row 16, like the cone, with their right ends at x
    // = 22 and x = 27.
    p.drawArc(QRectF(14, 12, 8, 8), -60 * 16, 120 * 16);
    p.drawArc(QRectF(13, 8, 14, 16), -60 * 16, 120 * 16);
}

void SoundOffGlyph(QPainter& p, const QColor& c)
{
    Speaker(p, c);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    // The cross is centred on (22, 16), level with the cone, in the place where SoundOnGlyph has
    // its waves.
    p.drawLine(QPointF(19, 13), QPointF(25, 19));
    p.drawLine(QPointF(25, 13), QPointF(19, 19));
}

void SplitGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // Squares of 7 with a gap of 2 span 8 to 24 both ways, so the group is centred in the 32 x 32
    // button.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            p.drawRect(QRectF(8 + col * 9, 8 + row * 9, 7, 7));
}

void FullScreenGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::SquareCap));
    p.setBrush(Qt::NoBrush);
    // a and b are the near and far edges and k is the length of a corner's arm. Each line below
    // goes from the end of one arm through the corner to the end of the other, so changing k
    // resizes all four corners together.
    const double a = 8, b = 24, k = 5;
    p.drawPolyline(QPolygonF({QPointF(a, a + k), QPointF(a, a), QPointF(a + k, a)}));
    p.drawPolyline(QPolygonF({QPointF(b - k, a), QPointF(b, a), QPointF(b, a + k)}));
    p.drawPolyline(QPolygonF({QPointF(b, b - k), QPointF(b, b), QPointF(b - k, b)}));
    p.drawPolyline(QPolygonF({QPointF(a + k, b), QPointF(a, b), QPointF(a, b - k)}));
}

void NextScreenGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            p.drawRect(QRectF(6 + col * 7, 9 + row * 7, 5, 5));
    // The arrow starts at x = 20, two pixels right of the grid of four squares, which ends at 18.
    QPolygonF arrow;
    arrow << QPointF(20, 10) << QPointF(27, 16) << QPointF(20, 22);
    p.drawPolygon(arrow);
}

// Hide or show the alarm list: a bar with a chevron pointing where it goes.
void AlarmListGlyph(QPainter& p, const QColor& c, bool hide)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(8, hide ? 22 : 8, 16, 2.5));
    p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // A positive d puts the middle point lower, so the chevron points down. To hide, it goes from
    // row 12 down to 17 above a bar at 22; to show, from row 20 up to 15 below a bar at 8.
    const double y = hide ? 12 : 20, d = hide ? 5 : -5;
    p.drawPolyline(QPolygonF({QPointF(10, y), QPointF(16, y + d), QPointF(22, y)}));
}

// The tree column's button: a chevron pointing left (hide) or right (show).
void TreeToggle(QPainter& p, const QSize& s, bool hide, bool in)
{
    p.fillRect(QRect(QPoint(0, 0), s), in ? kAccent : QColor(60, 68, 84));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The middle point lies at x1: 4 for hiding, so the chevron points left, and 8 for showing, so
    // it points right. Its row 20 is the middle of the 40-pixel height.
    const double x0 = hide ? 8 : 4, x1 = hide ? 4 : 8;
    p.drawPolyline(QPolygonF({QPointF(x0, 14), QPointF(x1, 20), QPointF(x0, 26)}));
}

// A channel's mark in the tree: a play triangle (shown live) or a speaker
// (talking); grey when the device is offline.
void StreamMark(QPainter& p, bool talk, bool online)
{
    const QColor c = online ? QColor(52, 160, 70) : QColor(150, 150, 150);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    if (!talk) {
        QPolygonF play;
        play << QPointF(7, 5) << QPointF(20, 12) << QPointF(7, 19);
        p.drawPolygon(play);
        return;
    }
    // SoundOnGlyph is drawn for a 32 x 32 button with its middle on row 16. Moving it up by 4
    // brings that to row 12, the middle of the 24 x 24 mark.
    p.translate(-2, -4);
    SoundOnGlyph(p, c);
}

bool WriteLivePageImages(const QString& folder)
{
    struct ToolImages {
        const char* in;
        const char* out;
        Glyph glyph;
    };
    // Each pair is the "in" face followed by the "out" face. The mute files show the speaker with
    // waves and the unmute files the crossed-out one, so the picture gives the sound's state while
    // the name gives the action.
    const ToolImages tools[] = {
        {"stopin.png", "stopout.png", CloseAllGlyph},
        {"snapin.png", "snapout.png", SnapshotGlyph},
        {"recordin.png", "recordout.png", RecordGlyph},
        {"stoprecordin.png", "stoprecordout.png", StopRecordGlyph},
        {"mutein.png", "muteout.png", SoundOnGlyph},
        {"unmutein.png", "unmuteout.png", SoundOffGlyph},
        {"splitin.png", "splitout.png", SplitGlyph},
        {"fullscrin.png", "fullscrout.png", FullScreenGlyph},
        {"next_split_in.png", "next_split_out.png", NextScreenGlyph},
        {"hidealarmin.png", "hidealarmout.png", [](QPainter& p, const QColor& c) { AlarmListGlyph(p, c, true); }},
        {"showalarmin.png", "showalarmout.png", [](QPainter& p, const QColor& c) { AlarmListGlyph(p, c, false); }},
    };
    bool ok = true;
    for (const ToolImages& t : tools) {
        ok &= Write(folder, t.in, {32, 32}, [&](QPainter& p, const QSize& s) { ToolButton(p, s, ToolFace::In, t.glyph); });
        ok &= Write(folder, t.out, {32, 32},
                    [&](QPainter& p, const QSize& s) { ToolButton(p, s, ToolFace::Out, t.glyph); });
    }
    // Here too "in" stands for the accent-coloured face; "hide" and "show" choose the way the
    // chevron points.
    const struct {
        const char* name;
        bool hide, in;
    } toggles[] = {{"hidein.png", true, true}, {"hideout.png", true, false}, {"showin.png", false, true},
                   {"showout.png", false, false}};
    for (const auto& t : toggles)
        ok &= Write(folder, t.name, {12, 40}, [&](QPainter& p, const QSize& s) { TreeToggle(p, s, t.hide, t.in); });
    // The two flags are talk and online, in that order: the first picks the speaker or the
    // triangle, the second green or grey.
    ok &= Write(folder, "playing.png", {24, 24}, [](QPainter& p, const QSize&) { StreamMark(p, false, true); });
    ok &= Write(folder, "play_offline.png", {24, 24}, [](QPainter& p, const QSize&) { StreamMark(p, false, false); });
    ok &= Write(folder, "speaking.png", {24, 24}, [](QPainter& p, const QSize&) { StreamMark(p, true, true); });
    ok &= Write(folder, "speak_offline.png", {24, 24}, [](QPainter& p, const QSize&) { StreamMark(p, true, false); });
    return ok;
}
// ---- The calendar's markers and today icon (transparent around them) ----

// A small page of a block calendar: red header band, two rings, a grid.
void CalendarTodayIcon(QPainter& p, const QSize& s)
{
    const QRectF page(1.5, 2.5, s.width() - 3, s.height() - 4);
    p.setPen(QPen(QColor(70, 90, 110), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(page, 1.5, 1.5);
    // The rest is built from whole-pixel blocks, which need no smoothing; only the page's rounded
    // outline above does.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(2, 3, s.width() - 4, 3), QColor(210, 50, 50));
    p.fillRect(QRect(4, 1, 1, 3), QColor(70, 90, 110));
    p.fillRect(QRect(s.width() - 5, 1, 1, 3), QColor(70, 90, 110));
    // At 15 x 15 this gives two rows, at 8 and 11, of three squares at x = 4, 7 and 10. The limits
    // keep the squares off the page's right and lower edge.
    for (int y = 8; y < s.height() - 2; y += 3)
        for (int x = 4; x < s.width() - 3; x += 3)
            p.fillRect(QRect(x, y, 2, 2), QColor(120, 160, 160));
}

// Today's cell: a red rounded outline; the number stays visible inside.
void CalendarTodayMarker(QPainter& p, const QSize& s)
{
    p.setPen(QPen(QColor(220, 40, 40), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1, 1, s.width() - 2, s.height() - 2), 3, 3);
}

// The selected day: a light translucent blue under the number.
void CalendarSelectionMarker(QPainter& p, const QSize& s)
{
    p.setPen(QPen(QColor(66, 112, 176, 160), 1));
    p.setBrush(QColor(25, 120, 230, 60));
    // The inset of 2.5 keeps this border inside the outline of CalendarTodayMarker, whose stroke
    // ends before pixel 2. Both images are 27 x 21, so a day can carry the two marks without one
    // hiding the other.
    p.drawRoundedRect(QRectF(2.5, 2.5, s.width() - 5, s.height() - 5), 2, 2);
}

bool WriteCalendarImages(const QString& folder)
{
    bool ok = Write(folder, "calendar_today_icon.png", {15, 15}, CalendarTodayIcon);
    ok &= Write(folder, "calendar_today.png", {27, 21}, CalendarTodayMarker);
    ok &= Write(folder, "calendar_selected.png", {27, 21}, CalendarSelectionMarker);
    return ok;
}

// The album's video thumbnail stand-in and play overlay, and the local
// player's buttons: play, pause and the four speeds, a darker face while
// hovered.
void PlayerButtonFace(QPainter& p, const QSize& s, bool hover)
{
    QPainterPath face;
    face.addRoundedRect(QRectF(1, 1, s.width() - 2, s.height() - 2), 4, 4);
    // A blue face stands for hovered and a grey one for normal; the white signs drawn over it are
    // the same on both.
    p.fillPath(face, hover ? QColor(36, 104, 172) : QColor(72, 78, 92));
}

// Fills a triangle whose back is the left side of r and whose tip is the middle of the right side.
// fillPath needs neither pen nor brush, so the painter's settings don't matter to callers and are
// left alone.
void PlayTriangle(QPainter& p, const QRectF& r, const QColor& c)
{
    QPainterPath t;
    t.moveTo(r.left(), r.top());
    t.lineTo(r.right(), r.center().y());
    t.lineTo(r.left(), r.bottom());
    t.closeSubpath();
    p.fillPath(t, c);
}

bool WritePlayerImages(const QString& folder)
{
    bool ok = Write(folder, "VideoIcon.png", {256, 144}, [](QPainter& p, const QSize& s) {
        QLinearGradient g(0, 0, 0, s.height());
        g.setColorAt(0, QColor(60, 66, 80));
        g.setColorAt(1, QColor(30, 34, 44));
        p.fillRect(QRect(QPoint(0, 0), s), g);
        // Film perforations along both edges.
        for (int x = 8; x < s.width(); x += 24) {
            // The holes repeat every 24 pixels from x = 8. The lower row starts 14 pixels above
            // the bottom edge, so both rows keep a margin of 6.
            p.fillRect(QRect(x, 6, 12, 8), QColor(200, 200, 210));
            p.fillRect(QRect(x, s.height() - 14, 12, 8), QColor(200, 200, 210));
        }
    });
    ok &= Write(folder, "play_max.png", {48, 48}, [](QPainter& p, const QSize& s) {
        p.setBrush(QColor(0, 0, 0, 140));
        p.setPen(QPen(QColor(255, 255, 255), 2));
        p.drawEllipse(QRectF(2, 2, s.width() - 4, s.height() - 4));
        // The box starts left of the middle but its tip reaches farther right, which puts the
        // triangle's centre of area at about x = 23.7, close to the circle's centre at 24.
        PlayTriangle(p, QRectF(18, 13, 17, 22), Qt::white);
    });
    for (bool hover : {false, true}) {
        const char* tail = hover ? "in.png" : "out.png";
        const QSize size(32, 32);
        // The text behind qPrintable lives until the end of this whole statement, so it is valid
        // throughout Write. Kept in a pointer beforehand, it would be gone by then.
        ok &= Write(folder, qPrintable(QStringLiteral("play%1").arg(QLatin1String(tail))), size,
                    [hover](QPainter& p, const QSize& s) {
                        PlayerButtonFace(p, s, hover);
                        PlayTriangle(p, QRectF(11, 8, 12, 16), Qt::white);
                    });
        ok &= Write(folder, qPrintable(QStringLiteral("pause%1").arg(QLatin1String(tail))), size,
                    [hover](QPainter& p, const QSize& s) {
                        PlayerButtonFace(p, s, hover);
                        p.fillRect(QRectF(10, 8, 4, 16), Qt::white);
                        p.fillRect(QRectF(18, 8, 4, 16), Qt::white);
                    });
        for (int speed : {1, 2, 4, 8}) {
            // Speed 4 while hovered gives fast4in.png. The digit keeps these names apart from the
            // playback page's fastin.png and fastout.png.
            ok &= Write(folder, qPrintable(QStringLiteral("fast%1%2").arg(speed).arg(QLatin1String(tail))), size,
                        [hover, speed](QPainter& p, const QSize& s) {
                            PlayerButtonFace(p, s, hover);
                            // One small triangle per doubling: 1, 2, 3 or 4.
                            const int n = speed == 8 ? 4 : speed == 4 ? 3 : speed;
                            // The triangles share a width of 20, so any number of them spans x = 6
                            // to 26: one is 20 wide, and each of four is 5 wide.
                            const double w = 20.0 / n;
                            for (int i = 0; i < n; ++i)
                                PlayTriangle(p, QRectF(6 + i * w, 10, w, 12), Qt::white);
                        });
        }
    }
    return ok;
}

// ---- The playback page: its toolbar buttons beside the ones the live
// page and the player share (stop, faster, slower, the 28 x 32 download),
// and the record-type legend (25 x 25 squares in the time bar's colours) ----

void StopSquareGlyph(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(10, 10, 12, 12));
}

void FasterGlyph(QPainter& p, const QColor& c)
{
    // The two triangles touch at x = 16, the middle of the button, and span 7 to 25. SlowerGlyph
    // uses the same places, so the pair matches.
    PlayTriangle(p, QRectF(7, 10, 9, 12), c);
    PlayTriangle(p, QRectF(16, 10, 9, 12), c);
}

void SlowerGlyph(QPainter& p, const QColor& c)
{
    // Two triangles pointing back.
    for (double x : {7.0, 16.0}) {
        // PlayTriangle can only point right, so the mirrored shape is built here, with the back at
        // x + 9 and the tip at x.
        QPainterPath t;
        t.moveTo(x + 9, 10);
        t.lineTo(x, 16);
        t.lineTo(x + 9, 22);
        t.closeSubpath();
        p.fillPath(t, c);
    }
}

void DownloadGlyph(QPainter& p, const QColor& c)
{
    p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
    // The arrow is centred on x = 14 because the download button is 28 pixels wide and not 32 like
    // the others.
    p.drawLine(QPointF(14, 7), QPointF(14, 19));
    p.drawLine(QPointF(9, 14), QPointF(14, 19));
    p.drawLine(QPointF(19, 14), QPointF(14, 19));
    p.drawLine(QPointF(7, 25), QPointF(21, 25));
}

bool WritePlaybackPageImages(const QString& folder)
{
    struct Tool {
        const char* name;
        QSize size;
        // A plain function pointer is enough here, as these glyphs capture nothing; the call to
        // ToolButton wraps it in a lambda to get the Glyph it takes.
        void (*glyph)(QPainter&, const QColor&);
    };
    // %1 becomes "in" or "out". The first entry gives stopin_big.png and stopout_big.png, so it
    // does not overwrite the live page's stopin.png and stopout.png.
    const Tool tools[] = {{"stop%1_big.png", {32, 32}, StopSquareGlyph},
                          {"fast%1.png", {32, 32}, FasterGlyph},
                          {"slow%1.png", {32, 32}, SlowerGlyph},
                          {"download%1.png", {28, 32}, DownloadGlyph}};
    bool ok = true;
    for (const Tool& t : tools)
        for (ToolFace face : {ToolFace::Out, ToolFace::In}) {
            const QString name = QString::fromLatin1(t.name).arg(face == ToolFace::In ? "in" : "out");
            ok &= Write(folder, qPrintable(name), t.size, [&t, face](QPainter& p, const QSize& s) {
                ToolButton(p, s, face, [&t](QPainter& q, const QColor& c) { t.glyph(q, c); });
            });
        }
    struct Legend {
        const char* name;
        QColor colour;
    };
    for (const Legend& l : {Legend{"record_type_other.png", QColor(0, 0, 255)},
                            Legend{"record_type_2.png", QColor(0, 255, 0)},
                            Legend{"record_type_4.png", QColor(255, 0, 0)},
                            Legend{"record_type_8.png", QColor(255, 255, 0)}}) {
        ok &= Write(folder, l.name, {25, 25}, [&l](QPainter& p, const QSize&) {
            // Without smoothing the square keeps its exact colour right up to the border, with no
            // blended pixels.
            p.setRenderHint(QPainter::Antialiasing, false);
            p.fillRect(QRect(6, 6, 13, 13), l.colour);
            p.setPen(QColor(96, 96, 96));
            // drawRect with a 1-pixel pen covers one pixel more than the width it is given. 12
            // therefore puts the border on the outermost pixels of the 13 x 13 square, and 11 x 11
            // pixels of colour remain.
            p.drawRect(QRect(6, 6, 12, 12));
        });
    }
    return ok;
}

// ---- The cloud login's server button: a globe ----

void ServerGlobe(QPainter& p, const QSize& s)
{
    const QRectF r(1.5, 1.5, s.width() - 3, s.height() - 3);
    p.setPen(QPen(QColor(72, 78, 92), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
    // An ellipse of half the width and the full height makes the curved meridians. At 15 x 15 it
    // spans x = 4.5 to 10.5 inside the circle from 1.5 to 13.5.
    p.drawEllipse(QRectF(r.center().x() - r.width() / 4, r.top(), r.width() / 2, r.height()));
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
}

bool WriteCloudDialogImages(const QString& folder) { return Write(folder, "server.png", {15, 15}, ServerGlobe); }
}  // namespace

// Returns 2 when the folder argument is missing or there are too many, 1 when at least one picture
// could not be written, and 0 when all were.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: imagedraw <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent folders too, and an existing folder is fine. The result is not
    // needed: if the folder is missing afterwards, each picture reports its own failure and the
    // exit code becomes 1.
    QDir().mkpath(folder);
    bool ok = true;
    // The background and the controls panel have the same size, so the panel's coordinates fit the
    // background when one is laid over the other.
    ok &= Write(folder, "login_bk_img.png", {440, 300}, LoginBackground);
    ok &= Write(folder, "login_kb_ctrl.png", {440, 300}, LoginControls);
    // The "out" face runs from the accent colour to a darker blue, and the "in" face from a
    // lighter blue to the accent colour, so the button brightens as a whole.
    ok &= Write(folder, "bt_loginout.png", {104, 32},
                [](QPainter& p, const QSize& s) { Button(p, s, QColor(25, 191, 253), QColor(16, 140, 220)); });
    ok &= Write(folder, "bt_loginin.png", {104, 32},
                [](QPainter& p, const QSize& s) { Button(p, s, QColor(110, 220, 255), QColor(25, 191, 253)); });
    ok &= Write(folder, "check.png", {16, 16}, [](QPainter& p, const QSize& s) { CheckBox(p, s, true); });
    ok &= Write(folder, "uncheck.png", {16, 16}, [](QPainter& p, const QSize& s) { CheckBox(p, s, false); });
    ok &= WriteMainWindowImages(folder);
    ok &= WriteDeviceTreeImages(folder);
    ok &= WritePtzImages(folder);
    ok &= WriteLivePageImages(folder);
    ok &= WriteCalendarImages(folder);
    ok &= WritePlayerImages(folder);
    ok &= WritePlaybackPageImages(folder);
    ok &= WriteCloudDialogImages(folder);
    return ok ? 0 : 1;
}
