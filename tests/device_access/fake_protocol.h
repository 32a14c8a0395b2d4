// A scripted protocol adapter and a recording media layer for tests of the
// device access library's application layer.
#pragma once

#include "application/media_layer.h"
#include "protocol/protocol_base.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace omnivane_test {

// Answers every operation with 0 unless scripted, hands out fresh ids, logs
// each call as "Name(arg,...)" and keeps the callbacks registered with it so
// that a test (or a test thread, playing the library's thread) can fire them.
class FakeProtocol : public Protocol::CProtocolBase {
public:
    using CProtocolBase::RealStreamDisconnect;
    using CProtocolBase::StreamMediaCB;
    using CProtocolBase::StreamMediaControl;

    // The next call of op answers result (queued in order).
    void Script(const std::string& op, int result);
    // Every call of op answers result.
    void Always(const std::string& op, int result);
    // Called at the start of every operation with its name (to block in one).
    std::function<void(const std::string&)> on_call;
    // A late library: keeps delivering to callbacks of closed streams.
    std::atomic<bool> keep_callbacks_after_close{false};
    // HTTP and media ports a login writes back (0: none).
    uint16_t login_http_port = 0;
    uint16_t login_media_port = 0;

    std::vector<std::string> Calls() const;
    int Count(const std::string& op) const;
    void ClearCalls();

    // Fires the frame callbacks registered for a stream id (live or
    // playback); the number fired. Callbacks run outside the fake's lock.
    int FireFrame(int stream);
    // Fires the frame callback of a stream with the given record.
    int FireRecord(int stream, const MediaFrameRecord* record);
    // Fires the frame callback of every registered stream.
    int FireAllFrames();
    int FireEvent(int login_id, int event, int d1 = 0, int d2 = 0, int d3 = 0);
    int FireEventEx(int login_id, int event, int d1 = 0);
    int FireAllEvents(int event);
    int FireUpload(int upload, int status);
    int FireVoice(int talk, const VoiceBlock* block);
    int LastLoginId() const { return next_id_ - 1; }

    int Start() override;
    int Stop() override;
    int UserLogin(int* id, DeviceLoginInfo* info) override;
    int UserLogout(int id) override;
    int RealStreamConnect(int* stream, int id, const StreamConnectRequest* request) override;
    int RealStreamDisconnect(int id, int stream) override;
    int RealStreamDisconnect(int stream) override;
    int StreamMediaControl(int id, int stream, uint8_t on) override;
    int StreamMediaControl(int stream, uint8_t on) override;
    int StreamMediaCB(int id, int stream, StreamMediaProc proc, void* user) override;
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
    int GetSessionInfo(int id, void* info) override;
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
    int HistoryLogQueryNext(int search, LogSearchEntry* entry) override;
    int HistoryLogQueryDisconnect(int search) override;
    int FileUploadConnect(int* upload, int id, const FileUploadRequest* request) override;
    int FileUploadControl(int upload, uint8_t start) override;
    int FileUploadDisconnect(int upload) override;
    int FileUploadCB(int upload, FileUploadProc proc, void* user) override;
    int GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void* capabilities) override;

private:
    struct Frames {
        StreamMediaProc proc;
        void* user;
    };
    struct Events {
        DeviceEventProc proc = nullptr;
        DeviceEventExProc proc_ex = nullptr;
        void* user = nullptr;
        void* user_ex = nullptr;
    };
    // Logs the call, runs on_call, answers the scripted result.
    int Call(const std::string& op, const std::string& args);
    int NewId();

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::vector<int>> scripted_;
    std::map<std::string, int> always_;
    std::atomic<int> next_id_{100};
    std::map<int, Frames> frames_;
    std::map<int, Events> events_;
    std::map<int, std::pair<FileUploadProc, void*>> uploads_;
    std::map<int, std::pair<VoiceReceiveProc, void*>> voices_;
};

// Keeps what the application layer tells the media layer and counts frames
// per handle. Frames of a handle that is not open count as late.
class RecordingMediaLayer : public DRSA_ApplicationLayer::IMediaLayer {
public:
    int table_full = 0;  // StreamOpened answers 10101 while set
    int closed_result = 0;
    // Called with the handle of each frame of an open stream.
    std::function<void(int)> on_frame;

    std::vector<std::string> Log() const;
    int Frames(int handle) const { return frames_[handle]; }
    int LateFrames() const { return late_; }
    bool Open(int handle) const { return open_[handle] != 0; }
    // A test marks a handle closed once the close returned.
    void MarkClosed(int handle) { open_[handle] = 0; }

    int StreamOpened(DRSA_ApplicationLayer::StreamKey key, int table_kind) override;
    void StreamClosing(DRSA_ApplicationLayer::StreamKey key) override;
    int StreamClosed(DRSA_ApplicationLayer::StreamKey key, int table_kind, int protocol_result) override;
    int DispatchFrame(int media_handle, const MediaFrameRecord* record) override;
    bool IsSynchronisedMember(int) override { return false; }
    void TalkClosed(int media_handle) override;
    void CleanUp() override;

private:
    void Add(const std::string& line);
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    mutable std::atomic<int> frames_[DRSA_MAX_MEDIA_HANDLES]{};
    std::atomic<int> open_[DRSA_MAX_MEDIA_HANDLES]{};
    std::atomic<int> late_{0};
};

}  // namespace omnivane_test
