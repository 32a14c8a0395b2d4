// CNettalkMan: voice talk of the process. One capture of the computer's
// microphone (opened by the first talk, in blocks of 1/25 second) whose
// blocks are encoded for and sent to every open talk session in table
// order; ten talk sessions, each with its codec, its own audio output for
// what the device sends back, and the caller's VoiceStreamProc.
//
// Sessions are keyed by the talk's MediaHandle. The receive path gets that
// handle from the talk stream (which puts it in place of the protocol's
// talk id), so any protocol's ids work. A session closes when its talk's
// handle closes (the media layer's TalkClosed), before the handle can be
// reused, so a late block or a reused handle never meets a stale session.
//
// Locks, outermost first: a session's receiver_mu (recursive; held around
// each call of its VoiceStreamProc, so that a new receiver is stored only
// once no call of the old one runs), then table_ (recursive: a procedure
// may close its own talk), which serialises each session's encode and
// send, the decode and play of each received block, the storing of the
// receiver and the opening and closing of sessions. table_ is held across
// the talk send into the protocol, but never across a VoiceStreamProc,
// so a caller's lock taken in its procedure cannot meet the table.
// capture_mu_ guards the capture's opening and closing.
#pragma once

#include "media/talk_codec.h"

#include <talk_audio.h>
#include <drsa_types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace DRSA_ApplicationLayer {
class CDeviceAccessService;
}

namespace DRSA_Media {

class CNettalkMan {
public:
    static constexpr int kSessions = 10;
    static constexpr int kCaptureBlockSamples = 320;  // 1/25 s at 8000 Hz
    static constexpr int kEncodedBytes = 2048;
    static constexpr int kDecodeSamples = 514;        // 1028 bytes
    static constexpr int kOutputBlocks = 11;          // 440 ms of talk audio

    explicit CNettalkMan(DRSA_ApplicationLayer::CDeviceAccessService& service);
    ~CNettalkMan();
    CNettalkMan(const CNettalkMan&) = delete;
    CNettalkMan& operator=(const CNettalkMan&) = delete;

    // DRSA_VoiceStreamConnect: 0 with *handle, or an error with *handle -1.
    int Connect(int* handle, int login, const VoiceTalkRequest* request);
    // DRSA_VoiceStreamDisconnect: stops and closes the talk and its
    // session; 0 whatever there was. No VoiceStreamProc call after the return.
    int Disconnect(int handle);
    // DRSA_VoiceStreamCB: 0, or 10206 when the handle has no session.
    int SetTalkReceiver(int handle, VoiceStreamProc proc, void* user);

    int OpenTalkSession(int handle, const TalkAudioFormat& format);
    // 10206 when no session has the key.
    int CloseTalkSession(int handle);
    // Closes every session and the capture; the next talk opens it again.
    void CleanUp();

    int OpenSessions();

private:
    struct TalkSession {
        int key = -1;                // MediaHandle; -1 free
        uint64_t generation = 0;     // changes with every open and close
        std::unique_ptr<CAudioCodec> codec;
        std::unique_ptr<audio::IPlayback> output;
        VoiceStreamProc proc = nullptr;
        void* user = nullptr;
        std::recursive_mutex receiver_mu;
        int encoded_length = 0;
        uint8_t encoded[kEncodedBytes] = {};
        int16_t decoded[kDecodeSamples] = {};
    };
    static constexpr int kOpening = -2;  // a slot taken by an open in progress

    void OpenCapture();
    void DeliverCapturedBlock(const int16_t* pcm, size_t samples);
    static int VoiceReceiveCallback(int key, int value, const VoiceBlock* block, void* user);
    int Receive(int key, const VoiceBlock* block);
    // Precondition: table_ held.
    void CloseSlot(TalkSession& s);
    TalkSession* FindLocked(int key);

    DRSA_ApplicationLayer::CDeviceAccessService& service_;
    std::recursive_mutex table_;
    std::array<TalkSession, kSessions> sessions_;
    uint64_t generations_ = 0;

    std::mutex capture_mu_;
    bool capture_opened_ = false;
    bool recording_ = false;
    std::unique_ptr<audio::ICapture> capture_;
};

// Codec type of a device audio type of a talk request (1 -> 1, 2 -> 16,
// 5 -> 4); 0 for any other.
int TalkCodecOfAudioType(int audio_type);

}  // namespace DRSA_Media
