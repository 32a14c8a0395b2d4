#include "ipc_onvif.h"

#include "library.h"
#include "onvif_rules.h"

#include <rtsp.h>
#include <system/calendar.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <unistd.h>

namespace onvif {

namespace {

int64_t UtcSeconds(const OnvifDateTimeValue& v)
{
    std::tm tm{};
    tm.tm_year = v.year - 1900;
    tm.tm_mon = v.month - 1;
    tm.tm_mday = v.day;
    tm.tm_hour = v.hour;
    tm.tm_min = v.minute;
    tm.tm_sec = v.second;
    return int64_t(timegm(&tm));
}

// Why a request of a login failed, from what came back: the operator is
// told a wrong address from a wrong password from a web server that is no
// camera. A SOAP fault other than a refusal is an ONVIF device failing.
int LoginFailure(const OnvifRequestDescriptor& d)
{
    if (d.time_refused)
        return NETCLIENT_LOGIN_CLOCK_REFUSED;
    if (d.auth_refused)
        return NETCLIENT_LOGIN_REFUSED;
    if (d.unreachable)
        return NETCLIENT_LOGIN_UNREACHABLE;
    if (d.http_status == 0)
        return NETCLIENT_LOGIN_NO_ANSWER;
    if (d.http_status == 503)
        return NETCLIENT_LOGIN_BUSY;
    if (d.fault_subcode[0] == '\0')
        return NETCLIENT_LOGIN_NOT_ONVIF;
    return NETCLIENT_LOGIN_FAILED;
}

}  // namespace

ipc_onvif::ipc_onvif() : cancel_(onvif_cancel_new())
{
    for (int i = 0; i < 2; ++i) {
        streams[i].number = i;
        streams[i].record.state = 8;
        streams[i].record.opened_report = 1;
        streams[i].record.receiving_report = 2;
    }
}

ipc_onvif::~ipc_onvif()
{
    // A logout's disable has closed the streams; nothing may outlive the camera.
    close_all_streams();
    onvif_cancel_free(cancel_);
}

void ipc_onvif::cancel_requests() { onvif_cancel(cancel_); }

void ipc_onvif::build_addresses(bool with_ptz)
{
    const std::string_view host = Field(ip);
    auto set = [&](char(&field)[256], const char* path) {
        CopyField(field, ServiceAddress(host, host, port, path, https));
    };
    set(device_addr, "/onvif/device_service");
    set(media_addr, "/onvif/media_service");
    set(media2_addr, "/onvif/media2_service");
    set(imaging_addr, "/onvif/imaging_service");
    if (with_ptz)
        set(ptz_addr, "/onvif/ptz_service");
}

void ipc_onvif::set_login(const char* user_text, const char* password_text, netclient_status_cb cb, void* user_value)
{
    ipcamera::set_login(user_text, password_text, cb, user_value);
    build_addresses(true);
}

OnvifRequestDescriptor ipc_onvif::descriptor(int64_t created) const
{
    OnvifRequestDescriptor d{};
    CopyField(d.device_address, Field(device_addr));
    d.port = port;
    CopyField(d.ip, Field(ip));
    CopyField(d.user, Field(user));
    CopyField(d.password, Field(password));
    d.capabilities = capabilities;
    d.created = created;
    d.clock_offset = clock_offset_s.load();
    // Descriptors kept by the event workers and the push timer follow the
    // clock when it is set or read again.
    d.clock_source = &clock_offset_s;
    d.connect_timeout_ms = tuning().soap_connect_timeout_ms.load();
    d.timeout_ms = tuning().soap_timeout_ms.load();
    d.https = https;
    CopyField(d.tls_pin, Field(tls_pin));
    if (in_device_pass)
        d.cancel = cancel_;
    return d;
}

bool ipc_onvif::call_dated(const std::function<bool(OnvifRequestDescriptor&)>& request, OnvifRequestDescriptor* last)
{
    *last = descriptor(0);
    if (request(*last))
        return true;
    if (!last->auth_refused)
        return false;
    const int64_t before = clock_offset_s.load();
    OnvifSystemDateTime clock{};
    if (read_clock(&clock) != 0 || !clock.has_utc)
        return false;  // nothing measured: the refusal stands
    const int64_t after = clock_offset_s.load();
    // The clock reads to the second: a step of one is no change.
    if (after - before <= 1 && before - after <= 1)
        return false;
    OnvifRequestDescriptor again = descriptor(0);
    if (!request(again)) {
        *last = again;
        return false;
    }
    *last = again;
    char line[256];
    std::snprintf(line, sizeof line,
                  "onvif camera %s port %d: its clock was changed: tokens refused, taken again at %+lld s from ours "
                  "(was %+lld s)\n",
                  ip, port, static_cast<long long>(after), static_cast<long long>(before));
    // Dated like the stream lines, in one write.
    const std::string out = LogPrefix() + line;
    (void)!write(STDERR_FILENO, out.data(), out.size());
    return true;
}

StreamSlot* ipc_onvif::stream(int number) { return number == 0 || number == 1 ? &streams[number] : nullptr; }

int ipc_onvif::capabilities_and_services()
{
    // The clock first: the tokens of every later request are dated by it.
    if (read_clock(nullptr) != 0 && clock_unanswered) {
        login_failure = clock_unreachable ? NETCLIENT_LOGIN_UNREACHABLE : NETCLIENT_LOGIN_NO_ANSWER;
        return 1;
    }
    OnvifRequestDescriptor d{};
    const bool first_use = https && !tls_pin[0];
    OnvifCapabilities caps{};
    const bool taken = call_dated(
        [&](OnvifRequestDescriptor& r) {
            // A self-signed certificate is taken at the first connection
            // and pinned: every later request must meet the same one.
            r.tls_first_use = first_use;
            return onvif_GetCapabilities(&r, &caps) == 1;
        },
        &d);
    if (!taken) {
        login_failure = LoginFailure(d);
        return 1;
    }
    if (d.tls_first_use && d.tls_seen[0])
        CopyField(tls_pin, Field(d.tls_seen));
    const std::string_view host = Field(ip);
    auto take = [&](char(&field)[256], const OnvifServiceAddress& a) {
        // A service the answer does not name keeps no address: its
        // requests fail instead of going to a guessed path.
        if (a.path[0])
            CopyField(field, ServiceAddress(host, Field(a.host), a.port, Field(a.path), https));
        else
            field[0] = '\0';
    };
    if (caps.device.path[0])
        CopyField(device_addr,
                  ServiceAddress(host, Field(caps.device.host), caps.device.port, Field(caps.device.path), https));
    take(media_addr, caps.media);
    take(imaging_addr, caps.imaging);
    take(ptz_addr, caps.ptz);
    take(events_addr, caps.events);
    if (caps.media2.path[0] && caps.media2.port != 0)
        take(media2_addr, caps.media2);
    else
        media2_addr[0] = '\0';
    capabilities = caps;

    OnvifServices services{};
    if (!call_dated([&](OnvifRequestDescriptor& r) { return onvif_GetServices(&r, &services) == 1; }, &d)) {
        login_failure = LoginFailure(d);
        return 1;
    }
    const OnvifServiceAddress& m2 = services.addresses.media2;
    if (m2.path[0] && m2.port != 0) {
        take(media2_addr, m2);
        // GetCapabilities has no media2 entry: the kept record gets the
        // port and path GetServices gave, which media2 requests go to.
        capabilities.media2 = m2;
    }
    if (services.media2_offered && media2_addr[0]) {
        media2 = 1;
        if (!media2_capabilities.present)
            media2_capabilities = services.media2;
    } else {
        media2 = 0;
    }
    report_status(NETCLIENT_STATUS_CAPABILITIES, 0);
    return 0;
}

int ipc_onvif::connect()
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    build_addresses(false);
    login_failure = NETCLIENT_LOGIN_FAILED;
    if (capabilities_and_services() != 0 || read_profiles() != 0) {
        // Set before the report: a caller may read it (without the slot
        // mutex) as soon as it hears.
        set_state(kStateConnectFailed);
        if (first_login_pending)
            report_status(NETCLIENT_STATUS_LOGIN_FAILED, login_failure);
        return 1;
    }
    set_state(kStateConnected);
    report_status(NETCLIENT_STATUS_LOGGED_IN, 0);
    report_status(NETCLIENT_STATUS_READY, 0);
    first_login_pending = false;
    ready_for_config = 1;
    keepalive_counter = 0;
    return 0;
}

