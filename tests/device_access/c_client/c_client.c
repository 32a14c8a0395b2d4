/* A C program of the device access library as an integrator writes one,
 * against a K2V device: start-up, login, a live stream with a frame
 * callback, a recording search of one day, playback of the first recording
 * found until its last frame, a download of the day's recordings split into
 * raw files, a PTZ command, a voice talk whose device audio is counted,
 * the voice coder's frames, logout and clean-up. Against a KXP2P device
 * (ADDRESS its device id, the rendezvous service in TALVORO_KXP2P_SERVICE)
 * the download is one of the device's files instead.
 *
 * c_client ADDRESS PORT USER PASSWORD OUTDIR YEAR MONTH DAY SIZE_LIMIT [kxp2p REMOTE_FILE]
 *
 * Writes OUTDIR/partNN.raw (KXP2P: OUTDIR/file.bin) and, on stdout, one
 * "key=value" line per step. Exits 0 when every step worked, else the
 * number of the failed step. */
#include <hi_voice.h>
#include <omnivane.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Evaluates a call; on a non-zero answer names it on stderr and ends the
 * step. */
#define CHECK(call)                                                              \
    do {                                                                         \
        int rc_ = (call);                                                        \
        if (rc_ != 0) {                                                          \
            fprintf(stderr, "step %d: %s answered %d\n", step, #call, rc_);      \
            return step;                                                         \
        }                                                                        \
    } while (0)

/* Counts frames of a stream; the callbacks run on the library's threads. */
typedef struct Counter {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    int video;
    int audio;
    int first_type;
    struct timespec last; /* when the last frame came */
} Counter;

static void counter_init(Counter *c)
{
    memset(c, 0, sizeof *c);
    pthread_mutex_init(&c->mu, NULL);
    pthread_cond_init(&c->cv, NULL);
}

static void counter_free(Counter *c)
{
    pthread_mutex_destroy(&c->mu);
    pthread_cond_destroy(&c->cv);
}

static double seconds_since(const struct timespec *t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

static int on_frame(int handle, const MediaFrameRecord *record, void *user)
{
    Counter *c = (Counter *)user;
    (void)handle;
    pthread_mutex_lock(&c->mu);
    if (record->frame_type == MEDIA_RECORD_AUDIO)
        c->audio++;
    else if (record->frame_type != MEDIA_RECORD_HEADER_BLOCK) {
        if (c->video == 0)
            c->first_type = record->frame_type;
        c->video++;
    }
    clock_gettime(CLOCK_MONOTONIC, &c->last);
    pthread_cond_broadcast(&c->cv);
    pthread_mutex_unlock(&c->mu);
    return 0;
}

/* Counts the device's talk blocks (audio in the counter's audio field). */
static int on_voice(int handle, const TalkAudioFormat *format, int kind, const uint8_t *data, int length,
                    void *user)
{
    Counter *c = (Counter *)user;
    (void)handle;
    (void)data;
    pthread_mutex_lock(&c->mu);
    if (format->codec_type == 16 && kind == 2 && length == 320)
        c->audio++;
    else
        c->first_type = -1;
    pthread_cond_broadcast(&c->cv);
    pthread_mutex_unlock(&c->mu);
    return 0;
}

/* Waits until the counter holds at least n audio blocks, at most limit s. */
static int wait_audio(Counter *c, int n, int limit)
{
    struct timespec until;
    int got;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += limit;
    pthread_mutex_lock(&c->mu);
    while (c->audio < n && pthread_cond_timedwait(&c->cv, &c->mu, &until) == 0) {
    }
    got = c->audio;
    pthread_mutex_unlock(&c->mu);
    return got >= n;
}

/* Waits until the counter holds at least n video frames, at most limit s. */
static int wait_video(Counter *c, int n, int limit)
{
    struct timespec until;
    int got;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += limit;
    pthread_mutex_lock(&c->mu);
    while (c->video < n && pthread_cond_timedwait(&c->cv, &c->mu, &until) == 0) {
    }
    got = c->video;
    pthread_mutex_unlock(&c->mu);
    return got >= n;
}

/* Waits until frames came and then none for quiet seconds, at most limit s. */
static void wait_quiet(Counter *c, double quiet, int limit)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int done;
        struct timespec nap = {0, 50 * 1000 * 1000};
        pthread_mutex_lock(&c->mu);
        done = c->video > 0 && seconds_since(&c->last) >= quiet;
        pthread_mutex_unlock(&c->mu);
        if (done || seconds_since(&start) > limit)
            return;
        nanosleep(&nap, NULL);
    }
}

/* The download: file names, progress and the end. */
static struct {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    char dir[200];
    int files;
    int ended;
    unsigned long long total;
} g_download = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, "", 0, 0, 0};

