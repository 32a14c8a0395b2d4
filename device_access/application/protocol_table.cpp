/*
 * Owns one adapter per protocol kind and remembers whether each one started. Resolve hands out an
 * adapter only after StartAll has marked it started.
 */
#include "application/protocol_table.h"

namespace DRSA_ApplicationLayer {

CProtocolTable::CProtocolTable()
{
    for (int i = 0; i < kCount; ++i) {
        adapters_[i] = Protocol::CreateProtocolAdapter(i);
        state_[i] = kNotStarted;
    }
}

int CProtocolTable::Set(int index, std::unique_ptr<Protocol::CProtocolBase> adapter)
{
    if (index < 0 || index >= kCount)
        return DRSA_ERR_BAD_ARGUMENT;
    adapters_[index] = std::move(adapter);
    // A replaced adapter has to go through StartAll before Resolve returns it.
    state_[index] = kNotStarted;
    return DRSA_OK;
}

int CProtocolTable::Check(int index) const
{
    if (index < 0 || index >= kCount)
        return DRSA_ERR_BAD_ARGUMENT;
    return state_[index] == kStarted ? 0 : 1;
}

Protocol::CProtocolBase* CProtocolTable::Lookup(int index) const
{
    if (index < 0 || index >= kCount)
        return nullptr;
    return adapters_[index].get();
}

Protocol::CProtocolBase* CProtocolTable::Resolve(int index, int* code) const
{
    // Both failures of Check, not started and out of range, become the same code here: index -1
    // gives DRSA_ERR_PROTOCOL_NOT_STARTED, not DRSA_ERR_BAD_ARGUMENT.
    if (Check(index) != 0) {
        *code = DRSA_ERR_PROTOCOL_NOT_STARTED;
        return nullptr;
    }
    Protocol::CProtocolBase* adapter = Lookup(index);
    *code = adapter ? DRSA_OK : DRSA_ERR_NO_PROTOCOL;
    return adapter;
}

void CProtocolTable::StartAll()
{
    for (int i = 0; i < kCount; ++i)
        state_[i] = adapters_[i] && adapters_[i]->Start() == 0 ? kStarted : kStartFailed;
}

void CProtocolTable::StopAll()
{
    for (auto& adapter : adapters_)
        if (adapter)
            adapter->Stop();
}

int CProtocolTable::State(int index) const { return index < 0 || index >= kCount ? -1 : state_[index].load(); }

}  // namespace DRSA_ApplicationLayer
