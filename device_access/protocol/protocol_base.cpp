/*
 * Holds what protocol adapters share: a bounded text copy, default answers for optional
 * operations, and lookups keyed by protocol kind. An adapter inherits the defaults and overrides
 * those its library can serve. To set a library attribute, LibraryAttribute turns the general id
 * into the library's own number, which goes to the function LibraryAttributeSetter returns for the
 * same kind. An unknown kind gives null or 0, so callers check before use.
 */
#include "protocol/protocol_base.h"

#include "protocol/protocol_k2v.h"
#include "protocol/protocol_kxp2p.h"
#include "protocol/protocol_onvif.h"

#include <algorithm>
#include <cstring>

namespace Protocol {

void CopyText(char* to, size_t to_size, const void* from, size_t from_size)
{
    // strnlen keeps the read inside a source that fills its width without a zero. to_size must be
    // at least 1, as 0 - 1 wraps to a huge size_t. Twelve unterminated bytes into a field of 8
    // give min(12, 7) = 7, with the zero at to[7].
    const size_t n = std::min(strnlen(static_cast<const char*>(from), from_size), to_size - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// Defaults of the operations a protocol may leave out.
int CProtocolBase::RealStreamDisconnect(int, int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::StreamMediaControl(int, int, uint8_t) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::StreamMediaCB(int, int, StreamMediaProc, void*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::GetDeviceInfo(int, DeviceInfo*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::GetSessionInfo(int, void*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::PtzControl(int, int, int, int, int, int, int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::SubscribeEvent(int, int, DeviceEventProc, void*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::SubscribeEventEx(int, int, DeviceEventExProc, void*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::UnSubscribeEvent(int, int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::HistoryLogQueryConnect(int*, int, const LogSearchRequest*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::HistoryLogQueryDisconnect(int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::HistoryLogQueryNext(int, LogSearchEntry*) { return DRSA_ERR_NOT_SUPPORTED; }
// Like the other defaults, this leaves the output parameters unwritten, so the result code must be
// checked before the handle is used.
int CProtocolBase::FileDownloaderConnect(int*, int, const char*, int*, FileDownloaderProc, void*)
{
    return DRSA_ERR_NOT_SUPPORTED;
}
int CProtocolBase::FileDownloaderControl(int, int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::FileDownloaderDisconnect(int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::FileUploadConnect(int*, int, const FileUploadRequest*) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::FileUploadControl(int, uint8_t) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::FileUploadDisconnect(int) { return DRSA_ERR_NOT_SUPPORTED; }
int CProtocolBase::FileUploadCB(int, FileUploadProc, void*) { return DRSA_ERR_NOT_SUPPORTED; }

// Each protocol's adapter replaces its placeholder here once it exists.
std::unique_ptr<CProtocolBase> CreateProtocolAdapter(int protocol_kind)
{
    // Each call builds a new adapter, owned by the caller.
    switch (protocol_kind) {
    case DRSA_PROTOCOL_K2V:
        return std::make_unique<CProtocolK2V>();
    case DRSA_PROTOCOL_KXP2P:
        return std::make_unique<CProtocolKXP2P>();
    case DRSA_PROTOCOL_ONVIF:
        return std::make_unique<CProtocolOnvif>();
    default:
        return nullptr;
    }
}

AttributeSetter LibraryAttributeSetter(int protocol_kind)
{
    switch (protocol_kind) {
    case DRSA_PROTOCOL_K2V:
        return &Tarnlink_SetAttribute;
    case DRSA_PROTOCOL_KXP2P:
        return &KXP2PLink_SetAttribute;
    case DRSA_PROTOCOL_ONVIF:
        return &OnvifSetAttribute;
    default:
        return nullptr;
    }
}

int LibraryAttribute(int attribute_id, int protocol_kind)
{
    // LibraryAttributeId 1..6 -> {K2V attribute, KXP2P attribute}.
    static constexpr int kTable[6][2] = {{1, 0}, {2, 3}, {3, 0}, {4, 0}, {0, 2}, {0, 1}};
    // This id and the next are answered before the range check because each applies to a single
    // library and has no table row.
    if (attribute_id == DRSA_ATTRIBUTE_RECEIVE_GATHER_MS)
        return protocol_kind == DRSA_PROTOCOL_K2V ? TARNLINK_ATTR_RECEIVE_GATHER_MS : 0;
    if (attribute_id == DRSA_ATTRIBUTE_ABORT_LOGINS)
        return protocol_kind == DRSA_PROTOCOL_ONVIF ? kOnvifAttributeAbortLogins : 0;
    // Keeps attribute_id - 1 within the six rows; the bounds and the table must change together.
    if (attribute_id < DRSA_ATTRIBUTE_FIRST || attribute_id > DRSA_ATTRIBUTE_LAST)
        return 0;
    if (protocol_kind == DRSA_PROTOCOL_K2V)
        return kTable[attribute_id - 1][0];
    // Id 2 reads row 1, giving 3 here but 2 for K2V; id 3 gives 0, meaning no counterpart.
    if (protocol_kind == DRSA_PROTOCOL_KXP2P)
        return kTable[attribute_id - 1][1];
    return 0;
}

}  // namespace Protocol
