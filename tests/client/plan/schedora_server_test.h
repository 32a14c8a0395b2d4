// The in-process recording server as the client's Schedora calls reach it.
#pragma once

#include <algorithm>
#include <string>

#include "schedora_client.h"
#include "server_fixture.h"

namespace client_test {

class SchedoraServerTest : public cantorel_test::ServerFixture {
protected:
    talvoro::SchedoraEndpoint Endpoint() const
    {
        talvoro::SchedoraEndpoint e;
        e.port = port_;
        return e;
    }
    // Adds a strategy of that name and returns its id (0 on failure).
    uint64_t AddStrategy(const std::string& name)
    {
        if (talvoro::SchedoraAddStrategy(Endpoint(), schedora::StrategyRow{0, 0, 1, name}) != 0)
            return 0;
        std::optional<std::vector<schedora::StrategyRow>> list;
        if (talvoro::SchedoraListStrategies(Endpoint(), list) != 0 || !list)
            return 0;
        const auto s = std::find_if(list->begin(), list->end(),
                                    [&](const schedora::StrategyRow& r) { return r.StrategyName == name; });
        return s == list->end() ? 0 : s->UniqueId;
    }
};

}  // namespace client_test
