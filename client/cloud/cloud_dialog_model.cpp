/*
 * Turns the cookies of a cloud web page into a login record, builds that page's address, and runs
 * blocking cloud calls on threads of their own. CloudPageSession collects the cookies of the
 * page's host; Decide joins them into one text, has DecideCloudPageStep parse it into the caller's
 * record, and then waits, accepts, or aims at another server whose PageUrl is loaded next.
 * CloudAccountJobOf makes a worker job from a finished sign-up or login and wipes the record's
 * password. CloudCallGate shares a mutex-guarded state with its threads, so a report is posted
 * only while the gate is open, and a process-wide count tracks the running threads.
 */
#include "cloud_dialog_model.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <ctime>
#include <optional>
#include <thread>
#include <tuple>

#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

// Temporary copies of the record, such as the one ParseCloudPageResult works on, carry the
// password too, so the wipe sits in the destructor.
CloudPageResult::~CloudPageResult() { WipeSecret(password); }

void CloudPageResult::WipePassword() { WipeSecret(password); }

namespace {

// Well-formed UTF-8: no stray continuation bytes, no over-long forms, no
// surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // The range starts at C2 because C0 and C1 could only begin over-long forms of ASCII
            // characters.
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            // Stray continuation bytes 80 to BF, C0, C1 and F5 to FF end up here.
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is malformed; the test also keeps s[i + k]
            // in range.
            if (i + k >= s.size())
                return false;
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E4 BD A0 gives 4, then 0x13D, then 0x4F60.
            cp = (cp << 6) | (d & 0x3F);
        }
        // The lead-byte ranges alone do not catch these: E0 80 80 decodes to 0, and F4 90 80 80 to
        // 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only for
