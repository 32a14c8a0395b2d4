// The cloud web-page dialog in a real browser (Qt WebEngine, offscreen)
// against HTTPS stand-ins for the cloud service with a test CA named by
// [Cloud] CaFile: a login page whose form the service answers with the
// result cookies, a server switch asked for by the page, a cookie of
// another host, and pages over certificates the setting does not trust.
// (The certificate check itself: cloud_page_trust_test.)
#include <gtest/gtest.h>

#include <cstdlib>

#include <QNetworkCookie>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <fstream>

#include "cloud_stub.h"
#include "cloud_web_dialog.h"
#include "devmgr_dlg.h"
#include "settings_dir.h"
#include "text_ids.h"
#include "ui_test_support.h"

using namespace talvoro;
using testsupport::CloudStub;
using testsupport::StubReply;

namespace {

// Before the QApplication of the environment below.
class WebEnvironment : public ::testing::Environment {
public:
    void SetUp() override { PrepareCloudWebPages(); }
};
::testing::Environment* const g_web = ::testing::AddGlobalTestEnvironment(new WebEnvironment);
::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("cloud_web_dialog"));

constexpr char kPassword[] = "Pw-7c1!from-the-page";

StubReply Html(std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    headers.emplace_back("Content-Type", "text/html;charset=UTF-8");
    // No icon request to eat a scripted reply.
    return StubReply{200, "<html><head><link rel=\"icon\" href=\"data:,\"></head><body>" + body + "</body></html>",
                     false, std::move(headers)};
}

std::string ErrorText(int code) { return ErrorBox(ClientLanguage(), code)->text; }

// Made once for the run.
const testsupport::TestCertificates& Certs()
{
    static const testsupport::TestCertificates certs;
    return certs;
}

class CloudWebDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_->Made());
        ASSERT_TRUE(InitCloudWebPages());
        EXPECT_TRUE(CloudWebPagesAvailable());
        china_ = std::make_unique<CloudStub>(certs_->server);
        intl_ = std::make_unique<CloudStub>(certs_->server);
        ASSERT_TRUE(china_->Running() && intl_->Running());
        UseCaFile(certs_->ca_file());
        env_.language_id = [] { return std::string("0409"); };
        // Host1 and Host2 of [Cloud] stand on the two stubs.
        env_.endpoint = [this](int server, const std::string& language) {
            AppSettings s;
            s.cloud_server = uint8_t(server);
            const bool china = ChooseCloudEndpoint(s, language, CloudHosts{"1", "2"}).host == "1";
            return CloudEndpoint{"127.0.0.1", china ? china_->Port() : intl_->Port()};
        };
    }

    // [Cloud] of config.ini as the program reads it.
    void UseCaFile(const std::string& ca_file)
    {
        std::ofstream(dir_.ConfigFile()) << "[Cloud]\nScheme=https\nCaFile=" << ca_file << "\n";
        settings_ = std::make_unique<ClientSettings>(dir_.Env());
        settings_->ReadSettings();
        settings_->ReadCloudSettings();
        env_.settings = settings_.get();
    }

    static bool Ended(const QDialog& d) { return !d.isVisible(); }

    const testsupport::TestCertificates* certs_ = &Certs();
    client_test::SettingsDir dir_{"cloud_web_dialog"};
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<CloudStub> china_, intl_;
    CloudDialogEnv env_;
    CloudPageResult result_;
    ui_test::ScriptedPresenter boxes_;
};

// The international page asks for the China server; there the login form
// is answered with the result as cookies.
TEST_F(CloudWebDialogTest, PageSwitchesServerThenLoginFormGivesResult)
{
    // Each result names its operation last: the dialog reads a burst of
    // cookies once they have stopped coming.
    intl_->Reply(Html("<script>document.cookie='status=1'; document.cookie='current_page=2';"
                      "document.cookie='opttype=5';</script>"));
    china_->Reply(Html("<form method=\"post\" action=\"/k2v/client/login.do\">"
                       "<input name=\"account\" value=\"bob\"><input name=\"password\" type=\"password\" value=\"" +
                       std::string(kPassword) +
                       "\"></form><script>console.error('typed ' + document.forms[0].password.value);"
                       "window.onload = () => document.forms[0].submit();</script>"));
    china_->Reply(Html("signed in", {{"Set-Cookie", "status=0"},
                                     {"Set-Cookie", "user_id=77"},
                                     {"Set-Cookie", "username=bob"},
                                     {"Set-Cookie", std::string("password=") + kPassword},
                                     {"Set-Cookie", "opttype=2"}}));
    result_.status = 1;
    testing::internal::CaptureStderr();
    CCloudAccountLoginDlg d(env_);
    d.SetResult(&result_);
    d.SetMode(kCloudPageLogin);
    d.show();
    const bool ended = ui_test::WaitFor([&] { return Ended(d); });
    // The page's console output (here with the password) is dropped, and
    // the browser's start-up report (the first page of the process) is not
    // on stderr unless QT_LOGGING_RULES asks for it.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    if (!getenv("QT_LOGGING_RULES")) {
        EXPECT_EQ(err.find("qt.webenginecontext"), std::string::npos) << err;
    }
    ASSERT_TRUE(ended);

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(result_.opttype, kCloudOpLoggedIn);
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.user_id, 77);
    EXPECT_EQ(result_.username, "bob");
    EXPECT_EQ(result_.password, kPassword);
    EXPECT_TRUE(boxes_.boxes.empty());

    // The switch was saved, and the China page was asked for with its
    // server number; the form went there.
    ClientSettings fresh(dir_.Env());
    fresh.ReadSettings();
    EXPECT_EQ(fresh.Settings().cloud_server, 1);
    ASSERT_GE(intl_->Count(), 1u);
    EXPECT_EQ(intl_->Requests()[0].path, "/k2v/client/login.html");
    const std::vector<testsupport::StubRequest> china = china_->Requests();
    ASSERT_GE(china.size(), 2u);
    EXPECT_EQ(china[0].path, "/k2v/client/login.html");
    const auto query = testsupport::QueryPairs(china[0].query);
    EXPECT_NE(std::find(query.begin(), query.end(), std::pair<std::string, std::string>{"ServerId", "1"}),
              query.end());
    EXPECT_EQ(china[1].method, "POST");
    EXPECT_EQ(china[1].path, "/k2v/client/login.do");
    EXPECT_NE(china[1].body.find("account=bob"), std::string::npos);
}

