// The KXP2P wire format: every message reads back as written with the
// sizes PROTOCOL.md gives, bodies that are one byte short or long or that
// break a limit are refused whole, the parser frames a byte stream and
// fails for good on what is not KXP2P, and the access string round-trips
// and refuses near-misses.
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace wire = kxp2plink::wire;

template <class M>
std::vector<uint8_t> BodyOf(const M& m)
{
    return wire::Body(m);
}

// The time of day defaults to midnight, so T(2024, 1, 1) to T(2024, 1, 2) spans exactly one day.
wire::Time T(uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0)
{
    wire::Time t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// One message of each body, its size on the wire, and a check that a
// decoded copy carries its fields.
struct Case {
    // Shown when a check fails, and also compared by the short-and-long test to pick out FRAME and
    // TALK_AUDIO, so renaming either of those two changes which checks it gets.
    const char* name;
    std::vector<uint8_t> body;
    size_t size;  // 0: variable
    // Parses into a fresh message and compares fields. False means either that Parse refused the
    // bytes or that a field came back different.
    std::function<bool(std::span<const uint8_t>)> reads_back;
};

std::vector<Case> Cases()
{
    // Shared by the two messages that end in a tail of free length. The expected sizes add its 6
    // bytes: 25 + 6 = 31 for FRAME and 2 + 6 = 8 for TALK_AUDIO.
    static const uint8_t payload[] = {0, 0, 0, 1, 0x67, 0x42};
    std::vector<Case> cases;
    {
        wire::Lookup m;
        m.device_id = "KXSIM-0000-0001-ABC";
        // The id has 19 characters and is written with a closing zero, which makes 20.
        cases.push_back({"LOOKUP", BodyOf(m), 20, [](auto b) {
                             wire::Lookup o;
                             return wire::Parse(b, o) && o.device_id == "KXSIM-0000-0001-ABC";
                         }});
    }
    {
        wire::LookupReply m;
        m.address = {127, 0, 0, 1};
        m.port = 40123;
        cases.push_back({"LOOKUP reply", BodyOf(m), 6, [](auto b) {
                             wire::LookupReply o;
                             return wire::Parse(b, o) && o.port == 40123 && o.address[0] == 127;
                         }});
    }
    {
        wire::Login m;
        m.device_id = "KXSIM-0000-0001-ABC";
        m.user = "admin";
        m.role = "OWN";
        m.client_nonce.fill(7);
        m.proof.fill(9);
        cases.push_back({"LOGIN", BodyOf(m), 120, [](auto b) {
                             wire::Login o;
                             return wire::Parse(b, o) && o.user == "admin" && o.role == "OWN" && o.proof[31] == 9;
                         }});
    }
    {
        wire::LoginReply m;
        m.channels = 2;
        m.token.fill(3);
        cases.push_back({"LOGIN reply", BodyOf(m), 49, [](auto b) {
                             wire::LoginReply o;
                             return wire::Parse(b, o) && o.channels == 2 && o.token[15] == 3;
                         }});
    }
    {
        wire::QualitySet m;
        m.channel = 1;
        m.block.stream_type = 3;
        cases.push_back({"QUALITY_SET", BodyOf(m), 556, [](auto b) {
                             wire::QualitySet o;
                             return wire::Parse(b, o) && o.channel == 1 && o.block.stream_type == 3;
                         }});
    }
    {
        wire::SearchReply m;
        wire::SearchEntry e;
        e.channel = 1;
        e.record_type = 4;
        e.size_kib = 99;
        // A leap day, so a date check that stops February at 28 would refuse this entry.
        e.start = T(2024, 2, 29, 6);
        e.end = T(2024, 2, 29, 6, 1);
        e.name = "ch1_20240229060000";
        m.entries = {e, e};
        // The reader looks at the second entry, not the first, so a wrong step between entries
        // shows up. The size is a count of 4 bytes and two entries of 90, 184 in all.
        cases.push_back({"SEARCH reply", BodyOf(m), 4 + 2 * 90, [](auto b) {
                             wire::SearchReply o;
                             return wire::Parse(b, o) && o.entries.size() == 2 &&
                                    o.entries[1].start == T(2024, 2, 29, 6) && o.entries[1].name == "ch1_20240229060000";
                         }});
    }
    {
        wire::DayMapReply m;
        // Days travel as the characters '0' and '1', not as numbers. The unset day between two set
        // ones shows that positions do not shift.
        m.days.fill('0');
        m.days[0] = '1';
        m.days[2] = '1';
        cases.push_back({"DAY_MAP reply", BodyOf(m), 32, [](auto b) {
                             wire::DayMapReply o;
                             return wire::Parse(b, o) && o.days[2] == '1' && o.days[1] == '0';
                         }});
    }
    {
        wire::Frame m;
        m.generation = 5;
        m.kind = 1;
        m.codec = 'P';
        m.sequence = 77;
        m.seconds = 1700000000;
        // The largest sub-second that is accepted; the limits test below shows 1000000 being
        // refused.
        m.sub_second = 999999;
        m.payload = payload;
        cases.push_back({"FRAME", BodyOf(m), 25 + sizeof payload, [](auto b) {
                             wire::Frame o;
                             return wire::Parse(b, o) && o.codec == 'P' && o.sequence == 77 && o.payload.size() == 6 &&
                                    o.payload[4] == 0x67;
                         }});
    }
    {
        wire::PlayOpen m;
        m.channel = 3;
        m.start = T(2024, 1, 1);
        m.end = T(2024, 1, 2);
        cases.push_back({"PLAY_OPEN", BodyOf(m), 38, [](auto b) {
                             wire::PlayOpen o;
                             return wire::Parse(b, o) && o.channel == 3 && o.end == T(2024, 1, 2);
                         }});
    }
    {
        wire::PlayControl m;
        m.command = 1;
        m.from = 12;
        cases.push_back({"PLAY_CONTROL", BodyOf(m), 12, [](auto b) {
                             wire::PlayControl o;
                             return wire::Parse(b, o) && o.from == 12;
                         }});
    }
    {
        wire::TalkAudio m;
        m.audio_type = 2;
        m.data = payload;
        cases.push_back({"TALK_AUDIO", BodyOf(m), 2 + sizeof payload, [](auto b) {
                             wire::TalkAudio o;
                             return wire::Parse(b, o) && o.audio_type == 2 && o.data.size() == 6;
                         }});
    }
    {
        wire::FileGet m;
        m.path = "record/clip.mp4";
        cases.push_back({"FILE_GET", BodyOf(m), 272, [](auto b) {
                             wire::FileGet o;
                             return wire::Parse(b, o) && o.path == "record/clip.mp4";
                         }});
    }
    {
        wire::FilePut m;
        // Needs more than 32 bits: a size cut to its low 32 bits would read back as 0.
        m.size = 1ull << 33;
        m.name = std::string(64, 'a');
        // The name starts at byte 28 and takes 64 characters and a closing zero, so 28 + 65 = 93.
        cases.push_back({"FILE_PUT with a name of 64 bytes", BodyOf(m), 93, [](auto b) {
                             wire::FilePut o;
                             return wire::Parse(b, o) && o.size == (1ull << 33) && o.name.size() == 64;
                         }});
    }
    return cases;
}

TEST(Kxp2pWire, EveryMessageReadsBackAsWrittenAtItsSize)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The size is checked apart from the read-back, because an encoder and decoder that agree
        // on a wrong layout would still round-trip.
        EXPECT_EQ(c.body.size(), c.size);
        EXPECT_TRUE(c.reads_back(c.body));
    }
}

