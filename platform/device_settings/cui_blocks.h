/* The configuration blocks of the device-settings library: its command
 * numbers, the size of each command's block, the offsets of the fields
 * that callers read and write, and the K2V configuration block that
 * carries each command (platform/tarnlink/PROTOCOL.md lists them beside
 * blocks 101 and 123). Shared by the library, its callers and the device
 * simulator; C and C++.
 *
 * Texts are 8-bit and zero-ended inside their fields; a field without a
 * zero ends at its width. Every byte not named here belongs to the device
 * and is passed through unchanged. Integers are little-endian. */
#ifndef TALVORO_CUI_BLOCKS_H
#define TALVORO_CUI_BLOCKS_H

/* eCUICommandConfig: the commands of Get and Set. */
enum eCUICommandConfig {
    CUI_CMD_DEVICE_CAP = 1,        /* Get  "/System/DeviceCap" or "/System/DeviceCap/1" */
    CUI_CMD_BASIC_INFO = 2,        /* Get */
    CUI_CMD_TIME_ZONE = 5,         /* Get */
    CUI_CMD_TIME = 6,              /* Set */
    CUI_CMD_NTP = 7,               /* Get, Set */
    CUI_CMD_NETWORK = 11,          /* Get  "/Network/Interfaces/<1 or 2>" */
    CUI_CMD_ACTIVE_INTERFACE = 18, /* Get */
    CUI_CMD_PORTS = 23,            /* Get */
    CUI_CMD_MAIN_STREAM = 30,      /* Get, Set "/Streams/<channel + 1>/Main" */
    CUI_CMD_SUB_STREAM = 31,       /* Get, Set "/Streams/<channel + 1>/Sub" */
    CUI_CMD_PTZ_CONFIG = 36,       /* Get  "/PTZ/<channel + 1>/Config" */
    CUI_CMD_PICTURE = 40,          /* Get, Set "/Pictures/<channel + 1>/Color" */
    CUI_CMD_OSD = 41,              /* Get, Set "/Pictures/<channel + 1>/OSD" */
    CUI_CMD_DISKS = 60,            /* Get */
    CUI_CMD_FORMAT_DISK = 61,      /* Set  "/Storage/Disks/<disk + 1>/Format", no block */
    CUI_CMD_ALARM_OUT_CLEAR = 67,  /* Set  "/System/1/RemoteAlarmOutClear/0", no block */
    CUI_CMD_FORCE_IFRAME = 68,     /* Set  "/System/<channel + 1>/RemoteForceIFrame", no block */
    CUI_CMD_MOTION = 45,           /* Get, Set "/Alarm/<channel + 1>/Motion" */
    CUI_CMD_ALARM_IO = 46,         /* Get, Set */
    CUI_CMD_MULTI_OSD = 82         /* Get, Set "/Pictures/<channel + 1>/MultiOSDV2" */
};

/* The K2V configuration block of a command: 1000 + the command, on the
 * channel the path names (its number less one), -1 without one. A Set
 * without a block sends one zero byte. */
#define CUI_K2V_BLOCK_BASE 1000

/* Block sizes in bytes. */
#define CUI_DEVICE_CAP_SIZE 83708
#define CUI_BASIC_INFO_SIZE 4040
#define CUI_TIME_ZONE_SIZE 424
#define CUI_TIME_SIZE 196
#define CUI_NETWORK_SIZE 3768
#define CUI_ACTIVE_INTERFACE_SIZE 36
#define CUI_PORTS_SIZE 28
#define CUI_PTZ_CONFIG_SIZE 3512
#define CUI_OSD_SIZE 1116
#define CUI_MULTI_OSD_SIZE 4336
#define CUI_NTP_SIZE 76
#define CUI_DISKS_SIZE 136
#define CUI_STREAM_SIZE 136
#define CUI_PICTURE_SIZE 64
#define CUI_MOTION_SIZE 408
#define CUI_ALARM_IO_SIZE 268

/* Capability block: a non-zero first word means the block was read; two
 * "true"/"false" texts: AI events, and the device's own picture and
 * recording album. */
#define CUI_CAP_READ 0
#define CUI_CAP_ALBUM_TEXT 148
#define CUI_CAP_AI_TEXT 548
#define CUI_CAP_TEXT_WIDTH 16
/* The firmware upgrade entry: "true", "false" (not upgradable), empty when
 * the device does not say. */
#define CUI_CAP_UPGRADE_TEXT 348

/* Basic information. */
#define CUI_BASIC_VALID 0          /* 32-bit, not 0: valid */
#define CUI_BASIC_BOARD_TYPE 136   /* text, 128 bytes */
#define CUI_BASIC_BOARD_TYPE_WIDTH 128
#define CUI_BASIC_SERIAL 264       /* text, 160 bytes */
#define CUI_BASIC_SERIAL_WIDTH 160
#define CUI_BASIC_FIRMWARE 424     /* text, 32 bytes */
#define CUI_BASIC_FIRMWARE_WIDTH 32
#define CUI_BASIC_CHANNELS 456     /* 32-bit channel count */

/* Time zone: valid word, then the zone text ("GMT+08:00"). */
#define CUI_TIME_ZONE_VALID 0
#define CUI_TIME_ZONE_TEXT 4
#define CUI_TIME_ZONE_TEXT_WIDTH 64

/* Time: 32-bit 1, then the device's wall clock as "YYYYMMDDThhmmss". */
#define CUI_TIME_FLAG 0
#define CUI_TIME_TEXT 4
#define CUI_TIME_TEXT_WIDTH 32

