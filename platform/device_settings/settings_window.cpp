/*
 * Builds a dialog of tabbed pages over a device's configuration blocks. The constructor creates
 * and connects the widgets, then reads the device on the calling thread, so it returns only after
 * those reads. A Read method zeroes a page's kept block, fetches it and fills the widgets; the
 * matching Apply usually edits a copy, sends it and keeps the copy once the device took it. Alarm
 * entries and the motion area are instead edited in the kept block. Get and Set both go through
 * Transfer, and Report tells the login's callback of accepted address, port, account, PTZ and name
 * changes.
 */
#include "settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include <drsa_types.h>

#include "cui_fields.h"
#include "motion_area_grid.h"

namespace device_settings {
namespace {

using cui::PutWord;
using cui::Word;

// Takes the bytes from at up to the first zero, the field's width or the block's end, whichever
// comes first, so a field filled to its last byte needs no zero. A field that starts past the end
// gives an empty string.
QString Text(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    size_t n = 0;
    while (at + n < b.size() && n < width && b[at + n] != 0)
        ++n;
    return at < b.size() ? QString::fromUtf8(reinterpret_cast<const char*>(b.data() + at), qsizetype(n)) : QString();
}
// Zero-padded, cut on a character boundary so that a zero always ends it.
void PutText(std::vector<uint8_t>& b, size_t at, const QString& text, size_t width)
{
    // A field that does not fit whole is left untouched, as PutWord does with a word.
    if (at + width > b.size())
        return;
    // The limit is in bytes, not characters. With width 5, "ab" and a euro sign make 5 bytes, so n
    // starts at 4; bytes 4 and 3 are continuation bytes (10xxxxxx), n falls to 2 and only "ab" is
    // stored, not a broken character.
    const QByteArray utf8 = text.toUtf8();
    size_t n = std::min(size_t(utf8.size()), width - 1);
    while (n > 0 && n < size_t(utf8.size()) && (uint8_t(utf8[qsizetype(n)]) & 0xC0) == 0x80)
        --n;
    // The whole field is cleared first, so nothing of a longer earlier text stays behind the new
    // one.
    std::memset(b.data() + at, 0, width);
    std::memcpy(b.data() + at, utf8.constData(), n);
}
QSpinBox* PortBox(QWidget* parent, const char* name)
{
    // The range leaves out port 0; a 0 read from a device is shown as 1, because a spin box clamps
    // what it is given.
    auto* box = new QSpinBox(parent);
    box->setRange(1, 65535);
    box->setObjectName(name);
    return box;
}
QSpinBox* LevelBox(QWidget* parent, const char* name, int low, int high)
{
    // The box clamps to low and high, so a value the device reports outside them is shown as the
    // nearer limit, and an Apply sends what is shown.
    auto* box = new QSpinBox(parent);
    box->setRange(low, high);
    box->setObjectName(name);
    return box;
}
QCheckBox* Switch(QWidget* parent, const char* name, const char* text)
{
    auto* box = new QCheckBox(QString::fromUtf8(text), parent);
    box->setObjectName(name);
    return box;
}
QComboBox* ChannelBox(QWidget* parent, const char* name, int channels)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    // The label counts from 1 in two digits while the item's data keeps the channel from 0: c = 4
    // reads "Channel 05" and carries 4. A channel count of 0 or less leaves the box empty, which
    // the methods using it test through count().
    for (int c = 0; c < channels && c < 256; ++c)
        box->addItem(QStringLiteral("Channel %1").arg(c + 1, 2, 10, QLatin1Char('0')), c);
    return box;
}
// head + the channel's number from 1 + tail.
std::string ChannelPath(const char* head, int channel, const char* tail)
{
    // Channel 0 with "/Streams/" and "/Main" gives "/Streams/1/Main". FormatDisk passes a disk's
    // table row through the same count from 1.
    return head + std::to_string(channel + 1) + tail;
}
QPushButton* ApplyButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(QStringLiteral("Apply"), parent);
    b->setObjectName(name);
    // In a dialog, Enter in a text field presses an auto-default button. Switching that off means
    // settings are sent only by pressing the button itself.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// The order inside matters: widgets first, then connections, then the first read. The channel and
// stream boxes are filled before their signals are connected, so filling them starts no transfers.
// login_ must be set before the pages are built, since they take the address, account and channel
// count from it.
SettingsWindow::SettingsWindow(const CuiLoginParam& login, std::vector<uint8_t> capability, QWidget* parent)
    : QDialog(parent), login_(login), capability_(std::move(capability))
{
    setObjectName(QStringLiteral("SettingsWindow"));
    setWindowTitle(QStringLiteral("Device settings - %1").arg(QString::fromUtf8(login_.address)));
    // CCommonComandSender::Init accepts no other mode than 1. Transfer hands this one parameter
    // block to the sender of each command.
    sender_login_.login_mode = 1;
    sender_login_.protocol = login_.protocol;
    sender_login_.login_handle = login_.login_handle;

    auto* layout = new QVBoxLayout(this);
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("state"));
    layout->addWidget(state_);
    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("pages"));
    // Every page's tab in sight: the window is as wide as the tabs need
    // (scrolled tabs cut the ones at the ends).
    tabs->setUsesScrollButtons(false);
    layout->addWidget(tabs);
    result_ = new QLabel(this);
    result_->setObjectName(QStringLiteral("result"));
    layout->addWidget(result_);
    // The result of an Apply belongs to the page it was given on.
    connect(tabs, &QTabWidget::currentChanged, this, [this](int tab) {
        // ShowResult stores the text and its tab, so leaving the page hides the result and coming
        // back shows it again. The connection is made after result_ exists because the lambda uses
        // it as soon as a tab becomes current.
        result_->setText(tab == result_tab_ ? result_text_ : QString());
    });

    auto* network = new QWidget(tabs);
    auto* nf = new QFormLayout(network);
    address_ = new QLineEdit(network);
    address_->setObjectName(QStringLiteral("address"));
    // One less than the field's width leaves room for the closing zero. The limit counts UTF-16
    // units and not bytes, so text outside ASCII can still be too long; PutText cuts that.
    address_->setMaxLength(CUI_NETWORK_ADDRESS_WIDTH - 1);
    nf->addRow(QStringLiteral("IP address"), address_);
    auto* apply_net = ApplyButton(network, "applyNetwork");
    nf->addRow(apply_net);
    // The order of the addTab calls fixes the page numbers that ReadOnvif names in its enum. A
    // page added, removed or moved here has to be changed there as well.
    tabs->addTab(network, QStringLiteral("Network"));

    auto* ports = new QWidget(tabs);
    auto* pf = new QFormLayout(ports);
    http_ = PortBox(ports, "httpPort");
    command_ = PortBox(ports, "commandPort");
    media_ = PortBox(ports, "mediaPort");
    pf->addRow(QStringLiteral("HTTP port"), http_);
    pf->addRow(QStringLiteral("Command port"), command_);
    pf->addRow(QStringLiteral("Media port"), media_);
    auto* apply_ports = ApplyButton(ports, "applyPorts");
    pf->addRow(apply_ports);
    tabs->addTab(ports, QStringLiteral("Ports"));

    auto* account = new QWidget(tabs);
    auto* af = new QFormLayout(account);
    // Starts with the account of the present login; the password field starts empty and is never
    // filled from the login.
    account_ = new QLineEdit(QString::fromUtf8(login_.account), account);
    account_->setObjectName(QStringLiteral("account"));
    account_->setMaxLength(CUI_ACCOUNT_TEXT_WIDTH - 1);
    password_ = new QLineEdit(account);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(CUI_ACCOUNT_TEXT_WIDTH - 1);
    af->addRow(QStringLiteral("Account"), account_);
    af->addRow(QStringLiteral("New password"), password_);
    auto* apply_account = ApplyButton(account, "applyAccount");
    af->addRow(apply_account);
    tabs->addTab(account, QStringLiteral("Account"));

    auto* ptz = new QWidget(tabs);
    auto* zf = new QFormLayout(ptz);
    ptz_channel_ = ChannelBox(ptz, "ptzChannel", login_.channel_count);
    ptz_speed_ = new QSpinBox(ptz);
    ptz_speed_->setObjectName(QStringLiteral("ptzSpeed"));
    ptz_speed_->setRange(1, 255);
    zf->addRow(QStringLiteral("Channel"), ptz_channel_);
    zf->addRow(QStringLiteral("Speed"), ptz_speed_);
    auto* apply_ptz = ApplyButton(ptz, "applyPtz");
    zf->addRow(apply_ptz);
    tabs->addTab(ptz, QStringLiteral("PTZ"));

    // A channel's main or sub stream.
    auto* streams = new QWidget(tabs);
    auto* sf = new QFormLayout(streams);
    stream_channel_ = ChannelBox(streams, "streamChannel", login_.channel_count);
    stream_kind_ = new QComboBox(streams);
    stream_kind_->setObjectName(QStringLiteral("streamKind"));
    // The item's data is the command itself, so StreamPath gets both the command and the path's
    // ending from this one choice.
    stream_kind_->addItem(QStringLiteral("Main stream"), CUI_CMD_MAIN_STREAM);
    stream_kind_->addItem(QStringLiteral("Sub stream"), CUI_CMD_SUB_STREAM);
    resolution_ = new QComboBox(streams);
    resolution_->setObjectName(QStringLiteral("resolution"));
    frame_rate_ = LevelBox(streams, "frameRate", 1, CUI_STREAM_FRAME_RATE_MAX);
    bit_rate_ = LevelBox(streams, "bitRate", CUI_STREAM_BIT_RATE_MIN, CUI_STREAM_BIT_RATE_MAX);
    bit_rate_->setSuffix(QStringLiteral(" kbit/s"));
    bit_rate_mode_ = new QComboBox(streams);
    bit_rate_mode_->setObjectName(QStringLiteral("bitRateMode"));
    bit_rate_mode_->addItem(QStringLiteral("Constant"), 0);
    bit_rate_mode_->addItem(QStringLiteral("Variable"), 1);
    key_interval_ = LevelBox(streams, "keyInterval", 1, CUI_STREAM_KEY_INTERVAL_MAX);
    sf->addRow(QStringLiteral("Channel"), stream_channel_);
    sf->addRow(QStringLiteral("Stream"), stream_kind_);
    sf->addRow(QStringLiteral("Codec and size"), resolution_);
    sf->addRow(QStringLiteral("Frame rate"), frame_rate_);
    sf->addRow(QStringLiteral("Bit rate"), bit_rate_);
    sf->addRow(QStringLiteral("Bit rate mode"), bit_rate_mode_);
    sf->addRow(QStringLiteral("Key-frame interval"), key_interval_);
    auto* apply_stream = ApplyButton(streams, "applyStream");
    sf->addRow(apply_stream);
    tabs->addTab(streams, QStringLiteral("Streams"));

    // The channel's on-screen name, then its picture.
    auto* image = new QWidget(tabs);
    auto* imf = new QFormLayout(image);
    // This one box selects the channel for both the on-screen name and the picture settings, hence
    // its change reads two blocks.
    osd_channel_ = ChannelBox(image, "osdChannel", login_.channel_count);
    osd_name_ = new QLineEdit(image);
    osd_name_->setObjectName(QStringLiteral("osdName"));
    osd_name_->setMaxLength(CUI_MULTI_OSD_NAME_WIDTH - 1);
    imf->addRow(QStringLiteral("Channel"), osd_channel_);
    imf->addRow(QStringLiteral("On-screen name"), osd_name_);
    auto* apply_osd = ApplyButton(image, "applyOsd");
    imf->addRow(apply_osd);
    brightness_ = LevelBox(image, "brightness", 0, CUI_PICTURE_LEVEL_MAX);
    contrast_ = LevelBox(image, "contrast", 0, CUI_PICTURE_LEVEL_MAX);
    saturation_ = LevelBox(image, "saturation", 0, CUI_PICTURE_LEVEL_MAX);
    sharpness_ = LevelBox(image, "sharpness", 0, CUI_PICTURE_LEVEL_MAX);
    flip_ = Switch(image, "flip", "Flip");
    mirror_ = Switch(image, "mirror", "Mirror");
    show_time_ = Switch(image, "showTime", "Show the time on screen");
    imf->addRow(QStringLiteral("Brightness"), brightness_);
    imf->addRow(QStringLiteral("Contrast"), contrast_);
    imf->addRow(QStringLiteral("Saturation"), saturation_);
    imf->addRow(QStringLiteral("Sharpness"), sharpness_);
    imf->addRow(flip_);
    imf->addRow(mirror_);
    imf->addRow(show_time_);
    auto* apply_picture = ApplyButton(image, "applyPicture");
    imf->addRow(apply_picture);
    tabs->addTab(image, QStringLiteral("Image"));

    // A channel's motion detection and its area, cell by cell.
    auto* alarms = new QWidget(tabs);
    auto* alf = new QFormLayout(alarms);
    motion_channel_ = ChannelBox(alarms, "motionChannel", login_.channel_count);
    motion_enabled_ = Switch(alarms, "motionEnabled", "Motion detection");
    motion_sensitivity_ = LevelBox(alarms, "motionSensitivity", 1, CUI_MOTION_SENSITIVITY_MAX);
    motion_area_ = new QLabel(alarms);
    motion_area_->setObjectName(QStringLiteral("motionArea"));
    alf->addRow(QStringLiteral("Channel"), motion_channel_);
    alf->addRow(motion_enabled_);
    alf->addRow(QStringLiteral("Sensitivity"), motion_sensitivity_);
    alf->addRow(QStringLiteral("Area"), motion_area_);
    // The grid calls back after a finished mouse edit, and TakeMotionGrid then moves its cells
    // into motion_. The callback holds this, which is sound because the grid is a child widget of
    // the dialog.
    motion_grid_ = new MotionAreaGrid(alarms, [this] { TakeMotionGrid(); });
    alf->addRow(motion_grid_);
    auto* area_all = new QPushButton(QStringLiteral("Watch the whole picture"), alarms);
    area_all->setObjectName(QStringLiteral("motionAreaAll"));
    area_all->setAutoDefault(false);
    auto* area_none = new QPushButton(QStringLiteral("Watch nothing"), alarms);
    area_none->setObjectName(QStringLiteral("motionAreaNone"));
    area_none->setAutoDefault(false);
    alf->addRow(area_all);
    alf->addRow(area_none);
    auto* apply_motion = ApplyButton(alarms, "applyMotion");
    alf->addRow(apply_motion);
    // The device's alarm inputs and outputs, one of each shown at a time.
    alarm_input_ = new QComboBox(alarms);
    alarm_input_->setObjectName(QStringLiteral("alarmInput"));
    input_enabled_ = Switch(alarms, "inputEnabled", "Input on");
    input_closed_ = Switch(alarms, "inputNormallyClosed", "Normally closed");
    alarm_output_ = new QComboBox(alarms);
    alarm_output_->setObjectName(QStringLiteral("alarmOutput"));
    output_enabled_ = Switch(alarms, "outputEnabled", "Output on");
    output_hold_ = LevelBox(alarms, "outputHold", 0, CUI_ALARM_HOLD_MAX);
    output_hold_->setSuffix(QStringLiteral(" s"));
    alf->addRow(QStringLiteral("Alarm input"), alarm_input_);
    alf->addRow(input_enabled_);
    alf->addRow(input_closed_);
    alf->addRow(QStringLiteral("Alarm output"), alarm_output_);
    alf->addRow(output_enabled_);
    alf->addRow(QStringLiteral("Held after an alarm"), output_hold_);
    auto* apply_io = ApplyButton(alarms, "applyAlarmIo");
    alf->addRow(apply_io);
    tabs->addTab(alarms, QStringLiteral("Alarms"));

    // The device's disks; a format asks first.
    auto* storage = new QWidget(tabs);
    auto* stf = new QFormLayout(storage);
    // Starts with no rows; ReadDisks sets the row count from the device's answer. Single selection
    // of whole rows lets FormatDisk take the current row as the disk.
    disks_ = new QTableWidget(0, 4, storage);
    disks_->setObjectName(QStringLiteral("disks"));
    disks_->setHorizontalHeaderLabels({QStringLiteral("Disk"), QStringLiteral("Capacity"), QStringLiteral("Free"),
                                       QStringLiteral("State")});
    disks_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    disks_->setSelectionBehavior(QAbstractItemView::SelectRows);
    disks_->setSelectionMode(QAbstractItemView::SingleSelection);
    disks_->verticalHeader()->hide();
    stf->addRow(disks_);
    auto* format = new QPushButton(QStringLiteral("Format..."), storage);
    format->setObjectName(QStringLiteral("formatDisk"));
    format->setAutoDefault(false);
    stf->addRow(format);
    tabs->addTab(storage, QStringLiteral("Storage"));

    // The device's zone, its clock set from this computer's, and NTP.
    auto* time = new QWidget(tabs);
    auto* tf = new QFormLayout(time);
    time_zone_ = new QLabel(time);
    time_zone_->setObjectName(QStringLiteral("timeZone"));
    tf->addRow(QStringLiteral("Time zone"), time_zone_);
    auto* set_time = new QPushButton(QStringLiteral("Set to this computer's time"), time);
    set_time->setObjectName(QStringLiteral("setTime"));
    set_time->setAutoDefault(false);
    tf->addRow(set_time);
    ntp_enabled_ = Switch(time, "ntpEnabled", "Set the clock by NTP");
    ntp_server_ = new QLineEdit(time);
    ntp_server_->setObjectName(QStringLiteral("ntpServer"));
    ntp_server_->setMaxLength(CUI_NTP_SERVER_WIDTH - 1);
    ntp_interval_ = LevelBox(time, "ntpInterval", 1, CUI_NTP_INTERVAL_MAX);
    ntp_interval_->setSuffix(QStringLiteral(" min"));
    tf->addRow(ntp_enabled_);
    tf->addRow(QStringLiteral("NTP server"), ntp_server_);
    tf->addRow(QStringLiteral("Every"), ntp_interval_);
    auto* apply_ntp = ApplyButton(time, "applyNtp");
    tf->addRow(apply_ntp);
    tabs->addTab(time, QStringLiteral("Time"));

    connect(apply_net, &QPushButton::clicked, this, [this] { ApplyNetwork(); });
    connect(apply_ports, &QPushButton::clicked, this, [this] { ApplyPorts(); });
    connect(apply_account, &QPushButton::clicked, this, [this] { ApplyAccount(); });
    connect(apply_ptz, &QPushButton::clicked, this, [this] { ApplyPtz(); });
    connect(ptz_channel_, &QComboBox::currentIndexChanged, this, [this] { ReadPtz(); });
    connect(apply_osd, &QPushButton::clicked, this, [this] { ApplyOsd(); });
    connect(osd_channel_, &QComboBox::currentIndexChanged, this, [this] {
        ReadOsd();
        ReadPicture();
    });
    connect(stream_channel_, &QComboBox::currentIndexChanged, this, [this] { ReadStream(); });
    connect(stream_kind_, &QComboBox::currentIndexChanged, this, [this] { ReadStream(); });
    connect(apply_stream, &QPushButton::clicked, this, [this] { ApplyStream(); });
    connect(apply_picture, &QPushButton::clicked, this, [this] { ApplyPicture(); });
    connect(motion_channel_, &QComboBox::currentIndexChanged, this, [this] { ReadMotion(); });
    connect(apply_motion, &QPushButton::clicked, this, [this] { ApplyMotion(); });
    connect(area_all, &QPushButton::clicked, this, [this] { SetMotionArea(1); });
    connect(area_none, &QPushButton::clicked, this, [this] { SetMotionArea(0); });
    // Choosing another input or output only shows a different entry of alarm_io_; nothing is read
    // from the device.
    connect(alarm_input_, &QComboBox::currentIndexChanged, this, [this] { ShowAlarmEntries(); });
    connect(alarm_output_, &QComboBox::currentIndexChanged, this, [this] { ShowAlarmEntries(); });
    // Changes to the entry fields go into alarm_io_ at once, so edits to several inputs and
    // outputs survive switching between them until one Apply sends them together.
    for (QCheckBox* box : {input_enabled_, input_closed_, output_enabled_})
        connect(box, &QCheckBox::toggled, this, [this] { KeepAlarmEntries(); });
    connect(output_hold_, &QSpinBox::valueChanged, this, [this] { KeepAlarmEntries(); });
    connect(apply_io, &QPushButton::clicked, this, [this] { ApplyAlarmIo(); });
    connect(set_time, &QPushButton::clicked, this, [this] { SetDeviceTime(); });
    connect(apply_ntp, &QPushButton::clicked, this, [this] { ApplyNtp(); });
    connect(format, &QPushButton::clicked, this, [this] { FormatDisk(); });

    SetOnline(true);
    resize(420, 300);
    // Last, as it fills the widgets made above and may disable pages. It runs before the window is
    // shown, and each command blocks until it is answered or times out.
    ReadAll();
}

