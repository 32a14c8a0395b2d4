/* A C program of the device access library against an ONVIF camera, as an
 * integrator writes one: start-up, login, the device information, the
 * main stream (type 6) and the sub stream (type 3) with frame callbacks
 * that check each frame's header, PTZ moves and stop, a code ONVIF does
 * not know, presets, logout and clean-up.
 *
 * onvif_c_client ADDRESS HTTP_PORT USER PASSWORD
 *
 * Writes one "key=value" line per result on stdout. Exits 0 when every
 * step worked, else the number of the failed step. */
#include <omnivane.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CHECK(call)                                                              \
    do {                                                                         \
        int rc_ = (call);                                                        \
        if (rc_ != 0) {                                                          \
            fprintf(stderr, "step %d: %s answered %d\n", step, #call, rc_);      \
            return step;                                                         \
        }                                                                        \
    } while (0)

/* Frames of one stream; the callbacks run on the library's threads. */
typedef struct Stream {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    int frames;
    int keys;
    int bad_headers; /* start code, payload length or record fields wrong */
    int codec;       /* of the first key frame; -1 before */
} Stream;

static int on_frame(int handle, const MediaFrameRecord *record, void *user)
{
    Stream *s = (Stream *)user;
    MediaFrameHeader h;
    int ok;
    (void)handle;
    ok = media_frame_header_decode(record->data, (size_t)record->length, &h) == 0 &&
         (int)h.payload_length == record->length - MEDIA_FRAME_HEADER_SIZE &&
         record->seconds_low == (uint16_t)(h.seconds & 0xFFFF) && record->frame_type == h.frame_type;
    pthread_mutex_lock(&s->mu);
    s->frames++;
    if (!ok)
        s->bad_headers++;
    if (ok && h.frame_type == MEDIA_FRAME_TYPE_KEY) {
        if (s->keys == 0)
            s->codec = h.codec;
        s->keys++;
    }
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
    return 0;
}

/* Waits for n frames with a key frame among them, at most limit s. */
static int wait_frames(Stream *s, int n, int limit)
{
    struct timespec until;
    int got;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += limit;
    pthread_mutex_lock(&s->mu);
    while ((s->frames < n || s->keys == 0) && pthread_cond_timedwait(&s->cv, &s->mu, &until) == 0) {
    }
    got = s->frames >= n && s->keys > 0;
    pthread_mutex_unlock(&s->mu);
    return got;
}

static int open_stream(int login, int type, Stream *s, int *handle)
{
    StreamConnectRequest request;
    int r;
    memset(&request, 0, sizeof request);
    request.stream_type = type;
    r = DRSA_RealStreamConnect(handle, login, &request);
    if (r != 0)
        return r;
    return DRSA_StreamMediaCB(*handle, on_frame, s);
}

int main(int argc, char **argv)
{
    int step = 0;
    int login = -1;
    int main_handle = -1;
    int sub_handle = -1;
    DeviceLoginInfo info;
    DeviceInfo device;
    Stream main_stream;
    Stream sub_stream;
    if (argc != 5) {
        fprintf(stderr, "usage: onvif_c_client ADDRESS HTTP_PORT USER PASSWORD\n");
        return 100;
    }
    memset(&main_stream, 0, sizeof main_stream);
    memset(&sub_stream, 0, sizeof sub_stream);
    main_stream.codec = sub_stream.codec = -1;
    pthread_mutex_init(&main_stream.mu, NULL);
    pthread_cond_init(&main_stream.cv, NULL);
    pthread_mutex_init(&sub_stream.mu, NULL);
    pthread_cond_init(&sub_stream.cv, NULL);

    step = 1;
    CHECK(DRSA_StartUp());

    step = 2;
    memset(&info, 0, sizeof info);
    snprintf(info.address, sizeof info.address, "%s", argv[1]);
    info.http_port = (uint16_t)atoi(argv[2]);
    snprintf(info.user, sizeof info.user, "%s", argv[3]);
    snprintf(info.password, sizeof info.password, "%s", argv[4]);
    info.protocol_kind = DRSA_PROTOCOL_ONVIF;
    CHECK(DRSA_UserLogin(&login, &info));

    step = 3;
    memset(&device, 0, sizeof device);
    CHECK(DRSA_GetDeviceInfo(login, &device));
    printf("model=%s\nmanufacturer=%s\nserial=%s\nfirmware=%s\nflag=%s\nvalue2=%d\nchannels=%d\n",
           device.board_type, device.manufacturer, device.serial_number, device.firmware_version, device.flag_text,
           device.device_value2, device.channel_count);

    step = 4;
    CHECK(open_stream(login, DRSA_STREAM_MAIN, &main_stream, &main_handle));
    CHECK(open_stream(login, DRSA_STREAM_SUB, &sub_stream, &sub_handle));
    if (!wait_frames(&main_stream, 10, 20) || !wait_frames(&sub_stream, 10, 20)) {
        fprintf(stderr, "step %d: too few frames\n", step);
        return step;
    }
    pthread_mutex_lock(&main_stream.mu);
    printf("main_codec=%d\nmain_bad_headers=%d\n", main_stream.codec, main_stream.bad_headers);
    pthread_mutex_unlock(&main_stream.mu);
    pthread_mutex_lock(&sub_stream.mu);
    printf("sub_codec=%d\nsub_bad_headers=%d\n", sub_stream.codec, sub_stream.bad_headers);
    pthread_mutex_unlock(&sub_stream.mu);

    step = 5;
    CHECK(DRSA_PtzControl(login, 0, 23, 1, 5, 0, 0));
    CHECK(DRSA_PtzControl(login, 0, 23, 0, 5, 0, 0));
    printf("ptz25=%d\n", DRSA_PtzControl(login, 0, 25, 1, 5, 0, 0));
    CHECK(DRSA_PtzControl(login, 0, 40, 1, 0, 0, 0));
    CHECK(DRSA_PtzControl(login, 0, 42, 1, 0, 0, 0));
    CHECK(DRSA_PtzControl(login, 0, 41, 1, 0, 0, 0));

    step = 6;
    /* Without a player the stream table answers 10101; the streams close. */
    printf("close_main=%d\n", DRSA_RealStreamDisconnect(main_handle));
    printf("close_sub=%d\n", DRSA_RealStreamDisconnect(sub_handle));
    CHECK(DRSA_UserLogout(login));

    step = 7;
    CHECK(DRSA_CleanUp());
    pthread_mutex_destroy(&main_stream.mu);
    pthread_cond_destroy(&main_stream.cv);
    pthread_mutex_destroy(&sub_stream.mu);
    pthread_cond_destroy(&sub_stream.cv);
    printf("done=1\n");
    return 0;
}