TEST(Kxp2pWire, ABodyOneByteShortOrLongIsRefused)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Taking one off the end needs a body that is not empty; the smallest here is the LOOKUP
        // reply with 6 bytes.
        std::vector<uint8_t> shorter(c.body.begin(), c.body.end() - 1);
        std::vector<uint8_t> longer = c.body;
        longer.push_back(0);
        const bool tail = std::string(c.name) == "FRAME" || std::string(c.name) == "TALK_AUDIO";
        // A message that ends in its tail reads a shorter or longer tail;
        // everything else must be exact.
        if (!tail) {
            EXPECT_FALSE(c.reads_back(shorter));
            EXPECT_FALSE(c.reads_back(longer));
        }
        // This holds for the tail messages too: three bytes cannot cover the 25 fixed bytes of
        // FRAME, and TALK_AUDIO would have at most one byte of audio where its check wants six.
        EXPECT_FALSE(c.reads_back(std::span<const uint8_t>(c.body.data(), 3)));
    }
}

TEST(Kxp2pWire, FieldsOutsideTheirLimitsAreRefused)
{
    // Damages the encoded bytes, not the message, so each refusal is put to Parse alone and the
    // offsets used below are offsets in the body. The message is taken by value, which lets open
    // and put be used again unchanged.
    const auto refuses = [](auto m, std::function<void(std::vector<uint8_t>&)> spoil) {
        auto body = wire::Body(m);
        spoil(body);
        decltype(m) out;
        return !wire::Parse(body, out);
    };
    EXPECT_TRUE(refuses(wire::QualityGet{}, [](auto& b) { b[0] = 64; })) << "channel 64";
    // The channel is four bytes, low byte first, so 0x80 in the last one sets the sign. An upper
    // limit alone would let this value through.
    EXPECT_TRUE(refuses(wire::QualityGet{}, [](auto& b) { b[3] = 0x80; })) << "channel -2^31";
    EXPECT_TRUE(refuses(wire::DayMapReply{}, [](auto& b) { b[7] = '2'; })) << "a day character other than 0 and 1";
    // Byte 19 is the closing zero after the 19 characters of the id.
    EXPECT_TRUE(refuses(wire::Lookup{"KXSIM-0000-0001-ABC"}, [](auto& b) { b[19] = 'X'; })) << "a text without its zero";
    EXPECT_TRUE(refuses(wire::Lookup{"KXSIM-0000-0001-ABC"}, [](auto& b) { b[5] = '/'; })) << "a device id character";
    EXPECT_TRUE(refuses(wire::PlaySpeed{}, [](auto& b) { b[0] = 17; })) << "speed 17";
    // Four bytes of 0xFF are -1 in two's complement.
    EXPECT_TRUE(refuses(wire::PlaySpeed{}, [](auto& b) { b[0] = 0xFF, b[1] = 0xFF, b[2] = 0xFF, b[3] = 0xFF; }))
        << "speed -1";
    // The one body here that has to parse, which marks 0 as inside the range while -1 and 17 lie
    // outside it.
    EXPECT_FALSE(refuses(wire::PlaySpeed{}, [](auto& b) { b[0] = 0; })) << "speed 0 is real time";
    wire::PlayOpen open;
    // A time starts at byte 24: two bytes of year, low byte first, then month at +2, day at +3 and
    // hour at +4.
    EXPECT_TRUE(refuses(open, [](auto& b) { b[24 + 2] = 13; })) << "month 13";
    EXPECT_TRUE(refuses(open, [](auto& b) { b[24 + 4] = 24; })) << "hour 24";
    // 0x34 and 0x08 make 0x0834, which is 2100.
    EXPECT_TRUE(refuses(open, [](auto& b) { b[24] = 0x34, b[25] = 0x08; })) << "year 2099 + 1";
    wire::FilePut put;
    put.name = "clip.mp4";
    // The name starts at byte 28, so this turns clip.mp4 into .lip.mp4, and the next line turns it
    // into cl/p.mp4.
    EXPECT_TRUE(refuses(put, [](auto& b) { b[28] = '.'; })) << "a hidden file name";
    EXPECT_TRUE(refuses(put, [](auto& b) { b[30] = '/'; })) << "a path, not a name";

    // A search page whose count is far beyond the body is refused before
    // anything is made from the count.
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F};
    wire::SearchReply page;
    EXPECT_FALSE(wire::Parse(huge, page));
    std::vector<uint8_t> over(4, 0);
    over[0] = 1;
    over[1] = 1;  // 257 entries
    // The body is given the full length that 257 entries need, 4 + 257 * 90 = 23134 bytes, so a
    // check of length against count has nothing to object to.
    over.resize(4 + 257 * 90, 0);
    EXPECT_FALSE(wire::Parse(over, page));

    // Frames: a kind the format lacks, sub-seconds of a second or more, an
    // empty frame and an end record that carries bytes.
    static const uint8_t one[] = {1};
    wire::Frame f;
    f.kind = 3;
    f.payload = one;
    EXPECT_FALSE(wire::Parse(wire::Body(f), f));
    f.kind = 2;
    f.sub_second = 1000000;
    EXPECT_FALSE(wire::Parse(wire::Body(f), f));
    f.sub_second = 0;
    // With the kind and sub-second back in range, the missing payload is the only thing left to
    // refuse.
    f.payload = {};
    EXPECT_FALSE(wire::Parse(wire::Body(f), f));
    // The end record turns the payload rule around: one byte makes it invalid, and with none it
    // parses.
    f.kind = 0x4000000;
    f.payload = one;
    EXPECT_FALSE(wire::Parse(wire::Body(f), f));
    f.payload = {};
    EXPECT_TRUE(wire::Parse(wire::Body(f), f));
}

