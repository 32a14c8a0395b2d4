// The LAN probe's model: entries built from byte fixtures of K2V and
// converted ONVIF answers, the answer filter, the pending answers, the
// merge of a cycle and the candidate addresses of an address job.
#include "probe_entry.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace talvoro;

namespace {

// A record as the wire gives it: bytes at their offsets.
struct RecordBytes {
    // The buffer starts zeroed, so a field that no Put touches reads as 0 or as an empty text.
    uint8_t bytes[sizeof(ProbeRecord)] = {};
    // No terminator is written: the zeroes around a short text end it, and a text as long as its
    // field runs straight into the next one. The caller keeps offset plus length inside the
    // record.
    void Put(size_t at, std::string_view text) { std::memcpy(bytes + at, text.data(), text.size()); }
    void Put16(size_t at, uint16_t v) { std::memcpy(bytes + at, &v, 2); }
    void Put32(size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); }
    ProbeRecord Record() const
    {
        // The bytes are copied rather than cast, since a byte array has neither the alignment nor
        // the type of the record.
        ProbeRecord r;
        std::memcpy(&r, bytes, sizeof r);
        return r;
    }
};

// The base answer that several cases change before converting it. One channel makes it a camera,
// and its three ports differ so that a swap shows: 6060 becomes the port, 6061 the probe's HTTP
// port and 8080 the HTTP port.
RecordBytes K2VAnswer()
{
    RecordBytes b;
    b.Put32(0, 0x1234);  // board type
    b.bytes[4] = 1;
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
    std::memcpy(b.bytes + 8, mac, 6);
    b.Put(16, "192.168.255.20");
    b.Put(32, "255.255.255.0");
    b.Put(48, "192.168.255.1");
    b.Put16(80, 7);
    b.Put16(84, 6060);
    b.Put16(86, 6061);
    b.Put16(90, 8080);
    b.Put(96, "V2.1\n.7");
    // Three parts separated by commas, of which the entry keeps the first two, ABCD,EFGH.
    b.Put(128, "ABCD,EFGH,1234");
    b.Put(192, "SN\n42");
    return b;
}

// Port and HTTP port both come from offset 90 here, 8899, and the 1 at offset 84 reaches neither.
// The six MAC bytes stay zero, which has to give an empty MAC text, not one of zeroes.
RecordBytes OnvifAnswer()
{
    RecordBytes b;
    b.bytes[4] = 4;  // the count of an ONVIF answer is not read
    b.Put(16, "10.1.2.3");
    b.Put(160, "Cam-X");
    b.Put16(84, 1);
    b.Put16(86, 554);
    b.Put16(90, 8899);
    b.bytes[327] = 3;
    b.Put(340, "urn:uuid:1");
    b.Put(404, "Trade");
    return b;
}

// Knows one code. With another one the lookup has no name, and the board type stays empty unless
// the answer carries a model text.
BoardNameLookup Boards()
{
    return [](uint32_t code) -> std::optional<std::string> {
        if (code == 0x1234)
            return std::string("K2-IPC");
        return std::nullopt;
    };
}

// An entry as the queue and the merge compare it. The protocol follows from the type, so a test
// picks ONVIF by passing kDeviceOnvifProbed, with the serial as its key in place of a MAC.
ProbeEntry Entry(std::string mac, std::string address, int type = kDeviceCamera, std::string serial = "")
{
    ProbeEntry e;
    e.record.mac = std::move(mac);
    e.record.address = std::move(address);
    e.record.device_type = type;
    e.record.serial = std::move(serial);
    e.record.protocol = type == kDeviceOnvifProbed ? kProtocolOnvif : kProtocolK2V;
    return e;
}

}  // namespace

