// The cloud dialogs' decisions, without widgets: the record the login
// dialogs fill for the device page (CloudPageResult), the reading of the
// cloud page's result cookie, the page address, the server menu, the
// account details' fields, and CloudCallGate, which runs a dialog's
// blocking cloud call off the GUI thread.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_settings.h"
#include "cloud_client.h"
#include "cloud_request.h"
#include "device_workers.h"

namespace talvoro {

// Limits in characters of the record's texts (their fields less the
// terminator).
inline constexpr size_t kCloudPageUserChars = 259;
inline constexpr size_t kCloudPagePasswordChars = 99;
// The native login's edit limits.
inline constexpr int kCloudLoginAccountChars = 199;
inline constexpr int kCloudLoginPasswordChars = 63;

// Which page the web-page dialog shows; also the values of current_page.
enum CloudPageMode : int {
    kCloudPageSignUp = 1,
    kCloudPageLogin = 2,
    kCloudPageChange = 3,
    kCloudPageRemind = 4,
};

// The operation a page finished (opttype).
enum CloudPageOp : int {
    kCloudOpNone = -1,
    kCloudOpSignedUp = 1,
    kCloudOpLoggedIn = 2,
    kCloudOpChanged = 3,
    kCloudOpReminded = 4,
    kCloudOpServerSwitch = 5,
};

// What a login dialog leaves for its caller. The password is wiped when
// the record goes, and by Wipe once the cloud account worker has it.
struct CloudPageResult {
    int32_t opttype = kCloudOpNone;
    int32_t status = 0;  // 0 success; for a server switch the new server
    int32_t user_id = 0;
    int32_t current_page = 0;  // for a server switch the page to show next
    std::string username;  // UTF-8, at most kCloudPageUserChars characters
    std::string password;  // UTF-8, at most kCloudPagePasswordChars characters

    CloudPageResult() = default;
    CloudPageResult(const CloudPageResult&) = default;
    CloudPageResult& operator=(const CloudPageResult&) = default;
    ~CloudPageResult();
    void WipePassword();
};

enum CloudCookieParse : int {
    kCloudCookieRead = 0,
    kCloudCookieMissing = 1,  // no record or no text
    kCloudCookieRefused = 2,  // malformed: the record is left as it was
};

// Fills the record from the page's cookie text ("name=value; name=value"):
// opttype, status, current_page and user_id as decimal numbers (0 when no
// number follows the "="), username and password as texts up to their
// first blank. The first pair of each key counts; a key that does not occur
// leaves its field alone; other pairs are ignored. The cookie is refused
// whole, the record left as it was, when it is not UTF-8, a number does not
// fit 32 bits or a text is longer than its field.
int ParseCloudPageResult(CloudPageResult* result, std::string_view cookie);

// The page of a mode: sign-up, change, reminder, else the login page.
std::string CloudPagePath(int mode);
// The language's name in the page address: "zh_cn" for 0804, else "en_us".
std::string CloudPageLanguage(std::string_view language_id);
// The server number a page is told: cloud_server when set, else by the
// language (1 for 0804, else 2).
int CloudPageServerId(int cloud_server, std::string_view language_id);

// The address of the page of a mode on the chosen server, over the
// service's scheme (https unless [Cloud] says http). The change page gets
// the account.
std::string CloudPageUrl(int mode, const CloudEndpoint& endpoint, std::string_view scheme, int cloud_server,
                         std::string_view language_id, int64_t now_seconds, std::string_view account);

// Whether a cookie set for domain (as the cookie store reports it, perhaps
// with a leading dot) belongs to the page's own host.
bool CookieFromPageHost(std::string_view domain, std::string_view page_host);

// What the web-page dialog does with one cookie text.
struct CloudPageStep {
    enum Kind { kIgnore, kSwitchServer, kFinish } kind = kIgnore;
    int next_mode = 0;  // kSwitchServer: the page to load
    int cloud_server = 0;  // kSwitchServer: the new setting
};
// A server switch sets cloud_server to the low byte of status, the mode to
// current_page, and resets opttype to -1 and status to 0; opttype 1 to 4
// finish the dialog; anything else (or a refused cookie) is ignored.
CloudPageStep DecideCloudPageStep(CloudPageResult* result, std::string_view cookie);

// The web-page dialog without its browser: the page of the current mode,
// the cookies the page set on its own host, and what they mean once a
// burst of them has arrived (the browser reports cookies one at a time; the
// dialog calls Decide after a short quiet spell).
class CloudPageSession {
public:
    struct Env {
        std::function<AppSettings()> settings;  // null: defaults
        std::function<void(int cloud_server)> save_server;  // writes cloud_server (WriteSettings)
        std::function<std::string()> language_id;
        // The server of a cloud_server value; null: ChooseCloudEndpoint over hosts.
        std::function<CloudEndpoint(int cloud_server, const std::string& language_id)> endpoint;
        CloudHosts hosts;
        std::string scheme = "https";
        std::function<int64_t()> now;  // seconds since 1970; null: the system clock
    };
    enum Action { kWait, kLoad, kAccept };