TEST(Kxp2pWire, TheParserFramesAStreamAndFailsForGoodOnWhatIsNotKxp2p)
{
    wire::Hello hello;
    const auto a = wire::Request(hello, 1);
    const auto b = wire::Reply(wire::kHello, 1, KXP2PLINK_ERR_PROTOCOL);
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());

    // Byte by byte: two messages, in order.
    wire::Parser p(wire::kMaxControlBody);
    std::vector<wire::Header> got;
    // Next is called after every single byte, so the stream is tried with a cut at each position.
    // The inner loop drains whatever is complete before more bytes arrive.
    for (uint8_t byte : stream) {
        p.Append(&byte, 1);
        wire::Header h;
        std::span<const uint8_t> body;
        while (p.Next(h, body) == wire::Parser::kMessage)
            got.push_back(h);
    }
    // Stops the test here if the count is off, since the lines below index both headers.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, wire::kRequest);
    EXPECT_EQ(got[1].kind, wire::kReply);
    EXPECT_FALSE(p.failed());

    // Each lambda copies the good request and spoils one header byte: byte 4 is the version, byte
    // 5 the kind, and byte 15 the top of the body length, which grows from 4 to 0x7F000004. The
    // lone 'X' shows that a wrong start is reported without waiting for a whole header.
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
        wire::Parser::Result expect;
    } bad[] = {
        {"HTTP instead", {'H', 'T', 'T', 'P'}, wire::Parser::kBadMagic},
        {"a wrong first byte alone", {'X'}, wire::Parser::kBadMagic},
        {"kind 3", [&] { auto m = a; m[5] = 3; return m; }(), wire::Parser::kBadMagic},
        {"another version", [&] { auto m = a; m[4] = 2; return m; }(), wire::Parser::kWrongVersion},
        {"a body over the limit", [&] { auto m = a; m[15] = 0x7F; return m; }(), wire::Parser::kTooLong},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        // Failure is permanent, so every case needs a parser of its own.
        wire::Parser q(wire::kMaxControlBody);
        q.Append(c.bytes.data(), c.bytes.size());
        wire::Header h;
        std::span<const uint8_t> body;
        EXPECT_EQ(q.Next(h, body), c.expect);
        EXPECT_TRUE(q.failed());
        // Nothing that follows is read any more.
        q.Append(a.data(), a.size());
        // A valid request has been added by now, yet the parser must repeat its first verdict
        // instead of finding its place again.
        EXPECT_EQ(q.Next(h, body), c.expect);
    }
}