/* Network information of one interface. */
#define CUI_NETWORK_VALID 0
#define CUI_NETWORK_ADDRESS 76     /* dotted text, 16 bytes */
#define CUI_NETWORK_ADDRESS_WIDTH 16
#define CUI_NETWORK_MAC 92         /* "00:11:22:33:44:55", 32 bytes */
#define CUI_NETWORK_MAC_WIDTH 32

/* Active interface: valid word, then the name ("ETH0" or "WIFI"). */
#define CUI_ACTIVE_VALID 0
#define CUI_ACTIVE_NAME 4
#define CUI_ACTIVE_NAME_WIDTH 32

/* Ports: 16-bit values in 32-bit slots. */
#define CUI_PORTS_VALID 0
#define CUI_PORTS_HTTP 4
#define CUI_PORTS_COMMAND 8
#define CUI_PORTS_MEDIA 12

/* PTZ configuration: the speed at 3508 counts when the word at 3504 is set. */
#define CUI_PTZ_SPEED_SET 3504
#define CUI_PTZ_SPEED 3508

/* OSD block: the 1068-byte channel-name block from 48, whose UTF-8 name
 * text starts at its offset 44 (block offset 92). */
#define CUI_OSD_NAME_BLOCK 48
#define CUI_NAME_BLOCK_SIZE 1068
#define CUI_NAME_BLOCK_TEXT 44
#define CUI_NAME_TEXT_WIDTH 128

/* Multi-line OSD block: the channel name text (UTF-8). */
#define CUI_MULTI_OSD_NAME 88
#define CUI_MULTI_OSD_NAME_WIDTH 128

/* Picture: 32-bit words; the four levels run 0 to 100, the switches are
 * 0 or 1. */
#define CUI_PICTURE_VALID 0
#define CUI_PICTURE_BRIGHTNESS 4
#define CUI_PICTURE_CONTRAST 8
#define CUI_PICTURE_SATURATION 12
#define CUI_PICTURE_SHARPNESS 16
#define CUI_PICTURE_FLIP 20
#define CUI_PICTURE_MIRROR 24
#define CUI_PICTURE_SHOW_TIME 28   /* the on-screen time */
#define CUI_PICTURE_LEVEL_MAX 100

/* Motion detection: on or off, the sensitivity (1 to 100) and the area as
 * a grid of 22 columns by 18 rows, one byte a cell (not 0: watched), row
 * by row. */
#define CUI_MOTION_VALID 0
#define CUI_MOTION_ENABLED 4
#define CUI_MOTION_SENSITIVITY 8
#define CUI_MOTION_AREA 12
#define CUI_MOTION_COLUMNS 22
#define CUI_MOTION_ROWS 18
#define CUI_MOTION_SENSITIVITY_MAX 100

/* A channel's stream: 32-bit words. The codec (0 H.264, 1 H.265) and
 * picture size are one of the offers the device lists after them. */
#define CUI_STREAM_VALID 0
#define CUI_STREAM_CODEC 4
#define CUI_STREAM_WIDTH 8
#define CUI_STREAM_HEIGHT 12
#define CUI_STREAM_FRAME_RATE 16      /* 1 to 30 frames a second */
#define CUI_STREAM_BIT_RATE 20        /* kbit/s, 32 to 16384 */
#define CUI_STREAM_BIT_RATE_MODE 24   /* 0 constant, 1 variable */
#define CUI_STREAM_KEY_INTERVAL 28    /* frames, 1 to 300 */
#define CUI_STREAM_OFFER_COUNT 32     /* 0 to 8 */
#define CUI_STREAM_OFFERS 36          /* codec, width, height each */
#define CUI_STREAM_OFFER_SIZE 12
#define CUI_STREAM_OFFERS_MAX 8
#define CUI_STREAM_CODEC_H264 0
#define CUI_STREAM_CODEC_H265 1
#define CUI_STREAM_FRAME_RATE_MAX 30
#define CUI_STREAM_BIT_RATE_MIN 32
#define CUI_STREAM_BIT_RATE_MAX 16384
#define CUI_STREAM_KEY_INTERVAL_MAX 300

/* NTP: on (0/1), the server's name or address, the interval in minutes
 * (1 to 10080). */
#define CUI_NTP_VALID 0
#define CUI_NTP_ENABLED 4
#define CUI_NTP_SERVER 8
#define CUI_NTP_SERVER_WIDTH 64
#define CUI_NTP_INTERVAL 72
#define CUI_NTP_INTERVAL_MAX 10080

/* The device's disks: their count (0 to 8), then for each its capacity
 * and free space in MiB and its state. */
#define CUI_DISKS_VALID 0
#define CUI_DISKS_COUNT 4
#define CUI_DISKS_ENTRIES 8
#define CUI_DISK_ENTRY_SIZE 16
#define CUI_DISK_CAPACITY 0
#define CUI_DISK_FREE 4
#define CUI_DISK_STATE 8           /* CUI_DISK_* */
#define CUI_DISKS_MAX 8
#define CUI_DISK_NORMAL 0
#define CUI_DISK_UNFORMATTED 1
#define CUI_DISK_FAULTY 2

/* Alarm inputs and outputs: their counts (0 to 16 each), then 16 input
 * entries (on 0/1, contact 0 normally open / 1 normally closed) and 16
 * output entries (on 0/1, seconds held after an alarm 0 to 600), two
 * 32-bit words each. */
#define CUI_ALARM_IO_VALID 0
#define CUI_ALARM_INPUTS 4
#define CUI_ALARM_OUTPUTS 8
#define CUI_ALARM_INPUT_ENTRIES 12
#define CUI_ALARM_OUTPUT_ENTRIES 140
#define CUI_ALARM_ENTRY_SIZE 8
#define CUI_ALARM_IO_MAX 16
#define CUI_ALARM_HOLD_MAX 600

#endif
