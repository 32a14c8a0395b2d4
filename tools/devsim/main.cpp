// devsim: runs one simulated K2V device (and, when asked, an ONVIF camera
// beside it) until SIGINT or SIGTERM; SIGUSR1 makes it hang (SetStalled).
// At the end it prints what each channel's main stream sent.
#include "clip.h"
#include "devsim.h"
#include "onvif_device.h"
#include "onvif_probe_responder.h"
#include "snapshot.h"

#include <system/program_dir.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A PEM file's text ("" when unreadable or over 64 KiB).
std::string ReadPem(const std::string& path)
{
    // The whole file is read before its size is judged, and exactly 65536 bytes still pass. A path
    // that cannot be opened leaves the text empty, which the --onvif-tls branch in main takes as a
    // failure.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.bad() || text.size() > 65536 ? std::string() : text;
}

// Goes to stderr, and the caller picks the exit status. The text repeats defaults that main sets
// itself (8080, 8899, 3702, 300 and 5000), so a default changed there has to be changed here too.
void Usage()
{
    std::fprintf(stderr,
                 "usage: devsim [options]\n"
                 "  --addr A          listen address (default 127.0.0.1)\n"
                 "  --port P          command and media port (default 6060; 0 any)\n"
                 "  --probe-port P    UDP probe port (default 5555; 0 any)\n"
                 "  --no-probe        answer no probes\n"
                 "  --user U --password W   an account (repeat for more; default admin/admin)\n"
                 "  --channels N      channels of the default clips (default 2)\n"
                 "  --channel MAIN[+AUDIO],SUB   one channel's clips (repeat; replaces --channels)\n"
                 "  --clips DIR       clip folder (default: clips beside the program, else the source tree's)\n"
                 "  --rate R          stream pace, 1 real time, 0 unpaced (default 1)\n"
                 "  --serial S --mac M --firmware F --board B   device identity\n"
                 "  --days N --per-day N --record-seconds S   recordings: N days up to today,\n"
                 "                    N a day and channel, S seconds each (default 3, 4, 60)\n"
                 "  --record-size-changes   every second recording plays the sub stream's clip (another size)\n"
                 "  --today YYYYMMDD  the last day of recordings (default: the local date)\n"
                 "  --upload-dir DIR  folder of uploads and file downloads (default: none)\n"
                 "  --http-port P     web port for CGI requests (default 8080; 0 any)\n"
                 "  --no-web          no web port\n"
                 "  --p2p-id ID       also answer KXP2P clients as the device ID (19 characters)\n"
                 "  --p2p-port P      the KXP2P device port (default: any free port)\n"
                 "  --p2p-rendezvous-port P   the KXP2P rendezvous service's port (default: any)\n"
                 "Device settings:\n"
                 "  --channel-name N  the next channel's name (repeat; default Channel 01, 02, ...)\n"
                 "  --wifi            the wireless interface (127.0.0.2) is the active one\n"
                 "  --ai-events       the capabilities offer AI events\n"
                 "  --subscribe-reply S   answer event subscriptions with status S (-1: no answer)\n"
                 "  --time-zone TZ    the device's time zone (default GMT+08:00)\n"
                 "  --motion-s S      every S seconds a movement over each channel's whole picture, strength 50,\n"
                 "                    alarmed as the channel's motion settings allow (default: never)\n"
                 "ONVIF device (beside the K2V device, same address and accounts):\n"
                 "  --onvif           run it\n"
                 "  --onvif-port P    its HTTP port (default 8899; 0 any)\n"
                 "  --onvif-profiles N   1 to 3 profiles (default 1)\n"
                 "  --onvif-h265      H.265 encoders (default H.264)\n"
                 "  --onvif-audio A   pcmu or pcma audio on every profile (default none)\n"
                 "  --onvif-mixed     main H.264 with pcmu, sub H.265 with pcma, third H.264 (in place of --onvif-h265/--onvif-audio)\n"
                 "  --onvif-uri URI   stream address of the next profile (repeat; default rtsp://ADDR:554/TOKEN)\n"
                 "  --onvif-no-media2 offer no media2 service\n"
                 "  --onvif-xaddr-host H   host written into service addresses (e.g. 255.255.255.255)\n"
                 "  --onvif-digest    require HTTP Digest as well\n"
                 "  --onvif-tls CERT KEY   serve it over HTTPS only, with these PEM files\n"
                 "  --onvif-reboot-ms MS   silent this long after SystemReboot (default 5000)\n"
                 "  --onvif-clock-offset S its clock runs S seconds ahead of the host's (negative: behind; default 0)\n"
                 "  --onvif-token-window S refuse tokens whose Created is more than S seconds from its clock (default 300; 0 off)\n"
                 "  --onvif-discovery answer WS-Discovery Probes (group 239.255.255.250 joined on ADDR)\n"
                 "  --onvif-discovery-port P   their UDP port (default 3702)\n"
                 "  --onvif-motion-s S   motion starts, and ends S seconds later, every 2*S seconds (default: never)\n"
                 "  Snapshots show the first channel's clips: the main stream on the first profile, the sub\n"
                 "  stream on the others, where a live stream would be now.\n");
}