SettingsWindow::~SettingsWindow()
{
    // Clears this object's copy of the password. The volatile pointer keeps the compiler from
    // dropping writes to an object that is about to go.
    volatile char* p = login_.password;
    for (size_t i = 0; i < sizeof login_.password; ++i)
        p[i] = 0;
}

// Changes only the status line; pages stay usable while the device is offline. The constructor
// starts with true, and NotifyDeviceStatus calls this for the open window. The property holds the
// same state as a plain value.
void SettingsWindow::SetOnline(bool online)
{
    state_->setText(online ? QStringLiteral("Device online") : QStringLiteral("Device offline"));
    state_->setProperty("online", online);
}

int SettingsWindow::Get(int command, const char* path, std::vector<uint8_t>& block)
{
    // The block's size on entry is the number of bytes asked for, so callers size it to the
    // command's block beforehand.
    return Transfer(false, command, path, block);
}

int SettingsWindow::Set(int command, const char* path, std::vector<uint8_t>& block)
{
    return Transfer(true, command, path, block);
}

// One command on a sender of its own (a sender serves one thread at a time).
int SettingsWindow::Transfer(bool set, int command, const char* path, std::vector<uint8_t>& block)
{
    CCommonComandSender sender;
    // A refused login returns its code without sending anything. The size given back by the sender
    // stays local, and the vector keeps its length.
    int rc = sender.Init(&sender_login_);
    int size = int(block.size());
    if (rc == 0)
        rc = set ? sender.Set(command, 0, 0, path, block.data(), &size, 0)
                 : sender.Get(command, 0, 0, path, block.data(), &size);
    return rc;
}

