// The K2V message codec: framing over arbitrary chunking, refusal of bad
// framing, and exact-size body decoders.
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace tarnlink::wire;

// Joins separately encoded messages, in the order given, into one byte run, the way they would
// follow each other on a stream with nothing between them.
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Three messages go in as one stream of 70064 bytes: a hello of 16 + 4, a heartbeat that is a bare
// 16-byte header, and a configuration write of 16 + 12 + 70000. The same three must come out
// however the stream is cut, so the parser may not rely on a message border falling on an Append
// border.
TEST(WireParser, YieldsMessagesWhateverTheChunking)
{
    // 70000 bytes do not fit a 16-bit length, so this body also needs the upper half of the
    // header's length field. With its 12 bytes of fields it must still lie within kMaxControlBody,
    // or the parser would refuse it.
    std::vector<uint8_t> big(70000, 0xAB);
    const auto stream = Cat({Encode(kHello, 1, false, EncodeHelloRequest()), Encode(kHeartbeat, 2, true, {}),
                             Encode(kConfigSetV3, 3, false, EncodeConfigSet(200, -1, big))});
    // Size 1 splits every field, and 7 does not divide the 16-byte header, so pieces straddle its
    // end. Size 16 ends the first piece exactly between the hello's header and body. The whole
    // stream at once puts all three messages into a single Append.
    for (size_t chunk : {size_t(1), size_t(7), size_t(16), size_t(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        // A new parser for each chunk size, so bytes left by one round cannot hide a loss in the
        // next.
        Parser p(kMaxControlBody);
        std::vector<std::pair<Header, size_t>> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last piece is usually short: with chunks of 4096, 17 full pieces cover 69632
            // bytes and the last one holds 432. Without the minimum the parser would read past the
            // end of the stream.
            p.Append(stream.data() + at, std::min(chunk, stream.size() - at));
            Header h;
            std::span<const uint8_t> body;
            // One Append can complete several messages or none, so the parser is drained until it
            // stops returning kMessage. Only the header and the body's size are kept, so nothing
            // here depends on how long the body view stays valid after the next call.
            while (p.Next(h, body) == Parser::kMessage)
                got.push_back({h, body.size()});
        }
        // An ASSERT, because the checks below index got[0] to got[2] and would run past the vector
        // if a message were missing.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].first.type, kHello);
        EXPECT_EQ(got[1].first.id, 2u);
        EXPECT_TRUE(got[1].first.is_reply());
        // The 12 extra bytes are the three 32-bit fields that EncodeConfigSet puts before the
        // data, the third being the data's length.
        EXPECT_EQ(got[2].second, big.size() + 12);
        EXPECT_FALSE(p.failed());
        // Nothing may be left over: a remainder would mean that a message was consumed with the
        // wrong length.
        EXPECT_EQ(p.buffered(), 0u);
    }
}

// A framing error is final for a parser: the first Next reports its kind, and later calls repeat
// the same result even after well-formed bytes arrive. A merely incomplete message is kept apart
// from this and gives kNeedMore.
TEST(WireParser, BreaksOnBadFramingAndStaysBroken)
{
    // Starts from a valid heartbeat and overwrites only the version byte at offset 4 and the
    // little-endian length at offset 12. No body is added whatever the length says, so the parser
    // has to judge from the 16 header bytes alone.
    auto header = [](uint8_t version, uint32_t length) {
        std::vector<uint8_t> m = Encode(kHeartbeat, 9, false, {});
        m[4] = version;
        media_wr_le32(m.data() + 12, length);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The limit belongs to the parser, not to the message. A length of 1025 against 1024 is
        // refused before any body byte has come. For 0xFFFFFFF0, adding the 16 header bytes in 32
        // bits would wrap to 0, so that case catches a size check made on the wrapped sum.
        uint32_t limit;
        // The three bytes "HTT" must already give kBadMagic, although neither the 4-byte magic nor
        // the header is complete: waiting for more would leave a peer of another protocol hanging.
        Parser::Result expect;
    } cases[] = {
        {"bad magic in the first bytes", {'H', 'T', 'T'}, 1024, Parser::kBadMagic},
        {"body over the limit", header(kVersion, 1025), 1024, Parser::kTooLong},
        {"length near 2^32", header(kVersion, 0xFFFFFFF0u), kMaxMediaBody, Parser::kTooLong},
        {"another version", header(2, 0), 1024, Parser::kWrongVersion},
        {"truncated body waits", header(kVersion, 100), 1024, Parser::kNeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parser p(c.limit);
        p.Append(c.bytes.data(), c.bytes.size());
        Header h;
        std::span<const uint8_t> body;
        EXPECT_EQ(p.Next(h, body), c.expect);
        // The waiting case is left out because it is no break: bytes appended there would count
        // towards the 100-byte body it still lacks.
        if (c.expect != Parser::kNeedMore) {
            // Good bytes after a break are not read: the stream is lost.
            const auto good = Encode(kHeartbeat, 1, false, {});
            p.Append(good.data(), good.size());
            EXPECT_EQ(p.Next(h, body), c.expect);
        }
    }
}

// Each body is encoded once and then decoded whole, cut short and, apart from the frame, one byte
// too long. Only the whole body may be accepted. A new body type needs an entry in this table and
// one in the exact-bytes table further down.
TEST(WireBodies, DecodersTakeExactlyTheirBody)
{
    LoginRequest login;
    login.user = "admin";
    login.client_nonce.fill(3);
    login.proof.fill(4);
    LoginReply reply;
    reply.media_port = 6060;
    reply.channels = 2;
    AttachRequest attach;
    attach.channel = 1;
    attach.stream = 4;
    PtzRequest ptz;
    ptz.command = 42;
    EventPush ev;
    ev.code = 1;
    const uint8_t payload[5] = {0, 0, 0, 1, 0x67};
    // payload_length is left at zero on purpose: EncodeFramePush fills it in from the payload, and
    // the case below expects to read back 5.
    MediaFrameHeader fh{};
    fh.frame_type = 1;
    ProbeAnswer probe;
    probe.run = 7;
    std::strcpy(probe.record.ip, "127.0.0.1");
    HistoryAttach history;
    // 2024 is a leap year, so 29 February is a real date that a decoder checking the calendar must
    // also accept.
    history.start = {2024, 2, 28, 0, 0, 0};
    history.end = {2024, 2, 29, 0, 0, 0};
    TarnlinkRecordSearchRequest search{};
    search.channel = 1;
    // Search times travel as 14 digits, year to second, so these two texts span one whole day.
    std::strcpy(search.start, "20240228000000");
    std::strcpy(search.end, "20240228235959");
    TarnlinkLogSearchRequest log{};
    log.sub_type = 304;
    std::strcpy(log.start, "20240228000000");
    std::strcpy(log.end, "20240228235959");
    SearchPage page;
    page.kind = kSearchRecords;
    // Two zeroed entries are enough here, because the case checks that the count survives and not
    // what the entries hold.
    page.records.resize(2);
    ProbeTarget target;
    target.kind = 1;
    ProbeConfigRequest read;
    read.user = "admin";
    // The write request is the read request with a configuration added. The body carries no mark
    // telling the two apart, so the decoder is told by its bool argument which form to expect, and
    // the size must then fit that form.
    ProbeConfigRequest write = read;
    write.has_config = true;
    write.config.version = 1;
    ProbeConfigReply answer;
    answer.has_config = true;
    answer.config.version = 1;

    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        // A plain function pointer, to which only lambdas without captures convert. That is why
        // each one compares with a literal instead of the local object it was encoded from; change
        // both together. Parsing alone is not enough: one decoded field must match too.
        bool (*decode)(std::span<const uint8_t>);
    } cases[] = {
        {"login request", Body(login),
         [](std::span<const uint8_t> b) { LoginRequest o; return Parse(b, o) && o.user == "admin"; }},
        {"login reply", Body(reply),
         [](std::span<const uint8_t> b) { LoginReply o; return Parse(b, o) && o.media_port == 6060; }},
        {"attach", Body(attach),
         [](std::span<const uint8_t> b) { AttachRequest o; return Parse(b, o) && o.stream == 4; }},
        {"configuration read", Body(ConfigGetRequest{101, -1, 22248}),
         [](std::span<const uint8_t> b) { ConfigGetRequest o; return Parse(b, o) && o.length == 22248; }},
        {"configuration write", EncodeConfigSet(5, 0, std::vector<uint8_t>(10, 1)),
         [](std::span<const uint8_t> b) { ConfigSetRequest o; return Parse(b, o) && o.data.size() == 10; }},
        {"ptz", Body(ptz), [](std::span<const uint8_t> b) { PtzRequest o; return Parse(b, o) && o.command == 42; }},
        {"event", Body(ev), [](std::span<const uint8_t> b) { EventPush o; return Parse(b, o) && o.code == 1; }},
        {"frame", EncodeFramePush(1, {}, fh, payload),
         [](std::span<const uint8_t> b) { FramePush o; return Parse(b, o) && o.header.payload_length == 5; }},
        {"probe answer", Body(probe),
         [](std::span<const uint8_t> b) { ProbeAnswer o; return Parse(b, o) && o.run == 7; }},
        {"playback attach", Body(history),
         [](std::span<const uint8_t> b) { HistoryAttach o; return Parse(b, o) && o.end.day == 29; }},
        {"playback attach reply", Body(HistoryAttachReply{9, {}, {}}),
         [](std::span<const uint8_t> b) { HistoryAttachReply o; return Parse(b, o) && o.key == 9; }},
        {"play", Body(HistoryPlay{3, 77}),
         [](std::span<const uint8_t> b) { HistoryPlay o; return Parse(b, o) && o.from == 77; }},
        {"jump", Body(HistorySeek{4, {2024, 2, 29, 10, 0, 0}}),
         [](std::span<const uint8_t> b) { HistorySeek o; return Parse(b, o) && o.time.hour == 10; }},
        {"recording search", EncodeRecordSearch(search),
         [](std::span<const uint8_t> b) { TarnlinkRecordSearchRequest o; return DecodeRecordSearch(b, o) && o.channel == 1; }},
        {"log search", EncodeLogSearch(log),
         [](std::span<const uint8_t> b) { TarnlinkLogSearchRequest o; return DecodeLogSearch(b, o) && o.sub_type == 304; }},
        {"search started", Body(SearchStarted{5, 100}),
         [](std::span<const uint8_t> b) { SearchStarted o; return Parse(b, o) && o.total == 100; }},
        {"next page", Body(SearchNext{5, 64}),
         [](std::span<const uint8_t> b) { SearchNext o; return Parse(b, o) && o.max == 64; }},
        {"page of recordings", Body(page),
         [](std::span<const uint8_t> b) { SearchPage o; return Parse(b, o) && o.records.size() == 2; }},
        {"day map", Body(DayMapRequest{1, 0, 2024, 2}),
         [](std::span<const uint8_t> b) { DayMapRequest o; return Parse(b, o) && o.month == 2; }},
        {"group", EncodeSync(std::vector<uint32_t>{4, 5, 6}),
         [](std::span<const uint8_t> b) { std::vector<uint32_t> o; return DecodeSync(b, o) && o.size() == 3; }},
        {"upload open", Body(UploadOpen{1, 1u << 20, "fw.bin"}),
         [](std::span<const uint8_t> b) { UploadOpen o; return Parse(b, o) && o.name == "fw.bin"; }},
        {"upload piece", EncodeUploadData(2, 65536, std::vector<uint8_t>(100, 7)),
         [](std::span<const uint8_t> b) { UploadData o; return Parse(b, o) && o.bytes.size() == 100; }},
        {"download open", Body(DownloadOpen{3, ""}),
         [](std::span<const uint8_t> b) { DownloadOpen o; return Parse(b, o) && o.kind == 3; }},
        {"download opened", Body(DownloadOpened{2, 5000000000ull}),
         [](std::span<const uint8_t> b) { DownloadOpened o; return Parse(b, o) && o.size == 5000000000ull; }},
        {"download piece", Body(DownloadData{2, 7, 100}),
         [](std::span<const uint8_t> b) { DownloadData o; return Parse(b, o) && o.max == 100; }},
        {"probe target", Body(target),
         [](std::span<const uint8_t> b) { ProbeTarget o; return Parse(b, o) && o.kind == 1; }},
        {"probe configuration read", Body(read),
         [](std::span<const uint8_t> b) { ProbeConfigRequest o; return DecodeProbeConfigRequest(b, false, o) && o.user == "admin"; }},
        {"probe configuration write", Body(write),
         [](std::span<const uint8_t> b) { ProbeConfigRequest o; return DecodeProbeConfigRequest(b, true, o) && o.config.version == 1; }},
        {"probe configuration answer", Body(answer),
         [](std::span<const uint8_t> b) { ProbeConfigReply o; return DecodeProbeConfigReply(b, true, o) && o.config.version == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.decode(c.body));
        // Large bodies are sampled, small ones are cut at every length. A 12-byte body has step 1
        // and is tried at 0 to 11 bytes; a 28-byte body has step 2 and is tried at 0, 2 and so on
        // up to 26. The first cut is always the empty body.
        for (size_t cut = 0; cut < c.body.size(); cut += std::max<size_t>(1, c.body.size() / 13))
            EXPECT_FALSE(c.decode(std::span(c.body).first(cut))) << "cut at " << cut;
        if (std::string(c.name) != "frame") {  // a frame's extra bytes are its payload, checked below
            auto longer = c.body;
            // One zero byte more must be refused as well. In a body that holds a count, the byte
            // contradicts it: the group of three takes 4 + 12 = 16 bytes, so 17 cannot be right.
            longer.push_back(0);
            EXPECT_FALSE(c.decode(longer));
        }
    }
}

// Bytes as hex, runs of eight or more equal bytes written "xx*count", so a
// long zero-padded field stays readable.
std::string Hex(std::span<const uint8_t> b)
{
    std::string out;
    // The longest text is two hex digits, a star, a count of at most 20 digits and the ending
    // zero, 24 characters in all.
    char buf[32];
    for (size_t i = 0; i < b.size();) {
        size_t n = 1;
        // Runs are measured over the raw bytes and take no notice of field borders. In the frame
        // without library time, three zeros of the record type, twelve of the time and two of the
        // start code merge into "00*17".
        while (i + n < b.size() && b[i + n] == b[i])
            ++n;
        if (!out.empty())
            out += ' ';
        // A shorter run is written one byte at a time and measured again from the next byte, where
        // it is shorter still, so it never turns into a counted run halfway. The seven zeros after
        // a main_type of 1 are therefore spelled out.
        if (n >= 8) {
            std::snprintf(buf, sizeof buf, "%02x*%zu", b[i], n);
            i += n;
        } else {
            std::snprintf(buf, sizeof buf, "%02x", b[i]);
            ++i;
        }
        out += buf;
    }
    return out;
}

// Every body the two peers exchange, byte for byte: a change of field
// order, width or byte order anywhere in the codec shows here.
TEST(WireBodies, EachBodyIsTheseExactBytes)
{
    // Rising values make the position of each byte visible, so a shifted or reversed copy fails.
    // The nonce runs from 10 to 2f, the token from a0 to af, and the proof is a constant 5a that
    // shows as "5a*32".
    Nonce nonce{};
    for (size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = uint8_t(0x10 + i);
    Token token{};
    for (size_t i = 0; i < token.size(); ++i)
        token[i] = uint8_t(0xA0 + i);
    Proof proof{};
    proof.fill(0x5A);
    const uint8_t lib_time[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t payload[5] = {0, 0, 0, 1, 0x67};
    const uint8_t data3[3] = {0xD1, 0xD2, 0xD3};
    // Times are sent as six 16-bit numbers, low byte first: 2024 is 0x07E8 and becomes "e8 07".
    // The two times differ in every field, so swapping start and end, or two fields, changes the
    // bytes.
    const TarnlinkTime t1{2024, 2, 29, 23, 58, 57}, t2{2025, 12, 31, 1, 2, 3};

    HelloReply hello;
    hello.nonce = nonce;
    hello.device_version = 0x0102;
    LoginRequest login;
    login.user = "admin";
    login.client_nonce = nonce;
    login.proof = proof;
    LoginReply login_reply;
    login_reply.device_proof = proof;
    login_reply.token = token;
    // The four numbers at the end of the reply are 16 bits each. The media port 0x17AC is 6060 and
    // goes out as "ac 17", followed by the talk port as "ad 17".
    login_reply.http_port = 0x0050;
    login_reply.media_port = 0x17AC;
    login_reply.talk_port = 0x17AD;
    login_reply.channels = 4;
    AttachRequest attach;
    attach.token = token;
    attach.channel = 3;
    // A negative value shows that the field is a full 32 bits in two's complement, "fe ff ff ff",
    // and the stream number 0x01020304 after it shows the byte order as "04 03 02 01".
    attach.transport = -2;
    attach.stream = 0x01020304;
    TalkAttachRequest talk;
    talk.token = token;
    talk.channel = 1;
    talk.audio_type = 5;
    talk.transport = 2;
    // The encoded header is 28 bytes: start code 00 00 01 b7, sequence, type, codec, time stamp,
    // seconds, six zero bytes and the payload length. The seconds, 1700000000 or 0x6553F100,
    // appear as "00 f1 53 65". The length is not set here, yet comes out as 5 because the encoder
    // takes it from the payload.
    MediaFrameHeader fh{};
    fh.frame_type = 1;
    fh.codec = 2;
    fh.sequence = 0x0A0B0C0D;
    fh.time_stamp = 0x11223344;
    fh.seconds = 1700000000;
    PtzRequest ptz{1, 21, {-1, 2, 0x7FFFFFFF, 4}};
    // The last value, 0x10000, needs 17 bits and becomes "00 00 01 00", so a field narrowed to 16
    // bits would show as zero.
    EventPush ev{7, {1, -1, 3, 4, 0x10000}};
    // The run number takes four bytes before the record. Within the record the address text starts
    // at byte 16 and the command port lies at byte 84, after 8 characters and 60 zeros. The zero
    // counts in the expected text thus pin down the offsets, and a field that moves changes them.
    ProbeAnswer probe;
    probe.run = 0xCAFE;
    probe.record.board_type = 0x0A0B;
    probe.record.channels = 8;
    std::strcpy(probe.record.ip, "10.0.0.7");
    probe.record.command_port = 6060;
    HistoryAttach history;
    history.token = token;
    history.channel = 2;
    history.record_types = 5;
    history.flags = kHistoryUnpaced;
    history.start = t1;
    history.end = t2;
    // On the wire the three numbers are followed by two texts of 15 bytes, 14 digits and a zero
    // each. That makes 42 bytes, and two more zeros bring the body to 44.
    TarnlinkRecordSearchRequest search{};
    search.channel = 1;
    search.mode = 1;
    search.record_types = 6;
    std::strcpy(search.start, "20240228000000");
    std::strcpy(search.end, "20240228235959");
    TarnlinkLogSearchRequest log{};
    log.main_type = 2;
    log.value1 = 3;
    log.value2 = 4;
    // 304 is 0x130 and goes out as "30 01 00 00". It is the last of the four numbers, after value1
    // and value2, and the order in which the fields are assigned here follows that.
    log.sub_type = 304;
    std::strcpy(log.start, "20240228000000");
    std::strcpy(log.end, "20240228235959");
    // A page is its kind, its count and then the entries. The single entry's size of 300 is 0x12C,
    // which gives "2c 01 00 00".
    SearchPage records;
    records.kind = kSearchRecords;
    records.records.resize(1);
    records.records[0].channel = 1;
    records.records[0].record_type = 2;
    records.records[0].size_kib = 300;
    std::strcpy(records.records[0].start, "20240228000000");
    std::strcpy(records.records[0].end, "20240228001000");
    SearchPage logs;
    logs.kind = kSearchLog;
    logs.logs.resize(1);
    logs.logs[0].main_type = 1;
    logs.logs[0].reserved0 = 0;
    std::strcpy(logs.logs[0].user, "admin");
    logs.logs[0].sub_type = 101;
    // A channel of -1 must stay signed, as "ff ff ff ff". After it come the detail text in 8 bytes
    // and then the time text.
    logs.logs[0].channel = -1;
    std::strcpy(logs.logs[0].detail, "boot");
    std::strcpy(logs.logs[0].time, "20240228000001");
    ProbeTarget target;
    // The address bytes are sent in the order they are stored, not reversed like a number, and the
    // kind follows as "01 00".
    target.mac = {2, 0, 0xAB, 0xCD, 0xEF, 1};
    target.kind = 1;
    ProbeConfigRequest read;
    read.target = target;
    read.user = "admin";
    read.device_nonce = nonce;
    // The client nonce differs from the device nonce and from the proof, so swapping any two of
    // these 32-byte fields changes the expected bytes.
    read.client_nonce.fill(0x77);
    read.proof = proof;
    // The write body begins with the same 136 bytes as the read body (8 for the target, then four
    // fields of 32), and the configuration follows. Its ports are 5555, 0x15B3, as "b3 15" and
    // 6061, 0x17AD, as "ad 17".
    ProbeConfigRequest write = read;
    write.has_config = true;
    write.config.version = 1;
    write.config.interface_count = 1;
    std::strcpy(write.config.interfaces[0].ip, "10.0.0.8");
    write.config.probe_port = 5555;
    write.config.media_port = 6061;
    ProbeConfigReply answer;
    answer.device_proof = proof;
    answer.has_config = true;
    answer.config = write.config;
    // Without a configuration the answer is only the 32-byte device proof, which is the form sent
    // after a write.
    ProbeConfigReply write_answer;
    write_answer.device_proof = proof;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The text must match Hex exactly: lower case, one space between items, runs of eight or
        // more counted. Adjacent literals are joined, so each continued piece ends in a space.
        const char* hex;
    } cases[] = {
        {"hello", EncodeHelloRequest(),
         "01 00 01 00"},
        {"hello reply", Body(hello),
         "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b "
         "2c 2d 2e 2f 02 01"},
        {"login", Body(login),
         "61 64 6d 69 6e 00*27 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 "
         "25 26 27 28 29 2a 2b 2c 2d 2e 2f 5a*32"},
        {"login reply", Body(login_reply),
         "5a*32 a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af 50 00 ac 17 ad 17 04 00"},
        {"attach", Body(attach),
         "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af 03 00 00 00 fe ff ff ff 04 03 02 01"},
        {"talk attach", Body(talk),
         "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af 01 00 00 00 05 00 00 00 02 00 00 00"},
        {"talk audio", EncodeTalkAudio(2, data3),
         "02 00 00 00 d1 d2 d3"},
        {"frame", EncodeFramePush(MEDIA_RECORD_KEY, lib_time, fh, payload),
         "01 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 01 b7 0d 0c 0b 0a 01 02 44 33 "
         "22 11 00 f1 53 65 00 00 00 00 00 00 05 00 00 00 00 00 00 01 67"},
        {"frame without library time", EncodeFramePush(MEDIA_RECORD_KEY, {}, fh, payload),
         "01 00*17 01 b7 0d 0c 0b 0a 01 02 44 33 22 11 00 f1 53 65 00 00 00 00 00 00 05 00 00 "
         "00 00 00 00 01 67"},
        {"configuration read", Body(ConfigGetRequest{101, -1, 22248}),
         "65 00 00 00 ff ff ff ff e8 56 00 00"},
        {"configuration write", EncodeConfigSet(5, 2, data3),
         "05 00 00 00 02 00 00 00 03 00 00 00 d1 d2 d3"},
        {"ptz", Body(ptz),
         "01 00 00 00 15 00 00 00 ff ff ff ff 02 00 00 00 ff ff ff 7f 04 00 00 00"},
        {"event", Body(ev),
         "07 00 00 00 01 00 00 00 ff ff ff ff 03 00 00 00 04 00 00 00 00 00 01 00"},
        {"u32", EncodeU32(0xA1B2C3D4),
         "d4 c3 b2 a1"},
        {"probe answer", Body(probe),
         "fe ca 00 00 0b 0a 00 00 08 00*11 31 30 2e 30 2e 30 2e 37 00*60 ac 17 00*1106"},
        {"playback attach", Body(history),
         "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af 02 00 00 00 05 00 00 00 01 00 00 00 "
         "e8 07 02 00 1d 00 17 00 3a 00 39 00 e9 07 0c 00 1f 00 01 00 02 00 03 00"},
        {"playback attach reply", Body(HistoryAttachReply{0x99, t1, t2}),
         "99 00 00 00 e8 07 02 00 1d 00 17 00 3a 00 39 00 e9 07 0c 00 1f 00 01 00 02 00 03 00"},
        {"play", Body(HistoryPlay{3, kFromCurrent}),
         "03 00 00 00 ff ff ff ff"},
        {"jump", Body(HistorySeek{4, t2}),
         "04 00 00 00 e9 07 0c 00 1f 00 01 00 02 00 03 00"},
        {"time", EncodeTime(t1),
         "e8 07 02 00 1d 00 17 00 3a 00 39 00"},
        {"playback frame", EncodeHistoryFrame(3, 9, MEDIA_RECORD_KEY, lib_time, data3),
         "03 00 00 00 09 00 00 00 01 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c d1 d2 d3"},
        {"recording search", EncodeRecordSearch(search),
         "01 00 00 00 01 00 00 00 06 00 00 00 32 30 32 34 30 32 32 38 30 30 30 30 30 30 00 32 "
         "30 32 34 30 32 32 38 32 33 35 39 35 39 00 00 00"},
        {"log search", EncodeLogSearch(log),
         "02 00 00 00 03 00 00 00 04 00 00 00 30 01 00 00 32 30 32 34 30 32 32 38 30 30 30 30 "
         "30 30 00 32 30 32 34 30 32 32 38 32 33 35 39 35 39 00 00 00"},
        {"search started", Body(SearchStarted{5, 100}),
         "05 00 00 00 64 00 00 00"},
        {"next page", Body(SearchNext{5, 64}),
         "05 00 00 00 40 00 00 00"},
        {"page of recordings", Body(records),
         "01 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 2c 01 00 00 32 30 32 34 30 32 32 38 "
         "30 30 30 30 30 30 00 32 30 32 34 30 32 32 38 30 30 31 30 30 30 00 00 00"},
        {"page of log entries", Body(logs),
         "02 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 61 64 6d 69 6e 00*27 65 00 00 00 ff "
         "ff ff ff 62 6f 6f 74 00 00 00 00 32 30 32 34 30 32 32 38 30 30 30 30 30 31 00 00 00 "
         "00 00 00"},
        {"day map", Body(DayMapRequest{1, 3, 2024, 2}),
         "01 00 00 00 03 00 00 00 e8 07 02 00"},
        {"group", EncodeSync(std::vector<uint32_t>{4, 5, 6}),
         "03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00"},
        {"upload open", Body(UploadOpen{1, 0x123456789ull, "fw.bin"}),
         "01 00 00 00 89 67 45 23 01 00 00 00 66 77 2e 62 69 6e 00*58"},
        {"upload piece", EncodeUploadData(2, 0x100000001ull, data3),
         "02 00 00 00 01 00 00 00 01 00 00 00 03 00 00 00 d1 d2 d3"},
        {"download open", Body(DownloadOpen{3, "log.txt"}),
         "03 00 00 00 6c 6f 67 2e 74 78 74 00*57"},
        {"download opened", Body(DownloadOpened{2, 5000000000ull}),
         "02 00 00 00 00 f2 05 2a 01 00 00 00"},
        {"download piece", Body(DownloadData{2, 7, 100}),
         "02 00 00 00 07 00 00 00 00 00 00 00 64 00 00 00"},
        {"u64", EncodeU64(0x0102030405060708ull),
         "08 07 06 05 04 03 02 01"},
        {"command reply", EncodeCgiReply(404, data3),
         "94 01 00 00 d1 d2 d3"},
        {"probe target", Body(target),
         "02 00 ab cd ef 01 01 00"},
        {"probe configuration read", Body(read),
         "02 00 ab cd ef 01 01 00 61 64 6d 69 6e 00*27 10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
         "1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 77*32 5a*32"},
        {"probe configuration write", Body(write),
         "02 00 ab cd ef 01 01 00 61 64 6d 69 6e 00*27 10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
         "1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 77*32 5a*32 01 00 00 00 01 "
         "00*11 31 30 2e 30 2e 30 2e 38 00*192 b3 15 00 00 00 00 00 00 ad 17 00*26"},
        {"probe configuration answer", Body(answer),
         "5a*32 01 00 00 00 01 00*11 31 30 2e 30 2e 30 2e 38 00*192 b3 15 00 00 00 00 00 00 ad "
         "17 00*26"},
        {"probe configuration written", Body(write_answer),
         "5a*32"},
        {"reply", EncodeReply(kLogin, 0x01020304, -7, data3),
         "4b 32 56 4c 01 01 02 01 04 03 02 01 07 00 00 00 f9 ff ff ff d1 d2 d3"},
        {"heartbeat", Encode(kHeartbeat, 9, false, {}),
         "4b 32 56 4c 01 00 02 00 09 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Hex returns a std::string, so this compares contents and not pointers, and a failure
        // prints both texts for a direct look at the differing field.
        EXPECT_EQ(Hex(c.bytes), c.hex);
    }
}

// The payload length inside the media header has to agree with the bytes that really arrived. The
// body is edited in place after encoding, because the encoder itself writes the true length.
TEST(WireBodies, FramesWhoseLengthLiesAreRefused)
{
    const uint8_t payload[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    MediaFrameHeader h{};
    h.frame_type = 1;
    auto body = EncodeFramePush(1, {}, h, payload);
    FramePush f;
    // The untouched body must parse first; otherwise the refusals below could come from something
    // other than the edit.
    ASSERT_TRUE(Parse(body, f));
    // The offset is 16 bytes of record type and library time plus 24 bytes into the media header,
    // where its payload length stands.
    media_wr_le32(body.data() + 16 + 24, 9);  // header claims one byte more than sent
    EXPECT_FALSE(Parse(body, f));
    // Added to the 28-byte header in 32 bits, this length would wrap to 27, so a comparison made
    // on the wrapped sum could let it through.
    media_wr_le32(body.data() + 16 + 24, 0xFFFFFFFFu);
    EXPECT_FALSE(Parse(body, f));
    body[16] = 0x55;  // start code broken
    EXPECT_FALSE(Parse(body, f));
    // One byte above the largest configuration size. The body itself has its correct 12 bytes, so
    // only the limit on the requested length can refuse it.
    const auto bad_config = Body(ConfigGetRequest{1, -1, TARNLINK_CONFIG_DATA_MAX + 1});
    ConfigGetRequest c;
    EXPECT_FALSE(Parse(bad_config, c));
}

// What may follow the time in a playback push depends on the record type: a frame with a true
// length, a stream header block, or an end record made of a frame header without payload. Other
// types, and data of the wrong shape for the type, are refused.
TEST(WireBodies, PlaybackPushesCarryAFrameABlockOrTheEndRecord)
{
    const uint8_t lib_time[12] = {};
    // Takes the real payload size and the size claimed in the header separately, so that a case
    // can make them disagree, as in 10 bytes sent and 11 claimed. Only the header part of the 0x42
    // filling is overwritten.
    auto frame = [](uint8_t type, size_t payload, uint32_t claimed) {
        std::vector<uint8_t> f(MEDIA_FRAME_HEADER_SIZE + payload, 0x42);
        MediaFrameHeader h{};
        h.frame_type = type;
        h.payload_length = claimed;
        media_frame_header_encode(&h, f.data());
        return f;
    };
    std::vector<uint8_t> block(STREAM_HEADER_BLOCK_SIZE);
    stream_header_block_default(block.data());
    std::vector<uint8_t> big_block(STREAM_HEADER_BLOCK_MAX + 1, 0);
    // A valid block is copied to the front, so that the one excess byte in size is the only thing
    // wrong with it.
    std::memcpy(big_block.data(), block.data(), block.size());
    std::vector<uint8_t> broken_block = block;
    // Byte 3 is where a frame's start code 00 00 01 b7 has its b7, so this block carries the mark
    // of a frame under the record type of a header block.
    broken_block[3] = 0xB7;
    struct Case {
        const char* name;
        int32_t record_type;
        std::vector<uint8_t> data;
        bool ok;
    } cases[] = {
        {"key frame", MEDIA_RECORD_KEY, frame(1, 10, 10), true},
        {"header block", MEDIA_RECORD_HEADER_BLOCK, block, true},
        {"end record", MEDIA_RECORD_DOWNLOAD_END, frame(0, 0, 0), true},
        {"frame whose length lies", MEDIA_RECORD_KEY, frame(1, 10, 11), false},
        {"header block over 64 bytes", MEDIA_RECORD_HEADER_BLOCK, big_block, false},
        {"header block with a frame's start code", MEDIA_RECORD_HEADER_BLOCK, broken_block, false},
        {"end record with a payload", MEDIA_RECORD_DOWNLOAD_END, frame(0, 4, 4), false},
        {"record type 0", 0, frame(1, 10, 10), false},
        {"another record above 0xFFFF", 0x10000, frame(1, 10, 10), false},
        {"nothing after the time", MEDIA_RECORD_KEY, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryFrame f;
        const auto body = EncodeHistoryFrame(3, 9, c.record_type, lib_time, c.data);
        EXPECT_EQ(Parse(body, f), c.ok);
        // The outputs are compared only after success; after a refusal the test expects nothing of
        // them.
        if (c.ok) {
            EXPECT_EQ(f.generation, 3u);
            EXPECT_EQ(f.index, 9u);
            // The data is the whole record and not just the payload: the key frame case yields 28
            // + 10 = 38 bytes.
            EXPECT_EQ(f.data.size(), c.data.size());
        }
    }
}

// Bodies whose layout is sound but whose numbers lie just outside what is allowed, mostly one step
// past the limit. The accepted side of some limits is in the exact-size test above, such as a page
// of 64 entries; keep the two in step when a limit changes.
TEST(WireBodies, CountsAndSizesOutsideTheirLimitsAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        // Only the parse result is returned, since a refused body has no field worth comparing.
        // The talk attach case needs no encoder: 27 zero bytes are one fewer than the 16-byte
        // token and three 32-bit fields take.
        bool (*decode)(std::span<const uint8_t>);
    } cases[] = {
        {"page of 0 entries asked", Body(SearchNext{1, 0}),
         [](std::span<const uint8_t> b) { SearchNext o; return Parse(b, o); }},
        {"page of 65 entries asked", Body(SearchNext{1, kMaxPage + 1}),
         [](std::span<const uint8_t> b) { SearchNext o; return Parse(b, o); }},
        {"page claiming 65 entries", [] { Writer w; w.U32(kSearchLog).U32(kMaxPage + 1);
             // All 65 entries are really present, so the size agrees with the count and the
             // refusal can come only from the page limit.
             w.Bytes(std::vector<uint8_t>((kMaxPage + 1) * sizeof(TarnlinkLogEntry), 0)); return std::move(w.out()); }(),
         [](std::span<const uint8_t> b) { SearchPage o; return Parse(b, o); }},
        {"page of an unknown kind", [] { Writer w; w.U32(7).U32(0); return std::move(w.out()); }(),
         [](std::span<const uint8_t> b) { SearchPage o; return Parse(b, o); }},
        {"group of one", EncodeSync(std::vector<uint32_t>{1}),
         [](std::span<const uint8_t> b) { std::vector<uint32_t> o; return DecodeSync(b, o); }},
        {"group of 17", EncodeSync(std::vector<uint32_t>(17, 1)),
         [](std::span<const uint8_t> b) { std::vector<uint32_t> o; return DecodeSync(b, o); }},
        {"empty upload piece", EncodeUploadData(1, 0, {}),
         [](std::span<const uint8_t> b) { UploadData o; return Parse(b, o); }},
        {"upload piece over 64 KiB", EncodeUploadData(1, 0, std::vector<uint8_t>(kMaxChunk + 1)),
         [](std::span<const uint8_t> b) { UploadData o; return Parse(b, o); }},
        {"download piece of 0 bytes", Body(DownloadData{1, 0, 0}),
         [](std::span<const uint8_t> b) { DownloadData o; return Parse(b, o); }},
        {"day map of month 13", Body(DayMapRequest{0, 0, 2024, 13}),
         [](std::span<const uint8_t> b) { DayMapRequest o; return Parse(b, o); }},
        {"command reply over its limit", EncodeCgiReply(200, std::vector<uint8_t>(kMaxCgiReply + 1)),
         [](std::span<const uint8_t> b) { CgiReply o; return Parse(b, o); }},
        {"talk block without audio", EncodeTalkAudio(2, {}),
         [](std::span<const uint8_t> b) { TalkAudio o; return Parse(b, o); }},
        {"talk block over 2048 bytes", EncodeTalkAudio(2, std::vector<uint8_t>(kMaxTalkBlock + 1)),
         [](std::span<const uint8_t> b) { TalkAudio o; return Parse(b, o); }},
        {"talk block with the reserved field set", [] { Writer w; w.U16(2).U16(1).U8(0x55); return std::move(w.out()); }(),
         [](std::span<const uint8_t> b) { TalkAudio o; return Parse(b, o); }},
        {"talk attach one byte short", std::vector<uint8_t>(27),
         [](std::span<const uint8_t> b) { TalkAttachRequest o; return Parse(b, o); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decode(c.body));
    }
}

TEST(WireText, TimeTextsAndFileNames)
{
    struct TimeCase {
        const char* name;
        // The field is given with its exact length, because the parser must work with or without
        // an ending zero: 14 digits may fill the field completely, while a 15th character that is
        // not zero is refused.
        std::vector<uint8_t> field;
        bool ok;
    } times[] = {
        {"14 digits, zero-ended", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', '5', '9', 0}, true},
        {"14 digits filling the field", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', '5', '9'}, true},
        {"a 15th character", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', '5', '9', '9'}, false},
        {"13 digits", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', '5', 0, 0}, false},
        {"a letter", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '3', '5', '9', 'x', '9', 0}, false},
        {"hour 24", {'2', '0', '2', '4', '0', '2', '2', '9', '2', '4', '0', '0', '0', '0', 0}, false},
        {"year 1969", {'1', '9', '6', '9', '1', '2', '3', '1', '2', '3', '5', '9', '5', '9', 0}, false},
    };
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.name);
        TarnlinkTime t{};
        EXPECT_EQ(ParseTimeText(c.field, t), c.ok);
        if (c.ok) {
            // 14 digits and the ending zero. Exactly 14 bytes are compared below, since one
            // accepted field has no 15th byte to read.
            char back[15];
            WriteTimeText(t, back, sizeof back);
            EXPECT_EQ(std::memcmp(back, c.field.data(), 14), 0);
            EXPECT_EQ(back[14], 0);
        }
    }
    // Dots are fine after the first character, even two at the end, so the rule is not simply a
    // search for "..".
    for (const char* good : {"a", "fw_1.2.bin", "A-b_c.9", "x.."})
        EXPECT_TRUE(FileNameValid(good)) << good;
    // The last name is built with an explicit length of 3; without it the string would stop at the
    // embedded zero and become the valid name "a". An empty name fails here although DownloadOpen
    // decodes one above, so a body's name field can follow a wider rule than this function.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string(".hidden"),
                                  std::string("a/b"), std::string("a\\b"), std::string("a b"), std::string("é.bin"),
                                  std::string(65, 'a'), std::string("a\0b", 3)})
        EXPECT_FALSE(FileNameValid(bad)) << bad;
    // 64 characters are the longest name allowed. They fill the 64-byte name field of the upload
    // and download bodies, where "fw.bin" is followed by 58 zeros, and leave no room for an ending
    // zero.
    EXPECT_TRUE(FileNameValid(std::string(64, 'a')));
}

// Each comparison changes a single input of the reference proof, so a failure names the input that
// was left out of the computation.
TEST(WireProofs, ProbeProofsBindTheDirectionTheTargetAndTheConfiguration)
{
    Nonce d{}, c{};
    d.fill(5);
    c.fill(6);
    ProbeTarget t;
    t.mac = {2, 0, 0, 0, 0, 1};
    t.kind = 1;
    // The proof takes the configuration as raw bytes, so plain filling will do. Changing one byte
    // in the middle, at index 100, must already change the result.
    std::vector<uint8_t> config(sizeof(TarnlinkProbeConfig), 1);
    const Proof w = ProbeClientProof("pw", true, d, c, "admin", t, config);
    EXPECT_TRUE(ProofEqual(w, ProbeClientProof("pw", true, d, c, "admin", t, config)));
    EXPECT_FALSE(ProofEqual(w, ProbeClientProof("pw", false, d, c, "admin", t, config)));
    auto other = config;
    other[100] = 2;
    EXPECT_FALSE(ProofEqual(w, ProbeClientProof("pw", true, d, c, "admin", t, other)));
    ProbeTarget t2 = t;
    t2.mac[5] = 2;
    EXPECT_FALSE(ProofEqual(w, ProbeClientProof("pw", true, d, c, "admin", t2, config)));
    // The device's proof must also differ between an answer with a configuration and one without,
    // the two forms of ProbeConfigReply.
    EXPECT_FALSE(ProofEqual(ProbeDeviceProof("pw", d, c, "admin", config), ProbeDeviceProof("pw", d, c, "admin", {})));
}

// The same scheme for login proofs: equal inputs must give equal proofs, and a change in password,
// nonce order, user name or side must show.
TEST(WireProofs, DependOnPasswordNoncesAndSide)
{
    Nonce a{}, b{};
    a.fill(1);
    b.fill(2);
    const Proof p = ClientProof("secret", a, b, "admin");
    EXPECT_TRUE(ProofEqual(p, ClientProof("secret", a, b, "admin")));
    EXPECT_FALSE(ProofEqual(p, ClientProof("secreT", a, b, "admin")));
    // Swapping the nonces keeps the same set of bytes, so this fails if the two are combined
    // without regard to order.
    EXPECT_FALSE(ProofEqual(p, ClientProof("secret", b, a, "admin")));
    EXPECT_FALSE(ProofEqual(p, ClientProof("secret", a, b, "admin2")));
    // With identical inputs the two sides must still produce different proofs, so that neither
    // peer can return the proof it was sent as its own.
    EXPECT_FALSE(ProofEqual(p, DeviceProof("secret", a, b, "admin")));
}

}  // namespace
