// CProtocolK2V: the adapter of ProtocolKind 0 (K2V). It reaches devices
// only through the K2V network-client library Tarnlink: each operation turns
// the caller's record into the library's, calls one library function (or a
// few) and translates the library's code with the K2V column.
//
// Live streams. The adapter keeps one entry per live stream it connected:
// the request it was opened with, the frame callback and user value, and
// whether its media is on. Frames reach the callback through a trampoline
// whose user value is an immutable target {callback, user}; a new callback
// gets a new target and the old one is freed only after the library said
// that no call of it runs any more, so a frame never sees a half-changed
// callback. A quality change opens the new stream before it closes the old
// one, so a failed change leaves the stream as it was.
//
// Locking: mutex_ guards the entries only; it is never held across a
// library call, because the library's calls that wait for a running frame
// callback would otherwise wait for a callback that waits for mutex_.
#pragma once

#include "protocol/protocol_base.h"

#include <tarnlink.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace Protocol {

// The Tarnlink functions the adapter calls. The default forwards each to
// the library; tests derive from it to script failures the device
// simulator cannot produce.
class TarnlinkApi {
public:
    virtual ~TarnlinkApi() = default;
    virtual int Start() { return Tarnlink_Start(); }
    virtual int Stop() { return Tarnlink_Stop(); }
    virtual int UserLogin(int* login, const TarnlinkLoginInfo* info) { return Tarnlink_UserLogin(login, info); }
    virtual int UserLogout(int login) { return Tarnlink_UserLogout(login); }
    virtual int GetConfig(int login, TarnlinkConfigRequestV1* r) { return Tarnlink_GetConfig(login, r); }
    virtual int GetConfigV2(int login, TarnlinkConfigRequest* r) { return Tarnlink_GetConfigV2(login, r); }
    virtual int GetConfigV3(int login, TarnlinkConfigRequest* r) { return Tarnlink_GetConfigV3(login, r); }
    virtual int RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* r)
    {
        return Tarnlink_RealStreamConnect(stream, login, r);
    }
    virtual int RealStreamDisconnect(int stream) { return Tarnlink_RealStreamDisconnect(stream); }
    virtual int StreamMediaControl(int stream, int command) { return Tarnlink_StreamMediaControl(stream, command); }
    virtual int StreamMediaCB(int stream, TarnlinkStreamProc proc, void* user)
    {
        return Tarnlink_StreamMediaCB(stream, proc, user);
    }
    virtual int ForceIFrame(int login, int channel) { return Tarnlink_ForceIFrame(login, channel); }
    virtual int PTZControl(int login, int channel, int code, int p1, int p2, int p3, int p4)
    {
        return Tarnlink_PTZControl(login, channel, code, p1, p2, p3, p4);
    }
    virtual int SubscribeEvent(int login, int mask, TarnlinkEventProc proc, void* user)
    {
        return Tarnlink_SubscribeEvent(login, mask, proc, user);
    }
    virtual int SubscribeEventEx(int login, int mask, TarnlinkEventExProc proc, void* user)
    {
        return Tarnlink_SubscribeEventEx(login, mask, proc, user);
    }
    virtual int UnSubscribeEvent(int login, int mask) { return Tarnlink_UnSubscribeEvent(login, mask); }
    virtual int QueryConnect(int* search, int login, const TarnlinkRecordSearchRequest* request)
    {
        return Tarnlink_HistoryStreamMultiTypeQueryConnect(search, login, request);
    }
    virtual int QueryDisconnect(int search) { return Tarnlink_HistoryStreamQueryDisconnect(search); }
    virtual int QueryNext(int search, TarnlinkRecordSearchEntry* answer)
    {
        return Tarnlink_HistoryStreamMultiTypeQueryNext(search, answer);
    }
    virtual int DataExistCheck(int login, int channel, const void* request, void* result)
    {
        return Tarnlink_DataExistCheck(login, channel, 0, 0, request, result);
    }
    virtual int TransparentDataV2(int login, const void* request, int length, void** reply, int* reply_length)
    {
        return Tarnlink_TransparentDataV2(login, request, length, reply, reply_length);
    }
    virtual int ReleaseTransparentDataV2Buffer(void* buffer) { return Tarnlink_ReleaseTransparentDataV2Buffer(buffer); }
    virtual int GetProtCapFromHttp(const void* info, void* capabilities)
    {
        return Tarnlink_GetProtCapFromHttp(info, capabilities);
    }

    // Playback streams (also of downloads).
    virtual int HistoryStreamCreate(int* stream, int login, const TarnlinkHistoryRequest* request, bool multi_type)
    {
        return multi_type ? Tarnlink_HistoryStreamMultiTypeCreate(stream, login, request, 0)
                          : Tarnlink_HistoryStreamCreate(stream, login, request, 0);
    }
    virtual int HistoryStreamDestroy(int stream) { return Tarnlink_HistoryStreamDestroy(stream); }
    virtual int HistoryStreamCB(int stream, TarnlinkStreamProc proc, void* user)
    {
        return Tarnlink_HistoryStreamCB(stream, proc, user);
    }
    virtual int HistoryStreamPosition(int stream, const TarnlinkTime* time)
    {
        return Tarnlink_HistoryStreamPosition(stream, TARNLINK_POSITION_TIME, time);
    }
    virtual int HistoryStreamSetSpeed(int stream, int speed) { return Tarnlink_HistoryStreamSetSpeed(stream, speed); }

    // Device log searches.
    virtual int LogQueryConnect(int* search, int login, const TarnlinkLogSearchRequest* request)
    {
        return Tarnlink_HistoryLogQueryConnect(search, login, request);
    }
    virtual int LogQueryNext(int search, TarnlinkLogEntry* answer) { return Tarnlink_HistoryLogQueryNext(search, answer); }
    virtual int LogQueryDisconnect(int search) { return Tarnlink_HistoryLogQueryDisconnect(search); }

    // Talks.
    virtual int VoiceStreamConnect(int* talk, int login, const TarnlinkTalkRequest* request)
    {
        return Tarnlink_VoiceStreamConnect(talk, login, request);
    }
    virtual int VoiceStreamDisconnect(int talk) { return Tarnlink_VoiceStreamDisconnect(talk); }
    virtual int VoiceStreamCB(int talk, TarnlinkVoiceProc proc, void* user)
    {
        return Tarnlink_VoiceStreamCB(talk, proc, user);
    }
    virtual int VoiceStreamSend(int talk, const TarnlinkVoiceBlock* block)
    {
        return Tarnlink_VoiceStreamSend(talk, block);
    }

    // Uploads.
    virtual int FileUploadConnect(int* upload, int login, const TarnlinkFileRequest* request)
    {
        return Tarnlink_FileUploadConnect(upload, login, request);
    }
    virtual int FileUploadControl(int upload, int command) { return Tarnlink_FileUploadControl(upload, command); }
    virtual int FileUploadDisconnect(int upload) { return Tarnlink_FileUploadDisconnect(upload); }
    virtual int FileUploadCB(int upload, TarnlinkUploadProc proc, void* user)
    {
        return Tarnlink_FileUploadCB(upload, proc, user);
    }
};

