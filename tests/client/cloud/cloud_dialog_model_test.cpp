// The cloud dialogs' decisions: the result cookie (bounded, refused whole
// when malformed), the page address (https by default), the page steps,
// the server menu, and the call gate's lifetime rules.
#include "cloud_dialog_model.h"

#include <gtest/gtest.h>

#include "call_latch.h"
#include "text_ids.h"

using namespace talvoro;

namespace {

// Each field starts at a value the parser would not give it by default, so a row can tell a field
// left alone from one written. With "status=-2" only status moves: opttype stays -1, user_id 5 and
// password "oldpw".
CloudPageResult Preset()
{
    CloudPageResult r;
    r.opttype = -1;
    r.status = 1;
    r.user_id = 5;
    r.current_page = 2;
    r.username = "old";
    r.password = "oldpw";
    return r;
}

// Rows are filled by position. After the cookie comes the expected return code, then the whole
// record as it must stand afterwards, so a row repeats Preset's values for every field its cookie
// does not change.
struct CookieCase {
    const char* name;
    std::string cookie;
    int parse;
    int32_t opttype, status, user_id, current_page;
    std::string username, password;
};

TEST(CloudPageResultTest, CookieTable)
{
    // Both texts are built from the limits themselves and are exactly as long as allowed. The
    // refused rows add one more letter to them.
    const std::string long_user(kCloudPageUserChars, 'u');
    const std::string long_pw(kCloudPagePasswordChars, 'p');
    // 259 characters of two bytes each: within the limit in characters.
    std::string wide_user;
    // The result has twice as many bytes as characters, so a limit measured with size() would fail
    // the row that counts characters.
    for (size_t i = 0; i < kCloudPageUserChars; ++i)
        wide_user += "\xC3\xA9";
    // The code is 0 for a cookie that was read, 1 for an empty one and 2 for a refused one.
    // Refused rows mostly put a good opttype=2 before the bad part and still expect -1, so nothing
    // may reach the record until the whole cookie has passed. The number 4294967297 is 2^32 + 1,
    // which cut to 32 bits would pass as user 1. The bytes ED A0 80 encode a UTF-16 surrogate and
    // C0 AF is a two-byte form of "/", both invalid in UTF-8.
    const CookieCase cases[] = {
        {"whole", "opttype=2; status=0; user_id=77; current_page=2; username=bob; password=s3cret", 0, 2, 0, 77, 2,
         "bob", "s3cret"},
        {"no opttype leaves it", "status=0; username=amy", 0, -1, 0, 5, 2, "amy", "oldpw"},
        {"username stops at a blank", "opttype=2; username=bob smith; password=x", 0, 2, 1, 5, 2, "bob", "x"},
        {"no number gives 0", "opttype=; status=abc", 0, 0, 0, 5, 2, "old", "oldpw"},
        {"number then text", "opttype=4xyz", 0, 4, 1, 5, 2, "old", "oldpw"},
        {"negative", "status=-2", 0, -1, -2, 5, 2, "old", "oldpw"},
        {"first pair counts", "opttype=3; opttype=5; username=a; username=b", 0, 3, 1, 5, 2, "a", "oldpw"},
        {"key must be whole", "xopttype=3; my_username=eve; status_x=9", 0, -1, 1, 5, 2, "old", "oldpw"},
        {"unknown keys and bare words ignored", "theme=dark; flag; opttype=1", 0, 1, 1, 5, 2, "old", "oldpw"},
        {"texts at their limits", "username=" + long_user + "; password=" + long_pw, 0, -1, 1, 5, 2, long_user,
         long_pw},
        {"limit counts characters", "username=" + wide_user, 0, -1, 1, 5, 2, wide_user, "oldpw"},
        {"over-long user refused", "opttype=2; username=" + long_user + "u", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"over-long password refused", "opttype=2; password=" + long_pw + "p", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"number past 32 bits refused", "opttype=2; user_id=4294967297", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"huge number refused", "opttype=99999999999999999999999", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"not UTF-8 refused", "opttype=2; username=b\xFFob", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"surrogate refused", "opttype=2; username=\xED\xA0\x80", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"overlong form refused", "opttype=2; username=\xC0\xAF", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"cut sequence refused", "opttype=2; username=ab\xE2\x82", 2, -1, 1, 5, 2, "old", "oldpw"},
        {"empty", "", 1, -1, 1, 5, 2, "old", "oldpw"},
    };
    for (const CookieCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row keeps one cookie's fields from showing up in the next row's
        // checks.
        CloudPageResult r = Preset();
        EXPECT_EQ(ParseCloudPageResult(&r, c.cookie), c.parse);
        EXPECT_EQ(r.opttype, c.opttype);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.user_id, c.user_id);
        EXPECT_EQ(r.current_page, c.current_page);
        EXPECT_EQ(r.username, c.username);
        EXPECT_EQ(r.password, c.password);
    }
    // Without a record the answer is the code for an empty cookie, even though this cookie is well
    // formed.
    EXPECT_EQ(ParseCloudPageResult(nullptr, "opttype=2"), 1);
}