// valid UTF-8; ParseCloudPageResult checks that first.
size_t CountChars(std::string_view s)
{
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

// A fixed ASCII set does not depend on the locale, and none of its members can occur inside a
// multi-byte UTF-8 character.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the same storage, so it is good only as long as the cookie text is.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The value of the first "key=value" pair of the cookie; none when the key
// does not occur.
std::optional<std::string_view> CookieValue(std::string_view cookie, std::string_view key)
{
    while (!cookie.empty()) {
        const size_t end = cookie.find(';');
        const std::string_view pair = Trim(cookie.substr(0, end));
        cookie = end == std::string_view::npos ? std::string_view() : cookie.substr(end + 1);
        // Only the first '=' splits the pair, so "password=a=b" gives "a=b"; a pair without '=' is
        // skipped.
        const size_t eq = pair.find('=');
        // An empty value still counts as found: "status=" gives an empty view, which ReadNumber
        // turns into 0.
        if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == key)
            return Trim(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// The leading decimal number of a value (0 when none); false when it does
// not fit 32 bits.
bool ReadNumber(std::string_view value, int32_t* out)
{
    // The sign is included in the length, so "-12abc" yields "-12", and a lone sign is left for
    // the no-number test below.
    size_t digits = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    std::string_view number = value.substr(0, digits);
    // std::from_chars takes a leading minus but no plus.
    if (!number.empty() && number[0] == '+')
        number.remove_prefix(1);
    if (number.empty() || number == "-") {
        *out = 0;
        return true;
    }
    int64_t v = 0;
    // Reading into 64 bits lets the range test see 2147483648; a digit run too long even for that
    // comes back as an error in r.ec.
    const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (r.ec != std::errc() || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = int32_t(v);
    return true;
}

}  // namespace

int ParseCloudPageResult(CloudPageResult* result, std::string_view cookie)
{
    if (!result || cookie.empty())
        return kCloudCookieMissing;
    if (!ValidUtf8(cookie))
        return kCloudCookieRefused;
    // The fields are filled in a copy, and *result changes only by the swap at the end, so a
    // refusal halfway leaves nothing half written. A field whose key is absent keeps the value
    // copied here.
    CloudPageResult read = *result;
    const std::pair<const char*, int32_t*> numbers[] = {
        {"opttype", &read.opttype}, {"status", &read.status}, {"current_page", &read.current_page},
        {"user_id", &read.user_id}};
    for (const auto& [key, field] : numbers)
        if (auto v = CookieValue(cookie, key))
            if (!ReadNumber(*v, field))
                return kCloudCookieRefused;
    const std::tuple<const char*, std::string*, size_t> texts[] = {
        {"username", &read.username, kCloudPageUserChars}, {"password", &read.password, kCloudPagePasswordChars}};
    for (const auto& [key, field, limit] : texts)
        if (auto v = CookieValue(cookie, key)) {
            // Outer blanks are already trimmed, so the loop finds the first inner one: "ab cd"
            // becomes "ab".
            std::string_view text = *v;
            size_t blank = 0;
            while (blank < text.size() && !IsBlank(text[blank]))
                ++blank;
            text = text.substr(0, blank);
            // The limit is applied after the cut at the blank. A longer text is refused rather
            // than shortened, since a shortened name or password would be a different one.
            if (CountChars(text) > limit)
                return kCloudCookieRefused;
            // assign may move to a new buffer or overwrite just part of the old one, so the old
            // text is wiped beforehand.
            WipeSecret(*field);
            field->assign(text);
        }
    // The type has no move operations, so std::swap works through a temporary copy; that copy and
    // read, which now holds the old record, wipe their passwords when destroyed.
    std::swap(*result, read);
    return kCloudCookieRead;
}

// The path has no leading slash; CloudPageUrl puts one in front.
std::string CloudPagePath(int mode)
{
    switch (mode) {
    case kCloudPageSignUp: return "k2v/client/signup.html";
    case kCloudPageChange: return "k2v/client/modify.html";
    case kCloudPageRemind: return "k2v/client/remind.html";
    default: return "k2v/client/login.html";
    }
}

std::string CloudPageLanguage(std::string_view language_id)
{
    return platform::IEquals(language_id, "0804") ? "zh_cn" : "en_us";
}

int CloudPageServerId(int cloud_server, std::string_view language_id)
{
    if (cloud_server != 0)
        return cloud_server;
    return platform::IEquals(language_id, "0804") ? 1 : 2;
}

std::string CloudPageUrl(int mode, const CloudEndpoint& endpoint, std::string_view scheme, int cloud_server,
                         std::string_view language_id, int64_t now_seconds, std::string_view account)
{
    // Only an explicit "http" in [Cloud] drops TLS.
    std::string url = scheme == "http" ? "http" : "https";
    url += "://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/" + CloudPagePath(mode);
    url += "?langId=" + CloudPageLanguage(language_id);
    url += "&ServerId=" + std::to_string(CloudPageServerId(cloud_server, language_id));
    url += "&dunsorimevoto=" + std::to_string(now_seconds);
    // The account is free text and is therefore percent-encoded: "a&b" becomes "a%26b" and cannot
    // start a parameter of its own.
    if (mode == kCloudPageChange)
        url += "&username=" + CloudUrlEncode(account);
    return url;
}

bool CookieFromPageHost(std::string_view domain, std::string_view page_host)
{
    if (!domain.empty() && domain.front() == '.')
        domain.remove_prefix(1);
    return !domain.empty() && platform::IEquals(domain, page_host);
}

CloudPageStep DecideCloudPageStep(CloudPageResult* result, std::string_view cookie)
{
    CloudPageStep step;
    // A successful parse changes *result even if the step is then ignored, so values from an
    // earlier burst stay in the record until a later cookie replaces them.
    if (!result || ParseCloudPageResult(result, cookie) != kCloudCookieRead)
        return step;
    if (result->opttype == kCloudOpServerSwitch) {
        step.kind = CloudPageStep::kSwitchServer;
        // For a switch, status carries the server number, and only its low byte counts: 257 gives
        // 1.
        step.cloud_server = result->status & 0xFF;
        step.next_mode = result->current_page;
        // Without this reset, a later cookie text lacking opttype would find the old value in the
        // record and switch again.
        result->opttype = kCloudOpNone;
        result->status = 0;
    } else if (result->opttype >= kCloudOpSignedUp && result->opttype <= kCloudOpReminded) {
        // status is not looked at here, so a failed operation finishes the dialog too;
        // CloudAccountJobOf makes a job only for status 0.
        step.kind = CloudPageStep::kFinish;
    }
    return step;
}

// result is kept as a plain pointer and must outlive the session. When it is null, Decide keeps
// answering kWait.
CloudPageSession::CloudPageSession(Env env, CloudPageResult* result, int mode)
    : env_(std::move(env)), result_(result), mode_(mode)
{
    Aim();
}

// Fixes the endpoint and the host that AddCookie compares with. A changed setting therefore moves
// the session to another host only at the next Aim.
void CloudPageSession::Aim()
{
    const AppSettings s = env_.settings ? env_.settings() : AppSettings{};
    const std::string language = env_.language_id ? env_.language_id() : std::string();
    endpoint_ = env_.endpoint ? env_.endpoint(s.cloud_server, language) : ChooseCloudEndpoint(s, language, env_.hosts);
    host_ = endpoint_.host;
}

// Host and port come from the last Aim, while the server number, language and time are read anew
// on each call.
std::string CloudPageSession::PageUrl() const
{
    const AppSettings s = env_.settings ? env_.settings() : AppSettings{};
    const std::string language = env_.language_id ? env_.language_id() : std::string();
    const int64_t now = env_.now ? env_.now() : int64_t(std::time(nullptr));
    return CloudPageUrl(mode_, endpoint_, env_.scheme, s.cloud_server, language, now,
                        result_ ? std::string_view(result_->username) : std::string_view());
}

bool CloudPageSession::AddCookie(std::string_view domain, std::string_view name, std::string_view value)
{
    if (!CookieFromPageHost(domain, host_) || name.empty())
        return false;
    // A repeated name replaces its value in place. Appending it would hide the new value, because
    // CookieValue takes the first match.
    for (auto& [n, v] : cookies_)
        if (n == name) {
            WipeSecret(v);
            v = value;
            return true;
        }
    cookies_.emplace_back(name, value);
    return true;
}

void CloudPageSession::RemoveCookie(std::string_view domain, std::string_view name)
{
    if (!CookieFromPageHost(domain, host_))
        return;
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it)
        if (it->first == name) {
            WipeSecret(it->second);
            // erase invalidates the iterator, so the loop must end here.
            cookies_.erase(it);
            return;
        }
}

std::string CloudPageSession::CookieText() const
{
    // The text is one more copy of any password cookie; Decide wipes its own after use.
    std::string text;
    for (const auto& [n, v] : cookies_) {
        if (!text.empty())
            text += "; ";
        text += n + "=" + v;
    }
    return text;
}

CloudPageSession::Action CloudPageSession::Decide()
{
    std::string text = CookieText();
    const CloudPageStep step = DecideCloudPageStep(result_, text);
    // Wiped before the outcome is tested, so each return path is covered; step holds numbers only,
    // nothing that points into text.
    WipeSecret(text);
    // The cookies are kept while waiting, so a burst arriving in two parts is judged as a whole at
    // the next call.
    if (step.kind == CloudPageStep::kIgnore)
        return kWait;
    for (auto& c : cookies_)
        WipeSecret(c.second);
    // If the switch cookies stayed, the next Decide would read them as another switch.
    cookies_.clear();
    if (step.kind == CloudPageStep::kFinish)
        return kAccept;
    // Must come before Aim, which reads the setting back through env_.settings.
    if (env_.save_server)
        env_.save_server(step.cloud_server);
    // The page number is taken unchecked; CloudPagePath shows the login page for a value outside 1
    // to 4.
    mode_ = step.next_mode;
    Aim();
    return kLoad;
}

int CloudServerChoice(const AppSettings& settings, std::string_view language_id, const CloudHosts& hosts)
{
    // Only the host is compared, not the port.
    return ChooseCloudEndpoint(settings, language_id, hosts).host == hosts.first ? 1 : 2;
}

std::vector<CloudServerMenuEntry> CloudServerMenu(int choice)
{
    // Exactly one entry is checked: a choice other than 2, even 0, checks the China entry.
    return {{kCloudMenuChina, choice != 2}, {kCloudMenuInternational, choice == 2}};
}

int CloudServerOfCommand(int command)
{
    if (command == kCloudMenuChina)
        return 1;
    if (command == kCloudMenuInternational)
        return 2;
    return 0;
}

int CloudLoginCheck(std::string_view account) { return account.empty() ? kAppEmptyUserName : 0; }

std::string CutToChars(std::string_view text, size_t chars) { return std::string(platform::Utf8PrefixChars(text, chars)); }

std::vector<std::string> CloudAccountInfoFields(const std::string& account, const std::string& host,
                                                const CloudAccountInfo& info)
{
    // Position alone ties a value to its label, so reordering this list would show values under
    // the wrong labels.
    return {account,
            info.mobile,
            info.email,
            host,
            info.country,
            std::to_string(info.login_count),
            info.last_login_time,
            info.update_time,
            info.creation_time};
}

// ---- CloudCallGate ----

namespace {
// Shared by the gates of the whole process and kept apart from Shared::mutex, so a thread can sign
// off after its gate is gone.
std::mutex g_running_mutex;
std::condition_variable g_running_done;
int g_running = 0;
}  // namespace

// Owned jointly by the gate and its running threads, so a thread that outlives the gate still
// finds valid memory and sees closed set.
struct CloudCallGate::Shared {
    // Held while posting, so Close waits only for a post in progress.
    std::mutex mutex;
    bool closed = false;
    Poster post;
};

CloudCallGate::CloudCallGate(Poster post) : shared_(std::make_shared<Shared>())
{
    shared_->post = std::move(post);
}

CloudCallGate::~CloudCallGate() { Close(); }

void CloudCallGate::Close()
{
    // Close must not be called from inside post, which runs with this mutex held, as std::mutex is
    // not recursive. A second call, such as the destructor's after an explicit one, changes
    // nothing.
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->post = nullptr;
}

bool CloudCallGate::Closed() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

void CloudCallGate::Run(std::function<int()> work, std::function<void(int)> report)
{
    {
        // Counted before the thread starts, so a WaitAllDone right after Run cannot see 0 too
        // early.
        std::lock_guard lock(g_running_mutex);
        ++g_running;
    }
    // Detached: a closed owner does not wait for the call; the thread holds
    // only the shared state and its own copies.
    std::thread([shared = shared_, work = std::move(work), report = std::move(report)]() mutable {
        // Runs with no mutex held, so a slow call blocks neither Close nor other gates. work must
        // not throw: an exception leaving a thread's function ends the process.
        const int result = work();
        work = nullptr;
        {
            // Test and post share one lock; otherwise Close could return between them and the
            // owner would get a report after closing.
            std::lock_guard lock(shared->mutex);
            if (!shared->closed && shared->post)
                shared->post([report = std::move(report), result] { report(result); });
        }
        // The thread gives up its captures before the count drops, so once WaitAllDone returns
        // true no finished thread holds them.
        report = nullptr;
        shared.reset();
        std::lock_guard lock(g_running_mutex);
        --g_running;
        g_running_done.notify_all();
    }).detach();
}

int CloudCallGate::Running()
{
    std::lock_guard lock(g_running_mutex);
    return g_running;
}

bool CloudCallGate::WaitAllDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_running_mutex);
    // Returns at once when nothing is running, and false when the time runs out first.
    return g_running_done.wait_for(lock, timeout, [] { return g_running == 0; });
}

