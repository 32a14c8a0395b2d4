// A scripted KXP2PLink behind the KXP2P adapter's seam: it logs each call
// with its arguments, answers what a test scripted (0 otherwise), keeps the
// callbacks the adapter registered so a test can fire them, and counts the
// command replies it handed out and got back.
#pragma once

#include "protocol/protocol_kxp2p.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace omnivane_test {

// Turns calls on the link into text entries and lets a test steer both results and callbacks.
// Nearly all overrides format their arguments with Args and pass them to Log, whose result decides
// whether an id is handed out or a callback kept. The status callback and the reply release write
// their entries themselves and take no scripted result. Callbacks wait in maps keyed by id until a
// Fire method copies one out and calls it. So a test scripts results first, lets the adapter
// register, and then fires.
class ScriptedKxp2pLink : public Protocol::Kxp2pLinkApi {
public:
    // The next results of a function, in order; later calls answer 0.
    void Script(const std::string& function, std::deque<int> results)
    {
        std::lock_guard<std::mutex> lock(mu);
        // The key is the name used in the log, such as "Live" for RealStreamConnect. A second
        // script for the same name replaces what was left of the first.
        scripted[function] = std::move(results);
    }
    std::string Calls()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::string s;
        for (const auto& c : calls)
            s += (s.empty() ? "" : " ") + c;
        // Entries are joined by one space in call order, for example "Start() Login()
        // Live(41,0,1)".
        return s;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mu);
        // Only the log is emptied; scripted results, ids and registered callbacks carry on.
        calls.clear();
    }

    int Start(const KXP2PLinkStartBlock* b) override
    {
        // Copied before the result is chosen, so a test can inspect the block even when the start
        // is scripted to fail.
        start_block = *b;
        return Log("Start", "");
    }
    int Stop() override { return Log("Stop", ""); }
    int SetAttribute(int a, int v) override { return Log("Attr", Args(a, v)); }
    int UserLogin(int* login, const KXP2PLinkLoginBlock* b) override
    {
        login_block = *b;
        // Every successful login gets the same id, 41, and a failed one gets -1. Two logins
        // therefore share one slot in the status map.
        const int r = Log("Login", "");
        *login = r == 0 ? 41 : -1;
        return r;
    }
    int UserLogout(int login) override { return Log("Logout", Args(login)); }
    int GetSessionInfo(int login, void*) override { return Log("SessionInfo", Args(login)); }
    int GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo* info) override
    {
        // On a scripted failure the caller's block is left untouched.
        const int r = Log("DeviceInfo", Args(login));
        if (r == 0)
            *info = device_info;
        return r;
    }
    int GetProtCapFromHttp(int login, const void*, void*) override { return Log("ProtCap", Args(login)); }
    int RealStreamConnect(int* stream, int login, const KXP2PLinkLiveRequest* r) override
    {
        // An id is used up only on success: the first stream opened gets 100, the next id handed
        // out is 101, and a failure between them gives -1 and skips no number.
        const int rc = Log("Live", Args(login, r->channel, r->stream_type));
        *stream = rc == 0 ? next_id++ : -1;
        return rc;
    }
    int RealStreamDisconnect(int stream) override
    {
        // The callback goes before the result is known, so firing on this stream returns false
        // even after a close that was scripted to fail.
        Forget(live, stream);
        return Log("LiveClose", Args(stream));
    }
    int StreamMediaCB(int stream, KXP2PLinkFrameProc proc, void* user) override
    {
        // A scripted failure leaves an earlier registration in place; on success a null callback
        // removes it.
        const int r = Log("LiveCB", Args(stream));
        if (r == 0)
            Keep(live, stream, {proc, user});
        return r;
    }
    int OpenAudio(int stream) override { return Log("AudioOn", Args(stream)); }
    int CloseAudio(int stream) override { return Log("AudioOff", Args(stream)); }
    int GetQuality(int login, int channel, KXP2PLinkQualityBlock* b) override
    {
        const int r = Log("QualityGet", Args(login, channel));
        if (r == 0) {
            *b = quality;
            // One stored block answers for whichever channel is asked, so the channel is filled in
            // per call.
            b->channel = channel;
        }
        return r;
    }
    int SetQuality(int login, int channel, const KXP2PLinkQualityBlock* b) override
    {
        // This is the block GetQuality returns, so a set shows up in the next get, even when the
        // set itself was scripted to fail.
        quality = *b;
        return Log("QualitySet", Args(login, channel, b->stream_type, b->width));
    }
    int HistoryStreamCreate(int* stream, int login, const KXP2PLinkPlaybackRequest* r) override
    {
        // The log holds only login and channels; a test reads the remaining fields from this copy.
        playback_request = *r;
        const int rc = Log("Play", Args(login, r->channels));
        *stream = rc == 0 ? next_id++ : -1;
        return rc;
    }
    int HistoryStreamDestroy(int stream) override
    {
        Forget(playback, stream);
        return Log("PlayClose", Args(stream));
    }
    int HistoryStreamCB(int stream, KXP2PLinkFrameProc proc, void* user) override
    {
        const int r = Log("PlayCB", Args(stream));
        if (r == 0)
            Keep(playback, stream, {proc, user});
        return r;
    }
    int HistoryStreamControl(int stream, int command) override { return Log("PlayControl", Args(stream, command)); }
    int HistoryStreamPosition(int stream, const KXP2PLinkTime* t) override
    {
        return Log("PlayPosition", Args(stream, t->year, t->month, t->day, t->hour, t->minute, t->second));
    }
    int HistoryStreamSetSpeed(int stream, int speed) override { return Log("PlaySpeed", Args(stream, speed)); }
    int QueryConnect(int* search, int login, const KXP2PLinkSearchRequest* r) override
    {
        const int rc = Log("Search", Args(login, r->mode, r->channels, r->record_types, r->year, r->month, r->day));
        *search = rc == 0 ? next_id++ : -1;
        return rc;
    }
    int QueryDisconnect(int search) override { return Log("SearchClose", Args(search)); }
    int QueryNext(int search, KXP2PLinkSearchAnswer* a) override
    {
        // Like the maker's library, whatever happens the answer is written.
        *a = search_answer;
        // The answer stays the same from call to call unless the test changes it, so a scripted
        // result is what tells one step of a search from the next.
        return Log("SearchNext", Args(search));
    }
    int DataExistCheck(int login, int channel, const char* request, char* answer) override
    {
        // Exactly 32 bytes are copied, with no terminator. A test that replaces day_answer must
        // keep at least 32 characters in it.
        std::memcpy(answer, day_answer.data(), 32);
        return Log("Days", Args(login, channel) + "," + request);
    }
    int PTZControl(int login, int channel, int code, int p1, int p2, int p3, int p4) override
    {
        return Log("Ptz", Args(login, channel, code, p1, p2, p3, p4));
    }
    int SetDeviceStatusCB(int login, KXP2PLinkStatusProc proc, void* user) override
    {
        // The lock is taken here instead of going through Log, so the map and the log change
        // together. A null callback is stored too, and logged as "none".
        std::lock_guard<std::mutex> lock(mu);
        status[login] = {proc, user};
        calls.push_back("StatusCB(" + Args(login) + (proc ? ",set" : ",none") + ")");
        return 0;
    }
    int SubscribeEvent(int login, int mask, KXP2PLinkEventProc, void*) override
    {
        return Log("Subscribe", Args(login, mask));
    }
    int UnSubscribeEvent(int login, int mask) override { return Log("Unsubscribe", Args(login, mask)); }
    int VoiceStreamConnect(int* talk, int login, const void* request) override
    {
        // The request arrives untyped; its first two 32-bit integers are copied out for the log,
        // so it must be at least 8 bytes long.
        int32_t f[2];
        std::memcpy(f, request, sizeof f);
        const int r = Log("Talk", Args(login, f[0], f[1]));
        *talk = r == 0 ? next_id++ : -1;
        return r;
    }
    int VoiceStreamDisconnect(int talk) override
    {
        Forget(talks, talk);
        return Log("TalkClose", Args(talk));
    }
    int VoiceStreamControl(int talk, int on) override { return Log("TalkControl", Args(talk, on)); }
    int VoiceStreamCB(int talk, KXP2PLinkTalkProc proc, void* user) override
    {
        const int r = Log("TalkCB", Args(talk));
        if (r == 0)
            Keep(talks, talk, {proc, user});
        return r;
    }
    int VoiceStreamSend(int talk, const void* data) override
    {
        const auto* d = static_cast<const KXP2PLinkVoiceData*>(data);
        // The bytes are copied because they belong to the caller, and they are kept whatever
        // result is scripted.
        sent.emplace_back(d->data, d->data + d->length);
        return Log("TalkSend", Args(talk, int(d->length)));
    }
    int TransferCGICommand(int login, const char*, int length, char** reply, int* reply_length) override
    {
        const int r = Log("Cgi", Args(login, length));
        // With the flag set, a failed command still hands out a buffer, so a test can check that
        // the adapter returns it in that case too.
        if (r == 0 || cgi_buffer_on_failure) {
            // One byte extra holds a terminator that the reported length leaves out: the default
            // reply is 24 characters in a 25-byte buffer.
            char* b = new char[cgi_reply.size() + 1];
            std::memcpy(b, cgi_reply.data(), cgi_reply.size());
            b[cgi_reply.size()] = 0;
            // Log has released the mutex by now; holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mu);
            handed_out.insert(b);
            *reply = b;
            *reply_length = int(cgi_reply.size());
        }
        return r;
    }
    int ReleaseTransferCGIBuf(char* reply) override
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back("CgiRelease");
        // A pointer that was never handed out, or was already returned, is counted and refused
        // before the delete, so no buffer is freed twice.
        if (!handed_out.erase(reply)) {
            ++bad_releases;
            return KXP2PLINK_ERR_BAD_ARG;
        }
        delete[] reply;
        return 0;
    }
    int DownloadConnect(int* handle, int login, const char* path, int* value, KXP2PLinkDownloadProc, void*) override
    {
        const int r = Log("Download", Args(login) + "," + path);
        *handle = r == 0 ? next_id++ : -1;
        // The caller may pass null when it does not want this value.
        if (value)
            *value = 0;
        return r;
    }
    int DownloadControl(int handle, int command) override { return Log("DownloadControl", Args(handle, command)); }
    int DownloadDisconnect(int handle) override { return Log("DownloadClose", Args(handle)); }
    int FileUploadConnect(int* upload, int login, const KXP2PLinkUploadRequest* r) override
    {
        upload_request = *r;
        const int rc = Log("Upload", Args(login, r->kind));
        *upload = rc == 0 ? next_id++ : -1;
        return rc;
    }
    int FileUploadControl(int upload, int command) override { return Log("UploadControl", Args(upload, command)); }
    int FileUploadDisconnect(int upload) override
    {
        Forget(uploads, upload);
        return Log("UploadClose", Args(upload));
    }
    int FileUploadCB(int upload, KXP2PLinkUploadProc proc, void* user) override
    {
        const int r = Log("UploadCB", Args(upload));
        if (r == 0)
            Keep(uploads, upload, {proc, user});
        return r;
    }

    // ---- Firing the registered callbacks (false: none registered) ----
    bool FireFrame(bool live_stream, int stream, int kind, uint8_t codec, uint32_t seconds, uint32_t sub,
                   const std::vector<uint8_t>& payload, uint8_t room_fill = 0, uint32_t sequence = 7)
    {
        Target<KXP2PLinkFrameProc> t;
        if (!Get(live_stream ? live : playback, stream, &t))
            return false;
        // The payload starts 28 bytes into the buffer, and room_fill sets the bytes before it. A
        // 5-byte payload makes a 33-byte buffer, while payload_length stays 5.
        std::vector<uint8_t> buf(28 + payload.size(), room_fill);
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!payload.empty())
            std::memcpy(buf.data() + 28, payload.data(), payload.size());
        KXP2PLinkFrame f{};
        f.kind = kind;
        f.sequence = sequence;
        f.value = 3;
        f.codec = codec;
        f.seconds = seconds;
        f.sub_second = sub;
        f.header = buf.data();
        f.payload_length = uint32_t(payload.size());
        // Called without the mutex, so the callback may call back into the link. The frame points
        // into a local buffer and is valid only during this call.
        t.proc(stream, &f, t.user);
        // Taken after the callback, so bytes it changed in place would show here.
        last_frame = buf;
        return true;
    }
    bool FireStatus(int login, int s)
    {
        Target<KXP2PLinkStatusProc> t;
        // The status map can hold a null callback, unlike the maps filled through Keep, hence the
        // second check.
        if (!Get(status, login, &t) || !t.proc)
            return false;
        t.proc(login, s, t.user);
        return true;
    }
    bool FireTalk(int talk, const std::vector<uint8_t>& data)
    {
        Target<KXP2PLinkTalkProc> t;
        if (!Get(talks, talk, &t))
            return false;
        // The audio block borrows the test's bytes for the length of the call.
        const KXP2PLinkAudio a{2, data.data(), uint32_t(data.size())};
        t.proc(talk, &a, t.user);
        return true;
    }
    bool FireUpload(int upload, int value, int s)
    {
        Target<KXP2PLinkUploadProc> t;
        if (!Get(uploads, upload, &t))
            return false;
        KXP2PLinkUploadBlock block{};
        block.percent = 50;
        t.proc(upload, value, s, block, t.user);
        return true;
    }

    // Guards the log, the scripts, the callback maps and the handed-out replies. It is not
    // recursive, so code holding it must not call Log, Keep, Forget or Get.
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, std::deque<int>> scripted;
    // Shared by streams, searches, talks, downloads and uploads, so an id in the log names one
    // object whatever its kind.
    int next_id = 100;
    KXP2PLinkStartBlock start_block{};
    KXP2PLinkLoginBlock login_block{};
    KXP2PLinkQualityBlock quality{};
    KXP2PLinkPlaybackRequest playback_request{};
    KXP2PLinkUploadRequest upload_request{};
    KXP2PLinkDeviceInfo device_info{};
    KXP2PLinkSearchAnswer search_answer{};
    std::string day_answer = std::string(32, '0');
    std::string cgi_reply = "HTTP/1.1 200 OK\r\n\r\n<ok/>";
    bool cgi_buffer_on_failure = false;
    // Replies not yet returned; an entry still here at the end of a test is one the adapter never
    // released.
    std::set<char*> handed_out;
    int bad_releases = 0;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> last_frame;