TEST(ProbeEntryTest, BuiltFromAnswerBytes)
{
    // The fixtures write at fixed offsets, so a change of the record's size has to stop the build
    // here.
    static_assert(sizeof(ProbeRecord) == 1192);
    {
        SCOPED_TRACE("K2V answer");
        const ProbeEntry e = MakeProbeEntry(K2VAnswer().Record(), Boards());
        EXPECT_EQ(e.record.mac, "00-1A-2B-3C-4D-FE");
        EXPECT_EQ(e.record.port, 6060);
        EXPECT_EQ(e.record.http_port, 8080);
        EXPECT_EQ(e.probe_http_port, 6061);
        EXPECT_EQ(e.probe_key, 7);
        EXPECT_EQ(e.record.channel_count, 1u);
        EXPECT_EQ(e.record.protocol, kProtocolK2V);
        EXPECT_EQ(e.record.device_type, kDeviceCamera);
        EXPECT_EQ(e.record.account, "admin");
        EXPECT_EQ(e.record.kept_login, -1);
        EXPECT_EQ(e.record.address, "192.168.255.20");
        EXPECT_EQ(e.record.cloud_id, "ABCD,EFGH");
        EXPECT_EQ(e.record.serial, "SN42");
        EXPECT_EQ(e.record.firmware, "V2.1\n.7");  // only serial, MAC and device id lose line feeds
        EXPECT_EQ(e.record.board_type, "K2-IPC");
        EXPECT_EQ(e.netmask, 0xFFFFFF00u);
        EXPECT_EQ(e.gateway, 0xC0A8FF01u);
        // A converted answer has no row number yet; the merge gives numbers from 1.
        EXPECT_EQ(e.self, 0u);
    }
    {
        SCOPED_TRACE("recorder with a model text of its own");
        RecordBytes b = K2VAnswer();
        // 16 channels turn the same answer into a recorder. Its own model text wins over the board
        // name, although code 0x1234 is still known to the lookup.
        b.bytes[4] = 16;
        b.Put(160, "NVR-16");
        const ProbeEntry e = MakeProbeEntry(b.Record(), Boards());
        EXPECT_EQ(e.record.device_type, kDeviceRecorder);
        EXPECT_EQ(e.record.channel_count, 16u);
        EXPECT_EQ(e.record.board_type, "NVR-16");
    }
    {
        SCOPED_TRACE("converted ONVIF answer");
        const ProbeEntry e = MakeProbeEntry(OnvifAnswer().Record(), Boards());
        EXPECT_EQ(e.record.mac, "");
        EXPECT_EQ(e.record.port, 8899);
        EXPECT_EQ(e.record.http_port, 8899);
        EXPECT_EQ(e.probe_http_port, 554);
        EXPECT_EQ(e.record.channel_count, 1u);
        EXPECT_EQ(e.record.protocol, kProtocolOnvif);
        EXPECT_EQ(e.record.device_type, kDeviceOnvifProbed);
        EXPECT_EQ(e.record.serial, "urn:uuid:1");
        EXPECT_EQ(e.record.probe_text, "Trade");
        EXPECT_EQ(e.record.board_type, "Cam-X");
        EXPECT_EQ(e.gateway, 0u);
    }
    {
        SCOPED_TRACE("texts filling their fields without a terminator; unknown board");
        RecordBytes b = K2VAnswer();
        b.Put32(0, 99);
        b.Put(16, "1234567890123456");
        b.Put(128, std::string(32, 'D'));
        // The 128 characters fill the field, and the entry takes kSerialChars of them.
        b.Put(192, std::string(128, 'S'));
        b.Put(96, std::string(32, 'F'));
        b.bytes[160 + 0] = 0;
        const ProbeEntry e = MakeProbeEntry(b.Record(), Boards());
        EXPECT_EQ(e.record.address, "1234567890123456");
        EXPECT_EQ(e.record.cloud_id, std::string(32, 'D'));
        EXPECT_EQ(e.record.serial, std::string(kSerialChars, 'S'));
        EXPECT_EQ(e.record.firmware, std::string(32, 'F'));
        EXPECT_EQ(e.record.board_type, "");
    }
}