static int on_download(int stream, int code, char *path, void *value, unsigned int low, int high)
{
    int answer = 0;
    (void)stream;
    (void)value;
    pthread_mutex_lock(&g_download.mu);
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        snprintf(path, 256, "%s/part%02d.raw", g_download.dir, g_download.files++);
        answer = 1;
    } else if (code == DRSA_DOWNLOAD_PROGRESS) {
        g_download.total = ((unsigned long long)(unsigned int)high << 32) | low;
    } else {
        g_download.ended = 1;
        pthread_cond_broadcast(&g_download.cv);
    }
    pthread_mutex_unlock(&g_download.mu);
    return answer;
}

/* A KXP2P device file: its bytes appended to the open file, then the end. */
static struct {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    FILE *file;
    long long bytes;
    int status; /* 0 running, 1 complete, -1 failed */
} g_fetch = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0};

static int on_fetch(int handle, const uint8_t *data, int length, int value, int status, void *user)
{
    (void)handle;
    (void)value;
    (void)user;
    pthread_mutex_lock(&g_fetch.mu);
    if (status == 0 && g_fetch.file && fwrite(data, 1, (size_t)length, g_fetch.file) == (size_t)length)
        g_fetch.bytes += length;
    else if (status != 0)
        g_fetch.status = status;
    pthread_cond_broadcast(&g_fetch.cv);
    pthread_mutex_unlock(&g_fetch.mu);
    return 0;
}

static K2VTime k2v_time(const HistoryTime *t)
{
    K2VTime k;
    k.year = (uint16_t)t->year;
    k.month = (uint16_t)t->month;
    k.day = (uint16_t)t->day;
    k.hour = (uint16_t)t->hour;
    k.minute = (uint16_t)t->minute;
    k.second = (uint16_t)t->second;
    return k;
}

