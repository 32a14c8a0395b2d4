/* What a DeviceResultCode (drsa_types.h) means, in words for logs: one
 * table for every program that reports the device access library's
 * results. The wording is the client's English error texts'. C++ only. */
#pragma once

#ifdef __cplusplus

namespace drsa {

// Turns a numeric result code into a fixed English phrase without allocating or keeping any state.
// ResultText answers one block of codes with a shared phrase before it looks at the table, then
// scans the table row by row, and falls back to an empty string.
struct CodeText {
    int code;
    // Points at a string literal, so it stays valid for the whole run and must not be freed.
    const char* text;
};

// The scan takes the first match, so a second row for the same code would never be seen; the
// ascending order only helps readers.
inline constexpr CodeText kResultTexts[] = {
    {0, "done"},
    {1, "failed"},
    {10001, "parameter error"},
    {10002, "the calls were made in the wrong order"},
    {10003, "a larger buffer is needed"},
    {10004, "the service is already running"},
    {10005, "the service is not initialised"},
    {10006, "the protocol is not supported"},
    {10007, "not enough resources"},
    {10008, "invalid handle"},
    {10009, "memory error"},
    {10010, "invalid resource"},
    {10100, "the operation or interface is not supported"},
    {10101, "not enough resources"},
    {10200, "invalid call interface"},
    {10201, "the decoding library failed"},
    {10202, "the file is in use"},
    {10203, "writing the file failed"},
    {10204, "invalid coding format"},
    {10205, "audio output device error"},
    {10206, "invalid talk connection"},
    {10207, "loading the protocol failed"},
    {10208, "system error"},
    {10209, "the request timed out: the device did not answer"},
    {10210, "device-side error"},
    {10211, "invalid device user"},
    {10212, "wrong user name or password"},
    {10213, "wrong user name or password"},
    {10214, "the address is restricted"},
    {10215, "the MAC address is restricted"},
    {10216, "the limit of logged-in users has been reached"},
    {10217, "the server is restarting"},
    {10218, "the device is not online"},
    {10219, "no forwarding server is available"},
    {10229, "the request is not supported"},
    {10239, "a larger buffer is needed"},
    {10240, "the request is not supported"},
    {10241, "network error"},
    {10242, "access denied"},
    {10243, "port error"},
    {10244, "device error"},
    {10245, "invalid device ID"},
    {10246, "parameter error"},
    {10247, "access denied"},
    {10248, "the stream connection limit has been reached"},
    {10250, "the camera refused the login for its clock, not the password: set the camera's time"},
    {10252, "the device is busy (503): it answered but takes no request now"},
};

/* The words of a code; "" for one the table does not hold. */
inline const char* ResultText(int code)
{
    // Tested before the table, so a row added for a code in this range would have no effect unless
    // the code is excluded here as 10229 is. K2V's -7 becomes 10228 and gets this phrase, while -8
    // becomes 10229 and gets its own row.
    if (code >= 10220 && code <= 10238 && code != 10229)
        return "the web request failed";
    for (const CodeText& r : kResultTexts)
        if (r.code == code)
            return r.text;
    // Not null, so the result can go straight into a format string.
    return "";
}

}  // namespace drsa

#endif
