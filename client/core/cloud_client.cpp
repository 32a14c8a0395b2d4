/*
 * Turns the settings and a language id into a cloud endpoint and hands it to a factory that makes
 * the client. The factory comes from the caller or from one process-wide slot guarded by a mutex.
 * Nothing here keeps the clients; the caller owns them.
 */
#include "cloud_client.h"

#include <mutex>

#include "app_settings.h"
#include "common_helpers.h"
#include "language.h"

namespace talvoro {

namespace {
std::mutex g_factory_mutex;
CloudClientFactory g_factory;
}  // namespace

CloudEndpoint ChooseCloudEndpoint(const AppSettings& settings, std::string_view language_id, const CloudHosts& hosts)
{
    return {GetCloudHost(settings.cloud_server, language_id, hosts), GetCloudPort(settings.cloud_server, language_id)};
}

void SetCloudClientFactory(CloudClientFactory factory)
{
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::unique_ptr<CloudClient> MakeCloudClient(const CloudEndpoint& endpoint)
{
    CloudClientFactory factory;
    {
        // The factory is copied under the lock and called after it, so a slow factory does not
        // hold up SetCloudClientFactory.
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(endpoint) : nullptr;
}

std::unique_ptr<CloudClient> NewCloudClient(const AppSettings& settings,
                                            const std::function<std::string()>& language_id,
                                            const CloudHosts& hosts, const CloudClientFactory& factory)
{
    std::string language;
    if (language_id) {
        language = language_id();
    } else if (auto current = ClientLanguage().Current()) {
        language = current->id;
    }
    const CloudEndpoint endpoint = ChooseCloudEndpoint(settings, language, hosts);
    return factory ? factory(endpoint) : MakeCloudClient(endpoint);
}

}  // namespace talvoro
