// Downloads of K2V recordings to file: a playback stream of the K2V library
// whose frames go to a CDownloadWriter instead of a caller. Each download
// has an entry in the stream table under the library's stream id (its own
// key space, apart from MediaHandles) from its start to its destroy.
//
// The destroy always closes the writer and removes the entry, also when
// the library no longer knows the stream (its login ended): a download is
// never left with an open file.
#pragma once

#include "media/download_writer.h"

#include <drsa_types.h>

#include <memory>
#include <mutex>

namespace Protocol {
class TarnlinkApi;
}

namespace DRSA_Media {

class CStreamTable;

class CK2VDownloads {
public:
    // 500 MiB: the size limit of a plain download that names none.
    static constexpr int64_t kDefaultSizeLimit = 524288000;

    enum class Kind { Plain, MultiType };

    CK2VDownloads(CStreamTable& table, const CRuntimeLibrary* avi);
    ~CK2VDownloads();

    // Seams: the library calls and the raw files (defaults: the library,
    // files on disk). Set before the first start.
    void SetLibrary(std::shared_ptr<Protocol::TarnlinkApi> api);
    void SetRawTargets(RawTargetFactory factory);

    // k2v_login: the library's login id. Library failures come back as the
    // library's codes; 10001 bad argument or format, 10101 no room in the
    // stream table.
    int Start(int* stream, int k2v_login, const K2VHistoryRequest* request, Kind kind, DownloadProc proc,
              int size_limit, int format);
    // The library's code of its destroy; else 10101 when the stream was no
    // download, 1 when the last file lost bytes at its close, 0.
    int Destroy(int stream);
    // Destroys every download (the library's clean-up).
    void CloseAll();

private:
    static int OnFrame(int stream, MediaFrameRecord* record, void* user);
    std::shared_ptr<Protocol::TarnlinkApi> Library();

    CStreamTable& table_;
    const CRuntimeLibrary* const avi_;
    std::mutex mu_;  // guards the seams only
    std::shared_ptr<Protocol::TarnlinkApi> api_;
    RawTargetFactory raw_;
};

}  // namespace DRSA_Media