TEST(ProbeEntryTest, AddressesWithBroadcastOctetsAreDropped)
{
    // A 255 counts in the first and the last octet and is allowed in the middle two, as in
    // 10.255.255.7. Octets are compared whole, so 2550 is no match. An empty text passes as a
    // gateway, because a device may have none, but not as an address.
    const struct {
        const char* text;
        bool gateway;
        bool accepted;
    } cases[] = {
        {"192.168.1.20", false, true},       {"192.168.255.20", false, true}, {"10.255.255.7", false, true},
        {"10.1.255.254", true, true},        {"255.255.255.255", false, false}, {"192.168.1.255", false, false},
        {"255.1.2.3", false, false},         {"", true, true},                {"", false, false},
        {"192.168.1.2550", false, true},     {"2550.1.1.1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProbeAddressAccepted(c.text, c.gateway), c.accepted);
    }
    RecordBytes b = K2VAnswer();
    EXPECT_TRUE(ProbeAnswerAccepted(b.Record()));
    b.Put(48, "192.168.1.255");
    EXPECT_FALSE(ProbeAnswerAccepted(b.Record()));
}

TEST(ProbeEntryTest, PendingAnswerRules)
{
    ProbeAnswerQueue q;
    ProbeEntry replaced;
    using A = ProbeAnswerQueue::Added;
    EXPECT_EQ(q.Add(Entry("", "10.0.0.5", kDeviceOnvifProbed, "uuid-5")), A::kAppended);
    EXPECT_EQ(q.Add(Entry("", "10.0.0.6", kDeviceOnvifProbed, "UUID-5")), A::kDropped) << "same key, any case";
    // The K2V entry takes over the place of the ONVIF one, and the out parameter receives the
    // entry now stored, not the one it displaced.
    EXPECT_EQ(q.Add(Entry("AA", "10.0.0.5"), &replaced), A::kReplaced) << "K2V over ONVIF at one address";
    EXPECT_EQ(replaced.record.mac, "AA");
    // The key uuid-9 is new, so it is the address, already held by a K2V entry, that drops this
    // answer.
    EXPECT_EQ(q.Add(Entry("", "10.0.0.5", kDeviceOnvifProbed, "uuid-9")), A::kDropped) << "ONVIF after K2V";
    EXPECT_EQ(q.Add(Entry("aa", "10.0.0.7")), A::kDropped) << "same MAC";
    EXPECT_EQ(q.Add(Entry("BB", "10.0.0.5", kDeviceRecorder)), A::kAppended) << "a recorder is not matched by address";
    // Two entries are waiting already, so the 300 further ones run past kMaxAnswers and the
    // surplus is dropped.
    for (int i = 0; i < 300; ++i)
        q.Add(Entry("M" + std::to_string(i), "10.1.0." + std::to_string(i)));
    // Take hands out the entries in order of arrival and leaves the queue empty. AA is first
    // because it replaced the very first answer in place.
    const std::vector<ProbeEntry> taken = q.Take();
    ASSERT_EQ(taken.size(), ProbeAnswerQueue::kMaxAnswers);
    EXPECT_EQ(taken[0].record.mac, "AA");
    EXPECT_EQ(taken[1].record.mac, "BB");
    EXPECT_EQ(q.Size(), 0u);
}

TEST(ProbeEntryTest, CycleMerge)
{
    ProbeRows rows;
    std::vector<std::string> log;
    ProbeRows::Hooks hooks;
    // In the log a conflict of kind 3 belongs to a new row, 2 to a row seen again and 1 to an
    // address that is no longer checked. Row changes read 1 for added, 2 for updated and 3 for
    // removed.
    hooks.update_conflict = [&](const ProbeEntry& e, int kind) {
        log.push_back("conflict " + std::to_string(kind) + " " + e.record.address);
    };
    hooks.changed = [&](ProbeRowChange c, const ProbeEntry& e) {
        log.push_back("row " + std::to_string(int(c)) + " " + e.record.address + " #" + std::to_string(e.self));
    };
    // Both the log and the hooks are captured by reference: each call returns just its own lines,
    // and a hook set later in the test takes effect.
    auto merge = [&](std::vector<ProbeEntry> pending, int filter) {
        log.clear();
        rows.Merge(pending, filter, hooks);
        return log;
    };
    using V = std::vector<std::string>;
    const ProbeEntry a = Entry("A", "10.0.0.1"), b = Entry("B", "10.0.0.2"),
                     o = Entry("", "10.0.0.3", kDeviceOnvifProbed, "u3");
    // Row numbers follow the order of the answers, and a row is announced before its address is
    // checked.
    EXPECT_EQ(merge({a, b, o}, kProbeFilterAll),
              (V{"row 1 10.0.0.1 #1", "conflict 3 10.0.0.1", "row 1 10.0.0.2 #2", "conflict 3 10.0.0.2",
                 "row 1 10.0.0.3 #3", "conflict 3 10.0.0.3"}));
    // The MAC in the other case still finds row 2, so this is a move and not a new device.
    ProbeEntry moved = Entry("b", "10.0.0.9");
    moved.record.cloud_id = "NEWID";
    EXPECT_EQ(merge({moved, o}, kProbeFilterAll),
              (V{"conflict 1 10.0.0.1", "row 3 10.0.0.1 #1", "row 2 10.0.0.9 #2", "conflict 2 10.0.0.9",
                 "row 2 10.0.0.3 #3", "conflict 2 10.0.0.3", "conflict 1 10.0.0.2"}))
        << "the moved device's old address is no longer checked";
    ASSERT_EQ(rows.Rows().size(), 2u);
    // The number survives the move, while cloud id and address come from the new answer.
    EXPECT_EQ(rows.Find(2)->record.cloud_id, "NEWID");
    EXPECT_EQ(rows.Find(2)->record.mac, "B") << "the row keeps its own entry otherwise";
    // Row 2 is updated and checked before the filter removes it, so its address is not yet told
    // gone in this merge.
    EXPECT_EQ(merge({moved, o, a}, kProbeFilterOnvif),
              (V{"row 2 10.0.0.9 #2", "conflict 2 10.0.0.9", "row 3 10.0.0.9 #2", "row 2 10.0.0.3 #3",
                 "conflict 2 10.0.0.3"}))
        << "a K2V row goes, a new K2V answer is skipped";
    // Numbers are not used again: the device that had row 2 comes back as 4 and the one that had
    // row 1 as 5, while the ONVIF row keeps 3.
    EXPECT_EQ(merge({moved, o, a}, kProbeFilterAll),
              (V{"row 1 10.0.0.9 #4", "conflict 3 10.0.0.9", "row 2 10.0.0.3 #3", "conflict 2 10.0.0.3",
                 "row 1 10.0.0.1 #5", "conflict 3 10.0.0.1"}));
    // Three rows go, with two lines each: the conflict cleared and the row removed.
    EXPECT_EQ(merge({}, kProbeFilterAll).size(), 6u);
    EXPECT_TRUE(rows.Rows().empty());
    bool closing = true;
    hooks.closing = [&] { return closing; };
    EXPECT_TRUE(merge({a}, kProbeFilterAll).empty()) << "nothing while closing";
}

// An address checked in one merge and not in the next is told gone, also
// when the filter took the row away while its device still answers.
TEST(ProbeEntryTest, ConflictClearsWhenTheNextWindowNoLongerChecksIt)
{
    ProbeRows rows;
    std::vector<std::string> log;
    ProbeRows::Hooks hooks;
    hooks.update_conflict = [&](const ProbeEntry& e, int kind) {
        log.push_back(std::to_string(kind) + " " + e.record.address);
    };
    // The changed hook stays unset here, so the log holds conflict calls alone and the merge has
    // to manage without that hook.
    auto merge = [&](std::vector<ProbeEntry> pending, int filter) {
        log.clear();
        rows.Merge(pending, filter, hooks);
        return log;
    };
    using V = std::vector<std::string>;
    const ProbeEntry a = Entry("A", "10.0.0.1"), o = Entry("", "10.0.0.3", kDeviceOnvifProbed, "u3");
    EXPECT_EQ(merge({a, o}, kProbeFilterAll), (V{"3 10.0.0.1", "3 10.0.0.3"}));
    EXPECT_EQ(merge({a, o}, kProbeFilterOnvif), (V{"2 10.0.0.1", "2 10.0.0.3"})) << "the K2V row goes after its check";
    EXPECT_EQ(merge({a, o}, kProbeFilterOnvif), (V{"2 10.0.0.3", "1 10.0.0.1"}))
        << "the K2V answer is filtered: its address is no longer checked";
    EXPECT_EQ(merge({a, o}, kProbeFilterOnvif), (V{"2 10.0.0.3"})) << "told once";
    // The address goes twice over, with its row and by missing from this window, yet a single call
    // may come of it.
    EXPECT_EQ(merge({}, kProbeFilterK2V), (V{"1 10.0.0.3"})) << "once for a row that goes";
    EXPECT_EQ(merge({}, kProbeFilterK2V), V{});
}

TEST(ProbeEntryTest, CandidateAddresses)
{
    auto ip = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; };
    const uint32_t m24 = 0xFFFFFF00, m16 = 0xFFFF0000;
    const struct {
        const char* name;
        uint32_t first, mask, gateway;
        std::vector<uint32_t> lasts;  // the first candidates' last octets
    } cases[] = {
        {"/24 from .253, gateway .1", ip(192, 168, 1, 253), m24, ip(192, 168, 1, 1), {253, 254, 2, 3}},
        {"/24 from .253, gateway .254", ip(192, 168, 1, 253), m24, ip(192, 168, 1, 254), {253, 2, 3}},
        {"/24 from .254", ip(192, 168, 1, 254), m24, ip(192, 168, 1, 1), {254, 2, 3}},
        {"/24 from .1: the network address is passed over", ip(192, 168, 1, 1), m24, 0, {1, 2, 3}},
        {"/24 from .1, gateway .1", ip(192, 168, 1, 1), m24, ip(192, 168, 1, 1), {2, 3}},
        {"/24 from .255", ip(192, 168, 1, 255), m24, 0, {2, 3}},
        {"/16 from .1: .0 is a host", ip(172, 16, 3, 1), m16, ip(172, 16, 0, 1), {1, 0, 2, 3}},
        {"/16 from .254, gateway .254", ip(172, 16, 3, 254), m16, ip(172, 16, 3, 254), {2, 3}},
        {"/16 network address", ip(172, 16, 0, 1), m16, 0, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressCandidates a(c.first, c.mask, c.gateway);
        for (uint32_t last : c.lasts) {
            const auto next = a.Next();
            ASSERT_TRUE(next);
            // The upper three octets stay those of the first address, under /16 too.
            EXPECT_EQ(*next, (c.first & ~0xFFu) | last);
        }
    }
    AddressCandidates a(ip(10, 0, 0, 2), m24, 0);
    int tries = 0;
    // The loop ends because Next gives nothing once kMaxTries candidates have been handed out.
    while (a.Next())
        ++tries;
    EXPECT_EQ(tries, AddressCandidates::kMaxTries);
    a.ResetTries();
    EXPECT_TRUE(a.Next()) << "the next device has tries of its own";
}

TEST(ProbeEntryTest, ResultTexts)
{
    // Codes 14 to 16 share one text, and so do 21 and 22. A code without a text of its own falls
    // back to 411, whether negative, between the known ones or just past them, like 17.
    const std::pair<int, int> cases[] = {{0, 488}, {9, 432}, {14, 463}, {15, 463}, {16, 463}, {21, 459},
                                         {22, 459}, {-1, 411}, {1, 411}, {17, 411}};
    for (auto [result, text] : cases)
        EXPECT_EQ(LanScanResultTextId(result), text) << result;
}
