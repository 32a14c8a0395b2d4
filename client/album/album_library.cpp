// The album's calls into libconfiguration_ui_based_omnivane.so.
#include "album_remote.h"

namespace talvoro {

namespace {

// Forwards album calls to the device-settings library and hands its result codes back unchanged.
// It holds no state of its own; pictures picks the snapshot function, otherwise the recording one
// is called, so SetQuery, GetQuery and GetPage for one search take the same flag.
class Library : public IAlbumLibrary {
public:
    int SetLoginparam(const CuiLoginParam& param) override { return ConfigurationUISetLoginparam(&param, nullptr, 0); }
    int SetQuery(bool pictures, const CuiFileQueryAttr& attr) override
    {
        return pictures ? ConfigurationUISetSnapshotFileQueryAttr(&attr) : ConfigurationUISetRecordFileQueryAttr(&attr);
    }
    int GetQuery(bool pictures, CuiFileQueryAttr* attr) override
    {
        return pictures ? ConfigurationUIGetSnapshotFileQueryAttr(attr) : ConfigurationUIGetRecordFileQueryAttr(attr);
    }
    int GetPage(bool pictures, void* buffer, const std::string& request) override
    {
        return pictures ? ConfigurationUIGetSnapshotPage(buffer, request.c_str())
                        : ConfigurationUIGetRecordPage(buffer, request.c_str());
    }
    int HttpDownload(const std::string& url, const std::string& user, const std::string& password,
                     CuiHttpDownloadProgress progress, void* user_value) override
    {
        return ConfigurationUIHttpDownload(url.c_str(), nullptr, user.c_str(), password.c_str(), progress, user_value);
    }
};

}  // namespace

IAlbumLibrary& AlbumDeviceLibrary()
{
    // Built on the first call and shared by all callers; the language runs that construction once
    // even when threads race for it.
    static Library library;
    return library;
}

}  // namespace talvoro