TEST(CloudPageResultTest, WipePasswordClearsIt)
{
    CloudPageResult r;
    r.password = "s3cret";
    r.WipePassword();
    EXPECT_TRUE(r.password.empty());
}

TEST(CloudPageUrlTest, AddressTable)
{
    // The order matters: the first host belongs to server 1 (port 8080 in the addresses below),
    // the second to server 2 (port 8090).
    const CloudHosts hosts{"cn.example", "intl.example"};
    AppSettings s;
    // A cloud_server of 0 leaves the choice to the language: 0804 leads to server 1 and 0409 to
    // server 2. Modes 1 to 4 open signup, login, modify and remind, and mode 0 falls back to
    // login. An empty or unknown scheme becomes https; only "http" itself gives http.
    struct Case {
        const char* name;
        int cloud_server;
        const char* language;
        int mode;
        const char* scheme;
        const char* account;
        std::string url;
    } cases[] = {
        {"China by language", 0, "0804", 2, "https", "",
         "https://cn.example:8080/k2v/client/login.html?langId=zh_cn&ServerId=1&dunsorimevoto=1700000000"},
        {"international by language", 0, "0409", 2, "https", "",
         "https://intl.example:8090/k2v/client/login.html?langId=en_us&ServerId=2&dunsorimevoto=1700000000"},
        {"setting wins over language", 2, "0804", 1, "https", "",
         "https://intl.example:8090/k2v/client/signup.html?langId=zh_cn&ServerId=2&dunsorimevoto=1700000000"},
        {"change page carries the account", 1, "0409", 3, "https", "bob smith",
         "https://cn.example:8080/k2v/client/modify.html?langId=en_us&ServerId=1&dunsorimevoto=1700000000"
         "&username=bob%20smith"},
        {"reminder", 1, "0409", 4, "", "",
         "https://cn.example:8080/k2v/client/remind.html?langId=en_us&ServerId=1&dunsorimevoto=1700000000"},
        {"other modes log in", 1, "0409", 0, "ftp", "",
         "https://cn.example:8080/k2v/client/login.html?langId=en_us&ServerId=1&dunsorimevoto=1700000000"},
        {"http only when set", 1, "0409", 2, "http", "",
         "http://cn.example:8080/k2v/client/login.html?langId=en_us&ServerId=1&dunsorimevoto=1700000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.cloud_server = uint8_t(c.cloud_server);
        // The endpoint settles host and port first. The stored setting is then passed on as it is,
        // even when 0, yet the first row expects ServerId=1, so the address must carry the server
        // that was chosen and not the stored 0.
        const CloudEndpoint e = ChooseCloudEndpoint(s, c.language, hosts);
        EXPECT_EQ(CloudPageUrl(c.mode, e, c.scheme, c.cloud_server, c.language, 1700000000, c.account), c.url);
    }
}

TEST(CloudPageStepTest, StepsOfCookies)
{
    // The same record serves both switches. The first step sets opttype and status back to -1 and
    // 0, so the second cookie is judged without leftovers. Its status 258 is 256 + 2, hence server
    // 2.
    CloudPageResult r;
    // A server switch: the setting, the next page, the record reset.
    CloudPageStep step = DecideCloudPageStep(&r, "opttype=5; status=2; current_page=1");
    EXPECT_EQ(step.kind, CloudPageStep::kSwitchServer);
    EXPECT_EQ(step.cloud_server, 2);
    // The next page comes from current_page in the cookie, as the server comes from its status.
    EXPECT_EQ(step.next_mode, 1);
    EXPECT_EQ(r.opttype, -1);
    EXPECT_EQ(r.status, 0);
    // The low byte of the status only.
    EXPECT_EQ(DecideCloudPageStep(&r, "opttype=5; status=258").cloud_server, 2);

    // Opttypes 1 to 4 end the page, each tried on a new record so that no earlier result can help.
    for (int op = 1; op <= 4; ++op) {
        CloudPageResult f;
        EXPECT_EQ(DecideCloudPageStep(&f, "opttype=" + std::to_string(op) + "; status=0").kind,
                  CloudPageStep::kFinish);
    }
    // Nothing happens for an empty cookie, one without opttype, an opttype outside 1 to 5, or a
    // cookie refused as a whole: the last one has a valid opttype=2 but a user name that is not
    // UTF-8.
    for (const char* ignored : {"", "status=0", "opttype=6", "opttype=0", "opttype=2; username=\xFF"}) {
        SCOPED_TRACE(ignored);
        CloudPageResult f;
        EXPECT_EQ(DecideCloudPageStep(&f, ignored).kind, CloudPageStep::kIgnore);
    }
    EXPECT_EQ(DecideCloudPageStep(nullptr, "opttype=2").kind, CloudPageStep::kIgnore);
}

TEST(CloudPageStepTest, CookieHost)
{
    EXPECT_TRUE(CookieFromPageHost("127.0.0.1", "127.0.0.1"));
    // A leading dot and the case of letters do not count in the comparison.
    EXPECT_TRUE(CookieFromPageHost(".Cloud.Example", "cloud.example"));
    EXPECT_FALSE(CookieFromPageHost("other.example", "cloud.example"));
    // A parent domain is not enough, though browsers let a cookie be set for one: the rest of the
    // name has to match in full.
    EXPECT_FALSE(CookieFromPageHost("example", "cloud.example"));
    EXPECT_FALSE(CookieFromPageHost("", "cloud.example"));
}

// The callbacks made by Env capture the fixture and the session gets a pointer to result_, so a
// session must not outlive its fixture. Each test keeps its session as a local variable for that
// reason.
class CloudPageSessionTest : public ::testing::Test {
protected:
    CloudPageSession::Env Env()
    {
        CloudPageSession::Env env;
        // Settings are handed out anew at each call, so a server stored by save_server is seen the
        // next time the session asks.
        env.settings = [this] { return settings_; };
        // Stores the server as the application would and counts the calls, so a test can tell one
        // save from several.
        env.save_server = [this](int server) {
            settings_.cloud_server = uint8_t(server);
            ++saves_;
        };
        env.language_id = [] { return std::string("0409"); };
        env.hosts = CloudHosts{"cn.example", "intl.example"};
        // A fixed clock lets the tests compare whole page addresses, time included.
        env.now = [] { return int64_t(1700000000); };
        return env;
    }
    AppSettings settings_;
    int saves_ = 0;
    // The session writes its result here, and the tests read it after Decide.
    CloudPageResult result_;
};

TEST_F(CloudPageSessionTest, LoginFinishesOnThePageHostsCookies)
{
    CloudPageSession session(Env(), &result_, kCloudPageLogin);
    EXPECT_EQ(session.PageHost(), "intl.example");
    EXPECT_EQ(session.PageUrl(),
              "https://intl.example:8090/k2v/client/login.html?langId=en_us&ServerId=2&dunsorimevoto=1700000000");
    // Another host's cookies count for nothing.
    EXPECT_FALSE(session.AddCookie("other.example", "opttype", "2"));
    EXPECT_FALSE(session.AddCookie("other.example", "status", "0"));
    // Had the two foreign cookies been kept, opttype=2 with status=0 would already be a finished
    // login. Waiting shows they were dropped and not merely reported as refused.
    EXPECT_EQ(session.Decide(), CloudPageSession::kWait);
    EXPECT_EQ(result_.opttype, -1);
    // The page's own, in a burst.
    EXPECT_TRUE(session.AddCookie(".intl.example", "opttype", "2"));
    EXPECT_TRUE(session.AddCookie("intl.example", "status", "0"));
    EXPECT_TRUE(session.AddCookie("intl.example", "username", "bob"));
    EXPECT_TRUE(session.AddCookie("intl.example", "password", "pw1"));
    // Cookies are joined with "; " in the order they came, which is the form ParseCloudPageResult
    // reads.
    EXPECT_EQ(session.CookieText(), "opttype=2; status=0; username=bob; password=pw1");
    // Decide judges all cookies collected so far at once, so a burst has to be added in full
    // before it is called. Asked after the first cookie alone, it would finish without name and
    // password.
    EXPECT_EQ(session.Decide(), CloudPageSession::kAccept);
    EXPECT_EQ(result_.opttype, 2);
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.username, "bob");
    EXPECT_EQ(result_.password, "pw1");
    // Accepting empties the collected cookies, the password among them, and the values live on in
    // result_ only.
    EXPECT_EQ(session.CookieText(), "");
}

