// A scripted K2V library for tests of the adapter and the downloads: logs
// each call, answers scripted results (0 when none is queued) and keeps the
// streams and callbacks a real library would.
#pragma once

#include "protocol/protocol_k2v.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace omnivane_test {

// Logs each call, answers scripted results (0 when none is queued) and keeps
// the streams and callbacks a real library would.
class ScriptedTarnlink : public Protocol::TarnlinkApi {
public:
    // In call order, most entries carry their key arguments, such as "Disconnect(100)".
    // QueryConnect, QueryNext and VoiceStreamSend add no entry; tests see those through
    // search_request, the answers and voice_sent.
    std::vector<std::string> calls;
    // Keyed by the name each method passes to Result, which can differ from the logged one:
    // StreamMediaControl logs "On(" or "Off(" but takes its answer from "Media".
    std::map<std::string, std::deque<int>> results;
    // Live streams by id, with a copy of the request. Being in this map is what makes an id valid
    // for StreamMediaCB and RealStreamDisconnect.
    std::map<int, TarnlinkLiveRequest> streams;
    std::map<int, TarnlinkHistoryRequest> playbacks;
    // Shared by live and playback streams; their ids come from the same counter, so they cannot
    // collide here.
    std::map<int, std::pair<TarnlinkStreamProc, void*>> callbacks;
    // Records alignas(8): tests compare their packed fields in place.
    alignas(8) TarnlinkLoginInfo login_block{};
    // Config copies this block out for TARNLINK_BLOCK_NETWORK and block123 for any other block
    // number.
    std::vector<uint8_t> block101 = std::vector<uint8_t>(TARNLINK_BLOCK101_SIZE);
    std::vector<uint8_t> block123 = std::vector<uint8_t>(TARNLINK_BLOCK123_SIZE);
    alignas(8) TarnlinkRecordSearchRequest search_request{};
    alignas(8) TarnlinkRecordSearchEntry search_answer{};
    // One counter for live streams, talks and playbacks, so an id belongs to one kind. A scripted
    // failure to open uses up no id.
    int next_stream = 100;