void ipc_onvif::disable()
{
    enabled = false;
    close_all_streams();
}

int ipc_onvif::keep_alive()
{
    const int previous = keepalive_counter++;
    if (previous < tuning().keepalive_quiet_calls.load())
        return 0;
    keepalive_counter = 0;
    // A camera whose clock was set meanwhile takes the next try dated by
    // it: no reconnect, no hole in its streams.
    OnvifRequestDescriptor d{};
    OnvifCapabilities caps{};
    return call_dated([&](OnvifRequestDescriptor& r) { return onvif_GetCapabilities(&r, &caps) == 1; }, &d) ? 0 : 1;
}

int ipc_onvif::read_clock(OnvifSystemDateTime* out)
{
    OnvifRequestDescriptor d = descriptor(0);
    d.user[0] = '\0';
    d.password[0] = '\0';
    d.tls_first_use = https && !tls_pin[0];
    OnvifSystemDateTime t{};
    bool ok = onvif_GetSystemDateAndTime(&d, &t);
    clock_unanswered = !ok && d.http_status == 0;
    clock_unreachable = clock_unanswered && d.unreachable;
    if (d.tls_first_use && d.tls_seen[0])
        CopyField(tls_pin, Field(d.tls_seen));
    if (!ok && d.http_status != 0) {
        // A device that wants credentials even for its clock.
        d = descriptor(0);
        ok = onvif_GetSystemDateAndTime(&d, &t);
    }
    if (!ok)
        return 1;
    if (t.has_utc)
        clock_offset_s.store(UtcSeconds(t.utc) - int64_t(std::time(nullptr)));
    if (out)
        *out = t;
    return 0;
}