// The library's talk request of a caller's: channel and device audio type,
// TCP, and port 0, the talk port the device announced at login.
TarnlinkTalkRequest K2VTalkRequest(const VoiceTalkRequest& request);

// The library's stream code of a request's stream type: the third stream
// (5) is 5, the main stream (6) is 1, every other type the sub stream 4.
int K2VStreamCode(int stream_type);

class CProtocolK2V : public CProtocolBase {
public:
    // api: the library calls; null: the library itself.
    explicit CProtocolK2V(std::shared_ptr<TarnlinkApi> api = nullptr);
    ~CProtocolK2V() override;

    using CProtocolBase::RealStreamDisconnect;
    using CProtocolBase::StreamMediaCB;
    using CProtocolBase::StreamMediaControl;

    int Start() override;
    int Stop() override;
    int UserLogin(int* id, DeviceLoginInfo* info) override;
    int UserLogout(int id) override;
    int RealStreamConnect(int* stream, int id, const StreamConnectRequest* request) override;
    int RealStreamDisconnect(int stream) override;
    int StreamMediaControl(int stream, uint8_t on) override;
    int StreamMediaCB(int stream, StreamMediaProc proc, void* user) override;
    int SetRealStreamQuality(int id, int* stream, const StreamConnectRequest* request) override;
    int HistoryStreamCreate(int* stream, int id, const HistoryStreamRequest* request) override;
    int HistoryStreamDestroy(int stream) override;
    int HistoryStreamControl(int stream, int command) override;
    int HistoryStreamPosition(int stream, const HistoryTime* time) override;
    int HistoryStreamSetSpeed(int stream, int speed) override;
    int HistoryStreamCB(int stream, StreamMediaProc proc, void* user) override;
    int HistoryStreamQueryConnect(int* search, int id, const RecordSearchRequest* request) override;
    int HistoryStreamQueryDisconnect(int search) override;
    int HistoryStreamQueryNext(int search, RecordSearchEntry* entry) override;
    int DataExistCheck(int id, int channel, const char* request, uint32_t* result) override;
    int GetDeviceInfo(int id, DeviceInfo* info) override;
    int PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4) override;
    int SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user) override;
    int SubscribeEventEx(int id, int mask, DeviceEventExProc proc, void* user) override;
    int UnSubscribeEvent(int id, int mask) override;
    int VoiceStreamConnect(int* talk, int id, const VoiceTalkRequest* request) override;
    int VoiceStreamDisconnect(int talk) override;
    int VoiceStreamControl(int talk, uint8_t on) override;
    int VoiceStreamCB(int talk, VoiceReceiveProc proc, void* user) override;
    int VoiceStreamSend(int talk, const VoiceBlock* block) override;
    int TransferCGICommand(int id, const char* request, int length, char** reply, int* reply_length) override;
    int ReleaseTransferCGIBuffer(int id, char* buffer) override;
    int TransferCGICommandV2(int id, const DeviceLoginInfo* info, const char* request, int length, char** reply,
                             int* reply_length) override;
    int ReleaseTransferCGIBufferV2(int id, char* buffer) override;
    int ForceIFrame(int id, int channel, int stream) override;
    int HistoryLogQueryConnect(int* search, int id, const LogSearchRequest* request) override;
    int HistoryLogQueryDisconnect(int search) override;
    int HistoryLogQueryNext(int search, LogSearchEntry* entry) override;
    int FileUploadConnect(int* upload, int id, const FileUploadRequest* request) override;
    int FileUploadControl(int upload, uint8_t start) override;
    int FileUploadDisconnect(int upload) override;
    int FileUploadCB(int upload, FileUploadProc proc, void* user) override;
    int GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void* capabilities) override;

    // Reads a configuration block into request->data (request->block,
    // ->channel and ->length set by the caller): form 3 first, then form 2,
    // then form 1 for devices that do not know the newer ones. 0, the
    // translated code of the last form tried, or 10239 when a working
    // request cannot be had.
    int ReadConfig(int id, TarnlinkConfigRequest* request);

    // Number of live and playback streams and talks the adapter keeps (for tests).
    size_t LiveStreamCount() const;
    size_t TalkCount() const;
    size_t PlaybackStreamCount() const;

