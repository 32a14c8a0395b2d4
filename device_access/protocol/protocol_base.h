// The interface of a protocol adapter: the 49 operations through which the
// application layer reaches a device, in slot order. "id" is the adapter's
// own login id (what UserLogin wrote); "stream", "search", "talk" and
// "upload" are the adapter's own ids. Every operation returns a
// DeviceResultCode, already translated with the adapter's own table.
// Pointers are the caller's and valid only during the call.
//
// Contract for adapters: callbacks run on the adapter's (its library's)
// threads; no callback registered for a stream, talk, upload or login
// starts after the matching disconnect, destroy, unsubscribe or logout
// returned. The application layer additionally waits for callbacks already
// running, so callers get that promise even from a late adapter.
#pragma once

#include <drsa_types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Protocol {

class CProtocolBase {
public:
    /* 0 */ virtual int Start() = 0;
    /* 1 */ virtual int Stop() = 0;
    // The session's copy of the login record; the adapter may write the two
    // port fields.
    /* 2 */ virtual int UserLogin(int* id, DeviceLoginInfo* info) = 0;
    /* 3 */ virtual int UserLogout(int id) = 0;
    /* 4 */ virtual int RealStreamConnect(int* stream, int id, const StreamConnectRequest* request) = 0;
    // Forms 5, 7 and 9 carry the login id too; the application layer uses
    // them instead of 6, 8 and 10 for ONVIF sessions, where a stream id alone
    // does not name a stream.
    /* 5 */ virtual int RealStreamDisconnect(int id, int stream);
    /* 6 */ virtual int RealStreamDisconnect(int stream) = 0;
    /* 7 */ virtual int StreamMediaControl(int id, int stream, uint8_t on);
    /* 8 */ virtual int StreamMediaControl(int stream, uint8_t on) = 0;
    /* 9 */ virtual int StreamMediaCB(int id, int stream, StreamMediaProc proc, void* user);
    /* 10 */ virtual int StreamMediaCB(int stream, StreamMediaProc proc, void* user) = 0;
    // May replace *stream by the id of a new stream.
    /* 11 */ virtual int SetRealStreamQuality(int id, int* stream, const StreamConnectRequest* request) = 0;
    /* 12 */ virtual int HistoryStreamCreate(int* stream, int id, const HistoryStreamRequest* request) = 0;
    /* 13 */ virtual int HistoryStreamDestroy(int stream) = 0;
    /* 14 */ virtual int HistoryStreamControl(int stream, int command) = 0;  // 1 start, 2 stop
    /* 15 */ virtual int HistoryStreamPosition(int stream, const HistoryTime* time) = 0;
    /* 16 */ virtual int HistoryStreamSetSpeed(int stream, int speed) = 0;
    /* 17 */ virtual int HistoryStreamCB(int stream, StreamMediaProc proc, void* user) = 0;
    /* 18 */ virtual int HistoryStreamQueryConnect(int* search, int id, const RecordSearchRequest* request) = 0;
    /* 19 */ virtual int HistoryStreamQueryDisconnect(int search) = 0;
    // 0 when an entry was written.
    /* 20 */ virtual int HistoryStreamQueryNext(int search, RecordSearchEntry* entry) = 0;
    // request: the month as "%04d%02d"; result: bit d-1 set for day d.
    /* 21 */ virtual int DataExistCheck(int id, int channel, const char* request, uint32_t* result) = 0;
    /* 22 */ virtual int GetDeviceInfo(int id, DeviceInfo* info);
    /* 23 */ virtual int GetSessionInfo(int id, void* info);
    /* 24 */ virtual int PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4);
    /* 25 */ virtual int SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user);
    /* 26 */ virtual int SubscribeEventEx(int id, int mask, DeviceEventExProc proc, void* user);
    /* 27 */ virtual int UnSubscribeEvent(int id, int mask);
    /* 28 */ virtual int VoiceStreamConnect(int* talk, int id, const VoiceTalkRequest* request) = 0;
    /* 29 */ virtual int VoiceStreamDisconnect(int talk) = 0;
    /* 30 */ virtual int VoiceStreamControl(int talk, uint8_t on) = 0;
    /* 31 */ virtual int VoiceStreamCB(int talk, VoiceReceiveProc proc, void* user) = 0;
    /* 32 */ virtual int VoiceStreamSend(int talk, const VoiceBlock* block) = 0;
    /* 33 */ virtual int TransferCGICommand(int id, const char* request, int length, char** reply,
                                            int* reply_length) = 0;
    /* 34 */ virtual int ReleaseTransferCGIBuffer(int id, char* buffer) = 0;
    /* 35 */ virtual int TransferCGICommandV2(int id, const DeviceLoginInfo* info, const char* request, int length,
                                              char** reply, int* reply_length) = 0;
    /* 36 */ virtual int ReleaseTransferCGIBufferV2(int id, char* buffer) = 0;
    /* 37 */ virtual int ForceIFrame(int id, int channel, int stream) = 0;
    /* 38 */ virtual int HistoryLogQueryConnect(int* search, int id, const LogSearchRequest* request);
    /* 39 */ virtual int HistoryLogQueryDisconnect(int search);
    /* 40 */ virtual int HistoryLogQueryNext(int search, LogSearchEntry* entry);
    /* 41 */ virtual int FileDownloaderConnect(int* handle, int id, const char* remote_path, int* value,
                                               FileDownloaderProc proc, void* user);
    /* 42 */ virtual int FileDownloaderControl(int handle, int command);
    /* 43 */ virtual int FileDownloaderDisconnect(int handle);
    /* 44 */ virtual int FileUploadConnect(int* upload, int id, const FileUploadRequest* request);
    /* 45 */ virtual int FileUploadControl(int upload, uint8_t start);  // 1 start, otherwise stop
    /* 46 */ virtual int FileUploadDisconnect(int upload);
    /* 47 */ virtual int FileUploadCB(int upload, FileUploadProc proc, void* user);
    /* 48 */ virtual int GetProtCapFromHttp(int id, const DeviceLoginInfo* info, void* capabilities) = 0;

    virtual ~CProtocolBase() = default;
};

