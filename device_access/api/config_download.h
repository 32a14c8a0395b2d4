// Configuration-file downloads (DRSA_FileDownload*, kind 3) of KXP2P
// logins: the device's file "system/configuration" through the session's
// file downloader, written beside request->local_path and put in its place
// once complete. K2V logins keep the K2V library's own transfer; these
// handles lie from 0x60000000 up, where the K2V library's ids do not reach
// in practice, so each call finds its library by the handle.
#pragma once

#include <drsa_types.h>

namespace drsa_api {

inline constexpr char kConfigurationPath[] = "system/configuration";

// DRSA_ERR_BAD_LOGIN when the login's session cannot download files (the
// caller then answers as before); else the result of the connect.
int ConfigDownloadConnect(int* handle, int login, const FileUploadRequest* request);
bool IsConfigDownload(int handle);
int ConfigDownloadCB(int handle, FileDownloadProc proc, void* user);
// 1 starts, 2 stops.
int ConfigDownloadControl(int handle, int command);
// Stops a running download; no callback follows the return.
int ConfigDownloadDisconnect(int handle);

}  // namespace drsa_api
