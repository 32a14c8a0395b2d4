// Translation of the protocol libraries' own result codes into
// DeviceResultCodes. Every adapter applies its protocol's column to each
// library result before returning it; codes a column does not list become 1.
#pragma once

#include <drsa_types.h>

#include <span>

namespace Protocol {

// One listed library code and what it becomes.
struct CodeMapping {
    int library_code;
    int result;
};

// The listed codes of a protocol (0, the negative range and the pass-through
// codes included), for tests and for documentation.
std::span<const CodeMapping> TranslationTable(int protocol_kind);

// Translates a library code of the given ProtocolKind; 1 for an unlisted
// code or an unknown protocol.
int TranslateLibraryCode(int protocol_kind, int library_code);

inline int TranslateK2V(int code) { return TranslateLibraryCode(DRSA_PROTOCOL_K2V, code); }
inline int TranslateKXP2P(int code) { return TranslateLibraryCode(DRSA_PROTOCOL_KXP2P, code); }
inline int TranslateOnvif(int code) { return TranslateLibraryCode(DRSA_PROTOCOL_ONVIF, code); }

}  // namespace Protocol