private:
    template <class P>
    struct Target {
        P proc = nullptr;
        void* user = nullptr;
    };
    // Registering again for the same id replaces the callback and its user pointer together.
    template <class P>
    void Keep(std::map<int, Target<P>>& m, int id, Target<P> t)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (t.proc)
            m[id] = t;
        else
            m.erase(id);
    }
    template <class P>
    void Forget(std::map<int, Target<P>>& m, int id)
    {
        std::lock_guard<std::mutex> lock(mu);
        m.erase(id);
    }
    // Copies the entry out under the lock so the caller can run the callback after the lock is
    // gone; the target is untouched when the id is unknown.
    template <class P>
    bool Get(std::map<int, Target<P>>& m, int id, Target<P>* t)
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = m.find(id);
        if (it == m.end())
            return false;
        *t = it->second;
        return true;
    }
    // Joins numbers with commas, so 41, 0 and 1 become "41,0,1". Text arguments cannot pass
    // through to_string and are appended by the callers.
    template <class... A>
    static std::string Args(A... a)
    {
        std::string s;
        ((s += (s.empty() ? "" : ",") + std::to_string(a)), ...);
        return s;
    }
    int Log(const std::string& name, const std::string& args)
    {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the result is picked, so calls scripted to fail appear in the log as
        // well.
        calls.push_back(name + "(" + args + ")");
        auto it = scripted.find(name);
        if (it == scripted.end() || it->second.empty())
            return 0;
        // With results 5 and 0 scripted, the first call returns 5 and the second 0; the emptied
        // queue then counts as no script.
        const int r = it->second.front();
        it->second.pop_front();
        return r;
    }

    // Live and playback ids come from one counter but sit in separate maps, so FireFrame finds a
    // stream only when its live_stream flag matches.
    std::map<int, Target<KXP2PLinkFrameProc>> live, playback;
    std::map<int, Target<KXP2PLinkStatusProc>> status;
    std::map<int, Target<KXP2PLinkTalkProc>> talks;
    std::map<int, Target<KXP2PLinkUploadProc>> uploads;
};

}  // namespace omnivane_test