// A cookie stored for another host changes nothing; the page's own ends
// the dialog.
TEST_F(CloudWebDialogTest, CookieOfAnotherHostIsIgnored)
{
    intl_->Reply(Html("reminder"));
    result_.status = 1;
    CCloudAccountLoginDlg d(env_);
    d.SetResult(&result_);
    d.SetMode(kCloudPageRemind);
    d.show();
    ASSERT_TRUE(ui_test::WaitFor([&] { return d.LoadsFinished() >= 1; }));
    EXPECT_EQ(intl_->Requests().at(0).path, "/k2v/client/remind.html");

    // Connected after the dialog: when this sees a cookie, so has the dialog.
    int seen = 0;
    QObject::connect(d.Profile()->cookieStore(), &QWebEngineCookieStore::cookieAdded, &d,
                     [&](const QNetworkCookie&) { ++seen; });
    const QUrl other(QStringLiteral("https://localhost:%1/").arg(intl_->Port()));
    for (const char* pair : {"opttype=2", "status=0", "username=mallory"}) {
        const QList<QByteArray> nv = QByteArray(pair).split('=');
        d.Profile()->cookieStore()->setCookie(QNetworkCookie(nv[0], nv[1]), other);
    }
    ASSERT_TRUE(ui_test::WaitFor([&] { return seen == 3; }));
    EXPECT_EQ(d.CookieText(), "");
    EXPECT_TRUE(d.isVisible());

    d.View()->page()->runJavaScript("document.cookie='status=0'; document.cookie='opttype=4';");
    ASSERT_TRUE(ui_test::WaitFor([&] { return Ended(d); }));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(result_.opttype, kCloudOpReminded);
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.username, "");
}

// A page the browser cannot trust through [Cloud] CaFile, or cannot reach,
// is refused with -14; the dialog stays for the operator to close and the
// record is untouched.
TEST_F(CloudWebDialogTest, UntrustedOrUnreachablePageIsRefused)
{
    const struct {
        const char* name;
        const testsupport::StubTls* tls;
        bool ca_file;
        bool running;
    } cases[] = {
        {"self-signed", &certs_->self_signed, true, true},
        {"signed by the CA for another name", &certs_->other_name, true, true},
        {"signed by the CA, no CaFile", &certs_->server, false, true},
        {"nothing listening", &certs_->server, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.boxes.clear();
        intl_ = std::make_unique<CloudStub>(*c.tls);
        ASSERT_TRUE(intl_->Running());
        const int port = intl_->Port();
        if (!c.running)
            intl_.reset();
        UseCaFile(c.ca_file ? certs_->ca_file() : "");
        env_.endpoint = [port](int, const std::string&) { return CloudEndpoint{"127.0.0.1", port}; };

        CloudPageResult result;
        CCloudAccountLoginDlg d(env_);
        d.SetResult(&result);
        d.show();
        ASSERT_TRUE(ui_test::WaitFor([&] { return !boxes_.boxes.empty(); }));
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(kAppNetworkError)});
        EXPECT_TRUE(d.isVisible());
        if (intl_) {
            EXPECT_EQ(intl_->Count(), 0u);
        }
        EXPECT_EQ(result.opttype, kCloudOpNone);
        // Escape, through the browser, closes it with Cancel.
        QWidget* browser = d.View()->focusProxy() ? d.View()->focusProxy() : d.View();
        QTest::keyClick(browser, Qt::Key_Escape);
        ASSERT_TRUE(ui_test::WaitFor([&] { return Ended(d); }));
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
}

}  // namespace