// Splits at the first plus sign: "a+b" gives video "a" and audio "b". Without a plus, substr(0,
// npos) takes the whole text as video and the audio is emptied. An empty video part, as in "+b",
// gives false, though out has been written by then.
bool ParseClip(const std::string& s, devsim::ClipSpec& out)
{
    const size_t plus = s.find('+');
    out.video = s.substr(0, plus);
    out.audio = plus == std::string::npos ? "" : s.substr(plus + 1);
    return !out.video.empty();
}

// The handlers only set these flags, since a signal handler may do very little; main's wait loop
// acts on them. Neither flag is cleared again, so a stall lasts until the program ends.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_stall = 0;
void OnSignal(int) { g_stop = 1; }
void OnStall(int) { g_stall = 1; }

}  // namespace

// Reads the whole command line before anything starts, then starts the K2V device, the ONVIF
// device, its probe responder and the motion threads, waits for a signal, and stops them in the
// reverse order. The exit status is 2 for a command line it refuses, 1 when a part cannot start
// and 0 after a normal stop.
int main(int argc, char** argv)
{
    devsim::Options opt;
    opt.web_port = 8080;
    // Holds the name from --user until its --password arrives; only the pair makes an account. A
    // name still here after the loop means the password never came.
    std::string pending_user;
    // ONVIF device.
    bool onvif = false;
    devsim::OnvifOptions onvif_opt;
    onvif_opt.port = 8899;
    onvif_opt.network.reboot_silence_ms = 5000;  // as its answer to SystemReboot says
    onvif_opt.created_window_s = 300;            // as cameras take tokens
    // These are kept apart from onvif_opt and turned into profiles only after the loop, so that
    // --onvif-h265, --onvif-audio and --onvif-profiles work in whatever order they are given.
    int onvif_profiles = 1;
    devsim::OnvifVideoCodec onvif_video = devsim::OnvifVideoCodec::H264;
    devsim::OnvifAudioCodec onvif_audio = devsim::OnvifAudioCodec::None;
    std::vector<std::string> onvif_uris;
    bool onvif_mixed = false;
    bool onvif_discovery = false;
    uint16_t onvif_discovery_port = 3702;
    int onvif_motion_s = 0;
    int motion_s = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own ++i then
        // lands on the next option. With "--port 7000" the call returns "7000", and 7000 is not
        // looked at as an option. Each call consumes one argument, so a branch must call it
        // exactly once per value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--addr")
            opt.address = value();
        else if (a == "--port")
            opt.port = uint16_t(std::atoi(value().c_str()));
        else if (a == "--probe-port")
            opt.probe_port = uint16_t(std::atoi(value().c_str()));
        else if (a == "--no-probe")
            opt.probe = false;
        else if (a == "--user")
            pending_user = value();
        else if (a == "--password") {
            // The name has to come first, because the password is attached to whatever name is
            // pending.
            if (pending_user.empty()) {
                std::fprintf(stderr, "devsim: --password needs a --user before it\n");
                return 2;
            }
            // The braces evaluate from left to right and copy the name before it is cleared.
            // Clearing it makes a second --password without a new --user an error.
            opt.accounts.push_back({pending_user, value()});
            pending_user.clear();
        } else if (a == "--channels")
            opt.channel_count = std::atoi(value().c_str());
        else if (a == "--channel") {
            const std::string v = value();
            const size_t comma = v.find(',');
            devsim::ChannelSpec ch;
            // The test for a missing comma must come first: npos + 1 wraps to 0, so the second
            // substr would otherwise take the whole text as the sub stream. With "a+b,c" the main
            // stream gets video "a" and audio "b", and the sub stream gets video "c" without
            // audio.
            if (comma == std::string::npos || !ParseClip(v.substr(0, comma), ch.main) ||
                !ParseClip(v.substr(comma + 1), ch.sub)) {
                Usage();
                return 2;
            }
            opt.channels.push_back(ch);
        } else if (a == "--clips")
            opt.clip_dir = value();
        else if (a == "--rate")
            opt.rate = std::atof(value().c_str());
        else if (a == "--serial")
            opt.identity.serial = value();
        else if (a == "--mac")
            opt.identity.mac = value();
        else if (a == "--firmware")
            opt.identity.firmware = value();
        else if (a == "--board")
            opt.identity.board_type = value();
        else if (a == "--days")
            opt.recordings.days = std::atoi(value().c_str());
        else if (a == "--per-day")
            opt.recordings.per_day = std::atoi(value().c_str());
        else if (a == "--record-seconds")
            opt.recordings.seconds = std::atoi(value().c_str());
        else if (a == "--record-size-changes")
            opt.recordings.size_changes = true;
        else if (a == "--today") {
            const std::string v = value();
            // Only the shape is checked here, eight digits, which is what the fixed substr
            // positions below rely on: 20240315 becomes year 2024, month 3, day 15.
            if (v.size() != 8 || v.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "devsim: --today takes YYYYMMDD\n");
                return 2;
            }
            opt.recordings.year = std::atoi(v.substr(0, 4).c_str());
            opt.recordings.month = std::atoi(v.substr(4, 2).c_str());
            opt.recordings.day = std::atoi(v.substr(6, 2).c_str());
        } else if (a == "--upload-dir")
            opt.upload_dir = value();
        else if (a == "--http-port")
            opt.web_port = uint16_t(std::atoi(value().c_str()));
        else if (a == "--no-web")
            opt.web = false;
        // ONVIF device.
        else if (a == "--onvif")
            onvif = true;
        else if (a == "--onvif-port")
            onvif_opt.port = uint16_t(std::atoi(value().c_str()));
        else if (a == "--onvif-profiles") {
            // Text that is no number becomes 0 in atoi and is refused by the same range check.
            onvif_profiles = std::atoi(value().c_str());
            if (onvif_profiles < 1 || onvif_profiles > 3) {
                std::fprintf(stderr, "devsim: --onvif-profiles takes 1 to 3\n");
                return 2;
            }
        } else if (a == "--onvif-tls") {
            // Two declarators in one declaration are initialized in order, so the first argument
            // is the certificate and the second the key. As two arguments of one function call
            // their order would not be fixed.
            const std::string cert = value(), key = value();
            onvif_opt.tls_cert_pem = ReadPem(cert);
            onvif_opt.tls_key_pem = ReadPem(key);
            // An unreadable file has to end the program here: an empty certificate text means "no
            // TLS" to the code further on, and the service would then come up on plain HTTP.
            if (onvif_opt.tls_cert_pem.empty() || onvif_opt.tls_key_pem.empty()) {
                std::fprintf(stderr, "devsim: --onvif-tls cannot read %s or %s\n", cert.c_str(), key.c_str());
                return 2;
            }
        } else if (a == "--onvif-h265")
            onvif_video = devsim::OnvifVideoCodec::H265;
        else if (a == "--onvif-audio") {
            const std::string v = value();
            if (v != "pcmu" && v != "pcma") {
                std::fprintf(stderr, "devsim: --onvif-audio takes pcmu or pcma\n");
                return 2;
            }
            // Only the two accepted names get this far, so whatever is not pcmu is pcma.
            onvif_audio = v == "pcmu" ? devsim::OnvifAudioCodec::PCMU : devsim::OnvifAudioCodec::PCMA;
        } else if (a == "--onvif-mixed")
            onvif_mixed = true;
        else if (a == "--onvif-uri")
            onvif_uris.push_back(value());
        else if (a == "--onvif-no-media2")
            onvif_opt.media2 = false;
        else if (a == "--onvif-xaddr-host")
            onvif_opt.xaddr_host = value();
        else if (a == "--onvif-digest")
            onvif_opt.http_auth = devsim::OnvifHttpAuth::Digest;
        else if (a == "--onvif-reboot-ms")
            onvif_opt.network.reboot_silence_ms = std::max(0, std::atoi(value().c_str()));
        else if (a == "--onvif-clock-offset")
            onvif_opt.clock_offset_s = std::strtoll(value().c_str(), nullptr, 10);
        else if (a == "--onvif-token-window")
            onvif_opt.created_window_s = std::max(0, std::atoi(value().c_str()));
        else if (a == "--onvif-discovery")
            onvif_discovery = true;
        else if (a == "--onvif-discovery-port")
            onvif_discovery_port = uint16_t(std::atoi(value().c_str()));
        else if (a == "--onvif-motion-s")
            onvif_motion_s = std::max(0, std::atoi(value().c_str()));
        else if (a == "--motion-s")
            motion_s = std::max(0, std::atoi(value().c_str()));
        // KXP2P side.
        else if (a == "--p2p-id") {
            // Each of the three KXP2P options switches that side on, so a port option alone is
            // enough; the device ID then keeps the value Options gives it.
            opt.p2p = true;
            opt.p2p_device_id = value();
        } else if (a == "--p2p-port") {
            opt.p2p = true;
            opt.p2p_port = uint16_t(std::atoi(value().c_str()));
        } else if (a == "--p2p-rendezvous-port") {
            opt.p2p = true;
            opt.p2p_rendezvous_port = uint16_t(std::atoi(value().c_str()));
        }
        // Device settings.
        else if (a == "--channel-name")
            opt.channel_names.push_back(value());
        else if (a == "--wifi")
            opt.active_interface = "WIFI";
        else if (a == "--ai-events")
            opt.ai_events = true;
        else if (a == "--subscribe-reply")
            opt.subscribe_reply = std::atoi(value().c_str());
        else if (a == "--time-zone")
            opt.time_zone = value();
        else {
            // An unknown option and --help both end up here and differ only in the exit status.
            // Arguments are taken in order, so an error before --help ends the program first.
            Usage();
            return a == "--help" ? 0 : 2;
        }
    }
    if (!pending_user.empty()) {
        std::fprintf(stderr, "devsim: --user %s has no --password\n", pending_user.c_str());
        return 2;
    }
    // Applies only when no account was given: a single --user and --password pair replaces
    // admin/admin, it does not add to it.
    if (opt.accounts.empty())
        opt.accounts.push_back({"admin", "admin"});  // the simulator's default account
    // An explicit --clips wins. Otherwise a clips folder beside the program is used if there is
    // one, and the path built into the program is the last resort.
    if (opt.clip_dir.empty()) {
        const std::string beside = platform::ProgramDir() + "/clips";
        opt.clip_dir = std::filesystem::is_directory(beside) ? beside : DEVSIM_SOURCE_CLIPS;
    }

    devsim::Device device(opt);
    std::string error;
    if (!device.Start(&error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 1;
    }
    // The ports are asked of the running device, not taken from opt, because port 0 asks for any
    // free port and the reader needs the number that was bound.
    std::printf("devsim: listening on %s port %u, probe port %u, web port %u, %zu account(s), %zu recording(s)\n",
                opt.address.c_str(), device.port(), device.probe_port(), device.web_port(), opt.accounts.size(),
                device.Recordings().size());
    if (opt.p2p)
        std::printf("devsim: KXP2P device %s on port %u, rendezvous port %u, access string %s\n",
                    opt.p2p_device_id.c_str(), device.p2p_port(), device.p2p_rendezvous_port(),
                    device.p2p_access().c_str());
    // Into a pipe or file stdout is buffered in blocks, so without the flush a program waiting for
    // this line would not see it while the simulator runs.
    std::fflush(stdout);
    // ONVIF device.
    std::unique_ptr<devsim::OnvifDevice> onvif_device;
    if (onvif) {
        onvif_opt.address = opt.address;
        onvif_opt.accounts = opt.accounts;
        // --onvif-mixed takes precedence: the codec and audio choices are not even passed on in
        // that case.
        onvif_opt.profiles = onvif_mixed ? devsim::OnvifCameraProfiles(onvif_profiles)
                                         : devsim::OnvifProfiles(onvif_profiles, onvif_video, onvif_audio);
        // Addresses go to the profiles by position, and surplus ones are ignored: with two
        // --onvif-uri and one profile, only the first is used.
        for (size_t i = 0; i < onvif_uris.size() && i < onvif_opt.profiles.size(); ++i)
            onvif_opt.profiles[i].stream_uri = onvif_uris[i];
        // Without a --channel option the list is empty, so front() must not be called on it; the
        // first default channel supplies the clips instead.
        const devsim::ChannelSpec first = opt.channels.empty() ? devsim::DefaultChannel(0) : opt.channels.front();
        onvif_opt.snapshot_source = devsim::ChannelPictures(devsim::LoadClip(opt.clip_dir, first.main, &error),
                                                            devsim::LoadClip(opt.clip_dir, first.sub, &error));
        onvif_device = std::make_unique<devsim::OnvifDevice>(onvif_opt);
        if (!onvif_device->Start(&error)) {
            std::fprintf(stderr, "devsim: %s\n", error.c_str());
            // The K2V device is already running at this point, so each failure from here on has to
            // stop what was started before it.
            device.Stop();
            return 1;
        }
        std::printf("devsim: ONVIF device service %s://%s:%u/onvif/device_service, %d profile(s)%s\n",
                    onvif_opt.tls_cert_pem.empty() ? "http" : "https", onvif_opt.address.c_str(), onvif_device->port(),
                    onvif_profiles,
                    onvif_opt.media2 ? ", media2" : "");
        std::fflush(stdout);
    }
    std::unique_ptr<devsim::OnvifProbeResponder> responder;
    // Discovery announces the ONVIF service, so --onvif-discovery without --onvif starts nothing.
    if (onvif_device && onvif_discovery) {
        devsim::OnvifProbeOptions p;
        p.interface_address = opt.address;
        p.port = onvif_discovery_port;
        // A stable identity per serial and port: two simulators on one
        // computer are two cameras.
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        // The bound port goes into the hash, not the requested one, so two instances started with
        // port 0 still differ. The cast to uint8_t keeps bytes above 127 from being sign-extended,
        // which would set the upper bits of the value XORed in. The multiplication wraps modulo
        // 2^64, as the hash intends.
        for (char c : opt.identity.serial + ":" + std::to_string(onvif_device->port()))
            h = (h ^ uint8_t(c)) * 1099511628211ull;
        char endpoint[64];
        // The mask keeps 48 bits, which are the 12 hex digits of a UUID's last group; %012llx pads
        // with zeros, so 0x1234 becomes 000000001234. The whole text is 45 characters and fits the
        // buffer.
        std::snprintf(endpoint, sizeof endpoint, "urn:uuid:5f0c2a0e-0b1c-4d2e-9f3a-%012llx",
                      static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
        p.endpoint = endpoint;
        // The same host, scheme and port rule as Origin() in the device, so that the announced
        // address agrees with those in its own answers.
        const std::string& host = onvif_opt.xaddr_host.empty() ? opt.address : onvif_opt.xaddr_host;
        p.xaddrs = (onvif_opt.tls_cert_pem.empty() ? "http://" : "https://") + host + ":" +
                   std::to_string(onvif_device->port()) + "/onvif/device_service";
        // Starts from an empty list, then joins the scopes with single spaces. They are read from
        // the device and not from onvif_opt, because its constructor fills in default scopes when
        // none were given.
        p.scopes.clear();
        for (const std::string& scope : onvif_device->options().scopes)
            p.scopes += (p.scopes.empty() ? "" : " ") + scope;
        responder = std::make_unique<devsim::OnvifProbeResponder>(p);
        if (!responder->Start()) {
            std::fprintf(stderr, "devsim: cannot join the WS-Discovery group on %s port %u\n", opt.address.c_str(),
                         onvif_discovery_port);
            onvif_device->Stop();
            device.Stop();
            return 1;
        }
        std::printf("devsim: WS-Discovery on %s port %u as %s\n", opt.address.c_str(), onvif_discovery_port,
                    p.endpoint.c_str());
        std::fflush(stdout);
    }
    // Motion on and off, as a camera watching a busy scene reports it.
    std::mutex motion_mu;
    // One mutex, one condition variable and one flag serve both motion threads, so a single
    // notify_all ends both.
    std::condition_variable motion_cv;
    bool motion_stop = false;
    std::thread motion, k2v_motion;
    if (onvif_device && onvif_motion_s > 0)
        motion = std::thread([&] {
            bool on = true;
            std::unique_lock<std::mutex> lock(motion_mu);
            // wait_for returns false when the time runs out and true once motion_stop is set, so
            // the body runs once a period and a stop ends the wait at once. With S = 10, motion
            // starts at 10 s, ends at 20 s and starts again at 30 s. The mutex is held while
            // posting, so the two motion threads never post at the same time.
            while (!motion_cv.wait_for(lock, std::chrono::seconds(onvif_motion_s), [&] { return motion_stop; })) {
                onvif_device->PostEvent(devsim::OnvifMotionEvent(on));
                on = !on;
            }
        });
    if (motion_s > 0)
        k2v_motion = std::thread([&] {
            // Only the strength is set; the area stays as MotionSpot's defaults have it. The same
            // spot is sent for each channel in every round.
            devsim::MotionSpot spot;
            spot.strength = 50;
            std::unique_lock<std::mutex> lock(motion_mu);
            while (!motion_cv.wait_for(lock, std::chrono::seconds(motion_s), [&] { return motion_stop; }))
                for (int c = 0; c < opt.channel_count; ++c)
                    device.SimulateMotion(c, spot);
        });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGUSR1: the device hangs (nothing more is sent or answered), so that
    // what it sent can all arrive before the program that counts it stops.
    sa.sa_handler = OnStall;
    // The structure can be reused with another handler because sigaction copies it; SIGINT and
    // SIGTERM keep OnSignal.
    sigaction(SIGUSR1, &sa, nullptr);
    // Blocked here but inside the wait, so no signal slips in between a
    // check and the wait; woken every 200 ms all the same, for a signal
    // another thread took.
    sigset_t block, waiting;
    sigemptyset(&block);
    for (const int sig : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&block, sig);
    // Blocks the signals in this thread only and saves the former mask in waiting. The threads
    // started earlier keep their own masks, so one of them may run the handler; that does not
    // interrupt the wait here, and the tick notices the flag.
    pthread_sigmask(SIG_BLOCK, &block, &waiting);
    const timespec tick{0, 200 * 1000 * 1000};
    while (!g_stop) {
        // Without descriptors this is a plain sleep, with the saved mask in force just for its
        // length. The mask is swapped in atomically, so a signal that became pending before the
        // call still ends the sleep.
        ppoll(nullptr, 0, &tick, &waiting);
        // g_stall stays set, so the call is repeated at every wake-up until the stop. A stop that
        // arrives together with a stall goes first.
        if (g_stall && !g_stop)
            device.SetStalled(true);
    }
    {
        // The flag is set under the mutex: otherwise a thread could find it false, miss the
        // notification that follows and sleep out its whole period before join returns.
        std::lock_guard<std::mutex> lock(motion_mu);
        motion_stop = true;
    }
    motion_cv.notify_all();
    // A thread that was never started is not joinable and is skipped. The joins must come before
    // the devices stop, because the lambdas use the devices and main's locals by reference.
    for (std::thread* t : {&motion, &k2v_motion})
        if (t->joinable())
            t->join();
    // The responder goes first, so that it no longer announces a service that is about to close.
    if (responder)
        responder->Stop();
    if (onvif_device)
        onvif_device->Stop();
    device.Stop();
    // What each main stream sent, for whoever counts it against what arrived.
    const devsim::Stats stats = device.stats();
    for (const auto& [channel, video] : stats.main_video_sent) {
        // A channel that sent no audio has no entry in the audio map; find leaves that case
        // visible, and it is printed as 0.
        const auto audio = stats.main_audio_sent.find(channel);
        std::printf("devsim: channel %d main stream sent %llu video and %llu audio frames\n", channel,
                    (unsigned long long)video,
                    (unsigned long long)(audio == stats.main_audio_sent.end() ? 0 : audio->second));
    }
    return 0;
}
