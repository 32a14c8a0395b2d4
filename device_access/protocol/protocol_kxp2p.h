// CProtocolKXP2P: the adapter of ProtocolKind 1 (KXP2P). It reaches devices
// only through the P2P client library KXP2PLink, which delivers bare frames
// and calls callbacks with its own arguments: the adapter keeps five lists
// of the callbacks it was given (live frames, talks, playback frames,
// events, uploads), writes the MediaFrameHeader into the room the library
// leaves in front of each payload, builds the MediaFrameRecord, and turns
// the library's status, talk and upload calls into this system's.
//
// Reaching the rendezvous service: Start hands the library the access
// string of the deployment, the environment variable TALVORO_KXP2P_SERVICE
// (114 letters 'A' to 'P'); without it the library stays unstarted and
// every KXP2P login answers 10005.
//
// Callbacks and locks. Each list has its own mutex, which guards the list
// only: a library callback finds its entry (and advances the entry's stamp
// clocks) under the mutex and calls this system's callback after leaving
// it, so a close on another thread, or one from inside the callback, never
// waits for the mutex while a callback runs. A close removes the entry and
// then calls the library's close, which waits for a callback in flight:
// none runs after the close returned.
#pragma once

#include "protocol/kxp2p_frame.h"
#include "protocol/protocol_base.h"

#include <kxp2plink.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Protocol {

// The KXP2PLink functions the adapter calls. The default forwards each to
// the library; tests derive from it to script the library.
class Kxp2pLinkApi {
public:
    virtual ~Kxp2pLinkApi() = default;
    virtual int Start(const KXP2PLinkStartBlock* b) { return KXP2PLink_Start(b); }
    virtual int Stop() { return KXP2PLink_Stop(); }
    virtual int SetAttribute(int attribute, int value) { return KXP2PLink_SetAttribute(attribute, value); }
    virtual int UserLogin(int* login, const KXP2PLinkLoginBlock* b) { return KXP2PLink_UserLogin(login, b); }
    virtual int UserLogout(int login) { return KXP2PLink_UserLogout(login); }
    virtual int GetSessionInfo(int login, void* info) { return KXP2PLink_GetSessionInfo(login, info); }
    virtual int GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo* info)
    {
        return KXP2PLink_GetDeviceInfoBlock(login, info);
    }
    virtual int GetProtCapFromHttp(int login, const void* info, void* out)
    {
        return KXP2PLink_GetProtCapFromHttp(login, info, out);
    }
    virtual int RealStreamConnect(int* stream, int login, const KXP2PLinkLiveRequest* r)
    {
        return KXP2PLink_RealStreamConnect(stream, login, r);
    }
    virtual int RealStreamDisconnect(int stream) { return KXP2PLink_RealStreamDisconnect(stream); }
    virtual int StreamMediaCB(int stream, KXP2PLinkFrameProc proc, void* user)
    {
        return KXP2PLink_StreamMediaCB(stream, proc, user);
    }
    virtual int OpenAudio(int stream) { return KXP2PLink_OpenAudio(stream); }
    virtual int CloseAudio(int stream) { return KXP2PLink_CloseAudio(stream); }
    virtual int GetQuality(int login, int channel, KXP2PLinkQualityBlock* b)
    {
        return KXP2PLink_GetDeviceVideoQulityBlock(login, channel, b);
    }
    virtual int SetQuality(int login, int channel, const KXP2PLinkQualityBlock* b)
    {
        return KXP2PLink_SetDeviceVideoQulityBlock(login, channel, b);
    }
    virtual int HistoryStreamCreate(int* stream, int login, const KXP2PLinkPlaybackRequest* r)
    {
        return KXP2PLink_HistoryStreamCreate(stream, login, r, 0);
    }
    virtual int HistoryStreamDestroy(int stream) { return KXP2PLink_HistoryStreamDestroy(stream); }
    virtual int HistoryStreamCB(int stream, KXP2PLinkFrameProc proc, void* user)
    {
        return KXP2PLink_HistoryStreamCB(stream, proc, user);
    }
    virtual int HistoryStreamControl(int stream, int command) { return KXP2PLink_HistoryStreamControl(stream, command); }
    virtual int HistoryStreamPosition(int stream, const KXP2PLinkTime* t)
    {
        return KXP2PLink_HistoryStreamPosition(stream, t);
    }
    virtual int HistoryStreamSetSpeed(int stream, int speed) { return KXP2PLink_HistoryStreamSetSpeed(stream, speed); }
    virtual int QueryConnect(int* search, int login, const KXP2PLinkSearchRequest* r)
    {
        return KXP2PLink_HistoryStreamQueryConnect(search, login, r);
    }
    virtual int QueryDisconnect(int search) { return KXP2PLink_HistoryStreamQueryDisconnect(search); }
    virtual int QueryNext(int search, KXP2PLinkSearchAnswer* a) { return KXP2PLink_HistoryStreamQueryNext(search, a); }
    virtual int DataExistCheck(int login, int channel, const char* request, char* answer)
    {
        return KXP2PLink_DataExistCHeck(login, channel, request, answer);
    }
    virtual int PTZControl(int login, int channel, int code, int p1, int p2, int p3, int p4)
    {
        return KXP2PLink_PTZControl(login, channel, code, p1, p2, p3, p4);
    }
    virtual int SetDeviceStatusCB(int login, KXP2PLinkStatusProc proc, void* user)
    {
        return KXP2PLink_SetDeviceStatusCB(login, proc, user);
    }
    virtual int SubscribeEvent(int login, int mask, KXP2PLinkEventProc proc, void* user)
    {
        return KXP2PLink_SubscribeEvent(login, mask, proc, user);
    }
    virtual int UnSubscribeEvent(int login, int mask) { return KXP2PLink_UnSubscribeEvent(login, mask); }
    virtual int VoiceStreamConnect(int* talk, int login, const void* request)
    {
        return KXP2PLink_VoiceStreamConnect(talk, login, request);
    }
    virtual int VoiceStreamDisconnect(int talk) { return KXP2PLink_VoiceStreamDisconnect(talk); }
    virtual int VoiceStreamControl(int talk, int on) { return KXP2PLink_VoiceStreamControl(talk, on); }
    virtual int VoiceStreamCB(int talk, KXP2PLinkTalkProc proc, void* user)
    {
        return KXP2PLink_VoiceStreamCB(talk, proc, user);
    }
    virtual int VoiceStreamSend(int talk, const void* data) { return KXP2PLink_VoiceStreamSend(talk, data); }
    virtual int TransferCGICommand(int login, const char* request, int length, char** reply, int* reply_length)
    {
        return KXP2PLink_TransferCGICommand(login, request, length, reply, reply_length);
    }
    virtual int ReleaseTransferCGIBuf(char* reply) { return KXP2PLink_ReleaseTransferCGIBuf(reply); }
    virtual int DownloadConnect(int* handle, int login, const char* path, int* value, KXP2PLinkDownloadProc proc,
                                void* user)
    {
        return KXP2PLink_DownloadConnect(handle, login, path, value, proc, user);
    }
    virtual int DownloadControl(int handle, int command) { return KXP2PLink_FileDownloadControlNoblock(handle, command); }
    virtual int DownloadDisconnect(int handle) { return KXP2PLink_DownloadDisconnectNoblock(handle); }
    virtual int FileUploadConnect(int* upload, int login, const KXP2PLinkUploadRequest* r)
    {
        return KXP2PLink_FileUploadConnect(upload, login, r);
    }
    virtual int FileUploadControl(int upload, int command) { return KXP2PLink_FileUploadControl(upload, command); }
    virtual int FileUploadDisconnect(int upload) { return KXP2PLink_FileUploadDisconnect(upload); }
    virtual int FileUploadCB(int upload, KXP2PLinkUploadProc proc, void* user)
    {
        return KXP2PLink_FileUploadCB(upload, proc, user);
    }
};