TEST(Kxp2pWire, TheHelloOfTheProtocolPageIsWhatTheCodecWrites)
{
    // Fixed bytes catch a change made to writer and reader alike, which a round trip cannot see.
    // The 4 at index 12 is the body length, and four bytes follow the 16 of the header.
    const std::vector<uint8_t> page = {0x4b, 0x58, 0x50, 0x32, 0x01, 0x00, 0x20, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(wire::Request(wire::Hello{}, 1), page);
}

TEST(Kxp2pWire, AccessStringsRoundTripAndNearMissesAreRefused)
{
    const std::string text = wire::EncodeServiceAccess({127, 0, 0, 1}, 47001);
    // The letters A to P are sixteen values, one nibble each, so 114 letters carry 57 bytes.
    ASSERT_EQ(text.size(), 114u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
    // Both outputs start at zero, so the values checked below can only have come from the decoder.
    std::array<uint8_t, 4> address{};
    uint16_t port = 0;
    ASSERT_TRUE(wire::DecodeServiceAccess(text, &address, &port));
    EXPECT_EQ(port, 47001);
    EXPECT_EQ(address[0], 127);
    EXPECT_EQ(address[3], 1);

    // The two nibble changes choose between 'A' and 'B' so that the letter really differs and
    // stays within A to P; the refusal then has to come from the content, not the alphabet. Port 0
    // is encoded without complaint and refused on decoding.
    struct Miss {
        const char* name;
        std::string text;
    } misses[] = {
        {"one letter short", text.substr(0, 113)},
        {"a letter past P", [&] { auto t = text; t[40] = 'Q'; return t; }()},
        {"lower case", [&] { auto t = text; t[40] = char(t[40] + 32); return t; }()},
        {"a changed address nibble", [&] { auto t = text; t[11] = t[11] == 'A' ? 'B' : 'A'; return t; }()},
        {"a changed check", [&] { auto t = text; t[113] = t[113] == 'A' ? 'B' : 'A'; return t; }()},
        {"port 0", wire::EncodeServiceAccess({127, 0, 0, 1}, 0)},
        {"empty", ""},
    };
    for (const Miss& m : misses) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(wire::DecodeServiceAccess(m.text, &address, &port));
    }
}

TEST(Kxp2pWire, ProofsBindPasswordNoncesDeviceAndUser)
{
    wire::Nonce dn{}, cn{};
    // The nonces must differ, or the swapped pair below would give the same proof and show
    // nothing.
    dn.fill(1);
    cn.fill(2);
    const auto p = wire::ClientProof("secret", dn, cn, "KXSIM-0000-0001-ABC", "admin");
    // Equal inputs give equal proofs. Each line after it changes one thing: a letter's case in the
    // password, the order of the nonces, the device id, then the user.
    EXPECT_TRUE(wire::ProofEqual(p, wire::ClientProof("secret", dn, cn, "KXSIM-0000-0001-ABC", "admin")));
    EXPECT_FALSE(wire::ProofEqual(p, wire::ClientProof("secreT", dn, cn, "KXSIM-0000-0001-ABC", "admin")));
    EXPECT_FALSE(wire::ProofEqual(p, wire::ClientProof("secret", cn, dn, "KXSIM-0000-0001-ABC", "admin")));
    EXPECT_FALSE(wire::ProofEqual(p, wire::ClientProof("secret", dn, cn, "KXSIM-0000-0001-ABD", "admin")));
    EXPECT_FALSE(wire::ProofEqual(p, wire::ClientProof("secret", dn, cn, "KXSIM-0000-0001-ABC", "admin2")));
    // The device's proof is not the client's, so a peer cannot echo it back.
    EXPECT_FALSE(wire::ProofEqual(p, wire::DeviceProof("secret", dn, cn, "KXSIM-0000-0001-ABC", "admin")));
}

}  // namespace