private:
    struct FrameTarget {
        StreamMediaProc proc;
        void* user;
    };
    struct LiveEntry {
        int login = -1;
        TarnlinkLiveRequest request{};
        std::unique_ptr<FrameTarget> target;
        bool media_on = false;
    };
    static int FrameTrampoline(int stream, MediaFrameRecord* record, void* user);
    struct VoiceTarget {
        VoiceReceiveProc proc;
        void* user;
    };
    static int VoiceTrampoline(int talk, const void* format, int kind, const void* data, int length, void* user);

    // Opens a stream with its callback and media state; on failure nothing
    // is left open.
    int OpenLive(int* stream, int id, const TarnlinkLiveRequest& request, const FrameTarget* target, bool media_on,
                 std::unique_ptr<FrameTarget>* registered);
    // Takes an entry out of the list (null when there is none).
    std::unique_ptr<LiveEntry> TakeEntry(int stream);
    void PutEntry(int stream, std::unique_ptr<LiveEntry> entry);

    std::shared_ptr<TarnlinkApi> api_;
    mutable std::mutex mutex_;
    std::map<int, std::unique_ptr<LiveEntry>> live_;  // by the library's stream id
    // Playback streams and their frame targets (null before a callback).
    std::map<int, std::unique_ptr<FrameTarget>> playback_;
    // Receive targets of the talks the adapter connected, by the library's
    // talk id (null until a callback is set).
    std::map<int, std::unique_ptr<VoiceTarget>> talks_;
};

// A caller's time as the library's 14-digit text "YYYYMMDDhhmmss" (and a
// zero); false, and nothing written, when a field has too many digits.
bool FormatTimeText(const HistoryTime& time, char (&text)[15]);
// The first 14 bytes of text as such a time; false (time zeroed) when one
// is not a digit.
bool ParseTimeText(const char* text, HistoryTime* time);
// The library's time of a caller's time; false when a field does not fit
// (the library checks the calendar itself).
bool ToTarnlinkTime(const HistoryTime& in, TarnlinkTime* out);
// The library's playback request for a caller's range: by time, every
// record type, the media port the device announced at login.
TarnlinkHistoryRequest K2VPlaybackRequest(int channel, const TarnlinkTime& start, const TarnlinkTime& end);

}  // namespace Protocol