// The deployment's access string of the KXP2P rendezvous service: the
// environment variable TALVORO_KXP2P_SERVICE, or "".
std::string Kxp2pServiceAccessFromEnvironment();

class CProtocolKXP2P : public CProtocolBase {
public:
    // api: the library calls (null: the library itself); service_access:
    // where Start reads the access string (null: the environment).
    explicit CProtocolKXP2P(std::shared_ptr<Kxp2pLinkApi> api = nullptr,
                            std::function<std::string()> service_access = nullptr);
    ~CProtocolKXP2P() override = default;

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
    int GetSessionInfo(int id, void* info) override;
    int PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4) override;
    int SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user) override;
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
    int FileDownloaderConnect(int* handle, int id, const char* remote_path, int* value, FileDownloaderProc proc,
                              void* user) override;
    int FileDownloaderControl(int handle, int command) override;
    int FileDownloaderDisconnect(int handle) override;
    int FileUploadConnect(int* upload, int id, const FileUploadRequest* request) override;
    int FileUploadControl(int upload, uint8_t start) override;
    int FileUploadDisconnect(int upload) override;
    int FileUploadCB(int upload, FileUploadProc proc, void* user) override;
    int GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void* capabilities) override;

    // Whether the library's own start succeeded (the adapter answers 0
    // from Start either way).
    bool started() const { return started_; }
    // Entries of the lists (for tests).
    size_t LiveCount() const;
    size_t PlaybackCount() const;
    size_t TalkCount() const;
    size_t EventCount() const;
    size_t UploadCount() const;

    // The library's callbacks; user is the adapter.
    static int LiveFrame(int stream, KXP2PLinkFrame* frame, void* user);
    static int PlaybackFrame(int stream, KXP2PLinkFrame* frame, void* user);
    static int Status(int login, int status, void* user);
    static int Talk(int talk, const KXP2PLinkAudio* audio, void* user);
    static int Upload(int upload, int value, int status, KXP2PLinkUploadBlock block, void* user);

private:
    struct FrameEntry {
        int stream = -1;
        StreamMediaProc proc = nullptr;
        void* user = nullptr;
        Kxp2pStampClock video, audio;
    };
    // One list: its entries and the mutex that guards them.
    template <class Entry>
    struct List {
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };
    struct TalkEntry {
        int talk = -1;
        VoiceReceiveProc proc = nullptr;
        void* user = nullptr;
    };
    struct EventEntry {
        int login = -1;
        DeviceEventProc proc = nullptr;
        void* user = nullptr;
    };
    struct UploadEntry {
        int upload = -1;
        FileUploadProc proc = nullptr;
        void* user = nullptr;
    };

    int DeliverFrame(List<FrameEntry>& list, int stream, KXP2PLinkFrame* frame, bool playback);

    std::shared_ptr<Kxp2pLinkApi> api_;
    std::function<std::string()> service_access_;
    bool started_ = false;
    List<FrameEntry> live_;
    List<TalkEntry> talks_;
    List<FrameEntry> playback_;
    List<EventEntry> events_;
    List<UploadEntry> uploads_;
};

}  // namespace Protocol