// Stands in the protocol table until a protocol has its adapter: starts and
// stops, and answers every device operation with 10100 (not supported).
class CProtocolUnavailable : public CProtocolBase {
public:
    using CProtocolBase::RealStreamDisconnect;
    using CProtocolBase::StreamMediaCB;
    using CProtocolBase::StreamMediaControl;

    int Start() override { return DRSA_OK; }
    int Stop() override { return DRSA_OK; }
    int UserLogin(int*, DeviceLoginInfo*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int UserLogout(int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int RealStreamConnect(int*, int, const StreamConnectRequest*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int RealStreamDisconnect(int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int StreamMediaControl(int, uint8_t) override { return DRSA_ERR_NOT_SUPPORTED; }
    int StreamMediaCB(int, StreamMediaProc, void*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int SetRealStreamQuality(int, int*, const StreamConnectRequest*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamCreate(int*, int, const HistoryStreamRequest*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamDestroy(int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamControl(int, int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamPosition(int, const HistoryTime*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamSetSpeed(int, int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamCB(int, StreamMediaProc, void*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamQueryConnect(int*, int, const RecordSearchRequest*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamQueryDisconnect(int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int HistoryStreamQueryNext(int, RecordSearchEntry*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int DataExistCheck(int, int, const char*, uint32_t*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int VoiceStreamConnect(int*, int, const VoiceTalkRequest*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int VoiceStreamDisconnect(int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int VoiceStreamControl(int, uint8_t) override { return DRSA_ERR_NOT_SUPPORTED; }
    int VoiceStreamCB(int, VoiceReceiveProc, void*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int VoiceStreamSend(int, const VoiceBlock*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int TransferCGICommand(int, const char*, int, char**, int*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int ReleaseTransferCGIBuffer(int, char*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int TransferCGICommandV2(int, const DeviceLoginInfo*, const char*, int, char**, int*) override
    {
        return DRSA_ERR_NOT_SUPPORTED;
    }
    int ReleaseTransferCGIBufferV2(int, char*) override { return DRSA_ERR_NOT_SUPPORTED; }
    int ForceIFrame(int, int, int) override { return DRSA_ERR_NOT_SUPPORTED; }
    int GetProtCapFromHttp(int, const DeviceLoginInfo*, void*) override { return DRSA_ERR_NOT_SUPPORTED; }
};

// Copies a text of at most from_size bytes (ended by a zero or by the
// width) into a field of to_size bytes, cut to fit and always
// zero-terminated: how every adapter fills a fixed-width field.
void CopyText(char* to, size_t to_size, const void* from, size_t from_size);

// The adapter that the protocol table holds for a ProtocolKind by default.
std::unique_ptr<CProtocolBase> CreateProtocolAdapter(int protocol_kind);

// The attribute of a protocol library that a LibraryAttributeId sets, or 0
// when that id means nothing to the library.
int LibraryAttribute(int attribute_id, int protocol_kind);

// Sets an attribute of a protocol library (the library's own function).
using AttributeSetter = int (*)(int attribute, int value);
// The attribute function of the library behind a ProtocolKind's default
// adapter, or null.
AttributeSetter LibraryAttributeSetter(int protocol_kind);

}  // namespace Protocol
