// The protocol table: the three protocol adapters indexed by ProtocolKind
// (0 K2V, 1 KXP2P, 2 ONVIF) and the state of each (0 before start-up,
// 2 started, 1 its Start failed).
#pragma once

#include "protocol/protocol_base.h"

#include <array>
#include <atomic>
#include <memory>

namespace DRSA_ApplicationLayer {

class CProtocolTable {
public:
    static constexpr int kCount = 3;
    enum : int { kNotStarted = 0, kStartFailed = 1, kStarted = 2 };

    CProtocolTable();  // the default adapter of each ProtocolKind

    // Replaces an adapter; only while the library is not started (the
    // service checks). 10001 for an index outside 0..2.
    int Set(int index, std::unique_ptr<Protocol::CProtocolBase> adapter);

    // 0 when the adapter is started, 1 when not, 10001 outside 0..2.
    int Check(int index) const;
    // The adapter of a ProtocolKind, or null.
    Protocol::CProtocolBase* Lookup(int index) const;
    // Check and lookup as every session operation does them: the adapter,
    // or null with *code 10207 (not started, or index outside 0..2) or
    // 10006 (no adapter).
    Protocol::CProtocolBase* Resolve(int index, int* code) const;

    // Start of each adapter in index order; a failing one is only marked.
    void StartAll();
    // Stop of each adapter in index order; the states stay as they are.
    void StopAll();
    int State(int index) const;

private:
    std::array<std::unique_ptr<Protocol::CProtocolBase>, kCount> adapters_;
    std::array<std::atomic<int>, kCount> state_{};
};

}  // namespace DRSA_ApplicationLayer
