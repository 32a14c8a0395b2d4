/*
 * Turns a history stream of the K2V library into a recording on disk. Start creates the library
 * stream, enters a CDownloadWriter in the stream table under its id, and only then hooks OnFrame
 * and starts the media. OnFrame finds the writer by stream id for each frame and hands it the
 * record. Destroy takes this down in the order library, table, writer, and CloseAll runs it for
 * the streams the table lists.
 */
#include "media/k2v_downloads.h"

#include "media/stream_table.h"
#include "protocol/protocol_k2v.h"

#include <cstring>

namespace DRSA_Media {

// Start copies the request with memcpy, so the size and these offsets must agree in both structs;
// a field moved in just one of them stops the build here.
static_assert(sizeof(K2VHistoryRequest) == sizeof(TarnlinkHistoryRequest) &&
                  offsetof(K2VHistoryRequest, start) == offsetof(TarnlinkHistoryRequest, start) &&
                  offsetof(K2VHistoryRequest, record_types) == offsetof(TarnlinkHistoryRequest, record_types) &&
                  offsetof(K2VHistoryRequest, download) == offsetof(TarnlinkHistoryRequest, download),
              "a download's request goes to the library as it is");

CK2VDownloads::CK2VDownloads(CStreamTable& table, const CRuntimeLibrary* avi) : table_(table), avi_(avi) {}

CK2VDownloads::~CK2VDownloads() = default;

void CK2VDownloads::SetLibrary(std::shared_ptr<Protocol::TarnlinkApi> api)
{
    std::lock_guard<std::mutex> lk(mu_);
    api_ = std::move(api);
}

void CK2VDownloads::SetRawTargets(RawTargetFactory factory)
{
    std::lock_guard<std::mutex> lk(mu_);
    raw_ = std::move(factory);
}

std::shared_ptr<Protocol::TarnlinkApi> CK2VDownloads::Library()
{
    std::lock_guard<std::mutex> lk(mu_);
    // Created on first use under the lock, so that two first calls share one object; a library set
    // earlier is kept.
    if (!api_)
        api_ = std::make_shared<Protocol::TarnlinkApi>();
    return api_;
}

int CK2VDownloads::OnFrame(int stream, MediaFrameRecord* record, void* user)
{
    auto* self = static_cast<CK2VDownloads*>(user);
    // The shared pointer keeps the writer alive through OnRecord, even when Destroy takes the
    // entry out of the table meanwhile.
    std::shared_ptr<CDownloadWriter> writer = self->table_.DownloadOf(stream);
    if (!writer || !record)
        return -1;
    return writer->OnRecord(*record);
}

int CK2VDownloads::Start(int* stream, int k2v_login, const K2VHistoryRequest* request, Kind kind, DownloadProc proc,
                         int size_limit, int format)
{
    if (!stream || !request || !proc || (format != kDownloadRaw && format != kDownloadAvi))
        return DRSA_ERR_BAD_ARGUMENT;
    *stream = -1;
    int64_t limit = size_limit;
    // A MultiType download with size 0 keeps the 0, which goes to the writer as it is.
    if (kind == Kind::Plain && size_limit == 0)
        limit = kDefaultSizeLimit;
    std::shared_ptr<Protocol::TarnlinkApi> api = Library();
    RawTargetFactory raw;
    {
        std::lock_guard<std::mutex> lk(mu_);
        raw = raw_;
    }
    TarnlinkHistoryRequest r;
    std::memcpy(&r, request, sizeof r);
    int s = -1;
    int rc = api->HistoryStreamCreate(&s, k2v_login, &r, kind == Kind::MultiType);
    if (rc != TARNLINK_OK)
        return rc;
    auto writer = std::make_shared<CDownloadWriter>(s, proc, limit, format, raw, avi_);
    // The entry must be there before the callback is set, or the first frames would find no writer
    // and be answered with -1.
    if (table_.AddDownload(s, writer) != DRSA_OK) {
        api->HistoryStreamDestroy(s);
        return DRSA_ERR_STREAM_TABLE;
    }
    rc = api->HistoryStreamCB(s, &OnFrame, this);
    if (rc == TARNLINK_OK)
        rc = api->StreamMediaControl(s, 1);
    if (rc != TARNLINK_OK) {
        // As in Destroy, the library stream goes before the writer is closed; *stream is still -1
        // here.
        api->HistoryStreamDestroy(s);
        if (auto w = table_.RemoveDownload(s))
            w->Close();
        return rc;
    }
    *stream = s;
    return DRSA_OK;
}

int CK2VDownloads::Destroy(int stream)
{
    // The library first: once it returned, no frame of the stream is being
    // written (unless the call comes from the download's own callback,
    // where the writer's lock keeps the order).
    const int rc = Library()->HistoryStreamDestroy(stream);
    // Done whatever the library answered; its code is returned only after the file is closed.
    std::shared_ptr<CDownloadWriter> writer = table_.RemoveDownload(stream);
    const bool closed = writer ? writer->Close() : true;
    if (rc != TARNLINK_OK)
        return rc;
    if (!writer)
        return DRSA_ERR_STREAM_TABLE;
    return closed ? DRSA_OK : DRSA_FAILED;
}

void CK2VDownloads::CloseAll()
{
    for (int stream : table_.DownloadStreams())
        Destroy(stream);
}

}  // namespace DRSA_Media