TEST_F(CloudPageSessionTest, ServerSwitchReloadsTheSignUpPage)
{
    CloudPageSession session(Env(), &result_, kCloudPageLogin);
    session.AddCookie("intl.example", "opttype", "5");
    session.AddCookie("intl.example", "status", "1");
    session.AddCookie("intl.example", "current_page", "1");
    // Opttype 5 asks for a switch: status 1 names the server and current_page 1 the sign-up page.
    // The server must be saved before the new address is built, because host, port and ServerId
    // below all follow the saved setting.
    EXPECT_EQ(session.Decide(), CloudPageSession::kLoad);
    EXPECT_EQ(saves_, 1);
    EXPECT_EQ(settings_.cloud_server, 1);
    EXPECT_EQ(session.Mode(), kCloudPageSignUp);
    EXPECT_EQ(session.PageHost(), "cn.example");
    EXPECT_EQ(session.PageUrl(),
              "https://cn.example:8080/k2v/client/signup.html?langId=en_us&ServerId=1&dunsorimevoto=1700000000");
    // The switch is no result of the dialog, so the record goes back to its start values.
    EXPECT_EQ(result_.opttype, -1);
    EXPECT_EQ(result_.status, 0);
    // A leftover opttype=5 would read as another switch at the next Decide.
    EXPECT_EQ(session.CookieText(), "");
    // The old host's cookies no longer count.
    EXPECT_FALSE(session.AddCookie("intl.example", "opttype", "2"));
}