std::unique_ptr<CloudAccountJob> CloudAccountJobOf(int dialog_result, CloudPageResult& result,
                                                   std::function<int(const std::string&, const std::string&,
                                                                     int32_t*, bool)> add_cloud_user)
{
    std::unique_ptr<CloudAccountJob> job;
    if (dialog_result == 1 && result.status == 0 &&
        (result.opttype == kCloudOpSignedUp || result.opttype == kCloudOpLoggedIn)) {
        job = std::make_unique<CloudAccountJob>();
        job->opttype = result.opttype;
        job->status = result.status;
        job->username = result.username;
        job->password = result.password;
        job->add_cloud_user = std::move(add_cloud_user);
    }
    // Has to follow the copy into the job above.
    result.WipePassword();
    return job;
}

CloudLoginCall SeamCloudLogin()
{
    // Each call makes its own client and the lambda captures nothing, so calls on different
    // threads share no state through it.
    return [](const CloudEndpoint& endpoint, const std::string& account, const std::string& password) {
        std::unique_ptr<CloudClient> client = MakeCloudClient(endpoint);
        if (!client)
            return int(kAppParameterError);
        client->SetAccount(account, &password);
        return client->Login();
    };
}

CloudFindCall RequestCloudFind(CloudServiceSettings service, HttpOptions http)
{
    return [service = std::move(service), http](const CloudEndpoint& endpoint, const std::string& account,
                                                 CloudAccountInfo* info) {
        CloudRequest request(endpoint.host, endpoint.port, service, http);
        // No password is needed: FindTerminal sends just the app key and the account.
        request.SetAccount(account, nullptr);
        return request.FindTerminal(info);
    };
}

}  // namespace talvoro