int main(int argc, char **argv)
{
    DeviceLoginInfo info;
    StreamConnectRequest live;
    RecordSearchRequest query;
    RecordSearchEntry entries[32];
    HistoryStreamRequest playback;
    K2VHistoryRequest download;
    Counter counter;
    int login = -1, handle = -1, search = -1, found = 0, stream = -1, r, step = 0;
    int p2p = argc == 12 && strcmp(argv[10], "kxp2p") == 0;

    if (argc != 10 && !p2p) {
        fprintf(stderr, "usage: c_client ADDRESS PORT USER PASSWORD OUTDIR YEAR MONTH DAY SIZE_LIMIT "
                        "[kxp2p REMOTE_FILE]\n");
        return 100;
    }
    snprintf(g_download.dir, sizeof g_download.dir, "%s", argv[5]);

    /* 1: start-up and login. */
    step = 1;
    CHECK(DRSA_StartUp());
    memset(&info, 0, sizeof info);
    snprintf(info.address, sizeof info.address, "%s", argv[1]);
    info.port = atoi(argv[2]);
    snprintf(info.user, sizeof info.user, "%s", argv[3]);
    snprintf(info.password, sizeof info.password, "%s", argv[4]);
    info.protocol_kind = p2p ? DRSA_PROTOCOL_KXP2P : DRSA_PROTOCOL_K2V;
    CHECK(DRSA_UserLogin(&login, &info));
    printf("login=%d\n", login);

    /* 2: a live stream of channel 0 with a frame callback. */
    step = 2;
    counter_init(&counter);
    memset(&live, 0, sizeof live);
    live.channel = 0;
    live.media_port = info.media_port;
    live.stream_type = DRSA_STREAM_MAIN;
    CHECK(DRSA_RealStreamConnect(&handle, login, &live));
    CHECK(DRSA_StreamMediaCB(handle, on_frame, &counter));
    CHECK(DRSA_StreamMediaControl(handle, 1));
    r = wait_video(&counter, 25, 20);
    /* A live stream without a player is closed all the same, answering
     * 10101 (no player). */
    CHECK(DRSA_RealStreamDisconnect(handle) == DRSA_ERR_STREAM_TABLE ? 0 : 1);
    CHECK(!r);
    printf("live_video=%d live_first=%d\n", counter.video, counter.first_type);
    counter_free(&counter);

    /* 3: the recordings of one day. */
    step = 3;
    memset(&query, 0, sizeof query);
    query.channel = 0;
    query.year = atoi(argv[6]);
    query.month = atoi(argv[7]);
    query.day = atoi(argv[8]);
    CHECK(DRSA_HistoryStreamQueryConnect(&search, login, &query));
    while (found < 32 && DRSA_HistoryStreamQueryNext(search, &entries[found]) == 0)
        found++;
    DRSA_HistoryStreamQueryDisconnect(search);
    printf("found=%d\n", found);
    CHECK(found == 0);

    /* 4: the first recording played until its last frame. The end record
     * reaches no caller, so the end is the frames stopping. */
    step = 4;
    counter_init(&counter);
    memset(&playback, 0, sizeof playback);
    playback.channel = 0;
    playback.start = entries[0].start;
    playback.end = entries[0].end;
    CHECK(DRSA_HistoryStreamCreate(&handle, login, &playback));
    CHECK(DRSA_StreamMediaCB(handle, on_frame, &counter));
    CHECK(DRSA_HistoryStreamControl(handle, 1));
    wait_quiet(&counter, 1.0, 60);
    CHECK(DRSA_HistoryStreamDestroy(handle));
    printf("played_video=%d played_first=%d\n", counter.video, counter.first_type);
    counter_free(&counter);

    /* 5 (KXP2P): one of the device's files, through the downloader. */
    step = 5;
    if (p2p) {
        char path[256];
        int downloader = -1, size = 0;
        struct timespec until;
        snprintf(path, sizeof path, "%s/file.bin", argv[5]);
        g_fetch.file = fopen(path, "wb");
        CHECK(g_fetch.file == NULL);
        CHECK(DRSA_FileDownloaderConnect(&downloader, login, argv[11], &size, on_fetch, NULL));
        CHECK(DRSA_FileDownloaderControl(login, downloader, 1));
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 60;
        pthread_mutex_lock(&g_fetch.mu);
        while (g_fetch.status == 0 && pthread_cond_timedwait(&g_fetch.cv, &g_fetch.mu, &until) == 0) {
        }
        pthread_mutex_unlock(&g_fetch.mu);
        CHECK(DRSA_FileDownloaderDisconnect(login, downloader));
        fclose(g_fetch.file);
        CHECK(g_fetch.status != 1);
        printf("file_bytes=%lld\n", g_fetch.bytes);
        goto ptz;
    }

    /* 5: the day's recordings downloaded into raw files of at most about
     * SIZE_LIMIT bytes each. */
    memset(&download, 0, sizeof download);
    download.mode = 1;
    download.channel = 0;
    download.start = k2v_time(&entries[0].start);
    download.end = k2v_time(&entries[found - 1].end);
    download.transport = 1;
    download.download = 1;
    CHECK(DRSA_HistoryStreamMultiTypeDownload(&stream, login, &download, on_download, atoi(argv[9])));
    {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 60;
        pthread_mutex_lock(&g_download.mu);
        while (!g_download.ended && pthread_cond_timedwait(&g_download.cv, &g_download.mu, &until) == 0) {
        }
        pthread_mutex_unlock(&g_download.mu);
    }
    CHECK(DRSA_HistoryStreamDownloadDestory(stream));
    CHECK(!g_download.ended);
    printf("files=%d bytes=%llu\n", g_download.files, g_download.total);

    /* 6: PTZ: pan right at speed 5, then stop. */
ptz:
    step = 6;
    CHECK(DRSA_PtzControl(login, 0, 24, 1, 5, 0, 0));
    CHECK(DRSA_PtzControl(login, 0, 24, 0, 5, 0, 0));
    printf("ptz=0\n");

    /* 7: a voice talk in G.711 mu-law: the device's audio reaches the
     * procedure; nothing after the disconnect. */
    step = 7;
    {
        VoiceTalkRequest talk_request;
        Counter voice;
        int talk = -1, after;
        memset(&talk_request, 0, sizeof talk_request);
        talk_request.audio_type = 2;
        counter_init(&voice);
        CHECK(DRSA_VoiceStreamConnect(&talk, login, &talk_request));
        CHECK(DRSA_VoiceStreamCB(talk, on_voice, &voice));
        CHECK(!wait_audio(&voice, 10, 20));
        CHECK(DRSA_VoiceStreamDisconnect(talk));
        pthread_mutex_lock(&voice.mu);
        after = voice.audio;
        pthread_mutex_unlock(&voice.mu);
        CHECK(voice.first_type);
        CHECK(DRSA_VoiceStreamCB(talk, on_voice, &voice) != DRSA_ERR_NO_TALK_SESSION);
        printf("talk_blocks=%d\n", after >= 10);
        counter_free(&voice);
    }

    /* 8: the voice coder's frames: 320 samples in one IMA ADPCM frame of
     * 168 bytes, and back. */
    step = 8;
    {
        HiVoiceState enc, dec;
        int16_t pcm[320], back[320];
        uint8_t frame[4 + HI_VOICE_MAX_PAYLOAD_BYTES];
        int i, length = 0, samples = 0;
        for (i = 0; i < 320; ++i)
            pcm[i] = (int16_t)(i * 40 - 6400);
        CHECK(HI_VOICE_EncReset(&enc, HI_VOICE_CODER_IMA_ADPCM));
        CHECK(HI_VOICE_DecReset(&dec, HI_VOICE_CODER_IMA_ADPCM));
        CHECK(HI_VOICE_EncodeFrame(&enc, pcm, 320, frame, (int)sizeof frame, &length));
        CHECK(HI_VOICE_DecodeFrame(&dec, frame, length, back, 320, &samples));
        CHECK(abs(back[319] - pcm[319]) > 200);
        printf("voice_frame=%d voice_samples=%d\n", length, samples);
    }

    /* 9: logout and clean-up. */
    step = 9;
    CHECK(DRSA_UserLogout(login));
    CHECK(DRSA_CleanUp());
    printf("done=0\n");
    fflush(stdout);
    return 0;
}
