// The QR pop-ups offscreen: the colours of the strip, the frame and the
// inside in a grab; the whole code of a 61-character id inside the grab and
// read back from it by the zbar element; a drag past the screen's edge
// stopping at its available geometry; the application pop-up white where a
// picture is missing, and offered only where one can be shown. Grabs are saved under grabs/.
#include "qr_code_dlg.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <fstream>

#include "skin_button.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "zbar_reader.h"

using namespace talvoro;

namespace {

using ui_test::SaveGrab;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("qr_code_dlg_ui"));

QRgb Rgb(const QColor& c) { return qRgb(c.red(), c.green(), c.blue()); }

std::string Zbar(const QImage& grab, const QRect& part)
{
    const QImage rgb = grab.copy(part).convertToFormat(QImage::Format_RGB888);
    return test::ReadQrWithZbar(rgb.constBits(), rgb.width(), rgb.height(), size_t(rgb.bytesPerLine()));
}

TEST(CShowQRCode, DrawsStripFrameInsideAndTheCode)
{
    CShowQRCode dlg;
    dlg.SetQRText("KX0123456789ABCDEFG");
    dlg.show();
    const QImage grab = dlg.grab().toImage();
    SaveGrab(grab, "qr_code_short");
    ASSERT_EQ(grab.size(), QSize(374, 285));
    EXPECT_EQ(grab.pixel(150, 10), Rgb(kQrTitleColor));      // the strip
    EXPECT_EQ(grab.pixel(0, 100), Rgb(kQrFrameColor));       // left frame
    EXPECT_EQ(grab.pixel(373, 100), Rgb(kQrFrameColor));     // right frame
    EXPECT_EQ(grab.pixel(150, 284), Rgb(kQrFrameColor));     // bottom frame
    EXPECT_EQ(grab.pixel(5, 28), qRgb(255, 255, 255));       // inside
    const QrPopupLayout& l = dlg.Layout();
    // The finder pattern's corner module, just inside the quiet zone.
    EXPECT_EQ(grab.pixel(l.code_x + 32 + 2, l.code_y + 32 + 2), qRgb(0, 0, 0));
    EXPECT_EQ(grab.pixel(l.code_x + 2, l.code_y + 2), qRgb(255, 255, 255));
    EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(351, 5, 13, 13));
    EXPECT_EQ(dlg.Caption()->text(), "KX0123456789ABCDEFG");
    EXPECT_EQ(Zbar(grab, QRect(l.code_x, l.code_y, l.code_side, l.code_side)), "KX0123456789ABCDEFG");
}

TEST(CShowQRCode, ShowsTheWholeCodeOfALongIdAndKeeps259Characters)
{
    const std::string id(61, 'a');
    CShowQRCode dlg;
    dlg.SetQRText(id);
    dlg.show();
    const QImage grab = dlg.grab().toImage();
    SaveGrab(grab, "qr_code_61");
    const QrPopupLayout& l = dlg.Layout();
    EXPECT_EQ(dlg.Bitmap().side, 328);
    // The code with its quiet zone lies inside the white area.
    EXPECT_LE(l.code_y + l.code_side, grab.height() - kQrFrameWidth);
    EXPECT_EQ(grab.pixel(l.code_x + l.code_side / 2, l.code_y + l.code_side - 1), qRgb(255, 255, 255));
    EXPECT_EQ(grab.pixel(grab.width() / 2, grab.height() - 1), Rgb(kQrFrameColor));
    // The whole grab is read, as a phone would see the pop-up.
    EXPECT_EQ(Zbar(grab, grab.rect()), id);

    CShowQRCode cut;
    cut.SetQRText(std::string(300, 'b'));
    EXPECT_EQ(cut.Text(), std::string(259, 'b'));
}

TEST(CShowQRCode, DraggingStopsAtTheAvailableGeometry)
{
    CShowQRCode dlg;
    dlg.SetQRText("ABC");
    dlg.show();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = screen->availableGeometry();
    dlg.move(area.x() + 20, area.y() + 20);
    const QPoint start(50, 10);
    QTest::mousePress(&dlg, Qt::LeftButton, {}, start);
    // Far past the left and top edges, then past the bottom right.
    QMouseEvent left(QEvent::MouseMove, QPointF(start - QPoint(500, 500)),
                     QPointF(dlg.mapToGlobal(start) - QPoint(500, 500)), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&dlg, &left);
    EXPECT_EQ(dlg.pos(), area.topLeft());
    const QPoint far = dlg.mapToGlobal(start) + QPoint(area.width() * 2, area.height() * 2);
    QMouseEvent right(QEvent::MouseMove, QPointF(dlg.mapFromGlobal(far)), QPointF(far), Qt::NoButton,
                      Qt::LeftButton, {});
    QCoreApplication::sendEvent(&dlg, &right);
    EXPECT_EQ(dlg.x() + dlg.width(), area.x() + area.width());
    EXPECT_EQ(dlg.y() + dlg.height(), area.y() + area.height());
    QTest::mouseRelease(&dlg, Qt::LeftButton, {}, start);
}

TEST(CShowQRCode, EndsWithTwoAndIgnoresEscapeAndEnter)
{
    CShowQRCode dlg;
    dlg.SetQRText("ABC");
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    dlg.CloseButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 2);
}

TEST(CAppQrcode, ShowsBothPicturesAndWhiteForAMissingOne)
{
    testsupport::TempDir dir("qr_app");
    QImage green(256, 256, QImage::Format_RGB32);
    green.fill(qRgb(0, 160, 0));
    ASSERT_TRUE(green.save(QString::fromStdString(dir.file("AppQrcodeAndroid.png"))));

    CAppQrcode dlg(nullptr, dir.path());
    dlg.show();
    EXPECT_TRUE(dlg.HasAndroidPicture());
    EXPECT_FALSE(dlg.HasApplePicture());
    const QImage grab = dlg.grab().toImage();
    SaveGrab(grab, "app_qrcode");
    ASSERT_EQ(grab.size(), QSize(592, 349));
    EXPECT_EQ(grab.pixel(300, 10), Rgb(kQrTitleColor));
    EXPECT_EQ(grab.pixel(0, 200), Rgb(kQrFrameColor));
    EXPECT_EQ(grab.pixel(10 + 128, 38 + 128), qRgb(0, 160, 0));
    EXPECT_EQ(grab.pixel(326 + 128, 38 + 128), qRgb(255, 255, 255));
    EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(569, 5, 13, 13));
    dlg.CloseButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 2);
    EXPECT_FALSE(dlg.HasAndroidPicture());
}

// The settings panel offers the pop-up only where a picture can be shown.
TEST(CAppQrcode, PicturesBesideTheProgramThatCanBeShown)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> files;  // name, a picture (else text)
        bool offered;
    };
    const Case cases[] = {
        {"none", {}, false},
        {"Android only", {{"AppQrcodeAndroid.png", true}}, true},
        {"Apple only", {{"AppQrcodeApple.png", true}}, true},
        {"a file that is no picture", {{"AppQrcodeAndroid.png", false}}, false},
        {"another name", {{"AppQrcode.png", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("qr_app_offered");
        for (const auto& [name, picture] : c.files) {
            if (picture) {
                QImage white(64, 64, QImage::Format_RGB32);
                white.fill(Qt::white);
                ASSERT_TRUE(white.save(QString::fromStdString(dir.file(name))));
            } else {
                std::ofstream(dir.file(name)) << "not a picture";
            }
        }
        EXPECT_EQ(HasAppQrPictures(dir.path()), c.offered);
    }
}

}  // namespace
