#include "protocol/result_codes.h"

namespace Protocol {
namespace {

// The codes every library passes through unchanged, and the negative range
// that K2V and ONVIF share: -2 gives 10223, each step down one more.
#define PASS_THROUGH {16010, 16010}, {16011, 16011}, {16012, 16012}, {16013, 16013}, {16014, 16014}
#define NEGATIVE_RANGE                                                                                   \
    {-2, 10223}, {-3, 10224}, {-4, 10225}, {-5, 10226}, {-6, 10227}, {-7, 10228}, {-8, 10229}, {-9, 10230}, \
        {-10, 10231}, {-11, 10232}, {-12, 10233}, {-13, 10234}, {-14, 10235}, {-15, 10236}, {-16, 10237}, \
        {-17, 10238}

constexpr CodeMapping kK2V[] = {
    {0, 0},
    {4, 10001}, {29, 10001}, {16003, 10001}, {16004, 10001}, {16006, 10001}, {16008, 10001},
    {5, 10003}, {16005, 10003},
    {13, 10004},
    {12, 10005},
    {3, 10008},
    {6, 10009},
    {10, 10100}, {11, 10100}, {30, 10100}, {31, 10100},
    {8, 10101},
    {16001, 10200}, {16002, 10200},
    {7, 10208}, {32, 10208}, {16000, 10208},
    {9, 10209},
    {17, 10210},
    {18, 10211},
    {21, 10212},
    {22, 10213},
    {23, 10214},
    {24, 10215},
    {25, 10216},
    {28, 10217},
    {26, 10218},
    NEGATIVE_RANGE,
    {14, 10251},  // a connect refused or never taken: not a lost connection nor a silent device
    {15, 10241}, {16, 10241}, {19, 10241}, {20, 10241},
    {16007, 10242},
    {27, 10243},
    {35, 10248},
    PASS_THROUGH,
};

constexpr CodeMapping kKXP2P[] = {
    {0, 0},
    {104, 10001}, {206, 10001}, {215, 10001},
    {102, 10004},
    {100, 10005}, {103, 10005},
    {106, 10007}, {211, 10007},
    {105, 10008},
    {216, 10009},
    {101, 10100},
    {214, 10208},
    {203, 10209}, {208, 10209},
    {200, 10212},
    {201, 10213},
    {202, 10216},
    {209, 10218},
    {210, 10219},
    {205, 10251},  // as K2V's 14
    {212, 10241}, {213, 10241},
    {204, 10244},
    {207, 10245},
    {218, 10246},
    {219, 10247},
    {220, 10248},
    {221, 10249},
    PASS_THROUGH,
};

// 17 is also the adapter's own login time-out and 13 its failed password
// check, so both reach callers as the device errors they stand for.
constexpr CodeMapping kOnvif[] = {
    {0, 0},
    {8, 10001}, {29, 10001}, {16003, 10001}, {16004, 10001}, {16006, 10001}, {16008, 10001},
    {5, 10003}, {16005, 10003},
    {4, 10005},
    {9, 10008},
    {6, 10009},
    {11, 10101},
    {16001, 10200}, {16002, 10200},
    {7, 10208}, {32, 10208}, {16000, 10208},
    {17, 10209},
    {18, 10211},
    {12, 10212},
    {13, 10213},
    {19, 10250},
    {20, 10252},
    {24, 10215},
    {28, 10217},
    {26, 10218},
    NEGATIVE_RANGE,
    {14, 10241}, {15, 10241}, {16, 10241},
    {1000, 10242},
    {27, 10243},
    PASS_THROUGH,
};

#undef PASS_THROUGH
#undef NEGATIVE_RANGE

}  // namespace

std::span<const CodeMapping> TranslationTable(int protocol_kind)
{
    switch (protocol_kind) {
    case DRSA_PROTOCOL_K2V:
        return kK2V;
    case DRSA_PROTOCOL_KXP2P:
        return kKXP2P;
    case DRSA_PROTOCOL_ONVIF:
        return kOnvif;
    default:
        return {};
    }
}

int TranslateLibraryCode(int protocol_kind, int library_code)
{
    for (const CodeMapping& m : TranslationTable(protocol_kind))
        if (m.library_code == library_code)
            return m.result;
    return DRSA_FAILED;
}

}  // namespace Protocol