void SettingsWindow::Report(int32_t type, const std::vector<uint8_t>& block, int32_t value)
{
    // The callback runs before this returns and gets a pointer into the caller's block, so the
    // block must stay alive and unchanged until then. Without a callback the change goes
    // unreported.
    if (login_.callback)
        login_.callback(type, value, block.data(), login_.user);
}

void SettingsWindow::ShowResult(int code)
{
    result_text_ = code == 0 ? QStringLiteral("Saved") : QStringLiteral("Failed (%1)").arg(code);
    // The tab is remembered along with the text so that the currentChanged handler can tell which
    // page the result belongs to. A transfer blocks this thread, so the current tab is still the
    // one whose button was pressed.
    result_tab_ = findChild<QTabWidget*>(QStringLiteral("pages"))->currentIndex();
    result_->setText(result_text_);
    result_->setProperty("code", code);
}

// Fills the pages in turn; a block that cannot be read does not stop the later ones. Only an ONVIF
// login or a network read answered with DRSA_ERR_NOT_SUPPORTED leaves this sequence early.
void SettingsWindow::ReadAll()
{
    if (Onvif()) {
        ReadOnvif();
        return;
    }
    network_.assign(CUI_NETWORK_SIZE, 0);
    // The network block is read first because its result also decides whether the login carries
    // configuration blocks at all. Any other failure just shows the address the login was made
    // with.
    const int rc = Get(CUI_CMD_NETWORK, "/Network/Interfaces/1", network_);
    if (rc == 0)
        address_->setText(Text(network_, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH));
    else
        address_->setText(QString::fromUtf8(login_.address));
    if (rc == DRSA_ERR_NOT_SUPPORTED) {
        ShowUnserved();
        return;
    }
    ports_.assign(CUI_PORTS_SIZE, 0);
    // When the device does not give its ports, the login's own ports stand in, so the page starts
    // from the numbers the session was opened with.
    if (Get(CUI_CMD_PORTS, nullptr, ports_) != 0) {
        PutWord(ports_, CUI_PORTS_HTTP, login_.http_port);
        PutWord(ports_, CUI_PORTS_COMMAND, login_.port);
        PutWord(ports_, CUI_PORTS_MEDIA, login_.second_port);
    }
    // Only the low 16 bits are taken as the port: a word of 0x00010050 shows 80.
    http_->setValue(int(uint16_t(Word(ports_, CUI_PORTS_HTTP))));
    command_->setValue(int(uint16_t(Word(ports_, CUI_PORTS_COMMAND))));
    media_->setValue(int(uint16_t(Word(ports_, CUI_PORTS_MEDIA))));
    ReadPtz();
    ReadOsd();
    ReadStream();
    ReadPicture();
    ReadMotion();
    ReadAlarmIo();
    ReadDisks();
    ReadNtp();
    std::vector<uint8_t> zone(CUI_TIME_ZONE_SIZE, 0);
    // The label's text is more than display: SetDeviceTime parses it to find the zone. It stays
    // empty when the device gives no zone, which counts as an offset of 0.
    if (Get(CUI_CMD_TIME_ZONE, nullptr, zone) == 0 && Word(zone, CUI_TIME_ZONE_VALID) != 0)
        time_zone_->setText(Text(zone, CUI_TIME_ZONE_TEXT, CUI_TIME_ZONE_TEXT_WIDTH));
}