TEST_F(CloudPageSessionTest, WaitsForAResult)
{
    // The name has to be in the record before the page address is made, since the change page
    // carries it.
    result_.username = "bob";
    CloudPageSession session(Env(), &result_, kCloudPageChange);
    EXPECT_NE(session.PageUrl().find("/k2v/client/modify.html?"), std::string::npos);
    // 13 is the length of "&username=bob", so the account must be the last thing in the address.
    EXPECT_EQ(session.PageUrl().substr(session.PageUrl().size() - 13), "&username=bob");
    session.AddCookie("intl.example", "theme", "dark");
    EXPECT_EQ(session.Decide(), CloudPageSession::kWait);
    // Opttype 9 names no known action, so the session goes on waiting and keeps its cookies, as
    // the replacement and removal below need.
    session.AddCookie("intl.example", "opttype", "9");
    EXPECT_EQ(session.Decide(), CloudPageSession::kWait);
    // A cookie replaced and a cookie removed.
    session.AddCookie("intl.example", "opttype", "4");
    session.RemoveCookie("intl.example", "theme");
    // The new value must take the old one's place. Were it appended, the text would hold opttype=9
    // first, and since the first pair counts, the 4 would never be seen.
    EXPECT_EQ(session.CookieText(), "opttype=4");
    EXPECT_EQ(session.Decide(), CloudPageSession::kAccept);
    EXPECT_EQ(result_.opttype, 4);
}

TEST(CloudServerMenuTest, ChoiceAndChecks)
{
    const CloudHosts hosts{"cn.example", "intl.example"};
    AppSettings s;
    // With 0 the language decides; with 1 or 2 stored, as further down, the language no longer
    // matters.
    s.cloud_server = 0;
    EXPECT_EQ(CloudServerChoice(s, "0804", hosts), 1);
    EXPECT_EQ(CloudServerChoice(s, "0409", hosts), 2);
    s.cloud_server = 1;
    EXPECT_EQ(CloudServerChoice(s, "0409", hosts), 1);
    s.cloud_server = 2;
    EXPECT_EQ(CloudServerChoice(s, "0804", hosts), 2);

    const auto china = CloudServerMenu(1);
    // The checks below index both entries, so a shorter menu has to stop the test here.
    ASSERT_EQ(china.size(), 2u);
    EXPECT_EQ(china[0].command, kCloudMenuChina);
    EXPECT_TRUE(china[0].checked);
    EXPECT_FALSE(china[1].checked);
    const auto intl = CloudServerMenu(2);
    EXPECT_FALSE(intl[0].checked);
    EXPECT_EQ(intl[1].command, kCloudMenuInternational);
    EXPECT_TRUE(intl[1].checked);

    EXPECT_EQ(CloudServerOfCommand(kCloudMenuChina), 1);
    EXPECT_EQ(CloudServerOfCommand(kCloudMenuInternational), 2);
    // A command from outside the menu gives 0, which is no server.
    EXPECT_EQ(CloudServerOfCommand(1234), 0);
}