    // mode: kCloudPageChange with result->username as the account; any
    // other value than 1 to 4 shows the login page.
    CloudPageSession(Env env, CloudPageResult* result, int mode);

    int Mode() const { return mode_; }
    // The address to load now, and its host (the only one whose cookies count).
    std::string PageUrl() const;
    const std::string& PageHost() const { return host_; }

    // A cookie the browser stored; false (and nothing kept) for another host.
    bool AddCookie(std::string_view domain, std::string_view name, std::string_view value);
    void RemoveCookie(std::string_view domain, std::string_view name);
    // The page's cookie text ("a=1; b=2") as it stands.
    std::string CookieText() const;
    // What the cookies mean: kLoad after a server switch (the setting
    // written, the mode changed, the cookies forgotten: load PageUrl),
    // kAccept for a finished operation (end with OK), else kWait.
    Action Decide();

private:
    void Aim();

    Env env_;
    CloudPageResult* result_;
    int mode_;
    CloudEndpoint endpoint_;
    std::string host_;
    std::vector<std::pair<std::string, std::string>> cookies_;
};

// The native login's server choice: 1 when the selection gives the China
// region's host, else 2.
int CloudServerChoice(const AppSettings& settings, std::string_view language_id, const CloudHosts& hosts);

// The server menu's commands.
inline constexpr int kCloudMenuInternational = 32856;
inline constexpr int kCloudMenuChina = 32857;
struct CloudServerMenuEntry {
    int command = 0;  // also its text id
    bool checked = false;
};
std::vector<CloudServerMenuEntry> CloudServerMenu(int choice);
// The choice of a command; 0 for another command.
int CloudServerOfCommand(int command);

// The native login's check before a request: -56 for an empty account.
int CloudLoginCheck(std::string_view account);
// Text cut to at most chars characters, on a character boundary.
std::string CutToChars(std::string_view text, size_t chars);

// The account details' nine values in label order (1381 to 1389).
std::vector<std::string> CloudAccountInfoFields(const std::string& account, const std::string& host,
                                                const CloudAccountInfo& info);

// One blocking cloud call each on a thread of its own, whose report
// reaches its owner only while the owner is open. post hands the report
// to the owner's thread (a GuiCallQueue); Close (the owner's destructor)
// stops further posts and waits only for a post in progress, never for
// the call: the thread ends by itself once its call returns (within the
// HTTP time-outs). What the call works on is its own copy.
class CloudCallGate {
public:
    using Poster = std::function<void(std::function<void()>)>;

    explicit CloudCallGate(Poster post);
    ~CloudCallGate();
    CloudCallGate(const CloudCallGate&) = delete;
    CloudCallGate& operator=(const CloudCallGate&) = delete;

    // work runs on a new thread; report(result) is posted when it returns
    // and the gate is still open.
    void Run(std::function<int()> work, std::function<void(int)> report);
    void Close();
    bool Closed() const;

    // Calls of every gate still running (the process's count), and a wait
    // for none to be left (tests).
    static int Running();
    static bool WaitAllDone(std::chrono::milliseconds timeout);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// What the device page does after a login dialog: the cloud account
// worker's job when the dialog ended with OK (1), status 0 and a finished
// sign-up or login; else none. Either way the record's password is wiped:
// the job holds the only copy.
std::unique_ptr<CloudAccountJob> CloudAccountJobOf(int dialog_result, CloudPageResult& result,
                                                   std::function<int(const std::string&, const std::string&,
                                                                     int32_t*, bool)> add_cloud_user);

// The blocking calls the dialogs make, for the endpoint of a server
// choice: the login (through the client core's cloud seam in the
// program), and the account's details (CloudRequest).
using CloudLoginCall = std::function<int(const CloudEndpoint& endpoint, const std::string& account,
                                         const std::string& password)>;
using CloudFindCall = std::function<int(const CloudEndpoint& endpoint, const std::string& account,
                                        CloudAccountInfo* info)>;
// Login over MakeCloudClient (-23 without a factory).
CloudLoginCall SeamCloudLogin();
// FindTerminal over CloudRequest with the service's settings.
CloudFindCall RequestCloudFind(CloudServiceSettings service, HttpOptions http = {});

}  // namespace talvoro
