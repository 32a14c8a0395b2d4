/*
 * Stores a camera's address and login, taking null texts as empty, marks it for connecting and
 * passes status events to the caller's callback.
 */
#include "ipcamera.h"

#include "onvif_rules.h"

#include <openssl/crypto.h>

#include <cstring>

namespace onvif {

// Unlike a plain memset, this wipe is not optimised away before the memory is released.
ipcamera::~ipcamera() { OPENSSL_cleanse(password, sizeof password); }

void ipcamera::set_ip(const char* text)
{
    CopyField(ip, SplitScheme(text ? text : "", &https));
}

void ipcamera::set_login(const char* user_text, const char* password_text, netclient_status_cb cb, void* user_value)
{
    CopyField(user, user_text ? user_text : "");
    CopyField(password, password_text ? password_text : "");
    status_cb = cb;
    status_user = user_value;
}

void ipcamera::activate(int tz)
{
    need_connect = true;
    connect_count = 0;
    tz_minutes = tz;
    enabled = true;
}

void ipcamera::get_ip(char out[16]) const
{
    // 15 characters and the terminator fill out exactly.
    const size_t n = strnlen(ip, 15);
    std::memcpy(out, ip, n);
    out[n] = '\0';
}

void ipcamera::report_status(int event, int data) const
{
    if (status_cb)
        status_cb(index, event, data, status_user);
}

}  // namespace onvif