    // Appends to what is already queued. Script("Connect", {5, 0}) makes the next connect fail
    // with 5 and the one after succeed; from then on the empty queue answers 0.
    void Script(const std::string& op, std::initializer_list<int> rs) { results[op].insert(results[op].end(), rs); }
    int Result(const std::string& op)
    {
        auto& q = results[op];
        if (q.empty())
            return 0;
        const int r = q.front();
        q.pop_front();
        return r;
    }
    // The log as one string joined by single spaces, such as "Login Callback(100)", so a test can
    // compare a whole sequence at once.
    std::string Calls() const
    {
        std::string s;
        for (const auto& c : calls)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
    // One frame to the callback of a stream, as the library's thread would.
    bool Fire(int stream)
    {
        // The record is all zero: the callback gets null data and length 0.
        MediaFrameRecord record{};
        // FireRecord keeps -2 for "no callback", so an answer of -1 or more means a callback ran.
        // A callback that itself answered below -1 would read as none.
        return FireRecord(stream, &record) >= -1;
    }
    // A record to the callback of a stream: its answer, or -2 without one.
    int FireRecord(int stream, MediaFrameRecord* record)
    {
        auto it = callbacks.find(stream);
        // An entry can hold a null proc, because StreamMediaCB stores whatever pair it is given.
        if (it == callbacks.end() || !it->second.first)
            return -2;
        return it->second.first(stream, record, it->second.second);
    }

    int UserLogin(int* login, const TarnlinkLoginInfo* info) override
    {
        calls.push_back("Login");
        login_block = *info;
        *login = 7;
        // The login id 7 is written before this, so a scripted failure still leaves it in the
        // caller's variable.
        return Result("Login");
    }
    // The common body of the three GetConfig forms. Each form has its own queue, "Config1" to
    // "Config3", so a test can refuse one form and let the next one answer.
    int Config(int form, int block, uint8_t* data, int length)
    {
        calls.push_back("Config" + std::to_string(form) + "(" + std::to_string(block) + ")");
        const int r = Result("Config" + std::to_string(form));
        // A refused call leaves the caller's buffer untouched.
        if (r != 0)
            return r;
        const auto& b = block == TARNLINK_BLOCK_NETWORK ? block101 : block123;
        // Copies the shorter of the block and the caller's length, so neither is overrun. Bytes of
        // a longer buffer past the block keep their old content.
        std::memcpy(data, b.data(), std::min(b.size(), size_t(length)));
        return 0;
    }
    int GetConfig(int, TarnlinkConfigRequestV1* r) override { return Config(1, r->block, r->data, r->length); }
    int GetConfigV2(int, TarnlinkConfigRequest* r) override { return Config(2, r->block, r->data, r->length); }
    int GetConfigV3(int, TarnlinkConfigRequest* r) override { return Config(3, r->block, r->data, r->length); }
    int RealStreamConnect(int* stream, int, const TarnlinkLiveRequest* r) override
    {
        calls.push_back("Connect(" + std::to_string(r->channel) + "," + std::to_string(r->stream) + "," +
                        std::to_string(r->media_port) + ")");
        // A scripted failure returns before an id is taken, so the output variable and the streams
        // stay as they were.
        if (const int rc = Result("Connect"))
            return rc;
        *stream = next_stream++;
        streams[*stream] = *r;
        return 0;
    }
    int RealStreamDisconnect(int stream) override
    {
        calls.push_back("Disconnect(" + std::to_string(stream) + ")");
        // The callback goes with the stream, so a later Fire on this id answers false.
        callbacks.erase(stream);
        // erase answers how many entries went: the first disconnect gives 0, a second one on the
        // same id the bad stream error.
        return streams.erase(stream) ? 0 : TARNLINK_ERR_BAD_STREAM;
    }
    int StreamMediaControl(int stream, int command) override
    {
        // Command 1 is logged as On, any other value as Off.
        calls.push_back((command == 1 ? "On(" : "Off(") + std::to_string(stream) + ")");
        if (const int rc = Result("Media"))
            return rc;
        // Accepts the id of a live stream, a playback or a talk, since all three are switched by
        // this one call.
        return streams.count(stream) || playbacks.count(stream) || talks.count(stream) ? 0 : TARNLINK_ERR_BAD_STREAM;
    }
    int StreamMediaCB(int stream, TarnlinkStreamProc proc, void* user) override
    {
        calls.push_back("Callback(" + std::to_string(stream) + ")");
        if (!streams.count(stream))
            return TARNLINK_ERR_BAD_STREAM;
        // Replaces an earlier pair for the stream; a null proc is stored too and then counts as no
        // callback.
        callbacks[stream] = {proc, user};
        return 0;
    }
    // Talks: requests, callbacks and what was sent, by talk id.
    std::map<int, TarnlinkTalkRequest> talks;
    std::map<int, std::pair<TarnlinkVoiceProc, void*>> voice_callbacks;
    // One entry for each block sent to an open talk, in sending order over all talks; the talk id
    // is not kept with it.
    std::vector<std::vector<uint8_t>> voice_sent;
    int VoiceStreamConnect(int* talk, int, const TarnlinkTalkRequest* request) override
    {
        calls.push_back("Talk(" + std::to_string(request->channel) + "," + std::to_string(request->audio_type) + "," +
                        std::to_string(request->transport) + "," + std::to_string(request->port) + ")");
        if (const int rc = Result("Talk"))
            return rc;
        *talk = next_stream++;
        talks[*talk] = *request;
        return 0;
    }
    int VoiceStreamDisconnect(int talk) override
    {
        calls.push_back("EndTalk(" + std::to_string(talk) + ")");
        voice_callbacks.erase(talk);
        return talks.erase(talk) ? 0 : TARNLINK_ERR_BAD_STREAM;
    }
    int VoiceStreamCB(int talk, TarnlinkVoiceProc proc, void* user) override
    {
        calls.push_back("TalkCallback(" + std::to_string(talk) + ")");
        if (!talks.count(talk))
            return TARNLINK_ERR_BAD_STREAM;
        voice_callbacks[talk] = {proc, user};
        return 0;
    }
    int VoiceStreamSend(int talk, const TarnlinkVoiceBlock* block) override
    {
        if (!talks.count(talk))
            return TARNLINK_ERR_BAD_STREAM;
        // Copies the bytes, as the block is the caller's. This comes before the scripted result,
        // so a block whose send is scripted to fail is recorded as well.
        voice_sent.emplace_back(block->data, block->data + block->length);
        return Result("Send");
    }
    // One block of device audio to a talk's callback; false without one.
    bool FireVoice(int talk, const std::vector<uint8_t>& data)
    {
        auto it = voice_callbacks.find(talk);
        if (it == voice_callbacks.end() || !it->second.first)
            return false;
        // VoiceStreamCB accepts open talks only and VoiceStreamDisconnect drops both entries, so a
        // talk with a callback has its request here and the lookup adds no empty one.
        const int32_t format = talks[talk].audio_type;
        it->second.first(talk, &format, 2, data.data(), int(data.size()), it->second.second);
        return true;
    }
    int ForceIFrame(int, int channel) override
    {
        calls.push_back("Key(" + std::to_string(channel) + ")");
        return Result("Key");
    }
    int QueryConnect(int* search, int, const TarnlinkRecordSearchRequest* request) override
    {
        search_request = *request;
        *search = 3;
        return Result("Query");
    }
    // Playback streams, log searches and uploads.
    bool last_multi_type = false;
    alignas(8) TarnlinkTime last_position{};
    alignas(8) TarnlinkLogSearchRequest log_request{};
    alignas(8) TarnlinkLogEntry log_answer{};
    alignas(8) TarnlinkFileRequest upload_request{};
    int HistoryStreamCreate(int* stream, int, const TarnlinkHistoryRequest* r, bool multi_type) override
    {
        calls.push_back("Create(" + std::to_string(r->channel) + ")");
        if (const int rc = Result("Create"))
            return rc;
        // Set only by a create that succeeds; after a scripted failure it still shows the previous
        // one.
        last_multi_type = multi_type;
        *stream = next_stream++;
        playbacks[*stream] = *r;
        return 0;
    }
    int HistoryStreamDestroy(int stream) override
    {
        calls.push_back("Destroy(" + std::to_string(stream) + ")");
        // Dropped before the scripted result is taken: a refused destroy keeps the playback in the
        // map, but no more frames reach its callback.
        callbacks.erase(stream);
        if (const int rc = Result("Destroy"))
            return rc;
        return playbacks.erase(stream) ? 0 : TARNLINK_ERR_BAD_STREAM;
    }
    int HistoryStreamCB(int stream, TarnlinkStreamProc proc, void* user) override
    {
        calls.push_back("PlaybackCallback(" + std::to_string(stream) + ")");
        // A scripted failure comes before the check of the id and leaves any earlier callback in
        // place.
        if (const int rc = Result("PlaybackCallback"))
            return rc;
        if (!playbacks.count(stream))
            return TARNLINK_ERR_BAD_STREAM;
        callbacks[stream] = {proc, user};
        return 0;
    }
    int HistoryStreamPosition(int stream, const TarnlinkTime* t) override
    {
        calls.push_back("Position(" + std::to_string(stream) + ")");
        // Kept whatever the result and for any stream id; the id is in the log only.
        last_position = *t;
        return Result("Position");
    }
    int HistoryStreamSetSpeed(int stream, int speed) override
    {
        calls.push_back("Speed(" + std::to_string(stream) + "," + std::to_string(speed) + ")");
        return Result("Speed");
    }
    int LogQueryConnect(int* search, int, const TarnlinkLogSearchRequest* r) override
    {
        calls.push_back("LogConnect");
        log_request = *r;
        *search = 44;
        return Result("LogConnect");
    }
    int LogQueryNext(int, TarnlinkLogEntry* answer) override
    {
        // With nothing scripted this answers 0 each time, so code that reads entries until an
        // error needs a non-zero "LogNext" result queued to come to an end.
        calls.push_back("LogNext");
        *answer = log_answer;
        return Result("LogNext");
    }
    int LogQueryDisconnect(int) override
    {
        calls.push_back("LogDisconnect");
        return Result("LogDisconnect");
    }
    int FileUploadConnect(int* upload, int, const TarnlinkFileRequest* r) override
    {
        calls.push_back("UploadConnect");
        // A copy, so a test can still inspect the request after the caller's own is gone.
        upload_request = *r;
        *upload = 55;
        return Result("UploadConnect");
    }
    int FileUploadControl(int upload, int command) override
    {
        calls.push_back("UploadControl(" + std::to_string(upload) + "," + std::to_string(command) + ")");
        return Result("UploadControl");
    }
    int QueryNext(int, TarnlinkRecordSearchEntry* answer) override
    {
        const int r = Result("Next");
        // A library that scribbles on the answer even when it fails.
        *answer = search_answer;
        return r;
    }
};

}  // namespace omnivane_test