std::string SettingsWindow::OsdPath() const
{
    // The item's data counts from 0 and the path from 1, so data 2 gives "/Pictures/3/MultiOSDV2".
    return "/Pictures/" + std::to_string(osd_channel_->currentData().toInt() + 1) + "/MultiOSDV2";
}

int SettingsWindow::ReadOsd()
{
    osd_.assign(CUI_MULTI_OSD_SIZE, 0);
    // Cleared before the read, so a failed read does not leave the previous channel's name under
    // the new one.
    osd_name_->clear();
    if (osd_channel_->count() == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    const int rc = Get(CUI_CMD_MULTI_OSD, OsdPath().c_str(), osd_);
    if (rc == 0)
        osd_name_->setText(Text(osd_, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH));
    return rc;
}

void SettingsWindow::ApplyOsd()
{
    if (osd_channel_->count() == 0)
        return;
    // The name is put into a copy of the block read, which sends the other bytes of the on-screen
    // display back as the device gave them. If the device refuses, osd_ stays as it was.
    std::vector<uint8_t> block = osd_;
    PutText(block, CUI_MULTI_OSD_NAME, osd_name_->text(), CUI_MULTI_OSD_NAME_WIDTH);
    const int rc = Set(CUI_CMD_MULTI_OSD, OsdPath().c_str(), block);
    ShowResult(rc);
    if (rc == 0) {
        osd_ = block;
        // The event carries the channel from 0, unlike the path, which counts from 1. It is sent
        // only after the device accepted the block.
        Report(CUI_EVENT_CHANNEL_NAME, block, osd_channel_->currentData().toInt());
    }
}

// A login whose protocol carries no configuration blocks: every page is
// shown disabled with the reason rather than failing on Apply.
void SettingsWindow::ShowUnserved()
{
    // The tabs are found by the object name given in the constructor; renaming them there would
    // break this and the other lookups of "pages".
    auto* tabs = findChild<QTabWidget*>(QStringLiteral("pages"));
    for (int i = 0; i < tabs->count(); ++i)
        DisablePage(i, QStringLiteral("This device's protocol does not offer these settings."));
}

void SettingsWindow::DisablePage(int tab, const QString& why)
{
    QWidget* page = findChild<QTabWidget*>(QStringLiteral("pages"))->widget(tab);
    // A page already disabled is skipped, so it shows one reason only and the first one given
    // wins.
    if (!page || !page->isEnabled())
        return;
    page->setEnabled(false);
    auto* line = new QLabel(why, page);
    line->setObjectName(QStringLiteral("unserved"));
    line->setWordWrap(true);
    // Row 0 puts the reason above the fields. The pages are built on form layouts, and the label
    // belongs to the page, which deletes it.
    if (auto* form = qobject_cast<QFormLayout*>(page->layout()))
        form->insertRow(0, line);
}

void SettingsWindow::DisableFields(int tab, std::initializer_list<QWidget*> fields, const QString& why)
{
    QWidget* page = findChild<QTabWidget*>(QStringLiteral("pages"))->widget(tab);
    // Null entries are allowed because callers pass results of findChild, which is null when
    // nothing has that name.
    for (QWidget* field : fields)
        if (field)
            field->setEnabled(false);
    // Unlike DisablePage this adds a line on each call, and at row 0, so the reason given last
    // stands on top.
    auto* line = new QLabel(why, page);
    line->setObjectName(QStringLiteral("unservedPart"));
    line->setWordWrap(true);
    if (auto* form = qobject_cast<QFormLayout*>(page->layout()))
        form->insertRow(0, line);
}

// An ONVIF camera: the pages its library's encoder, imaging and overlay,
// network and clock operations serve; the others, and the fields those
// operations do not carry, disabled with the reason.
void SettingsWindow::ReadOnvif()
{
    // These are tab indexes and must follow the order of the addTab calls in the constructor, from
    // Network at 0 to Time at 8.
    enum { kNetwork, kPorts, kAccount, kPtz, kStreams, kImage, kAlarms, kStorage, kTime };
    const auto why = [](int rc) {
        return rc == DRSA_ERR_NOT_SUPPORTED ? QStringLiteral("The camera does not offer these settings.")
                                            : QStringLiteral("The camera did not give these settings (%1).").arg(rc);
    };
    // These pages are disabled without asking the camera, so no commands are spent on them.
    for (int tab : {kPorts, kAccount, kPtz, kAlarms, kStorage})
        DisablePage(tab, QStringLiteral("ONVIF cameras do not offer these settings here."));
    network_.assign(CUI_NETWORK_SIZE, 0);
    // On a failure the page still shows the address used for the login, then is disabled with the
    // reason.
    const int net = Get(CUI_CMD_NETWORK, "/Network/Interfaces/1", network_);
    address_->setText(net == 0 ? Text(network_, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH)
                               : QString::fromUtf8(login_.address));
    if (net != 0)
        DisablePage(kNetwork, why(net));
    // The bit-rate mode and key interval are disabled only when the page itself stays usable.
    // ApplyStream looks at that disabled state and leaves both words as read.
    if (const int rc = ReadStream(); rc != 0)
        DisablePage(kStreams, why(rc));
    else
        DisableFields(kStreams, {bit_rate_mode_, key_interval_},
                      QStringLiteral("An ONVIF camera's encoder takes no bit-rate mode or key-frame interval here."));
    // Not the 1 the box would clamp the unread interval to.
    key_interval_->setMinimum(0);
    // A spin box shows its special text in place of its minimum, so with the minimum now 0 an
    // interval of 0 reads "Not offered". ReadStream had already set the value under the old
    // minimum of 1, hence it is set again from the block.
    key_interval_->setSpecialValueText(QStringLiteral("Not offered"));
    key_interval_->setValue(int(Word(stream_, CUI_STREAM_KEY_INTERVAL)));
    osd_name_->setMaxLength(63);  // the camera's text overlay holds 63 bytes; longer UTF-8 is refused
    // Both are read before deciding, since a camera may serve one without the other. The whole
    // page goes only when both fail, with the picture's code as the reason; otherwise just the
    // failing half and its Apply button are disabled.
    const int picture = ReadPicture(), name = ReadOsd();
    if (picture != 0 && name != 0) {
        DisablePage(kImage, why(picture));
    } else {
        if (picture != 0)
            DisableFields(kImage, {brightness_, contrast_, saturation_, sharpness_, show_time_,
                                   findChild<QWidget*>(QStringLiteral("applyPicture"))},
                          why(picture));
        if (name != 0)
            DisableFields(kImage, {osd_name_, findChild<QWidget*>(QStringLiteral("applyOsd"))}, why(name));
        // Disabled flip and mirror boxes make ApplyPicture keep the words read for them.
        DisableFields(kImage, {flip_, mirror_}, QStringLiteral("ONVIF cameras take no flip or mirror here."));
    }
    time_zone_->setText(QStringLiteral("Not given by the camera"));
    // The button that sets the clock stays enabled; SetDeviceTime sends plain UTC to such a
    // camera.
    DisableFields(kTime, {ntp_enabled_, ntp_server_, ntp_interval_, findChild<QWidget*>(QStringLiteral("applyNtp"))},
                  QStringLiteral("An ONVIF camera's clock is set to this computer's UTC time here; no zone or NTP."));
}

std::string SettingsWindow::StreamPath(int* command) const
{
    *command = stream_kind_->currentData().toInt();
    // Returns the path and stores the matching command in *command, so the two cannot disagree.
    // Channel data 1 with the sub stream gives "/Streams/2/Sub".
    return ChannelPath("/Streams/", stream_channel_->currentData().toInt(),
                       *command == CUI_CMD_MAIN_STREAM ? "/Main" : "/Sub");
}

// The codec and size choices are the device's offers, each as codec,
// width and height packed into the item's data.
int SettingsWindow::ReadStream()
{
    stream_.assign(CUI_STREAM_SIZE, 0);
    // Emptied before anything can fail. ApplyStream sends nothing without a selected item, so a
    // stream that could not be read cannot be written either.
    resolution_->clear();
    if (stream_channel_->count() == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    int command = 0;
    const std::string path = StreamPath(&command);
    const int rc = Get(command, path.c_str(), stream_);
    // An answer whose valid word is 0 returns rc, here 0, and leaves the size list empty;
    // ReadOnvif therefore does not take it for a failure.
    if (rc != 0 || Word(stream_, CUI_STREAM_VALID) == 0)
        return rc;
    const auto add = [this](uint32_t codec, uint32_t width, uint32_t height) {
        const QString name = codec == CUI_STREAM_CODEC_H264 ? QStringLiteral("H.264") : QStringLiteral("H.265");
        const QList<QVariant> data{codec, width, height};
        // Looking the data up first keeps an offer listed twice from appearing twice, and returns
        // the index of the existing item when the current setting is among the offers.
        if (resolution_->findData(data) < 0)
            resolution_->addItem(QStringLiteral("%1 %2x%3").arg(name).arg(width).arg(height), data);
        return resolution_->findData(data);
    };
    // The device's count is limited to the table's size, so a larger number does not run into the
    // bytes behind the table.
    const uint32_t offers = std::min<uint32_t>(Word(stream_, CUI_STREAM_OFFER_COUNT), CUI_STREAM_OFFERS_MAX);
    for (uint32_t i = 0; i < offers; ++i) {
        const size_t at = CUI_STREAM_OFFERS + i * CUI_STREAM_OFFER_SIZE;
        add(Word(stream_, at), Word(stream_, at + 4), Word(stream_, at + 8));
    }
    // The current codec and size are added if the device did not list them, so the box shows the
    // setting in force, and an Apply that leaves the box alone does not change it.
    resolution_->setCurrentIndex(
        add(Word(stream_, CUI_STREAM_CODEC), Word(stream_, CUI_STREAM_WIDTH), Word(stream_, CUI_STREAM_HEIGHT)));
    frame_rate_->setValue(int(Word(stream_, CUI_STREAM_FRAME_RATE)));
    bit_rate_->setValue(int(Word(stream_, CUI_STREAM_BIT_RATE)));
    bit_rate_mode_->setCurrentIndex(Word(stream_, CUI_STREAM_BIT_RATE_MODE) != 0 ? 1 : 0);
    key_interval_->setValue(int(Word(stream_, CUI_STREAM_KEY_INTERVAL)));
    return 0;
}

void SettingsWindow::ApplyStream()
{
    if (stream_channel_->count() == 0 || resolution_->currentIndex() < 0)
        return;
    std::vector<uint8_t> block = stream_;
    // The list holds codec, width and height in the order in which ReadStream packed them. They
    // are written together, so an Apply sends a combination the device offered or was already
    // using.
    const QList<QVariant> choice = resolution_->currentData().toList();
    PutWord(block, CUI_STREAM_VALID, 1);
    PutWord(block, CUI_STREAM_CODEC, choice.value(0).toUInt());
    PutWord(block, CUI_STREAM_WIDTH, choice.value(1).toUInt());
    PutWord(block, CUI_STREAM_HEIGHT, choice.value(2).toUInt());
    PutWord(block, CUI_STREAM_FRAME_RATE, uint32_t(frame_rate_->value()));
    PutWord(block, CUI_STREAM_BIT_RATE, uint32_t(bit_rate_->value()));
    // A field the device does not serve keeps what it read.
    if (bit_rate_mode_->isEnabled())
        PutWord(block, CUI_STREAM_BIT_RATE_MODE, uint32_t(bit_rate_mode_->currentData().toInt()));
    if (key_interval_->isEnabled())
        PutWord(block, CUI_STREAM_KEY_INTERVAL, uint32_t(key_interval_->value()));
    int command = 0;
    const std::string path = StreamPath(&command);
    const int rc = Set(command, path.c_str(), block);
    ShowResult(rc);
    // Keeping the accepted block makes the next Apply start from what the device now holds. After
    // a refusal the widgets keep the operator's choice while stream_ keeps the earlier state.
    if (rc == 0)
        stream_ = block;
}

int SettingsWindow::ReadPicture()
{
    picture_.assign(CUI_PICTURE_SIZE, 0);
    if (osd_channel_->count() == 0)
        return DRSA_ERR_BAD_ARGUMENT;
    // Uses the channel of the on-screen name box; the Image page has no other.
    const std::string path = ChannelPath("/Pictures/", osd_channel_->currentData().toInt(), "/Color");
    const int rc = Get(CUI_CMD_PICTURE, path.c_str(), picture_);
    if (rc != 0 || Word(picture_, CUI_PICTURE_VALID) == 0)
        return rc;
    brightness_->setValue(int(Word(picture_, CUI_PICTURE_BRIGHTNESS)));
    contrast_->setValue(int(Word(picture_, CUI_PICTURE_CONTRAST)));
    saturation_->setValue(int(Word(picture_, CUI_PICTURE_SATURATION)));
    sharpness_->setValue(int(Word(picture_, CUI_PICTURE_SHARPNESS)));
    flip_->setChecked(Word(picture_, CUI_PICTURE_FLIP) != 0);
    mirror_->setChecked(Word(picture_, CUI_PICTURE_MIRROR) != 0);
    show_time_->setChecked(Word(picture_, CUI_PICTURE_SHOW_TIME) != 0);
    return 0;
}

void SettingsWindow::ApplyPicture()
{
    if (osd_channel_->count() == 0)
        return;
    std::vector<uint8_t> block = picture_;
    PutWord(block, CUI_PICTURE_VALID, 1);
    PutWord(block, CUI_PICTURE_BRIGHTNESS, uint32_t(brightness_->value()));
    PutWord(block, CUI_PICTURE_CONTRAST, uint32_t(contrast_->value()));
    PutWord(block, CUI_PICTURE_SATURATION, uint32_t(saturation_->value()));
    PutWord(block, CUI_PICTURE_SHARPNESS, uint32_t(sharpness_->value()));
    // A disabled box means the device does not take this setting, so the copy keeps the word read
    // from it.
    if (flip_->isEnabled())
        PutWord(block, CUI_PICTURE_FLIP, flip_->isChecked() ? 1 : 0);
    if (mirror_->isEnabled())
        PutWord(block, CUI_PICTURE_MIRROR, mirror_->isChecked() ? 1 : 0);
    PutWord(block, CUI_PICTURE_SHOW_TIME, show_time_->isChecked() ? 1 : 0);
    const std::string path = ChannelPath("/Pictures/", osd_channel_->currentData().toInt(), "/Color");
    const int rc = Set(CUI_CMD_PICTURE, path.c_str(), block);
    ShowResult(rc);
    if (rc == 0)
        picture_ = block;
}

void SettingsWindow::ReadMotion()
{
    motion_.assign(CUI_MOTION_SIZE, 0);
    motion_area_->clear();
    // The old channel's cells and count go before the read, so an early return shows an empty
    // grid. With the valid word at 0, TakeMotionGrid and SetMotionArea also change nothing.
    motion_grid_->SetCells({});
    if (motion_channel_->count() == 0)
        return;
    const std::string path = ChannelPath("/Alarm/", motion_channel_->currentData().toInt(), "/Motion");
    const int rc = Get(CUI_CMD_MOTION, path.c_str(), motion_);
    if (rc != 0 || Word(motion_, CUI_MOTION_VALID) == 0)
        return;
    motion_enabled_->setChecked(Word(motion_, CUI_MOTION_ENABLED) != 0);
    motion_sensitivity_->setValue(int(Word(motion_, CUI_MOTION_SENSITIVITY)));
    ShowMotionArea();
}

void SettingsWindow::ShowMotionArea()
{
    const int cells = CUI_MOTION_COLUMNS * CUI_MOTION_ROWS;
    // The iterators rely on motion_ having its full size, which ReadMotion gives it before this is
    // called. Each cell is one byte and any value but 0 counts as watched.
    const auto area = motion_.begin() + CUI_MOTION_AREA;
    const auto watched = std::count_if(area, area + cells, [](uint8_t c) { return c != 0; });
    motion_area_->setText(QStringLiteral("%1 of %2 cells watched").arg(watched).arg(cells));
    if (Word(motion_, CUI_MOTION_VALID) != 0)
        motion_grid_->SetCells(std::vector<uint8_t>(area, area + cells));
    else
        motion_grid_->SetCells({});
}

// The grid's cells go into the block; written with the next Apply.
void SettingsWindow::TakeMotionGrid()
{
    // This refers to the grid's own vector, which ShowMotionArea replaces through SetCells. The
    // copy into motion_ therefore has to come first, and cells is not used afterwards.
    const std::vector<uint8_t>& cells = motion_grid_->Cells();
    if (Word(motion_, CUI_MOTION_VALID) == 0 || cells.size() != size_t(CUI_MOTION_COLUMNS * CUI_MOTION_ROWS))
        return;
    std::copy(cells.begin(), cells.end(), motion_.begin() + CUI_MOTION_AREA);
    ShowMotionArea();
}

// Every cell watched (1) or none (0); written with the next Apply.
void SettingsWindow::SetMotionArea(uint8_t watched)
{
    // Without a block from the device there is no area to fill.
    if (Word(motion_, CUI_MOTION_VALID) == 0)
        return;
    std::fill_n(motion_.begin() + CUI_MOTION_AREA, CUI_MOTION_COLUMNS * CUI_MOTION_ROWS, watched);
    ShowMotionArea();
}

void SettingsWindow::ApplyMotion()
{
    if (motion_channel_->count() == 0)
        return;
    // The area is already in motion_, put there by TakeMotionGrid or SetMotionArea, so only the
    // switch and the sensitivity are taken from the widgets. After a refusal the edited area stays
    // in motion_ and goes out with the next Apply.
    std::vector<uint8_t> block = motion_;
    PutWord(block, CUI_MOTION_VALID, 1);
    PutWord(block, CUI_MOTION_ENABLED, motion_enabled_->isChecked() ? 1 : 0);
    PutWord(block, CUI_MOTION_SENSITIVITY, uint32_t(motion_sensitivity_->value()));
    const std::string path = ChannelPath("/Alarm/", motion_channel_->currentData().toInt(), "/Motion");
    const int rc = Set(CUI_CMD_MOTION, path.c_str(), block);
    ShowResult(rc);
    if (rc == 0)
        motion_ = block;
}

// The device's wall clock: this computer's UTC moved by the device's zone.
void SettingsWindow::SetDeviceTime()
{
    // An ONVIF camera names no zone here and takes the clock as UTC.
    const QByteArray zone = time_zone_->text().toUtf8();
    // The offset is added before the conversion so that gmtime_r yields the device's local time
    // whatever zone this computer is in. With "GMT+01:30" the offset is 5400 seconds, and 10:00:00
    // UTC is sent as a text ending in T113000. Text that is no such zone counts as 0.
    const time_t wall = std::time(nullptr) + (Onvif() ? 0 : CGITimeZoneStringToSeconds(zone.constData()));
    std::tm t{};
    gmtime_r(&wall, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &t);
    std::vector<uint8_t> block(CUI_TIME_SIZE, 0);
    PutWord(block, CUI_TIME_FLAG, 1);
    PutText(block, CUI_TIME_TEXT, QString::fromLatin1(text), CUI_TIME_TEXT_WIDTH);
    ShowResult(Set(CUI_CMD_TIME, nullptr, block));
}

// The entries are edited in the block read (alarm_io_) and written whole.
void SettingsWindow::ReadAlarmIo()
{
    alarm_io_.assign(CUI_ALARM_IO_SIZE, 0);
    // A failed or invalid answer is reset to zeros, so both counts are 0, both boxes end up empty
    // and ApplyAlarmIo sends nothing.
    if (Get(CUI_CMD_ALARM_IO, nullptr, alarm_io_) != 0 || Word(alarm_io_, CUI_ALARM_IO_VALID) == 0)
        alarm_io_.assign(CUI_ALARM_IO_SIZE, 0);
    // Clearing and filling the boxes would signal index changes and show entries halfway through.
    // The signals are held back and ShowAlarmEntries is called once at the end instead.
    const QSignalBlocker in(alarm_input_), out(alarm_output_);
    alarm_input_->clear();
    alarm_output_->clear();
    const uint32_t inputs = std::min<uint32_t>(Word(alarm_io_, CUI_ALARM_INPUTS), CUI_ALARM_IO_MAX);
    const uint32_t outputs = std::min<uint32_t>(Word(alarm_io_, CUI_ALARM_OUTPUTS), CUI_ALARM_IO_MAX);
    for (uint32_t i = 0; i < inputs; ++i)
        alarm_input_->addItem(QStringLiteral("Input %1").arg(i + 1));
    for (uint32_t i = 0; i < outputs; ++i)
        alarm_output_->addItem(QStringLiteral("Output %1").arg(i + 1));
    ShowAlarmEntries();
}

void SettingsWindow::ShowAlarmEntries()
{
    const int in = alarm_input_->currentIndex(), out = alarm_output_->currentIndex();
    // Without these blockers the first setChecked would call KeepAlarmEntries, which would write
    // the fields still showing the previous entry into the newly chosen one.
    const QSignalBlocker a(input_enabled_), b(input_closed_), c(output_enabled_), d(output_hold_);
    // An index of -1, an empty box, is raised to 0 only to keep the offset in range; the in >= 0
    // and out >= 0 tests below then show such an entry as off and disable its fields.
    const size_t in_at = CUI_ALARM_INPUT_ENTRIES + size_t(std::max(in, 0)) * CUI_ALARM_ENTRY_SIZE;
    const size_t out_at = CUI_ALARM_OUTPUT_ENTRIES + size_t(std::max(out, 0)) * CUI_ALARM_ENTRY_SIZE;
    input_enabled_->setChecked(in >= 0 && Word(alarm_io_, in_at) != 0);
    input_closed_->setChecked(in >= 0 && Word(alarm_io_, in_at + 4) != 0);
    output_enabled_->setChecked(out >= 0 && Word(alarm_io_, out_at) != 0);
    output_hold_->setValue(out >= 0 ? int(Word(alarm_io_, out_at + 4)) : 0);
    for (QWidget* w : std::initializer_list<QWidget*>{input_enabled_, input_closed_})
        w->setEnabled(in >= 0);
    for (QWidget* w : std::initializer_list<QWidget*>{output_enabled_, output_hold_})
        w->setEnabled(out >= 0);
}

void SettingsWindow::KeepAlarmEntries()
{
    const int in = alarm_input_->currentIndex(), out = alarm_output_->currentIndex();
    if (in >= 0) {
        const size_t at = CUI_ALARM_INPUT_ENTRIES + size_t(in) * CUI_ALARM_ENTRY_SIZE;
        // An entry's first word is the on switch and the word 4 bytes further is its setting:
        // normally closed for an input, the hold time in seconds for an output.
        PutWord(alarm_io_, at, input_enabled_->isChecked() ? 1 : 0);
        PutWord(alarm_io_, at + 4, input_closed_->isChecked() ? 1 : 0);
    }
    if (out >= 0) {
        const size_t at = CUI_ALARM_OUTPUT_ENTRIES + size_t(out) * CUI_ALARM_ENTRY_SIZE;
        PutWord(alarm_io_, at, output_enabled_->isChecked() ? 1 : 0);
        PutWord(alarm_io_, at + 4, uint32_t(output_hold_->value()));
    }
}

void SettingsWindow::ApplyAlarmIo()
{
    if (Word(alarm_io_, CUI_ALARM_IO_VALID) == 0)
        return;  // the device gave none
    // The fields are already in alarm_io_ through KeepAlarmEntries, so nothing is gathered here,
    // and the block carries the entries of all inputs and outputs, not just the two shown.
    std::vector<uint8_t> block = alarm_io_;
    ShowResult(Set(CUI_CMD_ALARM_IO, nullptr, block));
}

void SettingsWindow::ReadNtp()
{
    ntp_.assign(CUI_NTP_SIZE, 0);
    const int rc = Get(CUI_CMD_NTP, nullptr, ntp_);
    if (rc != 0 || Word(ntp_, CUI_NTP_VALID) == 0)
        return;
    // Reached only with a valid block, so a device without NTP settings does not overwrite the
    // fields with zeros.
    ntp_enabled_->setChecked(Word(ntp_, CUI_NTP_ENABLED) != 0);
    ntp_server_->setText(Text(ntp_, CUI_NTP_SERVER, CUI_NTP_SERVER_WIDTH));
    ntp_interval_->setValue(int(Word(ntp_, CUI_NTP_INTERVAL)));
}

void SettingsWindow::ApplyNtp()
{
    std::vector<uint8_t> block = ntp_;
    PutWord(block, CUI_NTP_VALID, 1);
    PutWord(block, CUI_NTP_ENABLED, ntp_enabled_->isChecked() ? 1 : 0);
    // Spaces around a pasted server name are dropped before it is stored.
    PutText(block, CUI_NTP_SERVER, ntp_server_->text().trimmed(), CUI_NTP_SERVER_WIDTH);
    PutWord(block, CUI_NTP_INTERVAL, uint32_t(ntp_interval_->value()));
    const int rc = Set(CUI_CMD_NTP, nullptr, block);
    ShowResult(rc);
    if (rc == 0)
        ntp_ = block;
}

void SettingsWindow::ReadDisks()
{
    // The rows go first, so a failed read shows an empty table and FormatDisk finds no current
    // row.
    disks_->setRowCount(0);
    std::vector<uint8_t> block(CUI_DISKS_SIZE, 0);
    const int rc = Get(CUI_CMD_DISKS, nullptr, block);
    if (rc != 0 || Word(block, CUI_DISKS_VALID) == 0)
        return;
    // The count is limited to the entries the block has room for, so a larger number adds no rows
    // of zeros.
    const int count = int(std::min<uint32_t>(Word(block, CUI_DISKS_COUNT), CUI_DISKS_MAX));
    // The words are taken as MiB and shown in GiB with one decimal: 1536 becomes "1.5 GiB".
    const auto size = [](uint32_t mib) { return QStringLiteral("%1 GiB").arg(double(mib) / 1024.0, 0, 'f', 1); };
    disks_->setRowCount(count);
    for (int d = 0; d < count; ++d) {
        const size_t at = CUI_DISKS_ENTRIES + size_t(d) * CUI_DISK_ENTRY_SIZE;
        const uint32_t state = Word(block, at + CUI_DISK_STATE);
        const QString shown = state == CUI_DISK_NORMAL        ? QStringLiteral("Normal")
                              : state == CUI_DISK_UNFORMATTED ? QStringLiteral("Not formatted")
                              : state == CUI_DISK_FAULTY      ? QStringLiteral("Faulty")
                                                              : QStringLiteral("Unknown (%1)").arg(state);
        const QString cells[] = {QString::number(d + 1), size(Word(block, at + CUI_DISK_CAPACITY)),
                                 size(Word(block, at + CUI_DISK_FREE)), shown};
        for (int c = 0; c < 4; ++c)
            disks_->setItem(d, c, new QTableWidgetItem(cells[c]));
    }
    if (count > 0)
        disks_->selectRow(0);
}

// Formatting erases the disk's recordings: only after the operator agreed.
void SettingsWindow::FormatDisk()
{
    const int disk = disks_->currentRow();
    // currentRow is -1 when the table is empty or nothing is current.
    if (disk < 0)
        return;
    QMessageBox ask(QMessageBox::Warning, QStringLiteral("Format disk"),
                    QStringLiteral("Format disk %1? Everything recorded on it is erased.").arg(disk + 1),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setObjectName(QStringLiteral("formatConfirm"));
    // Enter or a hasty confirmation then leaves the disk alone; closing the box also counts as not
    // agreeing.
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes)
        return;
    // Rows count from 0 and disks in the path from 1, so the first row gives
    // "/Storage/Disks/1/Format", the same number the question showed.
    const std::string path = ChannelPath("/Storage/Disks/", disk, "/Format");
    std::vector<uint8_t> none;  // a command without a block
    ShowResult(Set(CUI_CMD_FORMAT_DISK, path.c_str(), none));
    // The table is read again to show the new state and free space. That read selects the first
    // row, so the operator's disk is selected again afterwards.
    ReadDisks();
    disks_->selectRow(disk);
}

void SettingsWindow::ReadPtz()
{
    ptz_.assign(CUI_PTZ_CONFIG_SIZE, 0);
    // An empty channel box gives 0 here; the path made from it is not used, because the count is
    // tested before the Get.
    const int channel = ptz_channel_->currentData().toInt();
    const std::string path = "/PTZ/" + std::to_string(channel + 1) + "/Config";
    // The speed is shown only when the device marks it as set.
    if (ptz_channel_->count() > 0 && Get(CUI_CMD_PTZ_CONFIG, path.c_str(), ptz_) == 0 && Word(ptz_, CUI_PTZ_SPEED_SET))
        ptz_speed_->setValue(int(Word(ptz_, CUI_PTZ_SPEED)));
}

void SettingsWindow::ApplyNetwork()
{
    std::vector<uint8_t> block = network_;
    // Only the address field changes; the rest of the network block goes back as it was read.
    PutText(block, CUI_NETWORK_ADDRESS, address_->text().trimmed(), CUI_NETWORK_ADDRESS_WIDTH);
    const int rc = Set(CUI_CMD_NETWORK, "/Network/Interfaces/1", block);
    ShowResult(rc);
    if (rc == 0) {
        network_ = block;
        // The login's owner learns of the new address here, after the device took it; the block
        // has it at CUI_NETWORK_ADDRESS.
        Report(CUI_EVENT_ADDRESS, block);
    }
}

void SettingsWindow::ApplyPorts()
{
    // The three ports are always sent together, including those the operator did not touch. After
    // a failed read the untouched ones are the login's ports.
    std::vector<uint8_t> block = ports_;
    PutWord(block, CUI_PORTS_HTTP, uint32_t(http_->value()));
    PutWord(block, CUI_PORTS_COMMAND, uint32_t(command_->value()));
    PutWord(block, CUI_PORTS_MEDIA, uint32_t(media_->value()));
    const int rc = Set(CUI_CMD_PORTS, nullptr, block);
    ShowResult(rc);
    if (rc == 0) {
        ports_ = block;
        Report(CUI_EVENT_PORTS, block);
    }
}

void SettingsWindow::ApplyAccount()
{
    // Built from zeros each time and not kept as a member, unlike the other pages' blocks, so the
    // new password does not stay in the window.
    std::vector<uint8_t> block(CUI_ACCOUNT_SIZE, 0);
    PutWord(block, 0, 1);
    PutText(block, CUI_ACCOUNT_NAME, account_->text(), CUI_ACCOUNT_TEXT_WIDTH);
    PutText(block, CUI_ACCOUNT_PASSWORD, password_->text(), CUI_ACCOUNT_TEXT_WIDTH);
    const int rc = Set(CUI_CMD_ACCOUNT, nullptr, block);
    ShowResult(rc);
    if (rc == 0)
        Report(CUI_EVENT_PASSWORD, block);
    // The password field is emptied after a failure too, so another try needs it typed again. The
    // block is zeroed only after Report, because the callback reads the password from it.
    password_->clear();
    std::fill(block.begin(), block.end(), 0);
}

void SettingsWindow::ApplyPtz()
{
    if (ptz_channel_->count() == 0)
        return;
    std::vector<uint8_t> block = ptz_;
    // Marks the speed as set, the same word ReadPtz tests before it shows the speed.
    PutWord(block, CUI_PTZ_SPEED_SET, 1);
    PutWord(block, CUI_PTZ_SPEED, uint32_t(ptz_speed_->value()));
    const std::string path = "/PTZ/" + std::to_string(ptz_channel_->currentData().toInt() + 1) + "/Config";
    const int rc = Set(CUI_CMD_PTZ_CONFIG, path.c_str(), block);
    ShowResult(rc);
    if (rc == 0) {
        ptz_ = block;
        // The channel goes along from 0, as the item's data holds it, while the path above used it
        // from 1.
        Report(CUI_EVENT_PTZ, block, ptz_channel_->currentData().toInt());
    }
}

}  // namespace device_settings