int ipc_onvif::get_time(std::tm* out)
{
    OnvifSystemDateTime t{};
    if (read_clock(&t) != 0)
        return 1;
    if (!t.has_utc || !out)
        return 0;
    out->tm_year = t.utc.year - 1900;
    out->tm_mon = t.utc.month - 1;
    out->tm_mday = t.utc.day;
    out->tm_hour = t.utc.hour;
    out->tm_min = t.utc.minute;
    out->tm_sec = t.utc.second;
    return 0;
}

int ipc_onvif::read_profiles(ProfileReadOutputs* out)
{
    // Dated by the device's clock as the connect read it.
    OnvifRequestDescriptor d{};
    OnvifProfileList list{};
    if (media2) {
        if (!call_dated([&](OnvifRequestDescriptor& r) { return onvif_tr2_GetProfiles(&r, nullptr, &list) == 1; },
                        &d)) {
            login_failure = LoginFailure(d);
            return 1;
        }
        fill_profiles(list, true, out);
        onvif_free_MediaProfiles(&list);
    } else {
        if (!call_dated([&](OnvifRequestDescriptor& r) { return onvif_GetProfiles(&r, &list) == 1; }, &d)) {
            login_failure = LoginFailure(d);
            return 1;
        }
        fill_profiles(list, false, out);
        onvif_free_Profiles(&list);
    }
    return 0;
}

void ipc_onvif::fill_profiles(const OnvifProfileList& list, bool media2_names, ProfileReadOutputs* out)
{
    if (list.count > 0) {
        const OnvifProfile& first = list.profiles[0];
        if (first.video_source.present) {
            CopyField(video_source_config_token, Field(first.video_source.token));
            CopyField(video_source_token, Field(first.video_source.source_token));
        }
        if (first.analytics.present)
            CopyField(analytics_config_token, Field(first.analytics.token));
    }
    for (int running = 0; running < list.count; ++running) {
        const OnvifProfile& p = list.profiles[running];
        if (!p.token[0])
            continue;
        // The first profile serves stream 1 (the main stream), the second
        // stream 0; once both have one, later profiles are left.
        if (profile_of_stream[1] == -1)
            profile_of_stream[1] = running;
        else if (profile_of_stream[0] == -1)
            profile_of_stream[0] = running;
        else
            continue;
        for (int s = 0; s < 2; ++s) {
            if (profile_of_stream[s] != running)
                continue;
            OnvifStreamRecord& r = streams[s].record;
            CopyField(r.profile_token, Field(p.token));
            if (!p.video_encoder.present)
                continue;
            const OnvifVideoEncoderConfig& v = p.video_encoder;
            CopyField(r.video_encoder_token, Field(v.token));
            // The encoder's own Encoding decides, for media as for media2:
            // media profiles of H.265 encoders say "H265" too.
            r.codec = VideoCodecCode(Field(v.encoding));
            if (v.has_rate_control) {
                r.frame_rate = int(std::lround(v.frame_rate_limit));
                if (out) {
                    out->frame_rate = r.frame_rate;
                    out->bit_rate = v.bitrate_limit;
                    out->width = v.width;
                    out->height = v.height;
                }
            }
            const OnvifAudioEncoderConfig& a = p.audio_encoder;
            if (a.present) {
                // The schema gives kbit/s and kHz; devices that give bit/s
                // and Hz are taken as they are.
                r.sample_rate = a.sample_rate < 1000 ? a.sample_rate * 1000 : a.sample_rate;
                r.bit_rate = a.bitrate < 1000 ? a.bitrate * 1000 : a.bitrate;
                const std::string_view encoding = Field(a.encoding);
                r.audio_bits = r.sample_rate > 0 ? AudioBitsMultiplier(encoding) * (r.bit_rate / r.sample_rate) : 0;
                r.audio_codec = AudioCodecCode(encoding);
                if (media2_names)
                    CopyField(r.audio_encoder_token, Field(a.token));
            } else {
                r.audio_codec = 0;
            }
        }
    }
}