TEST(CloudLoginCheckTest, EmptyAccountAndCuts)
{
    EXPECT_EQ(CloudLoginCheck(""), kAppEmptyUserName);
    EXPECT_EQ(CloudLoginCheck("bob"), 0);
    // The limit counts characters: "h" and the two-byte "é" make two characters in three bytes. A
    // cut after two bytes would leave half a character.
    EXPECT_EQ(CutToChars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(CutToChars("abc", 5), "abc");
}

TEST(CloudAccountInfoTest, NineFieldsInLabelOrder)
{
    // Account and server are passed beside this record and appear as the first and fourth field.
    // The three dates all differ, so two of them swapped would show.
    CloudAccountInfo info;
    info.mobile = "555";
    info.email = "a@b.example";
    info.country = "NZ";
    info.login_count = -3;
    info.last_login_time = "2026-01-02";
    info.update_time = "2026-01-01";
    info.creation_time = "2025-12-31";
    EXPECT_EQ(CloudAccountInfoFields("bob", "cn.example", info),
              (std::vector<std::string>{"bob", "555", "a@b.example", "cn.example", "NZ", "-3", "2026-01-02",
                                        "2026-01-01", "2025-12-31"}));
}

TEST(CloudAccountJobTest, OnlyFinishedLoginsMakeAJob)
{
    // A job needs dialog 1, opttype 1 or 2, and status 0. Every other row breaks one of these
    // conditions.
    struct Case {
        int dialog, opttype, status;
        bool job;
    } cases[] = {{1, 2, 0, true}, {1, 1, 0, true}, {2, 2, 0, false}, {1, 2, 1, false},
                 {1, 3, 0, false}, {1, 4, 0, false}, {1, -1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dialog) + " " + std::to_string(c.opttype) + " " + std::to_string(c.status));
        CloudPageResult r;
        r.opttype = c.opttype;
        r.status = c.status;
        r.username = "bob";
        r.password = "pw";
        std::unique_ptr<CloudAccountJob> job = CloudAccountJobOf(c.dialog, r, {});
        EXPECT_EQ(job != nullptr, c.job);
        // The record loses its password whether or not a job was made; when one was, the job holds
        // it from then on.
        EXPECT_TRUE(r.password.empty());
        if (job) {
            EXPECT_EQ(job->username, "bob");
            EXPECT_EQ(job->password, "pw");
            EXPECT_EQ(job->opttype, c.opttype);
        }
    }
}

TEST(CloudCallGateTest, ReportReachesAnOpenOwner)
{
    // The gate hands its report over from the thread that ran the call, so the list needs a lock.
    std::mutex m;
    std::vector<std::function<void()>> posted;
    CloudCallGate gate([&](std::function<void()> call) {
        std::lock_guard lock(m);
        posted.push_back(std::move(call));
    });
    int got = 0;
    gate.Run([] { return -37; }, [&](int r) { got = r; });
    // The wait has to come before the lock: holding m here would block the posting thread, and the
    // call could not end.
    ASSERT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(10)));
    std::lock_guard lock(m);
    ASSERT_EQ(posted.size(), 1u);
    // The gate only posts the report. Nothing sets got until the owner runs the posted function,
    // as a dialog's message loop would.
    posted[0]();
    EXPECT_EQ(got, -37);
}

TEST(CloudCallGateTest, ClosedOwnerGetsNoReportAndTheCallEnds)
{
    // The call holds its own share of the latch, so the latch stays alive for the worker even if
    // this function ends first.
    auto latch = std::make_shared<Latch>();
    std::atomic<int> posts{0};
    auto gate = std::make_unique<CloudCallGate>([&](std::function<void()>) { ++posts; });
    gate->Run(
        [latch] {
            latch->Enter();
            return 0;
        },
        [](int) { ADD_FAILURE() << "report after close"; });
    // Closing must happen while the call is truly under way, so the test waits until the worker is
    // inside Enter.
    latch->WaitEntered();
    gate.reset();  // the dialog closes while its call waits: no wait here
    // The count belongs to the class and not to one gate, so the call is still counted after its
    // gate is gone.
    EXPECT_EQ(CloudCallGate::Running(), 1);
    latch->Release();
    ASSERT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(10)));
    // No report may even be posted after the close; dropping it only when it runs would be too
    // late for this check.
    EXPECT_EQ(posts.load(), 0);
}

}  // namespace
