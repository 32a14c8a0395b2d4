/* mp4.h is a C interface: this file only has to compile as C and link. */
#include <mp4/mp4.h>

#include <stddef.h>

static int discard(MP4FileHandle h, uint64_t position, const void *data, uint64_t length, void *user)
{
    (void)h, (void)position, (void)data, (void)length, (void)user;
    return 0;
}

int mp4_c_api_round_trip(void)
{
    MP4FileHandle h = MP4CreateRTV2(NULL, 0, 1, 1, NULL, 0, NULL, 0, 1, 4194304, 0, 0, discard, NULL, NULL, NULL);
    const uint8_t block[320] = {MP4_G711_ULAW_SILENCE};
    MP4TrackId t;
    bool ok;
    if (h == MP4_INVALID_FILE_HANDLE)
        return 0;
    t = MP4AddULawAudioTrack(h, 8000, 40);
    ok = t != MP4_INVALID_TRACK_ID && MP4WriteSample(h, t, block, sizeof block, MP4_INVALID_DURATION, 0, true) &&
         MP4GetTrackDuration(h, t) == 320;
    return MP4CloseRT(h, 0, NULL, NULL) && ok;
}