int ipc_onvif::set_time(const std::tm& utc, int tz)
{
    if (!platform::CameraClockValid(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec))
        return NETCLIENT_BAD_ARGUMENT;
    tz_minutes = tz;
    OnvifSystemDateTime now{};  // stays empty when the device does not answer
    read_clock(&now);

    OnvifSetDateTimeRequest request{};
    std::string zone;
    if (tz != -1 && ZoneText(tz, &zone))
        CopyField(request.tz, zone);
    const bool zone_changed = now.tz[0] && Field(now.tz) != zone;
    request.has_utc = 1;
    request.utc.year = utc.tm_year + 1900;
    request.utc.month = utc.tm_mon + 1;
    request.utc.day = utc.tm_mday;
    request.utc.hour = utc.tm_hour;
    request.utc.minute = utc.tm_min;
    request.utc.second = utc.tm_sec;

    std::tm given = utc;
    const int64_t wanted = int64_t(timegm(&given));
    if (now.has_utc) {
        // Both are UTC calendar times.
        const int64_t device_utc = UtcSeconds(now.utc);
        const int64_t difference = wanted > device_utc ? wanted - device_utc : device_utc - wanted;
        if (difference < 5 && !zone_changed)
            return 0;
    }
    OnvifRequestDescriptor d = descriptor(0);
    if (onvif_SetSystemDateAndTime(&d, &request)) {
        // Later tokens go by the clock just set.
        clock_offset_s.store(wanted - int64_t(std::time(nullptr)));
        return 0;
    }
    if (d.time_refused)
        return NETCLIENT_CLOCK_REFUSED;
    return d.auth_refused ? NETCLIENT_AUTH_FAILED : NETCLIENT_FAILED;
}

int ipc_onvif::stream_address(int number, std::string* url)
{
    url->clear();
    StreamSlot* s = stream(number);
    if (!s)
        return 1;
    OnvifRequestDescriptor d = descriptor(0);
    OnvifStreamUri answer{};
    if (media2) {
        OnvifMedia2StreamUriRequest request{};
        CopyField(request.profile_token, Field(s->record.profile_token));
        CopyField(request.protocol, "RTSP");
        if (!onvif_tr2_GetStreamUri(&d, &request, &answer))
            return 1;
    } else {
        OnvifStreamUriRequest request{};
        CopyField(request.profile_token, Field(s->record.profile_token));
        request.stream = 0;     // RTP-Unicast
        request.transport = 1;  // over RTSP
        if (!onvif_GetStreamUri(&d, &request, &answer))
            return 1;
    }
    if (!StreamAddress(Field(answer.uri), Field(ip), url))
        url->clear();
    return 0;
}

int ipc_onvif::check_password()
{
    struct Disable {
        ipc_onvif* camera;
        ~Disable() { camera->enabled = false; }
    } disable_at_end{this};

    build_addresses(false);
    if (capabilities_and_services() != 0 || read_profiles() != 0) {
        if (login_failure == NETCLIENT_LOGIN_BUSY)
            return NETCLIENT_DEVICE_BUSY;
        return login_failure == NETCLIENT_LOGIN_CLOCK_REFUSED ? NETCLIENT_CLOCK_REFUSED : NETCLIENT_AUTH_FAILED;
    }
    // A camera with one profile has it on stream 1 only after one read.
    const int number = streams[0].record.profile_token[0] ? 0 : 1;
    std::string url;
    if (stream_address(number, &url) != 0 || url.empty())
        return NETCLIENT_FAILED;
    int result;
    try {
        CRtsp rtsp;
        if (const int ms = tuning().rtsp_request_ms.load(); ms > 0)
            rtsp.set_request_timeout(ms);
        result = rtsp.rtsp_auth(url.c_str(), user, password);
    } catch (const std::bad_alloc&) {
        return NETCLIENT_NO_MEMORY;
    }
    // A closed or silent RTSP port is no refused password: 1, as for a
    // device that does not answer.
    if (result == RTSP_AUTH_REFUSED)
        return NETCLIENT_AUTH_FAILED;
    if (result == RTSP_AUTH_BUSY)
        return NETCLIENT_DEVICE_BUSY;
    return result == RTSP_AUTH_ACCEPTED ? NETCLIENT_OK : NETCLIENT_FAILED;
}

int ipc_onvif::get_devinfo(OnvifDeviceInfo* out)
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifDeviceInformation info{};
    if (!onvif_GetDeviceInformation(&d, &info))
        return 1;
    CopyField(out->manufacturer, Field(info.manufacturer));
    CopyField(out->model, Field(info.model));
    CopyField(out->firmware, FirmwareText(Field(info.firmware_version)));
    CopyField(out->serial, Field(info.serial_number));
    CopyField(out->hardware_id, Field(info.hardware_id));
    return 0;
}

}  // namespace onvif
